// Handle lifecycle (Init, Destroy), configuration copy, face selection and the frame driver.
#include "api/quelon_handle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/exceptions.h"
#include "api/handle_registry.h"
#include "api/record_adapters.h"
#include "config/config.h"
#include "core/quelon_core.h"
#include "diag/debug_flags.h"
#include "diag/dump_file.h"
#include "diag/log.h"
#include "diag/result_names.h"
#include "diag/time_scope.h"
#include "gpu/kernel_location.h"
#include "gpu/quelon_gpu_rgb.h"
#include "memory/safe_mem.h"

using quelon::QuelonCore;
using quelon::QuelonGPURGB;

namespace quelon {
namespace {

// The zoom-band keys whose values zoompara holds, in the record's key order.
constexpr ConfigFloat AlgoConfig::*kZoomParaKeys[kZoomParaNum] = {
    &AlgoConfig::srRuvo_0_5_1,   &AlgoConfig::srRuvo_0_5_2,   &AlgoConfig::srRuvo_2_5_1,   &AlgoConfig::srRuvo_2_5_2,
    &AlgoConfig::srRuvo_5_1,     &AlgoConfig::srRuvo_5_2,     &AlgoConfig::srRuvo_6_1,     &AlgoConfig::srRuvo_6_2,
    &AlgoConfig::srRuvo_10_1,    &AlgoConfig::srRuvo_10_2,    &AlgoConfig::srRuvo_15_1,    &AlgoConfig::srRuvo_15_2,
    &AlgoConfig::srSefa_0_5_1,   &AlgoConfig::srSefa_0_5_2,   &AlgoConfig::srSefa_3_5_1,   &AlgoConfig::srSefa_3_5_2,
    &AlgoConfig::srSefa_5_1,     &AlgoConfig::srSefa_5_2,     &AlgoConfig::srSefa_6_1,     &AlgoConfig::srSefa_6_2,
    &AlgoConfig::srSefa_10_1,    &AlgoConfig::srSefa_10_2,    &AlgoConfig::srSefa_15_1,    &AlgoConfig::srSefa_15_2,
    &AlgoConfig::srTaki10_0_5_1, &AlgoConfig::srTaki10_0_5_2, &AlgoConfig::srTaki10_1_1,   &AlgoConfig::srTaki10_1_2,
    &AlgoConfig::srTaki10_2_5_1, &AlgoConfig::srTaki10_2_5_2, &AlgoConfig::srTaki10_5_1,   &AlgoConfig::srTaki10_5_2,
    &AlgoConfig::srTaki10_6_1,   &AlgoConfig::srTaki10_6_2,   &AlgoConfig::srTaki10_10_1,  &AlgoConfig::srTaki10_10_2};
// GetOutputBlurLimits reads zoompara_ at these two positions, and SetAlgoConfig fills it in table
// order. If a key is moved or inserted without its constant following, the build stops here
// instead of the limits coming from another key.
static_assert(kZoomParaKeys[kZoomParaSrTaki10_0_5_1] == &AlgoConfig::srTaki10_0_5_1, "minface position");
static_assert(kZoomParaKeys[kZoomParaSrTaki10_10_2] == &AlgoConfig::srTaki10_10_2, "maxface position");

}  // namespace
}  // namespace quelon

// Keeps its own copy of the path and of the allocator table. The cores, the GPU object and the
// model description are later given the address of allocator_, so the handle must stay at one
// address for as long as they live.
QuelonHandle::QuelonHandle(const QuelonParam &param)
{
    configPath_ = param.configPath != nullptr ? param.configPath : "";
    if (param.allocator != nullptr) allocator_ = *param.allocator;
    // Zeroed as raw bytes, which needs the record to stay plain data. A netSize of 0 marks a slot
    // that holds no chosen face.
    std::memset(&hpeFaceSelected_, 0, sizeof(hpeFaceSelected_));
}

// Frees only what the members own. Waiting for tasks, GPU shutdown, model release and the runtime
// session belong to QuelonDestroy, which has to run first once a task has been submitted.
QuelonHandle::~QuelonHandle() = default;

// Gives each chosen face a task slot and a status slot. It relies on vFaceNum_, so it comes after
// the face selection, and since resizing can move the elements and takes no lock, no face task may
// be running.
void QuelonHandle::SetWQTThreadNum()
{
    if (!configLoaded_) {
        QLOGE("Set WQT thread num faild!");
        return;
    }
    size_t n = static_cast<size_t>(std::max(vFaceNum_, 0));
    wqtOneFaceThreadVec_.resize(n);
    // The 0 goes only to slots that are new; existing ones keep their code. QuelonProcess
    // therefore overwrites the whole vector right after this call.
    faceStatus_.resize(n, 0);
}

// A core is built the first time its slot is asked for and reused by later frames. On reuse param
// and expandRatio are ignored, which is why PrepareCore hands over the frame's geometry again.
std::shared_ptr<QuelonCore> QuelonHandle::CreateQuelonCore(const QuelonParam &param, int32_t index, float expandRatio)
{
    if (index < 0 || index >= quelon::kMaxFaceNum) return nullptr;
    if (!quelonCore_[index]) {
        quelonCore_[index] = quelon::MakeQuelonCore(param, &allocator_, index, expandRatio);
    }
    return quelonCore_[index];
}

// Only looks up, never creates: QuelonProcess must have called CreateQuelonCore for the index
// earlier in the frame.
std::shared_ptr<QuelonCore> QuelonHandle::GetQuelonCore(int32_t index) const
{
    if (index < 0 || index >= quelon::kMaxFaceNum || !quelonCore_[index]) {
        QLOGE("mQuelonCore[%d] nullptr!", index);
        return nullptr;
    }
    return quelonCore_[index];
}

