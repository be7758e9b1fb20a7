// OpenCL runtime wrapper: device discovery, vendor choice, kernel file builds and typed kernel calls.
#include "gpu/opencl_handle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/whole_file.h"
#include "diag/log.h"
#include "diag/time_scope.h"
#include "gpu/kernel_location.h"

namespace quelon {

const char *ClStatusName(cl_int status)
{
    static const char *const kFirst[] = {
        "CL_SUCCESS",
        "CL_DEVICE_NOT_FOUND",
        "CL_DEVICE_NOT_AVAILABLE",
        "CL_COMPILER_NOT_AVAILABLE",
        "CL_MEM_OBJECT_ALLOCATION_FAILURE",
        "CL_OUT_OF_RESOURCES",
        "CL_OUT_OF_HOST_MEMORY",
        "CL_PROFILING_INFO_NOT_AVAILABLE",
        "CL_MEM_COPY_OVERLAP",
        "CL_IMAGE_FORMAT_MISMATCH",
        "CL_IMAGE_FORMAT_NOT_SUPPORTED",
        "CL_BUILD_PROGRAM_FAILURE",
        "CL_MAP_FAILURE",
        "CL_MISALIGNED_SUB_BUFFER_OFFSET",
        "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
    };
    static const char *const kInvalid[] = {
        "CL_INVALID_VALUE",
        "CL_INVALID_DEVICE_TYPE",
        "CL_INVALID_PLATFORM",
        "CL_INVALID_DEVICE",
        "CL_INVALID_CONTEXT",
        "CL_INVALID_QUEUE_PROPERTIES",
        "CL_INVALID_COMMAND_QUEUE",
        "CL_INVALID_HOST_PTR",
        "CL_INVALID_MEM_OBJECT",
        "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
        "CL_INVALID_IMAGE_SIZE",
        "CL_INVALID_SAMPLER",
        "CL_INVALID_BINARY",
        "CL_INVALID_BUILD_OPTIONS",
        "CL_INVALID_PROGRAM",
        "CL_INVALID_PROGRAM_EXECUTABLE",
        "CL_INVALID_KERNEL_NAME",
        "CL_INVALID_KERNEL_DEFINITION",
        "CL_INVALID_KERNEL",
        "CL_INVALID_ARG_INDEX",
        "CL_INVALID_ARG_VALUE",
        "CL_INVALID_ARG_SIZE",
        "CL_INVALID_KERNEL_ARGS",
        "CL_INVALID_WORK_DIMENSION",
        "CL_INVALID_WORK_GROUP_SIZE",
        "CL_INVALID_WORK_ITEM_SIZE",
        "CL_INVALID_GLOBAL_OFFSET",
        "CL_INVALID_EVENT_WAIT_LIST",
        "CL_INVALID_EVENT",
        "CL_INVALID_OPERATION",
        "CL_INVALID_GL_OBJECT",
        "CL_INVALID_BUFFER_SIZE",
        "CL_INVALID_MIP_LEVEL",
        "CL_INVALID_GLOBAL_WORK_SIZE",
        "CL_INVALID_PROPERTY",
    };
    if (status <= 0 && status >= -14) return kFirst[-status];
    if (status <= -30 && status >= -64) return kInvalid[-30 - status];
    return "unknow error code";
}

namespace {

template <typename T>
ClKernelArg MakeArg(int32_t type, T v)
{
    static_assert(sizeof(T) <= sizeof(ClKernelArg::value), "the value slot holds 8 bytes");
    ClKernelArg a;
    a.type = type;
    std::memcpy(a.value, &v, sizeof(v));
    return a;
}

}  // namespace

ClKernelArg ClKernelArg::Mem(cl_mem m) { return MakeArg(kMem, m); }
ClKernelArg ClKernelArg::Sampler(cl_sampler s) { return MakeArg(kSampler, s); }
ClKernelArg ClKernelArg::Int(int32_t v) { return MakeArg(kInt32, v); }
ClKernelArg ClKernelArg::Float(float v) { return MakeArg(kFloat, v); }
ClKernelArg ClKernelArg::Short(int16_t v) { return MakeArg(kScalar16, v); }

int32_t ClWorkSize::Set2D(const ClGroupShape &group, size_t width, size_t height)
{
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    if (group.x == 0 || group.y == 0 || width == 0 || height == 0 || width > kMax - group.x ||
        height > kMax - group.y) {
        return RC_InvalidArgument;
    }
    try {
        globalSize = {(width + group.x - 1) / group.x * group.x, (height + group.y - 1) / group.y * group.y};
        localSize = {group.x, group.y};
    } catch (const std::bad_alloc &) {
        return RC_NullPointer;
    }
    workDim = 2;
    globalOffset.clear();
    return 0;
}

OpenCLHandle::~OpenCLHandle()
{
    for (cl_event e : mPendingEvents) clReleaseEvent(e);
    mPendingEvents.clear();
    mPrograms.clear();
    mQueue.reset();
    mContext.reset();
    mDevice.reset();
}

void CL_CALLBACK OpenCLHandle::PrintfCallback(const char *buffer, size_t length, size_t final, void *userData)
{
    (void)final;
    (void)userData;
    QLOGI("\n%.*s", static_cast<int>(length), buffer);
}

int32_t OpenCLHandle::Init(bool profiling)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInitialized) return 0;
    return InitLocked(profiling);
}

