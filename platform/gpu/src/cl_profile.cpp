// OpenCL layer that presents the host's CPU OpenCL device as the phone's GPU: vendor, pitch alignment,
// vendor buffer-import extensions and images over buffers, each translated to core OpenCL calls.
//
// Settings (environment, read at every call so one test process can switch them):
//   QUELON_CL_VENDOR        vendor text of the device (default "ARM")
//   QUELON_CL_PITCH_ALIGN   CL_DEVICE_IMAGE_PITCH_ALIGNMENT in pixels (default 16; 0 allowed)
//   QUELON_CL_QCOM_PADDING  CL_DEVICE_EXT_MEM_PADDING_IN_BYTES_QCOM in bytes (default 0)
//   QUELON_CL_NO_GPU        "1": no device answers a GPU query
//   QUELON_CL_NO_IMPORT     "1": clImportMemoryARM is not offered
//   QUELON_CL_MAX_ITEM_SIZE caps every entry of CL_DEVICE_MAX_WORK_ITEM_SIZES (unset: the device's own)
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl_icd.h>
#include <CL/cl_layer.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#define PROFILE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

cl_icd_dispatch g_target;  // the next layer or the loader's own dispatch
cl_icd_dispatch g_layer;

const char *Setting(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return (v != nullptr) ? v : fallback;
}

bool SettingOn(const char *name)
{
    const char *v = std::getenv(name);
    return v != nullptr && v[0] == '1';
}

unsigned long SettingNumber(const char *name, unsigned long fallback)
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return (end != nullptr && *end == '\0') ? n : fallback;
}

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
    if (type == CL_DEVICE_TYPE_GPU) {
        if (SettingOn("QUELON_CL_NO_GPU")) {
            if (numDevices != nullptr) *numDevices = 0;
            return CL_DEVICE_NOT_FOUND;
        }
        type = CL_DEVICE_TYPE_ALL;
    }
    return g_target.clGetDeviceIDs(platform, type, numEntries, devices, numDevices);
}

