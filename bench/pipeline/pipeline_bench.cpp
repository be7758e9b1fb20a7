// QuelonProcess on whole 4000 x 3000 frames with 600 px faces, normal and resize mode, 1, 4 and 16 faces, with
// the time the NPU stand-in spends in its runs (the sum of the network runs, Σnet) reported beside the frame
// time. The library keeps up with the NPU when the frame takes little more than Σnet: the ratio frame / Σnet of
// the medians ends the output, with the load average before and after.
//
// Defaults: 5 repetitions, random interleaving of the benchmarks' repetitions, medians only (later flags win).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "frame_setup.h"
#include "quelon_host/android_host.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;
constexpr float kFaceSide = 600;

// One frame per iteration through QuelonProcess; Init, a warm-up frame and Destroy stay outside the timing.
void RunFrame(benchmark::State &state, const char *model, bool resize)
{
    const int count = static_cast<int>(state.range(0));
    if (!pipeline_bench::Exists(std::string(QUELON_BENCH_MODEL_DIR) + "/" + model)) {
        state.SkipWithError("model file missing (the default model needs scripts/setup)");
        return;
    }
    pipeline_bench::Frame frame(pipeline_bench::ConfigFor(QUELON_BENCH_BINARY_DIR, model), kWidth, kHeight, count,
                                kFaceSide, resize);
    pipeline_bench::Times times;
    quelon_host::SetProperty("vendor.pmu.enable", "1");
    auto previous = quelon_host::SetLogSink([&times](int, const std::string &, const std::string &msg) {
        times.Add(msg);
    });
    QuelonHandle *h = nullptr;
    if (QuelonInit(&h, &frame.param, sizeof(frame.param)) != 0 || h == nullptr) {
        quelon_host::SetLogSink(previous);
        state.SkipWithError("QuelonInit failed");
        return;
    }
    // A first frame outside the timing: the OpenCL and network caches are warm from here on.
    int32_t rc = QuelonProcess(h, &frame.param, sizeof(frame.param));
    times.Reset();
    double frameMs = 0;
    const double cpu0 = pipeline_bench::ProcessCpuMs();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rc = QuelonProcess(h, &frame.param, sizeof(frame.param));
        frameMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) break;
    }
    const double cpuMs = pipeline_bench::ProcessCpuMs() - cpu0;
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
    state.counters["frame_net"] = times.npu > 0 ? frameMs / times.npu : 0;
    // CPU time of all the process's threads per frame (host OpenCL, network, framework workers): the work,
    // which the machine's load does not change much.
    state.counters["cpu_ms"] = cpuMs / n;
    state.SetLabel(model);
}

struct Series {
    const char *name;
    const char *model;
    const char *net;  // short name of the network in the table
    bool resize;
};

const Series kSeries[] = {
    {"Normal_4000x3000_TinyNet", pipeline_bench::kTinyModel, "tiny", false},
    {"Resize_4000x3000_TinyNet", pipeline_bench::kTinyModel, "tiny", true},
    {"Normal_4000x3000_HostNet", pipeline_bench::kHostModel, "host", false},
    {"Resize_4000x3000_HostNet", pipeline_bench::kHostModel, "host", true},
};
const int kFaceCounts[] = {1, 4, 16};

// The goals for frame / Σnet; 0 where none is set.
double Goal(const Series &s, int faces)
{
    if (std::strcmp(s.net, "host") == 0) return 1.05;
    if (!s.resize) return faces == 1 ? 2.0 : (faces == 16 ? 1.3 : 0.0);
    return faces == 16 ? 1.6 : 0.0;
}

double Load()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Console output, then frame / Σnet of the medians for every series and face count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(double loadBefore) : loadBefore_(loadBefore) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            if (median || medians_.count(name) == 0) {
                reps_[name] = median ? static_cast<int>(r.repetitions) : 1;
                auto npu = r.counters.find("npu_ms"), cpu = r.counters.find("cpu_ms");
                medians_[name] = {r.GetAdjustedRealTime(), npu != r.counters.end() ? npu->second.value : 0.0,
                                  cpu != r.counters.end() ? cpu->second.value : 0.0};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nframe / sum of network runs (medians; cpu: CPU time of all threads per frame; load average %.1f "
                    "before, %.1f after, %d cores)\n",
                    loadBefore_, Load(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
        std::printf("%-5s %-7s %5s %10s %10s %7s %8s %10s %5s\n", "net", "mode", "faces", "frame ms", "net ms", "ratio",
                    "goal", "cpu ms", "reps");
        for (const Series &s : kSeries) {
            for (int faces : kFaceCounts) {
                const std::string name = std::string(s.name) + "/" + std::to_string(faces);
                auto it = medians_.find(name);
                if (it == medians_.end()) continue;
                const double frame = it->second.frame, net = it->second.net, goal = Goal(s, faces);
                char goalText[16] = "-";
                if (goal > 0) std::snprintf(goalText, sizeof(goalText), "<= %.2f", goal);
                std::printf("%-5s %-7s %5d %10.1f %10.1f %7.2f %8s %10.0f %5d\n", s.net, s.resize ? "resize" : "normal",
                            faces, frame, net, net > 0 ? frame / net : 0.0, goalText, it->second.cpu, reps_[name]);
            }
        }
    }

private:
    double loadBefore_;
    struct Medians {
        double frame, net, cpu;  // ms: frame, sum of network runs, CPU time of the process
    };
    std::map<std::string, Medians> medians_;
    std::map<std::string, int> reps_;
};

}  // namespace

int main(int argc, char **argv)
{
    // The host's OpenCL needs the device profile to show the phone's GPU.
    setenv("OPENCL_LAYERS", QUELON_BENCH_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    for (const Series &s : kSeries) {
        auto *b = benchmark::RegisterBenchmark(s.name, RunFrame, s.model, s.resize);
        for (int faces : kFaceCounts) b->Arg(faces);
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    std::vector<char *> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=5", interleave[] = "--benchmark_enable_random_interleaving=true",
                aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {reps, interleave, aggregates});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter(Load());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
