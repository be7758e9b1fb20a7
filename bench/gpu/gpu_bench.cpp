// GPU pipeline speed beside OpenCV at the same thread count, ours and theirs interleaved, medians printed as
// ours/theirs: LanzcosGPU against cv::resize INTER_CUBIC of the same planes, Process against
// cv::warpPerspective of the same RGBA face (and the floor of any warp through images on this device), one
// face's work outside the network against an OpenCV crop-align-warp-back-blend of the same face, and the first
// frame of a process whose kernel cache is empty against a warm frame.
//
//   gpu_bench --threads=1,4,15     one child process per thread count, then the table of all ratios
//   gpu_bench --threads=N          N host OpenCL threads and N OpenCV threads (N = 1: all on one CPU)
//
// Defaults: 5 repetitions, random interleaving of the benchmarks' repetitions, medians only.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_records.h"
#include "campool/campool.h"
#include "diag/debug_flags.h"
#include "gpu/quelon_gpu_rgb.h"
#include "quelon/quelon.h"
#include "quelon_clprofile/counts.h"
#include "quelon_host/android_host.h"

extern char **environ;

namespace {

int g_threads = 0;  // 0: as the libraries choose

// OpenCV's thread count for the peer: the host NPU adapter sets it back to every CPU on each network run, so
// each OpenCV benchmark sets it again.
void PeerThreads()
{
    if (g_threads > 0) cv::setNumThreads(g_threads);
}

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

// ---- Frame upscaling -------------------------------------------------------------------------------------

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
    PeerThreads();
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

// ---- Face warp -------------------------------------------------------------------------------------------

// Scale and slight rotation of a 600 x 800 face into the 512 x 768 network frame.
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
    const quelon::GpuProcessParam p =
        quelon::CompactWarpParam(campool::Allocator(), src.data(), sw, sh, dst.data(), dw, dh, matrix.data());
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
    PeerThreads();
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

// The floor of the warp on this device: a kernel of the warp's shape (destination and source images, one
// destination pixel per item, 8 x 8 groups) that only writes every destination pixel, or also reads one or four
// source pixels for it, as the warp does. Its time against cv::warpPerspective bounds what any warp kernel
// that reads and writes through images can reach here.
const char kImageCallsSource[] = R"CL(
__kernel void image_calls(__write_only image2d_t dst, __read_only image2d_t src, int reads)
{
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= get_image_width(dst) || y >= get_image_height(dst)) return;
    const int sx = min(x, get_image_width(src) - 2), sy = min(y, get_image_height(src) - 2);
    float4 v = (float4)(0.0f);
    if (reads >= 1) v += read_imagef(src, (int2)(sx, sy));
    if (reads >= 4) {
        v += read_imagef(src, (int2)(sx + 1, sy));
        v += read_imagef(src, (int2)(sx, sy + 1));
        v += read_imagef(src, (int2)(sx + 1, sy + 1));
    }
    write_imagef(dst, (int2)(x, y), v * 0.25f);
}
)CL";

