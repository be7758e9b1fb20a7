// Camera buffers as OpenCL memory: zero-copy import of pools, sub-buffers per camera buffer, images over buffers.
#include "gpu/cl_mem_cache.h"

#include <cstdint>
#include <new>

#include "diag/log.h"
#include "diag/time_scope.h"

namespace quelon {

// Imports camera memory pools as OpenCL buffers through a function the caller supplies, and hands
// out parts of them. The path runs from a buffer's fd and offset to the pool's base, found in the
// cache or created, then to a sub-buffer when the offset is not zero; an image can be laid over
// the result. Handles are reference-counted and an empty one reports failure. The mutex guards the
// maps only, so imports, sub-buffer creation and releases happen outside it.
SharedClMem MakeSharedClMem(cl_mem mem)
{
    if (mem == nullptr) return SharedClMem();
    try {
        return SharedClMem(mem, [](cl_mem m) { clReleaseMemObject(m); });
    } catch (const std::bad_alloc &) {
        // The shared pointer's constructor has run the deleter already.
        return SharedClMem();
    }
}

size_t clMemCache::CachedCount(cl_context context)
{
    std::lock_guard<std::mutex> lock(mutex);
    // find is used because operator[] would add an empty entry for a context that was merely asked
    // about.
    auto it = contexts.find(context);
    return it == contexts.end() ? 0 : it->second.size();
}

clMemCache *GetClMemCache()
{
    static clMemCache cache;
    return &cache;
}

SharedClMem GetSharedPtrClMem(clMemCache *cache, vxa_ibuf *buffer, cl_context context, const CreateClMemFn &create)
{
    // Every slot used below is checked before the first call, so a partly filled buffer is refused
    // as a whole.
    if (buffer == nullptr || buffer->getShareFD == nullptr || buffer->getOffset == nullptr ||
        buffer->getSize == nullptr || buffer->getPoolSize == nullptr || buffer->getAddr == nullptr) {
        QLOGE("camera buffer %p has missing slots", static_cast<void *>(buffer));
        return SharedClMem();
    }
    int32_t fd = buffer->getShareFD(buffer);
    uint32_t offset = buffer->getOffset(buffer);
    uint32_t size = buffer->getSize(buffer);
    uint32_t poolSize = buffer->getPoolSize(buffer);
    auto *addr = static_cast<uint8_t *>(buffer->getAddr(buffer));
    // The import needs the start of the pool, so the offset is taken back off the buffer's
    // address: address 0x5000 at offset 0x1000 gives base 0x4000.
    return GetSharedPtrClMemFromFD(cache, context, create, fd, addr - offset, poolSize, offset, size);
}

SharedClMem GetSharedPtrClMemFromFD(clMemCache *cache, cl_context context, const CreateClMemFn &create, int32_t fd,
                                    void *baseAddr, size_t poolSize, size_t offset, size_t size)
{
    static const char *const kFn = "GetSharedPtrClMemFromFD";
    if (cache == nullptr || !create) {
        QLOG_AS(kLogError, kFn, "cache = %p or create function missing", static_cast<void *>(cache));
        return SharedClMem();
    }
    SharedClMem base;
    try {
        std::lock_guard<std::mutex> lock(cache->mutex);
        auto &inner = cache->contexts[context];
        auto it = inner.find(fd);
        // Copying the handle under the lock takes a reference, so the base survives even if
        // another thread clears the context right after the unlock.
        if (it != inner.end()) base = it->second;
    } catch (const std::bad_alloc &) {
        return SharedClMem();
    }
    bool isNew = false;
    // The lock is not held during the import, so two threads that miss on the same fd can each
    // create a base. The later store then replaces the earlier one, which lives on through its
    // sub-buffers.
    if (!base) {
        base = MakeSharedClMem(create(context, baseAddr, fd, poolSize));
        isNew = true;
    }
    if (!base) {
        QLOG_AS(kLogError, kFn, "create cl_mem failed! baseClMem = %p, mContext = %p, fd = %d, ptr = %p, bufSize = %d",
                nullptr, static_cast<void *>(context), fd, baseAddr, static_cast<int>(size));
        return SharedClMem();
    }
    // Here the handle spans the whole pool, not just size bytes, and a newly made base goes to the
    // caller without being stored in the cache.
    if (offset == 0) return base;

    // Origin and size are in bytes relative to the base. OpenCL refuses an origin that does not
    // meet the device's base address alignment, which ends in the failure branch below.
    cl_buffer_region region{offset, size};
    cl_int status = CL_SUCCESS;
    cl_mem sub = nullptr;
    {
        AlgoTimeScope scope("clCreateSubBuffer");
        sub = clCreateSubBuffer(base.get(), CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &region, &status);
        if (sub != nullptr && status == CL_SUCCESS) scope.Done();
    }
    if (sub == nullptr || status != CL_SUCCESS) {
        QLOG_AS(kLogError, kFn, "clImportMemoryARM failed! subClMem = %p, status = %s, mContext = %p",
                static_cast<void *>(sub), ClStatusName(status), static_cast<void *>(context));
        if (sub != nullptr) clReleaseMemObject(sub);
        return SharedClMem();
    }
    SharedClMem result = MakeSharedClMem(sub);
    if (!result) return SharedClMem();
    // A new base is stored only after its sub-buffer was made, so a failed request leaves the
    // cached bases as they were.
    if (isNew) {
        SharedClMem replaced;  // released after the lock is dropped
        try {
            std::lock_guard<std::mutex> lock(cache->mutex);
            SharedClMem &slot = cache->contexts[context][fd];
            replaced = std::move(slot);
            slot = base;
        } catch (const std::bad_alloc &) {
            // Not cached: the sub-buffer keeps its parent alive on its own.
        }
    }
    return result;
}

size_t ClImagePixelBytes(cl_channel_order order, cl_channel_type type)
{
    // The size is channels times bytes per channel: CL_RGBA with CL_HALF_FLOAT gives 4 * 2 = 8.
    // Packed types ignore the channel count, so CL_RGB with CL_UNORM_SHORT_565 gives 2, not 3
    // times something.
    size_t channels = 0;
    switch (order) {
    case CL_R:
    case CL_A:
    case CL_INTENSITY:
    case CL_LUMINANCE:
        channels = 1;
        break;
    case CL_RG:
    case CL_RA:
    case CL_Rx:
        channels = 2;
        break;
    case CL_RGB:
    case CL_RGx:
        channels = 3;
        break;
    case CL_RGBA:
    case CL_RGBx:
    case CL_BGRA:
    case CL_ARGB:
        channels = 4;
        break;
    default:
        return 0;
    }
    switch (type) {
    case CL_SNORM_INT8:
    case CL_UNORM_INT8:
    case CL_SIGNED_INT8:
    case CL_UNSIGNED_INT8:
        return channels;
    case CL_SNORM_INT16:
    case CL_UNORM_INT16:
    case CL_SIGNED_INT16:
    case CL_UNSIGNED_INT16:
    case CL_HALF_FLOAT:
        return channels * 2;
    case CL_SIGNED_INT32:
    case CL_UNSIGNED_INT32:
    case CL_FLOAT:
        return channels * 4;
    case CL_UNORM_SHORT_565:
    case CL_UNORM_SHORT_555:
        return 2;  // packed formats: the whole pixel
    case CL_UNORM_INT_101010:
        return 4;
    default:
        return 0;
    }
}

SharedClMem GetImage2DSharedPtrClMem(const SharedClMem &buffer, uint32_t width, uint32_t height, uint32_t stride,
                                     cl_channel_order order, cl_channel_type type, cl_context context)
{
    if (!buffer) {
        QLOGE("shardPtrClMem is NULL");
        return SharedClMem();
    }
    if (context == nullptr) {
        QLOGE("context is NULL");
        return SharedClMem();
    }
    // OpenCL wants the pitch in bytes: a stride of 640 pixels of CL_RGBA and CL_UNORM_INT8 gives
    // 2560. An unknown format gives 0 and is left to clCreateImage to judge.
    size_t rowPitch = ClImagePixelBytes(order, type) * stride;
    cl_image_format format{order, type};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_depth = 0;
    desc.image_array_size = 0;
    desc.image_row_pitch = rowPitch;
    desc.image_slice_pitch = 0;
    desc.num_mip_levels = 0;
    desc.num_samples = 0;
    // The image uses the buffer's storage instead of a copy, so the pitch must match how the rows
    // really lie in that buffer.
    desc.buffer = buffer.get();
    cl_int status = CL_SUCCESS;
    cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &status);
    if (image == nullptr || status != CL_SUCCESS) {
        QLOGE("clCreateImage failed! status = %s, width = %u, height = %u, stride = %u, row_pitch = %u, "
              "slice_pitch = %u ",
              ClStatusName(status), width, height, stride, static_cast<unsigned>(rowPitch), 0u);
        if (image != nullptr) clReleaseMemObject(image);
        return SharedClMem();
    }
    return MakeSharedClMem(image);
}

void ClearContext(clMemCache *cache, cl_context context)
{
    if (cache == nullptr) return;
    std::map<int32_t, SharedClMem> dropped;  // released after the lock is dropped
    try {
        std::lock_guard<std::mutex> lock(cache->mutex);
        // Swapping empties the context's map in one step but keeps its entry. Only adding a
        // missing entry can run out of memory, and then there was nothing to drop.
        dropped.swap(cache->contexts[context]);
    } catch (const std::bad_alloc &) {
    }
}

}  // namespace quelon
