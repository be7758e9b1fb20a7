// The host face detector and landmark network of quelon-run, and their decoding.
#include "face_finder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

namespace qrun {

const Anchor kDetectorAnchors[5] = {
    {1.603231f, 2.094468f}, {6.041143f, 7.080126f}, {2.882459f, 3.518061f}, {4.266906f, 5.178857f},
    {9.041765f, 10.66308f},
};

namespace {

float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

double MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// NCHW float blob of an RGB image of 0..255 values, no scaling.
cv::Mat Blob(const cv::Mat &rgb) { return cv::dnn::blobFromImage(rgb, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F); }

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

QuelonFaceInfo MakeFaceRecord(const Box &box, const std::array<cv::Point2f, 68> &pts)
{
    QuelonFaceInfo f;
    std::memset(&f, 0, sizeof(f));
    f.ptLeftTop = {box.x1, box.y1};
    f.ptRightBottom = {box.x2, box.y2};
    auto mean = [&](int from) {
        cv::Point2f s(0, 0);
        for (int i = from; i < from + 6; ++i) s += pts[i];
        return QuelonPoint{s.x / 6, s.y / 6};
    };
    // The eye on the photo's left (the person's right) is points 36..41.
    f.faceLM.ptLeftEye = mean(36);
    f.faceLM.ptRightEye = mean(42);
    f.faceLM.ptNoseTip = {pts[30].x, pts[30].y};
    f.faceLM.ptLeftMouth = {pts[48].x, pts[48].y};
    f.faceLM.ptRightMouth = {pts[54].x, pts[54].y};
    const float dx = f.faceLM.ptRightEye.x - f.faceLM.ptLeftEye.x, dy = f.faceLM.ptRightEye.y - f.faceLM.ptLeftEye.y;
    f.faceAG.roll = static_cast<float>(std::atan2(dy, dx) * 180.0 / M_PI);
    f.faceAG.pitch = 0;
    f.faceAG.yaw = 0;
    return f;
}

void GrowToLandmarks(QuelonFaceInfo *f, int width, int height)
{
    const QuelonPoint pts[5] = {f->faceLM.ptLeftEye, f->faceLM.ptRightEye, f->faceLM.ptNoseTip, f->faceLM.ptLeftMouth,
                                f->faceLM.ptRightMouth};
    const float margin = 0.02f * std::max(f->ptRightBottom.x - f->ptLeftTop.x, f->ptRightBottom.y - f->ptLeftTop.y);
    for (const QuelonPoint &p : pts) {
        if (!(p.x > f->ptLeftTop.x)) f->ptLeftTop.x = std::max(0.0f, p.x - margin);
        if (!(p.y > f->ptLeftTop.y)) f->ptLeftTop.y = std::max(0.0f, p.y - margin);
        if (!(p.x < f->ptRightBottom.x)) f->ptRightBottom.x = std::min(static_cast<float>(width), p.x + margin);
        if (!(p.y < f->ptRightBottom.y)) f->ptRightBottom.y = std::min(static_cast<float>(height), p.y + margin);
    }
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

bool FaceFinder::Load(const std::string &detectorPath, const std::string &landmarksPath, std::string *error)
{
    try {
        detector_ = cv::dnn::readNetFromONNX(detectorPath);
        landmarks_ = cv::dnn::readNetFromONNX(landmarksPath);
    } catch (const cv::Exception &e) {
        *error = e.what();
        return false;
    }
    if (detector_.empty() || landmarks_.empty()) {
        *error = "empty network";
        return false;
    }
    return true;
}

std::array<cv::Point2f, 68> FaceFinder::Landmarks(const cv::Mat &rgb, const Box &box)
{
    // A square around the box, in whole pixels; what lies outside the photo is black, as the network's
    // own padding is.
    const float cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
    const int side = std::max(1, static_cast<int>(std::lround(std::max(box.Width(), box.Height()))));
    const cv::Rect sq(static_cast<int>(std::lround(cx - side / 2.0f)), static_cast<int>(std::lround(cy - side / 2.0f)),
                      side, side);
    cv::Mat region(side, side, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Rect in = sq & cv::Rect(0, 0, rgb.cols, rgb.rows);
    if (in.area() > 0) rgb(in).copyTo(region(cv::Rect(in.x - sq.x, in.y - sq.y, in.width, in.height)));
    cv::Mat crop;
    cv::resize(region, crop, cv::Size(kLandmarkInput, kLandmarkInput), 0, 0,
               side > kLandmarkInput ? cv::INTER_AREA : cv::INTER_LINEAR);
    landmarks_.setInput(Blob(crop));
    cv::Mat out = landmarks_.forward();
    const float *v = out.ptr<float>();
    std::array<cv::Point2f, 68> pts;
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
    detector_.setInput(Blob(square));
    cv::Mat out = detector_.forward();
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

std::vector<FoundFace> FaceFinder::Find(const cv::Mat &rgb, float minScore, FindTimes *times)
{
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<DetectorTile> tiles = DetectorTiles(rgb.cols, rgb.rows, kFinestTile);
    std::vector<Detection> all;
    for (const DetectorTile &tile : tiles) {
        std::vector<Detection> dets = DetectTile(rgb, tile, minScore);
        all.insert(all.end(), dets.begin(), dets.end());
    }
    // A face seen at two levels or in two tiles keeps its best box.
    const std::vector<Detection> dets = NonMaxSuppression(std::move(all), kDetectorIouThreshold);
    if (times != nullptr) {
        times->detectMs = MsSince(t0);
        times->detectorPasses = static_cast<int>(tiles.size());
    }

    t0 = std::chrono::steady_clock::now();
    std::vector<FoundFace> faces;
    for (const Detection &d : dets) {
        if (faces.size() == kMaxFaces) break;
        FoundFace f;
        f.det = d;
        f.det.box = {std::max(0.0f, d.box.x1), std::max(0.0f, d.box.y1), std::min<float>(rgb.cols, d.box.x2),
                     std::min<float>(rgb.rows, d.box.y2)};
        if (!(f.det.box.Width() > 1 && f.det.box.Height() > 1)) continue;
        f.landmarks = Landmarks(rgb, f.det.box);
        f.info = MakeFaceRecord(f.det.box, f.landmarks);
        GrowToLandmarks(&f.info, rgb.cols, rgb.rows);
        faces.push_back(f);
    }
    if (times != nullptr) times->landmarksMs = MsSince(t0);
    return faces;
}

}  // namespace qrun
