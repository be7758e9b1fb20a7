// The state one camera opening keeps between frames, and the operations of Init, Process and Destroy.
#ifndef QUELON_API_QUELON_HANDLE_H
#define QUELON_API_QUELON_HANDLE_H

#include <array>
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
class QuelonCore;
class QuelonGPURGB;

constexpr int kZoomParaNum = 36;
}  // namespace quelon

// Members in the order the teardown relies on: released in reverse, so the tasks go last.
struct QuelonHandle {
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

    // Reads the configuration file once per handle.
    int32_t GetAlgoConfig(uint8_t front);
    // GetAlgoConfig, then copies the configuration into the handle's records.
    int32_t SetAlgoConfig(uint8_t front);
    void SetFaceModelInfo();

    // Chooses the frame's faces by size.
    void SetSelectedFaceInfoAgain(const QuelonFaceRects &faceRects);

    // Gives a group's first core (or the next face's core) the frame's geometry.
    void PrepareCore(quelon::QuelonCore &core, const QuelonParam &param);

    // The steps of each entry point after its checks, named after it so that their log lines carry its name.
    static int32_t QuelonInit(QuelonHandle **out, const QuelonParam &param);
    int32_t QuelonProcess(const QuelonParam &param);
    int32_t QuelonDestroy();

    quelon::WqtTaskPtr wqtGPURGBInit;
    quelon::WqtTaskPtr wqtSrFaceModelInit;
    quelon::WqtTaskPtr mWqtLanzcosGPU;
    int32_t lanczosResult = RC_Error;
    int32_t vFaceNum = 0;
    std::vector<int32_t> faceStatus;
    std::vector<quelon::WqtTaskPtr> wqtOneFaceThreadVec;
    std::mutex npuLock;
    std::mutex faceTaskLock;
    std::mutex blendLock;
    int32_t AGroupFaceNum = 0;
    std::array<float, quelon::kZoomParaNum> zoompara{};
    std::string configPath;
    bool configLoaded = false;
    vxa_algo_mem_allocator_t allocator{};
    bool hasValidFace = false;
    std::string gpuKernelDir;
    std::array<std::shared_ptr<quelon::QuelonCore>, quelon::kMaxFaceNum> mQuelonCore;
    std::shared_ptr<quelon::QuelonGPURGB> srGPURGB;
    quelon::NpuModelHandle *netHandle = nullptr;
    quelon::FaceSrModelInfo faceSrModelInfo;
    quelon::NetBufferSizes netBuffers;  // from the checked description; sizes every network buffer of a face
    quelon::HpeFaceSelected hpeFaceSelected{};
    quelon::AlgoConfig config;
    quelon::QuelonFaceAngle faceAngle{};
    quelon::FaceSrFaceFusionInfos fusionInfos{};
    quelon::FaceSrFaceBlurringInfos blurringInfos{};
    std::string SrModelPath;
    std::string timeStamp;
    int32_t saveInputFacesInfoEnabled = 0;
    int32_t ResizeMode = 0;
};

namespace quelon {

// One chosen face from its gates to its write-back; writes exactly one outcome into faceStatus[curIndex].
void OneFaceProcess(int32_t curIndex, QuelonHandle *handle, const QuelonParam *param,
                    const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr, std::shared_ptr<QuelonCore> faceSR,
                    std::shared_ptr<QuelonGPURGB> facesrGPURGB, HpeFaceSelected hpeFaceSelected,
                    QuelonFaceAngle faceAngle, FaceSrFaceBlurringInfos blurringInfos,
                    FaceSrFaceFusionInfos fusionInfos, int32_t curUpLimit);

// In-place Gaussian smoothing of an interleaved three-channel image: 0 or -1.
int32_t GuassBlur(uint8_t *image, int32_t width, int32_t height, int32_t kSize,
                  const vxa_algo_mem_allocator_t *allocator, float sigma);

// Sigma of the output smoothing for a face whose larger output side is 2 * faceMaxWH.
float OutputBlurSigma(float faceMaxWH, float minface, float maxface, float sigmin, float sigmax);

// Number of face groups of a frame; a group size of 0 or less makes one group of all faces.
int32_t FaceGroupCount(int32_t vFaceNum, int32_t groupSize, int32_t *effectiveGroupSize);

}  // namespace quelon

#endif
