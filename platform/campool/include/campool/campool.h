// Host stand-in of the camera memory pool: memfd-backed blocks, their camera buffers, counters and fault injection.
#ifndef CAMPOOL_CAMPOOL_H
#define CAMPOOL_CAMPOOL_H

#include <cstddef>
#include <cstdint>

#include "quelon/quelon.h"

// Exported whatever the visibility default of the code that includes this.
#pragma GCC visibility push(default)

namespace campool {

// The process-wide pool's allocator table (malloc, free, get_ibuf); thread-safe. Blocks are 4096-aligned
// ranges of memfd pools, each handed out filled with a pattern of its own (no zero byte), as a camera
// pool holds what its last user left; malloc of 0 or of more than a 32-bit size returns null; free of an
// address that is not a live block's start is logged and ignored; get_ibuf answers for every byte of a
// block.
vxa_algo_mem_allocator_t *Allocator();

// Live counters of the process-wide pool.
struct Stats {
    size_t liveBlocks = 0;
    size_t liveBytes = 0;
    size_t peakBytes = 0;
    size_t mallocCalls = 0;
    size_t failedCalls = 0;  // injected failures included
    size_t badFrees = 0;         // free of an address that is not a live block's start
    size_t mismatchedFrees = 0;  // free with another tag or parameter pointer than its malloc
    size_t flushCalls = 0;       // flushCache calls on any camera buffer
    size_t invalidateCalls = 0;  // invalidateCache calls on any camera buffer
};
Stats GetStats();
// flushCache and invalidateCache calls on the camera buffer of the live block holding addr (zeros when
// none holds it).
struct CacheCalls {
    size_t flushes = 0;
    size_t invalidates = 0;
};
CacheCalls BufferCacheCalls(const void *addr);
void ResetPeak();
// Gives back the pages of every empty pool now; fds and mappings stay. Empty pools also give theirs
// back by themselves once together they would keep more than 256 MiB.
void Trim();

// Fault injection: fail the nth malloc from now on (1 = the next one), once; 0 turns it off.
// Arming one kind of fault disarms the other.
void FailNth(size_t n);
// Let n more mallocs succeed, then fail every one until ClearFaults().
void FailAfter(size_t n);
void ClearFaults();

// A zero-filled block of pool memory owned by the caller (a test or a tool), with its camera buffer.
class PoolBuffer {
public:
    PoolBuffer() = default;
    explicit PoolBuffer(size_t bytes, const char *tag = "PoolBuffer");
    ~PoolBuffer();
    PoolBuffer(PoolBuffer &&other) noexcept;
    PoolBuffer &operator=(PoolBuffer &&other) noexcept;
    PoolBuffer(const PoolBuffer &) = delete;
    PoolBuffer &operator=(const PoolBuffer &) = delete;

    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    vxa_ibuf *ibuf() const;
    explicit operator bool() const { return data_ != nullptr; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    const char *tag_ = nullptr;
};

// A zero-filled NV12 frame in pool memory: luma rows `stride` apart, chroma at stride * sliceHeight,
// (height + 1) / 2 chroma rows. Empty for a geometry whose rows do not fit (stride < even width).
class Nv12Frame {
public:
    Nv12Frame() = default;
    Nv12Frame(int width, int height, int stride, int sliceHeight);
    explicit operator bool() const { return static_cast<bool>(buf_); }

    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return stride_; }
    int sliceHeight() const { return sliceHeight_; }
    uint8_t *y() const { return buf_.data(); }
    uint8_t *uv() const { return buf_.data() + static_cast<size_t>(stride_) * sliceHeight_; }
    size_t size() const { return buf_.size(); }
    vxa_ibuf *ibuf() const { return buf_.ibuf(); }

private:
    PoolBuffer buf_;
    int width_ = 0, height_ = 0, stride_ = 0, sliceHeight_ = 0;
};

}  // namespace campool

#pragma GCC visibility pop

#endif
