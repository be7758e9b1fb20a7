// Per-face core: one face slot's geometry, matrices and mask, and the image steps of one face.
#ifndef QUELON_CORE_QUELON_CORE_H
#define QUELON_CORE_QUELON_CORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/wqt_session.h"
#include "memory/mem_pool.h"
#include "quelon/quelon.h"

namespace quelon {

class QuelonGPURGB;
struct FaceSrModelInfo;
struct NpuModelHandle;
struct QuelonFaceAngle;
struct FaceSrFaceFusionInfos;

// One face slot's worker. The handle creates one per slot and reuses it frame after frame; a face task
// rebinds it to the frame, computes the face rectangles and runs the image steps through it. Members are
// public because the one-face pipeline fills most of them between the steps.
class QuelonCore {
public:
    QuelonCore(const QuelonParam *param, const vxa_algo_mem_allocator_t *allocator, int32_t index,
               float expandRatio);
    // Waits for the mask task, so the task never writes into a released mask.
    ~QuelonCore();
    QuelonCore(const QuelonCore &) = delete;
    QuelonCore &operator=(const QuelonCore &) = delete;

    void SetResizeMode(int32_t mode) { resizeMode = mode; }
    int32_t GetResizeMode() const { return resizeMode; }

    // The frame's geometry, as the driver hands it to a group's first core.
    void SetFrameGeometry(int32_t inWidth, int32_t inHeight, int32_t inStride, int32_t inSliceHeight,
                          int32_t dstWidth, int32_t dstHeight, int32_t dstStride);
    // Output-face size, scale and RGB row length from the resize mode and faceW x faceH.
    void SetDstFaceSize();
    // Dump switch and prefix of the current face: timeStamp + "face_" + index + "_" while dumping.
    void SetDumpInfo(bool dump, const std::string &timeStamp);

    // Binds the core to the frame: image addresses, network face size and input geometry.
    int32_t FaceSrInputParam(const QuelonParam *param, int32_t a, int32_t b, int32_t netFaceSize);
    // Base (aligned detector box) and expanded (margin, even start, sizes of 4) face rectangles.
    int32_t GetFaceRectOriAndExpd(const QuelonFaceInfo &face);
    // True when the landmarks lie strictly inside the face box and their box overlaps it enough.
    bool JudgeLmAndBbox(const QuelonFaceInfo &face) const;
    // True when no head angle exceeds its limit (NaN passes); false logs the warning line.
    bool JudgeAngles(const QuelonFaceInfo &face, const QuelonFaceAngle &limits) const;

    // Alignment matrix (network frame to expanded face) from the five landmarks.
    int32_t GetWarpMatix(float *matrix, const QuelonFaceLandmarks &landmarks, int32_t netType,
                         int32_t rectangularFlag, int32_t isUnWarp) const;

    // Input-frame face into compact NV12 faceW x faceH.
    int32_t CropFaceRegion(uint8_t *dst) const;
    // Output-frame face into compact NV12 dstFaceW x dstFaceH.
    int32_t CropDstFaceRegion(uint8_t *dst) const;
    // Compact NV12 face into the frame: the output-frame face in resize mode (startX, startY then hold
    // the output start), the input-frame face otherwise. The region is checked before any row is written.
    int32_t CopyFaceRegionYuv(uint8_t *frame, const uint8_t *src);
    // The input-frame (respectively output-frame) face as packed RGB.
    int32_t GetFaceRgb(uint8_t *rgb) const;
    int32_t GetDstFaceRgb(uint8_t *rgb) const;

    // Face RGB warped into the network input frame (srNetFaceW x srNetFaceH, doubled when doubling is 1);
    // outBytes is the size of out, which the frame must fit.
    int32_t GetSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu, int32_t netType,
                          int32_t doubling, void *spare, size_t outBytes) const;
    // Square network run with its input and output dumps; inBytes and outBytes are the sizes of in and of
    // out (and diff), which bound every read and write of the run.
    int32_t GetSrNetProcessOutputRGB(NpuModelHandle *handle, uint8_t *out, uint8_t *in, int8_t *diff,
                                     const FaceSrModelInfo &modelInfo, float *spare, int32_t spareFlag,
                                     float scale, size_t inBytes, size_t outBytes) const;
    // Rectangular network run with its input and output dumps; sizes as above.
    int32_t GetSrRecNetProcessOutputRGB(NpuModelHandle *handle, uint8_t *out, uint8_t *in, int8_t *diff,
                                        const FaceSrModelInfo &modelInfo, const FaceSrFaceFusionInfos &fusion,
                                        float *spare, float scale, int32_t spareFlag, size_t inBytes,
                                        size_t outBytes) const;
    // Network output (netOutBytes bytes) warped back onto the output-size face (dstFaceW x dstFaceH).
    int32_t GetSrNetUnwarpOutputRGB(const void *handle, uint8_t *dst, const uint8_t *netOut,
                                    float *invMatrix, const FaceSrModelInfo &modelInfo, QuelonGPURGB *gpu,
                                    int32_t netType, size_t netOutBytes) const;
    // Packed RGB warp through the GPU pipeline; the matrix must lie in pool memory.
    int32_t WarpRgbDstWhU8RGB(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight,
                              int32_t srcWidth, int32_t srcHeight, float *matrix, bool isSigned,
                              QuelonGPURGB *gpu) const;
    // Blend of restored and photo face through the mask, converted to compact NV12 (dstFaceW x dstFaceH).
    int32_t GetFinalFaceYuv(uint8_t *faceYuv, const uint8_t *restored, const uint8_t *photo,
                            const uint8_t *mask) const;

    int32_t index;
    WqtTaskPtr wqtGetFusionMsk;
    MemPoolUniquePtr<float> mRighthomgraphyVvUptr;
    MemPoolUniquePtr<float> mRighthomgraphy;
    MemPoolUniquePtr<uint8_t> mskGuassUptr;
    MemPoolUniquePtr<uint8_t> reservedUptr;  // stays empty; no step fills it
    QuelonGPURGB *srGPURGB = nullptr;
    const vxa_algo_mem_allocator_t *allocator;
    uint8_t *yuvImg = nullptr;
    uint8_t *yuvOutImg = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t sliceHeight = 0;
    int32_t outWidth = 0;
    int32_t outHeight = 0;
    int32_t outStride = 0;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    int32_t dstFaceW = 0;
    int32_t dstFaceH = 0;
    int32_t dstRowBytes = 0;
    int32_t srNetFaceW = 0;
    int32_t srNetFaceH = 0;
    int32_t faceW = 0;
    int32_t faceH = 0;
    int32_t startX = 0;
    int32_t startY = 0;
    float expandRatio;
    std::string dumpPrefix;
    bool dumpEnabled = false;
    float SampleScale = 1.0f;
    int32_t oriFaceW = 0;
    int32_t oriFaceH = 0;
    int32_t oriStartX = 0;
    int32_t oriStartY = 0;
    int32_t resizeMode = 0;

private:
    // Where the output-frame face starts; false when the start cannot be formed.
    bool DstFaceStart(int32_t *x, int32_t *y) const;

    // The pool parameter record of the GPU-bound buffers.
    mutable malloc_param_v1 gpuParam_{0, 1};
};

}  // namespace quelon

#endif
