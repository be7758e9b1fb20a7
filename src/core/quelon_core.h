// Per-face core: one face slot's geometry, matrices and mask, and the image steps of one face.
#ifndef QUELON_CORE_QUELON_CORE_H
#define QUELON_CORE_QUELON_CORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/image_view.h"
#include "framework/wqt_session.h"
#include "memory/mem_pool.h"
#include "quelon/quelon.h"

namespace quelon {

class QuelonGPURGB;
struct FaceSrModelInfo;
struct NpuModelHandle;
struct QuelonFaceAngle;
struct FaceSrFaceFusionInfos;

// A face rectangle in image pixels: start and size.
struct FaceRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

// One face slot's worker. The handle creates one per slot and reuses it frame after frame; a face task
// rebinds it to the frame, computes the face rectangles and runs the image steps through it. It keeps the
// face's matrices, mask and mask task until the next face of its slot replaces them.
class QuelonCore {
public:
    // The input geometry starts empty: the frame that uses the slot gives it (SetFrameGeometry,
    // FaceSrInputParam).
    QuelonCore(const vxa_algo_mem_allocator_t *allocator, int32_t index, float expandRatio);
    // Waits for the mask task, so the task never writes into a released mask.
    ~QuelonCore();
    QuelonCore(const QuelonCore &) = delete;
    QuelonCore &operator=(const QuelonCore &) = delete;

    int32_t GetIndex() const { return index_; }
    void SetResizeMode(int32_t mode) { resizeMode_ = mode; }
    int32_t GetResizeMode() const { return resizeMode_; }
    void SetGpu(QuelonGPURGB *gpu) { srGPURGB_ = gpu; }

    // The frame's geometry, as the driver hands it to a group's first core; the output's chroma plane
    // starts dstHeight rows after its luma.
    void SetFrameGeometry(int32_t inWidth, int32_t inHeight, int32_t inStride, int32_t inSliceHeight,
                          int32_t dstWidth, int32_t dstHeight, int32_t dstStride);
    // The input frame (address and geometry) and the output frame.
    const Nv12View &GetInputFrame() const { return in_; }
    const Nv12View &GetOutputFrame() const { return out_; }

    // Output-face size, scale and RGB row length from the resize mode and the expanded rectangle.
    void SetDstFaceSize();
    int32_t GetDstFaceW() const { return dstFaceW_; }
    int32_t GetDstFaceH() const { return dstFaceH_; }
    int32_t GetDstRowBytes() const { return dstRowBytes_; }

    // Dump switch and prefix of the current face: timeStamp + "face_" + index + "_" while dumping.
    void SetDumpInfo(bool dump, const std::string &timeStamp);
    bool GetDumpEnabled() const { return dumpEnabled_; }
    const std::string &GetDumpPrefix() const { return dumpPrefix_; }

    // Binds the core to the frame: the input frame (address and geometry), the output image's address and
    // the network face size. RC_NullPointer (logged) when an address is missing or the size is 0.
    int32_t FaceSrInputParam(const Nv12View &in, uint8_t *outImg, int32_t netFaceSize);
    // Network frame of the current face: the input size of GetSrNetInRGB.
    void SetNetFaceSize(int32_t w, int32_t h);
    int32_t GetNetFaceW() const { return srNetFaceW_; }
    int32_t GetNetFaceH() const { return srNetFaceH_; }
    void SetSampleScale(float scale) { sampleScale_ = scale; }

    // Base (aligned detector box) and expanded (margin, even start, sizes of 4) face rectangles.
    int32_t GetFaceRectOriAndExpd(const QuelonFaceInfo &face);
    const FaceRect &GetBaseRect() const { return base_; }
    const FaceRect &GetExpandedRect() const { return expanded_; }
    // Sets the expanded rectangle directly (for a face whose rectangle is known).
    void SetExpandedRect(const FaceRect &rect) { expanded_ = rect; }
    // True when the landmarks lie strictly inside the face box and their box overlaps it enough.
    bool JudgeLmAndBbox(const QuelonFaceInfo &face) const;
    // True when no head angle exceeds its limit (NaN passes); false logs the warning line.
    bool JudgeAngles(const QuelonFaceInfo &face, const QuelonFaceAngle &limits) const;

    // The face's warp matrix (network frame to face), its inverse and fusion mask: pool buffers the pipeline
    // makes; each replaces (and releases) the previous face's.
    void SetHomography(MemPoolUniquePtr<float> matrix) { righthomgraphy_ = std::move(matrix); }
    void SetInverseHomography(MemPoolUniquePtr<float> matrix) { righthomgraphyVvUptr_ = std::move(matrix); }
    void SetFusionMask(MemPoolUniquePtr<uint8_t> mask) { mskGuassUptr_ = std::move(mask); }
    float *GetHomography() const { return righthomgraphy_.get(); }
    float *GetInverseHomography() const { return righthomgraphyVvUptr_.get(); }
    uint8_t *GetFusionMask() const { return mskGuassUptr_.get(); }
    // The current face's mask task, which the destructor waits for.
    void SetFusionMaskTask(WqtTaskPtr task) { wqtGetFusionMsk_ = std::move(task); }
    const WqtTaskPtr &GetFusionMaskTask() const { return wqtGetFusionMsk_; }

    // Alignment matrix (network frame to expanded face) from the five landmarks.
    int32_t GetWarpMatix(float *matrix, const QuelonFaceLandmarks &landmarks, int32_t netType,
                         int32_t rectangularFlag, int32_t isUnWarp) const;

