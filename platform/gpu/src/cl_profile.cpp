// OpenCL layer that presents the host's CPU OpenCL device as the phone's GPU: vendor, pitch alignment,
// vendor buffer-import extensions and images over buffers, each translated to core OpenCL calls. It also
// counts the objects the application holds and what it had compiled (quelon_clprofile/counts.h), so tests can
// see leaks and compilations.
//
// Settings (environment, read at every call so one test process can switch them):
//   QUELON_CL_VENDOR        vendor text of the device (default "ARM")
//   QUELON_CL_PITCH_ALIGN   CL_DEVICE_IMAGE_PITCH_ALIGNMENT in pixels (default 16; 0 allowed)
//   QUELON_CL_QCOM_PADDING  CL_DEVICE_EXT_MEM_PADDING_IN_BYTES_QCOM in bytes (default 0)
//   QUELON_CL_NO_GPU        "1": no device answers a GPU query
//   QUELON_CL_NO_IMPORT     "1": clImportMemoryARM is not offered
//   QUELON_CL_MAX_ITEM_SIZE caps every entry of CL_DEVICE_MAX_WORK_ITEM_SIZES (unset: the device's own)
//   QUELON_CL_FAIL_FLUSH    "1": clFlush flushes, then reports CL_OUT_OF_RESOURCES
//   QUELON_CL_FAIL_FINISH   "1": clFinish reports CL_OUT_OF_RESOURCES at once, without waiting
//   QUELON_CL_KERNEL_DELAY_MS  every kernel starts no sooner than this many ms after its enqueue
//   QUELON_CL_MAX_GROUP_SIZE caps CL_DEVICE_MAX_WORK_GROUP_SIZE and every kernel's CL_KERNEL_WORK_GROUP_SIZE
//                           (unset: the device's own), as a phone GPU's limit of 256 or 384 would
//   An enqueue whose local size exceeds either cap fails with CL_INVALID_WORK_GROUP_SIZE or
//   CL_INVALID_WORK_ITEM_SIZE, as the device itself would refuse it.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl_icd.h>
#include <CL/cl_layer.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quelon_clprofile/counts.h"

// C linkage and default visibility let the OpenCL loader find the two entry points at the end by
// their plain names.
#define PROFILE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

cl_icd_dispatch g_target;  // the next layer or the loader's own dispatch
// The table handed to the loader by address, so it needs static lifetime. It starts as a copy of
// g_target with the functions below put over some of its entries.
cl_icd_dispatch g_layer;

// A variable that is set but empty yields the empty text, not the fallback; SettingNumber differs
// here.
const char *Setting(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return (v != nullptr) ? v : fallback;
}

// Looks at the first character alone: "1" and "10" switch the setting on, "true" and "0" leave it
// off.
bool SettingOn(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

// The whole text has to parse as a decimal number: "16" gives 16, while "16px", an empty text and
// an unset variable give the fallback. The caps and the kernel delay use a fallback of 0 to mean
// that the setting is off.
unsigned long SettingNumber(const char *name, unsigned long fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return (end != nullptr && *end == '\0') ? n : fallback;
}

// Application references of every object created through the layer, and the live count per kind.
enum Kind { kContext, kQueue, kMem, kProgram, kKernel, kEvent, kSampler, kKinds };

// Here `refs` counts the references held by the application as seen by this layer, not the
// reference count OpenCL keeps. References the layer takes for itself go straight to g_target and
// do not appear.
struct Tracked {
    Kind kind;
    long refs;
};

// Table of live handles, keyed by address. Each entry has at least one reference, and live_[kind]
// equals the number of entries of that kind; Created and Released change both under one lock to
// keep it so. Handles are only compared, never dereferenced, so a lookup stays valid after the
// object itself is gone.
class Objects {
public:
    void Created(Kind kind, const void *obj)
    {
        // A failed creation returns a null handle; ignoring it here lets callers wrap a create
        // call without checking the result first.
        if (obj == nullptr) return;
        std::lock_guard<std::mutex> lock(mu_);
        auto it = refs_.find(obj);
        // A handle already in the table gains a reference and keeps its first kind, so the live
        // count does not grow twice for one object.
        if (it != refs_.end()) {
            ++it->second.refs;
            return;
        }
        refs_.emplace(obj, Tracked{kind, 1});
        ++live_[kind];
    }
    void Retained(const void *obj)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = refs_.find(obj);
        // Handles the layer did not see being created are ignored, and Released does the same.
        if (it != refs_.end()) ++it->second.refs;
    }
    void Released(const void *obj)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = refs_.find(obj);
        if (it == refs_.end()) return;
        // The last reference lowers the live count and drops the entry. Created, Retained,
        // Released, Released takes refs through 1, 2, 1 and 0, and only the final step changes
        // live_. The kind is read before the erase because the iterator is invalid afterwards.
        if (--it->second.refs == 0) {
            --live_[it->second.kind];
            refs_.erase(it);
        }
    }
    // Fills a local record under the lock, so all counters belong to one moment, then copies it
    // out after the lock is dropped.
    void Read(QuelonClCounts *out)
    {
        QuelonClCounts c{};
        {
            std::lock_guard<std::mutex> lock(mu_);
            c.contexts = live_[kContext];
            c.queues = live_[kQueue];
            c.mems = live_[kMem];
            c.programs = live_[kProgram];
            c.kernels = live_[kKernel];
            c.events = live_[kEvent];
            c.samplers = live_[kSampler];
            c.programBuilds = programBuilds_;
            c.workGroupBuilds = static_cast<long>(shapes_.size());
        }
        // The caller must set `size` before the call. Zero, or a size of at least the full record,
        // selects the full record; a smaller one gets just that many leading bytes. With 8-byte
        // longs the record is 80 bytes, and a caller passing 64 receives everything up to
        // `samplers` while the memory behind it stays untouched.
        const unsigned long size = out->size != 0 && out->size < sizeof(c) ? out->size : sizeof(c);
        // The returned `size` tells the caller how many bytes were filled, which may be fewer than
        // it asked for.
        c.size = size;
        std::memcpy(out, &c, size);
    }

    void Built()
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++programBuilds_;
    }
    // The set drops duplicates, so launching the same shape a hundred times still counts as one
    // work-group function.
    void Launched(const std::string &shape)
    {
        std::lock_guard<std::mutex> lock(mu_);
        shapes_.insert(shape);
    }

private:
    // Guards every member below; OpenCL calls may arrive from several threads at once.
    std::mutex mu_;
    std::unordered_map<const void *, Tracked> refs_;
    // Indexed by Kind. kKinds is the length of the array, so a new kind has to be added before it
    // in the enum.
    long live_[kKinds] = {};
    long programBuilds_ = 0;
    std::set<std::string> shapes_;  // kernel and launch shape of every work-group function compiled
};

