// Alignment matrices: template fit, rectangular templates, solver pivoting and the 3 x 3 inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/align_matrix.h"
#include "util/log_capture.h"

namespace {

using quelon::DoInvert3x3Float;
using quelon::GetWarpMatix;
using quelon::kFaceTemplate512;

// Landmarks placed at the (adapted) template moved by the face start plus (dx, dy).
QuelonFaceLandmarks Shifted(int32_t startX, int32_t startY, float dx, float dy, int rect, int unwarp)
{
    QuelonPoint p[5];
    for (int i = 0; i < 5; ++i) {
        QuelonPoint t = kFaceTemplate512[i];
        if (rect == 1 && unwarp != 0) {
            t.y += 128.0f;
        } else if (rect == 1) {
            t.x *= 0.5f;
            t.y = std::fmaf(t.y, 0.5f, 64.0f);
        }
        p[i] = {t.x + static_cast<float>(startX) + dx, t.y + static_cast<float>(startY) + dy};
    }
    return QuelonFaceLandmarks{p[0], p[1], p[2], p[3], p[4]};
}

struct FitCase {
    int32_t startX, startY;
    float dx, dy;
    int rect, unwarp;
};

TEST(GetWarpMatix, TemplatePlusOffsetIsATranslation)
{
    const FitCase cases[] = {
        {0, 0, 0.0f, 0.0f, 0, 0},   {102, 52, 7.5f, -3.25f, 0, 0}, {1000, 600, 0.0f, 0.0f, 1, 0},
        {10, 20, 3.0f, 4.0f, 1, 1}, {4, 8, -12.0f, 30.0f, 0, 1},
    };
    for (const auto &c : cases) {
        float m[9] = {};
        const QuelonFaceLandmarks lm = Shifted(c.startX, c.startY, c.dx, c.dy, c.rect, c.unwarp);
        ASSERT_EQ(GetWarpMatix(m, lm, c.startX, c.startY, quelon::kFaceNetType, c.rect, c.unwarp), 0);
        const float want[9] = {1, 0, c.dx, 0, 1, c.dy, 0, 0, 1};
        for (int i = 0; i < 9; ++i) {
            EXPECT_NEAR(m[i], want[i], i % 3 == 2 ? 2e-3 : 2e-5) << "entry " << i << " start " << c.startX;
        }
    }
}

TEST(GetWarpMatix, RectangularInputTemplateIsHalvedAndLowered)
{
    // Landmarks at the plain template: the fit maps the adapted template onto them, x -> 2x and y -> 2y - 128.
    const QuelonFaceLandmarks lm = Shifted(0, 0, 0, 0, 0, 0);
    float m[9] = {};
    ASSERT_EQ(GetWarpMatix(m, lm, 0, 0, quelon::kFaceNetType, 1, 0), 0);
    EXPECT_NEAR(m[0], 2.0f, 1e-4);
    EXPECT_NEAR(m[4], 2.0f, 1e-4);
    EXPECT_NEAR(m[5], -128.0f, 1e-2);
    // The left eye of that template is (96.49069, 183.97354): it maps to the template's left eye.
    const float ex = 96.49069f, ey = 183.97354f;
    EXPECT_NEAR(m[0] * ex + m[1] * ey + m[2], kFaceTemplate512[0].x, 1e-3);
    EXPECT_NEAR(m[3] * ex + m[4] * ey + m[5], kFaceTemplate512[0].y, 1e-3);
}

TEST(GetWarpMatix, BadArguments)
{
    quelon_test::LogCapture log;
    const QuelonFaceLandmarks lm = Shifted(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(GetWarpMatix(nullptr, lm, 0, 0, quelon::kFaceNetType, 0, 0), RC_NullPointer);
    EXPECT_TRUE(log.Contains("nullptr! mRighthomgraphy = "));
    float m[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
    EXPECT_EQ(GetWarpMatix(m, lm, 0, 0, 3, 0, 0), RC_InvalidArgument);
    EXPECT_EQ(m[0], 5.0f);
    // Landmarks that are not numbers give no usable fit: the matrix is one the inversion refuses.
    QuelonFaceLandmarks bad = lm;
    bad.ptNoseTip.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(GetWarpMatix(m, bad, 0, 0, quelon::kFaceNetType, 0, 0), RC_Error);
    const float rejected[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m[i], rejected[i]);
    }
    float inv[9] = {};
    EXPECT_EQ(DoInvert3x3Float(inv, m), -1);
}

TEST(SolveLinearSystem, PivotsAndSingularity)
{
    // Zero first pivot: the first usable row below is swapped up.
    double a[9] = {0, 2, 1, 0, 1, 1, 4, 0, 2};
    double r[3] = {5, 3, 10};
    double x[3] = {};
    ASSERT_EQ(quelon::SolveLinearSystem(a, r, x, 3), 0);
    // 2y + z = 5, y + z = 3, 4x + 2z = 10 -> y = 2, z = 1, x = 2.
    EXPECT_NEAR(x[0], 2.0, 1e-9);
    EXPECT_NEAR(x[1], 2.0, 1e-9);
    EXPECT_NEAR(x[2], 1.0, 1e-9);

    double s[4] = {1, 2, 2, 4};
    double rs[2] = {1, 2};
    EXPECT_EQ(quelon::SolveLinearSystem(s, rs, x, 2), -1);
}

TEST(DoInvert3x3Float, IdentitySingularAndGeneral)
{
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float inv[9] = {};
    ASSERT_EQ(DoInvert3x3Float(inv, id), 0);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(inv[i], id[i]);
    }
    const float twoRows[9] = {1, 2, 3, 1, 2, 3, 0, 0, 1};
    float untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(DoInvert3x3Float(untouched, twoRows), -1);
    EXPECT_EQ(untouched[4], 7.0f);

    const float m[9] = {1.7f, -0.3f, 120.0f, 0.25f, 1.9f, -40.0f, 0.0f, 0.0f, 1.0f};
    ASSERT_EQ(DoInvert3x3Float(inv, m), 0);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double v = 0;
            for (int k = 0; k < 3; ++k) {
                v += static_cast<double>(m[r * 3 + k]) * inv[k * 3 + c];
            }
            EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-4) << r << "," << c;
        }
    }
    const float nan[9] = {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(DoInvert3x3Float(inv, nan), -1);
}

// Matrices whose determinant or inverse does not fit a float are refused and leave the output alone.
TEST(DoInvert3x3Float, NonFiniteDeterminantOrInverse)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char *name;
        float m[9];
    };
    const Row rows[] = {
        {"determinant overflows", {1e30f, 0, 0, 0, 1e30f, 0, 0, 0, 1}},
        {"infinite entry", {inf, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"inverse overflows", {1e15f, 0, 0, 0, 1e15f, 0, 0, 0, 1e-40f}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        float out[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
        EXPECT_EQ(DoInvert3x3Float(out, r.m), -1);
        for (float v : out) EXPECT_EQ(v, 7.0f);
    }
}

}  // namespace