    // Input-frame face into compact NV12 faceW x faceH.
    int32_t CropFaceRegion(uint8_t *dst) const;
    // Output-frame face into compact NV12 dstFaceW x dstFaceH.
    int32_t CropDstFaceRegion(uint8_t *dst) const;
    // Compact NV12 face into the frame: the output-frame face in resize mode (the expanded rectangle's start
    // then holds the output start), the input-frame face otherwise. The region is checked before any row is
    // written.
    int32_t CopyFaceRegionYuv(uint8_t *frame, const uint8_t *src);
    // The input-frame (respectively output-frame) face as packed RGB.
    int32_t GetFaceRgb(uint8_t *rgb) const;
    int32_t GetDstFaceRgb(uint8_t *rgb) const;

    // Face RGB warped into the network input frame (srNetFaceW x srNetFaceH, doubled when doubling is 1);
    // outBytes is the size of out, which the frame must fit.
    int32_t GetSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu, int32_t netType,
                          int32_t doubling, void *spare, size_t outBytes) const;
    // GetSrNetInRGB in two halves, for a frame that may turn out not to be needed: its checks and information
    // line (0 when it would warp, else its code), then the warp itself with the same arguments.
    int32_t CheckSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu,
                            int32_t doubling, size_t outBytes) const;
    int32_t WarpSrNetInRGB(uint8_t *out, const uint8_t *faceRgb, float *matrix, QuelonGPURGB *gpu,
                           int32_t doubling) const;
    // Square network run with its input and output dumps; inBytes and outBytes are the sizes of in and of
    // out (and diff), which bound every read and write of the run.
    int32_t GetSrNetProcessOutputRGB(NpuModelHandle *handle, uint8_t *out, uint8_t *in, int8_t *diff,
                                     const FaceSrModelInfo &modelInfo, float *spare, int32_t spareFlag,
                                     float scale, size_t inBytes, size_t outBytes) const;
    // Rectangular network run with its input and output dumps; sizes as above. wroteOut, when given, tells
    // whether the run wrote a restored image into out (a run that finds no face leaves out as it was).
    int32_t GetSrRecNetProcessOutputRGB(NpuModelHandle *handle, uint8_t *out, uint8_t *in, int8_t *diff,
                                        const FaceSrModelInfo &modelInfo, const FaceSrFaceFusionInfos &fusion,
                                        float *spare, float scale, int32_t spareFlag, size_t inBytes,
                                        size_t outBytes, bool *wroteOut = nullptr) const;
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
    // GetFinalFaceYuv and CopyFaceRegionYuv in one pass of row pairs, without face-sized buffers: restored and the
    // photo face blended through the mask, converted to NV12 and written into frame where CopyFaceRegionYuv
    // writes (leaving the start as it does). photo is the photo face as packed RGB, or null to read it from the
    // frame region GetFaceRgb (GetDstFaceRgb in resize mode) reads, each row pair just before it is written.
    // 0; RC_Error when the region does not fit its frames (BlendRegionFits), nothing written; RC_NullPointer for
    // a null pointer or when the pool gives no rows.
    int32_t BlendFaceIntoFrame(uint8_t *frame, const uint8_t *restored, const uint8_t *photo, const uint8_t *mask);
    // Whether that region lies inside its frames; the crop's error line when it does not.
    bool BlendRegionFits() const;
    // Whether faces written into frame in normal mode (at the input's geometry) can change bytes of the input
    // frame, so that a face read from it earlier must be read again before its blend.
    bool WritesReachInput(const uint8_t *frame) const;

private:
    // Where the output-frame face starts; false when the start cannot be formed.
    bool DstFaceStart(int32_t *x, int32_t *y) const;
    // The frame a face's blend reads its photo from and the region of it, as GetFaceRgb or GetDstFaceRgb take
    // them (resize mode); false, with the crop's error line, when the region does not fit.
    bool BlendSource(const uint8_t **frame, int32_t *x, int32_t *y, int32_t *w, int32_t *h, int32_t *pitch,
                     int32_t *chromaRow) const;

    int32_t index_;
    WqtTaskPtr wqtGetFusionMsk_;
    MemPoolUniquePtr<float> righthomgraphyVvUptr_;
    MemPoolUniquePtr<float> righthomgraphy_;
    MemPoolUniquePtr<uint8_t> mskGuassUptr_;
    MemPoolUniquePtr<uint8_t> reservedUptr_;  // stays empty; no step fills it
    QuelonGPURGB *srGPURGB_ = nullptr;
    const vxa_algo_mem_allocator_t *allocator_;
    Nv12View in_;   // yuvImg; width, height, stride, sliceHeight
    Nv12View out_;  // yuvOutImg; outWidth, outHeight, outStride, chroma after outHeight rows
    float scaleX_ = 1.0f;
    float scaleY_ = 1.0f;
    int32_t dstFaceW_ = 0;
    int32_t dstFaceH_ = 0;
    int32_t dstRowBytes_ = 0;
    int32_t srNetFaceW_ = 0;
    int32_t srNetFaceH_ = 0;
    FaceRect expanded_;  // startX, startY, faceW, faceH
    float expandRatio_;
    std::string dumpPrefix_;
    bool dumpEnabled_ = false;
    float sampleScale_ = 1.0f;
    FaceRect base_;  // oriStartX, oriStartY, oriFaceW, oriFaceH
    int32_t resizeMode_ = 0;
    // The pool parameter record of the GPU-bound buffers.
    mutable malloc_param_v1 gpuParam_{0, 1};
};

}  // namespace quelon

#endif
