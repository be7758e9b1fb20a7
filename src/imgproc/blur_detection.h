// No-reference blur score of a face: block SSIM between the gradients of the face and of its re-blurred copy.
#ifndef QUELON_IMGPROC_BLUR_DETECTION_H
#define QUELON_IMGPROC_BLUR_DETECTION_H

#include <cstdint>

#include "base/image_view.h"
#include "quelon/quelon.h"

namespace quelon {

// True when the face (x, y, w, h in pixels of the luma plane) scores at most threshold; a rectangle reaching
// past the plane's right or lower edge is cut to it. False when it is sharp or any step fails. The score goes
// to *score (when not null).
bool ImageBlurringDetection(const ImagePlane &luma, const vxa_algo_mem_allocator_t *allocator, int32_t x, int32_t y,
                            int32_t w, int32_t h, int32_t workSize, bool halfSize, float threshold, float *score);

// 1 - mean block SSIM of two gradient images split into blocks x blocks; 0 or -1.
int32_t GetBlockSsim(const uint8_t *gradA, const uint8_t *gradB, int32_t width, int32_t height, int32_t blocks,
                     float *score, const vxa_algo_mem_allocator_t *allocator);

// Copies a cutW x cutH cut at (x, y) of a tightly packed srcW x srcH image into dst; 0 or -1.
int32_t CutImgGray(const uint8_t *src, uint8_t *dst, int32_t x, int32_t y, int32_t cutW, int32_t cutH,
                   int32_t srcW, int32_t srcH);

// Mean SSIM of the whole 7 x 7 windows of two tightly packed blocks (0 when a side is below 7).
void CalcBlockSsim(const uint8_t *blockA, const uint8_t *blockB, int32_t width, int32_t height, float *ssim);

// Gradient magnitude (min(|Gx|,255) + min(|Gy|,255)) >> 1 of the interior pixels; the border is not written.
void SobelMagnitude(const uint8_t *src, uint8_t *dst, int32_t width, int32_t height);

}  // namespace quelon

#endif
