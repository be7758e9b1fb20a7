// Network input and output of one face: warps into and out of the network frame on the GPU, and the run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "records/frame_records.h"
#include "core/fusion_mask.h"
#include "core/pixel_passes.h"
#include "core/quelon_core.h"
#include "diag/dump_file.h"
#include "diag/log.h"
#include "diag/time_scope.h"
#include "gpu/quelon_gpu_rgb.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"
#include "npu/npu_model.h"
#include "npu/npu_run.h"

namespace quelon {

namespace {

constexpr uint8_t kRgbaFill = 128;  // fourth byte of every expanded pixel

// Multiplies in size_t, since 50000 x 50000 already exceeds int32. A zero or negative side gives
// 0, which the callers use as the sign of an unusable frame.
size_t PixelCount(int32_t w, int32_t h)
{
    return (w > 0 && h > 0) ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
}

// Source RGB -> RGBA pool buffer -> GPU warp -> destination RGB. The kernel writes every destination pixel
// it is launched for (those mapping outside the source take the edge), so the RGBA destination needs no clear.
// With a part given, only its pixels are warped; the rest of the destination RGB is set to 0.
struct GpuWarpJob {
    const vxa_algo_mem_allocator_t *allocator;
    // Handed to the pool with both buffers; the jobs built in QuelonCore's methods point it at the
    // shared gpuParam_ member.
    malloc_param_v1 *param;
    // Serves both as the pool's tag and as the function name in the log, so messages appear under
    // the calling step rather than under RunGpuWarp.
    const char *tag;
    const char *fillScope;  // time scope of the expansion, or none
    const char *allocFailMsg;
};

// The matrix takes destination pixels to source positions. Both images are compact RGB and their
// buffers are not measured here: src must hold srcW * srcH * 3 bytes and dst must hold dstW * dstH
// * 3. A part that is not null must lie within the destination, as FusionMaskBounds ensures by
// clipping.
int32_t RunGpuWarp(const GpuWarpJob &job, uint8_t *dst, const uint8_t *src, int32_t dstW, int32_t dstH,
                   int32_t srcW, int32_t srcH, float *matrix, bool isSigned, QuelonGPURGB *gpu,
                   const PixelRect *part = nullptr)
{
    const size_t srcPixels = PixelCount(srcW, srcH);
    const size_t dstPixels = PixelCount(dstW, dstH);
    MemPoolUniquePtr<uint8_t> srcRgba, dstRgba;
    // An empty source or destination allocates nothing and is then reported as a failed
    // allocation, before the GPU is involved.
    if (srcPixels != 0 && dstPixels != 0) {
        srcRgba = MakeMemPoolUniquePtr<uint8_t>(srcPixels * 4, job.allocator, job.tag, job.param);
        dstRgba = MakeMemPoolUniquePtr<uint8_t>(dstPixels * 4, job.allocator, job.tag, job.param);
    }
    if (!srcRgba || !dstRgba) {
        QLOG_AS(kLogError, job.tag, "%s", job.allocFailMsg);
        return RC_NullPointer;
    }
    if (job.fillScope != nullptr) {
        AlgoTimeScope scope(job.fillScope);
        RgbToRgba(srcRgba.get(), src, srcPixels, kRgbaFill);
        scope.Done();
    } else {
        RgbToRgba(srcRgba.get(), src, srcPixels, kRgbaFill);
    }
    GpuProcessParam gp =
        CompactWarpParam(job.allocator, srcRgba.get(), srcW, srcH, dstRgba.get(), dstW, dstH, matrix);
    // A part that covers the destination is treated like no part at all, so the plain conversion
    // of the full image is used.
    const bool whole = part == nullptr || (part->x0 <= 0 && part->y0 <= 0 && part->x1 >= dstW && part->y1 >= dstH);
    // The launch window is narrowed only for a real, non-empty part; in the other cases the fields
    // stay as CompactWarpParam set them.
    if (!whole && !part->empty()) {
        gp.dstX0 = part->x0;
        gp.dstY0 = part->y0;
        gp.dstX1 = part->x1;
        gp.dstY1 = part->y1;
    }
    int32_t retSr = 0;
    // An empty part needs no GPU run: retSr stays 0 and the loop below clears every destination
    // row.
    if (whole || !part->empty()) {
        retSr = gpu->Process(gp, isSigned);
    }
    if (retSr != 0) {
        QLOG_AS(kLogError, job.tag, "GetSrNetIn:faceSrGPU.Process fail, retSr = %d", retSr);
        return RC_Error;
    }
    if (whole) {
        RgbaToRgb(dst, dstRgba.get(), dstPixels);
        return 0;
    }
    const size_t rowBytes = static_cast<size_t>(dstW) * 3;
    for (int32_t y = 0; y < dstH; ++y) {
        uint8_t *row = dst + static_cast<size_t>(y) * rowBytes;
        // Outside the part the kernel wrote nothing, so the RGBA buffer holds no usable pixels
        // there; those rows are cleared without being read.
        if (part->empty() || y < part->y0 || y >= part->y1) {
            std::memset(row, 0, rowBytes);
            continue;
        }
        // A row inside the part is made of three stretches. With dstW = 100 and the part from
        // column 20 to 80, 60 bytes are cleared, 60 pixels (180 bytes) are converted, and the last
        // 60 bytes are cleared.
        std::memset(row, 0, static_cast<size_t>(part->x0) * 3);
        RgbaToRgb(row + static_cast<size_t>(part->x0) * 3,
                  dstRgba.get() + (static_cast<size_t>(y) * dstW + static_cast<size_t>(part->x0)) * 4,
                  static_cast<size_t>(part->x1 - part->x0));
        std::memset(row + static_cast<size_t>(part->x1) * 3, 0, static_cast<size_t>(dstW - part->x1) * 3);
    }
    return 0;
}

// A dump of a network buffer of bufferBytes; a failed run's buffer is cleared first so the file never shows
// stale bytes. A frame larger than the buffer is not dumped.
void DumpNetBuffer(const std::string &prefix, const char *stage, uint8_t *data, size_t bufferBytes, int32_t w,
                   int32_t h, bool clearFirst)
{
    // Three bytes per pixel: a 512x512 frame needs 786432. A size of 0 also covers model
    // dimensions that are not positive.
    const size_t bytes = PixelCount(w, h) * 3;
    if (bytes == 0 || bytes > bufferBytes) {
        return;
    }
    // Clears the caller's own buffer, not a copy, and only as many bytes as the frame takes. If
    // the clear fails, no file is written.
    if (clearFirst && memset_s(data, bytes, 0, bytes) != 0) {
        return;
    }
    const std::string path = MakeDumpPath(prefix, stage, w, h);
    WriteFile(path.c_str(), data, bytes);
}

}  // namespace

namespace {

// Shared by the check and the warp, so both log under the name of the combined call.
constexpr const char *kSrNetIn = "GetSrNetInRGB";

// The network frame GetSrNetInRGB warps into: srNetFaceW x srNetFaceH, doubled when doubling is 1.
void NetInFrame(int32_t w, int32_t h, int32_t doubling, int32_t *netW, int32_t *netH)
{
    *netW = w;
    *netH = h;
    // The largest side that doubles without overflow is 1073741823. Beyond it the side becomes 0,
    // the pixel count too, and RunGpuWarp then returns RC_NullPointer; the size test in
    // CheckSrNetInRGB lets a need of 0 bytes pass.
    if (doubling == 1) {
        // A size that cannot double is refused like an allocation that fails.
        *netW = (w > 0 && w <= INT32_MAX / 2) ? w * 2 : 0;
        *netH = (h > 0 && h <= INT32_MAX / 2) ? h * 2 : 0;
    }
}

}  // namespace

// Check and warp in one call. The two halves can also be called separately, with the check first
// and the same doubling for both, because only the check knows the size of the output buffer.
int32_t QuelonCore::GetSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu,
                                  int32_t netType, int32_t doubling, void *spare, size_t outBytes) const
{
    (void)netType;
    (void)spare;
    const int32_t rc = CheckSrNetInRGB(out, faceRgb, matrix, gpu, doubling, outBytes);
    return rc != 0 ? rc : WarpSrNetInRGB(out, faceRgb, matrix, gpu, doubling);
}

