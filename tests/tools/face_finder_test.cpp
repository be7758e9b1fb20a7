// quelon-run's face finder on synthetic cases: the detector's decoding, suppression and tiles, the face
// records and the camera's box, the plausibility of landmarks, the turned copies and the head angles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "face_finder.h"

namespace {

float Logit(float p) { return std::log(p / (1 - p)); }

cv::Point2f EyeCentre(const qrun::Landmarks68 &pts, int from)
{
    cv::Point2f s(0, 0);
    for (int i = from; i < from + 6; ++i) s += pts[i];
    return s / 6.0f;
}

// The generic face turned by the angles, at pixel `at` of a photo, its eye centres `eyes` pixels apart
// when frontal, seen by a camera of focal length `focal` (its own rotation taking the optical axis to
// the face), each point moved by up to `noise` eye distances; the points off the model sit at the nose tip.
qrun::Landmarks68 Project(float pitch, float yaw, float roll, cv::Size photo, cv::Point2f at, float eyes, double focal,
                          float noise, cv::RNG *rng)
{
    const double cx = photo.width / 2.0, cy = photo.height / 2.0, depth = focal / eyes;
    const cv::Vec3d t((at.x - cx) / focal * depth, (at.y - cy) / focal * depth, depth);
    const cv::Vec3d ray = t / cv::norm(t), axis(-ray[1], ray[0], 0);
    cv::Matx33d toRay = cv::Matx33d::eye();
    if (cv::norm(axis) > 0) cv::Rodrigues(axis * (std::acos(ray[2]) / cv::norm(axis)), toRay);
    const cv::Matx33d r = toRay * qrun::PoseRotation(pitch, yaw, roll);
    qrun::Landmarks68 pts;
    for (const qrun::ModelPoint &m : qrun::kFaceModel) {
        const cv::Vec3d q = r * cv::Vec3d(m.p.x, m.p.y, m.p.z) + t;
        pts[m.index] = cv::Point2f(static_cast<float>(cx + focal * q[0] / q[2]), static_cast<float>(cy + focal * q[1] / q[2]));
        if (noise > 0)
            pts[m.index] += cv::Point2f(rng->uniform(-noise, noise), rng->uniform(-noise, noise)) * eyes;
    }
    for (int i = 0; i < 68; ++i) {
        bool inModel = false;
        for (const qrun::ModelPoint &m : qrun::kFaceModel) inModel = inModel || m.index == i;
        if (!inModel) pts[i] = pts[30];
    }
    return pts;
}

TEST(DetectorDecoding, AKnownAnchorAndOffsetGiveTheKnownBox)
{
    const int cells = 13, anchors = 5;
    const size_t plane = static_cast<size_t>(cells) * cells;
    // Every candidate far below any threshold, but one: cell row 4, column 7, anchor 2.
    std::vector<float> out(static_cast<size_t>(5 * anchors) * plane, 0.0f);
    for (int a = 0; a < anchors; ++a)
        for (size_t i = 0; i < plane; ++i) out[(5 * a + 4) * plane + i] = -20.0f;
    const int row = 4, col = 7, a = 2;
    const size_t at = static_cast<size_t>(row) * cells + col;
    out[(5 * a + 0) * plane + at] = 0.0f;           // x offset 0.5 of the cell
    out[(5 * a + 1) * plane + at] = Logit(0.25f);   // y offset 0.25
    out[(5 * a + 2) * plane + at] = std::log(2.0f); // twice the anchor's width
    out[(5 * a + 3) * plane + at] = 0.0f;           // the anchor's height
    out[(5 * a + 4) * plane + at] = Logit(0.9f);

    const float side = 832.0f;  // 64 pixels a cell
    const auto dets = qrun::DecodeDetector(out.data(), cells, qrun::kDetectorAnchors, anchors, side, 0.5f);
    ASSERT_EQ(dets.size(), 1u);
    const float cx = (col + 0.5f) * 64, cy = (row + 0.25f) * 64;
    const float w = 2 * qrun::kDetectorAnchors[a].w * 64, h = qrun::kDetectorAnchors[a].h * 64;
    EXPECT_NEAR(dets[0].score, 0.9f, 1e-5);
    EXPECT_NEAR(dets[0].box.x1, cx - w / 2, 1e-3);
    EXPECT_NEAR(dets[0].box.y1, cy - h / 2, 1e-3);
    EXPECT_NEAR(dets[0].box.x2, cx + w / 2, 1e-3);
    EXPECT_NEAR(dets[0].box.y2, cy + h / 2, 1e-3);

    // The threshold is strict, and an overflowing size is no box.
    EXPECT_TRUE(qrun::DecodeDetector(out.data(), cells, qrun::kDetectorAnchors, anchors, side, 0.9f).empty());
    out[(5 * a + 2) * plane + at] = 200.0f;
    EXPECT_TRUE(qrun::DecodeDetector(out.data(), cells, qrun::kDetectorAnchors, anchors, side, 0.5f).empty());
}

TEST(DetectorDecoding, NonMaximumSuppressionKeepsTheHigherScore)
{
    std::vector<qrun::Detection> dets(3);
    dets[0].box = {0, 0, 100, 100};
    dets[0].score = 0.7f;
    dets[1].box = {10, 10, 110, 110};  // IoU with the first: 8100 / 11900 = 0.68
    dets[1].score = 0.9f;
    dets[2].box = {300, 300, 360, 380};  // apart from both
    dets[2].score = 0.6f;
    EXPECT_NEAR(qrun::Iou(dets[0].box, dets[1].box), 8100.0f / 11900.0f, 1e-6);
    const auto kept = qrun::NonMaxSuppression(dets, qrun::kDetectorIouThreshold);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].score, 0.9f);
    EXPECT_EQ(kept[0].box.x1, 10.0f);
    EXPECT_EQ(kept[1].score, 0.6f);

    // Overlap at or below the limit keeps both: 50 x 100 shared of 150 x 100 is an IoU of 1/3.
    std::vector<qrun::Detection> side(2);
    side[0].box = {0, 0, 100, 100};
    side[0].score = 0.8f;
    side[1].box = {50, 0, 150, 100};
    side[1].score = 0.85f;
    EXPECT_EQ(qrun::NonMaxSuppression(side, qrun::kDetectorIouThreshold).size(), 2u);
    EXPECT_EQ(qrun::Iou(qrun::Box{}, qrun::Box{}), 0.0f);
}