// The static is initialised on first use, which C++ makes thread-safe, so the first calls may race
// without creating two tables.
Objects &Tracker()
{
    // Never destroyed: objects may be released by static destructors at exit.
    static Objects *objects = new Objects();
    return *objects;
}

// Returns the object unchanged, so a creation can be counted in the return statement. Handles are
// the target's own and are not wrapped, which is why they can go straight back into target calls,
// wait lists included.
template <typename T>
T Track(Kind kind, T obj)
{
    Tracker().Created(kind, obj);
    return obj;
}

// An enqueue that hands an event to the application.
cl_int TrackEvent(cl_int status, cl_event *event)
{
    // The event is read only after success. A null `event` means the application did not ask for
    // one, so there is nothing to count.
    if (status == CL_SUCCESS && event != nullptr) Tracker().Created(kEvent, *event);
    return status;
}

// A retain that the target refuses gives the application no reference, so the table must not
// change either.
cl_int Retained(cl_int status, const void *obj)
{
    if (status == CL_SUCCESS) Tracker().Retained(obj);
    return status;
}

// The argument `status` is already evaluated, so the target has let go of its reference by now and
// the object may no longer exist. The handle serves as a lookup key and nothing else.
cl_int Released(cl_int status, const void *obj)
{
    if (status == CL_SUCCESS) Tracker().Released(obj);
    return status;
}

// The function an application gets when it looks up QUELON_CL_COUNTS_FUNCTION.
void CL_API_CALL HostCounts(QuelonClCounts *counts)
{
    if (counts != nullptr) Tracker().Read(counts);
}

// Follows the usual OpenCL query protocol: the needed size is reported even when `out` is null or
// too small, so a caller can ask for the size first and fetch the value in a second call. A buffer
// that is too small gives CL_INVALID_VALUE and is not written.
cl_int Answer(const void *value, size_t size, size_t valueSize, void *out, size_t *sizeRet)
{
    if (sizeRet != nullptr) *sizeRet = size;
    if (out != nullptr) {
        if (valueSize < size) return CL_INVALID_VALUE;
        std::memcpy(out, value, size);
    }
    return CL_SUCCESS;
}

cl_int CL_API_CALL GetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint numEntries,
                                cl_device_id *devices, cl_uint *numDevices)
{
    // Matches the exact GPU type; a mask that combines it with other types passes through
    // unchanged. The host device is really a CPU, so asking the target for a GPU would not find
    // it, and the query is widened to all types instead.
    if (type == CL_DEVICE_TYPE_GPU) {
        if (SettingOn("QUELON_CL_NO_GPU")) {
            // Reports zero devices as well as the error, so a caller that looks at the count alone
            // sees the same result.
            if (numDevices != nullptr) *numDevices = 0;
            return CL_DEVICE_NOT_FOUND;
        }
        type = CL_DEVICE_TYPE_ALL;
    }
    return g_target.clGetDeviceIDs(platform, type, numEntries, devices, numDevices);
}

// The first four cases are answered by the layer without asking the device, so every device gives
// the same answer. The two limits are asked of the target and then lowered, and anything else
// passes through.
cl_int CL_API_CALL GetDeviceInfo(cl_device_id device, cl_device_info name, size_t valueSize, void *value,
                                 size_t *sizeRet)
{
    switch (name) {
    case CL_DEVICE_TYPE: {
        // Has to agree with GetDeviceIDs, or a caller that found the device through a GPU query
        // would read back a CPU type.
        cl_device_type t = CL_DEVICE_TYPE_GPU;
        return Answer(&t, sizeof(t), valueSize, value, sizeRet);
    }
    case CL_DEVICE_VENDOR: {
        const char *vendor = Setting("QUELON_CL_VENDOR", "ARM");
        // The size includes the terminating zero, as OpenCL string queries require.
        return Answer(vendor, std::strlen(vendor) + 1, valueSize, value, sizeRet);
    }
    case CL_DEVICE_IMAGE_PITCH_ALIGNMENT: {
        cl_uint a = static_cast<cl_uint>(SettingNumber("QUELON_CL_PITCH_ALIGN", 16));
        return Answer(&a, sizeof(a), valueSize, value, sizeRet);
    }
    case CL_DEVICE_EXT_MEM_PADDING_IN_BYTES_QCOM: {
        // The value is returned as a size_t but the pitch alignment above as a cl_uint; the type
        // matters because Answer reports and checks its size.
        size_t p = SettingNumber("QUELON_CL_QCOM_PADDING", 0);
        return Answer(&p, sizeof(p), valueSize, value, sizeRet);
    }
    case CL_DEVICE_MAX_WORK_GROUP_SIZE: {
        cl_int s = g_target.clGetDeviceInfo(device, name, valueSize, value, sizeRet);
        size_t cap = SettingNumber("QUELON_CL_MAX_GROUP_SIZE", 0);
        // The target has already written its limit into the caller's memory, so it is lowered in
        // place. A pure size query has a null `value` and nothing to change. With a cap of 256, a
        // device limit of 4096 becomes 256 and one of 128 stays 128.
        if (s == CL_SUCCESS && value != nullptr && cap != 0 && valueSize >= sizeof(size_t)) {
            auto *size = static_cast<size_t *>(value);
            if (*size > cap) *size = cap;
        }
        return s;
    }
    case CL_DEVICE_MAX_WORK_ITEM_SIZES: {
        cl_int s = g_target.clGetDeviceInfo(device, name, valueSize, value, sizeRet);
        // Each dimension is capped separately: with a cap of 256, limits of 4096, 4096 and 64
        // become 256, 256 and 64.
        size_t cap = SettingNumber("QUELON_CL_MAX_ITEM_SIZE", 0);
        if (s == CL_SUCCESS && value != nullptr && cap != 0) {
            auto *sizes = static_cast<size_t *>(value);
            for (size_t i = 0; i < valueSize / sizeof(size_t); ++i) sizes[i] = sizes[i] < cap ? sizes[i] : cap;
        }
        return s;
    }
    default:
        return g_target.clGetDeviceInfo(device, name, valueSize, value, sizeRet);
    }
}

cl_int CL_API_CALL GetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info name,
                                          size_t valueSize, void *value, size_t *sizeRet)
{
    cl_int s = g_target.clGetKernelWorkGroupInfo(kernel, device, name, valueSize, value, sizeRet);
    size_t cap = SettingNumber("QUELON_CL_MAX_GROUP_SIZE", 0);
    // Uses the same cap as CL_DEVICE_MAX_WORK_GROUP_SIZE, so a kernel does not report a larger
    // group than its device. Other queries, such as the preferred size multiple, come back as the
    // target gave them.
    if (s == CL_SUCCESS && name == CL_KERNEL_WORK_GROUP_SIZE && value != nullptr && cap != 0 &&
        valueSize >= sizeof(size_t)) {
        auto *size = static_cast<size_t *>(value);
        if (*size > cap) *size = cap;
    }
    return s;
}

