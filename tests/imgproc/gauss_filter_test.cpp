// Gaussian kernel generation and the separable fixed-point filter against a direct two-pass reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imgproc/gauss_filter.h"
#include "kernel_test_support.h"
#include "util/log_capture.h"
#include "util/new_fault/new_fault.h"

namespace {

using quelon::GaussFilterGrayUcharOpt;
using quelon::GenerateKernelU16;

// Checks an 8-bit grey Gaussian blur whose kernels are integer taps, first the taps themselves and
// then whole images. ReferenceBlur recomputes the filter in plain loops from the same generated
// taps, and the output must match it byte for byte. RunBothPaths runs a filter call twice, into
// vec and scl; once those agree, comparing one of them with the reference covers both. The later
// tests cover kernels that only copy, refused arguments, the row routines called directly and
// failing allocations. Log lines count as part of the behaviour and are checked through
// LogCapture.
struct KernelCase {
    int32_t kSize;
    float sigma;
    // Taps are fractions of 256 and every listed set sums to exactly 256, for example 14 + 63 +
    // 102 + 63 + 14. A changed tap therefore needs its difference taken up by the others, or flat
    // areas shift in brightness.
    std::vector<uint16_t> taps;
};

TEST(GenerateKernelU16, PinnedTaps)
{
    const KernelCase cases[] = {
        {3, 0.0f, {64, 128, 64}},
        {5, 0.0f, {16, 64, 96, 64, 16}},
        {7, -1.0f, {8, 28, 56, 72, 56, 28, 8}},
        {9, 0.0f, {4, 13, 30, 51, 60, 51, 30, 13, 4}},
        {3, 1.0f, {70, 116, 70}},
        {5, 1.0f, {14, 63, 102, 63, 14}},
        {7, 1.0f, {1, 14, 62, 102, 62, 14, 1}},
        {9, 1.0f, {0, 1, 14, 62, 102, 62, 14, 1, 0}},
    };
    for (const auto &c : cases) {
        // The caller supplies the buffer, one entry per tap. Comparing the whole vector with the
        // expected taps checks the length and the order as well.
        std::vector<uint16_t> k(c.kSize, 0);
        ASSERT_EQ(GenerateKernelU16(c.kSize, k.data(), c.sigma), 0) << c.kSize;
        EXPECT_EQ(k, c.taps) << "kSize " << c.kSize << " sigma " << c.sigma;
    }
}

TEST(GenerateKernelU16, BadParameters)
{
    quelon_test::LogCapture log;
    // Four entries leave room for a size of 4, so a generator that wrongly accepted the even size
    // would change the 7s instead of running past the array.
    uint16_t k[4] = {7, 7, 7, 7};
    EXPECT_EQ(GenerateKernelU16(4, k, 1.0f), quelon::kGaussKernelBadParam);
    EXPECT_EQ(k[0], 7);
    EXPECT_EQ(GenerateKernelU16(3, nullptr, 1.0f), quelon::kGaussKernelBadParam);
    EXPECT_EQ(GenerateKernelU16(-3, k, 1.0f), quelon::kGaussKernelBadParam);
    EXPECT_TRUE(log.Contains("Bad Parameter n[4]"));
}

// The filter as defined: horizontal pass with replicated edges rounded to 8 bits, then the vertical pass.
std::vector<uint8_t> ReferenceBlur(const std::vector<uint8_t> &src, int w, int h, int stride,
                                   const std::vector<uint16_t> &k)
{
    // Half the odd tap count, so k[r] is the centre tap and i runs evenly to both sides of it.
    const int r = static_cast<int>(k.size()) / 2;
    std::vector<uint8_t> tmp(static_cast<size_t>(w) * h), out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Starting at 128, half of 256, makes the shift by 8 round to nearest. With taps
            // summing to 256 the largest total is 255 * 256 + 128 = 65408, which shifts down to
            // 255 and still fits a byte.
            uint32_t acc = 128;
            for (int i = -r; i <= r; ++i) {
                // Clamping to w - 1 rather than to the stride repeats the last real pixel and
                // keeps the row padding out of the sum.
                acc += k[i + r] * src[static_cast<size_t>(y) * stride + std::clamp(x + i, 0, w - 1)];
            }
            tmp[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(acc >> 8);
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t acc = 128;
            for (int i = -r; i <= r; ++i) {
                // This pass reads the already rounded bytes of tmp, whose rows are w apart without
                // padding. Carrying more precision between the passes, or swapping them, could
                // change results by a rounding step and break the exact comparison.
                acc += k[i + r] * tmp[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
            }
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(acc >> 8);
        }
    }
    return out;
}

struct FilterCase {
    int w, h, kSize;
    float sigma;
};

// Every route (bands, dedicated rows, common, and the copy of a kernel whose centre tap is 256: sigma 0.2
// at kSize 3, the output blur's default, and 0.1 at 5 and 9) on both row paths, with padded strides whose
// padding must stay untouched.
TEST(GaussFilterGrayUcharOpt, MatchesReferenceOnBothPaths)
{
    // Several images are smaller than the reach of their kernel, such as 2 x 2 with 7 taps (radius
    // 3), so one pixel's window is clamped at both edges at once.
    const FilterCase cases[] = {
        {1, 1, 3, 0.0f},   {1, 9, 5, 1.0f},   {9, 1, 7, 0.0f},   {2, 2, 7, 1.3f},   {5, 3, 5, 0.0f},
        {37, 5, 3, 0.0f},  {37, 6, 7, 2.0f},  {33, 17, 9, 1.0f}, {250, 250, 3, 0.0f}, {101, 67, 5, 0.8f},
        {67, 101, 7, 1.7f}, {31, 29, 11, 3.0f}, {7, 40, 15, 0.0f}, {130, 3, 3, 1.0f}, {61, 43, 3, 0.2f},
        {1, 5, 3, 0.2f},   {40, 7, 5, 0.1f},  {23, 30, 9, 0.1f},
    };
    for (const auto &c : cases) {
        // The two strides differ from each other and from the width, so mixing them up shifts the
        // rows. The source padding holds random bytes too, so a filter that reads it instead of
        // the repeated edge pixel gives wrong values.
        const int srcStride = c.w + 3;
        const int dstStride = c.w + 5;
        const auto src = quelon_test::RandomBytes(static_cast<size_t>(srcStride) * c.h, 1000u + c.w * 7 + c.h);
        std::vector<uint16_t> k(c.kSize, 0);
        ASSERT_EQ(GenerateKernelU16(c.kSize, k.data(), c.sigma), 0);
        const auto ref = ReferenceBlur(src, c.w, c.h, srcStride, k);

        std::vector<uint8_t> vec, scl;
        quelon_test::RunBothPaths(
            [&](std::vector<uint8_t> &out) {
                // Refilled for each path, so neither run can pass on bytes left by the other. A
                // failing assertion in here leaves only the lambda, and the comparisons below
                // still run.
                out.assign(static_cast<size_t>(dstStride) * c.h, 0xA5);
                ASSERT_EQ(GaussFilterGrayUcharOpt(out.data(), src.data(), c.w, c.h, dstStride, srcStride, c.kSize,
                                                  c.sigma),
                          0);
            },
            vec, scl);
        EXPECT_EQ(vec, scl) << c.w << "x" << c.h << " k" << c.kSize;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < dstStride; ++x) {
                const uint8_t got = vec[static_cast<size_t>(y) * dstStride + x];
                const uint8_t want = x < c.w ? ref[static_cast<size_t>(y) * c.w + x] : 0xA5;
                ASSERT_EQ(got, want) << c.w << "x" << c.h << " k" << c.kSize << " at " << x << "," << y;
            }
        }
    }
}