TEST(FaceRecord, FiveLandmarksAndRollFromThe68)
{
    std::array<cv::Point2f, 68> pts;
    for (int i = 0; i < 68; ++i) pts[i] = cv::Point2f(1000.0f + i, 2000.0f);  // far away: any wrong index shows
    // Photo-left eye: points 36..41 around (100, 100); photo-right eye 42..47 around (140, 120).
    const float ring[6][2] = {{-6, 0}, {-3, -2}, {3, -2}, {6, 0}, {3, 2}, {-3, 2}};
    for (int i = 0; i < 6; ++i) {
        pts[36 + i] = cv::Point2f(100 + ring[i][0], 100 + ring[i][1]);
        pts[42 + i] = cv::Point2f(140 + ring[i][0], 120 + ring[i][1]);
    }
    pts[30] = cv::Point2f(118, 135);
    pts[48] = cv::Point2f(104, 160);
    pts[54] = cv::Point2f(136, 170);
    const qrun::Box box{70, 70, 170, 190};
    const QuelonFaceInfo f = qrun::MakeFaceRecord(box, pts);
    EXPECT_FLOAT_EQ(f.ptLeftTop.x, 70);
    EXPECT_FLOAT_EQ(f.ptRightBottom.y, 190);
    EXPECT_NEAR(f.faceLM.ptLeftEye.x, 100, 1e-4);
    EXPECT_NEAR(f.faceLM.ptLeftEye.y, 100, 1e-4);
    EXPECT_NEAR(f.faceLM.ptRightEye.x, 140, 1e-4);
    EXPECT_NEAR(f.faceLM.ptRightEye.y, 120, 1e-4);
    EXPECT_FLOAT_EQ(f.faceLM.ptNoseTip.x, 118);
    EXPECT_FLOAT_EQ(f.faceLM.ptLeftMouth.y, 160);
    EXPECT_FLOAT_EQ(f.faceLM.ptRightMouth.x, 136);
    // The photo-right eye lower: a positive roll, atan(20 / 40).
    EXPECT_NEAR(f.faceAG.roll, std::atan2(20.0, 40.0) * 180.0 / M_PI, 1e-3);
    EXPECT_EQ(f.faceAG.pitch, 0.0f);
    EXPECT_EQ(f.faceAG.yaw, 0.0f);
}