// The caps of the settings hold for launches too.
cl_int CheckLocalSize(cl_uint dims, const size_t *local)
{
    // Without a local size the runtime chooses one, and there is nothing to compare with the caps.
    if (local == nullptr) return CL_SUCCESS;
    const size_t itemCap = SettingNumber("QUELON_CL_MAX_ITEM_SIZE", 0);
    const size_t groupCap = SettingNumber("QUELON_CL_MAX_GROUP_SIZE", 0);
    size_t total = 1;
    for (cl_uint d = 0; d < dims; ++d) {
        // Tested before the group cap, so a size that breaks both limits reports the item error.
        if (itemCap != 0 && local[d] > itemCap) return CL_INVALID_WORK_ITEM_SIZE;
        total *= local[d];
    }
    // The group cap applies to the product of all dimensions. With a cap of 256, a local size of
    // 16x16 passes, while 32x16 makes 512 and is refused.
    return (groupCap != 0 && total > groupCap) ? CL_INVALID_WORK_GROUP_SIZE : CL_SUCCESS;
}

// Copies a context property list without the ARM printf entries, which the host device does not know.
bool StripPrintfProps(const cl_context_properties *in, cl_context_properties *out, size_t cap)
{
    size_t n = 0;
    // The list holds name and value pairs closed by a single zero, so the loop steps by two and
    // looks for the end at name positions. A value of zero does not end it.
    for (size_t i = 0; in[i] != 0; i += 2) {
        if (in[i] == CL_PRINTF_CALLBACK_ARM || in[i] == CL_PRINTF_BUFFERSIZE_ARM) continue;
        // Room is needed for the pair and for the closing zero that follows the last one. With 64
        // entries the 31st pair still fits (60 + 3 = 63) and the 32nd is refused (62 + 3 = 65), so
        // the write of out[n] after the loop stays inside the array.
        if (n + 3 > cap) return false;
        out[n++] = in[i];
        out[n++] = in[i + 1];
    }
    out[n] = 0;
    return true;
}

// Capacity in entries, not pairs: 31 pairs and the closing zero fit. Both context creators size
// their stack arrays with it, and Strip assumes that size.
constexpr size_t kMaxProps = 64;

// Points *props at a stripped copy in `buf` (kMaxProps entries); false sets CL_INVALID_PROPERTY.
bool Strip(const cl_context_properties **props, cl_context_properties *buf, cl_int *err)
{
    // A null list is legal and stays null, so the target applies its own defaults.
    if (*props == nullptr) return true;
    if (!StripPrintfProps(*props, buf, kMaxProps)) {
        if (err != nullptr) *err = CL_INVALID_PROPERTY;
        return false;
    }
    *props = buf;
    return true;
}

cl_context CL_API_CALL CreateContext(const cl_context_properties *props, cl_uint numDevices,
                                     const cl_device_id *devices,
                                     void(CL_CALLBACK *notify)(const char *, const void *, size_t, void *),
                                     void *userData, cl_int *err)
{
    // Strip may leave `props` pointing into this array, so it has to live until the create call
    // has returned.
    cl_context_properties stripped[kMaxProps];
    if (!Strip(&props, stripped, err)) return nullptr;
    return Track(kContext, g_target.clCreateContext(props, numDevices, devices, notify, userData, err));
}

cl_context CL_API_CALL CreateContextFromType(const cl_context_properties *props, cl_device_type type,
                                             void(CL_CALLBACK *notify)(const char *, const void *, size_t, void *),
                                             void *userData, cl_int *err)
{
    cl_context_properties stripped[kMaxProps];
    if (!Strip(&props, stripped, err)) return nullptr;
    // The same widening as in GetDeviceIDs, so that a context made by type finds the device that
    // the GPU query presents.
    if (type == CL_DEVICE_TYPE_GPU) type = CL_DEVICE_TYPE_ALL;
    return Track(kContext, g_target.clCreateContextFromType(props, type, notify, userData, err));
}

// Lets a creation function set the optional error code and return its null handle in one
// statement.
cl_mem Fail(cl_int *err, cl_int code)
{
    if (err != nullptr) *err = code;
    return nullptr;
}

// Qualcomm external host pointers become ordinary host-pointer buffers.
cl_mem CL_API_CALL CreateBuffer(cl_context ctx, cl_mem_flags flags, size_t size, void *hostPtr, cl_int *err)
{
    if ((flags & CL_MEM_EXT_HOST_PTR_QCOM) != 0) {
        if (hostPtr == nullptr) return Fail(err, CL_INVALID_HOST_PTR);
        const auto *ext = static_cast<const cl_mem_ext_host_ptr *>(hostPtr);
        // Every external host pointer begins with the common header, so the allocation type can be
        // read before the pointer is treated as the ION form. Other allocation types do not have
        // the fields read below.
        if (ext->allocation_type != CL_MEM_ION_HOST_PTR_QCOM) return Fail(err, CL_INVALID_VALUE);
        const auto *ion = static_cast<const cl_mem_ion_host_ptr *>(hostPtr);
        // The descriptor is only checked for being non-negative. The buffer is built on
        // ion_hostptr, the address at which the caller has already mapped the memory.
        if (ion->ion_hostptr == nullptr || ion->ion_filedesc < 0) return Fail(err, CL_INVALID_HOST_PTR);
        // The vendor flag must go, because the core call would not know it, and `hostPtr` must be
        // swapped with it: until then it points at the descriptor struct, not at pixels. As with
        // any CL_MEM_USE_HOST_PTR buffer, the caller keeps the memory valid for the life of the
        // buffer.
        flags &= ~static_cast<cl_mem_flags>(CL_MEM_EXT_HOST_PTR_QCOM);
        flags |= CL_MEM_USE_HOST_PTR;
        hostPtr = ion->ion_hostptr;
    }
    return Track(kMem, g_target.clCreateBuffer(ctx, flags, size, hostPtr, err));
}

// What Unmap needs to undo an import. Allocated on the heap by ImportMemoryARM, and owned by the
// destructor callback once that is registered.
struct Mapping {
    void *addr;
    size_t size;
};

// Runs when OpenCL destroys the buffer, which can be later than the application's last release,
// for instance while a queued command still uses it. Unmapping at release time would pull the
// pages away from such a command.
void CL_CALLBACK Unmap(cl_mem, void *user)
{
    auto *m = static_cast<Mapping *>(user);
    munmap(m->addr, m->size);
    delete m;
}

