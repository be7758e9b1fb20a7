// Quantisation passes of the NPU run path beside OpenCV doing the same conversion, and whole rectangular runs
// through HandleProcessNPURGBRectangular with the time split into pre-processing, network and post-processing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "campool/campool.h"
#include "diag/debug_flags.h"
#include "nn_adapter_api.h"
#include "npu/npu_run.h"
#include "quelon_host/android_host.h"

namespace {

// These sizes give 256 * 384 * 3 = 294,912 input values; the output doubles both sides and so has
// four times as many, 1,179,648.
constexpr int kInW = 256, kInH = 384;  // the rectangular network's default input
constexpr size_t kIn = static_cast<size_t>(kInW) * kInH * 3;
constexpr size_t kOut = kIn * 4;

// A linear congruential generator with a fixed start, so every call yields the same sequence.
// Unsigned overflow wraps by definition, and the high byte is used because the low bits of such a
// generator repeat quickly.
std::vector<uint8_t> Bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t s = 12345;
    for (auto &b : v) {
        s = s * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(s >> 24);
    }
    return v;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Reports both sides per element pass and the ratio ours / OpenCV.
void SetRatio(benchmark::State &state, double ours, double theirs)
{
    // Both sums cover the whole run, so they are divided by the iteration count: 0.5 s over 1000
    // iterations is 500 us per pass.
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["opencv_us"] = theirs / n * 1e6;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// Bytes to u16 at the network input size; OpenCV does the same scaling with rounding and saturation.
void BM_PreProcess_vs_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    const auto src = Bytes(kIn);
    std::vector<uint16_t> dst(kIn);
    // The conversion works element by element, so one long row serves as well as an image. The
    // const_cast is only for Mat's constructor; the source is not written.
    cv::Mat s(1, static_cast<int>(kIn), CV_8U, const_cast<uint8_t *>(src.data()));
    cv::Mat d(1, static_cast<int>(kIn), CV_16U);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        // Both sides run in the same iteration and so meet the same machine conditions. The
        // benchmark's own time column therefore covers the two together; the counters hold the
        // split.
        const auto t0 = Clock::now();
        quelon::NetPreProcess(dst.data(), src.data(), kIn, 16, 0.0f, 1.0f);
        benchmark::DoNotOptimize(dst.data());
        const auto t1 = Clock::now();
        // The factor is exactly 257, so 1 becomes 257 and 255 becomes 65535 without any fraction
        // to round.
        s.convertTo(d, CV_16U, 65535.0 / 255.0);
        benchmark::DoNotOptimize(d.data);
        const auto t2 = Clock::now();
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
    }
    SetRatio(state, ours, theirs);
}

// Keeps the upper 16 bits of each step, so the values spread over the full u16 range, including
// ones below the zero point.
std::vector<uint16_t> Quantised(size_t n)
{
    std::vector<uint16_t> v(n);
    uint32_t s = 777;
    for (auto &q : v) {
        s = s * 1664525u + 1013904223u;
        q = static_cast<uint16_t>(s >> 16);
    }
    return v;
}

// u16 to bytes at the output size (512 x 768 x 3); OpenCV scales, offsets and saturates (it rounds where we
// truncate). The square twin also writes the saturated difference.
void PostVsOpenCV(benchmark::State &state, bool withDiff, int32_t zeroPoint = 2048, float step = 1.0f / 32768.0f)
{
    cv::setNumThreads(1);
    const auto src = Quantised(kOut);
    const auto image = Bytes(kOut);
    std::vector<uint8_t> dst(kOut);
    std::vector<int8_t> diff(kOut);
    cv::Mat s(1, static_cast<int>(kOut), CV_16U, const_cast<uint16_t *>(src.data()));
    cv::Mat d(1, static_cast<int>(kOut), CV_8U);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (withDiff) {
            quelon::NetPostProcessWithDiff(dst.data(), diff.data(), image.data(), src.data(), zeroPoint, kOut, step);
        } else {
            quelon::NetPostProcess(dst.data(), src.data(), zeroPoint, kOut, step);
        }
        benchmark::DoNotOptimize(dst.data());
        const auto t1 = Clock::now();
        // This is (q - zeroPoint) * step * 255 multiplied out into a scale and an offset. With the
        // defaults, 2048 gives 0, 34816 gives 255 and smaller or larger inputs saturate; 18432
        // gives 127.5, where rounding and truncation part.
        s.convertTo(d, CV_8U, step * 255.0, -static_cast<double>(zeroPoint) * step * 255.0);
        benchmark::DoNotOptimize(d.data);
        const auto t2 = Clock::now();
        ours += Seconds(t0, t1);
        theirs += Seconds(t1, t2);
    }
    SetRatio(state, ours, theirs);
}

void BM_PostProcess_vs_OpenCV(benchmark::State &state) { PostVsOpenCV(state, false); }
// OpenCV's side writes no difference, so this ratio includes the cost of the extra output.
void BM_PostProcessWithDiff_vs_OpenCV(benchmark::State &state) { PostVsOpenCV(state, true); }
// The configured default step; and a step whose bytes no integer line reproduces, which keeps the float rows.
void BM_PostProcess_DefaultStep_vs_OpenCV(benchmark::State &state) { PostVsOpenCV(state, false, 0, 1.5259e-05f); }
// Here 300 maps to 0 and 60300 to 255; inputs above that saturate.
void BM_PostProcess_FloatRows_vs_OpenCV(benchmark::State &state) { PostVsOpenCV(state, false, 300, 1.0f / 60000.0f); }