TEST(GaussFilterGrayUcharOpt, ConstantImageUnchanged)
{
    // A flat image survives only if the taps sum to 256: (173 * 256 + 128) >> 8 = 173, whereas a
    // sum of 255 would give 172. Size 13 extends this to a kernel without pinned taps.
    for (int kSize : {3, 5, 7, 9, 13}) {
        std::vector<uint8_t> src(23 * 19, 173), dst(23 * 19, 0);
        ASSERT_EQ(GaussFilterGrayUcharOpt(dst.data(), src.data(), 23, 19, 23, 23, kSize, 1.5f), 0);
        EXPECT_EQ(dst, src) << kSize;
    }
}

TEST(GaussFilterGrayUcharOpt, OnePixelWideUsesThePixelForEveryNeighbour)
{
    const std::vector<uint8_t> src = {0, 0, 255, 0, 0, 10, 200};
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_EQ(GaussFilterGrayUcharOpt(dst.data(), src.data(), 1, 7, 1, 1, 3, 0.0f), 0);
    // Horizontal pass returns the pixel; vertical [64,128,64] on 0,0,255,0,0: (255*64+128)>>8 = 64.
    EXPECT_EQ(dst[1], 64);
    EXPECT_EQ(dst[2], 128);
    EXPECT_EQ(dst[0], 0);
    // The last row repeats itself as its lower neighbour, so 200 is weighted 128 + 64 = 192 and
    // the result is 153.
    EXPECT_EQ(dst[6], (10 * 64 + 200 * 192 + 128) >> 8);
}

