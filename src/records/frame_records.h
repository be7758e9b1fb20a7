// Per-frame records handed by value to every face task: chosen faces, angle limits, blur and fusion settings.
#ifndef QUELON_RECORDS_FRAME_RECORDS_H
#define QUELON_RECORDS_FRAME_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "quelon/quelon.h"

namespace quelon {

// Most faces a frame works on.
constexpr int kMaxFaceNum = 50;

// netSize value of a slot chosen for the face network ("SR_FACE"); 0 marks an empty slot.
constexpr int32_t kNetTypeSrFace = 4;

// The faces chosen for this frame, slot i holding the face of chosen index i.
struct HpeFaceSelected {
    int32_t netSize[kMaxFaceNum];
    QuelonFaceInfo selectedFaceRects[kMaxFaceNum];
};

// Head-angle limits in degrees.
struct QuelonFaceAngle {
    float pitch;
    float yaw;
    float roll;
};

// Blur-test and output-smoothing settings.
struct FaceSrFaceBlurringInfos {
    int32_t reserved0;
    int32_t reserved1;
    float srFaceBlurringThresh;
    int32_t isBlur;
    float blur_sigmin;
    float blur_sigmax;
    int32_t resizedFaceSize;
};

// Network shape and blend settings.
struct FaceSrFaceFusionInfos {
    int32_t reserved0;
    int32_t reserved1;
    int32_t reserved2;
    float srFaceFusionFactor;
    int32_t srRectangularControl;
    int32_t srRectangularWidth;
    int32_t srRectangularHeight;
};

static_assert(sizeof(HpeFaceSelected) == kMaxFaceNum * 4 + kMaxFaceNum * 580, "HpeFaceSelected");
static_assert(offsetof(HpeFaceSelected, selectedFaceRects) == kMaxFaceNum * 4, "selectedFaceRects");
static_assert(sizeof(QuelonFaceAngle) == 12, "QuelonFaceAngle");
static_assert(sizeof(FaceSrFaceBlurringInfos) == 28, "FaceSrFaceBlurringInfos is seven words");
static_assert(offsetof(FaceSrFaceBlurringInfos, srFaceBlurringThresh) == 8, "third word");
static_assert(offsetof(FaceSrFaceBlurringInfos, resizedFaceSize) == 24, "seventh word");
static_assert(sizeof(FaceSrFaceFusionInfos) == 28, "FaceSrFaceFusionInfos is seven words");
static_assert(offsetof(FaceSrFaceFusionInfos, srFaceFusionFactor) == 12, "fourth word");
static_assert(offsetof(FaceSrFaceFusionInfos, srRectangularHeight) == 24, "seventh word");

}  // namespace quelon

#endif
