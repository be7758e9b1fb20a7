// Alignment warp between the network frame and the expanded face: least-squares affine fit and 3 x 3 inverse.
#ifndef QUELON_CORE_ALIGN_MATRIX_H
#define QUELON_CORE_ALIGN_MATRIX_H

#include <cstdint>

#include "quelon/quelon.h"

namespace quelon {

constexpr int32_t kFaceNetType = 4;  // the face network, the only one with a template (512 x 512 frame)
constexpr int32_t kLandmarkCount = 5;

// The template landmarks of the 512 x 512 network frame, in the order of QuelonFaceLandmarks.
extern const QuelonPoint kFaceTemplate512[kLandmarkCount];

// Writes the row-major 3 x 3 matrix mapping network-frame pixels to expanded-face pixels (face at
// startX, startY of the image). rectangularFlag 1 adapts the template to the 256 x 384 input frame
// (isUnWarp 0) or the 512 x 768 output frame (isUnWarp nonzero). 0 on success; RC_NullPointer for a null
// output; RC_Error when the landmarks admit no fit (the output is then [0 0 0; 0 0 0; 0 0 1]).
int32_t GetWarpMatix(float *matrix, const QuelonFaceLandmarks &landmarks, int32_t startX, int32_t startY,
                     int32_t netType, int32_t rectangularFlag, int32_t isUnWarp);

// 0, or -1 when m is singular (inverse left unchanged).
int32_t DoInvert3x3Float(float *inverse, const float *m);

// Least-squares affine (a..f) with to ~ (a x + b y + c, d x + e y + f) of from; 0 or -1.
int32_t FitAffineLeastSquares(const QuelonPoint *from, const QuelonPoint *to, int32_t count, double *coef);

// Gaussian elimination of the row-major n x n system a x = r (a and r are overwritten); 0 or -1.
int32_t SolveLinearSystem(double *a, double *r, double *x, int32_t n);

}  // namespace quelon

#endif
