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

// Pixels worked out by hand from the conversion rules, on a frame wide enough for the vector rows,
// checked on every path. Each 4 x 2 group holds two 2 x 2 blocks:
//   block 0: U 255, V 128 (u = 127, v = 0): R = Y, G = (256Y - 11048) >> 8 = Y - 44, B = Y + 225 -> 255;
//   block 1: U 100, V 200 (u = -28, v = 72): R = (256Y + 26048) >> 8 = Y + 101, G = (256Y - 10584) >> 8,
//            B = (256Y - 12584) >> 8 (arithmetic shifts, then clamped).
TEST(ColorConvert, HandWorkedNv12ToRgb)
{
    const int groups = 24, w = 4 * groups, h = 2;
    const uint8_t lumaRow0[4] = {100, 101, 60, 61}, lumaRow1[4] = {50, 255, 200, 10};
    const uint8_t chroma[4] = {255, 128, 100, 200};
    const uint8_t want[2][12] = {{100, 56, 255, 101, 57, 255, 161, 18, 10, 162, 19, 11},
                                 {50, 6, 255, 255, 211, 255, 255, 158, 150, 111, 0, 0}};
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2);
    for (int g = 0; g < groups; ++g) {
        for (int i = 0; i < 4; ++i) {
            nv12[4 * g + i] = lumaRow0[i];
            nv12[w + 4 * g + i] = lumaRow1[i];
            nv12[2 * w + 4 * g + i] = chroma[i];
        }
    }
    std::vector<uint8_t> vec, scl;
    quelon_test::RunBothPaths(
        [&](std::vector<uint8_t> &out) {
            out.assign(static_cast<size_t>(w) * h * 3, 0);
            NV12ToRGB(out.data(), nv12.data(), w, h);
        },
        vec, scl);
    for (int y = 0; y < h; ++y) {
        for (int g = 0; g < groups; ++g) {
            const std::vector<uint8_t> got(scl.begin() + (y * w + 4 * g) * 3, scl.begin() + (y * w + 4 * g + 4) * 3);
            EXPECT_EQ(got, std::vector<uint8_t>(want[y], want[y] + 12)) << "row " << y << ", group " << g;
        }
    }
}

// By hand: the top-left pixel (200, 200, 50) gives Y = (15400 + 30200 + 1500 + 128) >> 8 = 184,
// U = ((-8600 - 17000 + 6400 + 128) >> 8) + 128 = -75 + 128 = 53 and V = ((25600 - 21400 - 1050 + 128) >> 8)
// + 128 = 12 + 128 = 140; (10, 20, 30) gives Y = 4818 >> 8 = 18, white 257 limited to 255, black 0.
TEST(ColorConvert, HandWorkedRgbToNv12)
{
    const int groups = 48, w = 2 * groups, h = 2;
    const uint8_t row0[6] = {200, 200, 50, 10, 20, 30}, row1[6] = {255, 255, 255, 0, 0, 0};
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int g = 0; g < groups; ++g) {
        for (int i = 0; i < 6; ++i) {
            rgb[6 * g + i] = row0[i];
            rgb[3 * w + 6 * g + i] = row1[i];
        }
    }
    std::vector<uint8_t> vec, scl;
    quelon_test::RunBothPaths(
        [&](std::vector<uint8_t> &out) {
            out.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
            RGBToNV12(out.data(), rgb.data(), w, h);
        },
        vec, scl);
    for (int g = 0; g < groups; ++g) {
        SCOPED_TRACE("block " + std::to_string(g));
        EXPECT_EQ(scl[2 * g], 184);
        EXPECT_EQ(scl[2 * g + 1], 18);
        EXPECT_EQ(scl[w + 2 * g], 255);
        EXPECT_EQ(scl[w + 2 * g + 1], 0);
        EXPECT_EQ(scl[2 * w + 2 * g], 53);
        EXPECT_EQ(scl[2 * w + 2 * g + 1], 140);
    }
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