// The skip answers yes exactly for the kernels whose filter copies the image, and then writes the filter's own
// line once per skipped call.
TEST(GaussFilterGrayUcharOpt, IdentityKernelsAreSkippedWithTheFiltersLines)
{
    struct Case {
        int32_t kSize;
        float sigma;
        bool identity;
    };
    // Sigma 0 is not a very narrow kernel: at size 3 it selects 64, 128, 64 and really blurs.
    // Sizes 4 and 1 are invalid, so they are not identities even though the filter copies the
    // image for them.
    const Case cases[] = {{3, 0.2f, true}, {5, 0.25f, true}, {3, 0.7f, false}, {3, 0.0f, false}, {4, 0.2f, false},
                          {1, 0.2f, false}};
    const auto src = quelon_test::RandomBytes(17 * 9, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE("kSize " + std::to_string(c.kSize) + " sigma " + std::to_string(c.sigma));
        std::vector<uint8_t> dst(src.size(), 0);
        quelon_test::LogCapture filterLog;
        const int32_t rc = GaussFilterGrayUcharOpt(dst.data(), src.data(), 17, 9, 17, 17, c.kSize, c.sigma);
        // Copied out before the second capture begins, so the filter's lines and the skip's lines
        // are compared as separate sets.
        const std::vector<quelon_test::LogLine> filterLines = filterLog.lines();
        // The return code is needed beside the image comparison, because an invalid size also
        // leaves dst equal to src but returns an error. Random pixels make it implausible for a
        // real blur to reproduce its source.
        EXPECT_EQ(rc == 0 && dst == src, c.identity);
        quelon_test::LogCapture skipLog;
        ASSERT_EQ(quelon::SkipIdentityGaussFilter(c.kSize, c.sigma, 3), c.identity);
        const std::vector<quelon_test::LogLine> skipLines = skipLog.lines();
        if (!c.identity) {
            EXPECT_TRUE(skipLines.empty()) << skipLog.Dump();
            continue;
        }
        // Stops the test before filterLines[0] is read below if the filter logged nothing.
        ASSERT_EQ(filterLines.size(), 1u) << filterLog.Dump();
        ASSERT_EQ(skipLines.size(), 3u) << skipLog.Dump();
        for (const auto &l : skipLines) {
            EXPECT_EQ(l.prio, filterLines[0].prio);
            // The same text under the same function name; only the source line differs.
            EXPECT_EQ(l.msg.substr(0, 28), filterLines[0].msg.substr(0, 28));
            EXPECT_EQ(l.msg.substr(l.msg.find(']')), filterLines[0].msg.substr(filterLines[0].msg.find(']')));
        }
    }
}

