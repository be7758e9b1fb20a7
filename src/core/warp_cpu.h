// CPU bilinear warp of one 8-bit channel through a 3 x 3 matrix mapping destination to source pixels.
#ifndef QUELON_CORE_WARP_CPU_H
#define QUELON_CORE_WARP_CPU_H

#include <cstdint>

namespace quelon {

// Writes the destination pixels that map inside the source; the others keep their bytes.
// Rows are as many bytes as the image is wide. 0, or RC_NullPointer for a missing buffer.
int32_t WarpImgDstWh(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                     int32_t srcHeight, const float *matrix);

// The same for the destination pixels [x0, x1) x [y0, y1) only (clipped to the destination); every other
// byte is left as it is. Each pixel gets exactly the value the whole warp gives it.
int32_t WarpImgDstWhRegion(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                           int32_t srcHeight, const float *matrix, int32_t x0, int32_t y0, int32_t x1, int32_t y1);

}  // namespace quelon

#endif