// Created on first use, normally inside the GPURGBInit task, and returned unchanged afterwards.
// Creation takes no lock; QuelonInit waits for that task before it hands out the handle, so the
// two callers do not overlap. The object comes back without Init having been called on it;
// GPURGBInitSteps does that.
std::shared_ptr<QuelonGPURGB> QuelonHandle::GetQuelonGPURGB()
{
    if (!srGPURGB_) {
        gpuKernelDir_ = quelon::KernelDir();
        srGPURGB_ = std::make_shared<QuelonGPURGB>(gpuKernelDir_, &allocator_);
    }
    return srGPURGB_;
}

// The file is parsed once per handle. The flag is set only after a successful parse, so a failed
// one is tried again at the next call, and SetWQTThreadNum refuses to work until then.
int32_t QuelonHandle::GetAlgoConfig(uint8_t /*front: both cameras read the same file*/)
{
    if (configLoaded_) return 0;
    quelon::Config reader(configPath_ + "/quelon_config.xml");
    if (reader.Parse(config_) != 0) {
        QLOGE("config parse faild!");
        return RC_Error;
    }
    configLoaded_ = true;
    return 0;
}

// Turns the parsed configuration into the description that SrFaceInitSteps passes to
// HandleCreateNPU, so it has to run before that task is started.
void QuelonHandle::SetFaceModelInfo()
{
    // A relative model path is taken from the configuration's folder, so a configuration and its models can be
    // moved together (the phone's configuration names an absolute one).
    const std::string &modelDir = config_.modelNamePath.value;
    // With an empty folder the model name alone decides. For a configPath_ of "/cfg", folder
    // "models/" and name "sr.bin" give "/cfg/models/sr.bin", while folder "/opt/models/" gives
    // "/opt/models/sr.bin".
    const bool relative = modelDir.empty() ? config_.srModelName.value.compare(0, 1, "/") != 0 : modelDir[0] != '/';
    // No separator is put between folder and name, so a configured folder has to end with its own
    // slash.
    srModelPath_ = (relative ? configPath_ + "/" : std::string()) + modelDir + config_.srModelName.value;
    quelon::FaceSrModelInfo &m = faceSrModelInfo_;
    m = quelon::FaceSrModelInfo();
    m.modelName = srModelPath_;
    m.inputTensorName = config_.srModelInputTensorName.value;
    m.input2TensorName = config_.srModelInput2TensorName.value;
    m.output0TensorName = config_.srModelOutput0TensorName.value;
    m.output1TensorName = config_.srModelOutput1TensorName.value;
    const bool rectangular = config_.srRectangularControl.value == 1;
    m.inputDims[0] = config_.srModelInputBatch.value;
    m.inputDims[1] = config_.srModelInputChannel.value;
    // In rectangular mode the network doubles each side, so the input is half the configured
    // output: width 512 and height 640 give an input of 256 by 320 and an output of 512 by 640.
    // Index 2 holds the width and index 3 the height. The division drops the remainder of an odd
    // size.
    m.inputDims[2] = rectangular ? config_.srRectangularWidth.value / 2 : config_.srModelInputSize.value;
    m.inputDims[3] = rectangular ? config_.srRectangularHeight.value / 2 : config_.srModelInputSize.value;
    m.input2Dims[0] = config_.srModelInput2Batch.value;
    m.input2Dims[1] = config_.srModelInput2Channel.value;
    m.input2Dims[2] = config_.srModelInput2Size.value;
    m.input2Dims[3] = config_.srModelInput2Size.value;
    m.pixelShuffle = config_.srModelInputPixelShuffle.value;
    m.output0Dims[0] = config_.srModelOutput0Batch.value;
    m.output0Dims[1] = config_.srModelOutput0Channel.value;
    m.output0Dims[2] = rectangular ? config_.srRectangularWidth.value : config_.srModelOutput0Size.value;
    m.output0Dims[3] = rectangular ? config_.srRectangularHeight.value : config_.srModelOutput0Size.value;
    m.output1Dims[0] = config_.srModelOutput1Batch.value;
    m.output1Dims[1] = config_.srModelOutput1Channel.value;
    m.output1Dims[2] = config_.srModelOutput1Size.value;
    m.output1Dims[3] = config_.srModelOutput1Size.value;
    // The rectangular network takes one input. The second input's name and dimensions are filled
    // in above in either mode, but this count says whether they apply.
    m.inputTensorNum = rectangular ? 1 : 2;
    m.outputTensorNum = 2;
    m.bitwidth = config_.bitwidth.value;
    m.nnEquivalentTo0 = config_.nnEquivalentTo0_1.value;
    m.nnQuantizedStepSize = config_.nnQuantizedStepSize.value;
    m.encodingMin = 0.0f;
    m.encodingRange = 1.0f;
    // Points into the handle, so a copy of this description must not be used after the handle is
    // gone.
    m.allocator = &allocator_;
    QLOGD(
        "srModelNamePath = %s  srModelInputTensorName = %s  srModelInputPixelShuffle = %dsrModelInputSize = %d "
        "srModelInputChannel %dsrModelOutput0TensorName = %s  bitwidth = %d nnEquivalentTo0_1=%d "
        "nnQuantizedStepSize=%f",
        srModelPath_.c_str(), m.inputTensorName.c_str(), m.pixelShuffle, config_.srModelInputSize.value,
        config_.srModelInputChannel.value, m.output0TensorName.c_str(), m.bitwidth, m.nnEquivalentTo0,
        static_cast<double>(m.nnQuantizedStepSize));
}

