// The records the benchmarks hand the library: square faces and a whole-frame parameter record.
#ifndef QUELON_BENCH_RECORDS_H
#define QUELON_BENCH_RECORDS_H

#include <cstring>
#include <string>

#include "campool/campool.h"
#include "quelon/quelon.h"

// A square box with five credible landmarks inside it and level angles.
inline QuelonFaceInfo BenchFace(float x, float y, float w)
{
    QuelonFaceInfo f;
    std::memset(&f, 0, sizeof(f));
    f.ptLeftTop = {x, y};
    f.ptRightBottom = {x + w, y + w};
    f.faceLM.ptLeftEye = {x + 0.3f * w, y + 0.35f * w};
    f.faceLM.ptRightEye = {x + 0.7f * w, y + 0.35f * w};
    f.faceLM.ptNoseTip = {x + 0.5f * w, y + 0.55f * w};
    f.faceLM.ptLeftMouth = {x + 0.35f * w, y + 0.75f * w};
    f.faceLM.ptRightMouth = {x + 0.65f * w, y + 0.75f * w};
    return f;
}

// A frame record over unpadded planes: `count` faces from `faces`, each frame's geometry its own;
// `resize` sets the mode. `cfg`, the frames and the faces must outlive it.
inline QuelonParam BenchParam(const std::string &cfg, const campool::Nv12Frame &in, const campool::Nv12Frame &out,
                              QuelonFaceInfo *faces, int count, bool resize)
{
    QuelonParam p;
    std::memset(&p, 0, sizeof(p));
    p.allocator = campool::Allocator();
    p.configPath = cfg.c_str();
    p.width = in.width();
    p.height = in.height();
    p.stride = in.width();
    p.sliceHeight = in.height();
    p.zoomRatio = 1.0f;
    p.yuvImg = in.ibuf();
    p.faceRects.faceNum = count;
    p.faceRects.faces = faces;
    p.faceNum = count;
    p.tinyWidth = in.width() / 4;
    p.tinyHeight = in.height() / 4;
    p.timeStamp = "bench_";
    p.ResizeMode = resize ? 1 : 0;
    p.outWidth = out.width();
    p.outHeight = out.height();
    p.outStride = out.width();
    p.outSliceHeight = out.height();
    p.outImg = out.ibuf();
    return p;
}

#endif
