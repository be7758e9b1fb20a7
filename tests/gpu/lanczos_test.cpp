// LanzcosGPU: NV12 upscaling against the table rule (exactly) and a plain cubic, its failures, and the
// coefficient table.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "campool/campool.h"
#include "gpu/lanczos_table.h"
#include "gpu/quelon_gpu_rgb.h"
#include "gpu_test_util.h"
#include "util/log_capture.h"
#include "util/pool_check.h"
#include "util/no_gpu.h"
#include "util/upscale_reference.h"

namespace quelon {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;
using quelon_test::ScopedEnv;

// The cubic rule written out on its own: a = -0.8.
double Cubic(double x)
{
    x = std::fabs(x);
    // The two pieces meet at 0 for x = 1, and the outer one falls to 0 again at x = 2. Halfway
    // values: x = 0.5 gives (0.6 - 2.2) * 0.25 + 1 = 0.6, and x = 1.5 gives -0.1.
    if (x <= 1) return (1.2 * x - 2.2) * x * x + 1;
    if (x < 2) return ((-0.8 * x + 4) * x - 6.4) * x + 3.2;
    return 0;
}

TEST(LanczosTable, TellingRecords)
{
    const LanczosTable &t = g_dLanczosNoSharpen;
    // A record is 17 entries long: 16 weights of a 4 x 4 neighbourhood, row by row, then their
    // sum. Record r belongs to the vertical phase r / 8 and the horizontal phase r % 8, both in
    // eighths of a sample.
    auto rec = [&](int r) { return &t[static_cast<size_t>(r) * 17]; };
    auto expectRecord = [&](int r, std::vector<int> want, int sum) {
        for (int i = 0; i < 16; ++i) EXPECT_EQ(rec(r)[i], want[i]) << "record " << r << " entry " << i;
        EXPECT_EQ(rec(r)[16], sum) << "record " << r;
    };
    expectRecord(0, {0, 0, 0, 0, 0, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4096);
    // Vertical phase 0 leaves one row with weight 1, so the horizontal weights alone fill entries
    // 4 to 7. For phase 1/8 the nearest sample gets 0.96796875 * 4096 = 3964.8, stored as 3964.
    expectRecord(1, {0, 0, 0, 0, -313, 3964, 489, -44, 0, 0, 0, 0, 0, 0, 0, 0}, 4096);
    expectRecord(4, {0, 0, 0, 0, -409, 2457, 2457, -409, 0, 0, 0, 0, 0, 0, 0, 0}, 4096);
    // Products are truncated one by one, so a record need not add up to 4096. This one sums to
    // 4095, which is why the sum is stored beside the weights instead of being assumed.
    expectRecord(9, {24, -303, -37, 3, -303, 3837, 473, -43, -37, 473, 58, -5, 3, -43, -5, 0}, 4095);
    // Record 36 is 8 * 4 + 4, half a sample both ways: 0.6 * 0.6 * 4096 = 1474.56, 0.6 * -0.1 *
    // 4096 = -245.76 and 0.1 * 0.1 * 4096 = 40.96, each cut to its whole part.
    expectRecord(36, {40, -245, -245, 40, -245, 1474, 1474, -245, -245, 1474, 1474, -245, 40, -245, -245, 40}, 4096);
    // 64 records * 17 entries * 2 bytes. A change of the entry type or of the record length shows
    // up here.
    EXPECT_EQ(sizeof(t), 2176u);
}

TEST(LanczosTable, EveryRecordFollowsTheRule)
{
    for (int p = 0; p < 8; ++p) {
        for (int q = 0; q < 8; ++q) {
            const double tp = p / 8.0, tq = q / 8.0;
            // The weights are narrowed to float before they are multiplied. The table must match
            // exactly after truncation, so doing the product in double could move a value across a
            // whole number and change an entry by one.
            const float wy[4] = {static_cast<float>(Cubic(tp + 1)), static_cast<float>(Cubic(tp)),
                                 static_cast<float>(Cubic(1 - tp)), static_cast<float>(Cubic(2 - tp))};
            const float wx[4] = {static_cast<float>(Cubic(tq + 1)), static_cast<float>(Cubic(tq)),
                                 static_cast<float>(Cubic(1 - tq)), static_cast<float>(Cubic(2 - tq))};
            const int16_t *rec = &g_dLanczosNoSharpen[static_cast<size_t>(8 * p + q) * 17];
            int sum = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    const float prod = wy[i] * wx[j];
                    // The cast cuts towards zero for both signs: 2457.6 becomes 2457 and -409.6
                    // becomes -409. Rounding or floor would give other entries.
                    const int want = static_cast<int>(prod * 4096.0f);
                    EXPECT_EQ(rec[i * 4 + j], want) << p << "," << q << " [" << i << "][" << j << "]";
                    sum += want;
                }
            EXPECT_EQ(rec[16], sum) << p << "," << q;
        }
    }
}

// Plain cubic resampling of one plane in double precision: output centres mapped into the source, edge
// samples repeated. `step` is the distance between samples of the plane in bytes (2 for chroma).
uint8_t PlainCubicSample(const uint8_t *plane, int w, int h, int pitch, int step, double ratioX, double ratioY, int x,
                         int y)
{
    // Sample centres lie at half positions. With a ratio of 0.5, output 0 maps to 0.5 * 0.5 - 0.5
    // = -0.25, a quarter sample left of the first source sample.
    const double px = (x + 0.5) * ratioX - 0.5, py = (y + 0.5) * ratioY - 0.5;
    // Floor is needed because a plain cast would turn -0.25 into 0 and leave a negative fraction.
    // Floor gives -1, so the fraction below is 0.75 and stays within 0 to 1.
    const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
    const double tx = px - ix, ty = py - iy;
    const double wx[4] = {Cubic(tx + 1), Cubic(tx), Cubic(1 - tx), Cubic(2 - tx)};
    const double wy[4] = {Cubic(ty + 1), Cubic(ty), Cubic(1 - ty), Cubic(2 - ty)};
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        // Rows outside the plane take the nearest edge row. For iy = -1 the four taps are rows -2,
        // -1, 0 and 1, which read rows 0, 0, 0 and 1.
        const int row = std::min(std::max(iy - 1 + i, 0), h - 1);
        for (int j = 0; j < 4; ++j) {
            const int col = std::min(std::max(ix - 1 + j, 0), w - 1);
            sum += wy[i] * wx[j] * plane[static_cast<size_t>(row) * pitch + static_cast<size_t>(col) * step];
        }
    }
    // The outer weights are negative, so a sum next to a sharp edge can leave 0 to 255. It is
    // rounded half up and clamped before the narrowing cast, which would otherwise wrap.
    return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(sum + 0.5))));
}

