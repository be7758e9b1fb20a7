// The per-face core's CPU passes beside OpenCV doing the same job on the same input, single-threaded:
// blend through the mask, mask factor, RGB <-> RGBA packing, face crop and write-back. Prints ours/theirs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "campool/campool.h"
#include "core/fusion_mask.h"
#include "core/quelon_core.h"
#include "quelon_host/android_host.h"
#include "core/pixel_passes.h"

namespace {

// A large face (the output-size face of a big photo).
constexpr int kW = 1000, kH = 1200;
// The cast comes before the multiplication, so the product is formed in size_t. It is 1,200,000
// pixels: 3,600,000 bytes as RGB and 1,800,000 as NV12.
constexpr size_t kPixels = static_cast<size_t>(kW) * kH;

// Deterministic noise: the same n and seed give the same bytes, which is how both benchmarks of a
// pair get identical input by passing equal seeds.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a power-of-two congruential generator
        // repeat quickly; the lowest one merely alternates.
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

void BM_Blend_Ours(benchmark::State &state)
{
    const auto restored = Bytes(kPixels * 3, 1), photo = Bytes(kPixels * 3, 2), mask = Bytes(kPixels, 3);
    std::vector<uint8_t> out(kPixels * 3);
    for (auto _ : state) {
        quelon::BlendFaceRgb(out.data(), restored.data(), photo.data(), mask.data(), kPixels);
        benchmark::DoNotOptimize(out.data());
    }
}

// OpenCV's per-pixel weighted blend; its weights are float images, prepared outside the loop.
void BM_Blend_OpenCV(benchmark::State &state)
{
    // The setting is process-wide. Each OpenCV benchmark makes it for itself, so it also holds
    // when a filter runs just one of them.
    cv::setNumThreads(1);
    auto restored = Bytes(kPixels * 3, 1), photo = Bytes(kPixels * 3, 2), mask = Bytes(kPixels, 3);
    cv::Mat r(kH, kW, CV_8UC3, restored.data()), p(kH, kW, CV_8UC3, photo.data()), m(kH, kW, CV_8U, mask.data());
    cv::Mat w1, w2, out;
    // The weights are mask / 256 and 255 / 256 minus that, so they sum to 255 / 256 at every
    // pixel. Mask 255 gives the second image weight 0, mask 0 gives the first weight 0, and mask
    // 64 gives 0.25 and about 0.746. blendLinear divides by the sum, so the constant need not be
    // 1.
    m.convertTo(w1, CV_32F, 1.0 / 256.0);
    cv::Mat(m.size(), CV_32F, cv::Scalar(255.0 / 256.0)).copyTo(w2);
    w2 -= w1;
    for (auto _ : state) {
        cv::blendLinear(r, p, w1, w2, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_Factor_Ours(benchmark::State &state)
{
    const auto mask = Bytes(kPixels, 4);
    std::vector<uint8_t> m(kPixels);
    for (auto _ : state) {
        // The mask is restored on each pass because the scaling works in place; otherwise repeated
        // halving would soon leave nothing but tiny values. The sizes match, so the assignment
        // reuses m's storage.
        m = mask;
        quelon::ScaleFusionMask(m.data(), kPixels, 0.5f);
        benchmark::DoNotOptimize(m.data());
    }
}

void BM_Factor_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    auto mask = Bytes(kPixels, 4);
    std::vector<uint8_t> m(kPixels);
    cv::Mat src(kH, kW, CV_8U, mask.data()), dst(kH, kW, CV_8U, m.data());
    for (auto _ : state) {
        // Same memory traffic as ours: a copy, then the scale in place.
        src.copyTo(dst);
        dst.convertTo(dst, CV_8U, 0.5);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_RgbToRgba_Ours(benchmark::State &state)
{
    const auto rgb = Bytes(kPixels * 3, 5);
    std::vector<uint8_t> rgba(kPixels * 4);
    for (auto _ : state) {
        quelon::RgbToRgba(rgba.data(), rgb.data(), kPixels, 128);
        benchmark::DoNotOptimize(rgba.data());
    }
}

void BM_RgbToRgba_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    auto rgb = Bytes(kPixels * 3, 5);
    // dst already has the result's size and type, so cvtColor reuses its buffer and the loop times
    // no allocation.
    cv::Mat src(kH, kW, CV_8UC3, rgb.data()), dst(kH, kW, CV_8UC4);
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_RGB2RGBA);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_RgbaToRgb_Ours(benchmark::State &state)
{
    const auto rgba = Bytes(kPixels * 4, 6);
    std::vector<uint8_t> rgb(kPixels * 3);
    for (auto _ : state) {
        quelon::RgbaToRgb(rgb.data(), rgba.data(), kPixels);
        benchmark::DoNotOptimize(rgb.data());
    }
}

void BM_RgbaToRgb_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    auto rgba = Bytes(kPixels * 4, 6);
    cv::Mat src(kH, kW, CV_8UC4, rgba.data()), dst(kH, kW, CV_8UC3);
    for (auto _ : state) {
        cv::cvtColor(src, dst, cv::COLOR_RGBA2RGB);
        benchmark::DoNotOptimize(dst.data);
    }
}

// A 4000 x 3000 frame (stride 4096, slice height 3072) in pool memory, with the face at (1200, 800).
struct Frame {
    static constexpr int kFW = 4000, kFH = 3000, kStride = 4096, kSlice = 3072;
    Frame() : nv12(kFW, kFH, kStride, kSlice)
    {
        core = std::make_unique<quelon::QuelonCore>(campool::Allocator(), 0, 0.5f);
        core->FaceSrInputParam(quelon::Nv12View{nv12.y(), kFW, kFH, kStride, kSlice}, nv12.y(), 1);
        // The rectangle ends at (2200, 2000), inside the frame. Its origin and size are even, so
        // it maps onto whole chroma samples.
        core->SetExpandedRect(quelon::FaceRect{1200, 800, kW, kH});
        core->SetDstFaceSize();
    }
    // Declared before core so that it is built first and destroyed last: core is handed pointers
    // into this memory.
    campool::Nv12Frame nv12;
    std::unique_ptr<quelon::QuelonCore> core;
};

void BM_Crop_Ours(benchmark::State &state)
{
    Frame f;
    // NV12 layout: 1,200,000 luma bytes followed by 600,000 bytes of interleaved chroma.
    std::vector<uint8_t> face(kPixels * 3 / 2);
    for (auto _ : state) {
        if (f.core->CropFaceRegion(face.data()) != 0) {
            state.SkipWithError("crop failed");
            // SkipWithError does not leave a range-based loop by itself, so the break is required.
            break;
        }
        benchmark::DoNotOptimize(face.data());
    }
}

void BM_Crop_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    Frame f;
    std::vector<uint8_t> face(kPixels * 3 / 2);
    cv::Mat y(Frame::kFH, Frame::kFW, CV_8U, f.nv12.y(), Frame::kStride);
    // Chroma is viewed as single bytes, 4000 to a row, not as 2000 pairs. A chroma rectangle
    // therefore keeps the luma x and width, and only y and height are halved: y 800 becomes 400.
    cv::Mat uv(Frame::kFH / 2, Frame::kFW, CV_8U, f.nv12.uv(), Frame::kStride);
    cv::Mat fy(kH, kW, CV_8U, face.data()), fuv(kH / 2, kW, CV_8U, face.data() + kPixels);
    for (auto _ : state) {
        // fy and fuv are headers over face with matching size and type, so copyTo fills that
        // buffer instead of allocating a new one.
        y(cv::Rect(1200, 800, kW, kH)).copyTo(fy);
        uv(cv::Rect(1200, 400, kW, kH / 2)).copyTo(fuv);
        benchmark::DoNotOptimize(face.data());
    }
}

void BM_WriteBack_Ours(benchmark::State &state)
{
    Frame f;
    const auto face = Bytes(kPixels * 3 / 2, 7);
    for (auto _ : state) {
        if (f.core->CopyFaceRegionYuv(f.nv12.y(), face.data()) != 0) {
            state.SkipWithError("write-back failed");
            break;
        }
        benchmark::DoNotOptimize(f.nv12.y());
    }
}

void BM_WriteBack_OpenCV(benchmark::State &state)
{
    cv::setNumThreads(1);
    Frame f;
    auto face = Bytes(kPixels * 3 / 2, 7);
    cv::Mat y(Frame::kFH, Frame::kFW, CV_8U, f.nv12.y(), Frame::kStride);
    cv::Mat uv(Frame::kFH / 2, Frame::kFW, CV_8U, f.nv12.uv(), Frame::kStride);
    cv::Mat fy(kH, kW, CV_8U, face.data()), fuv(kH / 2, kW, CV_8U, face.data() + kPixels);
    for (auto _ : state) {
        // These are headers onto the frame's own rows, so the copies below land in the frame and
        // skip the stride padding.
        cv::Mat dy = y(cv::Rect(1200, 800, kW, kH)), duv = uv(cv::Rect(1200, 400, kW, kH / 2));
        fy.copyTo(dy);
        fuv.copyTo(duv);
        benchmark::DoNotOptimize(f.nv12.y());
    }
}

// Has no OpenCV peer; without "_Ours" in its name it appears in the table but gets no ratio.
void BM_MaskDesign_512x768(benchmark::State &state)
{
    std::vector<uint8_t> m(512 * 768);
    for (auto _ : state) {
        quelon::FillSquareFusionDesign(m.data(), 512, 768);
        benchmark::DoNotOptimize(m.data());
    }
}

// Collects the real time per iteration of every run and prints ours/theirs for each pair at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            // Failed runs are left out, so they yield no ratio. A later run with the same name
            // replaces the earlier time.
            if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        std::printf("\n");
        for (const auto &[name, t] : times_) {
            const auto pos = name.find("_Ours");
            if (pos == std::string::npos) continue;
            // The 5 is the length of "_Ours"; whatever follows it is kept, so suffixed names still
            // find their peer. BM_Blend_Ours has pos 8, looks up BM_Blend_OpenCV and is printed as
            // Blend.
            const std::string peer = name.substr(0, pos) + "_OpenCV" + name.substr(pos + 5);
            auto it = times_.find(peer);
            // A filter can leave the peer out, and a zero time cannot be divided by. A ratio below
            // 1 means ours is faster.
            if (it != times_.end() && it->second > 0) {
                std::printf("ratio %-28s ours/theirs = %.3f\n", name.substr(3, pos - 3).c_str(), t / it->second);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_Blend_Ours);
BENCHMARK(BM_Blend_OpenCV);
BENCHMARK(BM_Factor_Ours);
BENCHMARK(BM_Factor_OpenCV);
BENCHMARK(BM_RgbToRgba_Ours);
BENCHMARK(BM_RgbToRgba_OpenCV);
BENCHMARK(BM_RgbaToRgb_Ours);
BENCHMARK(BM_RgbaToRgb_OpenCV);
BENCHMARK(BM_Crop_Ours);
BENCHMARK(BM_Crop_OpenCV);
BENCHMARK(BM_WriteBack_Ours);
BENCHMARK(BM_WriteBack_OpenCV);
BENCHMARK(BM_MaskDesign_512x768);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // The cores' construction lines would drown the table.
    quelon_host::SetLogSink([](int, const std::string &, const std::string &) {});
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, since the reporter gathers its times while the benchmarks report.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