cl_int CL_API_CALL GetDeviceInfo(cl_device_id device, cl_device_info name, size_t valueSize, void *value,
                                 size_t *sizeRet)
{
    switch (name) {
    case CL_DEVICE_TYPE: {
        cl_device_type t = CL_DEVICE_TYPE_GPU;
        return Answer(&t, sizeof(t), valueSize, value, sizeRet);
    }
    case CL_DEVICE_VENDOR: {
        const char *vendor = Setting("QUELON_CL_VENDOR", "ARM");
        return Answer(vendor, std::strlen(vendor) + 1, valueSize, value, sizeRet);
    }
    case CL_DEVICE_IMAGE_PITCH_ALIGNMENT: {
        cl_uint a = static_cast<cl_uint>(SettingNumber("QUELON_CL_PITCH_ALIGN", 16));
        return Answer(&a, sizeof(a), valueSize, value, sizeRet);
    }
    case CL_DEVICE_EXT_MEM_PADDING_IN_BYTES_QCOM: {
        size_t p = SettingNumber("QUELON_CL_QCOM_PADDING", 0);
        return Answer(&p, sizeof(p), valueSize, value, sizeRet);
    }
    case CL_DEVICE_MAX_WORK_ITEM_SIZES: {
        cl_int s = g_target.clGetDeviceInfo(device, name, valueSize, value, sizeRet);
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

// Copies a context property list without the ARM printf entries, which the host device does not know.
bool StripPrintfProps(const cl_context_properties *in, cl_context_properties *out, size_t cap)
{
    size_t n = 0;
    for (size_t i = 0; in[i] != 0; i += 2) {
        if (in[i] == CL_PRINTF_CALLBACK_ARM || in[i] == CL_PRINTF_BUFFERSIZE_ARM) continue;
        if (n + 3 > cap) return false;
        out[n++] = in[i];
        out[n++] = in[i + 1];
    }
    out[n] = 0;
    return true;
}

constexpr size_t kMaxProps = 64;

// Points *props at a stripped copy in `buf` (kMaxProps entries); false sets CL_INVALID_PROPERTY.
bool Strip(const cl_context_properties **props, cl_context_properties *buf, cl_int *err)
{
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
    cl_context_properties stripped[kMaxProps];
    if (!Strip(&props, stripped, err)) return nullptr;
    return g_target.clCreateContext(props, numDevices, devices, notify, userData, err);
}

cl_context CL_API_CALL CreateContextFromType(const cl_context_properties *props, cl_device_type type,
                                             void(CL_CALLBACK *notify)(const char *, const void *, size_t, void *),
                                             void *userData, cl_int *err)
{
    cl_context_properties stripped[kMaxProps];
    if (!Strip(&props, stripped, err)) return nullptr;
    if (type == CL_DEVICE_TYPE_GPU) type = CL_DEVICE_TYPE_ALL;
    return g_target.clCreateContextFromType(props, type, notify, userData, err);
}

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
        if (ext->allocation_type != CL_MEM_ION_HOST_PTR_QCOM) return Fail(err, CL_INVALID_VALUE);
        const auto *ion = static_cast<const cl_mem_ion_host_ptr *>(hostPtr);
        if (ion->ion_hostptr == nullptr || ion->ion_filedesc < 0) return Fail(err, CL_INVALID_HOST_PTR);
        flags &= ~static_cast<cl_mem_flags>(CL_MEM_EXT_HOST_PTR_QCOM);
        flags |= CL_MEM_USE_HOST_PTR;
        hostPtr = ion->ion_hostptr;
    }
    return g_target.clCreateBuffer(ctx, flags, size, hostPtr, err);
}

struct Mapping {
    void *addr;
    size_t size;
};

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
    if (!dmaBuf) return Fail(err, CL_INVALID_PROPERTY);
    int fd = *static_cast<const int *>(memory);
    if (size == CL_IMPORT_MEMORY_WHOLE_ALLOCATION_ARM) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size <= 0) return Fail(err, CL_INVALID_VALUE);
        size = static_cast<size_t>(st.st_size);
    }
    if (size == 0) return Fail(err, CL_INVALID_BUFFER_SIZE);
    void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return Fail(err, CL_INVALID_VALUE);
    auto *m = new (std::nothrow) Mapping{addr, size};
    if (m == nullptr) {
        munmap(addr, size);
        return Fail(err, CL_OUT_OF_HOST_MEMORY);
    }
    flags &= ~static_cast<cl_mem_flags>(CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR);
    cl_int status = CL_SUCCESS;
    cl_mem mem = g_target.clCreateBuffer(ctx, flags | CL_MEM_USE_HOST_PTR, size, addr, &status);
    if (mem == nullptr || status != CL_SUCCESS) {
        munmap(addr, size);
        delete m;
        return Fail(err, status != CL_SUCCESS ? status : CL_OUT_OF_RESOURCES);
    }
    status = g_target.clSetMemObjectDestructorCallback(mem, Unmap, m);
    if (status != CL_SUCCESS) {
        g_target.clReleaseMemObject(mem);
        munmap(addr, size);
        delete m;
        return Fail(err, status);
    }
    if (err != nullptr) *err = CL_SUCCESS;
    return mem;
}

// Host address and size of a buffer (or sub-buffer) made over host memory.
cl_int BufferHostMemory(cl_mem buffer, char **ptr, size_t *size)
{
    cl_int s = g_target.clGetMemObjectInfo(buffer, CL_MEM_SIZE, sizeof(*size), size, nullptr);
    if (s != CL_SUCCESS) return s;
    cl_mem parent = nullptr;
    s = g_target.clGetMemObjectInfo(buffer, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr);
    if (s != CL_SUCCESS) return s;
    size_t offset = 0;
    cl_mem base = buffer;
    if (parent != nullptr) {
        s = g_target.clGetMemObjectInfo(buffer, CL_MEM_OFFSET, sizeof(offset), &offset, nullptr);
        if (s != CL_SUCCESS) return s;
        base = parent;
    }
    void *host = nullptr;
    s = g_target.clGetMemObjectInfo(base, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr);
    if (s != CL_SUCCESS) return s;
    if (host == nullptr) return CL_INVALID_MEM_OBJECT;
    *ptr = static_cast<char *>(host) + offset;
    return CL_SUCCESS;
}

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
    case CL_UNORM_SHORT_565: case CL_UNORM_SHORT_555: return 2;
    case CL_UNORM_INT_101010: return 4;
    default: return 0;
    }
}

void CL_CALLBACK ReleaseParent(cl_mem, void *user)
{
    g_target.clReleaseMemObject(static_cast<cl_mem>(user));
}

