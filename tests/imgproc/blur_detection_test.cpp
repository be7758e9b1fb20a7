// Blur score: Sobel rows, window and block selection of the SSIM, the end-to-end gate and its failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "campool/campool.h"
#include "api/record_adapters.h"
#include "imgproc/blur_detection.h"
#include "imgproc/gauss_filter.h"
#include "kernel_test_support.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

using quelon::CalcBlockSsim;
using quelon::GetBlockSsim;

TEST(SobelMagnitude, BothPathsAndBorderUntouched)
{
    for (int w : {1, 2, 3, 17, 40, 250}) {
        for (int h : {1, 3, 9}) {
            const auto src = quelon_test::RandomBytes(static_cast<size_t>(w) * h, 3u * w + h);
            std::vector<uint8_t> vec, scl;
            quelon_test::RunBothPaths(
                [&](std::vector<uint8_t> &out) {
                    out.assign(static_cast<size_t>(w) * h, 0x77);
                    quelon::SobelMagnitude(src.data(), out.data(), w, h);
                },
                vec, scl);
            ASSERT_EQ(vec, scl) << w << "x" << h;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    if (y == 0 || x == 0 || y == h - 1 || x == w - 1) {
                        ASSERT_EQ(vec[static_cast<size_t>(y) * w + x], 0x77);
                    }
                }
            }
        }
    }
    // A vertical step edge: Gx = 4 * 200 clipped to 255, Gy = 0.
    std::vector<uint8_t> step(5 * 3, 0), out(5 * 3, 0);
    for (int y = 0; y < 3; ++y) {
        step[y * 5 + 3] = step[y * 5 + 4] = 200;
    }
    quelon::SobelMagnitude(step.data(), out.data(), 5, 3);
    EXPECT_EQ(out[5 + 1], 0);
    EXPECT_EQ(out[5 + 2], 127);
    EXPECT_EQ(out[5 + 3], 127);
}

TEST(CalcBlockSsim, OnlyWholeWindowsCount)
{
    // 62 x 62 holds 8 x 8 windows covering 56 x 56 pixels; what lies beyond them does not count.
    const int n = 62;
    std::vector<uint8_t> a(n * n, 0), b(n * n, 0);
    for (int y = 0; y < n; ++y) {
        for (int x = 56; x < n; ++x) {
            b[y * n + x] = 200;
            b[x * n + y] = 200;
        }
    }
    float s = -1.0f;
    CalcBlockSsim(a.data(), b.data(), n, n, &s);
    EXPECT_EQ(s, 1.0f);
    b[55 * n + 55] = 200;
    CalcBlockSsim(a.data(), b.data(), n, n, &s);
    EXPECT_LT(s, 1.0f);
    EXPECT_GT(s, 0.9f);  // one window of 64 changed

    CalcBlockSsim(a.data(), b.data(), 6, n, &s);
    EXPECT_EQ(s, 0.0f);
    CalcBlockSsim(a.data(), b.data(), n, 6, &s);
    EXPECT_EQ(s, 0.0f);
}

// The score worked by hand from the window formula for three 7 x 7 windows (x from A, y from B):
//   1: A = 20c, B = 10c + 15r        sums (x, y, xx, yy, xy) = (2940, 3675, 254800, 339325, 259700), SSIM 0.546755
//   2: A = 60 + 5r, B = 100 - 8c     (3675, 3724, 280525, 295568, 279300), SSIM 0.13868673
//   3: A = i % 3, B = 2i % 5 (i = 7r + c)  (48, 97, 80, 291, 100), SSIM 0.87429625
// (c column, r row), each SSIM evaluated step by step in single precision; mean 0.51991266, score
// 1 - mean = 0.48008734. The small means of window 3 make the first constant count, the others the rest.
TEST(GetBlockSsim, HandWorkedScore)
{
    // 42 x 14 in 2 blocks per side: blocks of 21 x 7, and the strict bounds use only the first.
    const int w = 42, h = 14;
    std::vector<uint8_t> a(static_cast<size_t>(w) * h, 77), b(static_cast<size_t>(w) * h, 11);
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 7; ++c) {
            const int i = 7 * r + c;
            a[r * w + c] = static_cast<uint8_t>(20 * c);
            b[r * w + c] = static_cast<uint8_t>(10 * c + 15 * r);
            a[r * w + 7 + c] = static_cast<uint8_t>(60 + 5 * r);
            b[r * w + 7 + c] = static_cast<uint8_t>(100 - 8 * c);
            a[r * w + 14 + c] = static_cast<uint8_t>(i % 3);
            b[r * w + 14 + c] = static_cast<uint8_t>((2 * i) % 5);
        }
    }
    float score = 0.0f;
    ASSERT_EQ(GetBlockSsim(a.data(), b.data(), w, h, 2, &score, campool::Allocator()), 0);
    EXPECT_NEAR(score, 0.48008734f, 4e-7f);
}