TEST(FaceRecord, LandmarksThatDoNotFitTheBoxAreNoFace)
{
    std::array<cv::Point2f, 68> pts;
    for (auto &p : pts) p = cv::Point2f(150, 150);
    for (int i = 0; i < 6; ++i) {
        pts[36 + i] = cv::Point2f(120, 120);
        pts[42 + i] = cv::Point2f(180, 120);
    }
    pts[48] = cv::Point2f(125, 190);
    pts[54] = cv::Point2f(175, 190);
    // A face: the landmarks span 60 x 70 of a 100 x 120 box.
    EXPECT_TRUE(qrun::LandmarksFitBox(qrun::MakeFaceRecord(qrun::Box{100, 90, 200, 210}, pts)));
    // The same landmarks in a box ten times larger: IoU 4200 / 1200000.
    EXPECT_FALSE(qrun::LandmarksFitBox(qrun::MakeFaceRecord(qrun::Box{0, 0, 1000, 1200}, pts)));
    // A landmark outside the box.
    EXPECT_FALSE(qrun::LandmarksFitBox(qrun::MakeFaceRecord(qrun::Box{100, 90, 200, 185}, pts)));
}

// The generic face turned by known angles and projected, with noise, by cameras whose focal length is
// or is not the one assumed, at the photo's centre and off it: the angles come back within a few
// degrees, each up to 60 degrees either way, pairs and triples up to 45; and a frontal face's eye line
// gives any roll.
TEST(HeadPose, KnownAnglesComeBackFromTheProjectedModel)
{
    struct Angles {
        float pitch, yaw, roll;
    };
    std::vector<Angles> table;
    for (const float a : {-60.0f, -45.0f, -30.0f, -15.0f, 15.0f, 30.0f, 45.0f, 60.0f}) {
        table.push_back({a, 0, 0});
        table.push_back({0, a, 0});
        table.push_back({0, 0, a});
    }
    for (const float pitch : {-45.0f, 0.0f, 45.0f})
        for (const float yaw : {-45.0f, 0.0f, 45.0f})
            for (const float roll : {-45.0f, 0.0f, 45.0f}) table.push_back({pitch, yaw, roll});

    const cv::Size photo(4000, 3000);
    const double assumed = qrun::AssumedFocal(photo);
    struct Camera {
        cv::Point2f at;
        double focal;
    };
    // A face off the centre seen through a lens other than the one assumed is seen along another line
    // than the estimator thinks: that case is in the README's limits, not here.
    const Camera cameras[] = {{{2000, 1500}, assumed}, {{2000, 1500}, 1.3 * assumed}, {{2000, 1500}, 0.8 * assumed},
                              {{900, 2300}, assumed}};
    cv::RNG rng(12345);
    double worst = 0;
    for (const Camera &c : cameras) {
        for (const Angles &a : table) {
            // A face of about 400 pixels, its points off by up to 1 % of the eye distance.
            const qrun::Landmarks68 pts = Project(a.pitch, a.yaw, a.roll, photo, c.at, 200, c.focal, 0.01f, &rng);
            const qrun::HeadPose pose = qrun::EstimateHeadPose(pts, photo);
            ASSERT_TRUE(pose.ok) << a.pitch << ", " << a.yaw << ", " << a.roll;
            const double err =
                std::max({std::fabs(pose.pitch - a.pitch), std::fabs(pose.yaw - a.yaw), std::fabs(pose.roll - a.roll)});
            worst = std::max(worst, err);
            EXPECT_LE(err, 3.0) << "true " << a.pitch << ", " << a.yaw << ", " << a.roll << " at " << c.at << ", focal "
                                << c.focal << ": " << pose.pitch << ", " << pose.yaw << ", " << pose.roll;
            EXPECT_LE(pose.residual, 0.03f) << a.pitch << ", " << a.yaw << ", " << a.roll;
        }
    }
    std::printf("worst angle error %.2f degrees over %zu poses\n", worst, table.size() * std::size(cameras));
    for (const float roll : {90.0f, 135.0f, 180.0f, -120.0f}) {
        const qrun::HeadPose pose = qrun::EstimateHeadPose(Project(0, 0, roll, photo, {2000, 1500}, 200, assumed, 0, &rng), photo);
        ASSERT_TRUE(pose.ok);
        EXPECT_NEAR(std::remainder(pose.roll - roll, 360.0), 0.0, 1.0) << roll;
    }
}

