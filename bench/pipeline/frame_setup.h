// Whole frames of the pipeline benchmarks: the configuration of a build model, textured frames, a grid of faces
// and the [ALGOTIME] lines of the network runs and faces.
#ifndef QUELON_BENCH_PIPELINE_FRAME_SETUP_H
#define QUELON_BENCH_PIPELINE_FRAME_SETUP_H

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_records.h"
#include "campool/campool.h"
#include "campool/records.h"
#include "quelon/quelon.h"

namespace pipeline_bench {

// The host's tiny test network (about 10 ms a face) and the host model of the build.
constexpr const char *kTinyModel = "test_rect_face_256x384.onnx";
constexpr const char *kHostModel = "esrgan_slim_x2.onnx";

// Sums of the [ALGOTIME] lines of the runs in flight: network runs and whole faces.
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
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mu);
        npu = faces = 0;
        runs = 0;
    }
};

// CPU time of every thread of the process so far, in ms: the work a frame costs whatever the machine's load.
inline double ProcessCpuMs()
{
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The build's host configuration, or a copy of it pointed at another model of the build.
inline std::string ConfigFor(const std::string &binaryDir, const std::string &model)
{
    const std::string host = binaryDir + "/config";
    if (model == kHostModel) return host;
    const std::string dir = binaryDir + "/bench/pipeline/config-" + model;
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
inline void Fill(uint8_t *data, size_t size)
{
    uint32_t s = 99;
    for (size_t i = 0; i < size; ++i) {
        s = s * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(100 + ((s >> 24) % 56));
    }
}

// The five landmarks of a face turned by `degrees` about the centre of its box.
inline void TurnLandmarks(QuelonFaceInfo *f, float degrees)
{
    const float a = degrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a);
    const float cx = (f->ptLeftTop.x + f->ptRightBottom.x) / 2, cy = (f->ptLeftTop.y + f->ptRightBottom.y) / 2;
    QuelonPoint *pts[5] = {&f->faceLM.ptLeftEye, &f->faceLM.ptRightEye, &f->faceLM.ptNoseTip, &f->faceLM.ptLeftMouth,
                           &f->faceLM.ptRightMouth};
    for (QuelonPoint *p : pts) {
        const float dx = p->x - cx, dy = p->y - cy;
        *p = {cx + c * dx - s * dy, cy + s * dx + c * dy};
    }
}

// count square faces of `side` pixels centred in the cells of a grid over the frame, with credible landmarks;
// face i is turned by roll x (i % 3 - 1) degrees.
inline std::vector<QuelonFaceInfo> Faces(int count, int width, int height, float side, float roll = 0)
{
    int perRow = 1;
    while (perRow * perRow < count) ++perRow;
    const int rows = (count + perRow - 1) / perRow;
    std::vector<QuelonFaceInfo> faces;
    for (int i = 0; i < count; ++i) {
        const float x = (i % perRow + 0.5f) * width / perRow - side / 2,
                    y = (i / perRow + 0.5f) * height / rows - side / 2;
        faces.push_back(campool::FaceRecord(x, y, side, side));
        if (roll != 0) TurnLandmarks(&faces.back(), roll * static_cast<float>(i % 3 - 1));
    }
    return faces;
}

// One frame's input, output, faces and record; the output is twice the input's sides in resize mode.
struct Frame {
    campool::Nv12Frame in, out;
    std::vector<QuelonFaceInfo> faces;
    std::string cfg;
    QuelonParam param;

    Frame(const std::string &config, int width, int height, int count, float side, bool resize, float roll = 0)
        : in(width, height, width, height),
          out(resize ? 2 * width : width, resize ? 2 * height : height, resize ? 2 * width : width,
              resize ? 2 * height : height),
          faces(Faces(count, width, height, side, roll)),
          cfg(config)
    {
        Fill(in.y(), in.size());
        Fill(out.y(), out.size());
        param = BenchParam(cfg, in, out, faces.data(), count, resize);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
};

}  // namespace pipeline_bench

#endif
