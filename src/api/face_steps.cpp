// The steps of one face: gates, expanded face, alignment, fusion mask, network in and run, back, blend and copy.
#include "api/face_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api/exceptions.h"
#include "api/record_adapters.h"
#include "core/align_matrix.h"
#include "core/quelon_core.h"
#include "diag/dump_file.h"
#include "diag/log.h"
#include "diag/properties.h"
#include "diag/time_scope.h"
#include "gpu/quelon_gpu_rgb.h"
#include "imgproc/gauss_filter.h"
#include "memory/safe_mem.h"
#include "npu/npu_model.h"

namespace quelon {

namespace {

// Log tag and pool owner name for the one-face steps below. The blur in GuassBlur uses its own
// name for its pool requests instead.
constexpr const char *kTag = kOneFaceProcess;

// Record for every pool buffer here except the homographies. It is passed by address, so it has
// static storage and the pointer stays valid however long the pool holds on to it.
malloc_param_v1 g_zeroParam = {0, 0};
// The homography buffers go to the GPU; the pool tells them apart by this record.
malloc_param_v1 g_homographyParam = {0, 1};

// Marks the five landmarks as 3 x 3 red blocks on a copy of the expanded face.
void DrawLandmarks(uint8_t *rgb, int32_t w, int32_t h, const QuelonFaceInfo &face, int32_t startX, int32_t startY)
{
    // Landmarks are in frame coordinates, while the buffer starts at the expanded face's corner,
    // so startX and startY are subtracted before drawing.
    const QuelonPoint pts[5] = {face.faceLM.ptLeftEye, face.faceLM.ptRightEye, face.faceLM.ptNoseTip,
                                face.faceLM.ptLeftMouth, face.faceLM.ptRightMouth};
    for (const QuelonPoint &p : pts) {
        const float fx = p.x - static_cast<float>(startX), fy = p.y - static_cast<float>(startY);
        // A NaN would not survive the clamp below: fmax(NaN, 0) gives 0, and the mark would appear
        // on the left or top edge as if it were a real landmark. Such points, and infinite ones,
        // are left out.
        if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
        // The clamp is done in float because converting an out-of-range float to int32_t is
        // undefined. Afterwards the value lies in 0 to w - 1, which needs an image at least one
        // pixel wide and high.
        const float cx = std::fmin(std::fmax(fx, 0.0f), static_cast<float>(w - 1));
        const float cy = std::fmin(std::fmax(fy, 0.0f), static_cast<float>(h - 1));
        const int32_t x0 = static_cast<int32_t>(cx), y0 = static_cast<int32_t>(cy);
        for (int32_t dy = 0; dy < 3; ++dy) {
            for (int32_t dx = 0; dx < 3; ++dx) {
                // The block grows right and down from the landmark and is cut at the border by
                // repeating the last pixel. With w = 100 and a landmark at x = 98.6, x0 is 98 and
                // the three columns are 98, 99 and 99.
                const int32_t x = std::min(x0 + dx, w - 1), y = std::min(y0 + dy, h - 1);
                uint8_t *px = rgb + 3 * (static_cast<size_t>(y) * w + x);
                px[0] = 255;
                px[1] = 0;
                px[2] = 0;
            }
        }
    }
}

// Prints the first two rows of a row-major 3 x 3 matrix. The third row is left out, so the log
// does not show whether it is still 0 0 1.
void LogMatrix(const char *fmt, const float *m)
{
    QLOGD_AS(kTag, "%s a=%f b=%f c=%f d=%f e=%f f=%f", fmt, m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The expanded face's dump; with the landmark property a marked copy instead.
void DumpExpandedFace(const QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const QuelonFaceInfo &face,
                      const FaceSizes &sizes, const uint8_t *rgb)
{
    const size_t bytes = sizes.facePixels * 3;
    std::string path =
        MakeDumpPath(core.GetDumpPrefix(), "Dravik_01saveExpandedFaceImgOutput", sizes.faceW, sizes.faceH);
    // Without the property the face is written as it is, with no second buffer.
    if (!HasSetProperty(kPropPrintLandmark)) {
        WriteFile(path.c_str(), rgb, bytes);
        return;
    }
    // The marks go on a copy because the same face pixels are later warped into the network input
    // and can be used for the blend. If the copy cannot be made, only this dump is lost and the
    // face carries on.
    MemPoolUniquePtr<uint8_t> copy = MakeMemPoolUniquePtr<uint8_t>(bytes, allocator, kTag, &g_zeroParam);
    if (copy && memcpy_s(copy.get(), bytes, rgb, bytes) == 0) {
        DrawLandmarks(copy.get(), sizes.faceW, sizes.faceH, face, core.GetExpandedRect().x, core.GetExpandedRect().y);
        WriteFile(path.c_str(), copy.get(), bytes);
    }
}

// A 3 x 3 matrix buffer in pool memory that the GPU can import.
MemPoolUniquePtr<float> MakeHomography(const vxa_algo_mem_allocator_t *allocator)
{
    // Nine floats for the 3 x 3 matrix. The result is null when the pool refuses, so callers test
    // it before writing a matrix into it.
    return MakeMemPoolUniquePtr<float>(9, allocator, kTag, &g_homographyParam);
}

// The rectangular network's large-frame pair.
int32_t AlignLargeFrame(const QuelonCore &core, const vxa_algo_mem_allocator_t *allocator,
                        const QuelonFaceLandmarks &landmarks, RecHomographies *rec)
{
    // Both buffers are stored in rec before they are tested, so rec owns whatever was allocated
    // even when this step fails, and frees it with the rest of the face.
    rec->rechomgraphy = MakeHomography(allocator);
    rec->rechomgraphyVv = MakeHomography(allocator);
    if (!rec->rechomgraphy || !rec->rechomgraphyVv) {
        QLOGE_AS(kTag, "quelon: rechomgraphyUptrLocal or rechomgraphyVvUptrLocal failed!");
        return RC_Error;
    }
    if (core.GetWarpMatix(rec->rechomgraphy.get(), landmarks, kNetTypeSrFace, 1, 1) != 0) {
        QLOGE_AS(kTag, "quelon: GetRecLargeWarpMatix failed!");
        return RC_Error;
    }
    LogMatrix("quelon: GetRecLargeWarpMatix,", rec->rechomgraphy.get());
    // The inverse is computed from the matrix just filled, so this must follow GetWarpMatix. A
    // matrix that cannot be inverted fails the face here, before any warp uses it.
    if (DoInvert3x3Float(rec->rechomgraphyVv.get(), rec->rechomgraphy.get()) != 0) {
        QLOGE_AS(kTag, "DoRecLargeInvert3x3Float fail!");
        return RC_Error;
    }
    LogMatrix("quelon: Get RecLargeInvert Warp Matix,", rec->rechomgraphyVv.get());
    return 0;
}

// The face's read-back for the blend: the output region (resize mode) into a new buffer, else the input
// region again into faceRgb. *photo is the image read.
int32_t ReadBackFace(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, uint8_t *faceRgb,
                     const FaceSizes &sizes, MemPoolUniquePtr<uint8_t> *upscaled, const uint8_t **photo)
{
    // In resize mode the blend needs the photo at output size, which does not fit into faceRgb: at
    // scale 2 it has four times the pixels. The new buffer belongs to the caller through *upscaled
    // and must live as long as *photo is read.
    if (core.GetResizeMode() == 1) {
        AlgoTimeScope s("expandedSuperModeFaceImgRGB_lock");
        *upscaled = MakeMemPoolUniquePtr<uint8_t>(sizes.dstPixels * 3, allocator, kTag, &g_zeroParam);
        if (!*upscaled) {
            QLOGE_AS(kTag, "quelon: expandedSuperModeFaceImgRGBUptr failed!");
            return RC_Error;
        }
        QLOGD_AS(kTag, "quelon: expandedSuperModeFaceImgRGB_lock::GetDstFaceRgb start. ");
        if (core.GetDstFaceRgb(upscaled->get()) != 0) {
            QLOGE_AS(kTag, "quelon: GetFaceRgb get face rgb failed!");
            return RC_Error;
        }
        QLOGD_AS(kTag, "quelon: expandedSuperModeFaceImgRGB_lock::GetDstFaceRgb success. ");
        *photo = upscaled->get();
        s.Done();
        return 0;
    }
    AlgoTimeScope s("expandedFaceImgRGB_lock");
    QLOGD_AS(kTag, "quelon: expandedFaceImgRGB_lock::GetFaceRgb start. ");
    // This overwrites the pixels read before the network run. It must happen under the blend lock,
    // since an earlier face may have been written into this region when output and input are the
    // same image.
    if (core.GetFaceRgb(faceRgb) != 0) {
        QLOGE_AS(kTag, "quelon: GetFaceRgb get face rgb failed!");
        return RC_Error;
    }
    QLOGD_AS(kTag, "quelon: expandedFaceImgRGB_lock::GetFaceRgb success. ");
    *photo = faceRgb;
    s.Done();
    return 0;
}

// The debug marker: the output luma's top-left 100 x 100 pixels (cut to the image) set to 0.
void DrawTopLeftBlackBox(const QuelonParam &param, int32_t resizeMode, uint8_t *outImgAddr)
{
    // In normal mode the output has the input's geometry, so its rows lie stride apart.
    const int32_t rowStride = resizeMode == 1 ? param.outStride : param.stride;
    const int32_t outH = resizeMode == 1 ? param.outHeight : param.height;
    const int32_t outW = resizeMode == 1 ? param.outWidth : param.width;
    // Images smaller than the box limit it: a 64 x 200 output gets 64 columns and 100 rows. Only
    // luma is cleared, so the chroma under the box keeps its values.
    const int32_t rows = std::min(100, outH);
    const int32_t cols = std::min(100, outW);
    for (int32_t y = 0; y < rows; ++y) {
        // Each row is cleared on its own because rowStride can be larger than the width. The bytes
        // between the cut width and the next row are left alone.
        memset_s(outImgAddr + static_cast<size_t>(y) * rowStride, static_cast<size_t>(cols), 0,
                 static_cast<size_t>(cols));
    }
}

}  // namespace

// Picks the blur strength from the face size: small faces get sigmax, large ones sigmin, and sizes
// between follow a power curve. The curve meets both ends, so there is no jump at minface or
// maxface. The caller must keep maxface above minface, because their difference is the divisor.
float OutputBlurSigma(float faceMaxWH, float minface, float maxface, float sigmin, float sigmax)
{
    if (faceMaxWH > maxface) return sigmin;
    if (faceMaxWH < minface) return sigmax;
    // With minface 100, maxface 300 and a face of 200 the ratio is 0.5 and t is about 0.73. For
    // sigmin 0.5 and sigmax 1.5 the result is then -1.0 x 0.73 + 1.5, about 0.77. The exponent
    // below 1 makes sigma fall quickly just above minface and slowly near maxface.
    const float t = std::pow((faceMaxWH - minface) / (maxface - minface), 0.45454547f);
    return std::fmaf(sigmin - sigmax, t, sigmax);
}

// Blurs an interleaved three-channel image in place by splitting it into planes, filtering each
// plane and merging the results. Returns 0 on success and -1 on bad arguments, lack of memory or a
// failed filter; in each failing case the image is unchanged.
int32_t GuassBlur(uint8_t *image, int32_t width, int32_t height, int32_t kSize,
                  const vxa_algo_mem_allocator_t *allocator, float sigma)
{
    // The signs are tested before the multiplication, because a negative size cast to size_t would
    // become a huge count. The product is taken in size_t, so large images do not overflow
    // int32_t. A count of 0 stands for an invalid size and is rejected below.
    const size_t n = (width > 0 && height > 0) ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
    if (image == nullptr || n == 0 || allocator == nullptr) {
        LogMemPoolRejected(n, &g_zeroParam, allocator, "GuassBlur");
        QLOGE("output0Uptr MakeMemPoolUniquePtr Fail!");
        return -1;
    }
    // The default sigma gives a kernel that copies every pixel: the image is then its own result, and the
    // three channels need neither planes nor passes.
    if (SkipIdentityGaussFilter(kSize, sigma, 3)) return 0;
    // Planes 0 to 2 hold the split source channels and planes 3 to 5 the filtered ones. Source and
    // result stay apart because each filtered pixel depends on neighbours that must still have
    // their original values.
    MemPoolUniquePtr<uint8_t> planes[6] = {MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam),
                                           MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam),
                                           MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam),
                                           MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam),
                                           MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam),
                                           MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam)};
    for (const auto &p : planes) {
        if (!p) {
            QLOGE("output0Uptr MakeMemPoolUniquePtr Fail!");
            return -1;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        planes[0][i] = image[3 * i];
        planes[1][i] = image[3 * i + 1];
        planes[2][i] = image[3 * i + 2];
    }
    // The planes are packed, so the width is also passed as both strides. Channel c is read from
    // plane c and written to plane 3 + c.
    for (int c = 0; c < 3; ++c) {
        if (GaussFilterGrayUcharOpt(planes[3 + c].get(), planes[c].get(), width, height, width, width, kSize, sigma) !=
            0) {
            QLOGE("GaussFilterGrayUcharOpt failed!");
            return -1;
        }
    }
    // The image is written only after all three channels have succeeded, so a failure midway
    // cannot leave it with a mix of blurred and unblurred channels.
    for (size_t i = 0; i < n; ++i) {
        image[3 * i] = planes[3][i];
        image[3 * i + 1] = planes[4][i];
        image[3 * i + 2] = planes[5][i];
    }
    return 0;
}

