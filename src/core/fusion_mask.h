// Fusion mask: the feathered weight map that decides how much of the restored face each pixel takes.
#ifndef QUELON_CORE_FUSION_MASK_H
#define QUELON_CORE_FUSION_MASK_H

#include <cstdint>

#include "quelon/quelon.h"

namespace quelon {

// What the mask task needs; filled by the face task, which keeps it alive until the task has finished.
struct FusionMskParam {
    uint8_t *mask;                               // faceW x faceH, filled here
    float *homgraphy;                            // face-region coordinates to network-output coordinates
    const vxa_algo_mem_allocator_t *allocator;   // for the temporary buffers
    int32_t srNetW;                              // network-output frame in which the mask is designed
    int32_t srNetH;
    int32_t faceW;                               // face region (the mask)
    int32_t faceH;
    float srFaceFusionFactor;
    uint8_t flag;                                // always 0
    int32_t srRectangularControl;                // 1 for the rectangular network
};

// Weight of the design square at distance d from its centre: 255 up to 120, then the fade, 0 past it.
uint8_t FusionFadeValue(int32_t d);

// The square design rule over a width x height frame (distances from the centre of a 512 square).
void FillSquareFusionDesign(uint8_t *dst, int32_t width, int32_t height);

// A rectangle of pixels [x0, x1) x [y0, y1).
struct PixelRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Bounding box of the nonzero bytes of a width x height design (empty when all are 0).
PixelRect NonzeroBounds(const uint8_t *design, int32_t width, int32_t height);

// A box that holds every nonzero pixel of any design of a srNetW x srNetH network-output frame: the square
// rule (in a frame of any size) and the rectangular design stretched onto the frame, for a caller that does not
// know which of the two the mask task builds.
PixelRect AnyFusionDesignBounds(int32_t srNetW, int32_t srNetH);

// Face-region pixels of a faceW x faceH mask that a warp through the matrix (face to network frame) can give a
// nonzero value from a design whose nonzero pixels lie in `design`, grown by `margin` pixels on every side and
// cut to the face. The whole face for a matrix that is not affine or not finite; empty for an empty design.
PixelRect FusionMaskBounds(const float *matrix, const PixelRect &design, int32_t faceW, int32_t faceH,
                           int32_t margin);

// Task body: GetFusionMsk with the record's fields; 0 or RC_Error.
int32_t TheadGetFusionMsk(const FusionMskParam *param);

// Designs the mask in the srNetW x srNetH network frame, warps it onto the faceW x faceH face region through
// the matrix (pixels mapping outside stay 0) and scales it by factor (limited to 0..255).
int32_t GetFusionMsk(uint8_t *mask, const float *matrix, const vxa_algo_mem_allocator_t *allocator, int32_t srNetW,
                     int32_t srNetH, int32_t faceW, int32_t faceH, uint8_t flag, float factor,
                     int32_t rectangularControl);

// The rectangular network's design: the 512 x 512 square rule in scratch, resized bilinearly into dst.
int32_t Smooth2DSmallRecMask(uint8_t *dst, int32_t srNetW, int32_t srNetH, uint8_t *scratch);

}  // namespace quelon

#endif