namespace {

// Platform and device discovery of the host OpenCL is not safe from several threads while it first runs;
// every handle of the process takes its turn.
std::mutex &DiscoveryMutex()
{
    static std::mutex m;
    return m;
}

}  // namespace

int32_t OpenCLHandle::InitLocked(bool profiling)
{
    static const char *const kFn = "Init";
    std::unique_lock<std::mutex> discovery(DiscoveryMutex());
    cl_uint numPlatforms = 0;
    cl_int status = clGetPlatformIDs(0, nullptr, &numPlatforms);
    if (status != CL_SUCCESS || numPlatforms == 0) {
        LogHostGpuHint(kFn);
        QLOG_AS(kLogError, kFn, "clGetPlatformIDs error = %s", ClStatusName(status));
        return RC_Error;
    }
    std::vector<cl_platform_id> platforms;
    try {
        platforms.resize(numPlatforms);
    } catch (const std::bad_alloc &) {
        QLOG_AS(kLogError, kFn, "clGetPlatformIDs error = %s", ClStatusName(CL_OUT_OF_HOST_MEMORY));
        return RC_Error;
    }
    status = clGetPlatformIDs(numPlatforms, platforms.data(), nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetPlatformIDs error = %s", ClStatusName(status));
        return RC_Error;
    }

    cl_platform_id platform = nullptr;
    cl_int lastStatus = CL_DEVICE_NOT_FOUND;
    for (cl_platform_id p : platforms) {
        cl_uint numDevices = 0;
        lastStatus = clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &numDevices);
        if (lastStatus != CL_SUCCESS || numDevices == 0) continue;
        cl_device_id dev = nullptr;
        lastStatus = clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 1, &dev, nullptr);
        if (lastStatus != CL_SUCCESS) continue;
        mDevice.reset(dev);
        platform = p;
        break;
    }
    discovery.unlock();
    if (platform == nullptr) {
        LogHostGpuHint(kFn);
        QLOG_AS(kLogError, kFn, "clGetDeviceIDs error = %s", ClStatusName(lastStatus));
        return RC_Error;
    }

    cl_device_id dev = mDevice.get();
    status = clGetDeviceInfo(dev, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(mMaxComputeUnits), &mMaxComputeUnits, nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetDeviceInfo error = %s", ClStatusName(status));
        return RC_Error;
    }
    status = clGetDeviceInfo(dev, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(mMaxWorkGroupSize), &mMaxWorkGroupSize, nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetDeviceInfo error = %s", ClStatusName(status));
        return RC_Error;
    }
    // The device answers in a cl_uint; the 8-byte slot is zeroed first so the upper half stays 0.
    mMaxComputeUnits &= 0xffffffffu;
    mMaxWorkItemDims = 0;
    status = clGetDeviceInfo(dev, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof(mMaxWorkItemDims), &mMaxWorkItemDims,
                             nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetDeviceInfo error = %s", ClStatusName(status));
        return RC_Error;
    }
    try {
        maxWorkItemSizes.assign(static_cast<size_t>(mMaxWorkItemDims), 0);
    } catch (const std::exception &) {
        maxWorkItemSizes.clear();
        QLOG_AS(kLogError, kFn, "failed to alloc maxWorkItemSizes");
        return RC_Error;
    }
    status = clGetDeviceInfo(dev, CL_DEVICE_MAX_WORK_ITEM_SIZES, maxWorkItemSizes.size() * sizeof(size_t),
                             maxWorkItemSizes.data(), nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetDeviceInfo error = %s", ClStatusName(status));
        return RC_Error;
    }

    char vendorName[129] = {};
    status = clGetDeviceInfo(dev, CL_DEVICE_VENDOR, 128, vendorName, nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetPlatformInfo error = %s", ClStatusName(status));
        return RC_Error;
    }
    QLOG_AS(kLogDebug, kFn, "vendorName = %s", vendorName);
    if (std::strcmp(vendorName, "ARM") == 0) {
        mVendor = kVendorArm;
        createClMem = [this](cl_context c, void *p, int32_t fd, size_t n) { return CreateClMemARM(c, p, fd, n); };
        mImportMemFn = reinterpret_cast<ImportMemoryFn>(
            clGetExtensionFunctionAddressForPlatform(platform, "clImportMemoryARM"));
        if (mImportMemFn == nullptr) {
            QLOG_AS(kLogError, kFn, "clImportMemoryARM failed!");
            return RC_Error;
        }
    } else if (std::strcmp(vendorName, "QUALCOMM") == 0) {
        mVendor = kVendorQualcomm;
        createClMem = [this](cl_context c, void *p, int32_t fd, size_t n) { return CreateClMemQCOM(c, p, fd, n); };
    } else {
        LogHostGpuHint(kFn);
        QLOG_AS(kLogError, kFn, "not support vendorName = %s", vendorName);
        return RC_NoImplementation;
    }

    size_t n = 0;
    mContextProps[n++] = CL_CONTEXT_PLATFORM;
    mContextProps[n++] = reinterpret_cast<cl_context_properties>(platform);
    if (mVendor == kVendorArm) {
        mContextProps[n++] = CL_PRINTF_CALLBACK_ARM;
        mContextProps[n++] = reinterpret_cast<cl_context_properties>(&OpenCLHandle::PrintfCallback);
        mContextProps[n++] = CL_PRINTF_BUFFERSIZE_ARM;
        mContextProps[n++] = 0x10000000;
    }
    mContextProps[n] = 0;

    cl_context ctx = clCreateContext(mContextProps, 1, &dev, nullptr, nullptr, &status);
    mContext.reset(ctx);
    if (status != CL_SUCCESS || ctx == nullptr) {
        QLOG_AS(kLogError, kFn, "clCreateContext error = %s", ClStatusName(status));
        return RC_Error;
    }

    mProfiling = profiling;
    cl_command_queue q = clCreateCommandQueue(ctx, dev, profiling ? CL_QUEUE_PROFILING_ENABLE : 0, &status);
    mQueue.reset(q);
    if (status != CL_SUCCESS || q == nullptr) {
        QLOG_AS(kLogError, kFn, "clCreateCommandQueue error = %s", ClStatusName(status));
        return RC_Error;
    }

    status = clGetDeviceInfo(dev, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(imgClPitch), &imgClPitch, nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetDeviceInfo imgClPitch failed, error = %s", ClStatusName(status));
        return RC_Error;
    }

    if (mVendor == kVendorQualcomm) {
        status = clGetDeviceInfo(dev, CL_DEVICE_EXT_MEM_PADDING_IN_BYTES_QCOM, sizeof(paddingBytes), &paddingBytes,
                                 nullptr);
        if (status != CL_SUCCESS) {
            QLOG_AS(kLogError, kFn, "clGetDeviceInfo paddingBytes failed, error = %s", ClStatusName(status));
            return RC_Error;
        }
    } else {
        QLOG_AS(kLogWarn, kFn, "Currently, paddingBytes is just for Qualcomm Platform");
        paddingBytes = 0;
    }
    mInitialized = true;
    return 0;
}

