// Camera buffers as OpenCL memory: one imported buffer per pool, cached per context, sub-buffers and images over it.
#ifndef QUELON_GPU_CL_MEM_CACHE_H
#define QUELON_GPU_CL_MEM_CACHE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "gpu/cl_api.h"
#include "gpu/opencl_handle.h"
#include "quelon/quelon.h"

namespace quelon {

// Reference-counted owner of one cl_mem; the last owner releases it.
using SharedClMem = std::shared_ptr<std::remove_pointer_t<cl_mem>>;

// Takes over one reference of mem (null gives an empty handle).
SharedClMem MakeSharedClMem(cl_mem mem);

// Process-wide cache of imported pools: context -> share fd -> base buffer of the pool.
struct clMemCache {
    std::mutex mutex;
    std::map<cl_context, std::map<int32_t, SharedClMem>> contexts;

    // Number of cached bases of one context (0 when it has no entry).
    size_t CachedCount(cl_context context);
};

// The one cache of the process, made on first use.
clMemCache *GetClMemCache();

SharedClMem GetSharedPtrClMem(clMemCache *cache, vxa_ibuf *buffer, cl_context context, const CreateClMemFn &create);
SharedClMem GetSharedPtrClMemFromFD(clMemCache *cache, cl_context context, const CreateClMemFn &create, int32_t fd,
                                    void *baseAddr, size_t poolSize, size_t offset, size_t size);
// 2-D image over a buffer; stride in pixels.
SharedClMem GetImage2DSharedPtrClMem(const SharedClMem &buffer, uint32_t width, uint32_t height, uint32_t stride,
                                     cl_channel_order order, cl_channel_type type, cl_context context);
void ClearContext(clMemCache *cache, cl_context context);

// Bytes per pixel of a channel order and type as OpenCL defines them; 0 when unknown.
size_t ClImagePixelBytes(cl_channel_order order, cl_channel_type type);

}  // namespace quelon

#endif
