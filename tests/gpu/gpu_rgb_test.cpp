// QuelonGPURGB Init and Process: the RGBA homography warp against the CPU warp, on both vendor paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "campool/campool.h"
#include "diag/debug_flags.h"
#include "gpu/quelon_gpu_rgb.h"
#include "gpu_test_util.h"
#include "util/log_capture.h"
#include "util/pool_check.h"
#include "util/no_gpu.h"

namespace quelon {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;
using quelon_test::ScopedEnv;
using quelon_test::ScopedProperty;

TEST(QuelonGPURGBInit, InitOnceAndBadSetup)
{
    QUELON_SKIP_WITHOUT_GPU();
    {
        // Both objects fail on a missing constructor argument, first the directory and then the
        // allocator, under one capture. That is why the message is counted twice.
        LogCapture log;
        QuelonGPURGB noDir("", campool::Allocator());
        EXPECT_EQ(noDir.Init(), RC_NullPointer);
        QuelonGPURGB noAlloc(quelon_test::KernelDir(), nullptr);
        EXPECT_EQ(noAlloc.Init(), RC_NullPointer);
        EXPECT_EQ(log.Count("mInitParam init fail!"), 2u);
        EXPECT_FALSE(noDir.GetInit());
    }
    // Declared before the GPU object and so destroyed after it, which puts the object's destructor
    // inside the check as well.
    PoolLeakCheck leaks;
    QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
    EXPECT_FALSE(gpu.GetInit());
    LogCapture log;
    ASSERT_EQ(gpu.Init(), 0);
    EXPECT_TRUE(gpu.GetInit());
    EXPECT_TRUE(log.Contains("clPath = " + quelon_test::KernelDir() + "/Quelon_kernel.bin")) << log.Dump();
    EXPECT_TRUE(log.Contains("GPU init test, testClMem.get=")) << log.Dump();
    // A repeated Init returns 0 and logs that it has already run, exactly once since the capture
    // began.
    EXPECT_EQ(gpu.Init(), 0);
    EXPECT_EQ(log.CountAt(5, "mHasInit = 1"), 1u);
    EXPECT_EQ(gpu.Deinit(), 0);
    EXPECT_FALSE(gpu.GetInit());
    EXPECT_EQ(log.CountAt(4, "QuelonGPURGB::Deinit"), 1u);
    // Deinit may be called again and still returns 0, but the count staying at 1 shows that the
    // second call does not get as far as the log line.
    EXPECT_EQ(gpu.Deinit(), 0);
    EXPECT_EQ(log.Count("QuelonGPURGB::Deinit"), 1u);
}

TEST(QuelonGPURGBInit, BuildFromSourceProperty)
{
    QUELON_SKIP_WITHOUT_GPU();
    // The property is set before Init, which picks the kernel file: with it the .cl source,
    // without it the .bin seen in the test above.
    ScopedProperty fromSource("vendor.quelon.opencl_build_from_source", "1");
    QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
    LogCapture log;
    ASSERT_EQ(gpu.Init(), 0);
    EXPECT_TRUE(log.Contains("clPath = " + quelon_test::KernelDir() + "/Quelon_kernel.cl")) << log.Dump();
    gpu.Deinit();
}

TEST(QuelonGPURGBInit, Failures)
{
    QUELON_SKIP_WITHOUT_GPU();
    {
        // The new directory holds no kernel file, so the object is well formed and Init gets as
        // far as the OpenCL setup before failing.
        const std::string dir = quelon_test::MakeTempDir("gpu_nokernel");
        QuelonGPURGB gpu(dir, campool::Allocator());
        LogCapture log;
        EXPECT_EQ(gpu.Init(), RC_InvalidArgument);
        EXPECT_TRUE(log.Contains("mOpencl init failed! ret = RC_InvalidArgument")) << log.Dump();
        EXPECT_FALSE(gpu.GetInit());
    }
    {
        // The vendor name is not one that the library implements, which has its own return code.
        ScopedEnv vendor("QUELON_CL_VENDOR", "Mali");
        QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
        LogCapture log;
        EXPECT_EQ(gpu.Init(), RC_NoImplementation);
        EXPECT_TRUE(log.Contains("mOpencl init failed! ret = RC_NoImplementation")) << log.Dump();
    }
    {
        PoolLeakCheck leaks;
        QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
        // Armed after construction, so the count starts with Init's own allocations and the first
        // of them, the test buffer, fails. ClearFaults has to come before the second Init.
        campool::FailNth(1);
        LogCapture log;
        EXPECT_EQ(gpu.Init(), RC_Error);
        campool::ClearFaults();
        EXPECT_TRUE(log.Contains("testUptr Malloc failed!")) << log.Dump();
        EXPECT_FALSE(gpu.GetInit());
        // The OpenCL side was released: a later Init starts over and succeeds.
        EXPECT_EQ(gpu.Init(), 0);
        gpu.Deinit();
    }
}

TEST(QuelonGPURGBInit, PitchAlignmentInBytes)
{
    QUELON_SKIP_WITHOUT_GPU();
    // The setting is in pixels and the result in bytes, at 4 bytes per pixel: 16 gives 64 and 32
    // gives 128. A setting of 0 counts as 1 pixel and gives 4.
    const struct {
        const char *pixels;
        uint32_t bytes;
    } cases[] = {{"16", 64}, {"1", 4}, {"0", 4}, {"32", 128}};
    for (const auto &c : cases) {
        ScopedEnv align("QUELON_CL_PITCH_ALIGN", c.pixels);
        QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
        ASSERT_EQ(gpu.Init(), 0) << c.pixels;
        EXPECT_EQ(gpu.imagePitchAlign(), c.bytes) << c.pixels;
        gpu.Deinit();
    }
}

// RGBA image in pool memory, rows `stride` pixels apart.
struct RgbaImage {
    // The buffer is sized by the stride and not the width, so the padding after each row belongs
    // to it, after the last row too.
    RgbaImage(int w, int h, int s) : width(w), height(h), stride(s), buf(static_cast<size_t>(s) * h * 4, "GpuTest") {}
    // The stride counts pixels, so the sum is multiplied by 4 only at the end. With stride 64,
    // pixel (3, 2) starts at byte (2 * 64 + 3) * 4 = 524.
    uint8_t *px(int x, int y) const { return buf.data() + (static_cast<size_t>(y) * stride + x) * 4; }
    std::vector<uint8_t> Plane(int c) const
    {
        std::vector<uint8_t> p(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) p[static_cast<size_t>(y) * width + x] = px(x, y)[c];
        return p;
    }
    int width, height, stride;
    campool::PoolBuffer buf;
};

struct Mat {
    float m[9];
};

// Scale, rotation and shift (destination to source), optionally with a projective row.
Mat MakeMatrix(float scale, float degrees, float tx, float ty, float px = 0.0f, float py = 0.0f)
{
    const float r = degrees * 3.14159265f / 180.0f;
    // The matrix leads from destination to source, so a scale below 1 enlarges: at 0.5, two
    // destination pixels cover one source pixel.
    const float c = std::cos(r) * scale, s = std::sin(r) * scale;
    // Row-major, with the divisor in the last row. With px 0.002 and py -0.001, pixel (95, 79) is
    // divided by 1 + 0.19 - 0.079 = 1.111; with both at 0 the divisor is 1 everywhere.
    return {{c, -s, tx, s, c, ty, px, py, 1.0f}};
}

// What the warp kernel gives for one destination pixel: the mapping and bilinear sampling of the CPU warp
// (WarpImgDstWh's steps up to the blended value), evaluated in double precision from the float matrix,
// stored rounded to the nearest level as the device stores a normalised value. A pixel that maps outside
// the source takes the value at the nearest position inside. `level(x, y, c)` gives a source sample.
struct WarpExpectation {
    // Kept for counting and messages only; an outside pixel has an expected value as well.
    bool outside = false;
    double value[4] = {};  // unrounded
};

// The sample source is a parameter, so signed and unsigned images go through the same arithmetic.
template <typename Level>
WarpExpectation ExpectedWarp(const float *m, int x, int y, int srcW, int srcH, Level level)
{
    const double w = m[6] * static_cast<double>(x) + m[7] * static_cast<double>(y) + m[8];
    double k = 1.0 / w;
    // A factor below 0.005 in size means a divisor beyond 200. The rule then leaves the
    // coordinates undivided, and the expectation has to do the same.
    if (std::fabs(k) < 0.005) k = 1.0;
    const double sx = k * (m[0] * static_cast<double>(x) + m[1] * static_cast<double>(y) + m[2]);
    const double sy = k * (m[3] * static_cast<double>(x) + m[4] * static_cast<double>(y) + m[5]);
    const double maxX = srcW - 1, maxY = srcH - 1;
    WarpExpectation e;
    // Decided on the raw position, before the clamp below moves it inside.
    e.outside = sx < 0 || sx > maxX || sy < 0 || sy > maxY;
    const double cx = std::min(std::max(sx, 0.0), maxX), cy = std::min(std::max(sy, 0.0), maxY);
    // The clamped position is not negative, so the cast rounds down.
    const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
    // In the last column or row the neighbour is the pixel itself, so nothing past the source is
    // read.
    const int x1 = std::min(x0 + 1, srcW - 1), y1 = std::min(y0 + 1, srcH - 1);
    const double fx = cx - x0, fy = cy - y0;
    for (int c = 0; c < 4; ++c) {
        // Blends along x in both rows and then along y. With fx 0.25, fy 0.5, upper samples 100
        // and 200 and lower ones 60 and 100, top is 125, bottom is 70 and the value is 125 + 0.5 *
        // (70 - 125) = 97.5.
        const double top = (1 - fx) * level(x0, y0, c) + fx * level(x1, y0, c);
        const double bottom = (1 - fx) * level(x0, y1, c) + fx * level(x1, y1, c);
        e.value[c] = top + fy * (bottom - top);
    }
    return e;
}

// Whether the device's level is the rounded value; within a hair of a half level, float evaluation may
// round either way.
bool RoundedAgrees(int got, double value)
{
    // Width of the band around a half level in which both neighbours are accepted. 97.5 allows 97
    // or 98, while 97.3 allows only 97.
    constexpr double kTie = 0.01;
    // floor and not a cast, because signed images give negative values: -3.5 has -4 below it and
    // accepts -4 or -3.
    const double below = std::floor(value);
    if (std::fabs(value - below - 0.5) < kTie) return got == below || got == below + 1;
    return got == std::floor(value + 0.5);
}

// Checks every destination pixel of the GPU warp (all four channels) against ExpectedWarp; padding
// pixels of the destination rows keep their fill value. Signed images hold -127 ... 127.
void ExpectMatchesWarpRule(const RgbaImage &dst, const RgbaImage &src, const Mat &m, uint8_t padFill,
                           bool isSigned = false)
{
    // The same byte reads differently by image kind: 0x81 is 129 unsigned and -127 signed.
    auto sample = [&](const uint8_t *p, int c) {
        return isSigned ? static_cast<int>(static_cast<int8_t>(p[c])) : static_cast<int>(p[c]);
    };
    auto level = [&](int x, int y, int c) { return static_cast<double>(sample(src.px(x, y), c)); };
    int inside = 0, outside = 0;
    for (int y = 0; y < dst.height; ++y) {
        for (int x = 0; x < dst.width; ++x) {
            const WarpExpectation e = ExpectedWarp(m.m, x, y, src.width, src.height, level);
            const uint8_t *p = dst.px(x, y);
            bool agrees = true;
            for (int c = 0; c < 4; ++c) agrees = agrees && RoundedAgrees(sample(p, c), e.value[c]);
            ++(e.outside ? outside : inside);
            // A failed ASSERT leaves this helper only, and the calling test goes on with its next
            // statement. Stopping at the first wrong pixel keeps the output short.
            ASSERT_TRUE(agrees) << (e.outside ? "outside" : "inside") << " x=" << x << " y=" << y << " got "
                                << sample(p, 0) << "," << sample(p, 1) << "," << sample(p, 2) << "," << sample(p, 3)
                                << " want " << e.value[0] << "," << e.value[1] << "," << e.value[2] << ","
                                << e.value[3];
        }
        // Runs over the pixels between width and stride; when the two are equal there is nothing
        // to check and padFill has no effect.
        for (int x = dst.width; x < dst.stride; ++x)
            for (int k = 0; k < 4; ++k) ASSERT_EQ(dst.px(x, y)[k], padFill) << "padding x=" << x << " y=" << y;
    }
    // The cases are chosen so that both kinds of pixel occur.
    EXPECT_GT(inside, 0);
    // A new case therefore needs a matrix that maps some destination pixels into the source and
    // some out of it, or it fails here even when every pixel is right.
    EXPECT_GT(outside, 0);
}

class GpuProcess : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        QUELON_SKIP_WITHOUT_GPU();
        vendor_ = std::make_unique<ScopedEnv>("QUELON_CL_VENDOR", GetParam());
        // Fixes the alignment at 16 pixels, 64 bytes, so that which strides count as aligned does
        // not depend on the device. Both settings must be in place before Init.
        align_ = std::make_unique<ScopedEnv>("QUELON_CL_PITCH_ALIGN", "16");
        gpu_ = std::make_unique<QuelonGPURGB>(quelon_test::KernelDir(), campool::Allocator());
        ASSERT_EQ(gpu_->Init(), 0);
        ASSERT_EQ(gpu_->imagePitchAlign(), 64u);
        matrix_ = campool::PoolBuffer(9 * sizeof(float), "GpuTestMatrix");
        ASSERT_TRUE(matrix_);
    }
    void TearDown() override
    {
        // gpu_ is still null when SetUp skipped.
        if (gpu_) gpu_->Deinit();
    }

    GpuProcessParam Param(RgbaImage &dst, RgbaImage &src, const Mat &m)
    {
        // All records point at the one matrix buffer, so a later call of Param changes the matrix
        // of a record made earlier. Finish Process on one before building another with a different
        // matrix.
        std::memcpy(matrix_.data(), m.m, sizeof(m.m));
        // The fields for a part of the destination keep their defaults here, and such a record
        // warps the whole destination.
        GpuProcessParam p;
        p.dstIbuf = dst.buf.ibuf();
        p.srcIbuf = src.buf.ibuf();
        p.srcData = src.buf.data();
        p.dstData = dst.buf.data();
        p.srcWidth = src.width;
        p.srcHeight = src.height;
        p.srcStride = src.stride;
        p.dstWidth = dst.width;
        p.dstHeight = dst.height;
        p.dstStride = dst.stride;
        p.matrixIbuf = matrix_.ibuf();
        return p;
    }

    // Declared before gpu_, so the settings outlast it.
    std::unique_ptr<ScopedEnv> vendor_, align_;
    std::unique_ptr<QuelonGPURGB> gpu_;
    campool::PoolBuffer matrix_;
};