// Returns 0 when the face goes on and 1 when it is to be left out. Being left out is a normal
// outcome and not an error code. A network size of 0 means there is no network for this face, so
// the angles are not even looked at.
int32_t GateFace(const QuelonCore &core, int32_t index, int32_t netSize, const QuelonFaceInfo &face,
                 const QuelonFaceAngle &limits)
{
    QLOGD_AS(kTag, "quelon:start--index:,%d,netSize:,%d", index, netSize);
    if (netSize == 0) {
        QLOGW_AS(kTag, "current %d face netSize is %d", index, netSize);
        return 1;
    }
    return core.JudgeAngles(face, limits) ? 0 : 1;
}

// Sets up the core's geometry for this face. The order matters: the input parameters come first,
// the face rectangles are derived next, and the landmark check and the scale follow once those
// rectangles exist. *scale is written only when all checks have passed.
int32_t PlaceFace(QuelonCore &core, const QuelonParam &param, const QuelonFaceInfo &face, const NetBufferSizes &nb,
                  float *scale)
{
    int32_t r = FaceSrInputParam(core, &param, param.tinyWidth, param.tinyHeight, nb.squareSide);
    if (r != 0) {
        QLOGE_AS(kTag, "faceSR FaceSrInputParam fail!");
        return r;
    }
    r = core.GetFaceRectOriAndExpd(face);
    if (r != 0) {
        QLOGE_AS(kTag, "quelon: getOriginalFaceRect face info failed!");
        return r;
    }
    if (!core.JudgeLmAndBbox(face)) {
        QLOGE_AS(kTag, "quelon: the face landmark is not valid!");
        return RC_Error;
    }
    QLOGD_AS(kTag, "quelon: the face landmark is valid!");
    QLOGI_AS(kTag, "quelon:netW=%d, netH=%d", nb.inW, nb.inH);
    // The scale is the longer side of the base rectangle over the network's face width: a 300 x
    // 240 face with a width of 150 gives 2.0. A width of 0 or less is replaced by 1 to avoid
    // dividing by zero.
    const FaceRect &base = core.GetBaseRect();
    *scale = static_cast<float>(std::max(base.w, base.h)) /
             static_cast<float>(core.GetNetFaceW() > 0 ? core.GetNetFaceW() : 1);
    QLOGD_AS(kTag, "quelon:scale= %f ", static_cast<double>(*scale));
    core.SetSampleScale(1.0f);
    QLOGD_AS(kTag, "quelon:sampleFactor= %f,SampleScale=%f ", 1.0, 1.0);
    return 0;
}