static bool EndsWith(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int32_t OpenCLHandle::BuildCLFile(const std::string &path)
{
    if (path.empty()) {
        QLOGE("opencl file path is null");
        return RC_InvalidArgument;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBuiltFiles.count(path) != 0) return 0;
    if (EndsWith(path, ".cl")) {
        if (BuildSource(path) != 0) {
            QLOGE("failed to build opencl kernel from source");
            return RC_InvalidArgument;
        }
    } else if (EndsWith(path, ".bin")) {
        if (BuildBinary(path) != 0) {
            QLOGE("failed to build opencl kernel from binary");
            return RC_InvalidArgument;
        }
    } else {
        QLOGE("invalid opencl file = %s", path.c_str());
        return RC_InvalidArgument;
    }
    mCurrentProgram = path;
    mBuiltFiles.insert(path);
    return 0;
}

int32_t OpenCLHandle::BuildSource(const std::string &path)
{
    static const char *const kFn = "BuildSource";
    if (path.empty()) {
        QLOG_AS(kLogError, kFn, "file path is empty");
        return RC_InvalidArgument;
    }
    const WholeFile file(path.c_str());
    const int64_t size = file.Size();
    std::string text;
    size_t got = 0;
    try {
        if (size >= 0) text.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        text.clear();
    }
    if (size < 0 || text.size() != static_cast<size_t>(size) || !file.Read(&text[0], text.size(), &got)) {
        QLOG_AS(kLogError, kFn, "failed to open file = %s", path.c_str());
        return RC_RWFailed;
    }
    text.resize(got);
    mPrograms.erase(path);
    const char *src = text.c_str();
    cl_int status = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(mContext.get(), 1, &src, nullptr, &status);
    if (status != CL_SUCCESS || program == nullptr) {
        if (program != nullptr) clReleaseProgram(program);
        QLOG_AS(kLogError, kFn, "clCreateProgramWithSource = %s", ClStatusName(status));
        return RC_Error;
    }
    try {
        mPrograms.emplace(path, ClProgram(program));
    } catch (const std::bad_alloc &) {
        // The owner made for the call has released the program already.
        return RC_Error;
    }
    return BuildProgram(program);
}

int32_t OpenCLHandle::BuildBinary(const std::string &path)
{
    static const char *const kFn = "BuildBinary";
    if (path.empty()) {
        QLOG_AS(kLogError, kFn, "file path is empty");
        return RC_InvalidArgument;
    }
    const WholeFile file(path.c_str());
    if (!file.IsOpen()) {
        QLOG_AS(kLogError, kFn, "failed to open file = %s", path.c_str());
        return RC_RWFailed;
    }
    const int64_t pos = file.Size();
    if (pos <= 0) {
        QLOG_AS(kLogError, kFn, "failed to seek, pos = %lld", static_cast<long long>(pos));
        return RC_Error;
    }
    std::vector<unsigned char> binary;
    try {
        binary.assign(static_cast<size_t>(pos), 0);
    } catch (const std::bad_alloc &) {
        QLOG_AS(kLogError, kFn, "failed to seek, pos = %lld", static_cast<long long>(pos));
        return RC_Error;
    }
    size_t got = 0;
    if (!file.Read(binary.data(), binary.size(), &got) || got != binary.size()) {
        QLOG_AS(kLogError, kFn, "failed to open file = %s", path.c_str());
        return RC_RWFailed;
    }
    mPrograms.erase(path);
    size_t length = binary.size();
    const unsigned char *bin = binary.data();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int status = CL_SUCCESS;
    cl_device_id dev = mDevice.get();
    cl_program program = clCreateProgramWithBinary(mContext.get(), 1, &dev, &length, &bin, &binaryStatus, &status);
    if (status != CL_SUCCESS || binaryStatus != CL_SUCCESS || program == nullptr) {
        if (program != nullptr) clReleaseProgram(program);
        QLOG_AS(kLogError, kFn, "clCreateProgramWithBinary = %s",
                ClStatusName(status != CL_SUCCESS ? status : binaryStatus));
        return RC_Error;
    }
    try {
        mPrograms.emplace(path, ClProgram(program));
    } catch (const std::bad_alloc &) {
        // The owner made for the call has released the program already.
        return RC_Error;
    }
    return BuildProgram(program);
}

int32_t OpenCLHandle::BuildProgram(cl_program program)
{
    static const char *const kFn = "BuildProgram";
    cl_device_id dev = mDevice.get();
    cl_int status = clBuildProgram(program, 1, &dev, "-cl-fast-relaxed-math", nullptr, nullptr);
    if (status == CL_SUCCESS) return 0;
    QLOG_AS(kLogError, kFn, "clBuildProgram = %s", ClStatusName(status));
    size_t logSize = 0;
    cl_int s = clGetProgramBuildInfo(program, dev, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
    if (s != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetProgramBuildInfo = %s", ClStatusName(s));
        logSize = 0;
    }
    std::vector<char> log;
    try {
        log.assign(logSize + 1, 0);
    } catch (const std::bad_alloc &) {
        return RC_Error;
    }
    s = clGetProgramBuildInfo(program, dev, CL_PROGRAM_BUILD_LOG, logSize, logSize != 0 ? log.data() : nullptr,
                              nullptr);
    if (s != CL_SUCCESS) QLOG_AS(kLogError, kFn, "clGetProgramBuildInfo = %s", ClStatusName(s));
    log[logSize] = '\0';
    QLOG_AS(kLogError, kFn, "\n%s", log.data());
    return RC_Error;
}

void OpenCLHandle::HandOver(cl_event event)
{
    if (event == nullptr) return;
    std::lock_guard<std::mutex> lock(mMutex);
    try {
        mPendingEvents.push_back(event);
    } catch (const std::bad_alloc &) {
        // Nobody could release it later; wait here instead so the command is not lost track of.
        clWaitForEvents(1, &event);
        clReleaseEvent(event);
    }
}

void OpenCLHandle::WaitAfterFailure(cl_event event)
{
    // The caller frees the kernel's buffers once it has the error: the command must be over by then.
    if (event != nullptr && clWaitForEvents(1, &event) == CL_SUCCESS) return;
    cl_int status = clFinish(mQueue.get());
    if (status != CL_SUCCESS) QLOGE("clFinish = %s", ClStatusName(status));
}

int32_t OpenCLHandle::Call(const std::string &name, const ClWorkSize &work, const ClKernelArg *args, size_t argCount)
{
    return Call(name, work, args, argCount, nullptr);
}

int32_t OpenCLHandle::Wait(const ClEvent &event)
{
    cl_event e = event.get();
    if (e == nullptr) return RC_InvalidArgument;
    cl_int status = clWaitForEvents(1, &e);
    if (status != CL_SUCCESS) {
        QLOGE("clWaitForEvents erro = %s", ClStatusName(status));
        return RC_Error;
    }
    return 0;
}

int32_t OpenCLHandle::Call(const std::string &name, const ClWorkSize &work, const ClKernelArg *args, size_t argCount,
                           ClEvent *done)
{
    static const char *const kFn = "Call";
    if (argCount == 0 || args == nullptr || name.empty()) {
        QLOG_AS(kLogError, kFn, "name = %s, args = %p, argSize = %ld", name.c_str(), static_cast<const void *>(args),
                static_cast<long>(argCount));
        return RC_Error;
    }
    cl_program program = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPrograms.find(mCurrentProgram);
        if (it != mPrograms.end()) program = it->second.get();
        if (program == nullptr) {
            QLOG_AS(kLogError, kFn, "failed to find program for %s", mCurrentProgram.c_str());
            return RC_Error;
        }
    }

    ClKernel kernel;
    {
        AlgoTimeScope scope("clCreateKernel");
        cl_int status = CL_SUCCESS;
        kernel.reset(clCreateKernel(program, name.c_str(), &status));
        if (!kernel) {
            QLOG_AS(kLogError, kFn, "clCreateKernel %s, error = %s", name.c_str(), ClStatusName(status));
            return RC_Error;
        }
        scope.Done();
    }
    {
        AlgoTimeScope scope("clSetKernelArg");
        for (size_t i = 0; i < argCount; ++i) {
            const ClKernelArg &a = args[i];
            size_t size = 2;
            switch (a.type) {
            case ClKernelArg::kMem:
            case ClKernelArg::kSampler: {
                void *handle = nullptr;
                std::memcpy(&handle, a.value, sizeof(handle));
                if (handle == nullptr) {
                    if (a.type == ClKernelArg::kMem) {
                        QLOG_AS(kLogError, kFn, "arg[%d] memory object is nullptr", static_cast<int>(i));
                    } else {
                        QLOG_AS(kLogError, kFn, " arg[%d] sampler is nullptr", static_cast<int>(i));
                    }
                    return RC_InvalidArgument;
                }
                size = sizeof(void *);
                break;
            }
            case ClKernelArg::kInt32:
            case ClKernelArg::kScalar32:
            case ClKernelArg::kFloat:
                size = 4;
                break;
            default:
                size = 2;
                break;
            }
            cl_int status = clSetKernelArg(kernel.get(), static_cast<cl_uint>(i), size, a.value);
            if (status != CL_SUCCESS) {
                QLOG_AS(kLogError, kFn, "clSetKernelArg[%d] error = %s", static_cast<int>(i), ClStatusName(status));
                return RC_Error;
            }
        }
        scope.Done();
    }

    // The kernel's event goes to the caller that asked for it, else to the pending set.
    auto Keep = [this, done](cl_event e) {
        if (done != nullptr) {
            done->reset(e);
        } else {
            HandOver(e);
        }
    };
    cl_event event = nullptr;
    {
        AlgoTimeScope scope("clEnqueueNDRangeKernel");
        cl_int status = clEnqueueNDRangeKernel(mQueue.get(), kernel.get(), work.workDim,
                                               work.globalOffset.empty() ? nullptr : work.globalOffset.data(),
                                               work.globalSize.empty() ? nullptr : work.globalSize.data(),
                                               work.localSize.empty() ? nullptr : work.localSize.data(), 0, nullptr,
                                               &event);
        if (status != CL_SUCCESS) {
            QLOG_AS(kLogError, kFn, "clEnqueueNDRangeKernel error = %s", ClStatusName(status));
            if (event != nullptr) clReleaseEvent(event);
            return RC_Error;
        }
        scope.Done();
    }
    {
        AlgoTimeScope scope("clFlush");
        cl_int status = clFlush(mQueue.get());
        if (status != CL_SUCCESS) {
            QLOG_AS(kLogError, kFn, "clFlush erro = %s", ClStatusName(status));
            WaitAfterFailure(event);
            Keep(event);
            return RC_Error;
        }
        scope.Done();
    }
    if (mProfiling) {
        AlgoTimeScope scope("clWaitForEvents_Profiling");
        cl_int status = clWaitForEvents(1, &event);
        if (status != CL_SUCCESS) {
            QLOG_AS(kLogError, kFn, "clWaitForEvents erro = %s", ClStatusName(status));
            WaitAfterFailure(nullptr);
            Keep(event);
            return RC_Error;
        }
        Profiling(name, event);
        scope.Done();
    }
    // The event is handed over only now, so a Finish elsewhere cannot release it while it is used here.
    Keep(event);
    return 0;
}

void OpenCLHandle::Profiling(const std::string &name, cl_event event)
{
    cl_ulong queued = 0, submit = 0, start = 0, end = 0;
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_QUEUED, sizeof(queued), &queued, nullptr);
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_SUBMIT, sizeof(submit), &submit, nullptr);
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr);
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr);
    auto ms = [](cl_ulong from, cl_ulong to) {
        return static_cast<float>((to - from) / 1000u) * 0.001f;
    };
    QLOGI("kernel %s, submit time = %.2f ms,  wait time = %.2f ms, execute time = %.2f ms", name.c_str(),
          static_cast<double>(ms(queued, submit)), static_cast<double>(ms(submit, start)),
          static_cast<double>(ms(start, end)));
}