// What the angles mean in the photo, independently of how the estimator reads them.
TEST(HeadPose, TheAnglesTurnTheFaceAsTheirNamesSay)
{
    const cv::Size photo(1000, 1000);
    const double f = qrun::AssumedFocal(photo);
    cv::RNG rng(1);
    auto noseFromEyes = [&](float pitch, float yaw, float roll) {
        const qrun::Landmarks68 p = Project(pitch, yaw, roll, photo, {500, 500}, 100, f, 0, &rng);
        return p[30] - (EyeCentre(p, 36) + EyeCentre(p, 42)) * 0.5f;
    };
    const cv::Point2f frontal = noseFromEyes(0, 0, 0);
    EXPECT_NEAR(frontal.x, 0, 1e-3);
    EXPECT_GT(noseFromEyes(0, 30, 0).x, 20) << "yaw to the right moves the nose right";
    EXPECT_LT(noseFromEyes(20, 0, 0).y, frontal.y - 10) << "pitch up moves the nose up, toward the eyes";
    const qrun::Landmarks68 rolled = Project(0, 0, 20, photo, {500, 500}, 100, f, 0, &rng);
    EXPECT_GT(EyeCentre(rolled, 42).y, EyeCentre(rolled, 36).y + 20) << "roll clockwise lowers the right eye";
}

// The camera's box is the landmarks' extent grown by the fixed margins; a frontal face's five points
// then fit it as the library wants, where the looser box of the detector (here 85 x 72 around a 23 x
// 24 span, as seen on a group photo) did not.
TEST(FaceRecord, TheBoxOfTheLandmarksPassesTheLibrarysTest)
{
    cv::RNG rng(3);
    const qrun::Landmarks68 pts = Project(0, 0, 0, cv::Size(1000, 800), {500, 400}, 23, qrun::AssumedFocal({1000, 800}), 0, &rng);
    const qrun::Box b = qrun::BoxFromLandmarks(pts);
    float x1 = 1e9f, y1 = 1e9f, x2 = -1e9f, y2 = -1e9f;
    for (const cv::Point2f &p : pts) {
        x1 = std::min(x1, p.x), y1 = std::min(y1, p.y), x2 = std::max(x2, p.x), y2 = std::max(y2, p.y);
    }
    EXPECT_NEAR(b.x1, x1 - qrun::kBoxSide * (x2 - x1), 1e-3);
    EXPECT_NEAR(b.x2, x2 + qrun::kBoxSide * (x2 - x1), 1e-3);
    EXPECT_NEAR(b.y1, y1 - qrun::kBoxTop * (y2 - y1), 1e-3);
    EXPECT_NEAR(b.y2, y2 + qrun::kBoxBottom * (y2 - y1), 1e-3);
    EXPECT_TRUE(qrun::LandmarksFitBox(qrun::MakeFaceRecord(b, pts)));

    const cv::Point2f c = (EyeCentre(pts, 36) + EyeCentre(pts, 42) + pts[48] + pts[54]) * 0.25f;
    const qrun::Box detector{c.x - 42.5f, c.y - 36, c.x + 42.5f, c.y + 36};
    EXPECT_FALSE(qrun::LandmarksFitBox(qrun::MakeFaceRecord(detector, pts)));
}

