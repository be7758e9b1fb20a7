// quelon-run's detector decoding, non-maximum suppression and face records, on synthetic cases.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