// Loads the configuration, has its network description checked, then spreads the values over the
// members that the init tasks and the frames read. The check comes before SetFaceModelInfo so that
// a refused description never becomes a model description.
int32_t QuelonHandle::SetAlgoConfig(uint8_t front)
{
    if (GetAlgoConfig(front) != 0) {
        QLOGE("GetAlgoConfig fail");
        return RC_Error;
    }
    // A description the buffers cannot hold would overrun them at the first frame: refuse it here.
    if (!quelon::CheckNetDescription(config_, &netBuffers_)) return RC_Error;
    SetFaceModelInfo();
    // The order is pitch, yaw, roll.
    faceAngle_ = {config_.maxFacePitchAngleThresh.value, config_.maxFaceYawAngleThresh.value,
                 config_.maxFaceRollAngleThresh.value};
    // Holds from Init until the first frame; QuelonProcess then replaces it with the caller's
    // stamp.
    timeStamp_ = quelon::MakeLocalTimeStamp();
    saveInputFacesInfoEnabled_ = config_.saveInputFacesInfoEnabled.value;
    // Cleared first, so a field not assigned below is zero and not a leftover.
    fusionInfos_ = {};
    fusionInfos_.srFaceFusionFactor = config_.srFaceFusionFactor.value;
    fusionInfos_.srRectangularControl = config_.srRectangularControl.value;
    fusionInfos_.srRectangularWidth = config_.srRectangularWidth.value;
    fusionInfos_.srRectangularHeight = config_.srRectangularHeight.value;
    blurringInfos_ = {};
    blurringInfos_.srFaceBlurringThresh = config_.srFaceBlurringThresh.value;
    blurringInfos_.isBlur = config_.isBlur.value;
    blurringInfos_.blur_sigmin = config_.blur_sigmin.value;
    blurringInfos_.blur_sigmax = config_.blur_sigmax.value;
    blurringInfos_.resizedFaceSize = config_.resizedFaceSize.value;
    // Each table entry is a pointer to a member of the configuration, so the array position of a
    // value is fixed by the table alone.
    for (int i = 0; i < quelon::kZoomParaNum; ++i) zoompara_[i] = (config_.*quelon::kZoomParaKeys[i]).value;
    aGroupFaceNum_ = config_.AGroupFaceNum.value;
    return 0;
}

// Works in two passes: the first copies the caller's faces as they come and marks every slot
// unchosen, the second packs the qualifying ones to the front. With limits 64 and 400, faces of
// size 40, 200 and 300 leave 200 in slot 0, 300 in slot 1 and vFaceNum_ at 2; slot 2 still holds
// the 300 face, with netSize 0. Only slots below vFaceNum_ may be taken as chosen.
void QuelonHandle::SetSelectedFaceInfoAgain(const QuelonFaceRects &faceRects)
{
    // Sizes are compared as 16-bit unsigned values.
    const int32_t minThs = static_cast<uint16_t>(config_.minFaceSizeThresh.value);
    const int32_t maxThs = static_cast<uint16_t>(config_.maxFaceSizeThresh.value);
    QLOGD("SetSelectedFaceInfoAgain  minThs=%d maxThs=%d", minThs, maxThs);
    const int32_t faceNum = faceRects.faceNum;  // the record is packed: no reference to its fields
    // Caps the count at the number of slots. A negative count stays negative, so the copy
    // condition and the loop below take no face.
    const int32_t n = std::min(faceNum, quelon::kMaxFaceNum);
    // A lambda's own name would be "operator()": its lines carry the function's.
    auto logFace = [](const char *lead, int32_t j, const QuelonFaceInfo &f) {
        QLOGD_AS("SetSelectedFaceInfoAgain",
                 "%sselectedFaceRects faceNum=%d, ptLeftTop=(%f,%f), ptRightBottom=(%f, %f), faceLM.ptLeftEye=(%f, "
                 "%f), faceLM.ptLeftMouth=(%f, %f), faceLM.ptNoseTip=(%f, %f), faceLM.ptRightEye=(%f, %f), "
                 "faceLM.ptRightMouth=(%f, %f), faceAG=(%f, %f, %f)",
                 lead, j, f.ptLeftTop.x, f.ptLeftTop.y, f.ptRightBottom.x, f.ptRightBottom.y, f.faceLM.ptLeftEye.x,
                 f.faceLM.ptLeftEye.y, f.faceLM.ptLeftMouth.x, f.faceLM.ptLeftMouth.y, f.faceLM.ptNoseTip.x,
                 f.faceLM.ptNoseTip.y, f.faceLM.ptRightEye.x, f.faceLM.ptRightEye.y, f.faceLM.ptRightMouth.x,
                 f.faceLM.ptRightMouth.y, f.faceAG.pitch, f.faceAG.yaw, f.faceAG.roll);
    };
    for (int32_t j = 0; j < quelon::kMaxFaceNum; ++j) {
        hpeFaceSelected_.netSize[j] = 0;
        if (j < n && faceRects.faces != nullptr) {
            std::memcpy(&hpeFaceSelected_.selectedFaceRects[j], &faceRects.faces[j], sizeof(QuelonFaceInfo));
            logFace("", j, hpeFaceSelected_.selectedFaceRects[j]);
        }
    }
    // This count sizes the task and status vectors, sets the number of groups and bounds the waits
    // in WaitFaceGroup and QuelonDestroy.
    vFaceNum_ = 0;
    if (faceNum >= 1 && faceRects.faces != nullptr) {
        // Reads from the caller's list, not from the slots, because packing overwrites slots that
        // the first pass filled.
        for (int32_t i = 0; i < n; ++i) {
            const QuelonFaceInfo &f = faceRects.faces[i];
            const float fw = f.ptRightBottom.x - f.ptLeftTop.x;
            const float fh = f.ptRightBottom.y - f.ptLeftTop.y;
            // A size that is not a finite int32 cannot qualify; converting it would be undefined.
            auto toInt = [](float v, int32_t *out) {
                // Written as a negated range test so that NaN, for which both comparisons are
                // false, is refused as well. The upper bound is 2 to the power 31, which a float
                // holds exactly; the largest int32 is not a float value.
                if (!(v > -2147483648.0f && v < 2147483648.0f)) return false;
                *out = static_cast<int32_t>(v);
                return true;
            };
            int32_t w = 0, h = 0;
            // If the width fails, the height is not converted and both may stay 0. The flag, not
            // the logged size, is what keeps such a face out.
            const bool finite = toInt(fw, &w) && toInt(fh, &h);
            // The longer side counts: a box of 90 by 120 has size 120.
            const int32_t faceSize = std::max(w, h);
            QLOGD("SetSelectedFaceInfoAgain faceNum=%d, faceSize=%d(%d,%d),curQuelonInfo->ptRightBottom.x%f,"
                  "curQuelonInfo->ptLeftTop.x%f",
                  i, faceSize, w, h, f.ptRightBottom.x, f.ptLeftTop.x);
            // Both limits are exclusive: with a minimum of 64, size 64 is refused and 65 is taken.
            // The minimum is never negative, so an empty box or one with swapped corners cannot
            // qualify.
            if (finite && minThs < faceSize && faceSize < maxThs) {
                hpeFaceSelected_.netSize[vFaceNum_] = quelon::kNetTypeSrFace;
                // vFaceNum_ never exceeds i, so the write stays inside the slots.
                std::memcpy(&hpeFaceSelected_.selectedFaceRects[vFaceNum_], &f, sizeof(QuelonFaceInfo));
                logFace("SetSelectedFaceInfoAgain ", vFaceNum_, hpeFaceSelected_.selectedFaceRects[vFaceNum_]);
                // Not cleared for a frame without faces. QuelonDestroy uses it to tell whether a
                // missing model is worth an error line.
                hasValidFace_ = true;
                ++vFaceNum_;
            }
        }
    }
    QLOGI("quelon: QuelonProcess, %d faces need process!", vFaceNum_);
}

