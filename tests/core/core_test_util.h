// Helpers of the per-face core tests: a core bound to a pool frame, face records.
#ifndef QUELON_TESTS_CORE_CORE_TEST_UTIL_H
#define QUELON_TESTS_CORE_CORE_TEST_UTIL_H

#include <cstring>

#include "campool/campool.h"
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

// A process record over two pool frames, as the driver hands it to the core.
inline QuelonParam MakeParam(const campool::Nv12Frame &in, const campool::Nv12Frame &out)
{
    QuelonParam p;
    std::memset(&p, 0, sizeof(p));
    p.allocator = campool::Allocator();
    p.width = in.width();
    p.height = in.height();
    p.stride = in.stride();
    p.sliceHeight = in.sliceHeight();
    p.yuvImg = in.ibuf();
    p.outImg = out.ibuf();
    p.outWidth = out.width();
    p.outHeight = out.height();
    p.outStride = out.stride();
    p.outSliceHeight = out.sliceHeight();
    return p;
}

}  // namespace core_test

#endif
