// memcpy_s and memset_s with their result codes.
#include "memory/safe_mem.h"

#include <cstdint>
#include <cstring>

namespace quelon {

namespace {

// Treats both blocks as half-open ranges, so touching blocks don't count: s = 100, d = 104, count
// = 4 gives 104 > 104, false.
bool Overlaps(const void *dest, const void *src, size_t count)
{
    auto d = reinterpret_cast<uintptr_t>(dest);
    auto s = reinterpret_cast<uintptr_t>(src);
    return (s < d) ? (s + count > d) : (d + count > s);
}

}  // namespace

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (count != 0 && destMax <= kSafeMemMax && dest != nullptr && src != nullptr && count <= destMax &&
        (dest == src ? false : !Overlaps(dest, src, count))) {
        std::memcpy(dest, src, count);
        return kSafeMemOk;
    }
    // Capacity is judged before the pointers because the clearing fills below use destMax as their
    // length.
    if (destMax == 0 || destMax > kSafeMemMax) {
        return kSafeMemBadCapacity;
    }
    if (dest != nullptr && src != nullptr) {
        if (count > destMax) {
            std::memset(dest, 0, destMax);
            return kSafeMemTooBig;
        }
        // Must come before the overlap test, which would find equal pointers with a nonzero count
        // overlapping and clear the data.
        if (dest == src) {
            return kSafeMemOk;
        }
        if (count != 0 && Overlaps(dest, src, count)) {
            std::memset(dest, 0, destMax);
            return kSafeMemOverlapCleared;
        }
        // Reached only with count 0, since a nonzero copy without overlap has already returned
        // above.
        return kSafeMemOk;
    }
    if (dest != nullptr) {
        std::memset(dest, 0, destMax);
        return kSafeMemNullSrcCleared;
    }
    return kSafeMemNullPtr;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    // A zero count with a valid dest succeeds here even when destMax is 0.
    if (destMax <= kSafeMemMax && dest != nullptr && count <= destMax) {
        std::memset(dest, c, count);
        return kSafeMemOk;
    }
    if (destMax == 0 || destMax > kSafeMemMax) {
        return kSafeMemBadCapacity;
    }
    if (dest == nullptr) {
        return kSafeMemNullPtr;
    }
    // Only count > destMax is left, so the fill stops at the capacity.
    std::memset(dest, c, destMax);
    return kSafeMemTooBig;
}

}  // namespace quelon
