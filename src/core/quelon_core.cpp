// The per-face core: construction, frame binding, the face rectangles and the landmark and angle tests.
#include "core/quelon_core.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "records/frame_records.h"
#include "core/align_matrix.h"
#include "diag/log.h"

namespace quelon {

namespace {

// Face coordinates beyond this magnitude are rejected: every sum and difference the rectangles form from
// them then still converts to int32 exactly as truncation says.
constexpr float kMaxFaceCoord = 536870912.0f;  // 2^29

// The bound leaves headroom: the sum or difference of two accepted values is at most 2^30 in
// magnitude, which int32 holds.
bool CoordUsable(float v)
{
    return std::isfinite(v) && std::fabs(v) <= kMaxFaceCoord;
}

// Gives the next multiple of 4 strictly above v: 5 and 7 become 8, and 8 becomes 12. The result
// can therefore exceed the space left in the image, which callers test before using it.
int32_t Up4(int32_t v)
{
    return (v + 4) & ~3;
}

// Used when rounding up would cross the image edge. 98 becomes 96, and anything from 0 to 3
// becomes 0, which the size tests after it reject.
int32_t Down4(int32_t v)
{
    return (v / 4) * 4;
}

}  // namespace

QuelonCore::QuelonCore(const vxa_algo_mem_allocator_t *alloc, int32_t slot, float ratio)
    : index_(slot), allocator_(alloc), expandRatio_(ratio)
{
    QLOGI("QuelonCore %d Construct", index_);
}

QuelonCore::~QuelonCore()
{
    QLOGI("FaceSrCore %d DeConstruct", index_);
    // The wait must come before the resets below, so that work still pending on this object
    // finishes while the members released there exist. A null pointer is only logged, and the
    // teardown goes on.
    if (wqtGetFusionMsk_) {
        wqtGetFusionMsk_->WaitFinish();
        QLOGI("FaceSrCore %d wqtGetFusionMsk wait finish", index_);
    } else {
        QLOGW("FaceSrCore %d wqtGetFusionMsk is nullptr", index_);
    }
    dumpPrefix_.clear();
    righthomgraphyVvUptr_.reset();
    righthomgraphy_.reset();
    mskGuassUptr_.reset();
    reservedUptr_.reset();
}

// Sets sizes but leaves both data pointers alone. FaceSrInputParam later replaces the whole of
// in_, so input values set here last only until that call, whereas the output geometry survives
// it.
void QuelonCore::SetFrameGeometry(int32_t inWidth, int32_t inHeight, int32_t inStride, int32_t inSliceHeight,
                                  int32_t dstWidth, int32_t dstHeight, int32_t dstStride)
{
    in_.width = inWidth;
    in_.height = inHeight;
    in_.stride = inStride;
    in_.chromaRow = inSliceHeight;
    out_.width = dstWidth;
    out_.height = dstHeight;
    out_.stride = dstStride;
    // No slice height is passed for the output, so its chroma row is taken to be the picture
    // height itself.
    out_.chromaRow = dstHeight;
}

// Derives its results from expanded_, so GetFaceRectOriAndExpd must have succeeded first. In mode
// 1 an expanded face of 200 x 240 gives 400 x 480 with scales of 0.5, the factor that leads from
// destination size back to source size.
void QuelonCore::SetDstFaceSize()
{
    const int32_t faceW = expanded_.w, faceH = expanded_.h;
    // Sizes that do not fit int32 once doubled become 0, which every later step refuses.
    if (resizeMode_ == 1) {
        dstFaceW_ = (faceW >= 0 && faceW <= INT32_MAX / 2) ? faceW * 2 : 0;
        dstFaceH_ = (faceH >= 0 && faceH <= INT32_MAX / 2) ? faceH * 2 : 0;
        scaleX_ = 0.5f;
        scaleY_ = 0.5f;
    } else {
        dstFaceW_ = faceW;
        dstFaceH_ = faceH;
        scaleX_ = 1.0f;
        scaleY_ = 1.0f;
    }
    // Three bytes per pixel without padding, so a width of 400 gives 1200. The bound is tested
    // before multiplying because signed overflow is undefined.
    dstRowBytes_ = (dstFaceW_ >= 0 && dstFaceW_ <= INT32_MAX / 3) ? dstFaceW_ * 3 : 0;
}

void QuelonCore::SetDumpInfo(bool dump, const std::string &timeStamp)
{
    dumpEnabled_ = dump;
    // With dumping on, slot 2 and a time stamp of "T_" give "T_face_2_". With it off, the prefix
    // is the time stamp alone.
    dumpPrefix_ = dump ? timeStamp + "face_" + std::to_string(index_) + "_" : timeStamp;
}

// The members are assigned before they are checked, so after a failure they already hold the
// rejected values. The image pointers are kept, not the pixels, so both buffers must stay alive
// while the face is processed.
int32_t QuelonCore::FaceSrInputParam(const Nv12View &in, uint8_t *outImg, int32_t netFaceSize)
{
    in_ = in;
    out_.data = outImg;
    srNetFaceW_ = netFaceSize;
    srNetFaceH_ = netFaceSize;
    // A network size of zero is reported with the same code as a null image. Testing the width is
    // enough because both sides were just given the same value.
    if (in_.data == nullptr || out_.data == nullptr || srNetFaceW_ == 0) {
        QLOGE("FaceSrInputParam fail, yuvImg = %p, yuvOutImg = %p, srNetFaceW = %d,srNetFaceH = %d",
              static_cast<void *>(in_.data), static_cast<void *>(out_.data), srNetFaceW_, srNetFaceH_);
        return RC_NullPointer;
    }
    return 0;
}

// Allows a non-square size, which FaceSrInputParam cannot express. That call overwrites both
// values, so this one has to come after it to take effect.
void QuelonCore::SetNetFaceSize(int32_t w, int32_t h)
{
    srNetFaceW_ = w;
    srNetFaceH_ = h;
}

// Fills base_ and expanded_ from one detector box and needs the image size in in_ beforehand. Both
// are written through references as the work proceeds, so after an error return they can hold
// partial or old values and must not be used.
int32_t QuelonCore::GetFaceRectOriAndExpd(const QuelonFaceInfo &face)
{
    const float x1 = face.ptLeftTop.x;
    const float y1 = face.ptLeftTop.y;
    const float x2 = face.ptRightBottom.x;
    const float y2 = face.ptRightBottom.y;

    // A NaN, infinite or huge coordinate has no integer truncation; such a box never reaches the image.
    if (!CoordUsable(x1) || !CoordUsable(y1) || !CoordUsable(x2) || !CoordUsable(y2)) {
        QLOGE("Brisel: getFaceRect face info is not correct, ptLeftTop=(%f, %f) ptRightBottom=(%f, %f)",
              static_cast<double>(x1), static_cast<double>(y1), static_cast<double>(x2), static_cast<double>(y2));
        return RC_Error;
    }

    const int32_t width = in_.width, height = in_.height;
    int32_t &oriStartX = base_.x, &oriStartY = base_.y, &oriFaceW = base_.w, &oriFaceH = base_.h;
    int32_t &startX = expanded_.x, &startY = expanded_.y, &faceW = expanded_.w, &faceH = expanded_.h;

    // Base rectangle: the detector box, even start moved inward, size raised to a multiple of 4.
    oriStartX = static_cast<int32_t>(x1);
    oriStartY = static_cast<int32_t>(y1);
    oriFaceW = static_cast<int32_t>(x2 - x1);
    oriFaceH = static_cast<int32_t>(y2 - y1);
    // The test looks at the truncated values, so a start of -0.5 becomes 0 and passes, while -1
    // fails. A box less than one pixel wide or high fails too.
    if (oriStartX < 0 || oriStartY < 0 || oriFaceW < 1 || oriFaceH < 1) {
        QLOGE("Brisel: getFaceRect face info is not correct, oriStartX=%d oriStartY=%d oriFaceW=%d oriFaceH=%d",
              oriStartX, oriStartY, oriFaceW, oriFaceH);
        return RC_Error;
    }
    // Both 100 and 101 become 102. An even start keeps the rectangle aligned with NV12 chroma,
    // where one sample pair covers 2 x 2 pixels.
    oriStartX = std::max(oriStartX + 2, 0) & ~1;
    oriStartY = std::max(oriStartY + 2, 0) & ~1;
    // The size is measured again from the moved start to the original right edge, cut to the
    // image. A box from 100.7 to 200.2 gives 200 - 102 = 98. A very narrow one, from 10 to 12.5,
    // gives 12 - 12 = 0 and is rejected.
    oriFaceW = std::min(width, static_cast<int32_t>(x2)) - oriStartX;
    oriFaceH = std::min(height, static_cast<int32_t>(y2)) - oriStartY;
    if (oriFaceW < 1 || oriFaceH < 1) {
        QLOGE("Quelon: getFaceRect face info is not correct, oriFaceW=%d oriFaceH=%d", oriFaceW, oriFaceH);
        return RC_Error;
    }
    // Continuing with 98 at start 102: in a wide image it becomes 100 and ends at 202. In an image
    // 200 wide that end lies outside, so the 98 pixels left are rounded down to 96.
    oriFaceW = (oriStartX + Up4(oriFaceW) > width) ? Down4(width - oriStartX) : Up4(oriFaceW);
    oriFaceH = (oriStartY + Up4(oriFaceH) > height) ? Down4(height - oriStartY) : Up4(oriFaceH);
    // Checked again because rounding down turns a remainder of 1 to 3 pixels into 0.
    if (oriFaceW < 1 || oriFaceH < 1) {
        QLOGE("Quelon: getFaceRect face info is not correct, oriFaceW=%d oriFaceH=%d", oriFaceW, oriFaceH);
        return RC_Error;
    }
    QLOGI("Quelon: QuelonProcess, processing face info: oriStartX=%d oriStartY=%d oriFaceW=%d oriFaceH=%d",
          oriStartX, oriStartY, oriFaceW, oriFaceH);

    // Expanded rectangle: the box grown by expandRatio of its size on every side, cut to the image.
    const int32_t sx = static_cast<int32_t>(x1);
    const int32_t sy = static_cast<int32_t>(y1);
    const int32_t w = static_cast<int32_t>(x2 - x1);
    const int32_t h = static_cast<int32_t>(y2 - y1);
    if (sx < 0 || sy < 0 || w < 1 || h < 1) {
        QLOGE("Quelon: getFaceRect face info is not correct, startX=%d startY=%d faceW=%d faceH=%d", sx, sy, w, h);
        return RC_Error;
    }
    // The ratio is a setting of the handle; a value that makes the margin unconvertible fails the face.
    const float mx = static_cast<float>(w) * expandRatio_;
    const float my = static_cast<float>(h) * expandRatio_;
    // Also stops a NaN or infinite ratio, since the margin computed from it is then not finite.
    if (!CoordUsable(mx) || !CoordUsable(my)) {
        QLOGE("Quelon: getFaceRect face info is not correct, startX=%d startY=%d faceW=%d faceH=%d", sx, sy, w, h);
        return RC_Error;
    }
    // The start is clamped at 0, made even and then moved inward by 2, so it is never below 2. For
    // the box from 100.7 with width 99 and a ratio of 0.5, the margin of 49.5 is cut to 49, and 51
    // becomes 50 and then 52.
    startX = (std::max(sx - static_cast<int32_t>(mx), 0) & ~1) + 2;
    startY = (std::max(sy - static_cast<int32_t>(my), 0) & ~1) + 2;
    // The margin loses its fraction before it is added, matching the start side. In the same
    // example 200.2 + 49 is cut to 249, so the width is 249 - 52 = 197, which the rounding below
    // raises to 200.
    const int32_t endX = std::min(width, static_cast<int32_t>(x2 + std::trunc(mx)));
    const int32_t endY = std::min(height, static_cast<int32_t>(y2 + std::trunc(my)));
    faceW = endX - startX;
    faceH = endY - startY;
    if (faceW < 1 || faceH < 1) {
        QLOGE("Quelon: getFaceRect face info is not correct, faceW=%d faceH=%d", faceW, faceH);
        return RC_Error;
    }
    faceW = (startX + Up4(faceW) > width) ? Down4(width - startX) : Up4(faceW);
    faceH = (startY + Up4(faceH) > height) ? Down4(height - startY) : Up4(faceH);
    if (faceW < 1 || faceH < 1) {
        QLOGE("Quelon: getFaceRect face info is not correct, faceW=%d faceH=%d", faceW, faceH);
        return RC_Error;
    }
    QLOGI("Quelon: FaceSrProcess, processing expand face info: startX=%d startY=%d faceW=%d faceH=%d", startX,
          startY, faceW, faceH);
    return 0;
}

// Accepts a face when the rectangle spanned by its five landmarks lies inside the box and is not
// too small compared with it. A face is refused at the first test that fails.
bool QuelonCore::JudgeLmAndBbox(const QuelonFaceInfo &face) const
{
    const float x1 = face.ptLeftTop.x;
    const float y1 = face.ptLeftTop.y;
    const float x2 = face.ptRightBottom.x;
    const float y2 = face.ptRightBottom.y;
    const QuelonFaceLandmarks &lm = face.faceLM;
    const QuelonPoint pts[5] = {lm.ptLeftEye, lm.ptRightEye, lm.ptNoseTip, lm.ptLeftMouth, lm.ptRightMouth};

    float minX = pts[0].x, maxX = pts[0].x, minY = pts[0].y, maxY = pts[0].y;
    for (int i = 1; i < 5; ++i) {
        minX = std::min(minX, pts[i].x);
        maxX = std::max(maxX, pts[i].x);
        minY = std::min(minY, pts[i].y);
        maxY = std::max(maxY, pts[i].y);
    }
    // Strict containment; with any NaN a comparison is false and the face fails.
    bool inside = x1 < minX && maxX < x2 && y1 < minY && maxY < y2;
    // The explicit NaN test is needed because std::min and std::max keep their first argument when
    // the second is NaN. A NaN in any point after the first would otherwise vanish from the
    // extremes unnoticed.
    for (int i = 0; i < 5; ++i) {
        inside = inside && !std::isnan(pts[i].x) && !std::isnan(pts[i].y);
    }
    if (!inside) {
        QLOGE("the face landmark is out of Image!! (%f, %f, %f, %f, %f, %f, %f, %f, %f, %f)\n",
              static_cast<double>(pts[0].x), static_cast<double>(pts[0].y), static_cast<double>(pts[1].x),
              static_cast<double>(pts[1].y), static_cast<double>(pts[2].x), static_cast<double>(pts[2].y),
              static_cast<double>(pts[3].x), static_cast<double>(pts[3].y), static_cast<double>(pts[4].x),
              static_cast<double>(pts[4].y));
        return false;
    }

    const float ix1 = std::max(minX, x1);
    const float ix2 = std::min(x2, maxX);
    const float iy1 = std::max(minY, y1);
    const float iy2 = std::min(y2, maxY);
    // Containment already holds, so the intersection is the landmark rectangle itself. What this
    // still catches is landmarks that share one x or one y and so span no area.
    if (ix1 >= ix2 || iy1 >= iy2) {
        QLOGE("Error! the param is invalid!");
        return false;
    }
    const float inter = (ix2 - ix1) * (iy2 - iy1);
    const float lmArea = std::fmaf(maxX - minX, maxY - minY, FLT_EPSILON);
    // With the landmarks inside, the union is practically the box area. In a 100 x 100 box,
    // landmarks spanning 40 x 40 give 1600 / 10000 = 0.16 and pass, while 30 x 30 gives 0.09 and
    // fails.
    const float uni = ((x2 - x1) * (y2 - y1) + lmArea) - inter;
    const float iou = inter / uni;
    // Written as a negated comparison so that a NaN ratio, for example from areas that overflow to
    // infinity, also fails.
    if (!(iou >= 0.1f)) {
        QLOGE("the face landmark is not valid!, IOU < 0.1");
        return false;
    }
    return true;
}

// Limits apply to both directions and include the limit itself: with a pitch limit of 30, -30
// passes and -30.5 fails. One angle beyond its limit is enough to refuse the face.
bool QuelonCore::JudgeAngles(const QuelonFaceInfo &face, const QuelonFaceAngle &limits) const
{
    const QuelonFaceAngles &ag = face.faceAG;
    // Strict comparisons of magnitudes: a NaN angle compares false and passes.
    if (std::fabs(ag.pitch) > limits.pitch || std::fabs(ag.roll) > limits.roll || std::fabs(ag.yaw) > limits.yaw) {
        QLOGW("quelon:JudgeAngles failed,--index:,%d,pitch:,%f,yaw:,%f,roll:,%f", index_,
              static_cast<double>(ag.pitch), static_cast<double>(ag.yaw), static_cast<double>(ag.roll));
        return false;
    }
    return true;
}

int32_t QuelonCore::GetWarpMatix(float *matrix, const QuelonFaceLandmarks &landmarks, int32_t netType,
                                 int32_t rectangularFlag, int32_t isUnWarp) const
{
    // The expanded rectangle's origin is passed along, so GetFaceRectOriAndExpd must have filled
    // it for this same face. The leading :: is required because this member hides the free
    // function of the same name.
    return ::quelon::GetWarpMatix(matrix, landmarks, expanded_.x, expanded_.y, netType, rectangularFlag, isUnWarp);
}

}  // namespace quelon