void BM_ImageCallFloor(benchmark::State &state)
{
    const int reads = static_cast<int>(state.range(0));
    const int sw = 600, sh = 800, dw = 512, dh = 768;
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    cl_int err = CL_SUCCESS;
    if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS ||
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, nullptr) != CL_SUCCESS) {
        state.SkipWithError("no GPU device");
        return;
    }
    cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    cl_command_queue queue = clCreateCommandQueue(ctx, device, 0, &err);
    const char *src = kImageCallsSource;
    cl_program program = clCreateProgramWithSource(ctx, 1, &src, nullptr, &err);
    std::vector<uint8_t> in(static_cast<size_t>(sw) * sh * 4), out(static_cast<size_t>(dw) * dh * 4);
    FillNoise(in.data(), in.size(), 3);
    const cl_image_format format = {CL_RGBA, CL_UNORM_INT8};
    cl_image_desc sd{}, dd{};
    sd.image_type = dd.image_type = CL_MEM_OBJECT_IMAGE2D;
    sd.image_width = sw;
    sd.image_height = sh;
    dd.image_width = dw;
    dd.image_height = dh;
    cl_mem srcImage = clCreateImage(ctx, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, &format, &sd, in.data(), &err);
    cl_mem dstImage = clCreateImage(ctx, CL_MEM_WRITE_ONLY | CL_MEM_USE_HOST_PTR, &format, &dd, out.data(), &err);
    cl_kernel kernel = nullptr;
    if (program != nullptr && clBuildProgram(program, 1, &device, "-cl-fast-relaxed-math", nullptr, nullptr) == 0)
        kernel = clCreateKernel(program, "image_calls", &err);
    const size_t global[2] = {static_cast<size_t>(dw), static_cast<size_t>(dh)}, local[2] = {8, 8};
    bool ok = kernel != nullptr && srcImage != nullptr && dstImage != nullptr &&
              clSetKernelArg(kernel, 0, sizeof(cl_mem), &dstImage) == 0 &&
              clSetKernelArg(kernel, 1, sizeof(cl_mem), &srcImage) == 0 &&
              clSetKernelArg(kernel, 2, sizeof(int), &reads) == 0 &&
              clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr) == 0 &&
              clFinish(queue) == 0;  // the first launch compiles
    for (auto _ : state) {
        if (!ok) {
            state.SkipWithError("the image-call kernel did not run");
            break;
        }
        ok = clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr) == 0 &&
             clFinish(queue) == 0;
    }
    if (kernel != nullptr) clReleaseKernel(kernel);
    if (srcImage != nullptr) clReleaseMemObject(srcImage);
    if (dstImage != nullptr) clReleaseMemObject(dstImage);
    if (program != nullptr) clReleaseProgram(program);
    if (queue != nullptr) clReleaseCommandQueue(queue);
    if (ctx != nullptr) clReleaseContext(ctx);
}

// ---- One face's work outside the network -----------------------------------------------------------------

constexpr int kFrameW = 4000, kFrameH = 3000, kFaceSide = 600;