// A 2-D image over a buffer becomes a host-pointer image over the buffer's memory; it keeps the buffer alive.
cl_mem CL_API_CALL CreateImage(cl_context ctx, cl_mem_flags flags, const cl_image_format *format,
                               const cl_image_desc *desc, void *hostPtr, cl_int *err)
{
    if (desc == nullptr || format == nullptr || desc->image_type != CL_MEM_OBJECT_IMAGE2D || desc->buffer == nullptr) {
        return g_target.clCreateImage(ctx, flags, format, desc, hostPtr, err);
    }
    if (hostPtr != nullptr) return Fail(err, CL_INVALID_HOST_PTR);
    size_t pixel = PixelBytes(format);
    if (pixel == 0) return Fail(err, CL_IMAGE_FORMAT_NOT_SUPPORTED);
    char *mem = nullptr;
    size_t bufSize = 0;
    cl_int s = BufferHostMemory(desc->buffer, &mem, &bufSize);
    if (s != CL_SUCCESS) return Fail(err, s);
    size_t pitch = desc->image_row_pitch != 0 ? desc->image_row_pitch : desc->image_width * pixel;
    if (desc->image_width == 0 || desc->image_height == 0 || pitch < desc->image_width * pixel ||
        pitch % pixel != 0 || pitch > bufSize / desc->image_height) {
        return Fail(err, CL_INVALID_IMAGE_SIZE);
    }
    cl_image_desc plain = *desc;
    plain.buffer = nullptr;
    plain.image_row_pitch = pitch;
    flags &= ~static_cast<cl_mem_flags>(CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR);
    s = CL_SUCCESS;
    cl_mem image = g_target.clCreateImage(ctx, flags | CL_MEM_USE_HOST_PTR, format, &plain, mem, &s);
    if (image == nullptr || s != CL_SUCCESS) return Fail(err, s != CL_SUCCESS ? s : CL_OUT_OF_RESOURCES);
    g_target.clRetainMemObject(desc->buffer);
    s = g_target.clSetMemObjectDestructorCallback(image, ReleaseParent, desc->buffer);
    if (s != CL_SUCCESS) {
        g_target.clReleaseMemObject(desc->buffer);
        g_target.clReleaseMemObject(image);
        return Fail(err, s);
    }
    if (err != nullptr) *err = CL_SUCCESS;
    return image;
}

void *LayerFunction(const char *name)
{
    if (name != nullptr && std::strcmp(name, "clImportMemoryARM") == 0 && !SettingOn("QUELON_CL_NO_IMPORT")) {
        return reinterpret_cast<void *>(&ImportMemoryARM);
    }
    return nullptr;
}

void *CL_API_CALL GetExtensionFunctionAddressForPlatform(cl_platform_id platform, const char *name)
{
    if (void *f = LayerFunction(name)) return f;
    if (name != nullptr && std::strcmp(name, "clImportMemoryARM") == 0) return nullptr;
    return g_target.clGetExtensionFunctionAddressForPlatform(platform, name);
}

void *CL_API_CALL GetExtensionFunctionAddress(const char *name)
{
    if (void *f = LayerFunction(name)) return f;
    if (name != nullptr && std::strcmp(name, "clImportMemoryARM") == 0) return nullptr;
    return g_target.clGetExtensionFunctionAddress(name);
}

}  // namespace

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

PROFILE_EXPORT cl_int CL_API_CALL clInitLayer(cl_uint numEntries, const cl_icd_dispatch *target, cl_uint *numEntriesRet,
                                              const cl_icd_dispatch **layerDispatch)
{
    if (target == nullptr || numEntriesRet == nullptr || layerDispatch == nullptr) return CL_INVALID_VALUE;
    constexpr cl_uint kEntries = sizeof(cl_icd_dispatch) / sizeof(void *);
    if (numEntries < kEntries) return CL_INVALID_VALUE;
    g_target = *target;
    g_layer = *target;
    g_layer.clGetDeviceIDs = GetDeviceIDs;
    g_layer.clGetDeviceInfo = GetDeviceInfo;
    g_layer.clCreateContext = CreateContext;
    g_layer.clCreateContextFromType = CreateContextFromType;
    g_layer.clCreateBuffer = CreateBuffer;
    g_layer.clCreateImage = CreateImage;
    g_layer.clGetExtensionFunctionAddress = GetExtensionFunctionAddress;
    g_layer.clGetExtensionFunctionAddressForPlatform = GetExtensionFunctionAddressForPlatform;
    *numEntriesRet = kEntries;
    *layerDispatch = &g_layer;
    return CL_SUCCESS;
}
