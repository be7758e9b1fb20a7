// GPU pipeline speed: LanzcosGPU beside cv::resize INTER_CUBIC of the same planes, Process beside
// cv::warpPerspective of the same RGBA face; prints ours/theirs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "campool/campool.h"
#include "diag/debug_flags.h"
#include "gpu/quelon_gpu_rgb.h"

namespace {

quelon::QuelonGPURGB *Gpu()
{
    static quelon::QuelonGPURGB *gpu = [] {
        auto *g = new quelon::QuelonGPURGB(QUELON_KERNEL_DIR, campool::Allocator());
        if (g->Init() != 0) {
            std::fprintf(stderr, "GPU pipeline did not initialise\n");
            std::exit(1);
        }
        return g;
    }();
    return gpu;
}

void FillNoise(uint8_t *p, size_t n, uint32_t seed)
{
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        p[i] = static_cast<uint8_t>(((s >> 24) + (i % 251)) & 255);
    }
}

void BM_LanzcosGPU(benchmark::State &state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    campool::Nv12Frame src(w, h, w, h), dst(2 * w, 2 * h, 2 * w, 2 * h);
    FillNoise(src.y(), src.size(), 7);
    for (auto _ : state) {
        if (Gpu()->LanzcosGPU(src.y(), dst.y(), w, h, w, int64_t{w} * h, 2 * w, 2 * h, 2 * w, int64_t{4} * w * h,
                              campool::Allocator()) != 0) {
            state.SkipWithError("LanzcosGPU failed");
            break;
        }
        benchmark::DoNotOptimize(dst.y());
    }
}

void BM_CvResizeCubic(benchmark::State &state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    campool::Nv12Frame src(w, h, w, h), dst(2 * w, 2 * h, 2 * w, 2 * h);
    FillNoise(src.y(), src.size(), 7);
    cv::Mat sy(h, w, CV_8UC1, src.y()), suv(h / 2, w / 2, CV_8UC2, src.uv());
    cv::Mat dy(2 * h, 2 * w, CV_8UC1, dst.y()), duv(h, w, CV_8UC2, dst.uv());
    for (auto _ : state) {
        cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_CUBIC);
        cv::resize(suv, duv, duv.size(), 0, 0, cv::INTER_CUBIC);
        benchmark::DoNotOptimize(dst.y());
    }
}

// Face warp: scale and slight rotation of a 600 x 800 face into the 512 x 768 network frame.
void FaceMatrix(float m[9])
{
    const float a = 4.0f * 3.14159265f / 180.0f, s = 1.1f;
    const float v[9] = {std::cos(a) * s, -std::sin(a) * s, 20.0f, std::sin(a) * s, std::cos(a) * s, 10.0f, 0, 0, 1};
    std::memcpy(m, v, sizeof(v));
}

void BM_GpuProcess(benchmark::State &state)
{
    const int sw = 600, sh = 800, dw = 512, dh = 768;
    campool::PoolBuffer src(static_cast<size_t>(sw) * sh * 4, "bench"), dst(static_cast<size_t>(dw) * dh * 4, "bench"),
        matrix(36, "bench");
    FillNoise(src.data(), src.size(), 3);
    FaceMatrix(reinterpret_cast<float *>(matrix.data()));
    quelon::GpuProcessParam p;
    p.dstIbuf = dst.ibuf();
    p.srcIbuf = src.ibuf();
    p.srcData = src.data();
    p.dstData = dst.data();
    p.srcWidth = sw;
    p.srcHeight = sh;
    p.srcStride = sw;
    p.dstWidth = dw;
    p.dstHeight = dh;
    p.dstStride = dw;
    p.matrixIbuf = matrix.ibuf();
    for (auto _ : state) {
        if (Gpu()->Process(p, false) != 0) {
            state.SkipWithError("Process failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_CvWarpPerspective(benchmark::State &state)
{
    const int sw = 600, sh = 800, dw = 512, dh = 768;
    std::vector<uint8_t> s(static_cast<size_t>(sw) * sh * 4), d(static_cast<size_t>(dw) * dh * 4);
    FillNoise(s.data(), s.size(), 3);
    float m[9];
    FaceMatrix(m);
    cv::Mat src(sh, sw, CV_8UC4, s.data()), dst(dh, dw, CV_8UC4, d.data());
    cv::Mat mat(3, 3, CV_32F, m);
    for (auto _ : state) {
        cv::warpPerspective(src, dst, mat, dst.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(d.data());
    }
}

BENCHMARK(BM_LanzcosGPU)->Args({2000, 1500})->Args({4000, 3000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvResizeCubic)->Args({2000, 1500})->Args({4000, 3000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvWarpPerspective)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output plus the ours/theirs ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions the median stands for the benchmark.
        for (const auto &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            times_[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char *pairs[][2] = {
            {"BM_LanzcosGPU/2000/1500/real_time", "BM_CvResizeCubic/2000/1500/real_time"},
            {"BM_LanzcosGPU/4000/3000/real_time", "BM_CvResizeCubic/4000/3000/real_time"},
            {"BM_GpuProcess/real_time", "BM_CvWarpPerspective/real_time"},
        };
        for (const auto &p : pairs) {
            auto a = times_.find(p[0]), b = times_.find(p[1]);
            if (a != times_.end() && b != times_.end() && b->second > 0) {
                std::printf("ratio %-36s / %-40s = %.2f\n", p[0], p[1], a->second / b->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv)
{
    // The host's OpenCL needs the device profile to show the phone's GPU.
    setenv("OPENCL_LAYERS", QUELON_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    // Timing lines and trace sections follow the debug properties, as in the library's Init.
    quelon::LoadDebugFlags();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
