// Bilinear and area resizing: pinned small cases, an independent per-pixel reference and both row paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imgproc/resize.h"
#include "kernel_test_support.h"
#include "util/log_capture.h"

namespace {

using quelon::ResizeImg;

// Every case here goes through Resize, which hands ResizeImg an exactly sized output buffer,
// checks the return code and gives the bytes back for comparison. Small inputs are checked against
// worked-out values. Larger bilinear ones run on the C rows and the vector rows and are then
// compared with ReferenceLinear, which rebuilds each pixel from two Axis tables. Area resizing has
// no such reference, so its larger cases only require both row paths to agree. The buffer starts
// as 0xCD so that a pixel left unwritten is likely to show up.
std::vector<uint8_t> Resize(const std::vector<uint8_t> &src, int cn, int sw, int sh, int dw, int dh, int method,
                            int expect = 0)
{
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * cn, 0xCD);
    EXPECT_EQ(ResizeImg(src.data(), dst.data(), cn, sw, sh, dw, dh, method), expect);
    return dst;
}

TEST(ResizeImg, EqualSizesCopy)
{
    const auto src = quelon_test::RandomBytes(17 * 9 * 3, 5);
    // Method 7 is neither bilinear nor area, yet must succeed: equal sizes are copied before the
    // method is looked at. BadInput shows an unknown method refused once the sizes differ.
    for (int method : {0, 1, 7}) {
        EXPECT_EQ(Resize(src, 3, 17, 9, 17, 9, method), src);
    }
}

TEST(ResizeImg, BilinearTwoToFour)
{
    const std::vector<uint8_t> src = {0, 100, 200, 40};
    // Output centres fall at -0.25, 0.25, 0.75 and 1.25 in the source; the outer two stick to the
    // edge pixels. The first row is thus 0, 25, 75, 100. Second row, second column: 25 * 0.75 +
    // 160 * 0.25 = 58.75, rounded to 59.
    const std::vector<uint8_t> want = {0, 25, 75, 100, 50, 59, 76, 85, 150, 126, 79, 55, 200, 160, 80, 40};
    EXPECT_EQ(Resize(src, 1, 2, 2, 4, 4, 0), want);
}

TEST(ResizeImg, AreaFourToTwo)
{
    std::vector<uint8_t> src(16);
    for (int i = 0; i < 16; ++i) {
        src[i] = static_cast<uint8_t>(10 * i);
    }
    // Each output is the mean of a 2x2 block: (0 + 10 + 40 + 50) / 4 = 25.
    EXPECT_EQ(Resize(src, 1, 4, 4, 2, 2, 1), (std::vector<uint8_t>{25, 45, 105, 125}));
}

TEST(ResizeImg, AreaTruncationLosesALevel)
{
    const std::vector<uint8_t> ones(100 * 100, 1);
    // 100 / 7 is not whole, so the cell weights are inexact floats. A sum that ends just below 1
    // is cut to 0, not rounded to 1, and this result is pinned.
    EXPECT_EQ(Resize(ones, 1, 100, 100, 7, 7, 1), std::vector<uint8_t>(49, 0));
}

TEST(ResizeImg, ConstantStaysConstantUnderBilinear)
{
    // 3 -> 7 has weights truncated to 2047 in total.
    for (int v : {1, 77, 255}) {
        // The final rounding has to absorb the lost weight. For value 1: 2047 >> 4 = 127, then
        // (127 * 2048) >> 16 = 3, and (3 + 2) >> 2 = 1.
        const std::vector<uint8_t> src(3 * 5 * 3, static_cast<uint8_t>(v));
        EXPECT_EQ(Resize(src, 3, 3, 5, 7, 11, 0), std::vector<uint8_t>(7 * 11 * 3, static_cast<uint8_t>(v)));
        const std::vector<uint8_t> big(41 * 23, static_cast<uint8_t>(v));
        EXPECT_EQ(Resize(big, 1, 41, 23, 13, 17, 0), std::vector<uint8_t>(13 * 17, static_cast<uint8_t>(v)));
    }
}

// Per-pixel bilinear straight from the definition: weights per axis, horizontal sums, vertical rounding.
struct Axis {
    // Index of the left (or upper) tap; it can be -1 on an axis built without clamping.
    std::vector<int> ofs;
    // Tap weights in units of 1/2048.
    std::vector<int> w0, w1;
    int limit;  // first index whose right tap would leave the image
};

