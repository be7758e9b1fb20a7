// The host face detector and landmark network of quelon-run, their decoding, and what is made of their
// answers: the camera's box, the plausibility of the landmarks, the head angles and the turned copies.
#include "face_finder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace qrun {

const Anchor kDetectorAnchors[5] = {
    {1.603231f, 2.094468f}, {6.041143f, 7.080126f}, {2.882459f, 3.518061f}, {4.266906f, 5.178857f},
    {9.041765f, 10.66308f},
};

// The points that keep their place when the face's expression changes: the chin, the brows, the nose,
// the eyes and the mouth's corners. x and y: the landmark network's mean shape over the frontal faces
// of a test set, made symmetric, in eye distances from the point between the eye centres; z: typical
// depths of an adult face behind its nose tip (13 to 50 mm), made relative to the eyes' mean depth.
const ModelPoint kFaceModel[kFaceModelPoints] = {
    {8, {0.000f, 1.784f, -0.201f}}, {17, {-0.922f, -0.249f, 0.212f}}, {18, {-0.784f, -0.335f, 0.053f}},
    {19, {-0.599f, -0.362f, -0.058f}}, {20, {-0.434f, -0.347f, -0.122f}}, {21, {-0.288f, -0.296f, -0.153f}},
    {22, {0.288f, -0.296f, -0.153f}}, {23, {0.434f, -0.347f, -0.122f}}, {24, {0.599f, -0.362f, -0.058f}},
    {25, {0.784f, -0.335f, 0.053f}}, {26, {0.922f, -0.249f, 0.212f}}, {27, {0.000f, 0.028f, -0.106f}},
    {28, {0.000f, 0.235f, -0.233f}}, {29, {0.000f, 0.429f, -0.376f}}, {30, {0.000f, 0.605f, -0.582f}},
    {31, {-0.192f, 0.712f, -0.233f}}, {32, {-0.108f, 0.738f, -0.312f}}, {33, {0.000f, 0.766f, -0.360f}},
    {34, {0.108f, 0.738f, -0.312f}}, {35, {0.192f, 0.712f, -0.233f}}, {36, {-0.685f, -0.009f, 0.132f}},
    {37, {-0.583f, -0.051f, 0.005f}}, {38, {-0.434f, -0.056f, -0.042f}}, {39, {-0.304f, 0.012f, -0.058f}},
    {40, {-0.421f, 0.052f, -0.042f}}, {41, {-0.574f, 0.051f, 0.005f}}, {42, {0.304f, 0.012f, -0.058f}},
    {43, {0.434f, -0.056f, -0.042f}}, {44, {0.583f, -0.051f, 0.005f}}, {45, {0.685f, -0.009f, 0.132f}},
    {46, {0.574f, 0.051f, 0.005f}}, {47, {0.421f, 0.052f, -0.042f}}, {48, {-0.421f, 1.085f, -0.042f}},
    {54, {0.421f, 1.085f, -0.042f}},
};