// Cores outlive a frame, so mode, GPU and geometry are set again before the task that uses the
// core is submitted. The core gets a raw GPU pointer; srGPURGB_ has to keep that object alive.
void QuelonHandle::PrepareCore(QuelonCore &core, const QuelonParam &param)
{
    core.SetResizeMode(resizeMode_);
    core.SetGpu(srGPURGB_.get());
    core.SetFrameGeometry(param.width, param.height, param.stride, param.sliceHeight, param.outWidth, param.outHeight,
                          param.outStride);
    QLOGD("outWidth=%d outHeight=%d outStride=%d", param.outWidth, param.outHeight, param.outStride);
    QLOGD("width=%d height=%d stride=%d sliceHeight=%d", param.width, param.height, param.stride, param.sliceHeight);
}

namespace quelon {

// Divides the faces into groups, rounding up: 5 faces in groups of 2 make 3 groups, and a size of
// 0 makes one group of 5. Fewer faces than the size, even none, still count as one group. The size
// actually used goes out through effectiveGroupSize, which may be null, and callers must compute
// their ranges from that value.
int32_t FaceGroupCount(int32_t vFaceNum, int32_t groupSize, int32_t *effectiveGroupSize)
{
    // A group size of 0 or less would wait for no face: take all chosen faces as one group.
    int32_t n = groupSize > 0 ? groupSize : std::max(vFaceNum, 1);
    if (effectiveGroupSize != nullptr) *effectiveGroupSize = n;
    if (vFaceNum < n) return 1;
    return vFaceNum / n + (vFaceNum % n != 0 ? 1 : 0);
}

namespace {

// The planes a geometry describes must lie inside the buffer that holds them.
bool FrameFits(const char *what, vxa_ibuf *buf, int32_t width, int32_t height, int32_t stride, int32_t chromaRow)
{
    // Also makes every value positive, which the unsigned arithmetic below depends on: a negative
    // one would turn into a huge number.
    if (width < 1 || height < 1 || stride < width || chromaRow < height) {
        QLOGE("%s geometry does not hold its planes: width=%d height=%d stride=%d chroma row=%d", what, width, height,
              stride, chromaRow);
        return false;
    }
    // A buffer that cannot tell its size is judged by the geometry alone, and so is one that
    // reports 0 below.
    if (buf == nullptr || buf->getSize == nullptr) return true;
    const uint64_t size = buf->getSize(buf);
    // Rounded up, since an odd height needs one more chroma row: 5 rows of luma go with 3 of
    // chroma.
    const uint64_t chromaRows = (static_cast<uint64_t>(height) + 1) / 2;
    // The last chroma row needs only its width, not a full stride. For width 1920, height 1080,
    // stride 2048 and chroma row 1088 that is 2048 * (1088 + 540 - 1) + 1920 = 3334016 bytes. The
    // operands are widened first so that the product cannot overflow 32 bits.
    const uint64_t need =
        static_cast<uint64_t>(stride) * (static_cast<uint64_t>(chromaRow) + chromaRows - 1) + static_cast<uint64_t>(width);
    if (size != 0 && need > size) {
        QLOGE("%s planes need %llu bytes but the buffer holds %llu", what, static_cast<unsigned long long>(need),
              static_cast<unsigned long long>(size));
        return false;
    }
    return true;
}

}  // namespace

}  // namespace quelon

using namespace quelon;

// Failures are only logged and leave the scope without Done; nothing is returned to QuelonInit.
// What remains is the object's own state, which QuelonDestroy asks for through GetInit.
void QuelonHandle::GPURGBInitSteps(AlgoTimeScope &scope)
{
    std::shared_ptr<QuelonGPURGB> gpu = GetQuelonGPURGB();
    if (!gpu) {
        QLOG_AS(kLogError, "GPURGBInit", "get QuelonGPURGB fail!");
        return;
    }
    if (gpu->Init() != 0) {
        QLOG_AS(kLogError, "GPURGBInit", "facesrGPURGB Init fail!");
        return;
    }
    QLOG_AS(kLogInfo, "GPURGBInit", "facesrGPURGB Init OK!");
    scope.Done();
}

// Runs on a runtime thread, or on the caller's when the submit is refused. Exceptions are stopped
// here because a task has no caller that could catch them.
void QuelonHandle::GPURGBInitTask()
{
    AlgoTimeScope scope("GPURGBInit");
    try {
        GPURGBInitSteps(scope);
    } catch (...) {
        // The GPU stays uninitialised; faces then fail at the step that needs it.
        CaughtResult("GPURGBInit");
    }
}