// A descriptor import maps the descriptor and wraps the mapping, as the device would map its pages.
cl_mem CL_API_CALL ImportMemoryARM(cl_context ctx, cl_mem_flags flags, const cl_import_properties_arm *props,
                                   void *memory, size_t size, cl_int *err)
{
    if (memory == nullptr) return Fail(err, CL_INVALID_VALUE);
    bool dmaBuf = false;
    if (props != nullptr) {
        for (size_t i = 0; props[i] != 0; i += 2) {
            if (props[i] != CL_IMPORT_TYPE_ARM) return Fail(err, CL_INVALID_PROPERTY);
            if (props[i + 1] == CL_IMPORT_TYPE_DMA_BUF_ARM) {
                dmaBuf = true;
            } else {
                return Fail(err, CL_INVALID_PROPERTY);
            }
        }
    }
    // The DMA-BUF type has to be named explicitly; null or empty properties are refused here.
    if (!dmaBuf) return Fail(err, CL_INVALID_PROPERTY);
    // As the extension defines it for DMA-BUF, `memory` points to the descriptor and is not the
    // descriptor cast to a pointer.
    int fd = *static_cast<const int *>(memory);
    // The special size asks for the whole allocation, so the length comes from the descriptor. One
    // that reports no positive length is refused, since mmap needs a real size.
    if (size == CL_IMPORT_MEMORY_WHOLE_ALLOCATION_ARM) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size <= 0) return Fail(err, CL_INVALID_VALUE);
        size = static_cast<size_t>(st.st_size);
    }
    if (size == 0) return Fail(err, CL_INVALID_BUFFER_SIZE);
    // MAP_SHARED makes writes through the buffer reach the descriptor's own pages; a private
    // mapping would keep them in a copy. The mapping stays valid if the caller closes the
    // descriptor afterwards.
    void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return Fail(err, CL_INVALID_VALUE);
    // The non-throwing form keeps an exception from crossing the C interface; the mapping is
    // undone by hand instead.
    auto *m = new (std::nothrow) Mapping{addr, size};
    if (m == nullptr) {
        munmap(addr, size);
        return Fail(err, CL_OUT_OF_HOST_MEMORY);
    }
    // OpenCL does not allow these two flags together with CL_MEM_USE_HOST_PTR, and the target
    // would reject the combination.
    flags &= ~static_cast<cl_mem_flags>(CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR);
    cl_int status = CL_SUCCESS;
    cl_mem mem = g_target.clCreateBuffer(ctx, flags | CL_MEM_USE_HOST_PTR, size, addr, &status);
    if (mem == nullptr || status != CL_SUCCESS) {
        munmap(addr, size);
        delete m;
        return Fail(err, status != CL_SUCCESS ? status : CL_OUT_OF_RESOURCES);
    }
    // From here on Unmap owns the mapping and the record, so no later path may free them.
    status = g_target.clSetMemObjectDestructorCallback(mem, Unmap, m);
    if (status != CL_SUCCESS) {
        // The callback was not registered, so releasing the buffer does not unmap anything and the
        // cleanup is done here. The buffer goes first because it still refers to the mapped pages.
        g_target.clReleaseMemObject(mem);
        munmap(addr, size);
        delete m;
        return Fail(err, status);
    }
    // The target wrote its status to a local variable, so the caller's error code has to be set
    // here.
    if (err != nullptr) *err = CL_SUCCESS;
    return Track(kMem, mem);
}

// Host address and size of a buffer (or sub-buffer) made over host memory.
cl_int BufferHostMemory(cl_mem buffer, char **ptr, size_t *size)
{
    // For a sub-buffer this is its own size, not that of the parent, so the bounds check in
    // CreateImage cannot run on into the rest of the parent.
    cl_int s = g_target.clGetMemObjectInfo(buffer, CL_MEM_SIZE, sizeof(*size), size, nullptr);
    if (s != CL_SUCCESS) return s;
    cl_mem parent = nullptr;
    s = g_target.clGetMemObjectInfo(buffer, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr);
    if (s != CL_SUCCESS) return s;
    size_t offset = 0;
    cl_mem base = buffer;
    // A sub-buffer's address is built from its parent: the parent's host pointer plus the offset
    // of the sub-buffer. With an offset of 4096 the result is 4096 bytes past the start of the
    // parent. A plain buffer has no parent and keeps offset 0.
    if (parent != nullptr) {
        s = g_target.clGetMemObjectInfo(buffer, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr);
        if (s != CL_SUCCESS) return s;
        base = parent;
    }
    void *host = nullptr;
    s = g_target.clGetMemObjectInfo(base, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr);
    if (s != CL_SUCCESS) return s;
    // A null host pointer means the buffer was not created with CL_MEM_USE_HOST_PTR, so there is
    // no address an image could share.
    if (host == nullptr) return CL_INVALID_MEM_OBJECT;
    *ptr = static_cast<char *>(host) + offset;
    return CL_SUCCESS;
}

// Channel count times bytes per channel: CL_RGBA with CL_UNORM_INT8 gives 4, and CL_RG with
// CL_HALF_FLOAT gives 2 * 2 = 4. An order or type not listed gives 0, which CreateImage turns into
// an unsupported-format error.
size_t PixelBytes(const cl_image_format *f)
{
    size_t channels = 0;
    switch (f->image_channel_order) {
    case CL_R: case CL_A: case CL_INTENSITY: case CL_LUMINANCE: case CL_DEPTH: channels = 1; break;
    case CL_RG: case CL_RA: case CL_Rx: channels = 2; break;
    case CL_RGB: case CL_RGx: channels = 3; break;
    case CL_RGBA: case CL_BGRA: case CL_ARGB: case CL_RGBx: case CL_sRGBA: case CL_sBGRA: case CL_ABGR: channels = 4; break;
    default: return 0;
    }
    switch (f->image_channel_data_type) {
    case CL_SNORM_INT8: case CL_UNORM_INT8: case CL_SIGNED_INT8: case CL_UNSIGNED_INT8: return channels;
    case CL_SNORM_INT16: case CL_UNORM_INT16: case CL_SIGNED_INT16: case CL_UNSIGNED_INT16: case CL_HALF_FLOAT:
        return channels * 2;
    case CL_SIGNED_INT32: case CL_UNSIGNED_INT32: case CL_FLOAT: return channels * 4;
    // Packed types hold the whole pixel in one word, so the channel count does not enter.
    case CL_UNORM_SHORT_565: case CL_UNORM_SHORT_555: return 2;
    case CL_UNORM_INT_101010: return 4;
    default: return 0;
    }
}

// Undoes the reference CreateImage took on the buffer. It goes to g_target directly because that
// reference was never counted as the application's.
void CL_CALLBACK ReleaseParent(cl_mem, void *user)
{
    g_target.clReleaseMemObject(static_cast<cl_mem>(user));
}

