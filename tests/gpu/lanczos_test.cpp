// LanzcosGPU: NV12 upscaling against a plain cubic reference, its failures, and the coefficient table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "campool/campool.h"
#include "gpu/lanczos_table.h"
#include "gpu/quelon_gpu_rgb.h"
#include "gpu_test_util.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace quelon {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;

// The cubic rule written out on its own: a = -0.8.
double Cubic(double x)
{
    x = std::fabs(x);
    if (x <= 1) return (1.2 * x - 2.2) * x * x + 1;
    if (x < 2) return ((-0.8 * x + 4) * x - 6.4) * x + 3.2;
    return 0;
}

TEST(LanczosTable, TellingRecords)
{
    const LanczosTable &t = g_dLanczosNoSharpen;
    auto rec = [&](int r) { return &t[static_cast<size_t>(r) * 17]; };
    auto expectRecord = [&](int r, std::vector<int> want, int sum) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(rec(r)[i], want[i]) << "record " << r << " entry " << i;
        EXPECT_EQ(rec(r)[16], sum) << "record " << r;
    };
    expectRecord(0, {0, 0, 0, 0, 0, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4096);
    expectRecord(1, {0, 0, 0, 0, -313, 3964, 489, -44, 0, 0, 0, 0, 0, 0, 0, 0}, 4096);
    expectRecord(4, {0, 0, 0, 0, -409, 2457, 2457, -409, 0, 0, 0, 0, 0, 0, 0, 0}, 4096);
    expectRecord(9, {24, -303, -37, 3, -303, 3837, 473, -43, -37, 473, 58, -5, 3, -43, -5, 0}, 4095);
    expectRecord(36, {40, -245, -245, 40, -245, 1474, 1474, -245, -245, 1474, 1474, -245, 40, -245, -245, 40}, 4096);
    EXPECT_EQ(sizeof(t), 2176u);
}

TEST(LanczosTable, EveryRecordFollowsTheRule)
{
    for (int p = 0; p < 8; ++p) {
        for (int q = 0; q < 8; ++q) {
            const double tp = p / 8.0, tq = q / 8.0;
            const float wy[4] = {static_cast<float>(Cubic(tp + 1)), static_cast<float>(Cubic(tp)),
                                 static_cast<float>(Cubic(1 - tp)), static_cast<float>(Cubic(2 - tp))};
            const float wx[4] = {static_cast<float>(Cubic(tq + 1)), static_cast<float>(Cubic(tq)),
                                 static_cast<float>(Cubic(1 - tq)), static_cast<float>(Cubic(2 - tq))};
            const int16_t *rec = &g_dLanczosNoSharpen[static_cast<size_t>(8 * p + q) * 17];
            int sum = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    const float prod = wy[i] * wx[j];
                    const int want = static_cast<int>(prod * 4096.0f);
                    EXPECT_EQ(rec[i * 4 + j], want) << p << "," << q << " [" << i << "][" << j << "]";
                    sum += want;
                }
            EXPECT_EQ(rec[16], sum) << p << "," << q;
        }
    }
}

// Plain cubic resampling of one plane: output centres mapped into the source, rounded to eighths,
// edge samples repeated. `step` is the distance between samples of the plane in bytes (2 for chroma).
uint8_t ReferenceSample(const uint8_t *plane, int w, int h, int pitch, int step, double ratioX, double ratioY, int x,
                        int y)
{
    auto eighths = [](double pos) { return std::floor(pos * 8 + 0.5); };
    const double ex = eighths((x + 0.5) * ratioX - 0.5), ey = eighths((y + 0.5) * ratioY - 0.5);
    const int ix = static_cast<int>(std::floor(ex / 8)), iy = static_cast<int>(std::floor(ey / 8));
    const double tx = (ex - 8.0 * ix) / 8, ty = (ey - 8.0 * iy) / 8;
    const double wx[4] = {Cubic(tx + 1), Cubic(tx), Cubic(1 - tx), Cubic(2 - tx)};
    const double wy[4] = {Cubic(ty + 1), Cubic(ty), Cubic(1 - ty), Cubic(2 - ty)};
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        const int row = std::min(std::max(iy - 1 + i, 0), h - 1);
        for (int j = 0; j < 4; ++j) {
            const int col = std::min(std::max(ix - 1 + j, 0), w - 1);
            sum += wy[i] * wx[j] * plane[static_cast<size_t>(row) * pitch + static_cast<size_t>(col) * step];
        }
    }
    return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(sum + 0.5))));
}

class GpuLanczos : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_ = std::make_unique<QuelonGPURGB>(quelon_test::KernelDir(), campool::Allocator());
        ASSERT_EQ(gpu_->Init(), 0);
    }
    void TearDown() override { gpu_->Deinit(); }
    std::unique_ptr<QuelonGPURGB> gpu_;
};

void FillFrame(campool::Nv12Frame &f, uint32_t seed, bool smooth)
{
    std::vector<uint8_t> r = quelon_test::RandomBytes(f.size(), seed);
    if (!smooth) {
        std::memcpy(f.y(), r.data(), f.size());
        return;
    }
    // A photo-like plane: gradients with some noise.
    for (int y = 0; y < f.height(); ++y)
        for (int x = 0; x < f.width(); ++x)
            f.y()[static_cast<size_t>(y) * f.stride() + x] =
                static_cast<uint8_t>((x * 255 / f.width() + y * 3 + r[static_cast<size_t>(y) * f.width() + x] % 16) & 255);
    for (int y = 0; y < f.height() / 2; ++y)
        for (int x = 0; x < f.width(); ++x)
            f.uv()[static_cast<size_t>(y) * f.stride() + x] = static_cast<uint8_t>(96 + (x + y) % 64);
}