// A detection is left out when its landmarks cannot be a face: points beyond the square the network
// looked at, eyes at or below the mouth (a face on its side or upside down where it was found), or a
// shape that no turn of the generic face gives; a face turned by 45 degrees still passes.
TEST(FaceRecord, ImplausibleLandmarksAreLeftOutWithTheirReason)
{
    const cv::Size photo(800, 600);
    const double f = qrun::AssumedFocal(photo);
    cv::RNG rng(5);
    const cv::Rect crop(300, 200, 200, 200);
    auto reason = [&](const qrun::Landmarks68 &pts) {
        const char *r = qrun::ImplausibleLandmarks(pts, crop, qrun::EstimateHeadPose(pts, photo));
        return std::string(r == nullptr ? "" : r);
    };
    const qrun::Landmarks68 face = Project(0, 0, 0, photo, {400, 290}, 60, f, 0.01f, &rng);
    EXPECT_EQ(reason(face), "");
    EXPECT_EQ(reason(Project(-20, 45, 30, photo, {400, 290}, 60, f, 0.01f, &rng)), "");

    qrun::Landmarks68 out = face;
    out[8].y = 401;  // the chin beyond the crop's lower edge
    EXPECT_EQ(reason(out), "its landmarks reach outside the detector's crop");
    for (const float roll : {90.0f, 180.0f, -100.0f})
        EXPECT_EQ(reason(Project(0, 0, roll, photo, {400, 300}, 50, f, 0.01f, &rng)), "its eyes are not above its mouth")
            << roll;

    // The network's answer on something that is no face: points strewn over the crop.
    qrun::Landmarks68 strewn = face;
    for (int i = 17; i < 48; ++i) strewn[i] += cv::Point2f(rng.uniform(-15.0f, 15.0f), rng.uniform(-15.0f, 15.0f));
    EXPECT_EQ(reason(strewn), "its landmarks do not have a face's shape");
    qrun::Landmarks68 nan = face;
    nan[30].x = std::nanf("");
    EXPECT_FALSE(qrun::EstimateHeadPose(nan, photo).ok);
    EXPECT_EQ(reason(nan), "its landmarks reach outside the detector's crop");
}