// Needs faceSrModelInfo_, srModelPath_ and fusionInfos_ in their final state, so SetAlgoConfig has
// to be finished before this starts.
void QuelonHandle::SrFaceInitSteps(AlgoTimeScope &scope)
{
    const FaceSrModelInfo &m = faceSrModelInfo_;
    QLOGD("HandleCreateSrModelNPU:inputTensor:%s, %d %d %d %d", m.inputTensorName.c_str(), m.inputDims[0],
          m.inputDims[1], m.inputDims[2], m.inputDims[3]);
    QLOGD("HandleCreateSrModelNPU:outputTensor0:%s, %d %d %d %d", m.output0TensorName.c_str(), m.output0Dims[0],
          m.output0Dims[1], m.output0Dims[2], m.output0Dims[3]);
    // The same configuration value chose the dimensions in SetFaceModelInfo, so the mode passed on
    // matches the shapes in the description.
    const bool rectangular = fusionInfos_.srRectangularControl == 1;
    if (rectangular) {
        QLOG_AS(kLogInfo, "SrFaceInit", "Quelon entering RectangularNet mode. ");
    } else {
        QLOG_AS(kLogInfo, "SrFaceInit", "Quelon entering SquareNet mode. ");
    }
    NpuModelHandle *net = nullptr;
    if (HandleCreateNPU(&net, srModelPath_.c_str(), m, rectangular) != 0) {
        QLOG_AS(kLogError, "SrFaceInit", "handle_Create srModel failed!");
        return;
    }
    QLOG_AS(kLogInfo, "SrFaceInit", "handle_Create srModel ok!");
    // Stored only after a successful creation. QuelonDestroy releases the model exactly when this
    // is not null.
    netHandle_ = net;
    scope.Done();
}

void QuelonHandle::SrFaceInitTask()
{
    AlgoTimeScope scope("SrFaceInit");
    try {
        SrFaceInitSteps(scope);
    } catch (...) {
        // No model: faces then fail at the network step.
        CaughtResult("SrFaceInit");
    }
}

// Takes no lock: each face has to write its own slot, and WaitFaceGroup reads the slot after
// waiting for that face's task. An index without a slot is dropped.
void QuelonHandle::SetFaceStatus(int32_t index, int32_t code)
{
    if (HasFaceSlot(index)) faceStatus_[index] = code;
}

// An index without a slot also gives 0, the code of a face that went well.
int32_t QuelonHandle::GetFaceStatus(int32_t index) const
{
    return HasFaceSlot(index) ? faceStatus_[index] : 0;
}

OutputBlurLimits QuelonHandle::GetOutputBlurLimits() const
{
    return OutputBlurLimits{zoompara_[kZoomParaSrTaki10_0_5_1], zoompara_[kZoomParaSrTaki10_10_2]};
}

// The pointer is empty when the initialisation ran on the caller's thread; by then the work is
// already done.
void QuelonHandle::WaitGPURGBInit() const
{
    WaitWqtTask(wqtGPURGBInit_);
}

// The task writes lanczosResult_, so it may be read only after the wait. The value has a meaning
// only in a frame that started an upscaling.
int32_t QuelonHandle::WaitLanzcosGPU() const
{
    WaitWqtTask(wqtLanzcosGPU_);
    return lanczosResult_;
}

// The selection, angles and settings are copied into the job, and the shared pointers keep the
// core and the GPU object alive. The handle, the allocator, the caller's record and the output
// address are plain pointers, so QuelonProcess must not return while a job is still running.
FaceJob QuelonHandle::MakeFaceJob(int32_t index, const QuelonParam &param, uint8_t *outImgAddr,
                                  std::shared_ptr<QuelonCore> core, int32_t curUpLimit)
{
    FaceJob job;
    job.curIndex = index;
    job.handle = this;
    job.param = &param;
    job.allocator = &allocator_;
    job.outImgAddr = outImgAddr;
    job.faceSR = std::move(core);
    job.facesrGPURGB = srGPURGB_;
    job.hpeFaceSelected = hpeFaceSelected_;
    job.faceAngle = faceAngle_;
    job.blurringInfos = blurringInfos_;
    job.fusionInfos = fusionInfos_;
    job.curUpLimit = curUpLimit;
    return job;
}