// Gives every test its own initialised GPU object working on the pool allocator, and shuts it down
// afterwards.
class GpuLanczos : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUELON_SKIP_WITHOUT_GPU();
        gpu_ = std::make_unique<QuelonGPURGB>(quelon_test::KernelDir(), campool::Allocator());
        ASSERT_EQ(gpu_->Init(), 0);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and then gpu_ may still be
        // null.
        if (gpu_) gpu_->Deinit();
    }
    std::unique_ptr<QuelonGPURGB> gpu_;
};

// Every byte of the frame, padding rows and columns included: noise, or a photo-like gradient with noise
// over the planes (noise stays in the padding, so a read from the wrong rows shows).
void FillFrame(campool::Nv12Frame &f, uint32_t seed, bool smooth)
{
    std::vector<uint8_t> r = quelon_test::RandomBytes(f.size(), seed);
    // One copy starting at the luma pointer covers the whole frame, because both planes and their
    // padding lie in a single block of f.size() bytes.
    std::memcpy(f.y(), r.data(), f.size());
    if (!smooth) return;
    for (int y = 0; y < f.height(); ++y)
        for (int x = 0; x < f.width(); ++x)
            f.y()[static_cast<size_t>(y) * f.stride() + x] =
                static_cast<uint8_t>((x * 255 / f.width() + y * 3 + r[static_cast<size_t>(y) * f.width() + x] % 16) & 255);
    for (int y = 0; y < f.height() / 2; ++y)
        for (int x = 0; x < f.width(); ++x)
            f.uv()[static_cast<size_t>(y) * f.stride() + x] = static_cast<uint8_t>(96 + (x + y) % 64);
}