// Tests the arguments without touching the GPU or the buffers, and works out the frame with
// NetInFrame just as the warp does, so both agree on its size.
int32_t QuelonCore::CheckSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu,
                                    int32_t doubling, size_t outBytes) const
{
    if (out == nullptr || faceRgb == nullptr || matrix == nullptr || gpu == nullptr) {
        QLOGE_AS(kSrNetIn, "Please check the input pointer %p,%p,%p,%p", static_cast<void *>(out),
                 static_cast<const void *>(faceRgb), static_cast<void *>(matrix), static_cast<void *>(gpu));
        return RC_NullPointer;
    }
    int32_t netW = 0, netH = 0;
    NetInFrame(srNetFaceW_, srNetFaceH_, doubling, &netW, &netH);
    QLOGI_AS(kSrNetIn, "QuelonCore::GetSrNetInRGB faceInfo: srNetW=%d, srNetH=%d", netW, netH);
    // A 256x256 network face with doubling 1 becomes 512x512 and needs 786432 bytes; one byte less
    // in the buffer is refused.
    if (PixelCount(netW, netH) * 3 > outBytes) {
        QLOGE_AS(kSrNetIn, "quelon: network frame %dx%d needs %zu bytes, its buffer holds %zu", netW, netH,
                 PixelCount(netW, netH) * 3, outBytes);
        return RC_Error;
    }
    return 0;
}