TEST(GaussFilterGrayUcharOpt, InvalidKernelSizeCopies)
{
    quelon_test::LogCapture log;
    const auto src = quelon_test::RandomBytes(12 * 5, 7);
    for (int kSize : {4, 1, 2, 0, -3}) {
        std::vector<uint8_t> dst(14 * 5, 0xEE);
        // The error code comes back although the image has been copied, so a caller cannot take a
        // non-zero result to mean that dst is unwritten.
        EXPECT_EQ(GaussFilterGrayUcharOpt(dst.data(), src.data(), 12, 5, 14, 12, kSize, 1.0f),
                  quelon::kGaussBadKernelSize);
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 14; ++x) {
                EXPECT_EQ(dst[y * 14 + x], x < 12 ? src[y * 12 + x] : 0xEE);
            }
        }
    }
    EXPECT_TRUE(log.Contains("kSize is wrong!kSize[4]"));

    // In place or with no rows the call returns at once.
    std::vector<uint8_t> same = src;
    EXPECT_EQ(GaussFilterGrayUcharOpt(same.data(), same.data(), 12, 5, 12, 12, 4, 1.0f), quelon::kGaussBadKernelSize);
    EXPECT_EQ(same, src);
    EXPECT_EQ(GaussFilterGrayUcharOpt(nullptr, src.data(), 12, 0, 12, 12, 6, 1.0f), quelon::kGaussBadKernelSize);
    // A copy into nothing fails.
    EXPECT_EQ(GaussFilterGrayUcharOpt(nullptr, src.data(), 12, 5, 12, 12, 6, 1.0f), -1);
}

TEST(GaussFilterGrayUcharOpt, BadImagesAreRefused)
{
    quelon_test::LogCapture log;
    std::vector<uint8_t> src(64, 9), dst(64, 1);
    EXPECT_EQ(GaussFilterGrayUcharOpt(nullptr, src.data(), 8, 8, 8, 8, 3, 0.0f), -1);
    EXPECT_EQ(GaussFilterGrayUcharOpt(dst.data(), nullptr, 8, 8, 8, 8, 3, 0.0f), -1);
    EXPECT_EQ(GaussFilterGrayUcharOpt(dst.data(), src.data(), 0, 8, 8, 8, 3, 0.0f), -1);
    EXPECT_EQ(GaussFilterGrayUcharOpt(dst.data(), src.data(), 8, -1, 8, 8, 5, 0.0f), -1);
    EXPECT_EQ(GaussFilterGrayUcharOpt(dst.data(), src.data(), 8, 8, 7, 8, 3, 0.0f), -1);
    // In place is refused for a valid kernel, unlike the invalid size in the test above, which
    // returns kGaussBadKernelSize for the same buffer.
    EXPECT_EQ(GaussFilterGrayUcharOpt(src.data(), src.data(), 8, 8, 8, 8, 3, 0.0f), -1);
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 1));
}

// The dedicated row routines and the band routine agree with each other on any row range.
TEST(GaussFilterGrayUcharOpt, RowRoutinesAgreeOnSharedRows)
{
    const int w = 45, h = 30;
    const auto src = quelon_test::RandomBytes(static_cast<size_t>(w) * h, 99);
    std::vector<uint16_t> k(5, 0);
    ASSERT_EQ(GenerateKernelU16(5, k.data(), 1.0f), 0);
    std::vector<uint8_t> a(static_cast<size_t>(w) * h, 0), b(static_cast<size_t>(w) * h, 0);
    // The last two arguments are a half-open row range, here 2 to 27. With radius 2, each of these
    // rows has all its vertical neighbours inside the image.
    ASSERT_EQ(quelon::GaussFilterGrayUchar5x5Th(a.data(), src.data(), w, h, w, w, k.data(), 2, h - 2), 0);
    ASSERT_EQ(quelon::GaussFilterGrayUcharBorderLines(b.data(), src.data(), w, h, w, w, k.data(), 5, 2, h - 2), 0);
    EXPECT_EQ(a, b);
    // Rows outside the range stay as they were.
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[static_cast<size_t>(h - 1) * w], 0);
}

