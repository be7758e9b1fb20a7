// The steps of one face's pipeline, each a function of its named inputs and outputs; OneFaceProcess runs them.
#ifndef QUELON_API_FACE_STEPS_H
#define QUELON_API_FACE_STEPS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/quelon_handle.h"
#include "core/fusion_mask.h"
#include "framework/wqt_session.h"
#include "memory/mem_pool.h"
#include "npu/net_description.h"
#include "quelon/quelon.h"
#include "records/frame_records.h"

namespace quelon {

class QuelonCore;
class QuelonGPURGB;
struct FaceSrModelInfo;
struct NpuModelHandle;

// Every line the steps log carries the pipeline's name in its prefix.
inline constexpr char kOneFaceProcess[] = "OneFaceProcess";

// The sizes of a face, fixed once its expanded rectangle is known.
struct FaceSizes {
    int32_t faceW = 0;  // FaceW x FaceH: the expanded face in the input
    int32_t faceH = 0;
    int32_t dstW = 0;  // FaceDstW x FaceDstH: the face in the output, doubled in resize mode
    int32_t dstH = 0;
    int32_t sizeScale = 1;  // FaceDstW / FaceW, truncating
    size_t facePixels = 0;  // FaceW x FaceH
    size_t dstPixels = 0;   // the mask's and the output-side buffers' pixels (expandedFaceLen once scaled)
};

// The rectangular network's large-frame homography and its inverse; both empty for the square network.
struct RecHomographies {
    MemPoolUniquePtr<float> rechomgraphy;
    MemPoolUniquePtr<float> rechomgraphyVv;
};

// The mask task's record and result. The task reads and writes them by address, so the job neither moves nor
// copies, and its destructor joins the task.
class FusionMaskJob {
public:
    FusionMaskJob() = default;
    ~FusionMaskJob() { WaitWqtTask(task); }
    FusionMaskJob(const FusionMaskJob &) = delete;
    FusionMaskJob &operator=(const FusionMaskJob &) = delete;

    // Joins the task (at once when it has finished or never started); the mask's result.
    int32_t Wait()
    {
        WaitWqtTask(task);
        return maskResult;
    }

