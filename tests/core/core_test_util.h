// Helpers of the per-face core tests: face records with the landmarks a test gives.
#ifndef QUELON_TESTS_CORE_CORE_TEST_UTIL_H
#define QUELON_TESTS_CORE_CORE_TEST_UTIL_H

#include <cstring>

#include "quelon/quelon.h"

namespace core_test {

inline QuelonFaceInfo MakeFace(float x1, float y1, float x2, float y2)
{
    QuelonFaceInfo f;
    std::memset(&f, 0, sizeof(f));
    f.ptLeftTop = {x1, y1};
    f.ptRightBottom = {x2, y2};
    return f;
}

inline QuelonFaceInfo WithLandmarks(QuelonFaceInfo f, const QuelonPoint (&p)[5])
{
    f.faceLM.ptLeftEye = p[0];
    f.faceLM.ptRightEye = p[1];
    f.faceLM.ptNoseTip = p[2];
    f.faceLM.ptLeftMouth = p[3];
    f.faceLM.ptRightMouth = p[4];
    return f;
}

}  // namespace core_test

#endif
