// Fuzz target: QuelonInit, QuelonProcess and QuelonDestroy with the parameter record and the face list decoded
// from the input, on small NV12 frames in pool memory, through the real stand-ins (task framework, camera pool,
// host OpenCL, host NPU with the tiny test models). Beyond not crashing: the input frame is only read, and no
// byte of the output changes outside the regions of the faces the library may choose (in resize mode with the
// upscaling on, outside the output's planes), addressed with the geometry the record gives. The bypass property
// may be switched on around the frames or around Destroy.
//
// An Init costs tens of milliseconds (OpenCL context, model load), so most inputs run their frames on a handle
// kept from an earlier input with the same configuration and mode; the pool then holds no more than the blocks
// that the handle's face slots keep between frames. An input with the "fresh" flag (and every input when the
// environment sets QUELON_FUZZ_FRESH=1) runs the whole Init, frames and Destroy itself, and afterwards every
// pool block and adapter object must be back.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "campool/campool.h"
#include "campool/records.h"
#include "core/quelon_core.h"
#include "diag/debug_flags.h"
#include "nnadapter/nn_adapter_host.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"

#include <unistd.h>

namespace {

constexpr int kMaxFaces = 50;       // the library never reads more records than this
constexpr int kMinFaceSize = 8;     // the configuration's face-size bounds (exclusive)
constexpr int kMaxFaceSize = 1200;

std::string g_configDir[2];  // rectangular, square
bool g_alwaysFresh = false;
size_t g_baseBlocks = 0;  // live pool blocks before the first input

// A kept handle per configuration and mode, and the pool blocks live once it was made.
struct Kept {
    QuelonHandle *handle = nullptr;
    size_t blocksAfterInit = 0;
};
Kept g_kept[2][2];
// What a handle may keep between frames: the two matrices and the mask of each face slot.
constexpr size_t kBlocksPerSlot = 3;

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz_entry: %s\n", what);
    // A task still running after Destroy may be the cause: give its own report time to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::abort();
}

// The shipped configuration on the tiny models: every face size from 9 to 1199 chosen, the blur gate off.
std::string WriteConfig(const std::string &name, const std::map<std::string, std::string> &keys)
{
    const std::string dir =
        std::string(QUELON_FUZZ_BINARY_DIR) + "/fuzz-tmp/" + name + "-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string error;
    if (!campool::WriteConfig(std::string(QUELON_FUZZ_SOURCE_DIR) + "/config/quelon_config.xml",
                              dir + "/quelon_config.xml", keys, &error)) {
        Fail(error.c_str());
    }
    return dir;
}

