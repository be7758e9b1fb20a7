// The frame record the benchmarks hand the library, built with the host records of campool.
#ifndef QUELON_BENCH_RECORDS_H
#define QUELON_BENCH_RECORDS_H

#include <string>

#include "campool/campool.h"
#include "campool/records.h"
#include "quelon/quelon.h"

// A frame record with `count` faces from `faces`; `resize` sets the mode. `cfg`, the frames and the faces
// must outlive it.
inline QuelonParam BenchParam(const std::string &cfg, const campool::Nv12Frame &in, const campool::Nv12Frame &out,
                              QuelonFaceInfo *faces, int count, bool resize)
{
    QuelonParam p = campool::FrameParam(in, out);
    p.configPath = cfg.c_str();
    campool::SetFaces(&p, faces, count);
    p.timeStamp = "bench_";
    p.ResizeMode = resize ? 1 : 0;
    return p;
}

#endif