// A destination in one pool block: its planes, then `tailRows` spare rows that nothing may write.
struct Destination {
    // Chroma starts directly after h luma rows, and the block holds h + h / 2 + tailRows rows of s
    // bytes. A 128 x 96 picture with stride 128 and 3 spare rows has uvOffset 12288 and 147 rows.
    Destination(int w, int h, int s, int tailRows)
        : width(w), height(h), stride(s), uvOffset(static_cast<size_t>(s) * h),
          buf(static_cast<size_t>(s) * (h + h / 2 + tailRows), "LanczosDst")
    {
    }
    uint8_t *y() const { return buf.data(); }
    uint8_t *uv() const { return buf.data() + uvOffset; }
    int width, height, stride;
    size_t uvOffset;
    campool::PoolBuffer buf;
};

// The destination as it must be: its fill byte everywhere, the table rule's result on the two planes.
std::vector<uint8_t> Expected(const campool::Nv12Frame &src, const Destination &dst, uint8_t fill)
{
    // Bytes outside the planes keep the fill value here, so a comparison over the full buffer also
    // catches writes into the stride padding or the spare rows. The caller must have filled the
    // destination with the same value.
    std::vector<uint8_t> want(dst.buf.size(), fill);
    quelon_test::UpscaleNv12Reference(src.y(), src.width(), src.height(), src.stride(),
                                      static_cast<size_t>(src.uv() - src.y()), want.data(), dst.width, dst.height,
                                      dst.stride, dst.uvOffset);
    return want;
}

// Index of the first differing byte, or -1.
long FirstDifference(const uint8_t *got, const std::vector<uint8_t> &want)
{
    // The length comes from the expected bytes, so `got` must point to at least that many.
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i]) return static_cast<long>(i);
    return -1;
}

int32_t Upscale(QuelonGPURGB &gpu, const campool::Nv12Frame &src, const Destination &dst,
                const vxa_algo_mem_allocator_t *allocator = campool::Allocator())
{
    // Chroma is passed as a byte offset from the luma pointer, not as a pointer of its own. For
    // the source that offset depends on its slice height, which may exceed the picture height.
    return gpu.LanzcosGPU(src.y(), dst.y(), src.width(), src.height(), src.stride(), src.uv() - src.y(), dst.width,
                          dst.height, dst.stride, static_cast<int64_t>(dst.uvOffset), allocator);
}

// Every byte as the table rule gives it, for sizes that are and are not whole 8 x 8 groups, other ratios
// than 2, padded strides, an input whose chroma starts below padding rows, and nothing written outside
// the two planes.
TEST_F(GpuLanczos, MatchesTheTableRuleExactly)
{
    const struct {
        int sw, sh, ss, slice, dw, dh, ds;
        bool smooth;
    } cases[] = {
        {64, 48, 64, 48, 128, 96, 128, false},
        {64, 48, 80, 64, 128, 96, 136, false},
        {80, 64, 80, 64, 120, 96, 120, true},
        {40, 32, 40, 32, 160, 128, 160, true},
        {50, 38, 50, 38, 100, 76, 100, true},
        {320, 250, 384, 298, 640, 500, 704, false},
        {30, 18, 32, 20, 62, 36, 64, false},
        {46, 30, 48, 46, 92, 60, 96, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << "/" << c.ss << " slice " << c.slice << " -> "
                                          << c.dw << "x" << c.dh << "/" << c.ds);
        // Declared before the frame and the destination, so it is destroyed after both have given
        // their blocks back.
        PoolLeakCheck leaks;
        campool::Nv12Frame src(c.sw, c.sh, c.ss, c.slice);
        Destination dst(c.dw, c.dh, c.ds, 3);
        ASSERT_TRUE(src && dst.buf);
        FillFrame(src, 21, c.smooth);
        std::memset(dst.y(), 0x77, dst.buf.size());
        ASSERT_EQ(Upscale(*gpu_, src, dst), 0);
        const std::vector<uint8_t> want = Expected(src, dst, 0x77);
        // The offset is split into row and column by the stride. Rows from dh on are chroma: with
        // stride 128 and height 96, byte 12300 is row 96, column 12, in the first chroma row.
        const long at = FirstDifference(dst.y(), want);
        EXPECT_EQ(at, -1) << "byte " << at << " (row " << at / c.ds << ", column " << at % c.ds << ") is "
                          << (at >= 0 ? static_cast<int>(dst.y()[at]) : 0) << ", rule "
                          << (at >= 0 ? static_cast<int>(want[static_cast<size_t>(at)]) : 0);
    }
}

