// An OpenCL driver (ICD) with one platform and no device: a phone whose OpenCL finds no GPU. The aarch64
// test run uses it where no emulated device can be had, so device discovery fails the way it would there.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <CL/cl_icd.h>

#include <cstring>

struct _cl_platform_id {
    cl_icd_dispatch *dispatch;  // first member: the loader dispatches through it
};

namespace {

_cl_platform_id gPlatform{nullptr};

cl_int CL_API_CALL GetPlatformInfo(cl_platform_id platform, cl_platform_info name, size_t size, void *value,
                                   size_t *sizeRet)
{
    if (platform != &gPlatform) return CL_INVALID_PLATFORM;
    const char *text = nullptr;
    switch (name) {
        case CL_PLATFORM_PROFILE: text = "FULL_PROFILE"; break;
        case CL_PLATFORM_VERSION: text = "OpenCL 1.2 no device"; break;
        case CL_PLATFORM_NAME: text = "No GPU"; break;
        case CL_PLATFORM_VENDOR: text = "none"; break;
        case CL_PLATFORM_EXTENSIONS: text = "cl_khr_icd"; break;
        case CL_PLATFORM_ICD_SUFFIX_KHR: text = "NOGPU"; break;
        default: return CL_INVALID_VALUE;
    }
    const size_t n = std::strlen(text) + 1;
    if (value != nullptr) {
        if (size < n) return CL_INVALID_VALUE;
        std::memcpy(value, text, n);
    }
    if (sizeRet != nullptr) *sizeRet = n;
    return CL_SUCCESS;
}

cl_int CL_API_CALL GetDeviceIDs(cl_platform_id platform, cl_device_type, cl_uint, cl_device_id *, cl_uint *numDevices)
{
    if (platform != &gPlatform) return CL_INVALID_PLATFORM;
    if (numDevices != nullptr) *numDevices = 0;
    return CL_DEVICE_NOT_FOUND;
}

cl_icd_dispatch MakeDispatch()
{
    cl_icd_dispatch d;
    std::memset(&d, 0, sizeof(d));  // every other call needs a device or a context, which never exist here
    d.clGetPlatformInfo = GetPlatformInfo;
    d.clGetDeviceIDs = GetDeviceIDs;
    return d;
}

cl_icd_dispatch gDispatch = MakeDispatch();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) cl_int CL_API_CALL clIcdGetPlatformIDsKHR(cl_uint numEntries,
                                                                               cl_platform_id *platforms,
                                                                               cl_uint *numPlatforms)
{
    if ((platforms == nullptr && numPlatforms == nullptr) || (platforms != nullptr && numEntries == 0)) {
        return CL_INVALID_VALUE;
    }
    gPlatform.dispatch = &gDispatch;
    if (platforms != nullptr) platforms[0] = &gPlatform;
    if (numPlatforms != nullptr) *numPlatforms = 1;
    return CL_SUCCESS;
}

// The loader finds the platform calls through this; it also checks the platform's extensions this way.
__attribute__((visibility("default"))) void *CL_API_CALL clGetExtensionFunctionAddress(const char *name)
{
    if (name == nullptr) return nullptr;
    if (std::strcmp(name, "clIcdGetPlatformIDsKHR") == 0) return reinterpret_cast<void *>(&clIcdGetPlatformIDsKHR);
    if (std::strcmp(name, "clGetPlatformInfo") == 0) return reinterpret_cast<void *>(&GetPlatformInfo);
    return nullptr;
}

}  // extern "C"