// Writes *out only on success. From InitWQTSession on, every way out has to give the session back
// once: the error returns call UninitWQTSession, an exception goes through QuelonDestroy, and a
// finished handle does it when it is destroyed.
int32_t QuelonHandle::QuelonInit(QuelonHandle **out, const QuelonParam &param)
{
    std::unique_ptr<QuelonHandle> h(new (std::nothrow) QuelonHandle(param));
    if (!h) {
        QLOGE("QuelonHandle create failed!");
        return RC_Error;
    }
    if (InitWQTSession("Quelon") != 0) {
        QLOGE("InitWQTSession failed!!!");
        return RC_Error;
    }
    try {
        // Comes before the tasks are made, because both of them work from what it sets.
        if (h->SetAlgoConfig(param.FrontFlag) != 0) {
            QLOGE("xml SetAlgoConfig fail!");
            UninitWQTSession();
            return RC_Error;
        }
        // Anything other than 1 counts as normal mode, so later code can compare with 1 alone.
        h->resizeMode_ = param.ResizeMode == 1 ? 1 : 0;
        QLOGI("QuelonInit::ResizeMode: %d", h->resizeMode_);

        // The tasks take the plain pointer, which stays valid when ownership later passes from h
        // to the caller.
        QuelonHandle *raw = h.get();
        h->wqtGPURGBInit_ = MakeWqtTask([raw] { raw->GPURGBInitTask(); });
        QLOGI("SrModelPath=%s", h->srModelPath_.c_str());
        h->wqtSrFaceModelInit_ = MakeWqtTask([raw] { raw->SrFaceInitTask(); });
        // Neither task has been submitted yet, so dropping both is enough and there is nothing to
        // wait for.
        if (!h->wqtGPURGBInit_ || !h->wqtSrFaceModelInit_) {
            QLOGE("init tasks create failed!");
            h->wqtGPURGBInit_.reset();
            h->wqtSrFaceModelInit_.reset();
            UninitWQTSession();
            return RC_Error;
        }
        // A task the runtime refuses runs here instead, so the handle still gets its GPU and model.
        if (h->wqtGPURGBInit_->Submit() != 0) {
            QLOGW("GPURGBInit not queued, running it on the caller's thread");
            h->wqtGPURGBInit_.reset();
            raw->GPURGBInitTask();
        }
        if (h->wqtSrFaceModelInit_->Submit() != 0) {
            QLOGW("SrFaceInit not queued, running it on the caller's thread");
            h->wqtSrFaceModelInit_.reset();
            raw->SrFaceInitTask();
        }
        // The handle is handed out only when both tasks are finished, so a frame never meets a
        // half-built GPU object or model.
        WaitWqtTask(h->wqtGPURGBInit_);
        WaitWqtTask(h->wqtSrFaceModelInit_);
        // Done last, so IsLiveHandle does not report a handle that is still being set up.
        RegisterHandle(raw);
    } catch (...) {
        // The runtime is started and the two tasks may be running: undo all of it before the handle goes.
        h->QuelonDestroy();
        // The entry point turns the exception into a result code. The memory of the handle is
        // freed by h on the way out.
        throw;
    }
    *out = h.release();
    return 0;
}

// Waits for every task first, since they use the GPU, the model and the handle itself, then
// releases those and ends the session. Failures are logged and do not stop the rest, and the
// result is 0 regardless. The handle's memory is left to its owner.
int32_t QuelonHandle::QuelonDestroy()
{
    WaitWqtTask(wqtGPURGBInit_);
    WaitWqtTask(wqtSrFaceModelInit_);
    // Bounded by the vector as well, because a frame sets vFaceNum_ before it resizes the vector
    // and may stop in between.
    for (int32_t i = 0; i < vFaceNum_ && i < static_cast<int32_t>(wqtOneFaceThreadVec_.size()); ++i) {
        WqtTaskPtr task;
        {
            // The pointer is copied under the lock and waited for outside it; waiting with the
            // lock held would block a task that needs the lock to finish.
            std::lock_guard<std::mutex> lock(faceTaskLock_);
            task = wqtOneFaceThreadVec_[i];
        }
        WaitWqtTask(task);
    }
    WaitWqtTask(wqtLanzcosGPU_);
    // Never made here: the release allocates nothing (GPURGBInit made it for every handle whose Init got
    // that far).
    std::shared_ptr<QuelonGPURGB> gpu = srGPURGB_;
    if (!gpu) {
        QLOGE("get srGPURGB failed!");
    } else if (gpu->GetInit()) {
        // Reached only when Init had succeeded on the object.
        if (gpu->Deinit() != 0) {
            QLOGE("srGPURGB Destroy failed!");
        } else {
            QLOGI("srGPURGB Destroy ok!");
        }
    }
    // The model goes whenever it was created, chosen face or not, so nothing stays loaded on the NPU.
    if (netHandle_ != nullptr) {
        if (HandleDestroyNPU(netHandle_) != 0) {
            QLOGE("HandleDestroyNPU SR_FACE fail!");
        } else {
            QLOGI("HandleDestroyNPU SR_FACE ok!");
        }
        // Cleared even if the release failed, so the same model is never passed to it twice.
        netHandle_ = nullptr;
    } else if (hasValidFace_) {
        QLOGE("SMALL face netHandle=%p is nullptr, error!\n", static_cast<void *>(netHandle_));
    }
    // Comes after all waits, because the tasks run in this session.
    UninitWQTSession();
    return 0;
}

// Returns 0 once the upscaling is queued or has been run here; whether it worked is told by
// lanczosResult_ alone, which QuelonProcess checks at the end of the frame.
int32_t QuelonHandle::StartLanzcosGPU(const QuelonParam &param, uint8_t *inAddr, uint8_t *outImgAddr)
{
    std::shared_ptr<QuelonGPURGB> gpu = srGPURGB_;
    const vxa_algo_mem_allocator_t *alloc = &allocator_;
    // Copied to locals so that the task captures values and not a reference to the caller's
    // record. The two buffers are still reached by pointer and have to outlive the task.
    const int32_t w = param.width, hgt = param.height, s = param.stride;
    const int32_t ow = param.outWidth, oh = param.outHeight, os = param.outStride;
    // The chroma planes start where the frame layouts put them: the input's after sliceHeight rows.
    const int64_t inUV = static_cast<int64_t>(param.stride) * param.sliceHeight;
    // The output has no slice padding: its chroma follows outHeight rows, as the FrameFits call
    // for the output assumes. A stride of 4096 and a height of 2160 give 8847360. The cast comes
    // first so that the product is made in 64 bits.
    const int64_t outUV = static_cast<int64_t>(param.outStride) * param.outHeight;
    // Set before the task exists: a frame whose upscaling never runs counts as failed, and the
    // task's own result cannot be overwritten.
    lanczosResult_ = RC_Error;
    wqtLanzcosGPU_ = MakeWqtTask([this, gpu, inAddr, outImgAddr, w, hgt, s, inUV, ow, oh, os, outUV, alloc] {
        try {
            lanczosResult_ = gpu->LanzcosGPU(inAddr, outImgAddr, w, hgt, s, inUV, ow, oh, os, outUV, alloc);
        } catch (...) {
            lanczosResult_ = CaughtResult("LanzcosGPU");
        }
    });
    if (!wqtLanzcosGPU_) {
        QLOGE_AS("QuelonProcess", "mWqtLanzcosGPU create failed!");
        return RC_NullPointer;
    }
    if (wqtLanzcosGPU_->Submit() != 0) {
        // Not queued: upscale on this thread, before any face reads the output.
        QLOGW_AS("QuelonProcess", "mWqtLanzcosGPU not queued, upscaling on the caller's thread");
        // Emptied so that later waits do not wait for a task that was never queued.
        wqtLanzcosGPU_.reset();
        lanczosResult_ = gpu->LanzcosGPU(inAddr, outImgAddr, w, hgt, s, inUV, ow, oh, os, outUV, alloc);
    }
    return 0;
}