// The rule itself stays within rounding of a plain cubic resampling with centred samples.
TEST_F(GpuLanczos, CloseToPlainCubic)
{
    // The slice of 72 rows exceeds the height of 64, so eight padding rows separate the planes.
    // The plain sampler clamps at row 63 and must not see them.
    campool::Nv12Frame src(80, 64, 80, 72);
    Destination dst(160, 128, 160, 0);
    FillFrame(src, 5, true);
    ASSERT_EQ(Upscale(*gpu_, src, dst), 0);
    int worst = 0;
    for (int y = 0; y < dst.height; ++y)
        for (int x = 0; x < dst.width; ++x)
            worst = std::max(worst, std::abs(dst.y()[static_cast<size_t>(y) * dst.stride + x] -
                                             PlainCubicSample(src.y(), 80, 64, 80, 1, 0.5, 0.5, x, y)));
    // Here x and y count chroma pairs and k picks the byte within a pair. Each component is
    // sampled as its own 40 x 32 plane with a step of 2 bytes.
    for (int y = 0; y < dst.height / 2; ++y)
        for (int x = 0; x < dst.width / 2; ++x)
            for (int k = 0; k < 2; ++k)
                worst = std::max(worst, std::abs(dst.uv()[static_cast<size_t>(y) * dst.stride + 2 * x + k] -
                                                 PlainCubicSample(src.uv() + k, 40, 32, 80, 2, 0.5, 0.5, x, y)));
    // One step of difference is allowed, since the table has phases in eighths and truncated
    // weights while the plain cubic works in double.
    EXPECT_LE(worst, 1);
}

TEST_F(GpuLanczos, BadInput)
{
    PoolLeakCheck leaks;
    campool::Nv12Frame src(64, 48, 64, 48);
    Destination dst(128, 96, 128, 0);
    const int64_t srcUV = 64 * 48, dstUV = 128 * 96;
    // Large enough for the 128 x 96 output, so only its origin is wrong: it is ordinary heap
    // memory and not a pool block.
    std::vector<uint8_t> heap(128 * 96 * 3 / 2);
    auto *a = campool::Allocator();
    {
        LogCapture log;
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), heap.data(), 64, 48, 64, srcUV, 128, 96, 128, dstUV, a), RC_NullPointer);
        EXPECT_TRUE(log.Contains("get ibuf Fail! outIbuf: ")) << log.Dump();
    }
    {
        LogCapture log;
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, 48, 64, srcUV, 128, 96, 128, dstUV, nullptr), RC_NullPointer);
        EXPECT_TRUE(log.Contains("MakeMemPoolUniquePtr g_dLanczosNoSharpenUptr failed!")) << log.Dump();
    }
    {
        LogCapture log;
        // All arguments are valid in this call, and the injected allocation failure hits the
        // buffer for the coefficient table. The fault is cleared before the later calls, which
        // would otherwise inherit it.
        campool::FailNth(1);
        EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, 48, 64, srcUV, 128, 96, 128, dstUV, a), RC_NullPointer);
        campool::ClearFaults();
        EXPECT_TRUE(log.Contains("MakeMemPoolUniquePtr g_dLanczosNoSharpenUptr failed!")) << log.Dump();
    }
    {
        // Frames that do not fit their buffers, a chroma plane inside the luma plane, planes without rows,
        // odd output sides.
        const struct {
            // Each row changes one thing from a valid 64 x 48 to 128 x 96 call, adjusting the
            // chroma offset where the height moves. Height 104 needs 128 * 156 = 19968 bytes, but
            // the destination has 128 * 144 = 18432. A source height of 1 leaves 1 / 2 = 0 chroma
            // rows.
            int sh, dh;
            int64_t srcUV, dstUV;
            int dw;
        } rows[] = {
            {48, 104, srcUV, 128 * 104, 128}, {48, 96, srcUV + 64, dstUV, 128}, {48, 96, srcUV, dstUV + 128, 128},
            {48, 96, srcUV - 64, dstUV, 128}, {48, 96, srcUV, dstUV - 1, 128},  {48, 96, srcUV, dstUV, 0},
            {1, 96, srcUV, dstUV, 128},       {48, 95, srcUV, 128 * 95, 128},   {48, 96, srcUV, dstUV, 127},
        };
        std::memset(dst.y(), 0x42, dst.buf.size());
        LogCapture log;
        for (const auto &r : rows) {
            EXPECT_EQ(gpu_->LanzcosGPU(src.y(), dst.y(), 64, r.sh, 64, r.srcUV, r.dw, r.dh, 128, r.dstUV, a),
                      RC_InvalidArgument)
                << r.sh << " " << r.dh << " " << r.srcUV << " " << r.dstUV << " " << r.dw;
        }
        EXPECT_EQ(log.Count("invalid frame"), sizeof(rows) / sizeof(rows[0])) << log.Dump();
        // Refused calls must leave the destination untouched, so the checks have to come before
        // any kernel is enqueued.
        for (size_t i = 0; i < dst.buf.size(); ++i) ASSERT_EQ(dst.y()[i], 0x42) << i;
    }
    // This object never had Init called, so valid arguments still have to end in an error code.
    QuelonGPURGB idle(quelon_test::KernelDir(), campool::Allocator());
    LogCapture log;
    EXPECT_EQ(idle.LanzcosGPU(src.y(), dst.y(), 64, 48, 64, srcUV, 128, 96, 128, dstUV, a), RC_NullPointer);
}

