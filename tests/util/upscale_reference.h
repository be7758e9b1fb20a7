// The frame upscaling rule evaluated in plain C++ from the coefficient table, for exact comparisons.
#ifndef QUELON_TESTS_UTIL_UPSCALE_REFERENCE_H
#define QUELON_TESTS_UTIL_UPSCALE_REFERENCE_H

#include <cstddef>
#include <cstdint>

namespace quelon_test {

// Q20 step of one axis, as the upscaling computes it from the two sizes.
int32_t UpscaleStep(int32_t srcSize, int32_t dstSize);

// One plane of `channels` interleaved 8-bit channels (1 luma, 2 chroma; no other count): every output sample from the 4 x 4
// source samples around its centre mapped into the source and rounded to eighths, weighted with the table
// record of its two phases, rounded from Q12 and limited to 0 ... 255; edge samples repeat. Sizes are in
// samples (chroma: pairs), pitches in bytes. Only the dstWidth x dstHeight samples are written.
void UpscalePlaneReference(const uint8_t *src, int32_t srcWidth, int32_t srcHeight, size_t srcPitch,
                           uint8_t *dst, int32_t dstWidth, int32_t dstHeight, size_t dstPitch, int channels,
                           int32_t stepX, int32_t stepY);

// A whole NV12 frame: luma, then chroma (half the sizes, truncated) with the steps of the luma.
void UpscaleNv12Reference(const uint8_t *src, int32_t srcWidth, int32_t srcHeight, size_t srcStride,
                          size_t srcUVOffset, uint8_t *dst, int32_t dstWidth, int32_t dstHeight, size_t dstStride,
                          size_t dstUVOffset);

}  // namespace quelon_test

#endif
