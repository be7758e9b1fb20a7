// Conversions between compact NV12 (W x H luma, then W x H/2 interleaved U,V) and packed 8-bit RGB.
#ifndef QUELON_CORE_COLOR_CONVERT_H
#define QUELON_CORE_COLOR_CONVERT_H

#include <cstdint>

namespace quelon {

// Both sizes must be even; an odd size is refused with an error line and nothing is written.
void NV12ToRGB(uint8_t *rgb, const uint8_t *nv12, uint16_t width, uint16_t height);
void RGBToNV12(uint8_t *nv12, const uint8_t *rgb, uint16_t width, uint16_t height);

}  // namespace quelon

#endif
