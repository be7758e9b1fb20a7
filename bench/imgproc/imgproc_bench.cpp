// CPU image kernels beside OpenCV and libyuv on the same inputs, single-threaded; prints ours/theirs.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "campool/campool.h"
#include "core/color_convert.h"
#include "core/warp_cpu.h"
#include "imgproc/blur_detection.h"
#include "imgproc/gauss_filter.h"
#include "imgproc/resize.h"
#include "quelon_host/android_host.h"

namespace {

// The seed fixes the whole sequence, so two benchmarks that ask for the same size and seed work on
// identical bytes.
std::vector<uint8_t> Noise(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng() >> 24);
    }
    return v;
}

// A face-like image: smooth shapes plus a little noise, so the kernels see realistic data.
std::vector<uint8_t> Face(int w, int h, int cn, uint32_t seed)
{
    // The noise is written first and then read back byte by byte as the small disturbance of the
    // shape, so no second buffer is needed.
    std::vector<uint8_t> v = Noise(static_cast<size_t>(w) * h * cn, seed);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * cn; ++x) {
            // x counts bytes, not pixels, so with three channels the neighbouring samples of one
            // pixel differ slightly in phase. The base stays within 68..188.
            const int base = 128 + static_cast<int>(60.0 * std::sin(x * 0.02) * std::cos(y * 0.015));
            uint8_t &p = v[static_cast<size_t>(y) * w * cn + x];
            // The top four bits give 0..15, shifted to -8..7: a noise byte of 200 on a base of 128
            // becomes 128 + 12 - 8 = 132.
            p = static_cast<uint8_t>(std::min(255, std::max(0, base + (p >> 4) - 8)));
        }
    }
    return v;
}

