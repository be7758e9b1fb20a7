// The state one camera opening keeps between frames, and the operations of Init, Process and Destroy.
#ifndef QUELON_API_QUELON_HANDLE_H
#define QUELON_API_QUELON_HANDLE_H

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/frame_records.h"
#include "config/algo_config.h"
#include "framework/wqt_session.h"
#include "npu/net_description.h"
#include "npu/npu_model.h"
#include "quelon/quelon.h"

namespace quelon {
class AlgoTimeScope;
class QuelonCore;
class QuelonGPURGB;
struct FaceJob;

constexpr int kZoomParaNum = 36;
// Positions in zoompara of the two values the output smoothing reads (the record's key order).
constexpr int kZoomParaSrTaki10_0_5_1 = 24;  // minface
constexpr int kZoomParaSrTaki10_10_2 = 35;   // maxface

// The face sizes between which the output smoothing's sigma ramps.
struct OutputBlurLimits {
    float minface;
    float maxface;
};

// Turns of a group's faces at a step they take one at a time: in index order, so that faces whose regions
// overlap are written in the same order however long each took to get there.
class FaceTurns {
public:
    // A group's first face is next; no face of the handle is between Wait and Pass then.
    void Start(int32_t first);
    // Until every face of the group before index has passed.
    void Wait(int32_t index);
    // Face index (and any before it) has passed; again for the same face, nothing happens.
    void Pass(int32_t index);

private:
    std::mutex mutex_;
    std::condition_variable passed_;
    int32_t next_ = 0;
};
}  // namespace quelon

// The handle's state lives in its private members, declared in the order the teardown relies on: released in
// reverse, so the GPU pipeline goes before the cores and the tasks go last. The public part is the operations
// of Init, Process and Destroy and what a face task reads or does through the handle.
struct QuelonHandle {
public:
    QuelonHandle(const QuelonParam &param);
    ~QuelonHandle();
    QuelonHandle(const QuelonHandle &) = delete;
    QuelonHandle &operator=(const QuelonHandle &) = delete;

    // Makes the per-face task slots and outcomes exactly vFaceNum long.
    void SetWQTThreadNum();
    // The core of a slot, created on first use.
    std::shared_ptr<quelon::QuelonCore> CreateQuelonCore(const QuelonParam &param, int32_t index, float expandRatio);
    std::shared_ptr<quelon::QuelonCore> GetQuelonCore(int32_t index) const;
    // The GPU pipeline, created on first use.
    std::shared_ptr<quelon::QuelonGPURGB> GetQuelonGPURGB();
    // The GPU pipeline if it was made; never makes it.
    const std::shared_ptr<quelon::QuelonGPURGB> &GetGPURGB() const { return srGPURGB_; }

    // Reads the configuration file once per handle.
    int32_t GetAlgoConfig(uint8_t front);
    // GetAlgoConfig, then copies the configuration into the handle's records.
    int32_t SetAlgoConfig(uint8_t front);
    void SetFaceModelInfo();

    // Chooses the frame's faces by size.
    void SetSelectedFaceInfoAgain(const QuelonFaceRects &faceRects);

    // Gives a group's first core (or the next face's core) the frame's geometry.
    void PrepareCore(quelon::QuelonCore &core, const QuelonParam &param);

    // The task of face index with the handle's copies of the frame's records, as the driver starts a group.
    quelon::FaceJob MakeFaceJob(int32_t index, const QuelonParam &param, uint8_t *outImgAddr,
                                std::shared_ptr<quelon::QuelonCore> core, int32_t curUpLimit);

    // The steps of each entry point after its checks, named after it so that their log lines carry its name.
    static int32_t QuelonInit(QuelonHandle **out, const QuelonParam &param);
    int32_t QuelonProcess(const QuelonParam &param);
    int32_t QuelonDestroy();