struct BlockCase {
    int size;
    int changedX;      // first column of the changed stripe
    bool countsIn;     // whether the stripe lies in a used block
};

TEST(GetBlockSsim, StrictBoundsChooseTheBlocks)
{
    quelon_test::PoolLeakCheck leaks;
    const BlockCase cases[] = {
        {250, 248, false},  // 4 blocks of 62 end at 248
        {250, 190, true},   // inside the fourth block column
        {256, 192, false},  // 256 = 4 x 64: only three block columns
        {256, 150, true},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> a(static_cast<size_t>(c.size) * c.size, 0), b = a;
        for (int y = 0; y < c.size; ++y) {
            for (int x = c.changedX; x < c.size; ++x) {
                b[static_cast<size_t>(y) * c.size + x] = static_cast<uint8_t>(x * 7 + y * 3);
            }
        }
        float score = -1.0f;
        ASSERT_EQ(GetBlockSsim(a.data(), b.data(), c.size, c.size, 4, &score, campool::Allocator()), 0);
        if (c.countsIn) {
            EXPECT_GT(score, 0.0f) << c.size << " " << c.changedX;
        } else {
            EXPECT_EQ(score, 0.0f) << c.size << " " << c.changedX;
        }
    }
}

TEST(GetBlockSsim, SmallImages)
{
    quelon_test::LogCapture log;
    quelon_test::PoolLeakCheck leaks;
    std::vector<uint8_t> a(30 * 30, 0), b(30 * 30, 50);
    float score = -1.0f;
    // Blocks of 0 pixels: no block buffers.
    EXPECT_EQ(GetBlockSsim(a.data(), b.data(), 3, 3, 4, &score, campool::Allocator()), -1);
    EXPECT_TRUE(log.Contains("GetBlockSsim malloc buffer failed"));
    // Blocks narrower than 7: every block SSIM is 0.
    ASSERT_EQ(GetBlockSsim(a.data(), b.data(), 27, 27, 4, &score, campool::Allocator()), 0);
    EXPECT_EQ(score, 1.0f);
    // One block per side leaves no room: 0.
    ASSERT_EQ(GetBlockSsim(a.data(), b.data(), 27, 27, 1, &score, campool::Allocator()), 0);
    EXPECT_EQ(score, 0.0f);
    EXPECT_EQ(GetBlockSsim(a.data(), b.data(), 27, 27, 0, &score, campool::Allocator()), -1);
}

TEST(CutImgGray, RefusesCutsReachingTheLastColumnOrRow)
{
    quelon_test::LogCapture log;
    std::vector<uint8_t> src(10 * 8);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> dst(16, 0);
    ASSERT_EQ(quelon::CutImgGray(src.data(), dst.data(), 5, 3, 4, 4, 10, 8), 0);
    EXPECT_EQ(dst[0], 35);
    EXPECT_EQ(dst[15], 6 * 10 + 8);
    EXPECT_EQ(quelon::CutImgGray(src.data(), dst.data(), 6, 3, 4, 4, 10, 8), -1);
    EXPECT_EQ(quelon::CutImgGray(src.data(), dst.data(), 5, 4, 4, 4, 10, 8), -1);
    EXPECT_EQ(quelon::CutImgGray(src.data(), dst.data(), -1, 0, 4, 4, 10, 8), -1);
    EXPECT_EQ(quelon::CutImgGray(src.data(), dst.data(), 10, 0, 0, 0, 10, 8), -1);
    EXPECT_TRUE(log.Contains("CutImgGray failed!,startX:6"));
    EXPECT_EQ(quelon::CutImgGray(src.data(), dst.data(), 2, 2, 0, 3, 10, 8), 0);
}

