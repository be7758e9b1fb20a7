// quelon-run's detector decoding, non-maximum suppression and face records, on synthetic cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "face_finder.h"

namespace {

float Logit(float p) { return std::log(p / (1 - p)); }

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

TEST(FaceRecord, TheBoxGrowsToHoldItsLandmarksWithinThePhoto)
{
    std::array<cv::Point2f, 68> pts;
    for (auto &p : pts) p = cv::Point2f(50, 50);
    pts[48] = cv::Point2f(30, 95);   // photo-left mouth corner left of and below the box
    pts[54] = cv::Point2f(99, 80);   // right corner beyond the photo's edge region
    QuelonFaceInfo f = qrun::MakeFaceRecord(qrun::Box{40, 20, 90, 90}, pts);
    qrun::GrowToLandmarks(&f, 100, 96);
    const float margin = 0.02f * 70;
    EXPECT_FLOAT_EQ(f.ptLeftTop.x, 30 - margin);
    EXPECT_FLOAT_EQ(f.ptLeftTop.y, 20);
    EXPECT_FLOAT_EQ(f.ptRightBottom.x, 100);  // cut at the photo
    EXPECT_FLOAT_EQ(f.ptRightBottom.y, 96);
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