namespace {

constexpr double kDegree = M_PI / 180.0;

float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

double MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// NCHW float blob of an RGB image of 0..255 values, no scaling.
cv::Mat Blob(const cv::Mat &rgb) { return cv::dnn::blobFromImage(rgb, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F); }

cv::Point2f Mean(const Landmarks68 &pts, int from, int count)
{
    cv::Point2f s(0, 0);
    for (int i = from; i < from + count; ++i) s += pts[i];
    return s * (1.0f / static_cast<float>(count));
}

bool Finite(cv::Point2f p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// An angle in degrees within (-180, 180].
float Wrap(double deg)
{
    deg = std::fmod(deg, 360.0);
    if (deg > 180) deg -= 360;
    if (deg <= -180) deg += 360;
    return static_cast<float>(deg);
}

cv::Matx33d Rodrigues(const cv::Vec3d &r)
{
    cv::Matx33d m;
    cv::Rodrigues(r, m);
    return m;
}

// The rotation that takes the optical axis to the ray `d` (unit length) by the shortest way.
cv::Matx33d RayRotation(const cv::Vec3d &d)
{
    const cv::Vec3d axis(-d[1], d[0], 0);  // (0, 0, 1) x d
    const double s = cv::norm(axis);
    if (s < 1e-12) return cv::Matx33d::eye();
    return Rodrigues(axis * (std::atan2(s, d[2]) / s));
}

}  // namespace

std::vector<Detection> DecodeDetector(const float *out, int cells, const Anchor *anchors, int anchorCount, float side,
                                      float minScore)
{
    std::vector<Detection> dets;
    const size_t plane = static_cast<size_t>(cells) * cells;
    for (int row = 0; row < cells; ++row) {
        for (int col = 0; col < cells; ++col) {
            const size_t at = static_cast<size_t>(row) * cells + col;
            for (int a = 0; a < anchorCount; ++a) {
                const float *ch = out + static_cast<size_t>(5 * a) * plane + at;
                const float score = Sigmoid(ch[4 * plane]);
                if (!(score > minScore)) continue;
                const float cx = (col + Sigmoid(ch[0])) / cells;
                const float cy = (row + Sigmoid(ch[plane])) / cells;
                const float w = std::exp(ch[2 * plane]) * anchors[a].w / cells;
                const float h = std::exp(ch[3 * plane]) * anchors[a].h / cells;
                if (!std::isfinite(w) || !std::isfinite(h)) continue;
                Detection d;
                d.box = {(cx - w / 2) * side, (cy - h / 2) * side, (cx + w / 2) * side, (cy + h / 2) * side};
                d.score = score;
                dets.push_back(d);
            }
        }
    }
    return dets;
}

float Iou(const Box &a, const Box &b)
{
    const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
    const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
    const float inter = iw * ih;
    const float uni = a.Width() * a.Height() + b.Width() * b.Height() - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

std::vector<Detection> NonMaxSuppression(std::vector<Detection> dets, float iouThreshold)
{
    std::stable_sort(dets.begin(), dets.end(), [](const Detection &a, const Detection &b) { return a.score > b.score; });
    std::vector<Detection> kept;
    for (const Detection &d : dets) {
        bool overlaps = false;
        for (const Detection &k : kept) {
            if (Iou(d.box, k.box) > iouThreshold) {
                overlaps = true;
                break;
            }
        }
        if (!overlaps) kept.push_back(d);
    }
    return kept;
}

Box BoxFromLandmarks(const Landmarks68 &pts)
{
    Box e{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
    for (const cv::Point2f &p : pts)
        e = {std::min(e.x1, p.x), std::min(e.y1, p.y), std::max(e.x2, p.x), std::max(e.y2, p.y)};
    const float w = e.Width(), h = e.Height();
    return {e.x1 - kBoxSide * w, e.y1 - kBoxTop * h, e.x2 + kBoxSide * w, e.y2 + kBoxBottom * h};
}

QuelonFaceInfo MakeFaceRecord(const Box &box, const Landmarks68 &pts)
{
    QuelonFaceInfo f;
    std::memset(&f, 0, sizeof(f));
    f.ptLeftTop = {box.x1, box.y1};
    f.ptRightBottom = {box.x2, box.y2};
    const cv::Point2f le = Mean(pts, 36, 6), re = Mean(pts, 42, 6);
    f.faceLM.ptLeftEye = {le.x, le.y};
    f.faceLM.ptRightEye = {re.x, re.y};
    f.faceLM.ptNoseTip = {pts[30].x, pts[30].y};
    f.faceLM.ptLeftMouth = {pts[48].x, pts[48].y};
    f.faceLM.ptRightMouth = {pts[54].x, pts[54].y};
    f.faceAG.roll = static_cast<float>(std::atan2(re.y - le.y, re.x - le.x) / kDegree);
    f.faceAG.pitch = 0;
    f.faceAG.yaw = 0;
    return f;
}

bool LandmarksFitBox(const QuelonFaceInfo &f)
{
    const QuelonPoint pts[5] = {f.faceLM.ptLeftEye, f.faceLM.ptRightEye, f.faceLM.ptNoseTip, f.faceLM.ptLeftMouth,
                                f.faceLM.ptRightMouth};
    Box span{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
    for (const QuelonPoint &p : pts) {
        if (!(f.ptLeftTop.x < p.x && p.x < f.ptRightBottom.x && f.ptLeftTop.y < p.y && p.y < f.ptRightBottom.y))
            return false;
        span = {std::min(span.x1, p.x), std::min(span.y1, p.y), std::max(span.x2, p.x), std::max(span.y2, p.y)};
    }
    return Iou(span, Box{f.ptLeftTop.x, f.ptLeftTop.y, f.ptRightBottom.x, f.ptRightBottom.y}) >= 0.1f;
}

double AssumedFocal(cv::Size photo) { return 0.5 * std::max(photo.width, photo.height) / std::tan(33.5 * kDegree); }

cv::Matx33d PoseRotation(float pitch, float yaw, float roll)
{
    // The nose points at the camera, along -z: turning it right is a negative turn about y (down), up a
    // negative turn about x; the roll turns the image plane last.
    return Rodrigues(cv::Vec3d(0, 0, roll * kDegree)) * Rodrigues(cv::Vec3d(0, -yaw * kDegree, 0)) *
           Rodrigues(cv::Vec3d(-pitch * kDegree, 0, 0));
}

namespace {

struct ModelFit {
    bool ok = false;
    cv::Vec3d rvec, tvec;
    double residual = 0;  // root mean square distance, in eye distances of the model at its depth
};

// Fits the model's points whose index passes `use` to the landmarks, with a pinhole camera of the
// assumed focal length centred on the photo. Each start is at the depth where the model's eyes are as
// far apart as the photo's, rolled as their line is (so any roll converges), and turned by one of a few
// pitches and yaws (a far turn converges to a wrong fit from a frontal start); the best fit is kept.
template <typename Use>
ModelFit FitModel(const Landmarks68 &pts, cv::Size photo, Use use)
{
    ModelFit best;
    std::vector<cv::Point3f> model;
    std::vector<cv::Point2f> image;
    for (const ModelPoint &m : kFaceModel) {
        if (!use(m.index)) continue;
        if (!Finite(pts[m.index])) return best;
        model.push_back(m.p);
        image.push_back(pts[m.index]);
    }
    const double f = AssumedFocal(photo), cx = photo.width / 2.0, cy = photo.height / 2.0;
    const cv::Matx33d camera(f, 0, cx, 0, f, cy, 0, 0, 1);
    const cv::Point2f le = Mean(pts, 36, 6), re = Mean(pts, 42, 6), mid = (le + re) * 0.5f;
    const double eyes = cv::norm(re - le);
    if (!(eyes > 0) || !std::isfinite(eyes)) return best;
    const double z = f / eyes;
    const float roll = static_cast<float>(std::atan2(re.y - le.y, re.x - le.x) / kDegree);
    for (const float pitch : {0.0f, -35.0f, 35.0f}) {
        for (const float yaw : {0.0f, -45.0f, 45.0f}) {
            ModelFit fit;
            cv::Rodrigues(PoseRotation(pitch, yaw, roll), fit.rvec);
            fit.tvec = cv::Vec3d((mid.x - cx) * z / f, (mid.y - cy) * z / f, z);
            try {
                if (!cv::solvePnP(model, image, camera, cv::noArray(), fit.rvec, fit.tvec, true, cv::SOLVEPNP_ITERATIVE))
                    continue;
            } catch (const cv::Exception &) {
                continue;
            }
            if (!(fit.tvec[2] > 0) || !std::isfinite(cv::norm(fit.rvec)) || !std::isfinite(cv::norm(fit.tvec))) continue;
            std::vector<cv::Point2f> fitted;
            cv::projectPoints(model, fit.rvec, fit.tvec, camera, cv::noArray(), fitted);
            double sq = 0;
            for (size_t i = 0; i < fitted.size(); ++i) {
                const cv::Point2f d = fitted[i] - image[i];
                sq += static_cast<double>(d.dot(d));
            }
            fit.residual = std::sqrt(sq / static_cast<double>(fitted.size())) / (f / fit.tvec[2]);
            fit.ok = std::isfinite(fit.residual);
            if (fit.ok && (!best.ok || fit.residual < best.residual)) best = fit;
        }
    }
    return best;
}

}  // namespace

HeadPose EstimateHeadPose(const Landmarks68 &pts, cv::Size photo)
{
    HeadPose pose;
    const ModelFit all = FitModel(pts, photo, [](int) { return true; });
    // The eyes and the nose keep their shape whatever the face's expression; the network's answer on
    // what is no face rarely has it.
    const ModelFit eyesNose = FitModel(pts, photo, [](int i) { return i >= 27 && i <= 47; });
    if (!all.ok || !eyesNose.ok) return pose;
    pose.residual = static_cast<float>(eyesNose.residual);

    // The angles as seen along the line of sight: a face off the optical axis that looks at the camera
    // is frontal.
    const cv::Matx33d r = RayRotation(cv::normalize(all.tvec)).t() * Rodrigues(all.rvec);
    const double turn = std::asin(std::max(-1.0, std::min(1.0, -r(2, 0))));
    pose.yaw = static_cast<float>(-turn / kDegree);
    pose.pitch = static_cast<float>(-std::atan2(r(2, 1), r(2, 2)) / kDegree);
    pose.roll = Wrap(std::atan2(r(1, 0), r(0, 0)) / kDegree);
    pose.ok = std::isfinite(pose.pitch) && std::isfinite(pose.yaw) && std::isfinite(pose.roll);
    return pose;
}

const char *ImplausibleLandmarks(const Landmarks68 &pts, const cv::Rect &crop, const HeadPose &pose)
{
    for (const cv::Point2f &p : pts) {
        if (!(p.x >= crop.x && p.x <= crop.x + crop.width && p.y >= crop.y && p.y <= crop.y + crop.height))
            return "its landmarks reach outside the detector's crop";
    }
    // Upright where it was found: a face seen on its side or upside down puts its eyes at or below its mouth.
    const cv::Point2f eyes = (Mean(pts, 36, 6) + Mean(pts, 42, 6)) * 0.5f, mouth = (pts[48] + pts[54]) * 0.5f;
    if (!(mouth.y > eyes.y)) return "its eyes are not above its mouth";
    if (!pose.ok || !(pose.residual <= kMaxPoseResidual)) return "its landmarks do not have a face's shape";
    return nullptr;
}

cv::Point2f TurnBack(cv::Point2f p, int turn, cv::Size photo)
{
    const float w = static_cast<float>(photo.width), h = static_cast<float>(photo.height);
    switch (turn) {
    case 90: return {p.y, h - p.x};
    case 180: return {w - p.x, h - p.y};
    case 270: return {w - p.y, p.x};
    default: return p;
    }
}

Box TurnBack(const Box &b, int turn, cv::Size photo)
{
    const cv::Point2f a = TurnBack(cv::Point2f(b.x1, b.y1), turn, photo), c = TurnBack(cv::Point2f(b.x2, b.y2), turn, photo);
    return {std::min(a.x, c.x), std::min(a.y, c.y), std::max(a.x, c.x), std::max(a.y, c.y)};
}

bool ParseTurns(const std::string &text, Turns *turns)
{
    if (text == "auto") *turns = Turns::kAuto;
    else if (text == "0") *turns = Turns::kNone;
    else if (text == "all") *turns = Turns::kAll;
    else return false;
    return true;
}

bool NetPool::Load(const std::string &path, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::vector<char> model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto net = std::make_unique<cv::dnn::Net>();
    try {
        *net = cv::dnn::readNetFromONNX(model.data(), model.size());
    } catch (const cv::Exception &e) {
        *error = e.what();
        return false;
    }
    if (net->empty()) {
        *error = "empty network in " + path;
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = std::move(model);
    spare_.clear();
    spare_.push_back(std::move(net));
    return true;
}

void NetPool::Deleter::operator()(cv::dnn::Net *net) const
{
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->spare_.emplace_back(net);
}

NetPool::Held NetPool::Take()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            cv::dnn::Net *net = spare_.back().release();
            spare_.pop_back();
            return Held(net, Deleter{this});
        }
    }
    // The model loaded once already: a copy made from the same bytes.
    auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(model_.data(), model_.size()));
    return Held(net.release(), Deleter{this});
}

void NetPool::Shrink()
{
    std::vector<std::unique_ptr<cv::dnn::Net>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (spare_.size() > 1) {
            gone.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
    }
}

void FaceFinder::ReleaseCopies()
{
    detector_.Shrink();
    landmarks_.Shrink();
}

bool FaceFinder::Load(const std::string &detectorPath, const std::string &landmarksPath, std::string *error)
{
    return detector_.Load(detectorPath, error) && landmarks_.Load(landmarksPath, error);
}

Landmarks68 FaceFinder::Landmarks(const cv::Mat &rgb, const Box &box, cv::Rect *crop)
{
    // A square around the box, in whole pixels; what lies outside the photo is black, as the network's
    // own padding is.
    const float cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
    const int side = std::max(1, static_cast<int>(std::lround(std::max(box.Width(), box.Height()))));
    const cv::Rect sq(static_cast<int>(std::lround(cx - side / 2.0f)), static_cast<int>(std::lround(cy - side / 2.0f)),
                      side, side);
    *crop = sq;
    cv::Mat region(side, side, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Rect in = sq & cv::Rect(0, 0, rgb.cols, rgb.rows);
    if (in.area() > 0) rgb(in).copyTo(region(cv::Rect(in.x - sq.x, in.y - sq.y, in.width, in.height)));
    cv::Mat scaled;
    cv::resize(region, scaled, cv::Size(kLandmarkInput, kLandmarkInput), 0, 0,
               side > kLandmarkInput ? cv::INTER_AREA : cv::INTER_LINEAR);
    NetPool::Held net = landmarks_.Take();
    net->setInput(Blob(scaled));
    cv::Mat out = net->forward();
    const float *v = out.ptr<float>();
    Landmarks68 pts;
    for (int i = 0; i < 68; ++i) pts[i] = cv::Point2f(sq.x + v[2 * i] * side, sq.y + v[2 * i + 1] * side);
    return pts;
}

namespace {

// Tile origins along one axis of `length` for tiles of `side`: evenly spread, both ends covered, each
// overlapping the next by at least a quarter of a tile.
std::vector<int> TileOrigins(int length, int side)
{
    if (length <= side) return {0};
    const double stride = 0.75 * side;
    const int n = static_cast<int>(std::ceil((length - side) / stride)) + 1;
    std::vector<int> at;
    for (int i = 0; i < n; ++i) at.push_back(static_cast<int>(std::lround(static_cast<double>(i) * (length - side) / (n - 1))));
    return at;
}

}  // namespace

std::vector<DetectorTile> DetectorTiles(int width, int height, int finest)
{
    std::vector<DetectorTile> tiles;
    if (width <= 0 || height <= 0) return tiles;
    int side = std::max(width, height);
    tiles.push_back({cv::Rect(0, 0, width, height), side});
    for (int level = 1; level <= kMaxTileLevels && side > finest && side > 1; ++level) {
        side = (side + 1) / 2;
        for (int y : TileOrigins(height, side))
            for (int x : TileOrigins(width, side))
                tiles.push_back({cv::Rect(x, y, std::min(side, width - x), std::min(side, height - y)), side});
    }
    return tiles;
}

bool TouchesInnerEdge(const Box &box, const cv::Rect &tile, int width, int height, float margin)
{
    return (tile.x > 0 && box.x1 < tile.x + margin) || (tile.y > 0 && box.y1 < tile.y + margin) ||
           (tile.x + tile.width < width && box.x2 > tile.x + tile.width - margin) ||
           (tile.y + tile.height < height && box.y2 > tile.y + tile.height - margin);
}

std::vector<Detection> FaceFinder::DetectTile(const cv::Mat &rgb, const DetectorTile &tile, float minScore)
{
    // The tile at the top left of a black square, scaled so the square is the detector's input.
    const double s = static_cast<double>(kDetectorInput) / tile.side;
    const int w = std::max(1, static_cast<int>(std::lround(tile.rect.width * s)));
    const int h = std::max(1, static_cast<int>(std::lround(tile.rect.height * s)));
    cv::Mat small;
    cv::resize(rgb(tile.rect), small, cv::Size(w, h), 0, 0, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat square(kDetectorInput, kDetectorInput, CV_8UC3, cv::Scalar(0, 0, 0));
    small.copyTo(square(cv::Rect(0, 0, w, h)));
    NetPool::Held net = detector_.Take();
    net->setInput(Blob(square));
    cv::Mat out = net->forward();
    std::vector<Detection> dets = DecodeDetector(out.ptr<float>(), out.size[2], kDetectorAnchors, kDetectorAnchorCount,
                                                 static_cast<float>(kDetectorInput / s), minScore);
    std::vector<Detection> kept;
    const float margin = tile.side / 64.0f;
    for (Detection d : dets) {
        d.box = {d.box.x1 + tile.rect.x, d.box.y1 + tile.rect.y, d.box.x2 + tile.rect.x, d.box.y2 + tile.rect.y};
        if (!TouchesInnerEdge(d.box, tile.rect, rgb.cols, rgb.rows, margin)) kept.push_back(d);
    }
    return kept;
}

bool FaceFinder::MakeFace(const cv::Mat &rgb, const Detection &d, FoundFace *out)
{
    FoundFace &f = *out;
    const float w = static_cast<float>(rgb.cols), h = static_cast<float>(rgb.rows);
    f.det = d;
    f.det.box = {std::max(0.0f, d.box.x1), std::max(0.0f, d.box.y1), std::min(w, d.box.x2), std::min(h, d.box.y2)};
    if (!(f.det.box.Width() > 1 && f.det.box.Height() > 1)) return false;
    cv::Rect crop;
    f.landmarks = Landmarks(rgb, f.det.box, &crop);
    f.pose = EstimateHeadPose(f.landmarks, rgb.size());
    // The camera's box, within the photo; the library wants the five landmarks strictly inside it.
    Box b = BoxFromLandmarks(f.landmarks);
    b = {std::max(0.0f, b.x1), std::max(0.0f, b.y1), std::min(w, b.x2), std::min(h, b.y2)};
    f.info = MakeFaceRecord(b, f.landmarks);
    f.info.faceAG.pitch = f.pose.pitch;
    f.info.faceAG.yaw = f.pose.yaw;
    f.info.faceAG.roll = f.pose.roll;
    f.leftOut = ImplausibleLandmarks(f.landmarks, crop, f.pose);
    if (f.leftOut == nullptr && !LandmarksFitBox(f.info)) f.leftOut = "its landmarks do not lie inside the photo";
    return true;
}

namespace {

// body(i) for i in [0, n): on OpenCV's threads, or one after the other.
template <typename Body>
void ForEach(int n, bool parallel, const Body &body)
{
    if (!parallel || n < 2) {
        for (int i = 0; i < n; ++i) body(i);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, n),
        [&](const cv::Range &r) {
            for (int i = r.start; i < r.end; ++i) body(i);
        },
        n);
}

}  // namespace

std::vector<FoundFace> FaceFinder::FindUpright(const cv::Mat &rgb, float minScore, bool parallel, FindTimes *times)
{
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<DetectorTile> tiles = DetectorTiles(rgb.cols, rgb.rows, kFinestTile);
    // Each tile's boxes in a list of its own, joined in the tiles' order: the suppression sees the same list
    // however the tiles ran.
    std::vector<std::vector<Detection>> perTile(tiles.size());
    ForEach(static_cast<int>(tiles.size()), parallel,
            [&](int i) { perTile[static_cast<size_t>(i)] = DetectTile(rgb, tiles[static_cast<size_t>(i)], minScore); });
    std::vector<Detection> all;
    for (const auto &dets : perTile) all.insert(all.end(), dets.begin(), dets.end());
    // A face seen at two levels or in two tiles keeps its best box.
    const std::vector<Detection> dets = NonMaxSuppression(std::move(all), kDetectorIouThreshold);
    times->detectMs += MsSince(t0);
    times->detectorPasses += static_cast<int>(tiles.size());

    t0 = std::chrono::steady_clock::now();
    std::vector<FoundFace> made(dets.size());
    std::vector<char> kept(dets.size(), 0);
    ForEach(static_cast<int>(dets.size()), parallel, [&](int i) {
        const size_t k = static_cast<size_t>(i);
        kept[k] = MakeFace(rgb, dets[k], &made[k]) ? 1 : 0;
    });
    std::vector<FoundFace> faces;
    for (size_t k = 0; k < made.size(); ++k)
        if (kept[k]) faces.push_back(made[k]);
    times->landmarksMs += MsSince(t0);
    return faces;
}

std::vector<FoundFace> FaceFinder::Find(const cv::Mat &rgb, const FindSettings &settings, FindTimes *times)
{
    FindTimes local;
    FindTimes &t = times != nullptr ? *times : local;
    t = FindTimes();
    std::vector<FoundFace> kept, left;
    // Sideways before upside down: phones that drop the tag and scanners turn by a quarter more often.
    const int order[4] = {0, 90, 270, 180};
    for (const int turn : order) {
        if (turn != 0) {
            if (settings.turns == Turns::kNone) break;
            if (settings.turns == Turns::kAuto && (settings.orientationTagged || !kept.empty())) break;
        }
        // A copy of its own: a square photo's turn would otherwise be written over the photo's pixels.
        cv::Mat view;
        if (turn == 0) view = rgb;
        else cv::rotate(rgb, view, turn == 90 ? cv::ROTATE_90_CLOCKWISE : turn == 180 ? cv::ROTATE_180
                                                                                     : cv::ROTATE_90_COUNTERCLOCKWISE);
        t.turnsLooked += 1;
        for (FoundFace f : FindUpright(view, settings.minScore, settings.parallel, &t)) {
            if (turn != 0) {
                const cv::Size size = rgb.size();
                f.det.box = TurnBack(f.det.box, turn, size);
                for (cv::Point2f &p : f.landmarks) p = TurnBack(p, turn, size);
                const Box b = TurnBack(Box{f.info.ptLeftTop.x, f.info.ptLeftTop.y, f.info.ptRightBottom.x,
                                           f.info.ptRightBottom.y},
                                       turn, size);
                f.info.ptLeftTop = {b.x1, b.y1};
                f.info.ptRightBottom = {b.x2, b.y2};
                // The points keep their names: the left eye is the one on the left of the upright face.
                for (QuelonPoint *p : {&f.info.faceLM.ptLeftEye, &f.info.faceLM.ptRightEye, &f.info.faceLM.ptNoseTip,
                                       &f.info.faceLM.ptLeftMouth, &f.info.faceLM.ptRightMouth}) {
                    const cv::Point2f q = TurnBack(cv::Point2f(p->x, p->y), turn, size);
                    *p = {q.x, q.y};
                }
                // Upright in the copy turned clockwise: turned counter-clockwise in the photo.
                f.info.faceAG.roll = Wrap(f.pose.roll - turn);
                f.turn = turn;
            }
            (f.leftOut == nullptr ? kept : left).push_back(f);
        }
    }
    auto byScore = [](const FoundFace &a, const FoundFace &b) { return a.det.score > b.det.score; };
    std::stable_sort(kept.begin(), kept.end(), byScore);
    std::stable_sort(left.begin(), left.end(), byScore);
    auto boxOf = [](const FoundFace &f) {
        return Box{f.info.ptLeftTop.x, f.info.ptLeftTop.y, f.info.ptRightBottom.x, f.info.ptRightBottom.y};
    };
    // A face leaning by about 45 degrees is found on two turns: it keeps its best.
    std::vector<FoundFace> faces;
    for (const FoundFace &f : kept) {
        if (faces.size() == kMaxFaces) break;
        bool seen = false;
        for (const FoundFace &g : faces) seen = seen || Iou(boxOf(f), boxOf(g)) > kDetectorIouThreshold;
        if (!seen) faces.push_back(f);
    }
    // What the detector found on a wrong turn of a face handed over is that face, not one left out.
    const size_t handed = faces.size();
    for (const FoundFace &f : left) {
        const float cx = (f.det.box.x1 + f.det.box.x2) / 2, cy = (f.det.box.y1 + f.det.box.y2) / 2;
        bool same = false;
        for (size_t i = 0; i < handed; ++i) {
            const Box b = boxOf(faces[i]);
            same = same || (b.x1 < cx && cx < b.x2 && b.y1 < cy && cy < b.y2);
        }
        if (!same) faces.push_back(f);
    }
    return faces;
}

}  // namespace qrun