// Sets whose turn it is without waking anyone, so it has to be called before a task of the group
// can wait.
void quelon::FaceTurns::Start(int32_t first)
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = first;
}

// Returns once the turn has reached index. A turn that is already past it lets the caller through
// at once.
void quelon::FaceTurns::Wait(int32_t index)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before sleeping and after each wake-up, so a Pass that came earlier
    // is not missed and a false wake-up does no harm.
    passed_.wait(lock, [&] { return next_ >= index; });
}

// The turn only moves forward. With next_ at 1, Pass(3) sets it to 4 and releases everyone up to
// 4; a later Pass(1) then changes nothing.
void quelon::FaceTurns::Pass(int32_t index)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index < next_) return;
        next_ = index + 1;
    }
    // All waiters are woken because each waits for a different index and a single wake-up could
    // reach the wrong one.
    passed_.notify_all();
}

// Submits one task for the group, carrying its first face and its limit. curUpLimit is exclusive
// and may lie beyond vFaceNum_ in the last group.
int32_t QuelonHandle::StartFaceGroup(const QuelonParam &param, uint8_t *outImgAddr, int32_t startFaceIdx,
                                     int32_t curUpLimit)
{
    constexpr const char *kFunc = "QuelonProcess";
    if (startFaceIdx > vFaceNum_) {
        QLOGE_AS(kFunc, "error: start FaceIdx > vFaceNum, %d > %d", startFaceIdx, vFaceNum_);
        return RC_Error;
    }
    QLOGI_AS(kFunc, "current group startFaceIdx = %d curUpLimit = %d", startFaceIdx, curUpLimit);
    std::shared_ptr<QuelonCore> faceSR = GetQuelonCore(startFaceIdx);
    if (!faceSR) {
        QLOGE_AS(kFunc, "get QuelonCore fail!");
        return RC_NullPointer;
    }
    PrepareCore(*faceSR, param);
    // Before the submit, so the task finds the turn at the group's first face and not where the
    // previous group left it.
    blendTurns_.Start(startFaceIdx);
    const FaceJob job = MakeFaceJob(startFaceIdx, param, outImgAddr, faceSR, curUpLimit);
    // The job is captured by value and so lives as long as the task does.
    WqtTaskPtr task = MakeWqtTask([job] { OneFaceProcess(job); });
    {
        // Stored before the submit, so the slot is already filled when the task begins to run.
        std::lock_guard<std::mutex> lock(faceTaskLock_);
        wqtOneFaceThreadVec_[startFaceIdx] = task;
    }
    if (!task) {
        QLOGE_AS(kFunc, "wqtOneFaceThreadVec[startFaceIdx] is NULL! Error!");
        return RC_NullPointer;
    }
    if (task->Submit() != 0) {
        // Refused by the runtime: the group's faces keep the failure outcome the frame started with.
        QLOGE_AS(kFunc, "wqtOneFaceThreadVec[%d] submit failed!", startFaceIdx);
    }
    return 0;
}

int32_t QuelonHandle::WaitFaceGroup(int32_t startFaceIdx, int32_t curUpLimit, int32_t result)
{
    constexpr const char *kFunc = "QuelonProcess";
    // Both bounds are needed: with 5 faces in groups of 2 the last group spans 4 to 6, but only
    // face 4 exists.
    for (int32_t j = startFaceIdx; j < vFaceNum_ && j < curUpLimit; ++j) {
        WqtTaskPtr faceTask;
        {
            std::lock_guard<std::mutex> lock(faceTaskLock_);
            faceTask = wqtOneFaceThreadVec_[j];
        }
        if (!faceTask) {
            QLOGE_AS(kFunc, "wqtOneFaceThreadVec[%d] is NULL! .get=%p, &=%p, cfOneFaceThread=%p", j,
                     static_cast<void *>(faceTask.get()), static_cast<void *>(&wqtOneFaceThreadVec_[j]),
                     static_cast<void *>(wqtOneFaceThreadVec_.data()));
            result = RC_Error;
            continue;
        }
        // The status belongs to the task until it has finished, so it is read after this.
        faceTask->WaitFinish();
        const int32_t status = faceStatus_[j];
        if (status == 0) {
            QLOGI_AS(kFunc, "i = %d, OneFaceProcess run ok!", j);
        } else if (status == 1) {
            QLOGI_AS(kFunc, "i = %d, OneFaceProcess will bypass!", j);
        } else {
            QLOGE_AS(kFunc, "i = %d, OneFaceProcess run fail!", j);
        }
        WaitWqtTask(wqtLanzcosGPU_);
        // A face that ran out of memory says so: the caller can tell it from a bad face.
        result = (status == 0 || status == 1) ? 0 : (status == RC_OutOfMemory ? RC_OutOfMemory : RC_Error);
    }
    return result;
}

