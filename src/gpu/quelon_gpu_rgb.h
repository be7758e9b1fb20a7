// GPU face pipeline: the homography warp of RGBA faces and the 2x NV12 frame upscaling, on one OpenCL handle.
#ifndef QUELON_GPU_QUELON_GPU_RGB_H
#define QUELON_GPU_QUELON_GPU_RGB_H

#include <cstdint>
#include <string>

#include "gpu/cl_mem_cache.h"
#include "gpu/opencl_handle.h"
#include "quelon/quelon.h"

namespace quelon {

// Arguments of Process: RGBA images (strides in pixels) and a 3x3 float matrix, all in pool memory.
struct GpuProcessParam {
    vxa_ibuf *dstIbuf = nullptr;
    vxa_ibuf *srcIbuf = nullptr;
    uint8_t *srcData = nullptr;
    uint8_t *dstData = nullptr;
    int32_t srcWidth = 0;
    int32_t srcHeight = 0;
    int32_t srcStride = 0;
    int32_t dstWidth = 0;
    int32_t dstHeight = 0;
    int32_t dstStride = 0;
    vxa_ibuf *matrixIbuf = nullptr;
    // Destination pixels [dstX0, dstX1) x [dstY0, dstY1) at least are written; all of them when dstX1 or dstY1 is
    // 0. Pixels outside may be written too, always with the values the whole warp gives them.
    int32_t dstX0 = 0;
    int32_t dstY0 = 0;
    int32_t dstX1 = 0;
    int32_t dstY1 = 0;
};

// The warp of a compact RGBA image (rows as wide as the image) into another through the 3x3 matrix in a
// third block, all three taken from `allocator`, whose get_ibuf gives their camera buffers (none without it).
GpuProcessParam CompactWarpParam(const vxa_algo_mem_allocator_t *allocator, uint8_t *src, int32_t srcW, int32_t srcH,
                                 uint8_t *dst, int32_t dstW, int32_t dstH, void *matrix);

// Kernel directory and allocator handed over by the library handle.
struct GpuInitParam {
    std::string kernelDir;
    const vxa_algo_mem_allocator_t *allocator = nullptr;
};

class QuelonGPURGB {
public:
    QuelonGPURGB(const std::string &kernelDir, const vxa_algo_mem_allocator_t *allocator);
    ~QuelonGPURGB() = default;
    QuelonGPURGB(const QuelonGPURGB &) = delete;
    QuelonGPURGB &operator=(const QuelonGPURGB &) = delete;

    int32_t Init();
    bool GetInit() const { return mHasInit; }
    int32_t Process(const GpuProcessParam &param, bool isSigned);
    // NV12 frame resampling; each chroma plane starts its UV offset in bytes after its frame's first byte.
    int32_t LanzcosGPU(uint8_t *srcData, uint8_t *dstData, int32_t srcWidth, int32_t srcHeight, int32_t srcStride,
                       int64_t srcUVOffset, int32_t dstWidth, int32_t dstHeight, int32_t dstStride,
                       int64_t dstUVOffset, const vxa_algo_mem_allocator_t *allocator);
    int32_t Deinit();

    // Row-pitch alignment in bytes (valid after Init).
    uint32_t imagePitchAlign() const { return mImagePitchAlign; }
    OpenCLHandle &opencl() { return mOpencl; }
    // Work-group shapes of the warp and of the two resize kernels, fixed by Init.
    ClGroupShape warpGroup() const { return mWarpGroup; }
    ClGroupShape resizeGroup(bool chroma) const { return chroma ? mResizeUVGroup : mResizeYGroup; }

private:
    int32_t ChooseGroupShapes();
    int32_t WarmUpKernels();

    clMemCache *clMemCachePtr;
    OpenCLHandle mOpencl;
    std::string kernelName;
    uint32_t mImagePitchAlign = 0;
    int32_t bytesPerPixel = 4;
    bool mHasInit = false;
    GpuInitParam mInitParam;
    ClGroupShape mWarpGroup, mResizeYGroup, mResizeUVGroup;
};

}  // namespace quelon

#endif
