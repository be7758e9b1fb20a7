// Host stand-in of the camera memory pool: memfd-backed blocks, their camera buffers, counters and fault injection.
#ifndef CAMPOOL_CAMPOOL_H
#define CAMPOOL_CAMPOOL_H

#include <cstddef>
#include <cstdint>

#include "quelon/quelon.h"

namespace campool {

// The process-wide pool's allocator table (malloc, free, get_ibuf); thread-safe.
vxa_algo_mem_allocator_t *Allocator();

// Live counters of the process-wide pool.
struct Stats {
    size_t liveBlocks = 0;
    size_t liveBytes = 0;
    size_t peakBytes = 0;
    size_t mallocCalls = 0;
    size_t failedCalls = 0;  // injected failures included
};
Stats GetStats();
void ResetPeak();

// Fault injection: fail the nth malloc from now on (1 = the next one); 0 turns it off.
void FailNth(size_t n);
// Let n more mallocs succeed, then fail every one until ClearFaults().
void FailAfter(size_t n);
void ClearFaults();

// A block of pool memory owned by the caller (a test or a tool), with its camera buffer.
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
    malloc_param_v1 param_{0, 0};
};

// An NV12 frame in pool memory: luma rows `stride` apart, chroma at stride * sliceHeight.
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

#endif