// A 2-D image over a buffer becomes a host-pointer image over the buffer's memory; it keeps the buffer alive.
cl_mem CL_API_CALL CreateImage(cl_context ctx, cl_mem_flags flags, const cl_image_format *format,
                               const cl_image_desc *desc, void *hostPtr, cl_int *err)
{
    // Images that are not 2-D over a buffer need no translation. The null tests come first so that
    // the descriptor can be read safely, and a missing descriptor or format is left for the target
    // to judge.
    if (desc == nullptr || format == nullptr || desc->image_type != CL_MEM_OBJECT_IMAGE2D || desc->buffer == nullptr) {
        return Track(kMem, g_target.clCreateImage(ctx, flags, format, desc, hostPtr, err));
    }
    // The pixels come from the buffer, so a second source of memory contradicts the request.
    if (hostPtr != nullptr) return Fail(err, CL_INVALID_HOST_PTR);
    size_t pixel = PixelBytes(format);
    if (pixel == 0) return Fail(err, CL_IMAGE_FORMAT_NOT_SUPPORTED);
    char *mem = nullptr;
    size_t bufSize = 0;
    cl_int s = BufferHostMemory(desc->buffer, &mem, &bufSize);
    if (s != CL_SUCCESS) return Fail(err, s);
    // A pitch of 0 means tightly packed rows: 100 pixels of 4 bytes give 400.
    size_t pitch = desc->image_row_pitch != 0 ? desc->image_row_pitch : desc->image_width * pixel;
    // The zero tests come first because the last test divides by the height. Dividing the buffer
    // size, rather than multiplying pitch by height, avoids overflow. For 100x50 pixels of 4 bytes
    // with a pitch of 448, a buffer of 22400 bytes passes (22400 / 50 = 448), and one byte less
    // gives 447 and is refused.
    if (desc->image_width == 0 || desc->image_height == 0 || pitch < desc->image_width * pixel ||
        pitch % pixel != 0 || pitch > bufSize / desc->image_height) {
        return Fail(err, CL_INVALID_IMAGE_SIZE);
    }
    cl_image_desc plain = *desc;
    // Clearing the buffer makes the target treat this as an ordinary host-pointer image; the
    // explicit pitch below keeps the row layout of the buffer.
    plain.buffer = nullptr;
    plain.image_row_pitch = pitch;
    flags &= ~static_cast<cl_mem_flags>(CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR);
    s = CL_SUCCESS;
    cl_mem image = g_target.clCreateImage(ctx, flags | CL_MEM_USE_HOST_PTR, format, &plain, mem, &s);
    if (image == nullptr || s != CL_SUCCESS) return Fail(err, s != CL_SUCCESS ? s : CL_OUT_OF_RESOURCES);
    // The image now uses the buffer's memory without the target knowing it, so the buffer must
    // outlive the image even if the application releases it first. The retain bypasses the
    // tracker, and the application's counts still show only what it holds itself.
    g_target.clRetainMemObject(desc->buffer);
    s = g_target.clSetMemObjectDestructorCallback(image, ReleaseParent, desc->buffer);
    if (s != CL_SUCCESS) {
        // ReleaseParent was not registered, so the extra buffer reference has to be dropped by
        // hand.
        g_target.clReleaseMemObject(desc->buffer);
        g_target.clReleaseMemObject(image);
        return Fail(err, s);
    }
    if (err != nullptr) *err = CL_SUCCESS;
    return Track(kMem, image);
}

cl_int CL_API_CALL Flush(cl_command_queue queue)
{
    // The real flush happens in either case, so the work is submitted even when the simulated
    // failure is returned. A genuine error from the target takes precedence.
    cl_int s = g_target.clFlush(queue);
    if (s == CL_SUCCESS && SettingOn("QUELON_CL_FAIL_FLUSH")) return CL_OUT_OF_RESOURCES;
    return s;
}

cl_int CL_API_CALL Finish(cl_command_queue queue)
{
    // Returns before the target is called, so commands may still be running when the caller sees
    // the error.
    if (SettingOn("QUELON_CL_FAIL_FINISH")) return CL_OUT_OF_RESOURCES;
    return g_target.clFinish(queue);
}

// A delayed kernel waits for a user event that a helper thread completes after the delay, so that a test
// can tell whether a caller waited for its kernel before going on.
cl_int EnqueueKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dims, const size_t *offset, const size_t *global,
                     const size_t *local, cl_uint numWait, const cl_event *waitList, cl_event *event)
{
    const unsigned long delayMs = SettingNumber("QUELON_CL_KERNEL_DELAY_MS", 0);
    if (delayMs == 0) {
        return g_target.clEnqueueNDRangeKernel(queue, kernel, dims, offset, global, local, numWait, waitList, event);
    }
    cl_context ctx = nullptr;
    // A user event belongs to a context, so the queue is asked for its own; the kernel could not
    // wait on an event from another one.
    cl_int s = g_target.clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof(ctx), &ctx, nullptr);
    if (s != CL_SUCCESS) return s;
    // Created through g_target, so the gate does not show up among the application's events.
    cl_event gate = g_target.clCreateUserEvent(ctx, &s);
    if (gate == nullptr || s != CL_SUCCESS) return s != CL_SUCCESS ? s : CL_OUT_OF_RESOURCES;
    std::vector<cl_event> waits;
    try {
        // The caller's own dependencies are kept and the gate is added as one more, so the kernel
        // starts after both. A null list contributes an empty range.
        waits.assign(waitList, waitList + (waitList != nullptr ? numWait : 0));
        waits.push_back(gate);
    } catch (const std::bad_alloc &) {
        // No command waits on the gate yet, so it can be completed and dropped at once.
        g_target.clSetUserEventStatus(gate, CL_COMPLETE);
        g_target.clReleaseEvent(gate);
        return CL_OUT_OF_HOST_MEMORY;
    }
    s = g_target.clEnqueueNDRangeKernel(queue, kernel, dims, offset, global, local,
                                        static_cast<cl_uint>(waits.size()), waits.data(), event);
    // The helper starts even if the enqueue failed: it owns the gate's only application-side
    // reference and is what completes and releases it.
    try {
        // The gate and the delay are captured by value because the detached thread outlives this
        // call. The enqueue returns at once and the delay runs in the background.
        std::thread([gate, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            g_target.clSetUserEventStatus(gate, CL_COMPLETE);
            g_target.clReleaseEvent(gate);
        }).detach();
    } catch (const std::exception &) {
        // If no thread can be started, the gate is opened immediately. The kernel then runs
        // without its delay, where an unopened gate would block it, and any wait for it, forever.
        g_target.clSetUserEventStatus(gate, CL_COMPLETE);
        g_target.clReleaseEvent(gate);
    }
    return s;
}