// Maps each output centre to a source position, (d + 0.5) * src / dst - 0.5, and splits it into a
// tap index and two weights. Columns are clamped here. Rows are not: they keep both weights at the
// border, and the reader clamps the row index instead.
Axis LinearAxis(int src, int dst, bool clampStart)
{
    Axis a{std::vector<int>(dst), std::vector<int>(dst), std::vector<int>(dst), dst};
    for (int d = 0; d < dst; ++d) {
        // The product and the subtraction are rounded together in double, then once to float. The
        // weights below are truncated, so a last-bit change in f can move one by a whole unit.
        float f = static_cast<float>(std::fma(static_cast<double>(static_cast<float>(d) + 0.5f) * src, 1.0 / dst, -0.5));
        int s = static_cast<int>(std::floor(f));
        f -= std::floor(f);
        if (clampStart) {
            if (s < 0) {
                s = 0;
                f = 0;
            }
            if (s + 1 >= src) {
                // Positions grow with d, so from this index on every output sits on the last
                // source pixel. With src = 1 the limit is 0 and the right tap is never read.
                a.limit = std::min(a.limit, d);
                if (s >= src - 1) {
                    s = src - 1;
                    f = 0;
                }
            }
        }
        a.ofs[d] = s;
        a.w1[d] = static_cast<int>(f * 2048.0f);
        // Both weights are truncated separately and need not total 2048. For 3 -> 7 at d = 2, f is
        // about 0.5714, giving 1170 and 877, or 2047 together.
        a.w0[d] = static_cast<int>(std::fmaf(-f, 2048.0f, 2048.0f));
    }
    return a;
}