TEST_F(GpuLanczos, MatchesCubicReference)
{
    const struct {
        int sw, sh, ss, dw, dh, ds;
        bool smooth;
    } cases[] = {
        {64, 48, 64, 128, 96, 128, false},
        {64, 48, 80, 128, 96, 136, false},
        {80, 64, 80, 120, 96, 120, true},
        {40, 32, 40, 160, 128, 160, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << "/" << c.ss << " -> " << c.dw << "x" << c.dh << "/" << c.ds);
        PoolLeakCheck leaks;
        campool::Nv12Frame src(c.sw, c.sh, c.ss, c.sh), dst(c.dw, c.dh, c.ds, c.dh);
        ASSERT_TRUE(src && dst);
        FillFrame(src, 21, c.smooth);
        std::memset(dst.y(), 0x77, dst.size());
        ASSERT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), c.sw, c.sh, c.ss, c.dw, c.dh, c.ds, campool::Allocator()), 0);
        const double rx = static_cast<double>(c.sw) / c.dw, ry = static_cast<double>(c.sh) / c.dh;
        int worst = 0;
        for (int y = 0; y < c.dh; ++y) {
            for (int x = 0; x < c.dw; ++x) {
                const int want = ReferenceSample(src.y(), c.sw, c.sh, c.ss, 1, rx, ry, x, y);
                const int got = dst.y()[static_cast<size_t>(y) * c.ds + x];
                worst = std::max(worst, std::abs(got - want));
                ASSERT_LE(std::abs(got - want), 1) << "luma " << x << "," << y;
            }
            for (int x = c.dw; x < c.ds; ++x) ASSERT_EQ(dst.y()[static_cast<size_t>(y) * c.ds + x], 0x77);
        }
        for (int y = 0; y < c.dh / 2; ++y) {
            for (int x = 0; x < c.dw / 2; ++x) {
                for (int k = 0; k < 2; ++k) {
                    const int want = ReferenceSample(src.uv() + k, c.sw / 2, c.sh / 2, c.ss, 2, rx, ry, x, y);
                    const int got = dst.uv()[static_cast<size_t>(y) * c.ds + 2 * x + k];
                    ASSERT_LE(std::abs(got - want), 1) << "chroma " << k << " " << x << "," << y;
                }
            }
            for (int x = c.dw; x < c.ds; ++x) ASSERT_EQ(dst.uv()[static_cast<size_t>(y) * c.ds + x], 0x77);
        }
        RecordProperty("worst", worst);
    }
}

TEST_F(GpuLanczos, OutputSizesNotMultipleOf8Fail)
{
    PoolLeakCheck leaks;
    campool::Nv12Frame src(50, 38, 50, 38), dst(100, 76, 100, 76);
    FillFrame(src, 1, true);
    std::memset(dst.y(), 0x42, dst.size());
    LogCapture log;
    EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 50, 38, 50, 100, 76, 100, campool::Allocator()), RC_Error);
    EXPECT_TRUE(log.Contains("clEnqueueNDRangeKernel error = CL_INVALID_WORK_GROUP_SIZE")) << log.Dump();
    EXPECT_TRUE(log.Contains("opencl call failed!")) << log.Dump();
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst.y()[i], 0x42) << i;
}

TEST_F(GpuLanczos, BadInput)
{
    PoolLeakCheck leaks;
    campool::Nv12Frame src(64, 48, 64, 48), dst(128, 96, 128, 96);
    std::vector<uint8_t> heap(128 * 96 * 3 / 2);
    {
        LogCapture log;
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), heap.data(), 64, 48, 64, 128, 96, 128, campool::Allocator()),
                  RC_NullPointer);
        EXPECT_TRUE(log.Contains("get ibuf Fail! outIbuf: ")) << log.Dump();
    }
    {
        LogCapture log;
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, 48, 64, 128, 96, 128, nullptr), RC_NullPointer);
        EXPECT_TRUE(log.Contains("MakeMemPoolUniquePtr g_dLanczosNoSharpenUptr failed!")) << log.Dump();
    }
    {
        LogCapture log;
        campool::FailNth(1);
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, 48, 64, 128, 96, 128, campool::Allocator()), RC_NullPointer);
        campool::ClearFaults();
        EXPECT_TRUE(log.Contains("MakeMemPoolUniquePtr g_dLanczosNoSharpenUptr failed!")) << log.Dump();
    }
    {
        // A destination frame larger than its buffer, and a zero size.
        LogCapture log;
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, 48, 64, 128, 104, 128, campool::Allocator()),
                  RC_InvalidArgument);
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, 48, 64, 0, 96, 128, campool::Allocator()),
                  RC_InvalidArgument);
        EXPECT_EQ(log.Count("invalid frame"), 2u) << log.Dump();
    }
    QuelonGPURGB idle(quelon_test::KernelDir(), campool::Allocator());
    LogCapture log;
    EXPECT_EQ(idle.LanzcosGPU(src.y(), dst.y(), 64, 48, 64, 128, 96, 128, campool::Allocator()), RC_NullPointer);
}

}  // namespace
}  // namespace quelon