// A grey frame in pool memory with a face drawn into it.
class BlurFrame : public ::testing::Test {
protected:
    static constexpr int kW = 640, kH = 480, kStride = 704, kSlice = 496;
    void SetUp() override
    {
        frame_ = campool::Nv12Frame(kW, kH, kStride, kSlice);
        ASSERT_TRUE(frame_);
        std::memset(frame_.y(), 90, static_cast<size_t>(kStride) * kSlice);
        std::memset(&param_, 0, sizeof(param_));
        param_.width = kW;
        param_.height = kH;
        param_.stride = kStride;
        param_.sliceHeight = kSlice;
        param_.yuvImg = frame_.ibuf();
        luma_ = quelon::ImagePlane{frame_.y(), kW, kH, kStride};
    }
    void DrawNoise(int x, int y, int w, int h, uint32_t seed)
    {
        const auto noise = quelon_test::RandomBytes(static_cast<size_t>(w) * h, seed);
        for (int r = 0; r < h; ++r) {
            std::memcpy(frame_.y() + static_cast<size_t>(y + r) * kStride + x, noise.data() + static_cast<size_t>(r) * w,
                        static_cast<size_t>(w));
        }
    }
    void BlurRegion(int x, int y, int w, int h)
    {
        std::vector<uint8_t> tmp(static_cast<size_t>(w) * h);
        uint8_t *at = frame_.y() + static_cast<size_t>(y) * kStride + x;
        for (int pass = 0; pass < 3; ++pass) {
            ASSERT_EQ(quelon::GaussFilterGrayUcharOpt(tmp.data(), at, w, h, w, kStride, 9, 4.0f), 0);
            for (int r = 0; r < h; ++r) {
                std::memcpy(at + static_cast<size_t>(r) * kStride, tmp.data() + static_cast<size_t>(r) * w,
                            static_cast<size_t>(w));
            }
        }
    }
    campool::Nv12Frame frame_;
    QuelonParam param_;
    quelon::ImagePlane luma_;
};

TEST_F(BlurFrame, FlatFaceScoresZeroAndCountsAsBlurred)
{
    quelon_test::PoolLeakCheck leaks;
    float score = -1.0f;
    EXPECT_TRUE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 100, 80, 200, 220, 250, false, 0.0f,
                                               &score));
    EXPECT_EQ(score, 0.0f);
}

TEST_F(BlurFrame, SharpFaceScoresAboveBlurredFace)
{
    quelon_test::PoolLeakCheck leaks;
    DrawNoise(40, 40, 200, 200, 11);
    DrawNoise(360, 200, 200, 200, 12);
    BlurRegion(360, 200, 200, 200);
    float sharp = -1.0f, blurred = -1.0f;
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 200, 200, 250, false, 0.05f,
                                                &sharp));
    quelon::ImageBlurringDetection(luma_, campool::Allocator(), 360, 200, 200, 200, 250, false, 0.05f, &blurred);
    EXPECT_GT(sharp, blurred);
    EXPECT_GT(sharp, 0.05f);
    // A score equal to the threshold counts as blurred; the half-size flag works from the face size.
    EXPECT_TRUE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 200, 200, 250, false, sharp,
                                               &sharp));
    float half = -1.0f;
    quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 200, 200, 9999, true, 0.0f, &half);
    EXPECT_GT(half, 0.0f);
}

