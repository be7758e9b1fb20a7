// Resizing of packed 8-bit images with 1 or 3 channels: bilinear in 11-bit fixed point, or area averaging.
#ifndef QUELON_IMGPROC_RESIZE_H
#define QUELON_IMGPROC_RESIZE_H

#include <cstdint>

namespace quelon {

enum ResizeMethod : int32_t { kResizeLinear = 0, kResizeArea = 1 };

// Copies on equal sizes, else resizes with the method. 0 on success, -1 on failure.
int32_t ResizeImg(const uint8_t *src, uint8_t *dst, int32_t channels, int32_t srcWidth, int32_t srcHeight,
                  int32_t dstWidth, int32_t dstHeight, int32_t method);

// The two methods behind ResizeImg; sizes must be positive and channels 1 or 3.
int32_t ResizeLinear(const uint8_t *src, uint8_t *dst, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                     int32_t dstHeight, int32_t channels);
int32_t ResizeArea(const uint8_t *src, uint8_t *dst, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                   int32_t dstHeight, int32_t channels);

// One entry of an area table: destination index, source index (both times channels) and weight.
struct ResizeAreaEntry {
    int32_t di;
    int32_t si;
    float alpha;
};

// Builds one axis of the area tables into tab (nullptr only counts); returns the entry count.
int32_t ComputeResizeAreaTab(int32_t srcSize, int32_t dstSize, int32_t channels, double scale,
                             ResizeAreaEntry *tab);

}  // namespace quelon

#endif