std::vector<uint8_t> ReferenceLinear(const std::vector<uint8_t> &src, int cn, int sw, int sh, int dw, int dh)
{
    const Axis ax = LinearAxis(sw, dw, true);
    const Axis ay = LinearAxis(sh, dh, false);
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * cn);
    auto hsum = [&](int row, int dx, int c) {
        // Row -1 and row sh both read the nearest edge row, which the unclamped vertical axis
        // relies on.
        const uint8_t *s = src.data() + static_cast<size_t>(std::clamp(row, 0, sh - 1)) * sw * cn;
        const int x = ax.ofs[dx];
        if (dx >= ax.limit) {
            // The full weight of 2048 keeps the same scale as the two-tap sum without touching
            // pixel x + 1.
            return s[x * cn + c] * 2048;
        }
        return s[x * cn + c] * ax.w0[dx] + s[(x + 1) * cn + c] * ax.w1[dx];
    };
    for (int dy = 0; dy < dh; ++dy) {
        for (int dx = 0; dx < dw; ++dx) {
            for (int c = 0; c < cn; ++c) {
                const int d0 = hsum(ay.ofs[dy], dx, c);
                const int d1 = hsum(ay.ofs[dy] + 1, dx, c);
                // The horizontal sum carries 11 fraction bits; >> 4 leaves 7, the vertical weight
                // adds 11 and >> 16 leaves 2, which the + 2 rounds away. For a flat 100: 204800 >>
                // 4 = 12800, times 2048 >> 16 = 400, and 402 >> 2 = 100. Each product is shifted
                // on its own, so adding them first could change the result.
                const int v = (((ay.w0[dy] * (d0 >> 4)) >> 16) + ((ay.w1[dy] * (d1 >> 4)) >> 16) + 2) >> 2;
                out[(static_cast<size_t>(dy) * dw + dx) * cn + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return out;
}

struct SizeCase {
    int cn, sw, sh, dw, dh;
};

const SizeCase kSizes[] = {
    {1, 600, 600, 250, 250}, {1, 512, 512, 512, 768}, {1, 1, 1, 5, 3},   {1, 7, 1, 3, 1},  {1, 1, 9, 1, 4},
    {3, 33, 17, 61, 9},      {3, 5, 5, 2, 3},         {1, 97, 43, 31, 101}, {3, 250, 251, 37, 37}, {1, 2, 3, 1, 1},
    // Steps wider than a 16-byte window between neighbouring outputs.
    {1, 640, 9, 37, 5},      {3, 300, 7, 29, 5},      {1, 67, 5, 16, 3},
};

TEST(ResizeImg, BilinearMatchesReferenceOnBothPaths)
{
    for (const auto &c : kSizes) {
        const auto src = quelon_test::RandomBytes(static_cast<size_t>(c.sw) * c.sh * c.cn, 31u * c.sw + c.dh);
        std::vector<uint8_t> vec, scl;
        quelon_test::RunBothPaths([&](std::vector<uint8_t> &out) { out = Resize(src, c.cn, c.sw, c.sh, c.dw, c.dh, 0); },
                                  vec, scl);
        EXPECT_EQ(vec, scl) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
        // Agreement between the two paths would not expose an error they share, hence the separate
        // reference.
        EXPECT_EQ(vec, ReferenceLinear(src, c.cn, c.sw, c.sh, c.dw, c.dh))
            << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    }
}

TEST(ResizeImg, AreaPathsAgree)
{
    // Whole ratios (1024 -> 256) and fractional ones (100 -> 7) are both here. 4x4 -> 8x2 and 9x9
    // -> 4x13 enlarge one axis and so take the bilinear branch with area weights.
    const SizeCase cases[] = {
        {1, 1024, 1024, 256, 256}, {1, 100, 100, 7, 7}, {3, 61, 45, 20, 11}, {1, 37, 29, 37, 5},
        {3, 4, 4, 8, 2},           {1, 9, 9, 4, 13},    {3, 1000, 3, 333, 1}, {1, 255, 250, 64, 62},
    };
    for (const auto &c : cases) {
        const auto src = quelon_test::RandomBytes(static_cast<size_t>(c.sw) * c.sh * c.cn, 17u * c.sw + c.dw);
        std::vector<uint8_t> vec, scl;
        quelon_test::RunBothPaths([&](std::vector<uint8_t> &out) { out = Resize(src, c.cn, c.sw, c.sh, c.dw, c.dh, 1); },
                                  vec, scl);
        EXPECT_EQ(vec, scl) << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh;
    }
}

// One direction enlarging sends both axes through the bilinear branch with area weights.
TEST(ResizeImg, AreaWithOneAxisEnlargingUsesAreaWeights)
{
    std::vector<uint8_t> src(16);
    for (int i = 0; i < 16; ++i) {
        src[i] = static_cast<uint8_t>(16 * i);
    }
    // The first output row starts from 0 and 64, mean 32; the second from 128 and 192, mean 160.
    const auto out = Resize(src, 1, 4, 4, 8, 2, 1);
    // Columns (scale 0.5): fx is never positive, so each source column is repeated. Rows (scale 2):
    // sy = 2 dy with fy = 0.5, so each output row is the mean of two source rows 64 apart.
    const std::vector<uint8_t> want = {32, 32, 48, 48, 64, 64, 80, 80, 160, 160, 176, 176, 192, 192, 208, 208};
    EXPECT_EQ(out, want);
}

TEST(ResizeImg, BadInput)
{
    quelon_test::LogCapture log;
    // The 2s in dst are compared at the end, so a refused call that writes even one different byte
    // is caught.
    std::vector<uint8_t> src(64, 1), dst(64, 2);
    EXPECT_EQ(ResizeImg(nullptr, dst.data(), 1, 4, 4, 2, 2, 0), -1);
    EXPECT_TRUE(log.Contains("ResizeImg: src input error!"));
    EXPECT_EQ(ResizeImg(src.data(), nullptr, 1, 4, 4, 2, 2, 0), -1);
    EXPECT_TRUE(log.Contains("ResizeImg: dst input error!"));
    for (int cn : {0, 2, 4}) {
        EXPECT_EQ(ResizeImg(src.data(), dst.data(), cn, 4, 4, 2, 2, 0), -1);
    }
    EXPECT_EQ(log.Count("ResizeImg: img channels input error!"), 3u);
    EXPECT_EQ(ResizeImg(src.data(), dst.data(), 1, 0, 4, 2, 2, 0), -1);
    EXPECT_EQ(ResizeImg(src.data(), dst.data(), 1, 4, 4, 2, -2, 1), -1);
    // A method other than bilinear or area is refused rather than reported as done.
    EXPECT_EQ(ResizeImg(src.data(), dst.data(), 1, 4, 4, 2, 2, 2), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 2));
}

TEST(ComputeResizeAreaTab, FractionalCellsSplitWeights)
{
    // 5 -> 2: cells of 2.5 source pixels.
    std::vector<quelon::ResizeAreaEntry> tab(quelon::ComputeResizeAreaTab(5, 2, 1, 2.5, nullptr));
    ASSERT_EQ(tab.size(), 6u);
    quelon::ComputeResizeAreaTab(5, 2, 1, 2.5, tab.data());
    const int di[] = {0, 0, 0, 1, 1, 1};
    const int si[] = {0, 1, 2, 2, 3, 4};
    // Cell 0 spans 0 to 2.5: two whole pixels at 1 / 2.5 = 0.4 and half of pixel 2 at 0.5 / 2.5 =
    // 0.2. The other half of pixel 2 opens cell 1, and each cell's weights total 1.
    const float alpha[] = {0.4f, 0.4f, 0.2f, 0.2f, 0.4f, 0.4f};
    for (size_t i = 0; i < tab.size(); ++i) {
        EXPECT_EQ(tab[i].di, di[i]) << i;
        EXPECT_EQ(tab[i].si, si[i]) << i;
        EXPECT_FLOAT_EQ(tab[i].alpha, alpha[i]) << i;
    }
}

}  // namespace