// Does no checks of its own and relies on CheckSrNetInRGB having passed. faceRgb is read as a
// compact image of expanded_.w x expanded_.h, so the expanded face must not change size between
// the crop and this call.
int32_t QuelonCore::WarpSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu,
                                   int32_t doubling) const
{
    int32_t netW = 0, netH = 0;
    NetInFrame(srNetFaceW_, srNetFaceH_, doubling, &netW, &netH);
    const GpuWarpJob job{allocator_, &gpuParam_, kSrNetIn, "srcUptr", "quelon: srcUptr or dstUptr malloc buffer failed!"};
    return RunGpuWarp(job, out, faceRgb, netW, netH, expanded_.w, expanded_.h, matrix, false, gpu);
}

// General warp between two compact RGB images of given sizes. It passes no part, so the whole
// destination is warped; the caller must make sure that both buffers are large enough.
int32_t QuelonCore::WarpRgbDstWhU8RGB(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight,
                                      int32_t srcWidth, int32_t srcHeight, float *matrix, bool isSigned,
                                      QuelonGPURGB *gpu) const
{
    if (dst == nullptr || src == nullptr || matrix == nullptr || gpu == nullptr) {
        QLOGE("Please check the input pointer %p,%p,%p,%p", static_cast<void *>(dst), static_cast<const void *>(src),
              static_cast<void *>(matrix), static_cast<void *>(gpu));
        return RC_NullPointer;
    }
    AlgoTimeScope scope("WarpRgbDstWhU8");
    const GpuWarpJob job{allocator_, &gpuParam_, "WarpRgbDstWhU8RGB", nullptr,
                         "quelon: WarpRgbDstWhU8 srcUptr or dstUptr malloc buffer failed!"};
    int32_t rc = RunGpuWarp(job, dst, src, dstWidth, dstHeight, srcWidth, srcHeight, matrix, isSigned, gpu);
    // The time scope is marked done only for a successful warp; a failed one returns without it.
    if (rc == 0) {
        scope.Done();
    }
    return rc;
}

