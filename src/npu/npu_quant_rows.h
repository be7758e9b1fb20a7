// Vector rows of the run path's quantisation passes; each has a portable C twin in npu_run.cpp.
#ifndef QUELON_NPU_NPU_QUANT_ROWS_H
#define QUELON_NPU_NPU_QUANT_ROWS_H

#include <cstddef>
#include <cstdint>

namespace quelon {

// Each does whole vectors from the start and returns how many elements it did; the caller's C twin does
// the rest. Input quantisation needs a fused multiply-subtract and does nothing on targets without one.
size_t PreProcessRowSimd(uint16_t *dst, const uint8_t *src, size_t count, float encodingMin, float maxQ,
                         float inv);
// dst = base + mul * src in u16, for quantisation tables that are exactly that line.
size_t PreProcessAffineRowSimd(uint16_t *dst, const uint8_t *src, size_t count, uint16_t base, uint16_t mul);
// Output dequantisation; zeroPoint within +-2^24.
size_t PostProcessRowSimd(uint8_t *dst, const uint16_t *src, size_t count, int32_t zeroPoint, float step);
size_t PostProcessDiffRowSimd(uint8_t *dst, int8_t *diff, const uint8_t *image, const uint16_t *src, size_t count,
                              int32_t zeroPoint, float step);
// Output dequantisation as the integer line min(((q -sat zeroPoint) * mul) >> shift, 255), shift 16..31;
// the caller checked that the line gives the float rule's byte for every u16.
size_t PostProcessFixedRowSimd(uint8_t *dst, const uint16_t *src, size_t count, uint16_t zeroPoint, uint16_t mul,
                               int shift);
size_t PostProcessFixedDiffRowSimd(uint8_t *dst, int8_t *diff, const uint8_t *image, const uint16_t *src,
                                   size_t count, uint16_t zeroPoint, uint16_t mul, int shift);

}  // namespace quelon

#endif