// ---- Gaussian -------------------------------------------------------------------------------------------
// Arguments: side, kernel size, sigma in tenths (0: the size's default kernel).
void BM_GaussOurs(benchmark::State &st)
{
    const int side = static_cast<int>(st.range(0)), k = static_cast<int>(st.range(1));
    // Benchmark arguments are integers, hence the tenths: 2 becomes a sigma of 0.2.
    const float sigma = static_cast<float>(st.range(2)) / 10.0f;
    const auto src = Face(side, side, 1, 1);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : st) {
        quelon::GaussFilterGrayUcharOpt(dst.data(), src.data(), side, side, side, side, k, sigma);
        benchmark::DoNotOptimize(dst.data());
    }
}
void BM_GaussOpenCV(benchmark::State &st)
{
    const int side = static_cast<int>(st.range(0)), k = static_cast<int>(st.range(1));
    const double sigma = static_cast<double>(st.range(2)) / 10.0;
    auto data = Face(side, side, 1, 1);
    // The Mat only wraps the vector's memory, so data must outlive it. dst already has the right
    // size and type, which keeps an allocation out of the timed loop.
    cv::Mat src(side, side, CV_8UC1, data.data()), dst(side, side, CV_8UC1);
    for (auto _ : st) {
        // With a sigma of 0 OpenCV derives one from the kernel size.
        cv::GaussianBlur(src, dst, cv::Size(k, k), sigma, sigma, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- Resize ---------------------------------------------------------------------------------------------
// Args: srcW, srcH, dstW, dstH, method.
void BM_ResizeOurs(benchmark::State &st)
{
    const int sw = static_cast<int>(st.range(0)), sh = static_cast<int>(st.range(1));
    const int dw = static_cast<int>(st.range(2)), dh = static_cast<int>(st.range(3));
    const auto src = Face(sw, sh, 1, 2);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh);
    for (auto _ : st) {
        quelon::ResizeImg(src.data(), dst.data(), 1, sw, sh, dw, dh, static_cast<int32_t>(st.range(4)));
        benchmark::DoNotOptimize(dst.data());
    }
}
void BM_ResizeOpenCV(benchmark::State &st)
{
    const int sw = static_cast<int>(st.range(0)), sh = static_cast<int>(st.range(1));
    const int dw = static_cast<int>(st.range(2)), dh = static_cast<int>(st.range(3));
    auto data = Face(sw, sh, 1, 2);
    // Mat takes rows before columns, so height comes first here, while the arguments and cv::Size
    // put width first.
    cv::Mat src(sh, sw, CV_8UC1, data.data()), dst(dh, dw, CV_8UC1);
    // Method 1 is paired with area averaging; the other method value registered below, 0, is
    // paired with bilinear.
    const int interp = st.range(4) == 1 ? cv::INTER_AREA : cv::INTER_LINEAR;
    for (auto _ : st) {
        cv::resize(src, dst, cv::Size(dw, dh), 0, 0, interp);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- Colour ---------------------------------------------------------------------------------------------
constexpr int kCw = 1000, kCh = 1200;

void BM_NV12ToRGBOurs(benchmark::State &st)
{
    // NV12 is treated as one grey image of 1000 x 1800: 1200 luma rows followed by 600 rows of
    // interleaved chroma.
    const auto nv12 = Face(kCw, kCh * 3 / 2, 1, 3);
    std::vector<uint8_t> rgb(static_cast<size_t>(kCw) * kCh * 3);
    for (auto _ : st) {
        quelon::NV12ToRGB(rgb.data(), nv12.data(), kCw, kCh);
        benchmark::DoNotOptimize(rgb.data());
    }
}
void BM_NV12ToRGBLibyuv(benchmark::State &st)
{
    // Chroma starts 1000 * 1200 = 1,200,000 bytes in. One of its rows holds 500 two-byte pairs, so
    // both planes use a stride of kCw.
    const auto nv12 = Face(kCw, kCh * 3 / 2, 1, 3);
    std::vector<uint8_t> rgb(static_cast<size_t>(kCw) * kCh * 3);
    for (auto _ : st) {
        // RAW is R, G, B in memory order, the layout produced here.
        libyuv::NV12ToRAW(nv12.data(), kCw, nv12.data() + kCw * kCh, kCw, rgb.data(), kCw * 3, kCw, kCh);
        benchmark::DoNotOptimize(rgb.data());
    }
}
void BM_NV12ToRGBOpenCV(benchmark::State &st)
{
    auto nv12 = Face(kCw, kCh * 3 / 2, 1, 3);
    // OpenCV expects both planes in a single one-channel Mat, so the source has 1800 rows and the
    // result two thirds of that, 1200.
    cv::Mat src(kCh * 3 / 2, kCw, CV_8UC1, nv12.data()), dst(kCh, kCw, CV_8UC3);
    for (auto _ : st) {
        cv::cvtColor(src, dst, cv::COLOR_YUV2RGB_NV12);
        benchmark::DoNotOptimize(dst.data);
    }
}
void BM_RGBToNV12Ours(benchmark::State &st)
{
    const auto rgb = Face(kCw, kCh, 3, 4);
    std::vector<uint8_t> nv12(static_cast<size_t>(kCw) * kCh * 3 / 2);
    for (auto _ : st) {
        quelon::RGBToNV12(nv12.data(), rgb.data(), kCw, kCh);
        benchmark::DoNotOptimize(nv12.data());
    }
}
void BM_RGBToNV12Libyuv(benchmark::State &st)
{
    // This libyuv has no RAW-to-NV12 call: RAW to I420, then the chroma planes merged into NV12.
    const auto rgb = Face(kCw, kCh, 3, 4);
    // Each chroma plane has 500 * 1200 / 2 = 300,000 bytes; interleaved, the two fill the 600,000
    // bytes behind the luma.
    std::vector<uint8_t> nv12(static_cast<size_t>(kCw) * kCh * 3 / 2), u(kCw / 2 * kCh / 2), v(u.size());
    for (auto _ : st) {
        // Luma goes straight to its final place in nv12, so only the chroma needs a second pass.
        libyuv::RAWToI420(rgb.data(), kCw * 3, nv12.data(), kCw, u.data(), kCw / 2, v.data(), kCw / 2, kCw, kCh);
        // Must follow the conversion, which fills u and v. The width counts pairs (500), while the
        // destination stride counts bytes (1000). Both calls are timed, as together they do the
        // job of the single call above.
        libyuv::MergeUVPlane(u.data(), kCw / 2, v.data(), kCw / 2, nv12.data() + kCw * kCh, kCw, kCw / 2, kCh / 2);
        benchmark::DoNotOptimize(nv12.data());
    }
}
void BM_RGBToNV12OpenCV(benchmark::State &st)
{
    // OpenCV 4.6 converts RGB to planar I420 only.
    auto rgb = Face(kCw, kCh, 3, 4);
    // The buffer size equals that of NV12, but the chroma stays in separate planes, so this peer's
    // time contains no interleaving.
    cv::Mat src(kCh, kCw, CV_8UC3, rgb.data()), dst(kCh * 3 / 2, kCw, CV_8UC1);
    for (auto _ : st) {
        cv::cvtColor(src, dst, cv::COLOR_RGB2YUV_I420);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- Warp -----------------------------------------------------------------------------------------------
// A 600 x 800 face sampled from a 512 x 768 frame: scale, a small rotation and a shift.
const float kWarpM[9] = {0.84f, -0.06f, 30.0f, 0.07f, 0.9f, 12.0f, 0.0f, 0.0f, 1.0f};

void BM_WarpOurs(benchmark::State &st)
{
    const auto src = Face(512, 768, 1, 5);
    // Cleared once, before timing; later iterations write over the result of the earlier ones.
    std::vector<uint8_t> dst(600 * 800, 0);
    for (auto _ : st) {
        quelon::WarpImgDstWh(dst.data(), src.data(), 600, 800, 512, 768, kWarpM);
        benchmark::DoNotOptimize(dst.data());
    }
}
void BM_WarpOpenCV(benchmark::State &st)
{
    auto data = Face(512, 768, 1, 5);
    // Starting from zero matters with the transparent border below: pixels that map outside the
    // source are left as they are, and so stay black as long as nothing else writes them.
    cv::Mat src(768, 512, CV_8UC1, data.data()), dst(800, 600, CV_8UC1, cv::Scalar(0));
    // Mat wants a non-const pointer, but the matrix is only read.
    cv::Mat m(3, 3, CV_32F, const_cast<float *>(kWarpM));
    for (auto _ : st) {
        // WARP_INVERSE_MAP says the matrix already leads from destination to source; without it
        // OpenCV would invert it first. Destination (0, 0) reads source (30, 12), while (599, 0)
        // lands at x = 0.84 * 599 + 30 = 533.16, beyond the 512 columns, so the border path is
        // exercised too.
        cv::warpPerspective(src, dst, m, dst.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_TRANSPARENT);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- Blur score -----------------------------------------------------------------------------------------
void BM_BlurDetection(benchmark::State &st)
{
    campool::Nv12Frame frame(1280, 960, 1280, 960);
    const auto face = Face(1280, 960, 1, 6);
    // A single copy works because the frame's stride equals its width; a padded frame would need
    // one copy per row. Only luma is filled, since the score is taken from that plane alone.
    std::memcpy(frame.y(), face.data(), face.size());
    const quelon::ImagePlane luma{frame.y(), 1280, 960, 1280};
    float score = 0.0f;
    for (auto _ : st) {
        benchmark::DoNotOptimize(quelon::ImageBlurringDetection(luma, campool::Allocator(), 300, 200, 600, 600, 250,
                                                                false, 0.1f, &score));
    }
}

// Names follow the pattern kernel/who, which RatioReporter takes apart. For a ratio to appear, the
// kernel part and the arguments must be identical on both sides, and the library's own run must be
// called exactly "ours".
void Register()
{
    for (int side : {1024, 250}) {
        for (int k : {3, 5, 7}) {
            benchmark::RegisterBenchmark("Gauss/ours", BM_GaussOurs)->Args({side, k, 0});
            benchmark::RegisterBenchmark("Gauss/opencv", BM_GaussOpenCV)->Args({side, k, 0});
        }
    }
    // The output blur of a normal-mode face at its default sigma: a kernel of one tap.
    benchmark::RegisterBenchmark("Gauss/ours", BM_GaussOurs)->Args({1200, 3, 2});
    benchmark::RegisterBenchmark("Gauss/opencv", BM_GaussOpenCV)->Args({1200, 3, 2});
    // The last number is the method. The bilinear cases shrink by 2.4 and stretch only the height;
    // the area cases both shrink by a whole factor of 4.
    const std::vector<std::vector<int64_t>> resizes = {
        {600, 600, 250, 250, 0}, {512, 512, 512, 768, 0}, {1024, 1024, 256, 256, 1}, {600, 600, 150, 150, 1}};
    for (const auto &r : resizes) {
        benchmark::RegisterBenchmark("Resize/ours", BM_ResizeOurs)->Args(r);
        benchmark::RegisterBenchmark("Resize/opencv", BM_ResizeOpenCV)->Args(r);
    }
    // Without arguments the reporter pairs these by kernel name alone, so one "ours" entry yields
    // a table row for libyuv and another for OpenCV.
    benchmark::RegisterBenchmark("NV12ToRGB/ours", BM_NV12ToRGBOurs);
    benchmark::RegisterBenchmark("NV12ToRGB/libyuv", BM_NV12ToRGBLibyuv);
    benchmark::RegisterBenchmark("NV12ToRGB/opencv", BM_NV12ToRGBOpenCV);
    benchmark::RegisterBenchmark("RGBToNV12/ours", BM_RGBToNV12Ours);
    benchmark::RegisterBenchmark("RGBToNV12/libyuv", BM_RGBToNV12Libyuv);
    benchmark::RegisterBenchmark("RGBToNV12/opencv", BM_RGBToNV12OpenCV);
    benchmark::RegisterBenchmark("Warp/ours", BM_WarpOurs);
    benchmark::RegisterBenchmark("Warp/opencv", BM_WarpOpenCV);
    // The unit also sets the scale of the time the reporter stores, which is why its row for a
    // kernel without a peer is labelled in milliseconds.
    benchmark::RegisterBenchmark("BlurDetection/ours", BM_BlurDetection)->Unit(benchmark::kMillisecond);
}

// Keeps the fastest repetition of each run and prints ours/peer for every peer run with the same arguments
// (the minimum is the figure least disturbed by other work on the machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            // Aggregates such as mean or standard deviation arrive as runs too; letting them into
            // the minimum would spoil it.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            const std::string name = r.benchmark_name();
            const size_t slash = name.find('/');
            const size_t next = name.find('/', slash + 1);
            // "Gauss/ours/1024/3/0" has slashes at 5 and 10, giving "Gauss", "ours" and
            // "/1024/3/0". "Warp/ours" has no second slash, so its arguments are empty.
            Entry e{name.substr(0, slash), name.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1),
                    next == std::string::npos ? "" : name.substr(next), r.GetAdjustedRealTime()};
            bool merged = false;
            // Repetitions of one run share all three strings and collapse into one entry holding
            // the smallest time.
            for (auto &old : entries_) {
                if (old.kernel == e.kernel && old.who == e.who && old.args == e.args) {
                    old.time = std::min(old.time, e.time);
                    merged = true;
                }
            }
            if (!merged) {
                entries_.push_back(e);
            }
        }
    }
    // The table waits until the end because only then are all repetitions in and the minima final.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Arguments compare as text, so "/1024/3/0" comes before "/250/3/0". The stable sort keeps
        // peers with equal keys in the order they first reported.
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) {
            return a.kernel != b.kernel ? a.kernel < b.kernel : a.args < b.args;
        });
        std::printf("\n%-16s %-26s %-8s %12s %12s %8s\n", "kernel", "args", "peer", "ours ns", "peer ns", "ratio");
        for (const auto &o : entries_) {
            if (o.who != "ours") {
                continue;
            }
            bool any = false;
            for (const auto &p : entries_) {
                if (p.kernel == o.kernel && p.args == o.args && p.who != "ours") {
                    // A ratio below 1 means ours is faster: 500 ns against 1000 ns prints 0.50.
                    std::printf("%-16s %-26s %-8s %12.1f %12.1f %8.2f\n", o.kernel.c_str(), o.args.c_str(),
                                p.who.c_str(), o.time, p.time, o.time / p.time);
                    any = true;
                }
            }
            if (!any) {
                std::printf("%-16s %-26s %-8s %12.3f %12s %8s  (ms per face, no peer)\n", o.kernel.c_str(),
                            o.args.c_str(), "-", o.time, "-", "-");
            }
        }
        std::fflush(stdout);
    }

private:
    // args keeps its leading slash; time is the fastest repetition so far, in the unit of its run.
    struct Entry {
        std::string kernel, who, args;
        double time;
    };
    std::vector<Entry> entries_;
};

}  // namespace

int main(int argc, char **argv)
{
    // OpenCV would otherwise spread work over several cores and the ratio would no longer compare
    // single threads.
    cv::setNumThreads(1);
    // The kernels log on every call (the formatting stays in the measured time); drop the lines.
    quelon_host::SetLogSink([](int, const std::string &, const std::string &) {});
    Register();
    // Unless the command line says otherwise: five repetitions, interleaved at random so that ours and the peer's
    // share the machine's busy and quiet moments; the table uses the fastest repetition of each.
    std::vector<char *> args(argv, argv + argc);
    bool hasReps = false, hasInterleave = false;
    for (int i = 1; i < argc; ++i) {
        // Only the flag name is compared (23 characters, 38 for the next), so a flag given by the
        // user counts whatever its value.
        hasReps = hasReps || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
        hasInterleave = hasInterleave || std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
    }
    // The argument list holds plain char pointers, so these are writable arrays rather than
    // literals; being static, they live as long as the program.
    static char reps[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!hasReps) {
        args.push_back(reps);
    }
    if (!hasInterleave) {
        args.push_back(interleave);
    }
    // Counted before the terminating null is added, as argc leaves out argv[argc].
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