// The row routines take any kernel (the entry point only hands them symmetric ones): a lopsided kernel must
// still give the defined filter on both paths.
TEST(GaussFilterGrayUcharOpt, RowRoutinesHandleLopsidedKernels)
{
    using Routine = int32_t (*)(uint8_t *, const uint8_t *, int32_t, int32_t, int32_t, int32_t, const uint16_t *,
                                int32_t, int32_t);
    struct Case {
        Routine fn;
        std::vector<uint16_t> k;
    };
    // Each set still sums to 256, so the reference stays within a byte. Code that applied one tap
    // to both mirrored neighbours, or read the taps backwards, would pass with symmetric kernels
    // and fail here.
    const Case cases[] = {
        {quelon::GaussFilterGrayUchar3x3Th, {10, 200, 46}},
        {quelon::GaussFilterGrayUchar5x5Th, {1, 30, 120, 90, 15}},
        {quelon::GaussFilterGrayUchar7x7Th, {0, 5, 40, 100, 80, 30, 1}},
    };
    const int w = 77, h = 21;
    const auto src = quelon_test::RandomBytes(static_cast<size_t>(w) * h, 42);
    for (const auto &c : cases) {
        const int r = static_cast<int>(c.k.size()) / 2;
        const auto ref = ReferenceBlur(src, w, h, w, c.k);
        std::vector<uint8_t> vec, scl;
        quelon_test::RunBothPaths(
            [&](std::vector<uint8_t> &out) {
                out.assign(static_cast<size_t>(w) * h, 0);
                ASSERT_EQ(c.fn(out.data(), src.data(), w, h, w, w, c.k.data(), r, h - r), 0);
            },
            vec, scl);
        EXPECT_EQ(vec, scl) << c.k.size();
        // Only rows r to h - r - 1 were requested; the rest of vec keeps its zero fill and would
        // not match the reference.
        for (size_t i = static_cast<size_t>(r) * w; i < static_cast<size_t>(h - r) * w; ++i) {
            ASSERT_EQ(vec[i], ref[i]) << c.k.size() << " at " << i;
        }
    }
}

// Every heap allocation of the filter failing in turn (kernel, kernel scratch, the row scratch of each
// routine): the result is -1 each time, never a success over rows nobody wrote.
TEST(GaussFilterGrayUcharOpt, EveryFailedScratchFailsTheFilter)
{
    for (int32_t kSize : {3, 5, 7, 9}) {
        SCOPED_TRACE("kSize " + std::to_string(kSize));
        const int w = 24, h = 20;
        std::vector<uint8_t> src(static_cast<size_t>(w) * h), dst(src.size());
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 37) % 251);
        size_t failures = 0;
        // The loop has no upper bound: it ends at the first n beyond the number of allocations the
        // filter makes, when nothing fails and the call must succeed.
        for (size_t n = 1;; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            quelon_test::LogCapture log;
            // Armed after the vectors, the trace text and the log capture exist, and cleared right
            // after the call, so the count covers the filter and not the test's own allocations.
            quelon_test::FailNthNew(n);
            const int32_t rc = GaussFilterGrayUcharOpt(dst.data(), src.data(), w, h, w, w, kSize, 1.0f);
            const size_t failed = quelon_test::FailedNews();
            quelon_test::ClearNewFaults();
            if (failed == 0) {
                EXPECT_EQ(rc, 0) << "no allocation left to fail";
                break;
            }
            ++failures;
            EXPECT_EQ(rc, -1) << log.Dump();
            // A failed kernel generation adds a line of its own at this level, so two lines are
            // expected then and one otherwise.
            EXPECT_EQ(log.CountAt(6, ""), 1u + (log.Count("generateKernel failed") > 0 ? 1u : 0u)) << log.Dump();
        }
        // The kernel, its scratch and two allocations per routine (one routine for 9, three for the others).
        EXPECT_EQ(failures, kSize == 9 ? 4u : 8u);
    }
}

}  // namespace
