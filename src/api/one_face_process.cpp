// The one-face pipeline: the driver that runs a face's steps in order and records how the face ended.
#include <cstdint>
#include <string>

#include "api/exceptions.h"
#include "api/face_steps.h"
#include "api/quelon_handle.h"
#include "core/quelon_core.h"
#include "diag/debug_flags.h"
#include "diag/log.h"
#include "diag/time_scope.h"

namespace quelon {

namespace {

// How a face ends: its outcome goes into faceStatus, after the mask task (once started) has been joined, and,
// whatever the ending, the next face of its group is handed its task once, so one bad face never drops the
// faces after it.
class FaceOutcome {
public:
    explicit FaceOutcome(const FaceJob &job) : job_(job) {}

    // From here on every ending first joins this mask task.
    void JoinFirst(FusionMaskJob *mask) { mask_ = mask; }
    // Hands on unless done already; false when the hand-on failed.
    bool HandOn()
    {
        if (handedOn_) return true;
        handedOn_ = true;
        return HandOnNextFace(job_);
    }
    // Records code (RC_NullPointer when the hand-on then fails).
    void End(int32_t code)
    {
        if (mask_ != nullptr) mask_->Wait();
        job_.handle->SetFaceStatus(job_.curIndex, code);
        if (!HandOn()) job_.handle->SetFaceStatus(job_.curIndex, RC_NullPointer);
    }

private:
    const FaceJob &job_;
    FusionMaskJob *mask_ = nullptr;
    bool handedOn_ = false;
};

bool JobUsable(const FaceJob &job)
{
    QuelonHandle *handle = job.handle;
    if (handle != nullptr && job.param != nullptr && job.faceSR && job.curIndex >= 0 && job.curIndex < kMaxFaceNum &&
        handle->HasFaceSlot(job.curIndex)) {
        return true;
    }
    QLOGE_AS(kOneFaceProcess, "input param is nullptr handle=%p param=%p faceSR=%p", static_cast<void *>(handle),
             static_cast<const void *>(job.param), static_cast<void *>(job.faceSR.get()));
    if (handle != nullptr) handle->SetFaceStatus(job.curIndex, RC_NullPointer);
    return false;
}

// Gates to blend, in order; every ending goes through outcome. The mask's destructor also joins its task when a
// step throws.
void RunFace(const FaceJob &job)
{
    AlgoTimeScope faceScope("Quelon");
    QLOGD_AS(kOneFaceProcess, "Entering.");
    QLOGI_AS(kOneFaceProcess, "curIndex=%d, handle=%p", job.curIndex, static_cast<void *>(job.handle));
    if (!JobUsable(job)) return;
    QuelonHandle &handle = *job.handle;
    QuelonCore &core = *job.faceSR;
    const QuelonParam &param = *job.param;
    const int32_t index = job.curIndex;
    const QuelonFaceInfo &face = job.hpeFaceSelected.selectedFaceRects[index];
    const NetBufferSizes &nb = handle.GetNetBuffers();
    const bool dump = GetDebugFlags().dumpResult.load(std::memory_order_relaxed);
    handle.SetFaceStatus(index, RC_Error);
    FaceOutcome outcome(job);

    core.SetDumpInfo(dump, handle.GetTimeStamp());
    QLOGI_AS(kOneFaceProcess, "OneFaceProcess::srRectangularControl: %d", job.fusionInfos.srRectangularControl);
    const bool rectangular = job.fusionInfos.srRectangularControl == 1;

    // Gates, expanded face, alignment.
    float scale = 0.0f;
    const std::string nrssPath = dump ? NrssDumpPath(handle.GetTimeStamp(), index) : std::string();
    FaceSizes sizes;
    MemPoolUniquePtr<uint8_t> faceRgb;
    RecHomographies rec;
    int32_t rc = GateFace(core, index, job.hpeFaceSelected.netSize[index], face, job.faceAngle);
    if (rc == 0) rc = PlaceFace(core, param, face, nb, &scale);
    if (rc == 0) rc = BlurGate(core, param, job.allocator, job.blurringInfos, index, dump ? &nrssPath : nullptr);
    if (rc == 0) rc = ExpandedFace(core, job.allocator, face, &sizes, &faceRgb);
    if (rc == 0) rc = AlignFace(core, job.allocator, face.faceLM, job.fusionInfos.srRectangularControl, &rec);
    if (rc != 0) return outcome.End(rc);

    // Fusion mask on its own task once the GPU is there, network input; the next face then prepares its input
    // while this one runs on the NPU.
    handle.WaitGPURGBInit();
    float *inverse = rectangular ? rec.rechomgraphyVv.get() : core.GetInverseHomography();
    FusionMaskJob mask;
    outcome.JoinFirst(&mask);
    NetFrames frames;
    rc = CheckGpuPipeline(job.facesrGPURGB.get());
    if (rc == 0) rc = StartFusionMask(core, job.allocator, sizes, nb, job.fusionInfos, inverse, &mask);
    if (rc == 0) {
        rc = NetInput(core, job.facesrGPURGB.get(), job.allocator, nb, rectangular, faceRgb.get(),
                      rec.rechomgraphy.get(), &frames);
    }
    if (rc == 0 && !outcome.HandOn()) rc = RC_NullPointer;
    if (rc == 0) {
        rc = RunNetwork(core, job.allocator, handle.GetNpuLock(), handle.GetNetHandle(), handle.GetFaceSrModelInfo(),
                        nb, job.fusionInfos, scale, &frames);
    }
    if (rc == 0) {
        rc = CompleteLargeFrame(core, job.facesrGPURGB.get(), faceRgb.get(), rec.rechomgraphy.get(), &frames);
    }
    if (rc != 0) return outcome.End(rc);

    // Back to the image.
    AlgoTimeScope unwarpScope("GetSrNetUnwarpOutput");
    MemPoolUniquePtr<uint8_t> restored;
    rc = UnwarpNetOutput(core, &handle, job.facesrGPURGB.get(), job.allocator, handle.GetFaceSrModelInfo(), nb,
                         rectangular, frames.Output(rectangular), inverse, sizes, &restored);
    if (rc == 0) {
        rc = SmoothRestoredFace(core, restored.get(), sizes, job.blurringInfos, handle.GetOutputBlurLimits(),
                                param.allocator);
    }
    if (rc == 0) rc = WaitFusionMask(mask);
    if (rc != 0) return outcome.End(rc);
    unwarpScope.Done();

    // Blend and copy.
    rc = BlendAndCopy(core, handle, param, index, job.allocator, job.outImgAddr, faceRgb.get(), restored.get(), sizes);
    if (rc != 0) return outcome.End(rc);
    handle.SetFaceStatus(index, 0);
    QLOGD_AS(kOneFaceProcess, "quelon:--end--index:,%d,netSize:,%d", index, kNetTypeSrFace);
    faceScope.Done();
}

}  // namespace

void OneFaceProcess(const FaceJob &job)
{
    // However the face ends, the faces after it no longer wait for its blend.
    struct PassBlendTurn {
        const FaceJob &job;
        ~PassBlendTurn()
        {
            if (job.handle != nullptr) job.handle->GetBlendTurns().Pass(job.curIndex);
        }
    } passBlendTurn{job};
    try {
        RunFace(job);
    } catch (...) {
        // Everything the face took is released by now (owners, locks, the mask task joined); its outcome
        // says why it ended.
        const int32_t code = CaughtResult(kOneFaceProcess);
        if (job.handle != nullptr) job.handle->SetFaceStatus(job.curIndex, code);
    }
}

void OneFaceProcess(int32_t curIndex, QuelonHandle *handle, const QuelonParam *param,
                    const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr, std::shared_ptr<QuelonCore> faceSR,
                    std::shared_ptr<QuelonGPURGB> facesrGPURGB, HpeFaceSelected hpeFaceSelected,
                    QuelonFaceAngle faceAngle, FaceSrFaceBlurringInfos blurringInfos, FaceSrFaceFusionInfos fusionInfos,
                    int32_t curUpLimit)
{
    FaceJob job;
    job.curIndex = curIndex;
    job.handle = handle;
    job.param = param;
    job.allocator = allocator;
    job.outImgAddr = outImgAddr;
    job.faceSR = std::move(faceSR);
    job.facesrGPURGB = std::move(facesrGPURGB);
    job.hpeFaceSelected = hpeFaceSelected;
    job.faceAngle = faceAngle;
    job.blurringInfos = blurringInfos;
    job.fusionInfos = fusionInfos;
    job.curUpLimit = curUpLimit;
    OneFaceProcess(job);
}

}  // namespace quelon
