// Separable Gaussian blur of 8-bit grey images in 8.8 fixed point, with its kernel generator.
#ifndef QUELON_IMGPROC_GAUSS_FILTER_H
#define QUELON_IMGPROC_GAUSS_FILTER_H

#include <cstdint>

namespace quelon {

constexpr int32_t kGaussKernelBadParam = 257;
constexpr int32_t kGaussKernelNoMemory = 1024;
constexpr int32_t kGaussBadKernelSize = 511;

// Fills kSize taps summing to 256; 0, kGaussKernelBadParam or kGaussKernelNoMemory.
int32_t GenerateKernelU16(int32_t kSize, uint16_t *kernel, float sigma);

// Blurs src into dst (distinct buffers) with edge replication. 0 when filtered, -1 on failure (a routine
// that could not get its row scratch included), kGaussBadKernelSize when kSize is even or below 3 (the
// image is copied then).
int32_t GaussFilterGrayUcharOpt(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height, int32_t dstStride,
                                int32_t srcStride, int32_t kSize, float sigma);

// True when the kernel of kSize and sigma maps every pixel to itself, so that filtering copies: the caller then
// skips `calls` filter calls of that kernel, whose information lines are written here as those calls would.
// False (nothing logged) for any other kernel, an invalid kSize or a kernel that cannot be made.
bool SkipIdentityGaussFilter(int32_t kSize, float sigma, int32_t calls);

// Row-range routines behind GaussFilterGrayUcharOpt: each writes destination rows [first, end).
// The 3/5/7 routines expect every source row they touch to lie inside the image.
int32_t GaussFilterGrayUchar3x3Th(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                  int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t first,
                                  int32_t end);
int32_t GaussFilterGrayUchar5x5Th(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                  int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t first,
                                  int32_t end);
int32_t GaussFilterGrayUchar7x7Th(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                  int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t first,
                                  int32_t end);
int32_t GaussFilterGrayUcharBorderLines(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                        int32_t dstStride, int32_t srcStride, const uint16_t *kernel,
                                        int32_t kSize, int32_t first, int32_t end);
int32_t GaussFilterGrayUcharCommon(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                   int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t kSize);

}  // namespace quelon

#endif
