// Traces whole frames: Init, a warm-up frame, then --frames frames, with the trace sections of every scope
// written to --out (Chrome trace-event JSON) and each frame's time, network runs and a hash of its output
// printed (the same hash from two builds: the same output bytes). trace_summary.py reads the file.
//   pipeline_trace --out FILE [--mode normal|resize] [--faces N] [--side PX] [--frames K] [--model tiny|host]
//                  [--width W --height H] [--roll DEG (faces turned by -DEG, 0, DEG in turn)]
//                  [--save FILE (the last frame's output NV12)]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_setup.h"
#include "quelon_host/android_host.h"

namespace {

// FNV-1a over the output frame.
uint64_t Hash(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: pipeline_trace --out FILE [--mode normal|resize] [--faces N] [--side PX] [--frames K] "
                 "[--model tiny|host] [--width W --height H] [--roll DEG] [--save FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string out, save, mode = "normal", model = pipeline_bench::kTinyModel;
    int faces = 16, frames = 3, width = 4000, height = 3000;
    float side = 600, roll = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const char *v = argv[++i];
        if (a == "--out") {
            out = v;
        } else if (a == "--mode") {
            mode = v;
        } else if (a == "--faces") {
            faces = std::atoi(v);
        } else if (a == "--side") {
            side = static_cast<float>(std::atof(v));
        } else if (a == "--frames") {
            frames = std::atoi(v);
        } else if (a == "--width") {
            width = std::atoi(v);
        } else if (a == "--height") {
            height = std::atoi(v);
        } else if (a == "--roll") {
            roll = static_cast<float>(std::atof(v));
        } else if (a == "--save") {
            save = v;
        } else if (a == "--model") {
            model = std::strcmp(v, "host") == 0 ? pipeline_bench::kHostModel : pipeline_bench::kTinyModel;
        } else {
            return Usage();
        }
    }
    if (out.empty() || (mode != "normal" && mode != "resize") || faces < 1 || frames < 1 || width < 64 ||
        height < 64) {
        return Usage();
    }
    if (!pipeline_bench::Exists(std::string(QUELON_BENCH_MODEL_DIR) + "/" + model)) {
        std::fprintf(stderr, "pipeline_trace: model %s missing from %s\n", model.c_str(), QUELON_BENCH_MODEL_DIR);
        return 1;
    }
    setenv("OPENCL_LAYERS", QUELON_BENCH_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    setenv("QUELON_TRACE_FILE", out.c_str(), 1);
    quelon_host::SetProperty("vendor.pmu.enable", "1");
    quelon_host::SetProperty("vendor.pmu.with_trace", "1");

    pipeline_bench::Frame frame(pipeline_bench::ConfigFor(QUELON_BENCH_BINARY_DIR, model), width, height, faces, side,
                                mode == "resize", roll);
    pipeline_bench::Times times;
    quelon_host::SetLogSink([&times](int, const std::string &, const std::string &msg) { times.Add(msg); });
    QuelonHandle *h = nullptr;
    if (QuelonInit(&h, &frame.param, sizeof(frame.param)) != 0 || h == nullptr) {
        std::fprintf(stderr, "pipeline_trace: QuelonInit failed\n");
        return 1;
    }
    int rc = QuelonProcess(h, &frame.param, sizeof(frame.param));
    std::printf("frame warm-up: rc %d, output %016llx\n", rc,
                static_cast<unsigned long long>(Hash(frame.out.y(), frame.out.size())));
    for (int f = 0; f < frames && rc == 0; ++f) {
        times.Reset();
        const double cpu0 = pipeline_bench::ProcessCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        rc = QuelonProcess(h, &frame.param, sizeof(frame.param));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = pipeline_bench::ProcessCpuMs() - cpu0;
        double load[1] = {0};
        getloadavg(load, 1);
        std::printf("frame %d: rc %d, %.1f ms, %d network runs %.1f ms, frame / net %.2f, cpu %.0f ms, load %.1f, "
                    "output %016llx\n",
                    f, rc, ms, times.runs, times.npu, times.npu > 0 ? ms / times.npu : 0.0, cpu, load[0],
                    static_cast<unsigned long long>(Hash(frame.out.y(), frame.out.size())));
    }
    QuelonDestroy(&h);
    quelon_host::SetLogSink(nullptr);
    if (!save.empty()) {
        FILE *f = std::fopen(save.c_str(), "wb");
        if (f == nullptr || std::fwrite(frame.out.y(), 1, frame.out.size(), f) != frame.out.size()) rc = 1;
        if (f != nullptr) std::fclose(f);
    }
    return rc == 0 ? 0 : 1;
}