int32_t OpenCLHandle::Finish()
{
    cl_int status = clFinish(mQueue.get());
    if (status != CL_SUCCESS) {
        QLOGE("clFinish = %s", ClStatusName(status));
        WaitPendingEvents();
        return RC_Error;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (cl_event e : mPendingEvents) clReleaseEvent(e);
    mPendingEvents.clear();
    return 0;
}

void OpenCLHandle::WaitPendingEvents()
{
    // Without a working clFinish the kernels enqueued so far are waited for one by one; they stay pending.
    // Every pending event was flushed, so the wait needs no other thread.
    std::lock_guard<std::mutex> lock(mMutex);
    for (cl_event e : mPendingEvents) {
        cl_int status = clWaitForEvents(1, &e);
        if (status != CL_SUCCESS) QLOGE("clWaitForEvents erro = %s", ClStatusName(status));
    }
}

size_t OpenCLHandle::pendingEvents()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPendingEvents.size();
}

void OpenCLHandle::Release()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBuiltFiles.clear();
    mDevice.reset();
    mContext.reset();
    mQueue.reset();
    mPrograms.clear();
    for (cl_event e : mPendingEvents) clReleaseEvent(e);
    mPendingEvents.clear();
    maxWorkItemSizes.clear();
    maxWorkItemSizes.shrink_to_fit();
    mCurrentProgram.clear();
    mInitialized = false;
}

