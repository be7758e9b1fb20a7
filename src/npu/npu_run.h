// One network run on the NPU: input quantisation, the run through the adapter, classifier and dequantisation.
#ifndef QUELON_NPU_NPU_RUN_H
#define QUELON_NPU_NPU_RUN_H

#include <cstddef>
#include <cstdint>

#include "npu/npu_model.h"

namespace quelon {

// Square network: out (and diff = out - image, saturated) from image; 0 or -1. No face: out = image.
// imageBytes and outBytes are the sizes of image and of out (and diff): a run that needs more fails.
int32_t HandleProcessNPURGB(NpuModelHandle *algoHandle, uint8_t *out, int8_t *diff, const uint8_t *image,
                            FaceSrModelInfo modelInfo, float scaleFactor, size_t imageBytes, size_t outBytes);

// Rectangular network (netW x netH input); diff must be non-null but is not written. No face: out untouched.
// wroteOut, when given, tells whether the run wrote out (false on every path that did not).
int32_t HandleProcessNPURGBRectangular(NpuModelHandle *algoHandle, uint8_t *out, int8_t *diff,
                                       const uint8_t *image, FaceSrModelInfo modelInfo, int32_t netW,
                                       int32_t netH, float scaleFactor, size_t imageBytes, size_t outBytes,
                                       bool *wroteOut = nullptr);

// Bytes to quantised u16 with the input encoding; false when encodingRange is not at least 0.01.
bool NetPreProcess(uint16_t *dst, const uint8_t *src, size_t count, int32_t bitwidth, float encodingMin,
                   float encodingRange);

// Quantised u16 back to bytes: (q - zeroPoint) * step, clamped to 0..1, times 255, truncated.
void NetPostProcess(uint8_t *dst, const uint16_t *src, int32_t zeroPoint, size_t count, float step);
// Same, also writing diff = dst - image saturated to -128..127.
void NetPostProcessWithDiff(uint8_t *dst, int8_t *diff, const uint8_t *image, const uint16_t *src,
                            int32_t zeroPoint, size_t count, float step);

// The scale factor quantised for the square network's second input, clamped to 0..maxQ (at most 65535);
// unclamped, when given, receives the rounded value before the clamp.
uint16_t QuantizeScale(float scale, int32_t bitwidth, float encodingMin, float encodingRange,
                       float *unclamped = nullptr);

// The inner run steps: write the inputs, run, fetch the quantisation, classify and dequantise.
int32_t ipuProcessSrModelRun(NpuModelHandle *algoHandle, const uint16_t *pRgbU16, uint16_t quantizedScale,
                             uint8_t *out, int8_t *diff, const uint8_t *image, const FaceSrModelInfo &modelInfo);
int32_t ipuProcessSrModelRunRecNet(NpuModelHandle *algoHandle, const uint16_t *pRgbU16, uint8_t *out,
                                   const FaceSrModelInfo &modelInfo, bool *wroteOut = nullptr);

}  // namespace quelon

#endif