// A failure reported after the kernels were enqueued (a failing flush, a failing finish) comes only once
// they are done: kernels held back by the device profile write nothing after the call has returned.
TEST_F(GpuLanczos, FailuresAfterTheEnqueueWaitForTheKernels)
{
    campool::Nv12Frame src(320, 240, 320, 240);
    FillFrame(src, 8, false);
    const struct {
        const char *setting, *line;
        // A failing flush ends the call after the luma kernel, before chroma is enqueued. A
        // failing finish comes after both kernels, so chroma is complete as well.
        bool chromaRan;
    } cases[] = {
        {"QUELON_CL_FAIL_FLUSH", "clFlush erro = CL_OUT_OF_RESOURCES", false},
        {"QUELON_CL_FAIL_FINISH", "opencl finish failed!", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        PoolLeakCheck leaks;
        Destination dst(640, 480, 640, 0);
        std::memset(dst.y(), 0x5A, dst.buf.size());
        std::vector<uint8_t> want = Expected(src, dst, 0x5A);
        // Without a chroma run, everything from uvOffset on must still hold the fill byte.
        if (!c.chromaRan) std::memset(want.data() + dst.uvOffset, 0x5A, want.size() - dst.uvOffset);
        std::vector<uint8_t> atReturn;
        {
            // Both settings end with this block, so the Finish at the bottom of the loop runs
            // without the injected failure.
            ScopedEnv fail(c.setting, "1");
            ScopedEnv delay("QUELON_CL_KERNEL_DELAY_MS", "150");
            LogCapture log;
            EXPECT_EQ(Upscale(*gpu_, src, dst), RC_Error);
            // The copy is taken at once after the return. Checking only the live buffer later
            // would hide a kernel that finished after the call came back.
            atReturn.assign(dst.y(), dst.y() + dst.buf.size());
            EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
        }
        // Twice the 150 ms delay, long enough for a kernel still held back at the return to write
        // its result and show up in the second comparison.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(FirstDifference(atReturn.data(), want), -1) << "the kernels had not finished at the return";
        EXPECT_EQ(FirstDifference(dst.y(), want), -1);
        // Waits out what the failed call left in the queue, so the next case starts from an idle
        // one.
        EXPECT_EQ(gpu_->opencl().Finish(), 0);
    }
}

}  // namespace
}  // namespace quelon