// The other creations, retains and releases: passed on and counted.
cl_command_queue CL_API_CALL CreateCommandQueue(cl_context c, cl_device_id d, cl_command_queue_properties p, cl_int *e)
{
    return Track(kQueue, g_target.clCreateCommandQueue(c, d, p, e));
}
cl_command_queue CL_API_CALL CreateCommandQueueWithProperties(cl_context c, cl_device_id d,
                                                              const cl_queue_properties *p, cl_int *e)
{
    return Track(kQueue, g_target.clCreateCommandQueueWithProperties(c, d, p, e));
}
cl_mem CL_API_CALL CreateSubBuffer(cl_mem b, cl_mem_flags f, cl_buffer_create_type t, const void *info, cl_int *e)
{
    return Track(kMem, g_target.clCreateSubBuffer(b, f, t, info, e));
}
cl_mem CL_API_CALL CreateImage2D(cl_context c, cl_mem_flags f, const cl_image_format *fmt, size_t w, size_t h,
                                 size_t pitch, void *host, cl_int *e)
{
    return Track(kMem, g_target.clCreateImage2D(c, f, fmt, w, h, pitch, host, e));
}
cl_mem CL_API_CALL CreateImage3D(cl_context c, cl_mem_flags f, const cl_image_format *fmt, size_t w, size_t h,
                                 size_t d, size_t rowPitch, size_t slicePitch, void *host, cl_int *e)
{
    return Track(kMem, g_target.clCreateImage3D(c, f, fmt, w, h, d, rowPitch, slicePitch, host, e));
}
cl_sampler CL_API_CALL CreateSampler(cl_context c, cl_bool norm, cl_addressing_mode a, cl_filter_mode f, cl_int *e)
{
    return Track(kSampler, g_target.clCreateSampler(c, norm, a, f, e));
}
cl_sampler CL_API_CALL CreateSamplerWithProperties(cl_context c, const cl_sampler_properties *p, cl_int *e)
{
    return Track(kSampler, g_target.clCreateSamplerWithProperties(c, p, e));
}
cl_program CL_API_CALL CreateProgramWithSource(cl_context c, cl_uint n, const char **src, const size_t *len, cl_int *e)
{
    return Track(kProgram, g_target.clCreateProgramWithSource(c, n, src, len, e));
}
cl_program CL_API_CALL CreateProgramWithBinary(cl_context c, cl_uint n, const cl_device_id *d, const size_t *len,
                                               const unsigned char **bin, cl_int *status, cl_int *e)
{
    return Track(kProgram, g_target.clCreateProgramWithBinary(c, n, d, len, bin, status, e));
}
cl_program CL_API_CALL CreateProgramWithBuiltInKernels(cl_context c, cl_uint n, const cl_device_id *d,
                                                       const char *names, cl_int *e)
{
    return Track(kProgram, g_target.clCreateProgramWithBuiltInKernels(c, n, d, names, e));
}
cl_program CL_API_CALL CreateProgramWithIL(cl_context c, const void *il, size_t len, cl_int *e)
{
    return Track(kProgram, g_target.clCreateProgramWithIL(c, il, len, e));
}
cl_program CL_API_CALL LinkProgram(cl_context c, cl_uint nd, const cl_device_id *d, const char *opts, cl_uint np,
                                   const cl_program *progs, void(CL_CALLBACK *notify)(cl_program, void *),
                                   void *user, cl_int *e)
{
    // Counted before the call, so an attempt that fails counts as well; BuildProgram and
    // CompileProgram do the same. Linking also yields a new program object, which is tracked like
    // any other.
    Tracker().Built();
    return Track(kProgram, g_target.clLinkProgram(c, nd, d, opts, np, progs, notify, user, e));
}
cl_kernel CL_API_CALL CreateKernel(cl_program p, const char *name, cl_int *e)
{
    return Track(kKernel, g_target.clCreateKernel(p, name, e));
}
cl_int CL_API_CALL CreateKernelsInProgram(cl_program p, cl_uint n, cl_kernel *kernels, cl_uint *ret)
{
    const cl_int s = g_target.clCreateKernelsInProgram(p, n, kernels, ret);
    if (s == CL_SUCCESS && kernels != nullptr) {
        // The program may hold more kernels than the array has room for, so the count is limited
        // to `n`. With room for 8 and 3 kernels reported, 3 are tracked.
        const cl_uint made = ret != nullptr && *ret < n ? *ret : n;
        for (cl_uint i = 0; i < made; ++i) Track(kKernel, kernels[i]);
    }
    return s;
}
cl_kernel CL_API_CALL CloneKernel(cl_kernel k, cl_int *e) { return Track(kKernel, g_target.clCloneKernel(k, e)); }
cl_event CL_API_CALL CreateUserEvent(cl_context c, cl_int *e) { return Track(kEvent, g_target.clCreateUserEvent(c, e)); }

// What the host OpenCL compiles a work-group function for: the kernel (program and name) and the launch shape.
std::string LaunchShape(cl_kernel k, cl_uint dim, const size_t *off, const size_t *global, const size_t *local)
{
    cl_program program = nullptr;
    char name[256] = {};
    g_target.clGetKernelInfo(k, CL_KERNEL_PROGRAM, sizeof(program), &program, nullptr);
    // One byte is held back so that the zeroed array always ends the name.
    g_target.clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr);
    // The program's address separates kernels of the same name built from different programs.
    std::string shape = std::to_string(reinterpret_cast<uintptr_t>(program)) + "/" + name;
    bool zeroOffset = true, smallGrid = true;
    for (cl_uint d = 0; d < dim; ++d) {
        // Without a local size the runtime derives one from the global size.
        shape += "/" + std::to_string(local != nullptr ? local[d] : 0) +
                 (local != nullptr ? std::string() : "g" + std::to_string(global != nullptr ? global[d] : 0));
        // One non-zero offset in any dimension clears the flag for the whole launch; a null offset
        // counts as zero.
        zeroOffset = zeroOffset && (off == nullptr || off[d] == 0);
        smallGrid = smallGrid && global != nullptr && global[d] <= 65535;
    }
    return shape + (zeroOffset ? "/goffs0" : "") + (smallGrid ? "/smallgrid" : "");
}

// A local size over a cap is refused before anything is queued, so no event is made. The shape is
// recorded only once the target accepted the launch, which keeps refused launches out of the
// work-group count.
cl_int CL_API_CALL EnqueueNDRangeKernel(cl_command_queue q, cl_kernel k, cl_uint dim, const size_t *off,
                                        const size_t *global, const size_t *local, cl_uint nw, const cl_event *wait,
                                        cl_event *ev)
{
    cl_int s = CheckLocalSize(dim, local);
    if (s != CL_SUCCESS) return s;
    s = TrackEvent(EnqueueKernel(q, k, dim, off, global, local, nw, wait, ev), ev);
    if (s == CL_SUCCESS) Tracker().Launched(LaunchShape(k, dim, off, global, local));
    return s;
}