// Runs the network whose frame size is fixed by the model: width and height come from input
// dimensions 2 and 3, and the output is dumped at that same size. The buffer sizes go on to the
// run and also limit what the dumps may read.
int32_t QuelonCore::GetSrNetProcessOutputRGB(NpuModelHandle *handle, uint8_t *out, uint8_t *in, int8_t *diff,
                                             const FaceSrModelInfo &modelInfo, float *spare, int32_t spareFlag,
                                             float scale, size_t inBytes, size_t outBytes) const
{
    (void)spare;
    (void)spareFlag;
    AlgoTimeScope scope("GetSrNetProcessOutput");
    if (handle == nullptr || out == nullptr || in == nullptr || diff == nullptr) {
        QLOGE("nullptr! handle = %p, srNetOut = %p, srNetIn = %p, srNetOutInDiff = %p\n", static_cast<void *>(handle),
              static_cast<void *>(out), static_cast<void *>(in), static_cast<void *>(diff));
        return RC_NullPointer;
    }
    const int32_t srNetW = modelInfo.inputDims[2];
    const int32_t srNetH = modelInfo.inputDims[3];
    // Dumped before the run, so the file shows the input as it was handed over even if the run
    // fails.
    if (dumpEnabled_) {
        DumpNetBuffer(dumpPrefix_, "Dravik_02saveNetImgInput", in, inBytes, srNetW, srNetH, false);
    }
    QLOGI("facesrModelInfo.inputChannel:%d, srNetW %d, srNetH %d", modelInfo.inputDims[1], srNetW, srNetH);
    int32_t ret = HandleProcessNPURGB(handle, out, diff, in, modelInfo, scale, inBytes, outBytes);
    // Placed before the test of ret so that a failed run leaves a dump too, filled with zeros.
    if (dumpEnabled_) {
        DumpNetBuffer(dumpPrefix_, "Dravik_03saveNetImgOutput", out, outBytes, srNetW, srNetH, ret != 0);
    }
    if (ret != 0) {
        QLOGE("HandleProcessNPU fail!");
        return RC_Error;
    }
    scope.Done();
    return 0;
}

// Variant for the rectangular network, whose size comes from the fusion record instead of the
// model's dimensions. Its output has twice the width and height of its input.
int32_t QuelonCore::GetSrRecNetProcessOutputRGB(NpuModelHandle *handle, uint8_t *out, uint8_t *in, int8_t *diff,
                                                const FaceSrModelInfo &modelInfo,
                                                const FaceSrFaceFusionInfos &fusion, float *spare, float scale,
                                                int32_t spareFlag, size_t inBytes, size_t outBytes,
                                                bool *wroteOut) const
{
    // Set before the first return, so a caller that passes wroteOut reads false after an early
    // failure. Afterwards the run itself reports through the same pointer, which may be null.
    if (wroteOut != nullptr) *wroteOut = false;
    (void)spare;
    (void)spareFlag;
    AlgoTimeScope scope("GetSrRecNetProcessOutputRGB");
    if (handle == nullptr || out == nullptr || in == nullptr || diff == nullptr) {
        QLOGE("nullptr! handle = %p, srNetOut = %p, srNetIn = %p, srNetOutInDiff = %p\n", static_cast<void *>(handle),
              static_cast<void *>(out), static_cast<void *>(in), static_cast<void *>(diff));
        return RC_NullPointer;
    }
    // The record holds the output size, and the input is half of it: 1024 x 768 in the record
    // means a 512 x 384 input. The input dump uses the halved size and the output dump the full
    // one.
    const int32_t srNetW = fusion.srRectangularWidth / 2;
    const int32_t srNetH = fusion.srRectangularHeight / 2;
    if (dumpEnabled_) {
        DumpNetBuffer(dumpPrefix_, "Dravik_02saveNetImgInput", in, inBytes, srNetW, srNetH, false);
    }
    QLOGI("facesrModelInfo.inputChannel:%d   srNetW %d, srNetH %d", modelInfo.inputDims[1], srNetW, srNetH);
    int32_t ret =
        HandleProcessNPURGBRectangular(handle, out, diff, in, modelInfo, srNetW, srNetH, scale, inBytes, outBytes,
                                       wroteOut);
    if (dumpEnabled_) {
        DumpNetBuffer(dumpPrefix_, "Dravik_03saveNetImgOutput", out, outBytes, fusion.srRectangularWidth,
                      fusion.srRectangularHeight, ret != 0);
    }
    if (ret != 0) {
        QLOGE("HandleProcessNPURGBRectangular fail!");
        return RC_Error;
    }
    scope.Done();
    return 0;
}