// The build's host configuration pointed at the small test network of the build.
std::string FaceConfig()
{
    const std::string dir = std::string(QUELON_BENCH_BINARY_DIR) + "/bench/gpu/config-face";
    mkdir(dir.c_str(), 0755);
    std::string error;
    if (!campool::WriteConfig(std::string(QUELON_BENCH_BINARY_DIR) + "/config/quelon_config.xml",
                              dir + "/quelon_config.xml",
                              {{"modelNamePath", std::string(QUELON_BENCH_MODEL_DIR) + "/"},
                               {"srModelName", "test_rect_face_256x384.onnx"},
                               {"nnQuantizedStepSize", "3.0517578125e-05"}},  // the test networks' output step
                              &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    return dir;
}

QuelonFaceInfo CentredFace()
{
    const float w = kFaceSide;
    return campool::FaceRecord((kFrameW - w) / 2, (kFrameH - w) / 2, w, w);
}

// Timing lines of the library while a frame runs: network runs, GPU warps and the face's expanded region.
struct FaceTimes {
    std::mutex mu;
    double npu = 0, gpu = 0;
    int regionW = 0, regionH = 0, netW = 0, netH = 0;
    void Add(const std::string &msg)
    {
        std::lock_guard<std::mutex> lock(mu);
        const char *p = std::strstr(msg.c_str(), "[ALGOTIME]");
        char label[64] = {};
        double ms = 0;
        if (p != nullptr && std::sscanf(p, "[ALGOTIME] %63s cost: %lf ms", label, &ms) == 2) {
            if (std::strcmp(label, "_ipu_runmodel") == 0) npu += ms;
            if (std::strcmp(label, "GpuProcess") == 0) gpu += ms;
            return;
        }
        int nw = 0, nh = 0, fw = 0, fh = 0;
        const char *q = std::strstr(msg.c_str(), "fusionMasksrNetW=");
        if (q != nullptr && std::sscanf(q, "fusionMasksrNetW=%d, fusionMasksrNetH=%d, faceW=%d, faceH=%d", &nw, &nh,
                                        &fw, &fh) == 4) {
            netW = nw;
            netH = nh;
            regionW = fw;
            regionH = fh;
        }
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mu);
        npu = gpu = 0;
    }
};

// One 4000 x 3000 normal-mode frame with one 600 px face through the library, timing lines on.
class FaceFrame {
public:
    FaceFrame()
        : cfg_(FaceConfig()), in_(kFrameW, kFrameH, kFrameW, kFrameH), out_(kFrameW, kFrameH, kFrameW, kFrameH),
          face_(CentredFace())
    {
        FillNoise(in_.y(), in_.size(), 11);
        p_ = BenchParam(cfg_, in_, out_, &face_, 1, false);
        quelon_host::SetProperty("vendor.pmu.enable", "1");
        previous_ = quelon_host::SetLogSink([this](int, const std::string &, const std::string &msg) { times.Add(msg); });
    }
    ~FaceFrame()
    {
        if (h_ != nullptr) QuelonDestroy(&h_);
        quelon_host::SetLogSink(previous_);
        quelon_host::SetProperty("vendor.pmu.enable", "");
        quelon::LoadDebugFlags();  // timing lines off again for the other benchmarks
    }
    bool Init() { return QuelonInit(&h_, &p_, sizeof(p_)) == 0 && h_ != nullptr; }
    bool Process()
    {
        std::memcpy(out_.y(), in_.y(), in_.size());
        return QuelonProcess(h_, &p_, sizeof(p_)) == 0;
    }
    const QuelonFaceInfo &face() const { return face_; }
    const campool::Nv12Frame &input() const { return in_; }
    FaceTimes times;

private:
    std::string cfg_;
    campool::Nv12Frame in_, out_;
    QuelonFaceInfo face_;
    QuelonParam p_;
    QuelonHandle *h_ = nullptr;
    quelon_host::LogSink previous_;
};

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The library's frame minus its network run: crop and colour conversion, alignment, the two warps into the
// network frames, the quantisation steps, the warp back, the output blur, the fusion mask, blend and write.
void BM_FaceWork(benchmark::State &state)
{
    FaceFrame frame;
    if (!frame.Init() || !frame.Process()) {
        state.SkipWithError("the face frame failed");
        return;
    }
    double gpu = 0, cpu = 0;
    for (auto _ : state) {
        frame.times.Reset();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = frame.Process();
        const double total = Ms(t0, std::chrono::steady_clock::now());
        if (!ok) {
            state.SkipWithError("QuelonProcess failed");
            break;
        }
        const double outside = total - frame.times.npu;
        gpu += frame.times.gpu;
        cpu += outside - frame.times.gpu;
        state.SetIterationTime(outside / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["gpu_ms"] = n > 0 ? gpu / n : 0;
    state.counters["cpu_ms"] = n > 0 ? cpu / n : 0;
    state.counters["region_w"] = frame.times.regionW;
    state.counters["region_h"] = frame.times.regionH;
}

// Least-squares similarity (scale, rotation, shift) taking the points `from` onto `to`, as a 2 x 3 matrix.
cv::Mat FitSimilarity(const std::vector<cv::Point2f> &from, const std::vector<cv::Point2f> &to)
{
    double mfx = 0, mfy = 0, mtx = 0, mty = 0;
    const double n = static_cast<double>(from.size());
    for (size_t i = 0; i < from.size(); ++i) {
        mfx += from[i].x / n;
        mfy += from[i].y / n;
        mtx += to[i].x / n;
        mty += to[i].y / n;
    }
    double sxx = 0, sxy = 0, norm = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        const double fx = from[i].x - mfx, fy = from[i].y - mfy, tx = to[i].x - mtx, ty = to[i].y - mty;
        sxx += fx * tx + fy * ty;
        sxy += fx * ty - fy * tx;
        norm += fx * fx + fy * fy;
    }
    const double a = sxx / norm, b = sxy / norm;
    return (cv::Mat_<double>(2, 3) << a, -b, mtx - a * mfx + b * mfy, b, a, mty - b * mfx - a * mfy);
}

// The same face with OpenCV: crop the expanded region and convert it to RGB, fit the similarity of the five
// landmarks to the network's template, warp into the network input and into the output-size frame, warp the
// (given) network output back, blur it, warp the feathered mask back, blend, convert to NV12, write back.
void BM_CvFaceWork(benchmark::State &state)
{
    int regionW = 0, regionH = 0, netW = 256, netH = 384;
    {
        FaceFrame frame;  // the library's expanded region and network frame for this face
        if (!frame.Init() || !frame.Process() || frame.times.regionW <= 0) {
            state.SkipWithError("the face frame failed");
            return;
        }
        regionW = frame.times.regionW & ~1;
        regionH = frame.times.regionH & ~1;
        netW = frame.times.netW / 2;
        netH = frame.times.netH / 2;
    }
    PeerThreads();  // after the library's frame above
    const int outW = 2 * netW, outH = 2 * netH;
    const QuelonFaceInfo face = CentredFace();
    std::vector<uint8_t> frameBytes(static_cast<size_t>(kFrameW) * kFrameH * 3 / 2);
    FillNoise(frameBytes.data(), frameBytes.size(), 11);
    cv::Mat y(kFrameH, kFrameW, CV_8UC1, frameBytes.data());
    cv::Mat uv(kFrameH / 2, kFrameW / 2, CV_8UC2, frameBytes.data() + static_cast<size_t>(kFrameW) * kFrameH);
    const int rx = static_cast<int>((face.ptLeftTop.x + face.ptRightBottom.x) / 2 - regionW / 2) & ~1;
    const int ry = static_cast<int>((face.ptLeftTop.y + face.ptRightBottom.y) / 2 - regionH / 2) & ~1;
    const cv::Rect luma(rx, ry, regionW, regionH), chroma(rx / 2, ry / 2, regionW / 2, regionH / 2);
    const QuelonPoint lm[5] = {face.faceLM.ptLeftEye, face.faceLM.ptRightEye, face.faceLM.ptNoseTip,
                               face.faceLM.ptLeftMouth, face.faceLM.ptRightMouth};
    std::vector<cv::Point2f> from, to;
    const float tpl[5][2] = {{0.34f, 0.46f}, {0.66f, 0.46f}, {0.5f, 0.6f}, {0.37f, 0.75f}, {0.63f, 0.75f}};
    for (int i = 0; i < 5; ++i) {
        from.emplace_back(lm[i].x - rx, lm[i].y - ry);
        to.emplace_back(tpl[i][0] * netW, tpl[i][1] * netH);
    }
    cv::Mat netOut(outH, outW, CV_8UC3), design(outH, outW, CV_8UC1, cv::Scalar(0));
    cv::randu(netOut, 0, 255);
    cv::rectangle(design, cv::Rect(outW / 8, outH / 8, outW * 3 / 4, outH * 3 / 4), cv::Scalar(255), cv::FILLED);
    cv::GaussianBlur(design, design, cv::Size(0, 0), outW / 16.0);
    cv::Mat rgb, netIn, netBase, back, mask, maskF, inv, blended, yuv, u, v, uvOut;
    for (auto _ : state) {
        cv::cvtColorTwoPlane(y(luma), uv(chroma), rgb, cv::COLOR_YUV2RGB_NV12);
        cv::Mat m = FitSimilarity(from, to);
        cv::warpAffine(rgb, netIn, m, cv::Size(netW, netH), cv::INTER_LINEAR);
        cv::Mat m2 = m * 2.0;
        cv::warpAffine(rgb, netBase, m2, cv::Size(outW, outH), cv::INTER_LINEAR);
        cv::invertAffineTransform(m2, inv);
        cv::warpAffine(netOut, back, inv, rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::GaussianBlur(back, back, cv::Size(0, 0), 0.7);
        cv::warpAffine(design, mask, inv, rgb.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        mask.convertTo(maskF, CV_32F, 1.0 / 255.0);
        cv::Mat rest = 1.0f - maskF;
        cv::blendLinear(back, rgb, maskF, rest, blended);
        cv::cvtColor(blended, yuv, cv::COLOR_RGB2YUV_I420);
        // I420: the U plane, then the V plane, each (w / 2) x (h / 2) packed after the luma rows.
        const int ch = regionH / 2;
        u = yuv(cv::Rect(0, regionH, regionW, ch / 2)).reshape(1, ch);
        v = yuv(cv::Rect(0, regionH + ch / 2, regionW, ch / 2)).reshape(1, ch);
        cv::Mat planes[2] = {u, v};
        cv::merge(planes, 2, uvOut);
        yuv(cv::Rect(0, 0, regionW, regionH)).copyTo(y(luma));
        uvOut.copyTo(uv(chroma));
        benchmark::DoNotOptimize(frameBytes.data());
    }
    state.counters["region_w"] = regionW;
    state.counters["region_h"] = regionH;
}

// ---- First frame -----------------------------------------------------------------------------------------

std::string g_self;

// What the host OpenCL compiled so far in this process (program builds plus work-group functions), as the
// host device profile counts it; -1 without the profile.
long Compiles()
{
    cl_platform_id platform = nullptr;
    cl_uint n = 0;
    if (clGetPlatformIDs(1, &platform, &n) != CL_SUCCESS || n == 0) return -1;
    auto fn = reinterpret_cast<QuelonClCountsFn>(
        clGetExtensionFunctionAddressForPlatform(platform, QUELON_CL_COUNTS_FUNCTION));
    if (fn == nullptr) return -1;
    QuelonClCounts c{};
    c.size = sizeof(c);
    fn(&c);
    return c.programBuilds + c.workGroupBuilds;
}

// Child: Init and two frames of the face, in a process whose kernel cache directory is the given empty one.
int FirstFrameChild()
{
    const auto t0 = std::chrono::steady_clock::now();
    FaceFrame frame;
    if (!frame.Init()) return 1;
    const auto t1 = std::chrono::steady_clock::now();
    const long atInit = Compiles();
    if (!frame.Process()) return 1;
    const auto t2 = std::chrono::steady_clock::now();
    if (!frame.Process()) return 1;
    const auto t3 = std::chrono::steady_clock::now();
    std::printf("first-frame init=%.3f first=%.3f warm=%.3f compiles=%ld\n", Ms(t0, t1), Ms(t1, t2), Ms(t2, t3),
                Compiles() - atInit);
    return 0;
}

// Runs the child with an empty kernel cache; false when it fails.
bool RunFirstFrameChild(double *init, double *first, double *warm, double *compiles)
{
    char dir[] = "/tmp/quelon-kcache-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "POCL_CACHE_DIR=", 15) != 0) env.emplace_back(*e);
    env.push_back(std::string("POCL_CACHE_DIR=") + dir);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string arg = "--first-frame-child";
    char *argv[] = {&g_self[0], &arg[0], nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    std::string rm = std::string("rm -rf ") + dir;
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir);
    const char *line = std::strstr(out.c_str(), "first-frame ");
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && line != nullptr &&
           std::sscanf(line, "first-frame init=%lf first=%lf warm=%lf compiles=%lf", init, first, warm, compiles) == 4;
}

void BM_FirstFrameEmptyKernelCache(benchmark::State &state)
{
    double init = 0, first = 0, warm = 0, compiles = 0;
    for (auto _ : state) {
        if (!RunFirstFrameChild(&init, &first, &warm, &compiles)) {
            state.SkipWithError("the first-frame child failed");
            break;
        }
        state.SetIterationTime(first / 1000.0);
    }
    state.counters["init_ms"] = init;
    state.counters["warm_ms"] = warm;
    state.counters["compiles_after_init"] = compiles;
}

BENCHMARK(BM_LanzcosGPU)->Args({2000, 1500})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvResizeCubic)->Args({2000, 1500})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvWarpPerspective)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageCallFloor)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FaceWork)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CvFaceWork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstFrameEmptyKernelCache)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Console output plus the ours/theirs ratios of the medians at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            // With repetitions the median stands for the benchmark.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name;
            times_[name] = r.GetAdjustedRealTime();
            if (!r.run_name.args.empty()) times_[name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
            for (const auto &c : r.counters) counters_[name + "." + c.first] = c.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const std::string t = g_threads > 0 ? std::to_string(g_threads) : std::string("default");
        auto ratio = [&](const char *ours, const char *theirs, const char *what) {
            auto a = times_.find(ours), b = times_.find(theirs);
            if (a == times_.end() || b == times_.end() || b->second <= 0) return;
            std::printf("ratio threads=%-7s %-62s = %.2f (%.2f / %.2f ms)\n", t.c_str(), what, a->second / b->second,
                        a->second, b->second);
        };
        ratio("BM_LanzcosGPU", "BM_CvResizeCubic", "LanzcosGPU 2000x1500->4000x3000 / cv::resize INTER_CUBIC");
        ratio("BM_GpuProcess", "BM_CvWarpPerspective", "GpuProcess 600x800->512x768 / cv::warpPerspective");
        ratio("BM_ImageCallFloor/0", "BM_CvWarpPerspective", "  floor: image writes only / cv::warpPerspective");
        ratio("BM_ImageCallFloor/1", "BM_CvWarpPerspective", "  floor: 1 image read + write / cv::warpPerspective");
        ratio("BM_ImageCallFloor/4", "BM_CvWarpPerspective", "  floor: 4 image reads + write / cv::warpPerspective");
        auto face = times_.find("BM_FaceWork"), cv = times_.find("BM_CvFaceWork");
        if (face != times_.end() && cv != times_.end() && cv->second > 0) {
            const double gpu = counters_["BM_FaceWork.gpu_ms"], cpu = counters_["BM_FaceWork.cpu_ms"];
            std::printf("ratio threads=%-7s %-62s = %.2f (CPU stages %.2f, GPU stages %.2f; %.2f / %.2f ms)\n",
                        t.c_str(), "face work outside the network / OpenCV crop-align-warp-back-blend",
                        face->second / cv->second, cpu / cv->second, gpu / cv->second, face->second, cv->second);
        }
        auto first = times_.find("BM_FirstFrameEmptyKernelCache");
        if (first != times_.end()) {
            const double warm = counters_["BM_FirstFrameEmptyKernelCache.warm_ms"];
            std::printf("ratio threads=%-7s %-62s = %.2f (%.2f / %.2f ms, Init %.2f ms, %.0f compiles after Init)\n",
                        t.c_str(), "first frame, empty kernel cache / warm frame", warm > 0 ? first->second / warm : 0.0,
                        first->second, warm, counters_["BM_FirstFrameEmptyKernelCache.init_ms"],
                        counters_["BM_FirstFrameEmptyKernelCache.compiles_after_init"]);
        }
    }