// Only the text is built here; nothing is created on disk. The face index keeps the files of faces
// in the same frame apart.
std::string NrssDumpPath(const std::string &timeStamp, int32_t index)
{
    return std::string(DumpDir()) + timeStamp + "face_" + std::to_string(index) + "_Dravik_faceNrss.txt";
}

// Returns 1 when the face is judged too blurred to process and 0 when it may go on. The measured
// value is dumped in both cases when a path is given; a null path means no dump.
int32_t BlurGate(const QuelonCore &core, const QuelonParam &param, const vxa_algo_mem_allocator_t *allocator,
                 const FaceSrFaceBlurringInfos &blurring, int32_t index, const std::string *nrssDumpPath)
{
    // The region keeps the expanded size but never reaches past the frame.
    const int32_t bx = core.GetBaseRect().x, by = core.GetBaseRect().y;
    // The corner comes from the base rectangle but the size from the expanded one, so the region
    // could pass the right or bottom edge. With a frame width of 1000, x = 900 and an expanded
    // width of 200, the width is cut to 100.
    const int32_t bw = std::min(core.GetExpandedRect().w, param.width - bx);
    const int32_t bh = std::min(core.GetExpandedRect().h, param.height - by);
    float nrss = 0.0f;
    const bool blurred = ImageBlurringDetection(&param, allocator, bx, by, bw, bh, blurring.resizedFaceSize, false,
                                                blurring.srFaceBlurringThresh, &nrss);
    if (nrssDumpPath != nullptr) {
        char text[32];
        // A value printed with %g has at most six significant digits, so it fits into 32
        // characters with the space. A negative result would mean a formatting error and becomes a
        // length of 0 instead of a huge size_t.
        const int n = std::snprintf(text, sizeof(text), "%g ", static_cast<double>(nrss));
        WriteFile(nrssDumpPath->c_str(), text, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (!blurred) return 0;
    QLOGD_AS(kTag, "quelon:JudgeFaceBlurring failed,--index:%d, faceBlurringThresh:%f, nrssResult:%f", index,
             static_cast<double>(blurring.srFaceBlurringThresh), static_cast<double>(nrss));
    return 1;
}

// Fills in the sizes that all later steps share, then reads the expanded face into a new RGB
// buffer. The sizes are set even when the allocation or the read fails, while *rgb is usable only
// on a 0 result.
int32_t ExpandedFace(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const QuelonFaceInfo &face,
                     FaceSizes *sizes, MemPoolUniquePtr<uint8_t> *rgb)
{
    // Must come before GetDstFaceW and GetDstFaceH are read, as it sets the destination size for
    // this face.
    core.SetDstFaceSize();
    FaceSizes &z = *sizes;
    z.faceW = core.GetExpandedRect().w;
    z.faceH = core.GetExpandedRect().h;
    z.dstW = core.GetDstFaceW();
    z.dstH = core.GetDstFaceH();
    // Whole-number factor taken from the widths alone: a 200-pixel face with a 400-pixel
    // destination gives 2. A zero width falls back to 1, so the division is never by zero.
    z.sizeScale = z.faceW > 0 ? z.dstW / z.faceW : 1;
    z.facePixels = static_cast<size_t>(z.faceW) * static_cast<size_t>(z.faceH);
    // Counts the pixels of the face as it is written out. A 200 x 200 face at scale 2 has 40000 x
    // 2 x 2 = 160000 in resize mode and 40000 otherwise. The mask, the restored face and the NV12
    // face are all sized from this number.
    z.dstPixels = core.GetResizeMode() == 1
                      ? z.facePixels * static_cast<size_t>(z.sizeScale) * static_cast<size_t>(z.sizeScale)
                      : z.facePixels;
    QLOGD_AS(kTag, "OneFaceProcess::FaceW=%d, FaceH=%d, FaceDstW=%d, FaceDstH=%d, expandedFaceLen=%zu", z.faceW,
             z.faceH, z.dstW, z.dstH, z.facePixels);
    {
        AlgoTimeScope s("MakeMemPoolUniquePtr");
        *rgb = MakeMemPoolUniquePtr<uint8_t>(z.facePixels * 3, allocator, kTag, &g_zeroParam);
        if (!*rgb) {
            QLOGE_AS(kTag, "current face MakeMemPoolUniquePtr fail, expandedFaceImgRGBUptr = %p ",
                     static_cast<void *>(rgb->get()));
            return RC_NullPointer;
        }
        s.Done();
    }
    {
        AlgoTimeScope s("GetExpandedFaceRgb");
        if (core.GetFaceRgb(rgb->get()) != 0) {
            QLOGE_AS(kTag, "quelon: GetFaceRgb get face rgb failed!");
            return RC_Error;
        }
        s.Done();
    }
    if (core.GetDumpEnabled()) DumpExpandedFace(core, allocator, face, z, rgb->get());
    return 0;
}

// Computes the matrix that warps the face into the network frame, and its inverse for the way
// back. For the rectangular network it also fills rec with a second pair for the large frame;
// otherwise rec is left untouched.
int32_t AlignFace(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const QuelonFaceLandmarks &landmarks,
                  int32_t srRectangularControl, RecHomographies *rec)
{
    AlgoTimeScope scope("GetWarpMatix");
    // The core takes ownership of both buffers, because later steps fetch the matrix from it:
    // NetInput reads GetHomography for its warp.
    core.SetHomography(MakeHomography(allocator));
    core.SetInverseHomography(MakeHomography(allocator));
    if (core.GetHomography() == nullptr || core.GetInverseHomography() == nullptr) {
        QLOGE_AS(kTag, "quelon: mRighthomgraphy or mRighthomgraphyVvUptr failed!");
        return RC_Error;
    }
    QLOGI_AS(kTag, "OneFaceProcess::faceSR->SetResizeMode: %d", core.GetResizeMode());
    if (core.GetWarpMatix(core.GetHomography(), landmarks, kNetTypeSrFace, srRectangularControl, 0) != 0) {
        QLOGE_AS(kTag, "quelon: GetWarpMatix failed!");
        return RC_Error;
    }
    LogMatrix("quelon: GetWarpMatix,", core.GetHomography());
    if (DoInvert3x3Float(core.GetInverseHomography(), core.GetHomography()) != 0) {
        QLOGE_AS(kTag, "DoInvert3x3Float fail!");
        return RC_Error;
    }
    LogMatrix("quelon: Get Invert Warp Matix,", core.GetInverseHomography());
    if (srRectangularControl == 1) {
        const int32_t r = AlignLargeFrame(core, allocator, landmarks, rec);
        if (r != 0) return r;
    }
    scope.Done();
    return 0;
}

// The null test comes first so that GetInit is called only on an existing pipeline. Steps that
// warp take the same pointer without testing it again.
int32_t CheckGpuPipeline(const QuelonGPURGB *gpu)
{
    if (gpu == nullptr || !gpu->GetInit()) {
        QLOGE_AS(kTag, "quelon:facesrGPURGB GetInit failed!");
        return RC_Error;
    }
    return 0;
}

// Prepares the blend mask and starts building it on a worker, so that it can proceed while the
// network runs. The worker uses *job, the core's mask buffer and inverse after this returns, so
// all three must stay in place until WaitFusionMask has come back.
int32_t StartFusionMask(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const FaceSizes &sizes,
                        const NetBufferSizes &nb, const FaceSrFaceFusionInfos &fusion, float *inverse,
                        FusionMaskJob *job)
{
    const bool resize = core.GetResizeMode() == 1;
    QLOGD_AS(kTag, "quelon: sizeScale = %d", sizes.sizeScale);
    if (resize)
        QLOGD_AS(kTag, "quelon: (ResizeMode)expandedFaceLen expanded %d X. ", sizes.sizeScale * sizes.sizeScale);
    // The mask has one byte per pixel of the face as it is written out, hence no factor of 3.
    core.SetFusionMask(MakeMemPoolUniquePtr<uint8_t>(sizes.dstPixels, allocator, kTag, &g_zeroParam));
    if (core.GetFusionMask() == nullptr) {
        QLOGE_AS(kTag, "make mskGuassUptr memory fail");
        return RC_Error;
    }
    FusionMskParam &p = job->param;
    p = FusionMskParam{};
    p.mask = core.GetFusionMask();
    p.homgraphy = inverse;
    p.allocator = allocator;
    p.srNetW = nb.outW;
    p.srNetH = nb.outH;
    p.faceW = sizes.faceW;
    p.faceH = sizes.faceH;
    if (resize) {
        // The mask is designed for the output-size face; the unwarp reads the same matrix.
        const float s = static_cast<float>(sizes.sizeScale);
        // Only the four linear terms are divided; the shifts at 2 and 5 stay, as they are in
        // network pixels. With s = 2 a term of 0.5 becomes 0.25, so output pixel 200 lands at 50,
        // where face pixel 100 did. This changes the caller's matrix, so it must happen once per
        // face, and before Submit so that the worker sees finished values.
        inverse[0] /= s;
        inverse[1] /= s;
        inverse[3] /= s;
        inverse[4] /= s;
        p.faceW = sizes.dstW;
        p.faceH = sizes.dstH;
        LogMatrix("quelon: (ResizeMode) fusionMskParam.homgraphy Invert Warp Matix,", inverse);
        QLOGD_AS(kTag, "quelon: (ResizeMode)fusionMskParam.faceH=%d, fusionMskParam.faceW=%d", p.faceH, p.faceW);
    }
    p.srFaceFusionFactor = fusion.srFaceFusionFactor;
    p.flag = 0;
    p.srRectangularControl = fusion.srRectangularControl;
    QLOGI_AS(kTag, "quelon: fusionMasksrNetW=%d, fusionMasksrNetH=%d, faceW=%d, faceH=%d, expandedFaceLen=%zu", nb.outW,
             nb.outH, sizes.faceW, sizes.faceH, sizes.dstPixels);
    // Starts as a failure, so a task that never gets to store its result cannot be mistaken for a
    // finished mask.
    job->maskResult = RC_Error;
    job->task = MakeWqtTask([job] {
        // An exception on the worker cannot reach the face's own task, so it is turned into a
        // result code here and is seen when the job is waited for.
        try {
            job->maskResult = TheadGetFusionMsk(&job->param);
        } catch (...) {
            job->maskResult = CaughtResult("TheadGetFusionMsk");
        }
    });
    core.SetFusionMaskTask(job->task);
    if (!job->task) {
        QLOGE_AS(kTag, "!error wqtGetFusionMsk is NULL!");
        return RC_Error;
    }
    if (job->task->Submit() != 0) {
        // Not queued: build the mask on this task instead, so the face does not lose it.
        QLOGW_AS(kTag, "wqtGetFusionMsk submit failed, building the mask on the face task");
        // Both references to the task are dropped before the mask is built here. Otherwise a later
        // wait would be for a task that was never queued.
        job->task.reset();
        core.SetFusionMaskTask(nullptr);
        job->maskResult = TheadGetFusionMsk(&job->param);
    }
    return 0;
}

// Warps the face into the network's input frame. The square network needs only that; the
// rectangular one also gets its output buffer here, which doubles as the large frame. RunNetwork
// relies on these buffers and does not allocate them.
int32_t NetInput(QuelonCore &core, QuelonGPURGB *gpu, const vxa_algo_mem_allocator_t *allocator,
                 const NetBufferSizes &nb, bool rectangular, const uint8_t *faceRgb, float *rechomgraphy,
                 NetFrames *frames)
{
    AlgoTimeScope s("GetSrNetIn");
    if (!rectangular) {
        frames->netIn = MakeMemPoolUniquePtr<uint8_t>(nb.inBytes, allocator, kTag, &g_zeroParam);
        if (!frames->netIn) {
            QLOGE_AS(kTag, "srNetInUptrLocal memory fail!");
            return RC_Error;
        }
        if (core.GetSrNetInRGB(frames->netIn.get(), faceRgb, core.GetHomography(), gpu, kNetTypeSrFace, 0, nullptr,
                               nb.inBytes) != 0) {
            QLOGE_AS(kTag, "quelon: GetSrNetIn warp failed!");
            return RC_Error;
        }
        s.Done();
        return 0;
    }
    frames->netIn = MakeMemPoolUniquePtr<uint8_t>(nb.inBytes, allocator, kTag, &g_zeroParam);
    frames->recNetOut = MakeMemPoolUniquePtr<uint8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
    if (!frames->netIn || !frames->recNetOut) {
        QLOGE_AS(kTag, "srRecNetInUptrLocal or srRecNetOutUptrLocal memory fail!");
        return RC_Error;
    }
    // The core's network face size is switched to the rectangular input before the warp that
    // follows it.
    core.SetNetFaceSize(nb.inW, nb.inH);
    if (core.GetSrNetInRGB(frames->netIn.get(), faceRgb, core.GetHomography(), gpu, kNetTypeSrFace, 0, nullptr,
                           nb.inBytes) != 0) {
        QLOGE_AS(kTag, "quelon: GetSrRecNetIn warp failed!");
        return RC_Error;
    }
    // The large frame is the run's output buffer. While dumping, the run's output dump shows what the buffer
    // holds after the run, so the face goes into it now; otherwise only its checks run here and the warp waits
    // for a run that finds no face (CompleteLargeFrame).
    const bool now = core.GetDumpEnabled();
    // Either call tests the same frame and arguments, so bad input is reported before the network
    // runs even when the warp itself is put off.
    if ((now ? core.GetSrNetInRGB(frames->recNetOut.get(), faceRgb, rechomgraphy, gpu, kNetTypeSrFace, 1, nullptr,
                                  nb.outBytes)
             : core.CheckSrNetInRGB(frames->recNetOut.get(), faceRgb, rechomgraphy, gpu, 1, nb.outBytes)) != 0) {
        QLOGE_AS(kTag, "quelon: GetSrNetIn warp failed!");
        return RC_Error;
    }
    frames->largeFramePending = !now;
    s.Done();
    return 0;
}

// Makes sure the rectangular output buffer holds a complete face before the unwarp reads it. Call
// it after RunNetwork, which sets runWroteOutput, and before UnwarpNetOutput. It does nothing when
// the large frame is already warped or the run has filled the buffer.
int32_t CompleteLargeFrame(const QuelonCore &core, QuelonGPURGB *gpu, const uint8_t *faceRgb, float *rechomgraphy,
                           NetFrames *frames)
{
    // A run that wrote its output wrote all the unwarp reads: output 0 is one RGB face (the network
    // description's check), width x height x 3 bytes.
    const bool pending = frames->largeFramePending;
    // Cleared before the outcome is known, so a second call cannot warp the face over the buffer
    // again.
    frames->largeFramePending = false;
    if (!pending || frames->runWroteOutput) return 0;
    // Only the warp is done here; its argument checks already passed in NetInput, with the same
    // buffer and matrix.
    if (core.WarpSrNetInRGB(frames->recNetOut.get(), faceRgb, rechomgraphy, gpu, 1) != 0) {
        QLOGE_AS(kTag, "quelon: GetSrNetIn warp failed!");
        return RC_Error;
    }
    return 0;
}

// Starts the task of the following face, so the faces form a chain in which each one launches its
// successor. Returns false only when the next core or its task could not be obtained; reaching the
// end of the range counts as success.
bool HandOnNextFace(const FaceJob &job)
{
    const int32_t next = job.curIndex + 1;
    QuelonHandle &handle = *job.handle;
    // Both limits must hold. With curIndex 2 and curUpLimit 3, next is 3 and the chain ends,
    // however many faces the handle has.
    if (!(next < job.curUpLimit && next < handle.GetFaceNum())) return true;
    FaceJob nextJob = job;
    nextJob.curIndex = next;
    nextJob.faceSR = handle.GetQuelonCore(next);
    if (!nextJob.faceSR) {
        QLOGE_AS(kTag, "get Next FaceSrCore [%d] fail!", next);
        return false;
    }
    // The next core is prepared before its task exists, so OneFaceProcess cannot start on a core
    // that is still being set up.
    handle.PrepareCore(*nextJob.faceSR, *job.param);
    QLOGI_AS(kTag, "OneFaceProcess::quelonNext->GetResizeMode: %d", nextJob.faceSR->GetResizeMode());
    WqtTaskPtr task = handle.WithFaceTaskSlots([&](std::vector<WqtTaskPtr> &slots) -> WqtTaskPtr {
        // The job is captured by value, because this function and its local copy are gone by the
        // time the task runs. What its pointers refer to must outlive the task.
        WqtTaskPtr t = MakeWqtTask([nextJob] { OneFaceProcess(nextJob); });
        if (next < static_cast<int32_t>(slots.size())) slots[next] = t;
        if (!t) {
            QLOGE_AS(kTag, "get Next FaceSrCore [%d] fail!", next);
            handle.SetFaceStatus(next, RC_NullPointer);
            return t;
        }
        QLOGI_AS(kTag, "faceIdx=%d, wqtOneFaceThreadVec[%d].get=%p &=%p, wqtOneFaceThreadVec=%p", job.curIndex, next,
                 static_cast<void *>(t.get()), static_cast<void *>(&slots[next]), static_cast<void *>(slots.data()));
        return t;
    });
    if (!task) return false;
    // The task is put into its slot before it is submitted, so whoever goes through the slots can
    // already find it once it runs.
    if (task->Submit() != 0) {
        // The runtime refused it: the next face keeps the failure outcome the frame started with.
        QLOGE_AS(kTag, "wqtOneFaceThreadVec[%d] submit failed!", next);
    }
    return true;
}

// Runs the network on the prepared input and leaves the result in netOut for the square network or
// recNetOut for the rectangular one. The diff buffer is scratch space as large as the output.
int32_t RunNetwork(const QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, std::mutex &npuLock,
                   NpuModelHandle *net, const FaceSrModelInfo &model, const NetBufferSizes &nb,
                   const FaceSrFaceFusionInfos &fusion, float scale, NetFrames *frames)
{
    AlgoTimeScope s("GetSrNetProcessOutputRGB");
    // Held until the function returns, so faces sharing this mutex run the network one after
    // another. The null test on net is made under it as well.
    std::lock_guard<std::mutex> npu(npuLock);
    if (net == nullptr) {
        QLOGE_AS(kTag, "netHandle=%p is nullptr, error! NetSizeType=%d\n", static_cast<void *>(net), kNetTypeSrFace);
        return RC_Error;
    }
    // Receives an output that the core's calls require and that no step here reads.
    float spare = 0.0f;
    if (fusion.srRectangularControl != 1) {
        frames->diff = MakeMemPoolUniquePtr<int8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
        frames->netOut = MakeMemPoolUniquePtr<uint8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
        if (!frames->diff || !frames->netOut) {
            QLOGE_AS(kTag, "quelon: srNetOutInDiffUptrLocal or srNetOutUptrLocal failed!");
            return RC_Error;
        }
        if (core.GetSrNetProcessOutputRGB(net, frames->netOut.get(), frames->netIn.get(), frames->diff.get(), model,
                                          &spare, 0, scale, nb.inBytes, nb.outBytes) != 0) {
            QLOGE_AS(kTag, "quelon: GetSrNetProcessOutputRGB failed!");
            return RC_Error;
        }
    } else {
        frames->diff = MakeMemPoolUniquePtr<int8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
        if (!frames->diff) {
            QLOGE_AS(kTag, "quelon: srRecNetOutInDiffUptrLocal failed!");
            return RC_Error;
        }
        // The output goes into the buffer that NetInput allocated. runWroteOutput tells
        // CompleteLargeFrame whether that buffer was filled or still needs the warped face.
        if (core.GetSrRecNetProcessOutputRGB(net, frames->recNetOut.get(), frames->netIn.get(), frames->diff.get(),
                                             model, fusion, &spare, scale, 0, nb.inBytes, nb.outBytes,
                                             &frames->runWroteOutput) != 0) {
            QLOGE_AS(kTag, "quelon: GetSrRecNetProcessOutputRGB failed!");
            return RC_Error;
        }
    }
    s.Done();
    return 0;
}

// Warps the network's output back to the geometry of the face that is written out. In resize mode
// inverse must be the matrix already scaled by StartFusionMask, otherwise the face and its mask
// would not line up.
int32_t UnwarpNetOutput(const QuelonCore &core, const void *handle, QuelonGPURGB *gpu,
                        const vxa_algo_mem_allocator_t *allocator, const FaceSrModelInfo &model,
                        const NetBufferSizes &nb, bool rectangular, const uint8_t *netOut, float *inverse,
                        const FaceSizes &sizes, MemPoolUniquePtr<uint8_t> *restored)
{
    // Three bytes per output pixel: a 200 x 200 face at scale 2 needs 160000 x 3 = 480000 bytes.
    const size_t bytes = sizes.dstPixels * 3;
    *restored = MakeMemPoolUniquePtr<uint8_t>(bytes, allocator, kTag, &g_zeroParam);
    if (!*restored) {
        QLOGE_AS(kTag, "quelon: srOutInvWarpUptr failed!");
        return RC_Error;
    }
    if (core.GetSrNetUnwarpOutputRGB(handle, restored->get(), netOut, inverse, model, gpu, kNetTypeSrFace,
                                     nb.outBytes) != 0) {
        if (rectangular) {
            QLOGE_AS(kTag, "quelon: GetSrNetUnwarpOutput(Rec) failed!");
        } else {
            QLOGE_AS(kTag, "quelon: GetSrNetUnwarpOutput failed!");
        }
        return RC_Error;
    }
    if (core.GetDumpEnabled()) {
        std::string path =
            MakeDumpPath(core.GetDumpPrefix(), "Dravik_04GetSrNetUnwarpOutputRGB", sizes.dstW, sizes.dstH);
        WriteFile(path.c_str(), restored->get(), bytes);
    }
    return 0;
}

// Blurs the restored face in place when the settings ask for it. It belongs between the unwarp and
// the blend, so that only the restored pixels are softened and not the photo around them.
int32_t SmoothRestoredFace(const QuelonCore &core, uint8_t *restored, const FaceSizes &sizes,
                           const FaceSrFaceBlurringInfos &blurring, OutputBlurLimits limits,
                           const vxa_algo_mem_allocator_t *allocator)
{
    if (blurring.isBlur == 0) return 0;
    AlgoTimeScope s("GuassBlurNetOut");
    // Half of the longer side, halved as an integer before the conversion: 401 x 300 gives 200.0.
    // The limits minface and maxface are compared with this half size.
    const float faceMaxWH = static_cast<float>(std::max(sizes.dstW, sizes.dstH) / 2);
    const float sigma =
        OutputBlurSigma(faceMaxWH, limits.minface, limits.maxface, blurring.blur_sigmin, blurring.blur_sigmax);
    QLOGI_AS(kTag, "GuassBlur: faceMaxWH = %f sigma = %f minface = %f  maxface = %f sigmax = %f sigmin = %f",
             static_cast<double>(faceMaxWH), static_cast<double>(sigma), static_cast<double>(limits.minface),
             static_cast<double>(limits.maxface), static_cast<double>(blurring.blur_sigmax),
             static_cast<double>(blurring.blur_sigmin));
    if (GuassBlur(restored, sizes.dstW, sizes.dstH, 3, allocator, sigma) != 0) {
        QLOGE_AS(kTag, "GuassBlurNetOut failed!");
        return RC_Error;
    }
    if (core.GetDumpEnabled()) {
        std::string path =
            MakeDumpPath(core.GetDumpPrefix(), "Dravik_04GetSrNetUnwarpOutputRGBblur", sizes.dstW, sizes.dstH);
        WriteFile(path.c_str(), restored, sizes.dstPixels * 3);
    }
    s.Done();
    return 0;
}

// Must return 0 before the blend reads the core's mask, since until then the worker may still be
// writing it. Whatever code the mask job ended with is logged, and the caller gets RC_Error.
int32_t WaitFusionMask(FusionMaskJob &job)
{
    AlgoTimeScope s("wqtMsk_Wait");
    const int32_t maskResult = job.Wait();
    s.Done();
    if (maskResult != 0) {
        QLOGE_AS(kTag, "quelon: TheadGetFusionMsk failed! %d", maskResult);
        return RC_Error;
    }
    return 0;
}

namespace {

// Passes the face's blend turn once blendLock is released (declared before the lock's guard).
struct BlendTurnPass {
    QuelonHandle &handle;
    int32_t index;
    // Runs on every way out once the object exists, including early error returns, so a failed
    // face does not hold up the faces waiting behind it.
    ~BlendTurnPass() { handle.GetBlendTurns().Pass(index); }
};

// The blend without the face-sized buffers: the photo face read back and the NV12 face are rows of one pass that
// writes the output. The face read before its network run is still the photo when no face written since can
// have reached it (the output is not the input); otherwise the pass reads the region again.
int32_t BlendInPlace(QuelonCore &core, QuelonHandle &handle, const QuelonParam &param, int32_t index,
                     uint8_t *outImgAddr, const uint8_t *faceRgb, const uint8_t *restored)
{
    // The wait is done before the turn and the lock are taken. It applies only in resize mode with
    // the upscaling not skipped; in other cases there is no upscaled image to wait for.
    if (handle.GetResizeMode() == 1 && param.skipLanczos == 0 && handle.WaitLanzcosGPU() != 0) {
        QLOGE_AS(kTag, "LanzcosGPU run failed!");
        return RC_Error;
    }
    // Faces blend in index order, not in the order their networks finish. Where two faces overlap,
    // the result therefore does not depend on timing.
    handle.GetBlendTurns().Wait(index);
    BlendTurnPass pass{handle, index};
    std::lock_guard<std::mutex> blend(handle.GetBlendLock());
    // The core's mode is brought in line with the handle's before anything below asks the core for
    // it.
    core.SetResizeMode(handle.GetResizeMode());
    const bool resize = core.GetResizeMode() == 1;
    const uint8_t *photo = nullptr;
    {
        AlgoTimeScope s(resize ? "expandedSuperModeFaceImgRGB_lock" : "expandedFaceImgRGB_lock");
        if (resize) {
            QLOGD_AS(kTag, "quelon: expandedSuperModeFaceImgRGB_lock::GetDstFaceRgb start. ");
        } else {
            QLOGD_AS(kTag, "quelon: expandedFaceImgRGB_lock::GetFaceRgb start. ");
        }
        if (!core.BlendRegionFits()) {
            QLOGE_AS(kTag, "quelon: GetFaceRgb get face rgb failed!");
            return RC_Error;
        }
        if (resize) {
            QLOGD_AS(kTag, "quelon: expandedSuperModeFaceImgRGB_lock::GetDstFaceRgb success. ");
        } else {
            // A null photo tells the blend to read the region again. That is needed when the
            // output shares memory with the input, as an earlier face may have changed these
            // pixels. In resize mode photo stays null, so the region is read again there too.
            photo = core.WritesReachInput(outImgAddr) ? nullptr : faceRgb;
            QLOGD_AS(kTag, "quelon: expandedFaceImgRGB_lock::GetFaceRgb success. ");
        }
        s.Done();
    }
    {
        AlgoTimeScope s("GetFinalFaceYuv");
        const int32_t r = core.BlendFaceIntoFrame(outImgAddr, restored, photo, core.GetFusionMask());
        // The two kinds of failure differ only in the log: RC_Error is reported as a failed copy
        // and other nonzero codes as a failed blend. The caller gets RC_Error for both.
        if (r == RC_Error) {
            QLOGE_AS(kTag, "quelon: CopyFaceRegion failed!");
            return RC_Error;
        }
        if (r != 0) {
            QLOGE_AS(kTag, "quelon: GetFinalFaceYuv failed!");
            return RC_Error;
        }
        s.Done();
    }
    // Still under the lock and within this face's turn, so the box is not drawn while another face
    // is writing the output.
    if (HasSetProperty(kPropLeftTopBlackBox)) DrawTopLeftBlackBox(param, handle.GetResizeMode(), outImgAddr);
    return 0;
}

}  // namespace

// Last step of a face: combines the restored face with the photo through the mask and writes it to
// the output. The mask must be finished before this is called. Without dumping, all of it is done
// by BlendInPlace and the buffers below are not needed.
int32_t BlendAndCopy(QuelonCore &core, QuelonHandle &handle, const QuelonParam &param, int32_t index,
                     const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr, uint8_t *faceRgb,
                     const uint8_t *restored, const FaceSizes &sizes)
{
    // While dumping, the blend's stages go through their own buffers, which the dumps show.
    if (!core.GetDumpEnabled()) return BlendInPlace(core, handle, param, index, outImgAddr, faceRgb, restored);
    // NV12 has one luma byte per pixel and half as many chroma bytes: 160000 pixels need 240000
    // bytes. It is allocated before the turn is taken, so the lock is not held for it.
    MemPoolUniquePtr<uint8_t> faceYUVUptr =
        MakeMemPoolUniquePtr<uint8_t>(sizes.dstPixels * 3 / 2, allocator, kTag, &g_zeroParam);
    if (!faceYUVUptr) {
        QLOGE_AS(kTag, "quelon: faceYUVUptr failed!");
        return RC_Error;
    }
    // No face is blended into an output that the upscaling did not fill.
    if (handle.GetResizeMode() == 1 && param.skipLanczos == 0 && handle.WaitLanzcosGPU() != 0) {
        QLOGE_AS(kTag, "LanzcosGPU run failed!");
        return RC_Error;
    }
    handle.GetBlendTurns().Wait(index);
    BlendTurnPass pass{handle, index};
    std::lock_guard<std::mutex> blend(handle.GetBlendLock());
    core.SetResizeMode(handle.GetResizeMode());
    // Declared at function level because photo may point into it, and the blend below reads photo
    // after ReadBackFace has returned.
    MemPoolUniquePtr<uint8_t> upscaled;
    const uint8_t *photo = nullptr;
    const int32_t r = ReadBackFace(core, allocator, faceRgb, sizes, &upscaled, &photo);
    if (r != 0) return r;
    {
        AlgoTimeScope s("GetFinalFaceYuv");
        if (core.GetFinalFaceYuv(faceYUVUptr.get(), restored, photo, core.GetFusionMask()) != 0) {
            QLOGE_AS(kTag, "quelon: GetFinalFaceYuv failed!");
            return RC_Error;
        }
        s.Done();
    }
    // The output is touched only after the blend has succeeded in its own buffer, so a failed
    // blend leaves the image as it was.
    if (core.CopyFaceRegionYuv(outImgAddr, faceYUVUptr.get()) != 0) {
        QLOGE_AS(kTag, "quelon: CopyFaceRegion failed!");
        return RC_Error;
    }
    if (HasSetProperty(kPropLeftTopBlackBox)) DrawTopLeftBlackBox(param, handle.GetResizeMode(), outImgAddr);
    return 0;
}

}  // namespace quelon