    // What a face task reads and does through the handle.
    int32_t GetResizeMode() const { return resizeMode_; }
    int32_t GetFaceNum() const { return vFaceNum_; }
    // Outcome of face index of the current frame; an index outside the frame's faces is ignored (reads 0).
    void SetFaceStatus(int32_t index, int32_t code);
    int32_t GetFaceStatus(int32_t index) const;
    bool HasFaceSlot(int32_t index) const { return index >= 0 && index < static_cast<int32_t>(faceStatus_.size()); }
    const std::string &GetTimeStamp() const { return timeStamp_; }
    const quelon::NetBufferSizes &GetNetBuffers() const { return netBuffers_; }
    const quelon::FaceSrModelInfo &GetFaceSrModelInfo() const { return faceSrModelInfo_; }
    quelon::NpuModelHandle *GetNetHandle() const { return netHandle_; }
    quelon::OutputBlurLimits GetOutputBlurLimits() const;
    // Waits for the GPU initialisation task (no time-out).
    void WaitGPURGBInit() const;
    // Waits for the frame's upscaling task when there is one, and gives lanczosResult.
    int32_t WaitLanzcosGPU() const;
    std::mutex &GetNpuLock() { return npuLock_; }
    std::mutex &GetBlendLock() { return blendLock_; }
    // The order in which the faces of a group take blendLock.
    quelon::FaceTurns &GetBlendTurns() { return blendTurns_; }
    // Runs f(wqtOneFaceThreadVec) with faceTaskLock held.
    template <typename F>
    decltype(auto) WithFaceTaskSlots(F &&f)
    {
        std::lock_guard<std::mutex> lock(faceTaskLock_);
        return f(wqtOneFaceThreadVec_);
    }

private:
    // The bodies of the two initialisation tasks.
    void GPURGBInitTask();
    void GPURGBInitSteps(quelon::AlgoTimeScope &scope);
    void SrFaceInitTask();
    void SrFaceInitSteps(quelon::AlgoTimeScope &scope);
    // Starts the frame's upscaling task (or runs the upscaling here when the runtime refuses it).
    int32_t StartLanzcosGPU(const QuelonParam &param, uint8_t *inAddr, uint8_t *outImgAddr);
    // A group's first face task (0, or the frame's result when it cannot start), then the wait for the group's
    // faces in index order (the frame's result so far, after them).
    int32_t StartFaceGroup(const QuelonParam &param, uint8_t *outImgAddr, int32_t startFaceIdx, int32_t curUpLimit);
    int32_t WaitFaceGroup(int32_t startFaceIdx, int32_t curUpLimit, int32_t result);

    quelon::WqtTaskPtr wqtGPURGBInit_;
    quelon::WqtTaskPtr wqtSrFaceModelInit_;
    quelon::WqtTaskPtr wqtLanzcosGPU_;
    int32_t lanczosResult_ = RC_Error;
    int32_t vFaceNum_ = 0;
    std::vector<int32_t> faceStatus_;
    std::vector<quelon::WqtTaskPtr> wqtOneFaceThreadVec_;
    std::mutex npuLock_;
    std::mutex faceTaskLock_;
    std::mutex blendLock_;
    quelon::FaceTurns blendTurns_;
    int32_t aGroupFaceNum_ = 0;
    std::array<float, quelon::kZoomParaNum> zoompara_{};
    std::string configPath_;
    bool configLoaded_ = false;
    vxa_algo_mem_allocator_t allocator_{};
    bool hasValidFace_ = false;
    std::string gpuKernelDir_;
    std::array<std::shared_ptr<quelon::QuelonCore>, quelon::kMaxFaceNum> quelonCore_;
    std::shared_ptr<quelon::QuelonGPURGB> srGPURGB_;
    quelon::NpuModelHandle *netHandle_ = nullptr;
    quelon::FaceSrModelInfo faceSrModelInfo_;
    quelon::NetBufferSizes netBuffers_;  // from the checked description; sizes every network buffer of a face
    quelon::HpeFaceSelected hpeFaceSelected_{};
    quelon::AlgoConfig config_;
    quelon::QuelonFaceAngle faceAngle_{};
    quelon::FaceSrFaceFusionInfos fusionInfos_{};
    quelon::FaceSrFaceBlurringInfos blurringInfos_{};
    std::string srModelPath_;
    std::string timeStamp_;
    int32_t saveInputFacesInfoEnabled_ = 0;
    int32_t resizeMode_ = 0;
};

namespace quelon {

// What one face's task is handed: the arguments of OneFaceProcess, the frame's records by value.
struct FaceJob {
    int32_t curIndex = 0;
    QuelonHandle *handle = nullptr;
    const QuelonParam *param = nullptr;
    const vxa_algo_mem_allocator_t *allocator = nullptr;
    uint8_t *outImgAddr = nullptr;
    std::shared_ptr<QuelonCore> faceSR;
    std::shared_ptr<QuelonGPURGB> facesrGPURGB;
    HpeFaceSelected hpeFaceSelected{};
    QuelonFaceAngle faceAngle{};
    FaceSrFaceBlurringInfos blurringInfos{};
    FaceSrFaceFusionInfos fusionInfos{};
    int32_t curUpLimit = 0;
};

// One chosen face from its gates to its write-back; writes exactly one outcome into faceStatus[curIndex].
void OneFaceProcess(int32_t curIndex, QuelonHandle *handle, const QuelonParam *param,
                    const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr, std::shared_ptr<QuelonCore> faceSR,
                    std::shared_ptr<QuelonGPURGB> facesrGPURGB, HpeFaceSelected hpeFaceSelected,
                    QuelonFaceAngle faceAngle, FaceSrFaceBlurringInfos blurringInfos,
                    FaceSrFaceFusionInfos fusionInfos, int32_t curUpLimit);
// The same with the arguments in one record.
void OneFaceProcess(const FaceJob &job);

// Number of face groups of a frame; a group size of 0 or less makes one group of all faces.
int32_t FaceGroupCount(int32_t vFaceNum, int32_t groupSize, int32_t *effectiveGroupSize);

}  // namespace quelon

#endif