// Checks the geometry, selects the faces, resets the per-frame state, makes the cores, then starts
// the upscaling if wanted and runs the face groups one after another. The steps build on each
// other: the selection sets vFaceNum_, which sizes the vectors and the set of cores that the
// groups use.
int32_t QuelonHandle::QuelonProcess(const QuelonParam &param)
{
    QLOGD("timeStamp = %s", param.timeStamp != nullptr ? param.timeStamp : "");
    QLOGI("QuelonProcess::ResizeMode: %d", resizeMode_);
    if (resizeMode_ == 1) {
        // Integer division, so the ratio is rounded down: for an input height of 1080, 2160 to
        // 3239 pass and 2159 fails. The input width and height must not be 0 here, as FrameFits
        // comes later.
        if (param.outHeight / param.height != 2 || param.outWidth / param.width != 2) {
            QLOGE("QuelonProcess(ResizeMode) Wrong Size! outWidth=%d outHeight=%d inWidth=%d inHeight=%d",
                  param.outWidth, param.outHeight, param.width, param.height);
            return RC_Error;
        }
    }
    // Nothing is touched unless both frames hold the planes their geometry describes.
    if (!FrameFits("input", param.yuvImg, param.width, param.height, param.stride, param.sliceHeight)) return RC_Error;
    // In resize mode the output has a geometry of its own; otherwise it is laid out exactly like
    // the input and is measured with the input's values.
    if (resizeMode_ == 1) {
        if (!FrameFits("output", param.outImg, param.outWidth, param.outHeight, param.outStride, param.outHeight))
            return RC_Error;
    } else if (!FrameFits("output", param.outImg, param.width, param.height, param.stride, param.sliceHeight)) {
        return RC_Error;
    }

    timeStamp_ = param.timeStamp != nullptr ? param.timeStamp : "";
    SetSelectedFaceInfoAgain(param.faceRects);
    // Also ends a frame in resize mode, before any upscaling has been started.
    if (vFaceNum_ <= 0) {
        QLOGE("There is no valid face, exit!");
        return RC_Error;
    }
    SetWQTThreadNum();
    // Every face of this frame gets its own outcome and task; nothing is left over from an earlier frame.
    std::fill(faceStatus_.begin(), faceStatus_.end(), RC_Error);
    {
        std::lock_guard<std::mutex> lock(faceTaskLock_);
        std::fill(wqtOneFaceThreadVec_.begin(), wqtOneFaceThreadVec_.end(), nullptr);
    }
    // All cores are made before the first group starts, because StartFaceGroup only looks them up.
    for (int32_t j = 0; j < vFaceNum_; ++j) {
        if (!CreateQuelonCore(param, j, 0.5f)) {
            QLOGE("get QuelonCore fail!");
            return RC_Error;
        }
    }
    if (!GetQuelonGPURGB()) {
        QLOGE("get QuelonGPURGB fail!");
        return RC_NullPointer;
    }
    uint8_t *inAddr = param.yuvImg->getAddr != nullptr ? static_cast<uint8_t *>(param.yuvImg->getAddr(param.yuvImg))
                                                       : nullptr;
    if (inAddr == nullptr) {
        QLOGE("get yuvImg fail!");
        return RC_NullPointer;
    }
    uint8_t *outImgAddr = (param.outImg != nullptr && param.outImg->getAddr != nullptr)
                              ? static_cast<uint8_t *>(param.outImg->getAddr(param.outImg))
                              : nullptr;
    if (outImgAddr == nullptr) {
        QLOGE("QuelonProcess: get outImg fail!");
        return RC_NullPointer;
    }
    QLOGI("QuelonProcess(ResizeMode), param->outImg->getAddr success. outImage info: outWidth=%d outHeight=%d "
          "outStride=%d outSliceHeight=%d imageType=%d",
          param.outWidth, param.outHeight, param.outStride, param.outSliceHeight, static_cast<int>(param.imageType));
    QLOGI("quelon: QuelonProcess, Inimage info: width=%d height=%d stride=%d sliceHeight=%d imageType=%d", param.width,
          param.height, param.stride, param.sliceHeight, static_cast<int>(param.imageType));

    WqtTaskPtr lanczosThisFrame;
    if (resizeMode_ == 1 && param.skipLanczos == 0) {
        const int32_t rc = StartLanzcosGPU(param, inAddr, outImgAddr);
        if (rc != 0) return rc;
        // A copy of the pointer for this frame, so the join below does not depend on the member.
        lanczosThisFrame = wqtLanzcosGPU_;
    } else {
        // Drops the task of an earlier frame, so the waits on this member do not refer to it.
        wqtLanzcosGPU_.reset();
    }
    // The upscaling reads the caller's buffers: it never outlives the call.
    struct LanczosJoin {
        WqtTaskPtr task;
        // Runs on every way out of the function, including the early return from the group loop
        // and an exception.
        ~LanczosJoin() { WaitWqtTask(task); }
    } join{lanczosThisFrame};

    int32_t groupSize = 0;
    const int32_t groups = FaceGroupCount(vFaceNum_, aGroupFaceNum_, &groupSize);
    QLOGI("divied into %d group, A group include %d face", groups, groupSize);
    int32_t result = 0;
    for (int32_t g = 0; g < groups; ++g) {
        // For 5 faces in groups of 2 the ranges are 0 to 2, 2 to 4 and 4 to 6, each without its
        // end. A group is waited for before the next one starts, so the groups never overlap.
        const int32_t startFaceIdx = g * groupSize;
        const int32_t curUpLimit = (g + 1) * groupSize;
        const int32_t rc = StartFaceGroup(param, outImgAddr, startFaceIdx, curUpLimit);
        if (rc != 0) return rc;
        result = WaitFaceGroup(startFaceIdx, curUpLimit, result);
    }
    // An output the upscaling did not fill is no result, whatever the faces did.
    if (resizeMode_ == 1 && param.skipLanczos == 0) {
        // Needed although join waits as well: join acts only when the function is left, and
        // lanczosResult_ is read before that.
        WaitWqtTask(lanczosThisFrame);
        if (lanczosResult_ != 0) {
            QLOGE("upscaling failed (%s), the frame fails", ResultName(lanczosResult_));
            result = RC_Error;
        }
    }
    QLOGD("QuelonProcess------end----");
    QLOGD("Leaving .");
    return result;
}