void FillRandom(RgbaImage &img, uint32_t seed)
{
    std::vector<uint8_t> r = quelon_test::RandomBytes(img.buf.size(), seed);
    std::memcpy(img.buf.data(), r.data(), r.size());
}

TEST_P(GpuProcess, MatchesTheWarpRuleForStrides)
{
    // A row is aligned when its stride is a multiple of 16 pixels: 64, 96 and 128 are, while 50,
    // 70, 44 and 61 are not. Only "strided" and "unaligned stride" have destination padding to
    // check, 58 pixels and 1 pixel per row.
    const struct {
        const char *name;
        int sw, sh, ss, dw, dh, ds;
        Mat m;
    } cases[] = {
        {"aligned", 64, 48, 64, 128, 96, 128, MakeMatrix(0.55f, 17.0f, 8.0f, -6.0f)},
        {"unaligned", 50, 37, 50, 70, 45, 70, MakeMatrix(0.8f, -25.0f, 10.0f, 12.0f)},
        {"strided", 50, 37, 64, 70, 45, 128, MakeMatrix(0.9f, 5.0f, -4.0f, 3.0f)},
        {"unaligned stride", 40, 30, 44, 60, 52, 61, MakeMatrix(0.7f, 40.0f, 20.0f, -5.0f)},
        {"projective", 64, 64, 64, 96, 80, 96, MakeMatrix(0.7f, 10.0f, 2.0f, 1.0f, 0.002f, -0.001f)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PoolLeakCheck leaks;
        RgbaImage src(c.sw, c.sh, c.ss), dst(c.dw, c.dh, c.ds);
        FillRandom(src, 11);
        // The fill is what the padding check looks for afterwards, so it must match the value
        // passed to ExpectMatchesWarpRule.
        std::memset(dst.buf.data(), 0xA5, dst.buf.size());
        ASSERT_EQ(gpu_->Process(Param(dst, src, c.m), false), 0);
        ExpectMatchesWarpRule(dst, src, c.m, 0xA5);
    }
}

TEST_P(GpuProcess, AlignedDestinationIsWrittenInPlace)
{
    ScopedProperty debug("vendor.debug_log.enable", "1");
    // The alignment shows only in debug lines, and the flags are loaded after the property is set
    // so that these lines appear.
    LoadDebugFlags();
    RgbaImage src(64, 48, 64), aligned(128, 32, 128), unaligned(70, 32, 70);
    FillRandom(src, 3);
    // The source column is 0.5 * x + 40 and the last one is 63, so columns up to 46 fall inside
    // and those from 47 on fall outside. Both destinations, 128 and 70 wide, get both kinds.
    const Mat m = MakeMatrix(0.5f, 0.0f, 40.0f, 0.0f);
    {
        LogCapture log;
        ASSERT_EQ(gpu_->Process(Param(aligned, src, m), false), 0);
        EXPECT_TRUE(log.Contains("before isDstAlign = 1")) << log.Dump();
        // The "after" line belongs to the path with an aligned copy, so its absence shows that the
        // kernel wrote straight into the destination.
        EXPECT_FALSE(log.Contains("after isDstAlign")) << log.Dump();
        EXPECT_TRUE(log.Contains("isSrcAlign = 1")) << log.Dump();
    }
    {
        LogCapture log;
        ASSERT_EQ(gpu_->Process(Param(unaligned, src, m), false), 0);
        EXPECT_TRUE(log.Contains("before isDstAlign = 0")) << log.Dump();
        // 70 pixels round up to 80, the next multiple of 16, and 80 * 4 = 320 bytes.
        EXPECT_TRUE(log.Contains("after isDstAlign alignDstStride = 320")) << log.Dump();
    }
    // The flags are loaded again after the property is emptied, so the debug lines do not carry on
    // into later tests.
    quelon_host::SetProperty("vendor.debug_log.enable", "");
    LoadDebugFlags();
    ExpectMatchesWarpRule(aligned, src, m, 0);
    ExpectMatchesWarpRule(unaligned, src, m, 0);
}

// A part of the destination: its pixels are the whole warp's; the kernel may write whole items and groups
// around it, with the same values, and leaves the rest of the destination alone. Aligned and unaligned
// destination rows, enlarging (staged through local memory on CPU devices) and shrinking warps, and the warp
// back of a face in resize mode, whose staged groups once came out wrong for one item when the group's origin
// was formed in a way the host compiler did not see as the same for the whole group.
TEST_P(GpuProcess, PartOfTheDestination)
{
    // The part runs from x0, y0 up to but not including x1, y1: 13, 21, 57, 47 is 44 by 26 pixels.
    // The last matrix is in hexadecimal floats, which keep its exact bits; rounded decimals might
    // no longer bring out the case.
    const struct {
        const char *name;
        int sw, sh, dw, dh, ds;
        Mat m;
        int x0, y0, x1, y1;
    } cases[] = {
        {"aligned, enlarging", 64, 48, 128, 96, 128, MakeMatrix(0.45f, 12.0f, 10.0f, 4.0f), 13, 21, 57, 47},
        {"unaligned, enlarging", 64, 48, 70, 90, 70, MakeMatrix(0.6f, -8.0f, 15.0f, 6.0f), 13, 21, 57, 47},
        {"aligned, shrinking", 64, 48, 128, 64, 128, MakeMatrix(1.7f, 20.0f, 30.0f, -20.0f), 13, 21, 57, 47},
        {"resize-mode face",
         512,
         768,
         2400,
         736,
         2400,
         {{0x1.206788p-2f, 0x1.4c9cccp-9f, -0x1.4dd7fep+6f, 0x1.4ede28p-16f, 0x1.18d27cp-2f, 0x1.6b7f78p+6f, -0.0f,
           -0.0f, 1.0f}},
         426,
         0,
         1959,
         736},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PoolLeakCheck leaks;
        RgbaImage src(c.sw, c.sh, c.sw), dst(c.dw, c.dh, c.ds), whole(c.dw, c.dh, c.ds);
        FillRandom(src, 21);
        std::memset(dst.buf.data(), 0xA5, dst.buf.size());
        std::memset(whole.buf.data(), 0xA5, whole.buf.size());
        // The whole warp comes first and serves as the reference, on the same device and with the
        // same matrix, so the comparison is exact.
        ASSERT_EQ(gpu_->Process(Param(whole, src, c.m), false), 0);
        GpuProcessParam p = Param(dst, src, c.m);
        p.dstX0 = c.x0;
        p.dstY0 = c.y0;
        p.dstX1 = c.x1;
        p.dstY1 = c.y1;
        ASSERT_EQ(gpu_->Process(p, false), 0);
        int untouched = 0;
        for (int y = 0; y < c.dh; ++y) {
            for (int x = 0; x < c.dw; ++x) {
                const bool in = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
                const uint8_t *got = dst.px(x, y), *want = whole.px(x, y);
                const bool kept = got[0] == 0xA5 && got[1] == 0xA5 && got[2] == 0xA5 && got[3] == 0xA5;
                // Outside the part a pixel may either keep its fill or hold the whole warp's
                // value; anything else fails below. Inside it the fill is no excuse, and the pixel
                // is always compared.
                if (!in && kept) {
                    ++untouched;
                    continue;
                }
                ASSERT_EQ(std::memcmp(got, want, 4), 0) << (in ? "inside" : "outside") << " x=" << x << " y=" << y;
            }
        }
        // Without this, a kernel that ignored the part and warped everything would pass.
        EXPECT_GT(untouched, 0);
    }
}

TEST_P(GpuProcess, SignedImages)
{
    RgbaImage src(48, 40, 48), dst(64, 64, 64);
    // The random bytes are mapped by r % 255 - 127: 0 becomes -127, 254 becomes 127 and 255 wraps
    // to -127, so -128 cannot occur.
    std::vector<uint8_t> r = quelon_test::RandomBytes(src.buf.size(), 5);
    // -127 .. 127: the signed range without the value that the device clamps.
    for (size_t i = 0; i < r.size(); ++i) src.buf.data()[i] = static_cast<uint8_t>(static_cast<int8_t>(r[i] % 255 - 127));
    std::memset(dst.buf.data(), 0x11, dst.buf.size());
    const Mat m = MakeMatrix(0.75f, 30.0f, 15.0f, -10.0f);
    // The second argument selects signed images, and the check below must read the bytes as signed
    // too.
    ASSERT_EQ(gpu_->Process(Param(dst, src, m), true), 0);
    ExpectMatchesWarpRule(dst, src, m, 0x11, true);
}

TEST_P(GpuProcess, FailuresBeforeTheKernelLeaveDestinationUnchanged)
{
    RgbaImage src(50, 37, 50), dst(70, 45, 70);
    FillRandom(src, 9);
    const Mat m = MakeMatrix(0.8f, 10.0f, 2.0f, 2.0f);
    // Both images have rows the device cannot take as they are: each gets an aligned copy.
    const struct {
        // Which allocation inside Process fails: the source's copy is made first and the
        // destination's second.
        size_t failNth;
        const char *line;
        int32_t rc;
    } cases[] = {
        {1, "srcAlignUniquePtr malloc failed!", RC_NullPointer},
        {2, "dstAlignUniquePtr malloc failed!", RC_NullPointer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PoolLeakCheck leaks;
        std::memset(dst.buf.data(), 0x3C, dst.buf.size());
        // The record is built before the fault is armed, so the count covers Process alone.
        GpuProcessParam p = Param(dst, src, m);
        LogCapture log;
        campool::FailNth(c.failNth);
        EXPECT_EQ(gpu_->Process(p, false), c.rc);
        campool::ClearFaults();
        EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
        // The whole buffer is compared, since a failure before the kernel may not leave even a
        // partly written destination.
        for (size_t i = 0; i < dst.buf.size(); ++i) ASSERT_EQ(dst.buf.data()[i], 0x3C) << i;
    }
    // Bad records.
    std::memset(dst.buf.data(), 0x3C, dst.buf.size());
    {
        GpuProcessParam p = Param(dst, src, m);
        p.matrixIbuf = nullptr;
        LogCapture log;
        EXPECT_EQ(gpu_->Process(p, false), RC_NullPointer);
        EXPECT_TRUE(log.Contains("param has null vxa_ibuf ptr ")) << log.Dump();
    }
    {
        GpuProcessParam p = Param(dst, src, m);
        p.dstHeight = 46;  // one row more than the buffer holds
        LogCapture log;
        EXPECT_EQ(gpu_->Process(p, false), RC_InvalidArgument);
        // The record is rebuilt before each bad value, so only one field is wrong at a time: first
        // the height, then a stride of 49 below the width of 50, then a width of 0. Each logs the
        // same line, hence the count of 3.
        p = Param(dst, src, m);
        p.srcStride = 49;
        EXPECT_EQ(gpu_->Process(p, false), RC_InvalidArgument);
        p = Param(dst, src, m);
        p.srcWidth = 0;
        EXPECT_EQ(gpu_->Process(p, false), RC_InvalidArgument);
        EXPECT_EQ(log.Count("param has invalid size"), 3u) << log.Dump();
    }
    // One check covers all the bad records above, as the fill was not renewed between them.
    for (size_t i = 0; i < dst.buf.size(); ++i) ASSERT_EQ(dst.buf.data()[i], 0x3C) << i;

    // This object is never initialised. The record passed to it is valid, so the missing Init is
    // the reason for RC_Error.
    QuelonGPURGB idle(quelon_test::KernelDir(), campool::Allocator());
    LogCapture log;
    EXPECT_EQ(idle.Process(Param(dst, src, m), false), RC_Error);
    EXPECT_TRUE(log.Contains("mHasInit = 0")) << log.Dump();
}

// Runs every GpuProcess test once for each vendor path, with the same expected values for both.
INSTANTIATE_TEST_SUITE_P(Vendors, GpuProcess, ::testing::Values("ARM", "QUALCOMM"));

}  // namespace
}  // namespace quelon
