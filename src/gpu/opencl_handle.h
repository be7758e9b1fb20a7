// OpenCL runtime wrapper: finds the GPU, owns context, queue and programs, and runs kernels by name.
#ifndef QUELON_GPU_OPENCL_HANDLE_H
#define QUELON_GPU_OPENCL_HANDLE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gpu/cl_api.h"
#include "quelon/quelon.h"

namespace quelon {

// Standard name of an OpenCL status of the 1.1 set, "unknow error code" for anything else.
const char *ClStatusName(cl_int status);

// Owner of one OpenCL object, released with the matching call.
template <typename T, cl_int(CL_API_CALL *ReleaseFn)(T)>
class ClObject {
public:
    ClObject() = default;
    explicit ClObject(T obj) : obj_(obj) {}
    ~ClObject() { reset(); }
    ClObject(const ClObject &) = delete;
    ClObject &operator=(const ClObject &) = delete;
    ClObject(ClObject &&o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
    ClObject &operator=(ClObject &&o) noexcept
    {
        if (this != &o) {
            reset(o.obj_);
            o.obj_ = nullptr;
        }
        return *this;
    }
    void reset(T obj = nullptr)
    {
        if (obj_ != nullptr) ReleaseFn(obj_);
        obj_ = obj;
    }
    T get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    T obj_ = nullptr;
};

using ClDevice = ClObject<cl_device_id, clReleaseDevice>;
using ClContext = ClObject<cl_context, clReleaseContext>;
using ClQueue = ClObject<cl_command_queue, clReleaseCommandQueue>;
using ClProgram = ClObject<cl_program, clReleaseProgram>;
using ClKernel = ClObject<cl_kernel, clReleaseKernel>;
using ClEvent = ClObject<cl_event, clReleaseEvent>;
using ClSampler = ClObject<cl_sampler, clReleaseSampler>;

// Vendor operation that wraps a camera pool as one buffer: (context, host address, share fd, bytes).
using CreateClMemFn = std::function<cl_mem(cl_context, void *, int32_t, size_t)>;

// Work-group shape of a 2-D kernel, fixed once for the life of the device's handle.
struct ClGroupShape {
    size_t x = 0;
    size_t y = 0;
};

// Launch geometry of one kernel; empty offset or local arrays are passed as null.
struct ClWorkSize {
    uint32_t workDim = 0;
    std::vector<size_t> globalOffset;
    std::vector<size_t> globalSize;
    std::vector<size_t> localSize;

    // 2-D launch of width x height work items in whole groups of `group`: the global size is rounded up,
    // and the kernels skip the items past their area.
    int32_t Set2D(const ClGroupShape &group, size_t width, size_t height);
};

// One kernel argument: a type and an 8-byte slot holding a handle or a scalar in its first bytes.
struct ClKernelArg {
    enum Type : int32_t { kMem = 1, kSampler = 2, kInt32 = 3, kScalar32 = 4, kFloat = 5, kScalar16 = 0 };
    int32_t type = kScalar16;
    alignas(8) unsigned char value[8] = {};

    static ClKernelArg Mem(cl_mem m);
    static ClKernelArg Sampler(cl_sampler s);
    static ClKernelArg Int(int32_t v);
    static ClKernelArg Float(float v);
    static ClKernelArg Short(int16_t v);
};

class OpenCLHandle {
public:
    enum Vendor : int { kVendorArm = 0, kVendorQualcomm = 1 };

    OpenCLHandle() = default;
    ~OpenCLHandle();
    OpenCLHandle(const OpenCLHandle &) = delete;
    OpenCLHandle &operator=(const OpenCLHandle &) = delete;

    int32_t Init(bool profiling);
    int32_t BuildCLFile(const std::string &path);
    int32_t Call(const std::string &name, const ClWorkSize &work, const ClKernelArg *args, size_t argCount);
    // The same, but the kernel's event goes to *done instead of the pending set: the caller waits for its own
    // kernel alone (Wait) instead of for everything other threads queued meanwhile (Finish).
    int32_t Call(const std::string &name, const ClWorkSize &work, const ClKernelArg *args, size_t argCount,
                 ClEvent *done);
    // Waits for one enqueued kernel.
    int32_t Wait(const ClEvent &event);
    int32_t Finish();
    void Release();
    std::vector<size_t> GetMaxLocalWorkSizes(size_t n) const;
    // The wanted shape, its larger side halved until it fits the device's per-dimension and total limits and
    // the work-group size the kernel of the current program allows.
    int32_t GroupShape(const std::string &kernel, size_t wantX, size_t wantY, ClGroupShape *shape);

    // Vendor buffer wrapping of a whole pool; Init binds createClMem to the one of the vendor.
    cl_mem CreateClMemARM(cl_context context, void *hostAddr, int32_t fd, size_t size);
    cl_mem CreateClMemQCOM(cl_context context, void *hostAddr, int32_t fd, size_t size);

    static void CL_CALLBACK PrintfCallback(const char *buffer, size_t length, size_t final, void *userData);

    bool initialized() const { return mInitialized; }
    cl_device_id device() const { return mDevice.get(); }
    cl_context context() const { return mContext.get(); }
    int vendor() const { return mVendor; }
    uint32_t imagePitchAlign() const { return imgClPitch; }
    size_t padding() const { return paddingBytes; }
    size_t pendingEvents();

    CreateClMemFn createClMem;

private:
    int32_t InitLocked(bool profiling);
    int32_t BuildSource(const std::string &path);
    int32_t BuildBinary(const std::string &path);
    int32_t BuildProgram(cl_program program);
    void Profiling(const std::string &name, cl_event event);
    void HandOver(cl_event event);
    // Waits for an enqueued command whose Call failed: its event, else the whole queue.
    void WaitAfterFailure(cl_event event);
    // Waits for every pending event, for a Finish whose clFinish failed.
    void WaitPendingEvents();

    std::mutex mMutex;
    bool mInitialized = false;
    std::set<std::string> mBuiltFiles;
    ClDevice mDevice;
    ClContext mContext;
    ClQueue mQueue;
    std::map<std::string, ClProgram> mPrograms;
    std::vector<cl_event> mPendingEvents;  // owned; released by Finish
    cl_context_properties mContextProps[7] = {};
    bool mProfiling = false;
    uint64_t mMaxComputeUnits = 0;
    size_t mMaxWorkGroupSize = 0;
    uint64_t mMaxWorkItemDims = 0;
    uint32_t imgClPitch = 0;
    size_t paddingBytes = 0;
    std::vector<size_t> maxWorkItemSizes;
    using ImportMemoryFn = cl_mem(CL_API_CALL *)(cl_context, cl_mem_flags, const cl_import_properties_arm *, void *,
                                                 size_t, cl_int *);
    ImportMemoryFn mImportMemFn = nullptr;
    std::string mCurrentProgram;
    int mVendor = kVendorArm;
};

}  // namespace quelon

#endif
