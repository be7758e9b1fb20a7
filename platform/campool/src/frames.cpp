// Caller-owned pool blocks and NV12 frames for tests and tools.
#include <cstdio>
#include <cstring>
#include <utility>

#include "campool/campool.h"

namespace campool {

namespace {
// Static, so the pointer handed to free is the one handed to malloc even after a move.
malloc_param_v1 gBufferParam = {0, 0};
}  // namespace

PoolBuffer::PoolBuffer(size_t bytes, const char *tag) : tag_(tag)
{
    void *p = Allocator()->malloc(bytes, tag, &gBufferParam);
    if (p == nullptr) return;
    data_ = static_cast<uint8_t *>(p);
    size_ = bytes;
    std::memset(data_, 0, size_);
}

PoolBuffer::~PoolBuffer()
{
    if (data_ != nullptr) Allocator()->free(data_, tag_, &gBufferParam);
}

PoolBuffer::PoolBuffer(PoolBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), tag_(other.tag_)
{
}

PoolBuffer &PoolBuffer::operator=(PoolBuffer &&other) noexcept
{
    if (this != &other) {
        if (data_ != nullptr) Allocator()->free(data_, tag_, &gBufferParam);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        tag_ = other.tag_;
    }
    return *this;
}

vxa_ibuf *PoolBuffer::ibuf() const
{
    return data_ != nullptr ? Allocator()->get_ibuf(data_) : nullptr;
}

Nv12Frame::Nv12Frame(int width, int height, int stride, int sliceHeight)
{
    // A chroma row holds width rounded up to even bytes; it must fit in one stride.
    long evenWidth = (static_cast<long>(width) + 1) & ~1L;
    if (width <= 0 || height <= 0 || stride < evenWidth || sliceHeight < height) {
        std::fprintf(stderr, "campool: NV12 geometry %dx%d stride %d sliceHeight %d refused\n", width, height,
                     stride, sliceHeight);
        return;
    }
    size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(sliceHeight) +
                   static_cast<size_t>(stride) * static_cast<size_t>((height + 1) / 2);
    PoolBuffer buf(bytes, "Nv12Frame");
    if (!buf) return;
    buf_ = std::move(buf);
    width_ = width;
    height_ = height;
    stride_ = stride;
    sliceHeight_ = sliceHeight;
}

}  // namespace campool
