// Creating and releasing the network on the NPU adapter: the model file, the manager and the tensors.
#include "npu/npu_model.h"

#include <cstdlib>
#include <limits>

#include "base/whole_file.h"
#include "diag/log.h"
#include "diag/time_scope.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"
#include "npu/npu_records.h"

// Debug line with the prefix naming the given function.
#define NPU_LOGD_AS(func, fmt, ...)                                                   \
    do {                                                                              \
        if (::quelon::GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) \
            QLOG_AS(::quelon::kLogDebug, (func), fmt, ##__VA_ARGS__);                 \
    } while (0)

namespace quelon {

size_t DimsElementCount(const int32_t dims[4])
{
    size_t count = 1;
    for (int i = 0; i < 4; ++i) {
        if (dims[i] <= 0) return 0;
        // Dividing the limit first finds an overflow before the product can wrap. The division is
        // defined because dims[i] is at least 1 here.
        if (count > std::numeric_limits<size_t>::max() / static_cast<size_t>(dims[i])) return 0;
        count *= static_cast<size_t>(dims[i]);
    }
    return count;
}

namespace {

// The name and the four dimensions of one tensor of the network, as the model description gives them.
struct TensorDesc {
    // Both pointers are borrowed from the FaceSrModelInfo in use, so an entry must not outlive it.
    const char *name;
    const int32_t *dims;
};

// Accepts a half-built handle as long as its unset pointers are null, which the zero fill in
// CreateHandle provides. Tensors go before the manager they were created from. The record itself
// is freed too, so h is dead afterwards.
void ReleaseHandle(NpuModelHandle *h)
{
    for (auto &t : h->tensor) {
        if (t != nullptr) {
            NNTensorBufferDestroy(t);
            t = nullptr;
        }
    }
    if (h->modelManager != nullptr) {
        NNModelManagerDestroy(h->modelManager);
        h->modelManager = nullptr;
    }
    std::free(h);
}

// Reads the model file into pool memory and loads it; 0 or -1 (logged).
int32_t LoadModelFile(NpuModelHandle *h, const char *func, const char *modelPath, const FaceSrModelInfo &info)
{
    const WholeFile file(modelPath);
    if (!file.IsOpen()) {
        QLOG_AS(kLogError, func, "fopen failed");
        return -1;
    }
    const int64_t end = file.Size();
    // A negative size has to leave before the unsigned cast below, where it would turn into a huge
    // value.
    if (end < 0) {
        QLOG_AS(kLogError, func, "model file %s: cannot find its size", modelPath);
        return -1;
    }
    // The adapter takes a 32-bit byte count.
    if (static_cast<uint64_t>(end) > std::numeric_limits<uint32_t>::max()) {
        QLOG_AS(kLogError, func, "model file %s: %ld bytes is too large", modelPath, static_cast<long>(end));
        return -1;
    }
    const size_t size = static_cast<size_t>(end);
    // The block goes back to the pool on every return from here, and it outlives the load call. An
    // empty file ends in the "malloc failed" branch, because a request for 0 elements yields an
    // empty pointer.
    auto buffer = MakeMemPoolUniquePtr<uint8_t>(size, info.allocator, func, NpuMallocParam());
    if (buffer == nullptr) {
        QLOG_AS(kLogError, func, "malloc failed");
        return -1;
    }
    size_t readSize = 0;
    file.Read(buffer.get(), size, &readSize);  // a read error shows as a short count
    NPU_LOGD_AS(func, "Buffer size : %d\n", static_cast<int>(readSize));
    if (readSize != size) {
        QLOG_AS(kLogError, func, "fread failed readSize = %zu, size = %zu", readSize, size);
        return -1;
    }
    // Narrowing size keeps its value, as files beyond the 32-bit range were turned away above.
    NNModelLoadConfig loadConfig = MakeLoadConfig(info.modelName.c_str(), buffer.get(), static_cast<uint32_t>(size));
    const int nc = NNModelLoadFromBuffer(h->modelManager, &loadConfig, 1);
    if (nc != 0) {
        QLOG_AS(kLogError, func, "%s NNModelLoadFromBuffer error!  nc = %d", func, nc);
        return -1;
    }
    return 0;
}

// Builds in the order record, manager, tensors, model, and writes *handle only when all four have
// succeeded, so a caller never sees a partial handle. From the manager on, each failure goes
// through ReleaseHandle. func is the name of the public entry point and prefixes the log lines.
int32_t CreateHandle(const char *func, NpuModelHandle **handle, const char *modelPath, const FaceSrModelInfo &info,
                     bool isRectangular)
{
    NPU_LOGD_AS(func, "%s enter.", func);
    AlgoTimeScope scope(func);
    if (handle == nullptr) {
        QLOG_AS(kLogError, func, "%s input error!, handle(%p)", func, static_cast<void *>(handle));
        return -1;
    }
    // Taken with malloc, so the matching release is std::free in ReleaseHandle, and no constructor
    // sets the fields.
    auto *h = static_cast<NpuModelHandle *>(std::malloc(sizeof(NpuModelHandle)));
    if (h == nullptr) {
        QLOG_AS(kLogError, func, "%s algoHandle malloc error!", func);
        return -1;
    }
    // Null pointers mark what hasn't been created yet. If the fill fails, the fields can't be
    // relied on, so the record is freed directly and not through ReleaseHandle.
    if (memset_s(h, sizeof(*h), 0, sizeof(*h)) != 0) {
        QLOG_AS(kLogError, func, "RunNet: algoHandle memset_s failed!");
        std::free(h);
        return -1;
    }
    NNModelManagerConfig managerConfig = MakeManagerConfig();
    h->modelManager = NNModelManagerCreateWithConfig(&managerConfig);
    NPU_LOGD_AS(func, "quelon:---sdkVersion---,%d ,model:%s", static_cast<int>(managerConfig.sdkVersion),
                modelPath != nullptr ? modelPath : "(null)");
    if (h->modelManager == nullptr) {
        QLOG_AS(kLogError, func, "%s modelManager create fail!", func);
        ReleaseHandle(h);
        return -1;
    }

    // Slot 0 is the image input in both networks. The remaining slots depend on the network kind
    // and become the indexes of h->tensor.
    TensorDesc tensors[4] = {
        {info.inputTensorName.c_str(), info.inputDims}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
    int count = 0;
    // Three tensors here: slot 3 stays out of the loops below, and h->tensor[3] keeps the null and
    // the zero element count of the fill.
    if (isRectangular) {
        tensors[1] = {info.output0TensorName.c_str(), info.output0Dims};
        tensors[2] = {info.output1TensorName.c_str(), info.output1Dims};
        count = 3;
    } else {
        tensors[1] = {info.input2TensorName.c_str(), info.input2Dims};
        tensors[2] = {info.output0TensorName.c_str(), info.output0Dims};
        tensors[3] = {info.output1TensorName.c_str(), info.output1Dims};
        count = 4;
    }
    // Labels for the log only. The rectangular network has no second input, so its slot 1 is
    // labelled as an output.
    const char *lineNames[4] = {"inputTensorName", isRectangular ? "outputTensorName" : "input2TensorName",
                                "outputTensorName", "outputTensorName"};
    for (int i = 0; i < count; ++i) {
        QLOG_AS(kLogInfo, func, "%s:%s, %d %d %d %d", lineNames[i],
                tensors[i].name != nullptr ? tensors[i].name : "(null)", tensors[i].dims[0], tensors[i].dims[1],
                tensors[i].dims[2], tensors[i].dims[3]);
    }
    // The loop runs on after a failed creation, so the error line can show the state of each slot.
    // ReleaseHandle then skips the null ones.
    bool allCreated = true;
    for (int i = 0; i < count; ++i) {
        NNTensorBufferDesc desc = MakeTensorDesc(tensors[i].dims, tensors[i].name);
        h->tensor[i] = NNTensorBufferCreateWithConfig(h->modelManager, &desc);
        // A slot without a tensor gets the bound 0, so the count never promises room that doesn't
        // exist.
        h->tensorElements[i] = h->tensor[i] != nullptr ? DimsElementCount(tensors[i].dims) : 0;
        allCreated = allCreated && h->tensor[i] != nullptr;
    }
    if (!allCreated) {
        if (isRectangular) {
            QLOG_AS(kLogError, func, "NNTensorBufferDesc_create failed! [%p,%p,%p]\n",
                    static_cast<void *>(h->tensor[0]), static_cast<void *>(h->tensor[1]),
                    static_cast<void *>(h->tensor[2]));
        } else {
            QLOG_AS(kLogError, func, "NNTensorBufferDesc_create failed! [%p,%p, %p, %p]\n",
                    static_cast<void *>(h->tensor[0]), static_cast<void *>(h->tensor[1]),
                    static_cast<void *>(h->tensor[2]), static_cast<void *>(h->tensor[3]));
        }
        ReleaseHandle(h);
        return -1;
    }
    // The model is loaded last, so a wrong tensor description fails before the file is read into
    // pool memory.
    if (LoadModelFile(h, func, modelPath, info) != 0) {
        ReleaseHandle(h);
        return -1;
    }
    *handle = h;
    // Done is called on the success path only; the failing returns leave the scope without it.
    scope.Done();
    return 0;
}

}  // namespace

// Passes its own __func__, so the shared log lines carry this name. modelInfo is a copy held for
// the whole call, which keeps the borrowed tensor names valid.
int32_t HandleCreateSrModelNPU(NpuModelHandle **handle, const char *modelPath, FaceSrModelInfo modelInfo)
{
    return CreateHandle(__func__, handle, modelPath, modelInfo, false);
}

int32_t HandleCreateSrRecModelNPU(NpuModelHandle **handle, const char *modelPath, FaceSrModelInfo modelInfo)
{
    return CreateHandle(__func__, handle, modelPath, modelInfo, true);
}

// Picks the network kind and adds an outer time scope around the one that CreateHandle opens under
// the entry point's name. Like that one, it gets Done only on success.
int32_t HandleCreateNPU(NpuModelHandle **handle, const char *modelPath, FaceSrModelInfo modelInfo,
                        bool isRectangular)
{
    AlgoTimeScope scope("HandleCreateNPU3");
    const int32_t ret = isRectangular ? HandleCreateSrRecModelNPU(handle, modelPath, modelInfo)
                                      : HandleCreateSrModelNPU(handle, modelPath, modelInfo);
    if (ret == 0) scope.Done();
    return ret;
}

// Works in the order tensors, model, manager, record. For a non-null handle the record is freed on
// each path, including the -1 for a missing manager, so the caller must drop its pointer whatever
// the result.
int32_t HandleDestroyNPU(NpuModelHandle *handle)
{
    QLOGD("%s enter.", __func__);
    AlgoTimeScope scope(__func__);
    if (handle == nullptr) {
        QLOGE("%s input algoHandle is nullptr, error! \n", __func__);
        return -1;
    }
    if (handle->modelManager == nullptr) {
        QLOGE("%s input algoHandle->modelManager is %p, error! \n", __func__,
              static_cast<void *>(handle->modelManager));
        // Without a manager there is nothing to unload, but the record and any tensors left in it
        // still have to go.
        ReleaseHandle(handle);
        return -1;
    }
    // Tensors are destroyed before the unload. Setting each to null keeps ReleaseHandle below from
    // destroying it a second time.
    for (auto &t : handle->tensor) {
        if (t != nullptr) {
            NNTensorBufferDestroy(t);
            t = nullptr;
        }
    }
    {
        // The braces end this scope right after the unload, so its time doesn't include destroying
        // the manager.
        AlgoTimeScope unloadScope("_NNModelUnload");
        const int nc = NNModelUnload(handle->modelManager);
        // A failed unload is logged but doesn't stop the release, and the function still returns
        // 0.
        if (nc != 0) {
            QLOGE("%s  Model Unload failed! NNErrorCode=%d\n", __func__, nc);
        } else {
            unloadScope.Done();
        }
    }
    ReleaseHandle(handle);
    scope.Done();
    return 0;
}

}  // namespace quelon