// A point of a turned copy comes back to the pixel of the photo that cv::rotate put there, for each
// turn, on a photo that is not square; a box comes back as the box of its corners.
TEST(Turns, PointsOfATurnedCopyComeBackToThePhotosPixels)
{
    const cv::Size size(5, 3);
    cv::Mat photo(size, CV_8UC1);
    for (int i = 0; i < 15; ++i) photo.data[i] = static_cast<uint8_t>(i);
    const struct {
        int turn;
        int code;
    } turns[] = {{90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
    for (const auto &t : turns) {
        cv::Mat turned;
        cv::rotate(photo, turned, t.code);
        for (int y = 0; y < turned.rows; ++y)
            for (int x = 0; x < turned.cols; ++x) {
                const cv::Point2f p = qrun::TurnBack(cv::Point2f(x + 0.5f, y + 0.5f), t.turn, size);
                const int px = static_cast<int>(std::floor(p.x)), py = static_cast<int>(std::floor(p.y));
                ASSERT_TRUE(px >= 0 && px < size.width && py >= 0 && py < size.height) << t.turn;
                EXPECT_EQ(photo.at<uint8_t>(py, px), turned.at<uint8_t>(y, x)) << t.turn << ": " << x << ", " << y;
            }
        const qrun::Box b = qrun::TurnBack(qrun::Box{0, 0, 1, 2}, t.turn, size);
        EXPECT_LT(b.x1, b.x2);
        EXPECT_LT(b.y1, b.y2);
        EXPECT_FLOAT_EQ(b.Width() * b.Height(), 2.0f);
    }
    EXPECT_EQ(qrun::TurnBack(cv::Point2f(1.5f, 2.5f), 0, size), cv::Point2f(1.5f, 2.5f));

    qrun::Turns turnsOption = qrun::Turns::kNone;
    EXPECT_TRUE(qrun::ParseTurns("auto", &turnsOption));
    EXPECT_EQ(turnsOption, qrun::Turns::kAuto);
    EXPECT_TRUE(qrun::ParseTurns("all", &turnsOption));
    EXPECT_EQ(turnsOption, qrun::Turns::kAll);
    EXPECT_TRUE(qrun::ParseTurns("0", &turnsOption));
    EXPECT_EQ(turnsOption, qrun::Turns::kNone);
    for (const char *bad : {"", "90", "Auto", "none", "all "}) EXPECT_FALSE(qrun::ParseTurns(bad, &turnsOption)) << bad;
}

// The detector's tiles on the sizes a camera makes: the first is the whole photo; every tile lies in
// the photo; the side halves from level to level down to the finest, within a bounded number of
// passes; and at each level every square of a quarter of the side, wherever it is, lies wholly inside
// one tile of that level.
TEST(DetectorTiles, EveryLevelHoldsEachQuarterSizedFaceInOneTile)
{
    const int finest = qrun::FaceFinder::kFinestTile;
    const cv::Size sizes[] = {{512, 512}, {1000, 1000}, {1280, 960}, {4000, 3000}, {3000, 4000}, {4000, 2250},
                              {4001, 2999}, {6000, 600}, {16384, 16384}, {1, 1}};
    for (const cv::Size &sz : sizes) {
        SCOPED_TRACE(std::to_string(sz.width) + " x " + std::to_string(sz.height));
        const std::vector<qrun::DetectorTile> tiles = qrun::DetectorTiles(sz.width, sz.height, finest);
        ASSERT_FALSE(tiles.empty());
        EXPECT_EQ(tiles[0].rect, cv::Rect(0, 0, sz.width, sz.height));
        EXPECT_EQ(tiles[0].side, std::max(sz.width, sz.height));
        const cv::Rect photo(0, 0, sz.width, sz.height);
        std::vector<int> sides;
        for (const qrun::DetectorTile &t : tiles) {
            EXPECT_EQ(t.rect & photo, t.rect);
            EXPECT_EQ(std::max(t.rect.width, t.rect.height), std::min(t.side, std::max(sz.width, sz.height)));
            if (sides.empty() || sides.back() != t.side) sides.push_back(t.side);
        }
        for (size_t i = 1; i < sides.size(); ++i) {
            EXPECT_EQ(sides[i], (sides[i - 1] + 1) / 2);
            EXPECT_GT(sides[i - 1], finest);
        }
        EXPECT_TRUE(sides.back() <= finest || sides.size() == 1 || sides.size() == 1 + qrun::kMaxTileLevels)
            << "the finest tiles are " << sides.back();
        EXPECT_LE(sides.size(), 1u + qrun::kMaxTileLevels);
        EXPECT_LE(tiles.size(), 156u);
        for (const int side : sides) {
            const int face = side / 4;
            if (face == 0) continue;
            const int step = std::max(1, face / 3);
            for (int y = 0; y + face <= sz.height; y += step)
                for (int x = 0; x + face <= sz.width; x += step) {
                    const cv::Rect f(x, y, face, face);
                    bool inside = false;
                    for (const qrun::DetectorTile &t : tiles)
                        if (t.side == side && (t.rect & f) == f) inside = true;
                    ASSERT_TRUE(inside) << "no tile of side " << side << " holds the face at (" << x << ", " << y << ")";
                }
        }
    }
    EXPECT_TRUE(qrun::DetectorTiles(0, 10, finest).empty());
}

// A box is dropped only at a tile's edge that cuts the photo, not at the photo's own edge.
TEST(DetectorTiles, ABoxAtAnInnerTileEdgeIsACutFace)
{
    const cv::Rect tile(1000, 0, 1000, 1000);  // in a 4000 x 3000 photo: its left, right and bottom edges are inner
    struct Case {
        qrun::Box box;
        bool touches;
    };
    const Case cases[] = {
        {{1400, 400, 1600, 600}, false},  // well inside
        {{1005, 400, 1200, 600}, true},   // at the left edge
        {{1800, 400, 1995, 600}, true},   // at the right edge
        {{1400, 800, 1600, 995}, true},   // at the bottom edge
        {{1400, 0, 1600, 200}, false},    // at the top edge, the photo's own
        {{1020, 400, 1200, 600}, false},  // beyond the margin
    };
    for (const Case &c : cases)
        EXPECT_EQ(qrun::TouchesInnerEdge(c.box, tile, 4000, 3000, 15.625f), c.touches)
            << c.box.x1 << ", " << c.box.y1 << " - " << c.box.x2 << ", " << c.box.y2;
    // The whole photo has no inner edge.
    EXPECT_FALSE(qrun::TouchesInnerEdge(qrun::Box{0, 0, 4000, 3000}, cv::Rect(0, 0, 4000, 3000), 4000, 3000, 60));
}

}  // namespace
