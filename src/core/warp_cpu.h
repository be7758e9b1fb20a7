// CPU bilinear warp of one 8-bit channel through a 3 x 3 matrix mapping destination to source pixels.
#ifndef QUELON_CORE_WARP_CPU_H
#define QUELON_CORE_WARP_CPU_H

#include <cstdint>

namespace quelon {

// Writes the destination pixels that map inside the source; the others keep their bytes.
// Rows are as many bytes as the image is wide. 0, or RC_NullPointer for a missing buffer.
int32_t WarpImgDstWh(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                     int32_t srcHeight, const float *matrix);

}  // namespace quelon

#endif