// Collects the library's [ALGOTIME] lines of one run.
struct StageTimes {
    // Guards the sums, so Add may be called from several threads.
    std::mutex mu;
    double pre = 0, net = 0, post = 0, total = 0;
    void Add(const std::string &msg)
    {
        std::lock_guard<std::mutex> lock(mu);
        char label[64] = {};
        double ms = 0;
        const char *p = std::strstr(msg.c_str(), "[ALGOTIME]");
        // Both fields must parse, otherwise the line is ignored. The width 63 leaves room for the
        // terminator. "[ALGOTIME] netPreprocess cost: 1.5 ms" adds 1.5 to pre.
        if (p == nullptr || std::sscanf(p, "[ALGOTIME] %63s cost: %lf ms", label, &ms) != 2) return;
        const std::string l = label;
        if (l == "netPreprocess") pre += ms;
        if (l == "_ipu_runmodel") net += ms;
        if (l == "netPostprocess") post += ms;
        // The total comes from a log line of its own, not from adding the stages, so the three
        // need not sum to it.
        if (l == "HandleProcessNPU") total += ms;
    }
};

void RunRectangular(benchmark::State &state, const char *file, float step)
{
    const std::string path = std::string(QUELON_NPU_MODEL_DIR) + "/" + file;
    struct stat st;
    // Checked first so that a missing file is reported differently from a model that fails to
    // load.
    if (stat(path.c_str(), &st) != 0) {
        state.SkipWithError("model file missing (the default model needs scripts/setup)");
        return;
    }
    quelon::FaceSrModelInfo info;
    // Only a pointer is stored, so path has to stay alive while info is in use.
    info.modelName = path.c_str();
    info.inputTensorName = "Placeholder";
    info.output0TensorName = "output";
    info.output1TensorName = "lable";
    // Dimensions run batch, channels, width, height; the output's 3 * 512 * 768 elements match
    // kOut.
    const int32_t in[4] = {1, 3, kInW, kInH}, out[4] = {1, 3, 2 * kInW, 2 * kInH}, one[4] = {1, 1, 1, 1};
    std::memcpy(info.inputDims, in, sizeof(in));
    std::memcpy(info.output0Dims, out, sizeof(out));
    std::memcpy(info.output1Dims, one, sizeof(one));
    info.inputTensorNum = 1;
    info.outputTensorNum = 2;
    info.bitwidth = 16;
    info.nnQuantizedStepSize = step;
    info.allocator = campool::Allocator();
    quelon::NpuModelHandle *h = nullptr;
    // Leaving here needs no restoring, as neither the log sink nor the property has been changed
    // yet.
    if (quelon::HandleCreateNPU(&h, path.c_str(), info, true) != 0) {
        state.SkipWithError("model does not load");
        return;
    }
    const auto image = Bytes(kIn);
    std::vector<uint8_t> result(kOut);
    std::vector<int8_t> diff(1);

    StageTimes times;
    // The timing lines are wanted only for this run. The flags are loaded again after each change
    // of the property, here and during cleanup.
    quelon_host::SetProperty("vendor.pmu.enable", "1");
    quelon::LoadDebugFlags();
    // Installed after the model is created, so lines logged during loading are not counted. The
    // lambda refers to the local times, so the old sink must be back before this function returns.
    auto previous = quelon_host::SetLogSink([&times](int, const std::string &, const std::string &msg) {
        times.Add(msg);
    });
    for (auto _ : state) {
        if (quelon::HandleProcessNPURGBRectangular(h, result.data(), diff.data(), image.data(), info, kInW, kInH,
                                                   1.0f, image.size(), result.size()) != 0) {
            // Breaking out rather than returning lets the cleanup below run after a failure as
            // well.
            state.SkipWithError("run failed");
            break;
        }
    }
    quelon_host::SetLogSink(previous);
    quelon_host::SetProperty("vendor.pmu.enable", "");
    quelon::LoadDebugFlags();
    quelon::HandleDestroyNPU(h);
    const double n = static_cast<double>(state.iterations());
    // Averages per iteration, since the sums run over the whole loop.
    state.counters["pre_ms"] = times.pre / n;
    state.counters["net_ms"] = times.net / n;
    state.counters["post_ms"] = times.post / n;
    state.counters["run_ms"] = times.total / n;
}

void BM_RectRun_TestModel(benchmark::State &state) { RunRectangular(state, "test_rect_face_256x384.onnx", 1.0f / 32768.0f); }
void BM_RectRun_DefaultModel(benchmark::State &state) { RunRectangular(state, "esrgan_slim_x2.onnx", 1.5259e-05f); }

}  // namespace

BENCHMARK(BM_PreProcess_vs_OpenCV);
BENCHMARK(BM_PostProcess_vs_OpenCV);
BENCHMARK(BM_PostProcessWithDiff_vs_OpenCV);
BENCHMARK(BM_PostProcess_DefaultStep_vs_OpenCV);
BENCHMARK(BM_PostProcess_FloatRows_vs_OpenCV);
// Wall-clock time is used because CPU time of the calling thread would miss work done on other
// threads.
BENCHMARK(BM_RectRun_TestModel)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count replaces the library's own search for an iteration number.
BENCHMARK(BM_RectRun_DefaultModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