cl_int CL_API_CALL BuildProgram(cl_program p, cl_uint nd, const cl_device_id *d, const char *opts,
                                void(CL_CALLBACK *notify)(cl_program, void *), void *user)
{
    Tracker().Built();
    return g_target.clBuildProgram(p, nd, d, opts, notify, user);
}

cl_int CL_API_CALL CompileProgram(cl_program p, cl_uint nd, const cl_device_id *d, const char *opts, cl_uint nh,
                                  const cl_program *headers, const char **names,
                                  void(CL_CALLBACK *notify)(cl_program, void *), void *user)
{
    Tracker().Built();
    return g_target.clCompileProgram(p, nd, d, opts, nh, headers, names, notify, user);
}
cl_int CL_API_CALL EnqueueTask(cl_command_queue q, cl_kernel k, cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueTask(q, k, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueReadBuffer(cl_command_queue q, cl_mem b, cl_bool block, size_t off, size_t n, void *p,
                                     cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueReadBuffer(q, b, block, off, n, p, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueWriteBuffer(cl_command_queue q, cl_mem b, cl_bool block, size_t off, size_t n,
                                      const void *p, cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueWriteBuffer(q, b, block, off, n, p, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueCopyBuffer(cl_command_queue q, cl_mem s, cl_mem d, size_t so, size_t dof, size_t n,
                                     cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueCopyBuffer(q, s, d, so, dof, n, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueFillBuffer(cl_command_queue q, cl_mem b, const void *pat, size_t patSize, size_t off,
                                     size_t n, cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueFillBuffer(q, b, pat, patSize, off, n, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueReadImage(cl_command_queue q, cl_mem i, cl_bool block, const size_t *o, const size_t *r,
                                    size_t rp, size_t sp, void *p, cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueReadImage(q, i, block, o, r, rp, sp, p, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueWriteImage(cl_command_queue q, cl_mem i, cl_bool block, const size_t *o, const size_t *r,
                                     size_t rp, size_t sp, const void *p, cl_uint nw, const cl_event *wait,
                                     cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueWriteImage(q, i, block, o, r, rp, sp, p, nw, wait, ev), ev);
}
void *CL_API_CALL EnqueueMapBuffer(cl_command_queue q, cl_mem b, cl_bool block, cl_map_flags f, size_t off,
                                   size_t n, cl_uint nw, const cl_event *wait, cl_event *ev, cl_int *e)
{
    // Map calls return a pointer and report their status through an optional argument. The local
    // status lets TrackEvent tell success from failure even when the caller passed no error
    // pointer; EnqueueMapImage works the same way.
    cl_int s = CL_SUCCESS;
    void *p = g_target.clEnqueueMapBuffer(q, b, block, f, off, n, nw, wait, ev, &s);
    TrackEvent(s, ev);
    if (e != nullptr) *e = s;
    return p;
}
void *CL_API_CALL EnqueueMapImage(cl_command_queue q, cl_mem i, cl_bool block, cl_map_flags f, const size_t *o,
                                  const size_t *r, size_t *rp, size_t *sp, cl_uint nw, const cl_event *wait,
                                  cl_event *ev, cl_int *e)
{
    cl_int s = CL_SUCCESS;
    void *p = g_target.clEnqueueMapImage(q, i, block, f, o, r, rp, sp, nw, wait, ev, &s);
    TrackEvent(s, ev);
    if (e != nullptr) *e = s;
    return p;
}
cl_int CL_API_CALL EnqueueUnmapMemObject(cl_command_queue q, cl_mem m, void *p, cl_uint nw, const cl_event *wait,
                                         cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueUnmapMemObject(q, m, p, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueMarkerWithWaitList(cl_command_queue q, cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueMarkerWithWaitList(q, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueBarrierWithWaitList(cl_command_queue q, cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueBarrierWithWaitList(q, nw, wait, ev), ev);
}
cl_int CL_API_CALL EnqueueMigrateMemObjects(cl_command_queue q, cl_uint n, const cl_mem *m, cl_mem_migration_flags f,
                                            cl_uint nw, const cl_event *wait, cl_event *ev)
{
    return TrackEvent(g_target.clEnqueueMigrateMemObjects(q, n, m, f, nw, wait, ev), ev);
}

cl_int CL_API_CALL RetainContext(cl_context o) { return Retained(g_target.clRetainContext(o), o); }
cl_int CL_API_CALL ReleaseContext(cl_context o) { return Released(g_target.clReleaseContext(o), o); }
cl_int CL_API_CALL RetainCommandQueue(cl_command_queue o) { return Retained(g_target.clRetainCommandQueue(o), o); }
cl_int CL_API_CALL ReleaseCommandQueue(cl_command_queue o) { return Released(g_target.clReleaseCommandQueue(o), o); }
cl_int CL_API_CALL RetainMemObject(cl_mem o) { return Retained(g_target.clRetainMemObject(o), o); }
cl_int CL_API_CALL ReleaseMemObject(cl_mem o) { return Released(g_target.clReleaseMemObject(o), o); }
cl_int CL_API_CALL RetainProgram(cl_program o) { return Retained(g_target.clRetainProgram(o), o); }
cl_int CL_API_CALL ReleaseProgram(cl_program o) { return Released(g_target.clReleaseProgram(o), o); }
cl_int CL_API_CALL RetainKernel(cl_kernel o) { return Retained(g_target.clRetainKernel(o), o); }
cl_int CL_API_CALL ReleaseKernel(cl_kernel o) { return Released(g_target.clReleaseKernel(o), o); }
cl_int CL_API_CALL RetainEvent(cl_event o) { return Retained(g_target.clRetainEvent(o), o); }
cl_int CL_API_CALL ReleaseEvent(cl_event o) { return Released(g_target.clReleaseEvent(o), o); }
cl_int CL_API_CALL RetainSampler(cl_sampler o) { return Retained(g_target.clRetainSampler(o), o); }
cl_int CL_API_CALL ReleaseSampler(cl_sampler o) { return Released(g_target.clReleaseSampler(o), o); }

// Functions the layer itself provides by name, shared by both lookups below. The counter function
// is found whatever the settings say, while the import disappears with QUELON_CL_NO_IMPORT.
void *LayerFunction(const char *name)
{
    if (name != nullptr && std::strcmp(name, "clImportMemoryARM") == 0 && !SettingOn("QUELON_CL_NO_IMPORT")) {
        return reinterpret_cast<void *>(&ImportMemoryARM);
    }
    if (name != nullptr && std::strcmp(name, QUELON_CL_COUNTS_FUNCTION) == 0) {
        return reinterpret_cast<void *>(&HostCounts);
    }
    return nullptr;
}

void *CL_API_CALL GetExtensionFunctionAddressForPlatform(cl_platform_id platform, const char *name)
{
    if (void *f = LayerFunction(name)) return f;
    // Reached for this name only when the import is switched off. Without this line the query
    // would go on to the target, which might offer an import of its own.
    if (name != nullptr && std::strcmp(name, "clImportMemoryARM") == 0) return nullptr;
    return g_target.clGetExtensionFunctionAddressForPlatform(platform, name);
}

// The older lookup without a platform, kept in step with the one above so that both give the same
// answer.
void *CL_API_CALL GetExtensionFunctionAddress(const char *name)
{
    if (void *f = LayerFunction(name)) return f;
    if (name != nullptr && std::strcmp(name, "clImportMemoryARM") == 0) return nullptr;
    return g_target.clGetExtensionFunctionAddress(name);
}

}  // namespace

// The loader asks this for the layer's interface version and name. Other queries are refused with
// CL_INVALID_VALUE.
PROFILE_EXPORT cl_int CL_API_CALL clGetLayerInfo(cl_layer_info name, size_t valueSize, void *value, size_t *sizeRet)
{
    switch (name) {
    case CL_LAYER_API_VERSION: {
        cl_layer_api_version v = CL_LAYER_API_VERSION_100;
        return Answer(&v, sizeof(v), valueSize, value, sizeRet);
    }
    case CL_LAYER_NAME: {
        static const char kName[] = "quelon host device profile";
        return Answer(kName, sizeof(kName), valueSize, value, sizeRet);
    }
    default:
        return CL_INVALID_VALUE;
    }
}

// Called by the loader with the next table in the chain; the layer keeps a copy and returns its
// own. To add an intercepted call, write the function above and assign it here, otherwise
// applications go past it to the target.
PROFILE_EXPORT cl_int CL_API_CALL clInitLayer(cl_uint numEntries, const cl_icd_dispatch *target, cl_uint *numEntriesRet,
                                              const cl_icd_dispatch **layerDispatch)
{
    if (target == nullptr || numEntriesRet == nullptr || layerDispatch == nullptr) return CL_INVALID_VALUE;
    // The dispatch struct consists of function pointers alone, so its size divided by that of a
    // pointer is the number of entries.
    constexpr cl_uint kEntries = sizeof(cl_icd_dispatch) / sizeof(void *);
    // A shorter table would make the copies below read past its end.
    if (numEntries < kEntries) return CL_INVALID_VALUE;
    // Every function above calls through this copy, so it has to be filled before the layer's
    // table is handed out.
    g_target = *target;
    // Starting from the target's table means that entries not replaced below lead straight to the
    // target with no extra step.
    g_layer = *target;
    g_layer.clGetDeviceIDs = GetDeviceIDs;
    g_layer.clGetDeviceInfo = GetDeviceInfo;
    g_layer.clCreateContext = CreateContext;
    g_layer.clCreateContextFromType = CreateContextFromType;
    g_layer.clCreateBuffer = CreateBuffer;
    g_layer.clCreateImage = CreateImage;
    g_layer.clGetKernelWorkGroupInfo = GetKernelWorkGroupInfo;
    g_layer.clGetExtensionFunctionAddress = GetExtensionFunctionAddress;
    g_layer.clGetExtensionFunctionAddressForPlatform = GetExtensionFunctionAddressForPlatform;
    g_layer.clCreateCommandQueue = CreateCommandQueue;
    g_layer.clCreateCommandQueueWithProperties = CreateCommandQueueWithProperties;
    g_layer.clCreateSubBuffer = CreateSubBuffer;
    g_layer.clCreateImage2D = CreateImage2D;
    g_layer.clCreateImage3D = CreateImage3D;
    g_layer.clCreateSampler = CreateSampler;
    g_layer.clCreateSamplerWithProperties = CreateSamplerWithProperties;
    g_layer.clCreateProgramWithSource = CreateProgramWithSource;
    g_layer.clCreateProgramWithBinary = CreateProgramWithBinary;
    g_layer.clCreateProgramWithBuiltInKernels = CreateProgramWithBuiltInKernels;
    g_layer.clCreateProgramWithIL = CreateProgramWithIL;
    g_layer.clLinkProgram = LinkProgram;
    g_layer.clCreateKernel = CreateKernel;
    g_layer.clCreateKernelsInProgram = CreateKernelsInProgram;
    g_layer.clCloneKernel = CloneKernel;
    g_layer.clCreateUserEvent = CreateUserEvent;
    g_layer.clEnqueueNDRangeKernel = EnqueueNDRangeKernel;
    g_layer.clBuildProgram = BuildProgram;
    g_layer.clCompileProgram = CompileProgram;
    g_layer.clEnqueueTask = EnqueueTask;
    g_layer.clEnqueueReadBuffer = EnqueueReadBuffer;
    g_layer.clEnqueueWriteBuffer = EnqueueWriteBuffer;
    g_layer.clEnqueueCopyBuffer = EnqueueCopyBuffer;
    g_layer.clEnqueueFillBuffer = EnqueueFillBuffer;
    g_layer.clEnqueueReadImage = EnqueueReadImage;
    g_layer.clEnqueueWriteImage = EnqueueWriteImage;
    g_layer.clEnqueueMapBuffer = EnqueueMapBuffer;
    g_layer.clEnqueueMapImage = EnqueueMapImage;
    g_layer.clEnqueueUnmapMemObject = EnqueueUnmapMemObject;
    g_layer.clEnqueueMarkerWithWaitList = EnqueueMarkerWithWaitList;
    g_layer.clEnqueueBarrierWithWaitList = EnqueueBarrierWithWaitList;
    g_layer.clEnqueueMigrateMemObjects = EnqueueMigrateMemObjects;
    // Retain and release of a kind have to be replaced together with its creation. If one of them
    // went straight to the target, the table would miss a reference and the live counts would
    // drift.
    g_layer.clRetainContext = RetainContext;
    g_layer.clReleaseContext = ReleaseContext;
    g_layer.clRetainCommandQueue = RetainCommandQueue;
    g_layer.clReleaseCommandQueue = ReleaseCommandQueue;
    g_layer.clRetainMemObject = RetainMemObject;
    g_layer.clReleaseMemObject = ReleaseMemObject;
    g_layer.clRetainProgram = RetainProgram;
    g_layer.clReleaseProgram = ReleaseProgram;
    g_layer.clRetainKernel = RetainKernel;
    g_layer.clReleaseKernel = ReleaseKernel;
    g_layer.clRetainEvent = RetainEvent;
    g_layer.clReleaseEvent = ReleaseEvent;
    g_layer.clRetainSampler = RetainSampler;
    g_layer.clReleaseSampler = ReleaseSampler;
    g_layer.clFlush = Flush;
    g_layer.clFinish = Finish;
    *numEntriesRet = kEntries;
    *layerDispatch = &g_layer;
    return CL_SUCCESS;
}