TEST_F(BlurFrame, SmallWorkingSizes)
{
    quelon_test::LogCapture log;
    quelon_test::PoolLeakCheck leaks;
    DrawNoise(40, 40, 100, 100, 3);
    float score = -1.0f;
    // Blocks of 0 pixels: the check fails and the face is not blurred.
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 100, 100, 3, false, 2.0f,
                                                &score));
    EXPECT_TRUE(log.Contains("ImageBlurringDetecton failed!"));
    // Blocks below 7 pixels: score 1, sharp for any threshold below 1.
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 100, 100, 20, false, 0.99f,
                                                &score));
    EXPECT_EQ(score, 1.0f);
    for (int size : {0, -5}) {
        EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 100, 100, size, false, 2.0f,
                                                    &score));
    }
    EXPECT_TRUE(log.Contains("Brisel: Nrss  buffer failed"));
}

TEST_F(BlurFrame, BadInputAnswersNotBlurred)
{
    quelon_test::LogCapture log;
    quelon_test::PoolLeakCheck leaks;
    float score = 0.5f;
    EXPECT_FALSE(quelon::ImageBlurringDetection(quelon::ImagePlane{}, campool::Allocator(), 0, 0, 10, 10, 250, false,
                                                1.0f, &score));
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, nullptr, 0, 0, 100, 100, 250, false, 1.0f, &score));
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), -1, 0, 10, 10, 250, false, 1.0f, &score));
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 0, 0, 0, 10, 250, false, 1.0f, &score));
    EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), kW, 0, 10, 10, 250, false, 1.0f, &score));
    EXPECT_EQ(score, 0.5f);
    // A rectangle running past the right and bottom edges is cut to the image (flat there: score 0).
    EXPECT_TRUE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 500, 400, 400, 300, 250, false, 0.0f,
                                               &score));
    EXPECT_EQ(score, 0.0f);
    EXPECT_TRUE(log.Contains("cut to the image"));
}

TEST_F(BlurFrame, PoolFailuresReleaseEverything)
{
    DrawNoise(40, 40, 200, 200, 5);
    quelon_test::LogCapture log;
    for (size_t nth = 1; nth <= 7; ++nth) {
        quelon_test::PoolLeakCheck leaks;
        campool::FailNth(nth);
        float score = -1.0f;
        EXPECT_FALSE(quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 200, 200, 250, false, 2.0f,
                                                    &score))
            << nth;
        campool::ClearFaults();
    }
    EXPECT_GE(log.Count("Nrss  buffer failed"), 5u);
    EXPECT_GE(log.Count("GetBlockSsim malloc buffer failed"), 2u);
}

// The record's form reads the luma plane of the input buffer, and answers not blurred without one.
TEST_F(BlurFrame, RecordFormReadsTheInputImage)
{
    quelon_test::LogCapture log;
    quelon_test::PoolLeakCheck leaks;
    DrawNoise(40, 40, 200, 200, 11);
    float fromRecord = -1.0f, fromPlane = -2.0f;
    EXPECT_FALSE(quelon::ImageBlurringDetection(&param_, campool::Allocator(), 40, 40, 200, 200, 250, false, 0.05f,
                                                &fromRecord));
    quelon::ImageBlurringDetection(luma_, campool::Allocator(), 40, 40, 200, 200, 250, false, 0.05f, &fromPlane);
    EXPECT_EQ(fromRecord, fromPlane);
    float score = 0.5f;
    EXPECT_FALSE(quelon::ImageBlurringDetection(nullptr, campool::Allocator(), 0, 0, 10, 10, 250, false, 1.0f, &score));
    QuelonParam noImage = param_;
    noImage.yuvImg = nullptr;
    EXPECT_FALSE(quelon::ImageBlurringDetection(&noImage, campool::Allocator(), 0, 0, 10, 10, 250, false, 1.0f, &score));
    EXPECT_EQ(score, 0.5f);
    EXPECT_EQ(log.Count("ImageBlurringDetection: no input image"), 2u) << log.Dump();
}

}  // namespace
