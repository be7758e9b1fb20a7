// Bounds-checked copy and fill: every copy and clear of a sized buffer goes through these.
#ifndef QUELON_MEMORY_SAFE_MEM_H
#define QUELON_MEMORY_SAFE_MEM_H

#include <cstddef>

namespace quelon {

constexpr size_t kSafeMemMax = 0x7fffffff;

enum SafeMemResult : int {
    kSafeMemOk = 0,
    kSafeMemNullPtr = 22,         // nothing written
    kSafeMemBadCapacity = 34,     // nothing written
    kSafeMemNullSrcCleared = 150, // destination cleared
    kSafeMemTooBig = 162,         // cleared (copy) or filled to capacity (fill)
    kSafeMemOverlapCleared = 182, // destination cleared
};

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);

}  // namespace quelon

#endif
