// The one-face pipeline: gates, crop, alignment, mask task, network in, hand-on, network run, back, blend, write.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/exceptions.h"
#include "api/quelon_handle.h"
#include "core/align_matrix.h"
#include "core/fusion_mask.h"
#include "core/quelon_core.h"
#include "diag/debug_flags.h"
#include "diag/dump_file.h"
#include "diag/log.h"
#include "diag/properties.h"
#include "diag/time_scope.h"
#include "gpu/quelon_gpu_rgb.h"
#include "api/record_adapters.h"
#include "imgproc/blur_detection.h"
#include "imgproc/gauss_filter.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"
#include "npu/npu_run.h"

namespace quelon {

namespace {

constexpr const char *kTag = "OneFaceProcess";

malloc_param_v1 g_zeroParam = {0, 0};
// The homography buffers go to the GPU; the pool tells them apart by this record.
malloc_param_v1 g_homographyParam = {0, 1};

// Marks the five landmarks as 3 x 3 red blocks on a copy of the expanded face.
void DrawLandmarks(uint8_t *rgb, int32_t w, int32_t h, const QuelonFaceInfo &face, int32_t startX, int32_t startY)
{
    const QuelonPoint pts[5] = {face.faceLM.ptLeftEye, face.faceLM.ptRightEye, face.faceLM.ptNoseTip,
                                face.faceLM.ptLeftMouth, face.faceLM.ptRightMouth};
    for (const QuelonPoint &p : pts) {
        const float fx = p.x - static_cast<float>(startX), fy = p.y - static_cast<float>(startY);
        if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
        const float cx = std::fmin(std::fmax(fx, 0.0f), static_cast<float>(w - 1));
        const float cy = std::fmin(std::fmax(fy, 0.0f), static_cast<float>(h - 1));
        const int32_t x0 = static_cast<int32_t>(cx), y0 = static_cast<int32_t>(cy);
        for (int32_t dy = 0; dy < 3; ++dy) {
            for (int32_t dx = 0; dx < 3; ++dx) {
                const int32_t x = std::min(x0 + dx, w - 1), y = std::min(y0 + dy, h - 1);
                uint8_t *px = rgb + 3 * (static_cast<size_t>(y) * w + x);
                px[0] = 255;
                px[1] = 0;
                px[2] = 0;
            }
        }
    }
}

void LogMatrix(const char *fmt, const float *m)
{
    QLOG_AS(kLogDebug, kTag, "%s a=%f b=%f c=%f d=%f e=%f f=%f", fmt, m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace

float OutputBlurSigma(float faceMaxWH, float minface, float maxface, float sigmin, float sigmax)
{
    if (faceMaxWH > maxface) return sigmin;
    if (faceMaxWH < minface) return sigmax;
    const float t = std::pow((faceMaxWH - minface) / (maxface - minface), 0.45454547f);
    return std::fmaf(sigmin - sigmax, t, sigmax);
}

int32_t GuassBlur(uint8_t *image, int32_t width, int32_t height, int32_t kSize, const vxa_algo_mem_allocator_t *allocator,
                  float sigma)
{
    const size_t n = (width > 0 && height > 0) ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
    if (image == nullptr || n == 0 || allocator == nullptr) {
        LogMemPoolRejected(n, &g_zeroParam, allocator, "GuassBlur");
        QLOGE("output0Uptr MakeMemPoolUniquePtr Fail!");
        return -1;
    }
    MemPoolUniquePtr<uint8_t> planes[6] = {
        MakeMemPoolUniquePtr<uint8_t>(n, allocator, "GuassBlur", &g_zeroParam),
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
    for (int c = 0; c < 3; ++c) {
        if (GaussFilterGrayUcharOpt(planes[3 + c].get(), planes[c].get(), width, height, width, width, kSize, sigma) !=
            0) {
            QLOGE("GaussFilterGrayUcharOpt failed!");
            return -1;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        image[3 * i] = planes[3][i];
        image[3 * i + 1] = planes[4][i];
        image[3 * i + 2] = planes[5][i];
    }
    return 0;
}

namespace {

// The steps themselves; an overload of the same name, so that its log lines carry the function's name.
struct Steps {};

void OneFaceProcess(Steps, int32_t curIndex, QuelonHandle *handle, const QuelonParam *param,
                    const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr,
                    std::shared_ptr<QuelonCore> faceSR, std::shared_ptr<QuelonGPURGB> facesrGPURGB,
                    const HpeFaceSelected &hpeFaceSelected, const QuelonFaceAngle &faceAngle,
                    const FaceSrFaceBlurringInfos &blurringInfos, const FaceSrFaceFusionInfos &fusionInfos,
                    int32_t curUpLimit)
{
    AlgoTimeScope faceScope("Quelon");
    QLOGD("Entering.");
    QLOGI("curIndex=%d, handle=%p", curIndex, static_cast<void *>(handle));
    if (handle == nullptr || param == nullptr || !faceSR || curIndex < 0 || curIndex >= kMaxFaceNum ||
        !handle->HasFaceSlot(curIndex)) {
        QLOGE("input param is nullptr handle=%p param=%p faceSR=%p", static_cast<void *>(handle),
              static_cast<const void *>(param), static_cast<void *>(faceSR.get()));
        if (handle != nullptr) handle->SetFaceStatus(curIndex, RC_NullPointer);
        return;
    }
    const bool dump = GetDebugFlags().dumpResult.load(std::memory_order_relaxed);
    handle->SetFaceStatus(curIndex, RC_Error);

    // Hands the next face of the group its task; done once per face, early endings included, so one bad
    // face never drops the faces after it.
    bool handedOn = false;
    auto handOn = [&]() -> bool {
        if (handedOn) return true;
        handedOn = true;
        const int32_t next = curIndex + 1;
        if (!(next < curUpLimit && next < handle->GetFaceNum())) return true;
        std::shared_ptr<QuelonCore> nextCore = handle->GetQuelonCore(next);
        if (!nextCore) {
            QLOGE("get Next FaceSrCore [%d] fail!", next);
            return false;
        }
        handle->PrepareCore(*nextCore, *param);
        QLOGI("OneFaceProcess::quelonNext->GetResizeMode: %d", nextCore->GetResizeMode());
        QuelonHandle *h = handle;
        WqtTaskPtr task = handle->WithFaceTaskSlots([&](std::vector<WqtTaskPtr> &slots) -> WqtTaskPtr {
            WqtTaskPtr t = MakeWqtTask([=] {
                OneFaceProcess(next, h, param, allocator, outImgAddr, nextCore, facesrGPURGB, hpeFaceSelected,
                               faceAngle, blurringInfos, fusionInfos, curUpLimit);
            });
            if (next < static_cast<int32_t>(slots.size())) slots[next] = t;
            if (!t) {
                QLOGE("get Next FaceSrCore [%d] fail!", next);
                h->SetFaceStatus(next, RC_NullPointer);
                return t;
            }
            QLOGI("faceIdx=%d, wqtOneFaceThreadVec[%d].get=%p &=%p, wqtOneFaceThreadVec=%p", curIndex, next,
                  static_cast<void *>(t.get()), static_cast<void *>(&slots[next]), static_cast<void *>(slots.data()));
            return t;
        });
        if (!task) return false;
        if (task->Submit() != 0) {
            // The runtime refused it: the next face keeps the failure outcome the frame started with.
            QLOGE("wqtOneFaceThreadVec[%d] submit failed!", next);
        }
        return true;
    };
    // Every ending: record, hand on if not yet done.
    auto end = [&](int32_t code) {
        handle->SetFaceStatus(curIndex, code);
        if (!handOn()) handle->SetFaceStatus(curIndex, RC_NullPointer);
    };

    QuelonCore &core = *faceSR;
    core.SetDumpInfo(dump, handle->GetTimeStamp());
    QLOGI("OneFaceProcess::srRectangularControl: %d", fusionInfos.srRectangularControl);
    const bool rectangular = fusionInfos.srRectangularControl == 1;
    const QuelonFaceInfo &face = hpeFaceSelected.selectedFaceRects[curIndex];

    // Gates.
    QLOGD("quelon:start--index:,%d,netSize:,%d", curIndex, hpeFaceSelected.netSize[curIndex]);
    if (hpeFaceSelected.netSize[curIndex] == 0) {
        QLOGW("current %d face netSize is %d", curIndex, hpeFaceSelected.netSize[curIndex]);
        return end(1);
    }
    if (!core.JudgeAngles(face, faceAngle)) return end(1);

    // Frames and buffer sizes come from the description Init checked.
    const NetBufferSizes &nb = handle->GetNetBuffers();
    const int32_t S = nb.squareSide;
    int32_t r = FaceSrInputParam(core, param, param->tinyWidth, param->tinyHeight, S);
    if (r != 0) {
        QLOGE("faceSR FaceSrInputParam fail!");
        return end(r);
    }
    r = core.GetFaceRectOriAndExpd(face);
    if (r != 0) {
        QLOGE("quelon: getOriginalFaceRect face info failed!");
        return end(r);
    }
    if (!core.JudgeLmAndBbox(face)) {
        QLOGE("quelon: the face landmark is not valid!");
        return end(RC_Error);
    }
    QLOGD("quelon: the face landmark is valid!");
    const int32_t netW = nb.inW;
    const int32_t netH = nb.inH;
    QLOGI("quelon:netW=%d, netH=%d", netW, netH);
    const float scale = static_cast<float>(std::max(core.GetBaseRect().w, core.GetBaseRect().h)) /
                        static_cast<float>(core.GetNetFaceW() > 0 ? core.GetNetFaceW() : 1);
    QLOGD("quelon:scale= %f ", static_cast<double>(scale));
    core.SetSampleScale(1.0f);
    QLOGD("quelon:sampleFactor= %f,SampleScale=%f ", 1.0, 1.0);

    {
        // The region keeps the expanded size but never reaches past the frame.
        const int32_t bx = core.GetBaseRect().x, by = core.GetBaseRect().y;
        const int32_t bw = std::min(core.GetExpandedRect().w, param->width - bx);
        const int32_t bh = std::min(core.GetExpandedRect().h, param->height - by);
        float nrss = 0.0f;
        const bool blurred = ImageBlurringDetection(param, allocator, bx, by, bw, bh, blurringInfos.resizedFaceSize,
                                                    false, blurringInfos.srFaceBlurringThresh, &nrss);
        if (dump) {
            std::string path = std::string(DumpDir()) + handle->GetTimeStamp() + "face_" + std::to_string(curIndex) +
                               "_Dravik_faceNrss.txt";
            if (!IsRelativePath(path.c_str())) {
                FILE *f = std::fopen(path.c_str(), "we");
                if (f != nullptr) {
                    std::fprintf(f, "%g ", static_cast<double>(nrss));
                    std::fclose(f);
                }
            }
        }
        if (blurred) {
            QLOGD("quelon:JudgeFaceBlurring failed,--index:%d, faceBlurringThresh:%f, nrssResult:%f", curIndex,
                  static_cast<double>(blurringInfos.srFaceBlurringThresh), static_cast<double>(nrss));
            return end(1);
        }
    }

    // Expanded face.
    core.SetDstFaceSize();
    const int32_t FaceW = core.GetExpandedRect().w, FaceH = core.GetExpandedRect().h;
    const int32_t FaceDstW = core.GetDstFaceW(), FaceDstH = core.GetDstFaceH();
    size_t expandedFaceLen = static_cast<size_t>(FaceW) * static_cast<size_t>(FaceH);
    QLOGD("OneFaceProcess::FaceW=%d, FaceH=%d, FaceDstW=%d, FaceDstH=%d, expandedFaceLen=%zu", FaceW, FaceH, FaceDstW,
          FaceDstH, expandedFaceLen);
    MemPoolUniquePtr<uint8_t> expandedFaceImgRGBUptr;
    {
        AlgoTimeScope s("MakeMemPoolUniquePtr");
        expandedFaceImgRGBUptr = MakeMemPoolUniquePtr<uint8_t>(expandedFaceLen * 3, allocator, kTag, &g_zeroParam);
        if (!expandedFaceImgRGBUptr) {
            QLOGE("current face MakeMemPoolUniquePtr fail, expandedFaceImgRGBUptr = %p ",
                  static_cast<void *>(expandedFaceImgRGBUptr.get()));
            return end(RC_NullPointer);
        }
        s.Done();
    }
    {
        AlgoTimeScope s("GetExpandedFaceRgb");
        if (core.GetFaceRgb(expandedFaceImgRGBUptr.get()) != 0) {
            QLOGE("quelon: GetFaceRgb get face rgb failed!");
            return end(RC_Error);
        }
        s.Done();
    }
    if (dump) {
        const size_t bytes = expandedFaceLen * 3;
        std::string path = MakeDumpPath(core.GetDumpPrefix(), "Dravik_01saveExpandedFaceImgOutput", FaceW, FaceH);
        if (HasSetProperty(kPropPrintLandmark)) {
            MemPoolUniquePtr<uint8_t> copy = MakeMemPoolUniquePtr<uint8_t>(bytes, allocator, kTag, &g_zeroParam);
            if (copy && memcpy_s(copy.get(), bytes, expandedFaceImgRGBUptr.get(), bytes) == 0) {
                DrawLandmarks(copy.get(), FaceW, FaceH, face, core.GetExpandedRect().x, core.GetExpandedRect().y);
                WriteFile(path.c_str(), copy.get(), bytes);
            }
        } else {
            WriteFile(path.c_str(), expandedFaceImgRGBUptr.get(), bytes);
        }
    }

    // Alignment.
    malloc_param_v1 &homParam = g_homographyParam;
    AlgoTimeScope warpScope("GetWarpMatix");
    core.SetHomography(MakeMemPoolUniquePtr<float>(9, allocator, kTag, &homParam));
    core.SetInverseHomography(MakeMemPoolUniquePtr<float>(9, allocator, kTag, &homParam));
    if (!core.GetHomography() || !core.GetInverseHomography()) {
        QLOGE("quelon: mRighthomgraphy or mRighthomgraphyVvUptr failed!");
        return end(RC_Error);
    }
    QLOGI("OneFaceProcess::faceSR->SetResizeMode: %d", core.GetResizeMode());
    const QuelonFaceLandmarks &landmarks = face.faceLM;
    if (core.GetWarpMatix(core.GetHomography(), landmarks, kNetTypeSrFace, fusionInfos.srRectangularControl, 0) !=
        0) {
        QLOGE("quelon: GetWarpMatix failed!");
        return end(RC_Error);
    }
    LogMatrix("quelon: GetWarpMatix,", core.GetHomography());
    if (DoInvert3x3Float(core.GetInverseHomography(), core.GetHomography()) != 0) {
        QLOGE("DoInvert3x3Float fail!");
        return end(RC_Error);
    }
    LogMatrix("quelon: Get Invert Warp Matix,", core.GetInverseHomography());
    MemPoolUniquePtr<float> rechomgraphyUptrLocal, rechomgraphyVvUptrLocal;
    if (rectangular) {
        rechomgraphyUptrLocal = MakeMemPoolUniquePtr<float>(9, allocator, kTag, &homParam);
        rechomgraphyVvUptrLocal = MakeMemPoolUniquePtr<float>(9, allocator, kTag, &homParam);
        if (!rechomgraphyUptrLocal || !rechomgraphyVvUptrLocal) {
            QLOGE("quelon: rechomgraphyUptrLocal or rechomgraphyVvUptrLocal failed!");
            return end(RC_Error);
        }
        if (core.GetWarpMatix(rechomgraphyUptrLocal.get(), landmarks, kNetTypeSrFace, 1, 1) != 0) {
            QLOGE("quelon: GetRecLargeWarpMatix failed!");
            return end(RC_Error);
        }
        LogMatrix("quelon: GetRecLargeWarpMatix,", rechomgraphyUptrLocal.get());
        if (DoInvert3x3Float(rechomgraphyVvUptrLocal.get(), rechomgraphyUptrLocal.get()) != 0) {
            QLOGE("DoRecLargeInvert3x3Float fail!");
            return end(RC_Error);
        }
        LogMatrix("quelon: Get RecLargeInvert Warp Matix,", rechomgraphyVvUptrLocal.get());
    }
    warpScope.Done();

    // Fusion mask on its own task.
    handle->WaitGPURGBInit();
    if (!facesrGPURGB || !facesrGPURGB->GetInit()) {
        QLOGE("quelon:facesrGPURGB GetInit failed!");
        return end(RC_Error);
    }
    const int32_t fusionMasksrNetW = nb.outW;
    const int32_t fusionMasksrNetH = nb.outH;
    const int32_t sizeScale = FaceW > 0 ? FaceDstW / FaceW : 1;
    QLOGD("quelon: sizeScale = %d", sizeScale);
    if (core.GetResizeMode() == 1) {
        expandedFaceLen *= static_cast<size_t>(sizeScale) * static_cast<size_t>(sizeScale);
        QLOGD("quelon: (ResizeMode)expandedFaceLen expanded %d X. ", sizeScale * sizeScale);
    }
    core.SetFusionMask(MakeMemPoolUniquePtr<uint8_t>(expandedFaceLen, allocator, kTag, &g_zeroParam));
    if (!core.GetFusionMask()) {
        QLOGE("make mskGuassUptr memory fail");
        return end(RC_Error);
    }
    FusionMskParam fusionMskParam{};
    fusionMskParam.mask = core.GetFusionMask();
    fusionMskParam.homgraphy = rectangular ? rechomgraphyVvUptrLocal.get() : core.GetInverseHomography();
    fusionMskParam.allocator = allocator;
    fusionMskParam.srNetW = fusionMasksrNetW;
    fusionMskParam.srNetH = fusionMasksrNetH;
    fusionMskParam.faceW = FaceW;
    fusionMskParam.faceH = FaceH;
    if (core.GetResizeMode() == 1) {
        float *m = fusionMskParam.homgraphy;
        const float s = static_cast<float>(sizeScale);
        m[0] /= s;
        m[1] /= s;
        m[3] /= s;
        m[4] /= s;
        fusionMskParam.faceW = FaceDstW;
        fusionMskParam.faceH = FaceDstH;
        LogMatrix("quelon: (ResizeMode) fusionMskParam.homgraphy Invert Warp Matix,", m);
        QLOGD("quelon: (ResizeMode)fusionMskParam.faceH=%d, fusionMskParam.faceW=%d", fusionMskParam.faceH,
              fusionMskParam.faceW);
    }
    fusionMskParam.srFaceFusionFactor = fusionInfos.srFaceFusionFactor;
    fusionMskParam.flag = 0;
    fusionMskParam.srRectangularControl = fusionInfos.srRectangularControl;
    QLOGI("quelon: fusionMasksrNetW=%d, fusionMasksrNetH=%d, faceW=%d, faceH=%d, expandedFaceLen=%zu", fusionMasksrNetW,
          fusionMasksrNetH, FaceW, FaceH, expandedFaceLen);
    int32_t maskResult = RC_Error;
    core.SetFusionMaskTask(MakeWqtTask([&fusionMskParam, &maskResult] {
        try {
            maskResult = TheadGetFusionMsk(&fusionMskParam);
        } catch (...) {
            maskResult = CaughtResult("TheadGetFusionMsk");
        }
    }));
    if (!core.GetFusionMaskTask()) {
        QLOGE("!error wqtGetFusionMsk is NULL!");
        return end(RC_Error);
    }
    if (core.GetFusionMaskTask()->Submit() != 0) {
        // Not queued: build the mask on this task instead, so the face does not lose it.
        QLOGW("wqtGetFusionMsk submit failed, building the mask on the face task");
        core.SetFusionMaskTask(nullptr);
        maskResult = TheadGetFusionMsk(&fusionMskParam);
    }
    // The mask task reads fusionMskParam and writes maskResult: every ending from here waits for it.
    struct MaskJoin {
        WqtTaskPtr task;
        ~MaskJoin() { WaitWqtTask(task); }
    } maskJoin{core.GetFusionMaskTask()};
    auto endAfterMask = [&](int32_t code) {
        WaitWqtTask(maskJoin.task);
        end(code);
    };

    // Network input.
    MemPoolUniquePtr<uint8_t> srNetInUptrLocal, srRecNetInUptrLocal, srRecNetOutUptrLocal;
    {
        AlgoTimeScope s("GetSrNetIn");
        if (!rectangular) {
            srNetInUptrLocal = MakeMemPoolUniquePtr<uint8_t>(nb.inBytes, allocator, kTag, &g_zeroParam);
            if (!srNetInUptrLocal) {
                QLOGE("srNetInUptrLocal memory fail!");
                return endAfterMask(RC_Error);
            }
            if (core.GetSrNetInRGB(srNetInUptrLocal.get(), expandedFaceImgRGBUptr.get(), core.GetHomography(),
                                   facesrGPURGB.get(), kNetTypeSrFace, 0, nullptr, nb.inBytes) != 0) {
                QLOGE("quelon: GetSrNetIn warp failed!");
                return endAfterMask(RC_Error);
            }
        } else {
            srRecNetInUptrLocal = MakeMemPoolUniquePtr<uint8_t>(nb.inBytes, allocator, kTag, &g_zeroParam);
            srRecNetOutUptrLocal = MakeMemPoolUniquePtr<uint8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
            if (!srRecNetInUptrLocal || !srRecNetOutUptrLocal) {
                QLOGE("srRecNetInUptrLocal or srRecNetOutUptrLocal memory fail!");
                return endAfterMask(RC_Error);
            }
            core.SetNetFaceSize(nb.inW, nb.inH);
            if (core.GetSrNetInRGB(srRecNetInUptrLocal.get(), expandedFaceImgRGBUptr.get(), core.GetHomography(),
                                   facesrGPURGB.get(), kNetTypeSrFace, 0, nullptr, nb.inBytes) != 0) {
                QLOGE("quelon: GetSrRecNetIn warp failed!");
                return endAfterMask(RC_Error);
            }
            if (core.GetSrNetInRGB(srRecNetOutUptrLocal.get(), expandedFaceImgRGBUptr.get(), rechomgraphyUptrLocal.get(),
                                   facesrGPURGB.get(), kNetTypeSrFace, 1, nullptr, nb.outBytes) != 0) {
                QLOGE("quelon: GetSrNetIn warp failed!");
                return endAfterMask(RC_Error);
            }
        }
        s.Done();
    }

    // Hand-on: the next face prepares its input while this one runs on the NPU.
    if (!handOn()) {
        handle->SetFaceStatus(curIndex, RC_NullPointer);
        WaitWqtTask(maskJoin.task);
        return;
    }

    // Network run.
    MemPoolUniquePtr<uint8_t> srNetOutUptrLocal;
    MemPoolUniquePtr<int8_t> srNetOutInDiffUptrLocal, srRecNetOutInDiffUptrLocal;
    {
        AlgoTimeScope s("GetSrNetProcessOutputRGB");
        std::lock_guard<std::mutex> npu(handle->GetNpuLock());
        if (handle->GetNetHandle() == nullptr) {
            QLOGE("netHandle=%p is nullptr, error! NetSizeType=%d\n", static_cast<void *>(handle->GetNetHandle()),
                  kNetTypeSrFace);
            return endAfterMask(RC_Error);
        }
        float spare = 0.0f;
        FaceSrModelInfo modelInfo = handle->GetFaceSrModelInfo();
        if (!rectangular) {
            srNetOutInDiffUptrLocal = MakeMemPoolUniquePtr<int8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
            srNetOutUptrLocal = MakeMemPoolUniquePtr<uint8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
            if (!srNetOutInDiffUptrLocal || !srNetOutUptrLocal) {
                QLOGE("quelon: srNetOutInDiffUptrLocal or srNetOutUptrLocal failed!");
                return endAfterMask(RC_Error);
            }
            if (core.GetSrNetProcessOutputRGB(handle->GetNetHandle(), srNetOutUptrLocal.get(), srNetInUptrLocal.get(),
                                              srNetOutInDiffUptrLocal.get(), modelInfo, &spare, 0, scale, nb.inBytes,
                                              nb.outBytes) != 0) {
                QLOGE("quelon: GetSrNetProcessOutputRGB failed!");
                return endAfterMask(RC_Error);
            }
        } else {
            srRecNetOutInDiffUptrLocal = MakeMemPoolUniquePtr<int8_t>(nb.outBytes, allocator, kTag, &g_zeroParam);
            if (!srRecNetOutInDiffUptrLocal) {
                QLOGE("quelon: srRecNetOutInDiffUptrLocal failed!");
                return endAfterMask(RC_Error);
            }
            if (core.GetSrRecNetProcessOutputRGB(handle->GetNetHandle(), srRecNetOutUptrLocal.get(), srRecNetInUptrLocal.get(),
                                                 srRecNetOutInDiffUptrLocal.get(), modelInfo, fusionInfos, &spare,
                                                 scale, 0, nb.inBytes, nb.outBytes) != 0) {
                QLOGE("quelon: GetSrRecNetProcessOutputRGB failed!");
                return endAfterMask(RC_Error);
            }
        }
        s.Done();
    }

    // Back to the image.
    AlgoTimeScope unwarpScope("GetSrNetUnwarpOutput");
    const size_t dstBytes = expandedFaceLen * 3;
    MemPoolUniquePtr<uint8_t> srOutInvWarpUptr = MakeMemPoolUniquePtr<uint8_t>(dstBytes, allocator, kTag, &g_zeroParam);
    if (!srOutInvWarpUptr) {
        QLOGE("quelon: srOutInvWarpUptr failed!");
        return endAfterMask(RC_Error);
    }
    {
        FaceSrModelInfo modelInfo = handle->GetFaceSrModelInfo();
        const uint8_t *netOut = rectangular ? srRecNetOutUptrLocal.get() : srNetOutUptrLocal.get();
        float *inv = rectangular ? rechomgraphyVvUptrLocal.get() : core.GetInverseHomography();
        if (core.GetSrNetUnwarpOutputRGB(handle, srOutInvWarpUptr.get(), netOut, inv, modelInfo, facesrGPURGB.get(),
                                         kNetTypeSrFace, nb.outBytes) != 0) {
            if (rectangular) {
                QLOGE("quelon: GetSrNetUnwarpOutput(Rec) failed!");
            } else {
                QLOGE("quelon: GetSrNetUnwarpOutput failed!");
            }
            return endAfterMask(RC_Error);
        }
    }
    if (dump) {
        std::string path = MakeDumpPath(core.GetDumpPrefix(), "Dravik_04GetSrNetUnwarpOutputRGB", FaceDstW, FaceDstH);
        WriteFile(path.c_str(), srOutInvWarpUptr.get(), dstBytes);
    }
    if (blurringInfos.isBlur != 0) {
        AlgoTimeScope s("GuassBlurNetOut");
        const float faceMaxWH = static_cast<float>(std::max(FaceDstW, FaceDstH) / 2);
        const float minface = handle->GetOutputBlurLimits().minface;
        const float maxface = handle->GetOutputBlurLimits().maxface;
        const float sigma =
            OutputBlurSigma(faceMaxWH, minface, maxface, blurringInfos.blur_sigmin, blurringInfos.blur_sigmax);
        QLOGI("GuassBlur: faceMaxWH = %f sigma = %f minface = %f  maxface = %f sigmax = %f sigmin = %f",
              static_cast<double>(faceMaxWH), static_cast<double>(sigma), static_cast<double>(minface),
              static_cast<double>(maxface), static_cast<double>(blurringInfos.blur_sigmax),
              static_cast<double>(blurringInfos.blur_sigmin));
        if (GuassBlur(srOutInvWarpUptr.get(), FaceDstW, FaceDstH, 3, param->allocator, sigma) != 0) {
            QLOGE("GuassBlurNetOut failed!");
            return endAfterMask(RC_Error);
        }
        if (dump) {
            std::string path = MakeDumpPath(core.GetDumpPrefix(), "Dravik_04GetSrNetUnwarpOutputRGBblur", FaceDstW, FaceDstH);
            WriteFile(path.c_str(), srOutInvWarpUptr.get(), dstBytes);
        }
        s.Done();
    }
    {
        AlgoTimeScope s("wqtMsk_Wait");
        WaitWqtTask(maskJoin.task);
        s.Done();
    }
    if (maskResult != 0) {
        QLOGE("quelon: TheadGetFusionMsk failed! %d", maskResult);
        return end(RC_Error);
    }
    unwarpScope.Done();

    // Blend and copy.
    MemPoolUniquePtr<uint8_t> faceYUVUptr = MakeMemPoolUniquePtr<uint8_t>(dstBytes / 2, allocator, kTag, &g_zeroParam);
    if (!faceYUVUptr) {
        QLOGE("quelon: faceYUVUptr failed!");
        return end(RC_Error);
    }
    if (handle->GetResizeMode() == 1 && param->skipLanczos == 0) {
        // No face is blended into an output that the upscaling did not fill.
        if (handle->WaitLanzcosGPU() != 0) {
            QLOGE("LanzcosGPU run failed!");
            return end(RC_Error);
        }
    }
    {
        std::lock_guard<std::mutex> blend(handle->GetBlendLock());
        core.SetResizeMode(handle->GetResizeMode());
        const uint8_t *photo = nullptr;
        MemPoolUniquePtr<uint8_t> expandedSuperModeFaceImgRGBUptr;
        if (core.GetResizeMode() == 1) {
            AlgoTimeScope s("expandedSuperModeFaceImgRGB_lock");
            expandedSuperModeFaceImgRGBUptr = MakeMemPoolUniquePtr<uint8_t>(dstBytes, allocator, kTag, &g_zeroParam);
            if (!expandedSuperModeFaceImgRGBUptr) {
                QLOGE("quelon: expandedSuperModeFaceImgRGBUptr failed!");
                return end(RC_Error);
            }
            QLOGD("quelon: expandedSuperModeFaceImgRGB_lock::GetDstFaceRgb start. ");
            if (core.GetDstFaceRgb(expandedSuperModeFaceImgRGBUptr.get()) != 0) {
                QLOGE("quelon: GetFaceRgb get face rgb failed!");
                return end(RC_Error);
            }
            QLOGD("quelon: expandedSuperModeFaceImgRGB_lock::GetDstFaceRgb success. ");
            photo = expandedSuperModeFaceImgRGBUptr.get();
            s.Done();
        } else {
            AlgoTimeScope s("expandedFaceImgRGB_lock");
            QLOGD("quelon: expandedFaceImgRGB_lock::GetFaceRgb start. ");
            if (core.GetFaceRgb(expandedFaceImgRGBUptr.get()) != 0) {
                QLOGE("quelon: GetFaceRgb get face rgb failed!");
                return end(RC_Error);
            }
            QLOGD("quelon: expandedFaceImgRGB_lock::GetFaceRgb success. ");
            photo = expandedFaceImgRGBUptr.get();
            s.Done();
        }
        {
            AlgoTimeScope s("GetFinalFaceYuv");
            if (core.GetFinalFaceYuv(faceYUVUptr.get(), srOutInvWarpUptr.get(), photo, core.GetFusionMask()) != 0) {
                QLOGE("quelon: GetFinalFaceYuv failed!");
                return end(RC_Error);
            }
            s.Done();
        }
        if (core.CopyFaceRegionYuv(outImgAddr, faceYUVUptr.get()) != 0) {
            QLOGE("quelon: CopyFaceRegion failed!");
            return end(RC_Error);
        }
        if (HasSetProperty(kPropLeftTopBlackBox)) {
            // In normal mode the output has the input's geometry, so its rows lie stride apart.
            const int32_t rowStride = handle->GetResizeMode() == 1 ? param->outStride : param->stride;
            const int32_t outH = handle->GetResizeMode() == 1 ? param->outHeight : param->height;
            const int32_t outW = handle->GetResizeMode() == 1 ? param->outWidth : param->width;
            const int32_t rows = std::min(100, outH);
            const int32_t cols = std::min(100, outW);
            for (int32_t y = 0; y < rows; ++y) {
                memset_s(outImgAddr + static_cast<size_t>(y) * rowStride, static_cast<size_t>(cols), 0,
                         static_cast<size_t>(cols));
            }
        }
    }
    handle->SetFaceStatus(curIndex, 0);
    QLOGD("quelon:--end--index:,%d,netSize:,%d", curIndex, kNetTypeSrFace);
    faceScope.Done();
}

}  // namespace

void OneFaceProcess(const FaceJob &job)
{
    OneFaceProcess(job.curIndex, job.handle, job.param, job.allocator, job.outImgAddr, job.faceSR, job.facesrGPURGB,
                   job.hpeFaceSelected, job.faceAngle, job.blurringInfos, job.fusionInfos, job.curUpLimit);
}

void OneFaceProcess(int32_t curIndex, QuelonHandle *handle, const QuelonParam *param,
                    const vxa_algo_mem_allocator_t *allocator, uint8_t *outImgAddr, std::shared_ptr<QuelonCore> faceSR,
                    std::shared_ptr<QuelonGPURGB> facesrGPURGB, HpeFaceSelected hpeFaceSelected,
                    QuelonFaceAngle faceAngle, FaceSrFaceBlurringInfos blurringInfos,
                    FaceSrFaceFusionInfos fusionInfos, int32_t curUpLimit)
{
    try {
        OneFaceProcess(Steps{}, curIndex, handle, param, allocator, outImgAddr, std::move(faceSR),
                       std::move(facesrGPURGB), hpeFaceSelected, faceAngle, blurringInfos, fusionInfos, curUpLimit);
    } catch (...) {
        // Everything the face took is released by now (owners, locks, the mask task joined); its outcome
        // says why it ended.
        const int32_t code = CaughtResult(kTag);
        if (handle != nullptr) handle->SetFaceStatus(curIndex, code);
    }
}

}  // namespace quelon
