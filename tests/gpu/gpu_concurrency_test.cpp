// Process on four threads beside a running LanzcosGPU: shared handle, shared cache, results as run alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "campool/campool.h"
#include "gpu/quelon_gpu_rgb.h"
#include "gpu_test_util.h"
#include "util/pool_check.h"
#include "util/no_gpu.h"

namespace quelon {
namespace {

// One warp with buffers of its own, so that jobs running at once share the GPU object but no
// pixels or matrix. serial keeps the bytes of the job's run alone.
struct Job {
    int sw, sh, dw, dh;
    float scale, degrees;
    campool::PoolBuffer src, dst, matrix;
    std::vector<uint8_t> serial;

    Job(int sw_, int sh_, int dw_, int dh_, float s, float d, uint32_t seed)
        : sw(sw_), sh(sh_), dw(dw_), dh(dh_), scale(s), degrees(d),
          src(static_cast<size_t>(sw_) * sh_ * 4, "ConcSrc"), dst(static_cast<size_t>(dw_) * dh_ * 4, "ConcDst"),
          matrix(9 * sizeof(float), "ConcMatrix")
    {
        std::vector<uint8_t> r = quelon_test::RandomBytes(src.size(), seed);
        std::memcpy(src.data(), r.data(), r.size());
        const float a = degrees * 3.14159265f / 180.0f;
        // Row-major, rotation times scale with a shift of (3, -2). The first job, scale 0.5 and 10
        // degrees, gets about 0.492 on the diagonal and 0.087 beside it.
        const float m[9] = {std::cos(a) * scale, -std::sin(a) * scale, 3.0f, std::sin(a) * scale,
                            std::cos(a) * scale, -2.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(matrix.data(), m, sizeof(m));
    }
    GpuProcessParam Param()
    {
        return CompactWarpParam(campool::Allocator(), src.data(), sw, sh, dst.data(), dw, dh, matrix.data());
    }
};

TEST(GpuConcurrency, ProcessOnFourThreadsBesideLanczos)
{
    QUELON_SKIP_WITHOUT_GPU();
    quelon_test::PoolLeakCheck leaks;
    QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
    ASSERT_EQ(gpu.Init(), 0);

    std::vector<std::unique_ptr<Job>> jobs;
    // The sizes, scales and seeds all differ, so a result or setting that strays from one job to
    // another changes the bytes.
    jobs.push_back(std::make_unique<Job>(64, 64, 128, 128, 0.5f, 10.0f, 1));
    jobs.push_back(std::make_unique<Job>(50, 60, 70, 90, 0.7f, -20.0f, 2));
    jobs.push_back(std::make_unique<Job>(96, 80, 64, 64, 1.3f, 5.0f, 3));
    jobs.push_back(std::make_unique<Job>(33, 47, 75, 61, 0.45f, 35.0f, 4));

    campool::Nv12Frame frameIn(320, 240, 320, 240), frameOut(640, 480, 640, 480);
    {
        std::vector<uint8_t> r = quelon_test::RandomBytes(frameIn.size(), 9);
        std::memcpy(frameIn.y(), r.data(), r.size());
    }
    // Serial results first.
    for (auto &j : jobs) {
        // The expected bytes come from the same device and path, so the threaded runs can be
        // compared exactly, with no tolerance for rounding.
        ASSERT_EQ(gpu.Process(j->Param(), false), 0);
        j->serial.assign(j->dst.data(), j->dst.data() + j->dst.size());
    }
    ASSERT_EQ(gpu.LanzcosGPU(frameIn.y(), frameOut.y(), 320, 240, 320, frameIn.uv() - frameIn.y(), 640, 480, 640,
                             frameOut.uv() - frameOut.y(), campool::Allocator()), 0);
    const std::vector<uint8_t> serialFrame(frameOut.y(), frameOut.y() + frameOut.size());

    constexpr int kRounds = 6;
    // The threads only count failures and the main thread checks the sum after the joins. An
    // ASSERT inside a thread's lambda would leave just that lambda.
    std::atomic<int> failures{0};
    // Threads spin on this until all of them exist, so that the first ones do not finish before
    // the last has started.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            // The frame is wiped in each round, or the previous round's correct output would hide
            // a run that wrote nothing.
            std::memset(frameOut.y(), 0, frameOut.size());
            if (gpu.LanzcosGPU(frameIn.y(), frameOut.y(), 320, 240, 320, frameIn.uv() - frameIn.y(), 640, 480, 640,
                             frameOut.uv() - frameOut.y(), campool::Allocator()) != 0 ||
                std::memcmp(frameOut.y(), serialFrame.data(), serialFrame.size()) != 0) {
                ++failures;
            }
        }
    });
    for (auto &j : jobs) {
        // The lambda copies this pointer, because the loop variable j is gone by the time the
        // thread uses the job.
        Job *job = j.get();
        threads.emplace_back([&, job] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                std::memset(job->dst.data(), 0xEE, job->dst.size());
                if (gpu.Process(job->Param(), false) != 0 ||
                    std::memcmp(job->dst.data(), job->serial.data(), job->serial.size()) != 0) {
                    ++failures;
                }
            }
        });
    }
    go = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // With every call returned, no event may still be waiting; this is read before Deinit releases
    // the OpenCL side.
    EXPECT_EQ(gpu.opencl().pendingEvents(), 0u);
    gpu.Deinit();
}

}  // namespace
}  // namespace quelon
