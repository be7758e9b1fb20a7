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
