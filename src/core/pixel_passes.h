// Per-pixel passes of the face steps: RGB <-> RGBA packing, the mask factor and the blend; vector rows with C twins.
#ifndef QUELON_CORE_PIXEL_PASSES_H
#define QUELON_CORE_PIXEL_PASSES_H

#include <cstddef>
#include <cstdint>

namespace quelon {

// Every pixel's three bytes followed by alpha.
void RgbToRgba(uint8_t *rgba, const uint8_t *rgb, size_t pixels, uint8_t alpha);

// Every pixel's first three bytes; the fourth is dropped.
void RgbaToRgb(uint8_t *rgb, const uint8_t *rgba, size_t pixels);

// Mask bytes times factor in float32, truncated, limited to 0..255 (NaN products give 0).
void ScaleFusionMask(uint8_t *mask, size_t count, float factor);

// out = min((restored * m + photo * (255 - m)) >> 8, 255) per channel of count RGB pixels.
void BlendFaceRgb(uint8_t *out, const uint8_t *restored, const uint8_t *photo, const uint8_t *mask, size_t count);

// dst[i] = min(src[i], value) for count bytes; dst may be src.
void MinBytes(uint8_t *dst, const uint8_t *src, size_t count, uint8_t value);

}  // namespace quelon

#endif
