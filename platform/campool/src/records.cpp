// Parameter and face records over host frames, and configuration files with some keys replaced.
#include "campool/records.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace campool {

// Zeroing the record first leaves every field not set here, or by SetFrames, at zero. The tiny
// size is a quarter of the input, rounded down but at least 1: 1920x1080 gives 480x270, and a
// width of 3 gives 1, not 0.
QuelonParam FrameParam(const Nv12Frame &in, const Nv12Frame &out)
{
    QuelonParam p;
    std::memset(&p, 0, sizeof(p));
    p.allocator = Allocator();
    p.zoomRatio = 1.0f;
    SetFrames(&p, in, out);
    p.tinyWidth = std::max(1, in.width() / 4);
    p.tinyHeight = std::max(1, in.height() / 4);
    return p;
}

// Also usable alone to point an existing record at other frames; the allocator, zoom ratio and
// tiny size stay as they were.
void SetFrames(QuelonParam *p, const Nv12Frame &in, const Nv12Frame &out)
{
    p->width = in.width();
    p->height = in.height();
    p->stride = in.stride();
    p->sliceHeight = in.sliceHeight();
    p->yuvImg = in.ibuf();
    p->outWidth = out.width();
    p->outHeight = out.height();
    p->outStride = out.stride();
    p->outSliceHeight = out.sliceHeight();
    p->outImg = out.ibuf();
}

// The array is stored by pointer, so it must outlive the record's use. With count 0,
// faceRects.faceNum is 0 while the outer faceNum is still 1.
void SetFaces(QuelonParam *p, QuelonFaceInfo *faces, int count)
{
    p->faceRects.faceNum = count;
    p->faceRects.faces = faces;
    p->faceNum = count > 0 ? count : 1;
}

// Landmarks sit at fixed fractions of the box. For x=100, y=200, w=100, h=200 the eyes land at
// (130, 270) and (170, 270), the nose at (150, 310).
QuelonFaceInfo FaceRecord(float x, float y, float w, float h)
{
    QuelonFaceInfo f;
    std::memset(&f, 0, sizeof(f));
    f.ptLeftTop = {x, y};
    f.ptRightBottom = {x + w, y + h};
    f.faceLM.ptLeftEye = {x + 0.3f * w, y + 0.35f * h};
    f.faceLM.ptRightEye = {x + 0.7f * w, y + 0.35f * h};
    f.faceLM.ptNoseTip = {x + 0.5f * w, y + 0.55f * h};
    f.faceLM.ptLeftMouth = {x + 0.35f * w, y + 0.75f * h};
    f.faceLM.ptRightMouth = {x + 0.65f * w, y + 0.75f * h};
    return f;
}

bool WriteConfig(const std::string &from, const std::string &to, const std::map<std::string, std::string> &keys,
                 std::string *error)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        *error = "cannot read the configuration " + from;
        return false;
    }
    std::string xml(std::istreambuf_iterator<char>(in), {});
    // The library takes a relative model path from the configuration's folder: the copy, elsewhere, names
    // that folder absolutely.
    std::map<std::string, std::string> all = keys;
    // A modelNamePath given by the caller wins and is written as it stands.
    if (all.count("modelNamePath") == 0) {
        const std::string open = "<modelNamePath>", close = "</modelNamePath>";
        const size_t a = xml.find(open);
        const size_t b = a == std::string::npos ? a : xml.find(close, a);
        const std::string models = b == std::string::npos ? "" : xml.substr(a + open.size(), b - a - open.size());
        if (!models.empty() && models[0] != '/') {
            const size_t slash = from.rfind('/');
            const std::string folder = slash == std::string::npos ? "." : from.substr(0, slash);
            std::error_code ec;
            const std::filesystem::path abs = std::filesystem::absolute(folder, ec);
            // "models/m.bin" in /data/cfg/a.xml becomes "/data/cfg/models/m.bin".
            all["modelNamePath"] = (ec ? folder : abs.string()) + "/" + models;
        }
    }
    for (const auto &kv : all) {
        const std::string open = "<" + kv.first + ">", close = "</" + kv.first + ">";
        const size_t a = xml.find(open);
        const size_t b = a == std::string::npos ? a : xml.find(close, a);
        // The output is opened only after this loop, so a missing key leaves the target file
        // untouched.
        if (b == std::string::npos) {
            *error = "no key " + kv.first + " in " + from;
            return false;
        }
        xml.replace(a + open.size(), b - a - open.size(), kv.second);
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << xml;
    // Closing flushes the buffered text, so the check below also sees late write errors.
    out.close();
    if (!out) {
        *error = "cannot write " + to;
        return false;
    }
    return true;
}

}  // namespace campool
