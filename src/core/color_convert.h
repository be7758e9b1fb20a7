// Conversions between compact NV12 (W x H luma, then W x H/2 interleaved U,V) and packed 8-bit RGB.
#ifndef QUELON_CORE_COLOR_CONVERT_H
#define QUELON_CORE_COLOR_CONVERT_H

#include <cstdint>

namespace quelon {

// Both sizes must be even; an odd size is refused with an error line and nothing is written.
void NV12ToRGB(uint8_t *rgb, const uint8_t *nv12, uint16_t width, uint16_t height);
void RGBToNV12(uint8_t *nv12, const uint8_t *rgb, uint16_t width, uint16_t height);

// The row steps of the two, for frames whose rows lie apart (width even): two luma rows and their chroma row
// into two packed RGB rows, and one packed RGB row into its luma row and, when uv is not null, the chroma row
// that a block's top-left pixel gives.
void NV12RowsToRGB(const uint8_t *y0, const uint8_t *y1, const uint8_t *uv, uint8_t *rgb0, uint8_t *rgb1,
                   uint16_t width);
void RGBRowToNV12(const uint8_t *rgb, uint8_t *y, uint8_t *uv, uint16_t width);

}  // namespace quelon

#endif