std::vector<size_t> OpenCLHandle::GetMaxLocalWorkSizes(size_t n) const
{
    static const char *const kFn = "GetMaxLocalWorkSizes";
    std::vector<size_t> factors;
    std::vector<size_t> result;
    try {
        for (size_t i = 1; i * i <= n && i <= n / i; ++i) {
            if (n % i != 0) continue;
            factors.push_back(i);
            if (n / i != i) factors.push_back(n / i);
        }
        std::sort(factors.begin(), factors.end(), [](size_t a, size_t b) { return a > b; });
        for (uint64_t d = 0; d < mMaxWorkItemDims && d < maxWorkItemSizes.size(); ++d) {
            size_t pick = 1;
            for (size_t f : factors) {
                if (f <= maxWorkItemSizes[d]) {
                    pick = f;
                    break;
                }
            }
            result.push_back(pick);
        }
    } catch (const std::bad_alloc &) {
        QLOG_AS(kLogError, kFn, "failed to getFactors");
        return {};
    }
    return result;
}

int32_t OpenCLHandle::GroupShape(const std::string &kernel, size_t wantX, size_t wantY, ClGroupShape *shape)
{
    static const char *const kFn = "GroupShape";
    cl_program program = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPrograms.find(mCurrentProgram);
        if (it != mPrograms.end()) program = it->second.get();
    }
    if (program == nullptr || shape == nullptr) {
        QLOG_AS(kLogError, kFn, "failed to find program for %s", mCurrentProgram.c_str());
        return RC_Error;
    }
    cl_int status = CL_SUCCESS;
    ClKernel k(clCreateKernel(program, kernel.c_str(), &status));
    if (!k) {
        QLOG_AS(kLogError, kFn, "clCreateKernel %s, error = %s", kernel.c_str(), ClStatusName(status));
        return RC_Error;
    }
    size_t kernelMax = 0;
    status = clGetKernelWorkGroupInfo(k.get(), mDevice.get(), CL_KERNEL_WORK_GROUP_SIZE, sizeof(kernelMax), &kernelMax,
                                      nullptr);
    if (status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clGetKernelWorkGroupInfo error = %s", ClStatusName(status));
        return RC_Error;
    }
    const size_t limit = std::min(kernelMax, mMaxWorkGroupSize);
    const size_t maxX = maxWorkItemSizes.size() > 0 ? maxWorkItemSizes[0] : 1;
    const size_t maxY = maxWorkItemSizes.size() > 1 ? maxWorkItemSizes[1] : 1;
    size_t x = std::max<size_t>(1, std::min(wantX, maxX));
    size_t y = std::max<size_t>(1, std::min(wantY, maxY));
    if (limit == 0 || maxX == 0 || maxY == 0) {
        QLOG_AS(kLogError, kFn, "no work-group size fits %s: group %zu, items %zu x %zu", kernel.c_str(), limit, maxX,
                maxY);
        return RC_Error;
    }
    while (x * y > limit) {
        if (y >= x && y > 1) {
            y /= 2;
        } else {
            x /= 2;
        }
    }
    shape->x = x;
    shape->y = y;
    return 0;
}