private:
    std::map<std::string, double> times_, counters_;
};

std::vector<int> ParseThreads(const char *list)
{
    std::vector<int> out;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const int n = std::atoi(item.c_str());
        if (n > 0) out.push_back(n);
    }
    return out;
}

// One thread: this process and every thread it starts share the one CPU it runs on now, so that the library's
// own threads (framework workers, host OpenCL workers) count as the one core they would be against OpenCV's
// single thread. More threads are left to the scheduler: on a shared machine some CPUs are busy.
void PinToOneCpu()
{
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t use;
    CPU_ZERO(&use);
    CPU_SET(cpu, &use);
    if (sched_setaffinity(0, sizeof(use), &use) != 0) std::perror("sched_setaffinity");
}

// Runs this program once per thread count with the other arguments, then repeats every ratio line.
int RunPerThreadCount(const std::vector<int> &counts, int argc, char **argv)
{
    std::vector<std::string> lines;
    for (int n : counts) {
        std::string cmd = "'" + g_self + "' --threads=" + std::to_string(n);
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], "--threads=", 10) == 0) continue;
            cmd += std::string(" '") + argv[i] + "'";
        }
        std::fflush(stdout);
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return 1;
        char buf[1024];
        while (std::fgets(buf, sizeof(buf), p) != nullptr) {
            std::fputs(buf, stdout);
            // The console reporter may leave a colour reset in front of the first line.
            if (const char *r = std::strstr(buf, "ratio threads=")) lines.emplace_back(r);
        }
        if (pclose(p) != 0) return 1;
    }
    std::printf("\n== ours / theirs, medians\n");
    for (const auto &l : lines) std::fputs(l.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    // The host's OpenCL needs the device profile to show the phone's GPU.
    setenv("OPENCL_LAYERS", QUELON_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    if (argc == 2 && std::strcmp(argv[1], "--first-frame-child") == 0) return FirstFrameChild();

    std::vector<char *> args(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) != 0) continue;
        const std::vector<int> counts = ParseThreads(argv[i] + 10);
        if (counts.size() > 1) return RunPerThreadCount(counts, argc, argv);
        if (counts.size() == 1) g_threads = counts[0];
    }
    args.erase(std::remove_if(args.begin() + 1, args.end(),
                              [](char *a) { return std::strncmp(a, "--threads=", 10) == 0; }),
               args.end());
    if (g_threads > 0) {
        // Both sides get the same threads: the host OpenCL's workers and OpenCV's pool.
        setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(g_threads).c_str(), 1);
        cv::setNumThreads(g_threads);
        if (g_threads == 1) PinToOneCpu();
    }
    // Medians of interleaved repetitions unless the command line says otherwise (later flags win).
    static char reps[] = "--benchmark_repetitions=5", interleave[] = "--benchmark_enable_random_interleaving=true",
                aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {reps, interleave, aggregates});
    int count = static_cast<int>(args.size());
    quelon::LoadDebugFlags();
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
