// Owned buffers from the caller's camera memory pool: every image buffer of the library comes from here.
#ifndef QUELON_MEMORY_MEM_POOL_H
#define QUELON_MEMORY_MEM_POOL_H

#include <cstddef>
#include <functional>
#include <memory>

#include "quelon/quelon.h"

namespace quelon {

// Deleter that returns a block to the pool with the tag and parameters of its allocation.
class MemPoolDeleter {
public:
    MemPoolDeleter() = default;
    MemPoolDeleter(const vxa_algo_mem_allocator_t *allocator, const char *tag, malloc_param_v1 *param)
        : allocator_(allocator), tag_(tag), param_(param) {}
    void operator()(void *addr) const
    {
        if (addr != nullptr && allocator_ != nullptr && allocator_->free != nullptr) {
            allocator_->free(addr, tag_, param_);
        }
    }

private:
    const vxa_algo_mem_allocator_t *allocator_ = nullptr;
    const char *tag_ = nullptr;
    malloc_param_v1 *param_ = nullptr;
};

template <typename T>
class MemPoolArrayDeleter : public MemPoolDeleter {
public:
    using MemPoolDeleter::MemPoolDeleter;
    void operator()(T *p) const { MemPoolDeleter::operator()(static_cast<void *>(p)); }
};

template <typename T>
using MemPoolUniquePtr = std::unique_ptr<T[], MemPoolArrayDeleter<T>>;

void LogMemPoolRejected(size_t size, const malloc_param_v1 *param, const vxa_algo_mem_allocator_t *allocator,
                        const char *tag);

// Takes size elements of T from the pool; empty when size is 0, the allocator is missing or the pool is out.
template <typename T>
MemPoolUniquePtr<T> MakeMemPoolUniquePtr(size_t size, const vxa_algo_mem_allocator_t *allocator, const char *tag,
                                         malloc_param_v1 *param)
{
    if (size == 0 || allocator == nullptr || allocator->malloc == nullptr) {
        LogMemPoolRejected(size, param, allocator, tag);
        return MemPoolUniquePtr<T>(nullptr, MemPoolArrayDeleter<T>());
    }
    if (size > static_cast<size_t>(-1) / sizeof(T)) {
        LogMemPoolRejected(size, param, allocator, tag);
        return MemPoolUniquePtr<T>(nullptr, MemPoolArrayDeleter<T>());
    }
    void *addr = allocator->malloc(size * sizeof(T), tag, param);
    return MemPoolUniquePtr<T>(static_cast<T *>(addr), MemPoolArrayDeleter<T>(allocator, tag, param));
}

}  // namespace quelon

#endif