    FusionMskParam param{};
    int32_t maskResult = RC_Error;
    WqtTaskPtr task;
};

// The buffers of the network run: its input, and its output frame.
struct NetFrames {
    MemPoolUniquePtr<uint8_t> netIn;      // the network input (srNetInUptrLocal, srRecNetInUptrLocal)
    MemPoolUniquePtr<uint8_t> recNetOut;  // rectangular: the face in the large frame, then the network output
    MemPoolUniquePtr<uint8_t> netOut;     // square: the network output (srNetOutUptrLocal)
    MemPoolUniquePtr<int8_t> diff;        // scratch of the output step
    // Rectangular: the face is not yet in recNetOut. A run that finds a face overwrites all of it, so the warp
    // into it waits until a run has found none.
    bool largeFramePending = false;
    bool runWroteOutput = false;  // the rectangular run wrote a restored image into recNetOut
    // The output the unwarp reads.
    const uint8_t *Output(bool rectangular) const { return rectangular ? recNetOut.get() : netOut.get(); }
};

// Gates: the empty slot and the head angles. 0 to go on, 1 (skipped) when either fires.
int32_t GateFace(const QuelonCore &core, int32_t index, int32_t netSize, const QuelonFaceInfo &face,
                 const QuelonFaceAngle &limits);

// Binds the core to the frame, computes the face's rectangles and checks its landmarks; *scale is the larger
// side of the base rectangle over the network face size. 0, or the outcome to record.
int32_t PlaceFace(QuelonCore &core, const QuelonParam &param, const QuelonFaceInfo &face, const NetBufferSizes &nb,
                  float *scale);

// Where the blur gate writes the face's sharpness score while dumping.
std::string NrssDumpPath(const std::string &timeStamp, int32_t index);

// Blur gate over the base rectangle's corner with the expanded size, kept inside the frame: 0, or 1 when the
// face is too blurred. With a dump path the score, followed by one blank, replaces that file's contents.
int32_t BlurGate(const QuelonCore &core, const QuelonParam &param, const vxa_algo_mem_allocator_t *allocator,
                 const FaceSrFaceBlurringInfos &blurring, int32_t index, const std::string *nrssDumpPath);

// Expanded face: the output-face sizes (*sizes, also set in the core) and the face cut from the input as packed
// RGB (*rgb), dumped while the core dumps. 0, or the outcome to record.
int32_t ExpandedFace(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const QuelonFaceInfo &face,
                     FaceSizes *sizes, MemPoolUniquePtr<uint8_t> *rgb);

// Alignment: the core's homography (network frame to face) and its inverse from the landmarks; for the
// rectangular network also the large frame's pair (*rec). 0, or the outcome to record.
int32_t AlignFace(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const QuelonFaceLandmarks &landmarks,
                  int32_t srRectangularControl, RecHomographies *rec);

// The GPU pipeline must have initialised: 0, or the outcome to record.
int32_t CheckGpuPipeline(const QuelonGPURGB *gpu);

// Fusion mask: the core's mask buffer (sizes.dstPixels) and the task that fills it through inverse (the
// inverse homography the unwarp reads too: in resize mode its a, b, d and e are divided by sizeScale here, in
// place). The task runs on job, which must outlive it. 0, or the outcome to record; on failure no task runs.
int32_t StartFusionMask(QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, const FaceSizes &sizes,
                        const NetBufferSizes &nb, const FaceSrFaceFusionInfos &fusion, float *inverse,
                        FusionMaskJob *job);

// Network input: the face warped into the network input (and, for the rectangular network, into the large
// frame through rechomgraphy) on the GPU. 0, or the outcome to record.
int32_t NetInput(QuelonCore &core, QuelonGPURGB *gpu, const vxa_algo_mem_allocator_t *allocator,
                 const NetBufferSizes &nb, bool rectangular, const uint8_t *faceRgb, float *rechomgraphy,
                 NetFrames *frames);

// The large frame a rectangular run that found no face leaves in place of its output: the face warped into it
// through rechomgraphy, as NetInput would have done. 0, or the outcome to record.
int32_t CompleteLargeFrame(const QuelonCore &core, QuelonGPURGB *gpu, const uint8_t *faceRgb, float *rechomgraphy,
                           NetFrames *frames);

// Hand-on: when the group has a next face, prepares its core and submits its task (stored in its slot under
// faceTaskLock). False when that failed; the next face's outcome then says so.
bool HandOnNextFace(const FaceJob &job);

// Network run under npuLock: frames->netIn through the network into the output frame. 0, or the outcome.
int32_t RunNetwork(const QuelonCore &core, const vxa_algo_mem_allocator_t *allocator, std::mutex &npuLock,
                   NpuModelHandle *net, const FaceSrModelInfo &model, const NetBufferSizes &nb,
                   const FaceSrFaceFusionInfos &fusion, float scale, NetFrames *frames);

// Back to the image: the network output warped through inverse onto the output-size face (*restored), dumped
// while the core dumps. 0, or the outcome to record.
int32_t UnwarpNetOutput(const QuelonCore &core, const void *handle, QuelonGPURGB *gpu,
                        const vxa_algo_mem_allocator_t *allocator, const FaceSrModelInfo &model,
                        const NetBufferSizes &nb, bool rectangular, const uint8_t *netOut, float *inverse,
                        const FaceSizes &sizes, MemPoolUniquePtr<uint8_t> *restored);

// Smoothing of the restored face when isBlur is on, with the sigma its size gives between the limits.
// 0, or the outcome to record.
int32_t SmoothRestoredFace(const QuelonCore &core, uint8_t *restored, const FaceSizes &sizes,
                           const FaceSrFaceBlurringInfos &blurring, OutputBlurLimits limits,
                           const vxa_algo_mem_allocator_t *allocator);

// Joins the mask task: 0, or the outcome to record when the mask failed.
int32_t WaitFusionMask(FusionMaskJob &job);

// Blend and copy: after the frame's upscaling (resize mode) and the blends of the group's faces before index,
// under blendLock, the face region of the output read back (the input's again in normal mode, unless no face
// written since can have changed faceRgb), blended with restored through the core's mask and written into the
// output as NV12. 0, or the outcome to record.
int32_t BlendAndCopy(QuelonCore &core, QuelonHandle &handle, const QuelonParam &param, int32_t index,
                     const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr, uint8_t *faceRgb,
                     const uint8_t *restored, const FaceSizes &sizes);

// In-place Gaussian smoothing of an interleaved three-channel image: 0 or -1.
int32_t GuassBlur(uint8_t *image, int32_t width, int32_t height, int32_t kSize,
                  const vxa_algo_mem_allocator_t *allocator, float sigma);

// Sigma of the output smoothing for a face whose larger output side is 2 * faceMaxWH.
float OutputBlurSigma(float faceMaxWH, float minface, float maxface, float sigmin, float sigmax);

}  // namespace quelon

#endif
