// QuelonProcess on whole frames, with the time the NPU stand-in spends in its runs reported beside the
// frame time: with the faces chained, the frame should take little more than the network runs plus one
// face's preparation. The sum of the per-face times shows how much of the work overlapped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench_records.h"
#include "campool/campool.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"

namespace {

// The [ALGOTIME] lines of the runs in flight: network runs and whole faces.
struct Times {
    std::mutex mu;
    double npu = 0, faces = 0;
    int runs = 0;
    void Add(const std::string &msg)
    {
        const char *p = std::strstr(msg.c_str(), "[ALGOTIME]");
        char label[64] = {};
        double ms = 0;
        if (p == nullptr || std::sscanf(p, "[ALGOTIME] %63s cost: %lf ms", label, &ms) != 2) return;
        std::lock_guard<std::mutex> lock(mu);
        if (std::strcmp(label, "_ipu_runmodel") == 0) {
            npu += ms;
            ++runs;
        } else if (std::strcmp(label, "Quelon") == 0) {
            faces += ms;
        }
    }
};

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The build's host configuration, or a copy of it pointed at another model of the build.
std::string ConfigFor(const std::string &model)
{
    const std::string host = std::string(QUELON_BENCH_BINARY_DIR) + "/config";
    if (model == "esrgan_slim_x2.onnx") return host;
    const std::string dir = std::string(QUELON_BENCH_BINARY_DIR) + "/bench/pipeline/config-" + model;
    mkdir(dir.c_str(), 0755);
    std::string error;
    // The test models quantise their output with a step of 2^-15.
    if (!campool::WriteConfig(host + "/quelon_config.xml", dir + "/quelon_config.xml",
                              {{"srModelName", model}, {"nnQuantizedStepSize", "3.0517578125e-05"}}, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    return dir;
}

// Textured luma and chroma, which the blur gate takes for sharp.
void Fill(uint8_t *data, size_t size)
{
    uint32_t s = 99;
    for (size_t i = 0; i < size; ++i) {
        s = s * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(100 + ((s >> 24) % 56));
    }
}

// count faces of 320 x 320 on a grid over the frame, with credible landmarks.
std::vector<QuelonFaceInfo> Faces(int count, int width, int height)
{
    int perRow = 1;
    while (perRow * perRow < count) ++perRow;
    const int rows = (count + perRow - 1) / perRow;
    std::vector<QuelonFaceInfo> faces;
    for (int i = 0; i < count; ++i) {
        const float w = 320, x = (i % perRow + 0.5f) * width / perRow - w / 2,
                    y = (i / perRow + 0.5f) * height / rows - w / 2;
        faces.push_back(campool::FaceRecord(x, y, w, w));
    }
    return faces;
}

// One frame per iteration through QuelonProcess; Init and Destroy stay outside the timing.
void RunFrame(benchmark::State &state, const char *model, bool resize, int width, int height)
{
    const int count = static_cast<int>(state.range(0));
    if (!Exists(std::string(QUELON_BENCH_MODEL_DIR) + "/" + model)) {
        state.SkipWithError("model file missing (the default model needs scripts/setup)");
        return;
    }
    const std::string cfg = ConfigFor(model);
    const int ow = resize ? 2 * width : width, oh = resize ? 2 * height : height;
    campool::Nv12Frame in(width, height, width, height), out(ow, oh, ow, oh);
    Fill(in.y(), in.size());
    Fill(out.y(), out.size());
    std::vector<QuelonFaceInfo> faces = Faces(count, width, height);

    QuelonParam p = BenchParam(cfg, in, out, faces.data(), count, resize);

    Times times;
    quelon_host::SetProperty("vendor.pmu.enable", "1");
    auto previous = quelon_host::SetLogSink([&times](int, const std::string &, const std::string &msg) {
        times.Add(msg);
    });
    QuelonHandle *h = nullptr;
    if (QuelonInit(&h, &p, sizeof(p)) != 0 || h == nullptr) {
        quelon_host::SetLogSink(previous);
        state.SkipWithError("QuelonInit failed");
        return;
    }
    // A first frame outside the timing: the OpenCL and network caches are warm from here on.
    const int32_t warm = QuelonProcess(h, &p, sizeof(p));
    {
        std::lock_guard<std::mutex> lock(times.mu);
        times.npu = times.faces = 0;
        times.runs = 0;
    }
    int32_t rc = warm;
    double frameMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rc = QuelonProcess(h, &p, sizeof(p));
        frameMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) break;
    }
    QuelonDestroy(&h);
    quelon_host::SetLogSink(previous);
    quelon_host::SetProperty("vendor.pmu.enable", "");
    if (rc != 0) {
        state.SkipWithError("QuelonProcess failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["faces"] = count;
    state.counters["npu_ms"] = times.npu / n;
    state.counters["npu_runs"] = times.runs / n;
    state.counters["faces_sum_ms"] = times.faces / n;
    // Share of the frame during which the NPU ran: near 1 when the rest hides behind the network runs.
    state.counters["npu_share"] = frameMs > 0 ? times.npu / frameMs : 0;
    state.SetLabel(model);
}

void BM_Normal_4000x3000_DefaultModel(benchmark::State &s) { RunFrame(s, "esrgan_slim_x2.onnx", false, 4000, 3000); }
void BM_Normal_4000x3000_TestModel(benchmark::State &s) { RunFrame(s, "test_rect_face_256x384.onnx", false, 4000, 3000); }
void BM_Resize_2000x1504_DefaultModel(benchmark::State &s) { RunFrame(s, "esrgan_slim_x2.onnx", true, 2000, 1504); }
void BM_Resize_2000x1504_TestModel(benchmark::State &s) { RunFrame(s, "test_rect_face_256x384.onnx", true, 2000, 1504); }

BENCHMARK(BM_Normal_4000x3000_DefaultModel)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Normal_4000x3000_TestModel)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resize_2000x1504_DefaultModel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resize_2000x1504_TestModel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output, then for the test network the 16-face frame against the ideal of a chained pipeline: its
// network runs one after the other plus one face's preparation (the 1-face frame without its network run).
class ChainReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            frame_[name] = r.GetAdjustedRealTime();
            auto npu = r.counters.find("npu_ms");
            if (npu != r.counters.end()) npu_[name] = npu->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char *bench : {"BM_Normal_4000x3000_TestModel", "BM_Normal_4000x3000_DefaultModel"}) {
            const std::string one = std::string(bench) + "/1", many = std::string(bench) + "/16";
            if (frame_.count(one) == 0 || frame_.count(many) == 0 || npu_.count(one) == 0 || npu_.count(many) == 0)
                continue;
            const double prep = frame_[one] - npu_[one];
            const double ideal = npu_[many] + prep;
            std::printf("ratio %s: 16-face frame / (its network runs + one face's preparation) = %.2f "
                        "(%.1f / (%.1f + %.1f) ms); with 16 lone network runs instead: %.2f\n",
                        bench, ideal > 0 ? frame_[many] / ideal : 0.0, frame_[many], npu_[many], prep,
                        frame_[many] / (16 * npu_[one] + prep));
        }
    }

private:
    std::map<std::string, double> frame_, npu_;
};

}  // namespace

int main(int argc, char **argv)
{
    // The host's OpenCL needs the device profile to show the phone's GPU.
    setenv("OPENCL_LAYERS", QUELON_BENCH_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    benchmark::Initialize(&argc, argv);
    ChainReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