float RawFloat(FuzzedDataProvider &fdp)
{
    const uint32_t bits = fdp.ConsumeIntegral<uint32_t>();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// A face: mostly a plausible box with landmarks near the template's places, sometimes raw numbers.
QuelonFaceInfo DecodeFace(FuzzedDataProvider &fdp, int w, int h)
{
    QuelonFaceInfo f;
    std::memset(&f, 0, sizeof(f));
    const uint8_t kind = fdp.ConsumeIntegral<uint8_t>();
    if (kind < 224) {
        const float x = static_cast<float>(fdp.ConsumeIntegralInRange<int>(-8, w + 8));
        const float y = static_cast<float>(fdp.ConsumeIntegralInRange<int>(-8, h + 8));
        const float bw = static_cast<float>(fdp.ConsumeIntegralInRange<int>(1, 160));
        const float bh = static_cast<float>(fdp.ConsumeIntegralInRange<int>(1, 160));
        auto jitter = [&](float v, float span) {
            return v + span * static_cast<float>(fdp.ConsumeIntegral<int8_t>()) / 512.0f;
        };
        f.ptLeftTop = {x, y};
        f.ptRightBottom = {x + bw, y + bh};
        f.faceLM.ptLeftEye = {jitter(x + 0.3f * bw, bw), jitter(y + 0.35f * bh, bh)};
        f.faceLM.ptRightEye = {jitter(x + 0.7f * bw, bw), jitter(y + 0.35f * bh, bh)};
        f.faceLM.ptNoseTip = {jitter(x + 0.5f * bw, bw), jitter(y + 0.55f * bh, bh)};
        f.faceLM.ptLeftMouth = {jitter(x + 0.35f * bw, bw), jitter(y + 0.75f * bh, bh)};
        f.faceLM.ptRightMouth = {jitter(x + 0.65f * bw, bw), jitter(y + 0.75f * bh, bh)};
        f.faceAG.pitch = static_cast<float>(fdp.ConsumeIntegral<int8_t>());
        f.faceAG.yaw = static_cast<float>(fdp.ConsumeIntegral<int8_t>());
        f.faceAG.roll = static_cast<float>(fdp.ConsumeIntegral<int8_t>());
    } else {
        float *v[] = {&f.ptLeftTop.x,          &f.ptLeftTop.y,          &f.ptRightBottom.x,
                      &f.ptRightBottom.y,      &f.faceLM.ptLeftEye.x,   &f.faceLM.ptLeftEye.y,
                      &f.faceLM.ptRightEye.x,  &f.faceLM.ptRightEye.y,  &f.faceLM.ptNoseTip.x,
                      &f.faceLM.ptNoseTip.y,   &f.faceLM.ptLeftMouth.x, &f.faceLM.ptLeftMouth.y,
                      &f.faceLM.ptRightMouth.x, &f.faceLM.ptRightMouth.y, &f.faceAG.pitch,
                      &f.faceAG.yaw,           &f.faceAG.roll};
        for (float *p : v) *p = RawFloat(fdp);
    }
    return f;
}

// Pixels a face may write: its expanded rectangle as the per-face core computes it from the record, scaled to
// the output in resize mode; false when the face is not chosen or has no rectangle.
struct Region {
    int x, y, w, h;
};
bool FaceRegion(const QuelonParam &p, const QuelonFaceInfo &face, bool resize, Region *r)
{
    const float fw = face.ptRightBottom.x - face.ptLeftTop.x, fh = face.ptRightBottom.y - face.ptLeftTop.y;
    if (p.width < 1 || p.height < 1) return false;  // the record check refuses it before any face
    if (!(fw > -2147483648.0f && fw < 2147483648.0f && fh > -2147483648.0f && fh < 2147483648.0f)) return false;
    const int size = std::max(static_cast<int>(fw), static_cast<int>(fh));
    if (!(kMinFaceSize < size && size < kMaxFaceSize)) return false;
    quelon::QuelonCore core(campool::Allocator(), 0, 0.5f);
    core.SetFrameGeometry(p.width, p.height, p.stride, p.sliceHeight, p.outWidth, p.outHeight, p.outStride);
    if (core.GetFaceRectOriAndExpd(face) != 0) return false;
    const int k = resize ? 2 : 1;
    const quelon::FaceRect &e = core.GetExpandedRect();
    *r = Region{e.x * k, e.y * k, e.w * k, e.h * k};
    return true;
}

// Marks the luma and chroma bytes of a rectangle addressed with the given stride and chroma row; a row wider than
// the stride runs on into the next one, as the addressing does. Work stays within the buffer's size.
void Mark(std::vector<bool> &in, int64_t stride, int64_t chromaRow, int x0, int y0, int w, int h)
{
    const int64_t size = static_cast<int64_t>(in.size());
    if (stride < 1 || w < 1 || h < 1) return;
    auto rowSpan = [&](int64_t row) {
        const int64_t a = std::max<int64_t>(row * stride + std::max(x0, 0), 0);
        const int64_t b = std::min<int64_t>(row * stride + int64_t{x0} + w, size);
        for (int64_t i = a; i < b; ++i) in[static_cast<size_t>(i)] = true;
    };
    for (int64_t y = std::max(y0, 0); y < int64_t{y0} + h && y * stride < size; ++y) rowSpan(y);
    for (int64_t y = std::max(y0, 0) / 2; y < (int64_t{y0} + h + 1) / 2 && (chromaRow + y) * stride < size; ++y) {
        if (chromaRow + y >= 0) rowSpan(chromaRow + y);
    }
}

struct Frames {
    std::unique_ptr<campool::Nv12Frame> in, out;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The host device profile and the kernel cache, as the test suite runs them; without overriding a caller's.
    setenv("OPENCL_LAYERS", QUELON_FUZZ_GPU_PROFILE, 0);
    setenv("POCL_CACHE_DIR", QUELON_FUZZ_BINARY_DIR "/pocl-cache", 0);
    // The library's lines are dropped, not printed: the terminal would set the pace.
    quelon_host::SetLogSink([](int, const std::string &, const std::string &) {});
    const char *fresh = std::getenv("QUELON_FUZZ_FRESH");
    g_alwaysFresh = fresh != nullptr && fresh[0] == '1';
    g_baseBlocks = campool::GetStats().liveBlocks;
    const std::string models = QUELON_FUZZ_MODEL_DIR "/";
    const std::vector<std::pair<std::string, std::string>> common = {
        {"modelNamePath", models},
        {"nnQuantizedStepSize", "3.0517578125e-05"},
        {"minFaceSizeThresh", std::to_string(kMinFaceSize)},
        {"maxFaceSizeThresh", std::to_string(kMaxFaceSize)},
        {"srFaceBlurringThresh", "-1.0"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(common.begin(), common.end());
        return more;
    };
    g_configDir[0] = WriteConfig("entry-rect", with({{"srModelName", "test_rect_face.onnx"},
                                                     {"srRectangularControl", "1"},
                                                     {"srRectangularWidth", "32"},
                                                     {"srRectangularHeight", "48"}}));
    g_configDir[1] = WriteConfig("entry-square", with({{"srModelName", "test_square_face.onnx"},
                                                       {"srRectangularControl", "0"},
                                                       {"srModelInputSize", "32"},
                                                       {"srModelOutput0Size", "32"},
                                                       {"srModelInputPixelShuffle", "0"}}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
    const bool resize = flags & 1;
    const bool inPlace = !resize && (flags & 2);
    const bool debugLog = flags & 4;
    const bool skipLanczos = resize && (flags & 8);
    const bool square = flags & 16;
    const int frames = (flags & 32) ? 2 : 1;
    const bool lie = flags & 64;  // one record field replaced by an arbitrary value
    const bool fresh = g_alwaysFresh || (flags & 128);

    const int w = fdp.ConsumeIntegralInRange<int>(1, 200);
    const int h = fdp.ConsumeIntegralInRange<int>(1, 160);
    const int stride = ((w + 1) & ~1) + fdp.ConsumeIntegralInRange<int>(0, 40);
    const int slice = h + fdp.ConsumeIntegralInRange<int>(0, 8);
    const int ow = resize ? 2 * w : w, oh = resize ? 2 * h : h;
    const int ostride = resize ? ((ow + 1) & ~1) + fdp.ConsumeIntegralInRange<int>(0, 40) : stride;
    const int oslice = resize ? oh : slice;  // the output's chroma follows its luma rows

    const size_t blocksBefore = campool::GetStats().liveBlocks;
    const NNHostCounts adapterBefore = NNHostGetCounts();
    {
        Frames f;
        f.in = std::make_unique<campool::Nv12Frame>(w, h, stride, slice);
        if (!*f.in) Fail("no input frame");
        for (size_t i = 0; i < f.in->size(); ++i) f.in->y()[i] = static_cast<uint8_t>(100 + (i * 2654435761u >> 26));
        if (!inPlace) {
            f.out = std::make_unique<campool::Nv12Frame>(ow, oh, ostride, oslice);
            if (!*f.out) Fail("no output frame");
            for (size_t i = 0; i < f.out->size(); ++i) f.out->y()[i] = static_cast<uint8_t>(i * 40503u >> 9);
        }
        const campool::Nv12Frame &out = inPlace ? *f.in : *f.out;

        // Always kMaxFaces records behind the list, so a face count larger than the list stays in the array.
        std::vector<QuelonFaceInfo> faces(kMaxFaces);
        const int n = fdp.ConsumeIntegralInRange<int>(0, kMaxFaces);
        for (int i = 0; i < kMaxFaces; ++i) {
            faces[i] = i < n ? DecodeFace(fdp, w, h) : QuelonFaceInfo{};
        }

        // The frames' geometry from the frames themselves; the rest drawn in this order.
        QuelonParam p = campool::FrameParam(*f.in, out);
        campool::SetFaces(&p, faces.data(), n);
        p.configPath = g_configDir[square ? 1 : 0].c_str();
        p.iso = fdp.ConsumeIntegral<int32_t>();
        p.luxindex = fdp.ConsumeIntegral<int32_t>();
        p.zoomRatio = RawFloat(fdp);
        p.FrontFlag = fdp.ConsumeIntegral<uint8_t>();
        p.imageType = fdp.ConsumeIntegralInRange<uint32_t>(0, 1);
        p.faceRects.phoneAngle = fdp.ConsumeIntegral<int32_t>();
        p.cameraId = fdp.ConsumeIntegral<int32_t>();
        p.mode = fdp.ConsumeIntegral<int32_t>();
        p.tinyWidth = fdp.ConsumeIntegralInRange<int32_t>(1, 640);
        p.tinyHeight = fdp.ConsumeIntegralInRange<int32_t>(1, 480);
        p.timeStamp = "fuzz_";
        p.ResizeMode = resize ? 1 : 0;
        p.skipLanczos = skipLanczos ? 1 : 0;
        if (lie) {
            // The record is packed: its fields are written through their offsets.
            const size_t fields[] = {offsetof(QuelonParam, width),     offsetof(QuelonParam, height),
                                     offsetof(QuelonParam, stride),    offsetof(QuelonParam, sliceHeight),
                                     offsetof(QuelonParam, outWidth),  offsetof(QuelonParam, outHeight),
                                     offsetof(QuelonParam, outStride), offsetof(QuelonParam, faceNum),
                                     offsetof(QuelonParam, tinyWidth), offsetof(QuelonParam, tinyHeight),
                                     offsetof(QuelonParam, faceRects) + offsetof(QuelonFaceRects, faceNum)};
            const size_t which = fdp.ConsumeIntegralInRange<size_t>(0, std::size(fields) - 1);
            const int32_t value = fdp.ConsumeIntegral<int32_t>();
            std::memcpy(reinterpret_cast<uint8_t *>(&p) + fields[which], &value, sizeof(value));
        }

        // The bypass property switched on around the frames, or (whole cycles only) around Destroy.
        const uint8_t bypass = fdp.ConsumeIntegral<uint8_t>();
        const bool bypassFrames = bypass & 1;
        const bool bypassDestroy = fresh && (bypass & 2);

        const std::vector<uint8_t> inRef(f.in->y(), f.in->y() + f.in->size());
        const std::vector<uint8_t> outRef(out.y(), out.y() + out.size());

        quelon_host::SetProperty("vendor.debug_log.enable", debugLog ? "1" : "");
        if (fresh) {
            QuelonHandle *handle = nullptr;
            const int32_t rcInit = QuelonInit(&handle, &p, sizeof(p));
            if ((rcInit == 0) != (handle != nullptr)) Fail("Init's result and its handle disagree");
            if (handle != nullptr) {
                if (bypassFrames) quelon_host::SetProperty("vendor.quelonalgo.bypass", "1");
                for (int i = 0; i < frames; ++i) (void)QuelonProcess(handle, &p, sizeof(p));
                quelon_host::SetProperty("vendor.quelonalgo.bypass", bypassDestroy ? "1" : "");
                const int32_t rc = QuelonDestroy(&handle);
                quelon_host::SetProperty("vendor.quelonalgo.bypass", "");
                if (rc != 0 || handle != nullptr) Fail("Destroy of a valid handle failed");
            }
        } else {
            Kept &k = g_kept[square ? 1 : 0][resize ? 1 : 0];
            if (k.handle == nullptr) {
                const size_t before = campool::GetStats().liveBlocks;
                if (QuelonInit(&k.handle, &p, sizeof(p)) != 0 || k.handle == nullptr) Fail("Init of a kept handle");
                k.blocksAfterInit = campool::GetStats().liveBlocks - before;
            }
            quelon::LoadDebugFlags();  // what an Init of this input would have read
            if (bypassFrames) quelon_host::SetProperty("vendor.quelonalgo.bypass", "1");
            for (int i = 0; i < frames; ++i) (void)QuelonProcess(k.handle, &p, sizeof(p));
            quelon_host::SetProperty("vendor.quelonalgo.bypass", "");
            size_t kept = 0;
            for (const auto &byMode : g_kept) {
                for (const Kept &other : byMode) {
                    if (other.handle != nullptr) kept += other.blocksAfterInit + kBlocksPerSlot * kMaxFaces;
                }
            }
            const size_t frameBlocks = inPlace ? 1 : 2;
            if (campool::GetStats().liveBlocks > g_baseBlocks + frameBlocks + kept) {
                Fail("pool blocks pile up frame after frame");
            }
        }
        quelon_host::SetProperty("vendor.debug_log.enable", "");

        if (!inPlace && std::memcmp(inRef.data(), f.in->y(), inRef.size()) != 0) Fail("the input frame changed");
        // What the library may have written, with the geometry the record gave it.
        std::vector<bool> mayChange(out.size(), false);
        const bool resizeRecord = resize;
        if (resizeRecord && !skipLanczos) {
            // The upscaling writes the output's planes, and nothing else.
            Mark(mayChange, p.outStride, p.outHeight, 0, 0, p.outWidth, p.outHeight);
        }
        const int32_t faceNum = p.faceRects.faceNum;  // no reference to a packed field
        const int chosen = std::min(faceNum, kMaxFaces);
        for (int i = 0; i < chosen; ++i) {
            Region r;
            if (!FaceRegion(p, faces[i], resizeRecord, &r)) continue;
            if (resizeRecord) {
                Mark(mayChange, p.outStride, p.outHeight, r.x, r.y, r.w, r.h);
            } else {
                Mark(mayChange, p.stride, p.sliceHeight, r.x, r.y, r.w, r.h);
            }
        }
        for (size_t i = 0; i < out.size(); ++i) {
            if (!mayChange[i] && out.y()[i] != outRef[i]) Fail("a byte outside the chosen faces' regions changed");
        }
    }
    if (fresh) {
        if (campool::GetStats().liveBlocks != blocksBefore) Fail("pool blocks not returned");
        const NNHostCounts adapterAfter = NNHostGetCounts();
        if (adapterAfter.managers != adapterBefore.managers || adapterAfter.tensors != adapterBefore.tensors ||
            adapterAfter.loadedModels != adapterBefore.loadedModels) {
            Fail("adapter objects left alive");
        }
    }
    return 0;
}