cl_mem OpenCLHandle::CreateClMemARM(cl_context context, void *hostAddr, int32_t fd, size_t size)
{
    AlgoTimeScope scope("CreateClMemARM");
    const cl_import_properties_arm props[] = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM, 0};
    cl_int status = CL_SUCCESS;
    cl_mem mem = nullptr;
    if (mImportMemFn != nullptr) {
        mem = mImportMemFn(context, CL_MEM_READ_WRITE, props, &fd, size, &status);
    } else {
        status = CL_INVALID_OPERATION;
    }
    if (mem == nullptr || status != CL_SUCCESS) {
        QLOGE("create cl_mem failed! baseClMem = %p, status = %s, mContext = %p, fd = %d, ptr = %p, bufSize = %d\n",
              static_cast<void *>(mem), ClStatusName(status), static_cast<void *>(context), fd, hostAddr,
              static_cast<int>(size));
        if (mem != nullptr) clReleaseMemObject(mem);
        return nullptr;
    }
    scope.Done();
    return mem;
}

cl_mem OpenCLHandle::CreateClMemQCOM(cl_context context, void *hostAddr, int32_t fd, size_t size)
{
    cl_mem_ion_host_ptr ion{};
    ion.ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
    ion.ext_host_ptr.host_cache_policy = CL_MEM_HOST_IOCOHERENT_QCOM;
    ion.ion_filedesc = fd;
    ion.ion_hostptr = hostAddr;
    cl_int status = CL_SUCCESS;
    cl_mem mem = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM, size,
                                &ion, &status);
    if (mem == nullptr || status != CL_SUCCESS) {
        QLOGE("create cl_mem failed! baseClMem = %p, status = %s, mContext = %p, fd = %d, ptr = %p, bufSize = %d\n",
              static_cast<void *>(mem), ClStatusName(status), static_cast<void *>(context), fd, hostAddr,
              static_cast<int>(size));
        if (mem != nullptr) clReleaseMemObject(mem);
        return nullptr;
    }
    return mem;
}

}  // namespace quelon