// Warps the network output back onto the face at dstFaceW_ x dstFaceH_, the size at which
// GetFinalFaceYuv blends it. The handle is only tested for null. invMatrix maps face pixels to
// network-frame positions, the direction FusionMaskBounds also expects.
int32_t QuelonCore::GetSrNetUnwarpOutputRGB(const void *handle, uint8_t *dst, const uint8_t *netOut,
                                            float *invMatrix, const FaceSrModelInfo &modelInfo, QuelonGPURGB *gpu,
                                            int32_t netType, size_t netOutBytes) const
{
    (void)netType;
    if (handle == nullptr || dst == nullptr || invMatrix == nullptr || gpu == nullptr) {
        QLOGE("nullptr! handle = %p, srOutInvWarp = %p, mRighthomgraphyVv = %p, facesrGPU = %p\n", handle,
              static_cast<void *>(dst), static_cast<void *>(invMatrix), static_cast<void *>(gpu));
        return RC_NullPointer;
    }
    // Taken from the output dimensions, not the input ones, because the image being warped is what
    // the network produced.
    const int32_t srNetW = modelInfo.output0Dims[2];
    const int32_t srNetH = modelInfo.output0Dims[3];
    const float *m = invMatrix;
    QLOGI("quelon: Get no DownSample mRighthomgraphyVv Matix-----, a=%f b=%f c=%f d=%f e=%f f=%f",
          static_cast<double>(m[0]), static_cast<double>(m[1]), static_cast<double>(m[2]), static_cast<double>(m[3]),
          static_cast<double>(m[4]), static_cast<double>(m[5]));
    QLOGI("quelon: GetSrNetUnwarpOutputRGB, srNetW=%d srNetH=%d DstfaceW=%d DstFaceH=%d", srNetW, srNetH, dstFaceW_,
          dstFaceH_);
    // The warp reads the whole srNetW x srNetH RGB source: it must lie inside the network output buffer.
    if (PixelCount(srNetW, srNetH) == 0 || PixelCount(srNetW, srNetH) * 3 > netOutBytes) {
        QLOGE("quelon: network output %dx%d needs %zu bytes, its buffer holds %zu", srNetW, srNetH,
              PixelCount(srNetW, srNetH) * 3, netOutBytes);
        return RC_Error;
    }
    // The blend multiplies the restored face by the fusion mask, which is 0 beyond the box where the network
    // frame's design can reach; the output blur then reads one pixel further. Only that box is warped back
    // (all of the face while dumping, so the dump shows the whole warp).
    PixelRect part{0, 0, dstFaceW_, dstFaceH_};
    // AnyFusionDesignBounds is used because the mask's design is not known here. The margin of 2
    // exceeds the 1 used in GetFusionMsk, so this box holds the mask's box. For a 512x512 network
    // frame, a 512x512 face and an identity matrix, the design box is [45, 466) and the warped
    // part [41, 470) in both directions; the rest of the restored face is set to 0.
    if (!dumpEnabled_) {
        part = FusionMaskBounds(invMatrix, AnyFusionDesignBounds(srNetW, srNetH), dstFaceW_, dstFaceH_, 2);
    }
    // Tested apart from the other pointers and after the size check; a null network output gives
    // RC_Error, where the pointers tested at the top give RC_NullPointer.
    if (netOut == nullptr) {
        QLOG_AS(kLogError, "WarpRgbDstWhU8RGB", "Please check the input pointer %p,%p,%p,%p", static_cast<void *>(dst),
                static_cast<const void *>(netOut), static_cast<void *>(invMatrix), static_cast<void *>(gpu));
        QLOGE("quelon: GetSrOutput WarpRgbDstWhU8 failed!");
        return RC_Error;
    }
    AlgoTimeScope scope("WarpRgbDstWhU8");
    const GpuWarpJob job{allocator_, &gpuParam_, "WarpRgbDstWhU8RGB", nullptr,
                         "quelon: WarpRgbDstWhU8 srcUptr or dstUptr malloc buffer failed!"};
    // Every failure inside the warp, a failed allocation included, becomes RC_Error here; the more
    // exact reason is only in the log.
    if (RunGpuWarp(job, dst, netOut, dstFaceW_, dstFaceH_, srNetW, srNetH, invMatrix, false, gpu, &part) != 0) {
        QLOGE("quelon: GetSrOutput WarpRgbDstWhU8 failed!");
        return RC_Error;
    }
    scope.Done();
    return 0;
}

}  // namespace quelon
