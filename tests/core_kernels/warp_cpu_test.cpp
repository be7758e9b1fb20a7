// CPU warp: identity copy, untouched outside pixels, the inclusive bound, large w, both row paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/warp_cpu.h"
#include "quelon/quelon.h"
#include "kernel_test_support.h"
#include "util/log_capture.h"

namespace {

using quelon::WarpImgDstWh;

// The matrix takes destination coordinates to source coordinates. Equality over the whole 37 x 23
// image also covers the last row and column, where the right or lower neighbour would lie outside
// the source.
TEST(WarpImgDstWh, IdentityCopies)
{
    const auto src = quelon_test::RandomBytes(37 * 23, 1);
    std::vector<uint8_t> dst(src.size(), 0);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(WarpImgDstWh(dst.data(), src.data(), 37, 23, 37, 23, id), 0);
    EXPECT_EQ(dst, src);
}

TEST(WarpImgDstWh, OutsidePixelsKeepTheirBytes)
{
    // The destination starts as random bytes, so a pixel cleared to any fixed value would show up;
    // the caller's background has to survive. The call still returns 0, since mapping wholly
    // outside is not an error.
    const auto src = quelon_test::RandomBytes(20 * 20, 2);
    const auto before = quelon_test::RandomBytes(31 * 17, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float matrices[][9] = {
        {1, 0, 500, 0, 1, 0, 0, 0, 1},    // everything right of the source
        {1, 0, 0, 0, 1, -100, 0, 0, 1},   // everything above
        {nan, 0, 0, 0, 1, 0, 0, 0, 1},    // not a number
        {1, 0, 0, 0, 1, 0, 0, 0, 0},      // w = 0: infinite coordinates
    };
    for (const auto &m : matrices) {
        std::vector<uint8_t> dst = before;
        ASSERT_EQ(WarpImgDstWh(dst.data(), src.data(), 31, 17, 20, 20, m), 0);
        EXPECT_EQ(dst, before);
    }
}

TEST(WarpImgDstWh, LastColumnIsInsideAndSampledTwice)
{
    // Source 4 x 2; shifting by one maps destination column 2 exactly onto source column 3.
    const std::vector<uint8_t> src = {10, 20, 30, 40, 50, 60, 70, 80};
    // Column 3 maps to x = 4, past the last source column 3, so 0xEE must remain there. Column 2
    // lands on x = 3 itself, where the missing right neighbour must not change the 40.
    std::vector<uint8_t> dst(8, 0xEE);
    const float m[9] = {1, 0, 1, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(WarpImgDstWh(dst.data(), src.data(), 4, 2, 4, 2, m), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{20, 30, 40, 0xEE, 60, 70, 80, 0xEE}));
}

TEST(WarpImgDstWh, InterpolatesAndTruncates)
{
    // Each source pixel counts by its closeness: the weights are 0.375, 0.375, 0.125 and 0.125, so
    // 37.875 + 25 + 6.375 = 69.25.
    const std::vector<uint8_t> src = {0, 101, 200, 51};
    std::vector<uint8_t> dst(1, 0);
    // Destination (0, 0) maps to (0.5, 0.25): top 50.5, bottom 125.5, value 50.5 + 0.25 * 75 = 69.25.
    const float m[9] = {1, 0, 0.5f, 0, 1, 0.25f, 0, 0, 1};
    ASSERT_EQ(WarpImgDstWh(dst.data(), src.data(), 1, 1, 2, 2, m), 0);
    EXPECT_EQ(dst[0], 69);
}

TEST(WarpImgDstWh, LargeWSkipsTheDivision)
{
    // w = 300 gives k = 1/300 < 0.005, so k becomes 1 and the matrix acts without the division.
    const auto src = quelon_test::RandomBytes(16 * 9, 4);
    std::vector<uint8_t> dst(src.size(), 0);
    // With the division, column 15 would map to 15 / 300 = 0.05 and the whole output would be
    // blended from the top-left source pixels; only the skipped division yields a copy.
    const float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 300};
    ASSERT_EQ(WarpImgDstWh(dst.data(), src.data(), 16, 9, 16, 9, m), 0);
    EXPECT_EQ(dst, src);
}

TEST(WarpImgDstWh, VectorRowsMatchCRows)
{
    struct Case {
        int dw, dh, sw, sh;
        float m[9];
    };
    // The cases mix inside and outside pixels in one row. In the second, x = 0.5 * column - 2
    // leaves columns 0 to 3 outside; the fifth has a w that changes per pixel, up to about 1.19;
    // the last maps everything to the only source pixel.
    const Case cases[] = {
        {512, 768, 600, 800, {1.1f, 0.05f, 20.0f, -0.04f, 0.98f, 15.0f, 0, 0, 1}},
        {601, 40, 300, 45, {0.5f, 0.0f, -2.0f, 0.0f, 1.0f, 1.0f, 0, 0, 1}},
        {37, 29, 41, 23, {0.8f, -0.6f, 20.0f, 0.6f, 0.8f, -5.0f, 0, 0, 1}},
        {101, 3, 7, 5, {0.07f, 0.0f, -0.3f, 0.0f, 1.6f, 0.1f, 0, 0, 1}},
        {64, 64, 64, 64, {1.0f, 0.1f, 0.0f, 0.05f, 1.0f, 0.0f, 0.001f, 0.002f, 1.0f}},
        {33, 33, 1, 1, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        const auto src = quelon_test::RandomBytes(static_cast<size_t>(c.sw) * c.sh, c.dw + 7u * c.sh);
        const auto before = quelon_test::RandomBytes(static_cast<size_t>(c.dw) * c.dh, c.dh + 3u);
        std::vector<uint8_t> vec, scl;
        quelon_test::RunBothPaths(
            [&](std::vector<uint8_t> &out) {
                // Both runs must start from the same bytes, because outside pixels are not written
                // and would otherwise differ for reasons unrelated to the warp.
                out = before;
                ASSERT_EQ(WarpImgDstWh(out.data(), src.data(), c.dw, c.dh, c.sw, c.sh, c.m), 0);
            },
            vec, scl);
        EXPECT_EQ(vec, scl) << c.dw << "x" << c.dh;
    }
}

TEST(WarpImgDstWh, BadInput)
{
    quelon_test::LogCapture log;
    std::vector<uint8_t> a(16, 1), b(16, 2);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(WarpImgDstWh(nullptr, a.data(), 4, 4, 4, 4, id), RC_NullPointer);
    EXPECT_EQ(WarpImgDstWh(b.data(), nullptr, 4, 4, 4, 4, id), RC_NullPointer);
    EXPECT_EQ(WarpImgDstWh(b.data(), a.data(), 4, 4, 4, 4, nullptr), RC_NullPointer);
    EXPECT_EQ(log.Count("Please check the input pointer"), 3u);
    // Zero or negative sizes are an empty job, not an error: the result is 0 and the destination
    // keeps its 2s. Null pointers, in contrast, are reported and logged once per call.
    EXPECT_EQ(WarpImgDstWh(b.data(), a.data(), 0, 4, 4, 4, id), 0);
    EXPECT_EQ(WarpImgDstWh(b.data(), a.data(), 4, -4, 4, 4, id), 0);
    EXPECT_EQ(WarpImgDstWh(b.data(), a.data(), 4, 4, 0, 4, id), 0);
    EXPECT_EQ(WarpImgDstWh(b.data(), a.data(), 4, 4, 4, -1, id), 0);
    EXPECT_EQ(b, std::vector<uint8_t>(16, 2));
}

}  // namespace
