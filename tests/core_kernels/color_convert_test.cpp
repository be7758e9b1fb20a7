// NV12 <-> RGB: pinned values, vector rows against C rows on random images, refused sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/color_convert.h"
#include "kernel_test_support.h"
#include "util/log_capture.h"

namespace {

using quelon::NV12ToRGB;
using quelon::RGBToNV12;

TEST(ColorConvert, GreyRoundTrip)
{
    const int w = 6, h = 4;
    std::vector<uint8_t> nv12(w * h * 3 / 2, 128), rgb(w * h * 3, 0);
    NV12ToRGB(rgb.data(), nv12.data(), w, h);
    EXPECT_EQ(rgb, std::vector<uint8_t>(rgb.size(), 128));
    std::vector<uint8_t> back(nv12.size(), 0);
    RGBToNV12(back.data(), rgb.data(), w, h);
    for (int i = 0; i < w * h; ++i) {
        EXPECT_EQ(back[i], 129);  // the luma weights add up to 258
    }
    for (int i = w * h; i < w * h * 3 / 2; ++i) {
        EXPECT_EQ(back[i], 128);
    }
}

TEST(ColorConvert, PinnedPixels)
{
    // 2 x 2: luma 255 with V 255 clamps R; luma 0 with U 0 gives negative sums clamped to 0.
    std::vector<uint8_t> nv12 = {255, 0, 16, 235, 0, 255};
    std::vector<uint8_t> rgb(12, 0);
    NV12ToRGB(rgb.data(), nv12.data(), 2, 2);
    // u = -128, v = 127: R = Y + (360*127+128)>>8 = Y + 179, G = Y + (11264 - 23241 + 128)>>8 = Y - 47,
    // B = Y + (-58112+128)>>8 = Y - 227.
    const std::vector<uint8_t> want = {255, 208, 28, 179, 0, 0, 195, 0, 0, 255, 188, 8};
    EXPECT_EQ(rgb, want);

    // White: luma 257 limited to 255; chroma of the top-left pixel only.
    std::vector<uint8_t> px = {255, 255, 255, 0, 0, 0, 10, 20, 30, 40, 50, 60};
    std::vector<uint8_t> out(6, 0);
    RGBToNV12(out.data(), px.data(), 2, 2);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], (77 * 10 + 151 * 20 + 30 * 30 + 128) >> 8);
    EXPECT_EQ(out[4], 128);  // U of white: (-43-85+128)*255 = 0
    EXPECT_EQ(out[5], 128);
}

TEST(ColorConvert, ExtremesStayInRange)
{
    // Pure blue has the largest U sum (32768 >> 8 = 128), limited to 127 before the offset.
    std::vector<uint8_t> blue = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255};
    std::vector<uint8_t> out(6, 0);
    RGBToNV12(out.data(), blue.data(), 2, 2);
    EXPECT_EQ(out[4], 255);
    EXPECT_EQ(out[5], static_cast<uint8_t>(((-21 * 255 + 128) >> 8) + 128));
}

TEST(ColorConvert, VectorRowsMatchCRows)
{
    const int sizes[][2] = {{2, 2}, {6, 4}, {34, 6}, {62, 2}, {64, 8}, {130, 10}, {1000, 12}, {250, 250}};
    for (const auto &s : sizes) {
        const int w = s[0], h = s[1];
        const auto nv12 = quelon_test::RandomBytes(static_cast<size_t>(w) * h * 3 / 2, 7u * w + h);
        const auto rgb = quelon_test::RandomBytes(static_cast<size_t>(w) * h * 3, 11u * w + h);
        std::vector<uint8_t> vec, scl;
        quelon_test::RunBothPaths(
            [&](std::vector<uint8_t> &out) {
                out.assign(static_cast<size_t>(w) * h * 3 + 16, 0x5A);
                NV12ToRGB(out.data(), nv12.data(), static_cast<uint16_t>(w), static_cast<uint16_t>(h));
            },
            vec, scl);
        EXPECT_EQ(vec, scl) << w << "x" << h;
        EXPECT_EQ(vec.back(), 0x5A);
        quelon_test::RunBothPaths(
            [&](std::vector<uint8_t> &out) {
                out.assign(static_cast<size_t>(w) * h * 3 / 2 + 16, 0x5A);
                RGBToNV12(out.data(), rgb.data(), static_cast<uint16_t>(w), static_cast<uint16_t>(h));
            },
            vec, scl);
        EXPECT_EQ(vec, scl) << w << "x" << h;
        EXPECT_EQ(vec.back(), 0x5A);
    }
}

TEST(ColorConvert, RefusedInputWritesNothing)
{
    quelon_test::LogCapture log;
    std::vector<uint8_t> a(64, 1), b(64, 2);
    NV12ToRGB(nullptr, a.data(), 2, 2);
    EXPECT_TRUE(log.Contains("nullptr! oRgb = "));
    RGBToNV12(b.data(), nullptr, 2, 2);
    EXPECT_TRUE(log.Contains("nullptr! oYuv = "));
    NV12ToRGB(b.data(), a.data(), 3, 2);
    NV12ToRGB(b.data(), a.data(), 2, 5);
    RGBToNV12(b.data(), a.data(), 1, 1);
    EXPECT_EQ(b, std::vector<uint8_t>(64, 2));
    EXPECT_EQ(log.Count("odd size"), 3u);
    NV12ToRGB(b.data(), a.data(), 0, 0);
    EXPECT_EQ(b, std::vector<uint8_t>(64, 2));
}

}  // namespace
