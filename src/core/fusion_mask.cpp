// Building the fusion mask: the feathered network-frame mask, smoothed, warped back to the face region.
#include "core/fusion_mask.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/color_convert.h"
#include "core/pixel_passes.h"
#include "core/quelon_core.h"
#include "core/warp_cpu.h"
#include "diag/dump_file.h"
#include "diag/log.h"
#include "diag/time_scope.h"
#include "imgproc/resize.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"

namespace quelon {

namespace {

// Side of the square the design rule is laid out for.
constexpr int32_t kDesignSide = 512;

// Fade of the design square for d = 121 ... 256; 0 from d = 210 on.
constexpr int32_t kFadeFirst = 121;
constexpr int32_t kFadeLast = 256;
constexpr uint8_t kFade[kFadeLast - kFadeFirst + 1] = {
    239, 235, 231, 228, 224, 221, 217, 213, 210, 206, 202, 199, 195, 191, 188, 184, 180, 177, 173, 170,
    167, 165, 163, 161, 159, 157, 155, 153, 150, 148, 146, 144, 142, 140, 138, 136, 133, 131, 129, 127,
    125, 123, 121, 119, 116, 114, 112, 110, 108, 106, 104, 102, 99,  97,  95,  93,  91,  89,  87,  85,
    82,  80,  78,  76,  74,  72,  70,  68,  65,  63,  61,  59,  57,  55,  53,  51,  48,  46,  44,  42,
    38,  34,  29,  25,  21,  17,  12,  8,   4,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
};
static_assert(sizeof(kFade) == 136, "one fade value per distance 121 ... 256");

// Distance of row or column k from the centre of the design square: 256 - k before it, k - 255 after.
int32_t CentreDistance(int32_t k)
{
    return k < kDesignSide / 2 ? kDesignSide / 2 - k : k - (kDesignSide / 2 - 1);
}

// The zeroed pool parameters of the mask and blend buffers.
malloc_param_v1 g_fusionParam{0, 0};

}  // namespace

uint8_t FusionFadeValue(int32_t d)
{
    if (d <= kFadeFirst - 1) {
        return 255;
    }
    // Frames larger than the design square reach past the fade, where it stays 0.
    if (d > kFadeLast) {
        return 0;
    }
    return kFade[d - kFadeFirst];
}

void FillSquareFusionDesign(uint8_t *dst, int32_t width, int32_t height)
{
    if (dst == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // The weight falls with the distance, so the weight of max(dk, dl) is the smaller of the two weights:
    // row 0 first holds the column weights, every other row combines them with its own weight.
    uint8_t *cols = dst;
    for (int32_t l = 0; l < width; ++l) {
        cols[l] = FusionFadeValue(CentreDistance(l));
    }
    for (int32_t k = height - 1; k >= 0; --k) {
        const uint8_t rowWeight = FusionFadeValue(CentreDistance(k));
        // Row 0 goes last, so the column weights are read before being overwritten.
        MinBytes(dst + static_cast<size_t>(k) * static_cast<size_t>(width), cols, static_cast<size_t>(width),
                 rowWeight);
    }
}

PixelRect NonzeroBounds(const uint8_t *design, int32_t width, int32_t height)
{
    PixelRect r{width, height, 0, 0};
    if (design == nullptr) return PixelRect{};
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = design + static_cast<size_t>(y) * static_cast<size_t>(width);
        int32_t first = 0;
        while (first < width && row[first] == 0) ++first;
        if (first == width) continue;
        int32_t last = width - 1;
        while (row[last] == 0) --last;
        r.x0 = std::min(r.x0, first);
        r.x1 = std::max(r.x1, last + 1);
        r.y0 = std::min(r.y0, y);
        r.y1 = y + 1;
    }
    return r.empty() ? PixelRect{} : r;
}

namespace {

// Rows (or columns) k of the square rule with a nonzero weight; the rule does not depend on the frame's size.
void SquareRuleSpan(int32_t *first, int32_t *end)
{
    *first = 0;
    while (FusionFadeValue(CentreDistance(*first)) == 0) ++*first;
    *end = *first;
    while (FusionFadeValue(CentreDistance(*end)) != 0) ++*end;
}

// Destination rows (or columns) of a bilinear resize from n to m samples that can read a source sample in
// [first, end): each takes the two samples around its centre mapped into the source, taken here a sample
// wider on each side than the resize's rounding can move them.
void ResizedSpan(int32_t n, int32_t m, int32_t first, int32_t end, int32_t *outFirst, int32_t *outEnd)
{
    *outFirst = m;
    *outEnd = 0;
    for (int32_t d = 0; d < m; ++d) {
        const double f = (d + 0.5) * n / m - 0.5;
        const int32_t lo = static_cast<int32_t>(std::floor(f)) - 1, hi = lo + 3;
        if (hi >= first && lo < end) {
            *outFirst = std::min(*outFirst, d);
            *outEnd = d + 1;
        }
    }
}

}  // namespace

PixelRect AnyFusionDesignBounds(int32_t srNetW, int32_t srNetH)
{
    if (srNetW <= 0 || srNetH <= 0) return PixelRect{};
    int32_t first = 0, end = 0;
    SquareRuleSpan(&first, &end);
    PixelRect r{first, first, end, end};  // the square rule, whatever the frame
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    ResizedSpan(kDesignSide, srNetW, first, end, &x0, &x1);
    ResizedSpan(kDesignSide, srNetH, first, end, &y0, &y1);
    if (x0 < x1 && y0 < y1) {
        r.x0 = std::min(r.x0, x0);
        r.x1 = std::max(r.x1, x1);
        r.y0 = std::min(r.y0, y0);
        r.y1 = std::max(r.y1, y1);
    }
    return r;
}

PixelRect FusionMaskBounds(const float *matrix, const PixelRect &design, int32_t faceW, int32_t faceH,
                           int32_t margin)
{
    const PixelRect whole{0, 0, std::max(faceW, 0), std::max(faceH, 0)};
    if (design.empty() || whole.empty()) return PixelRect{};
    if (matrix == nullptr || matrix[6] != 0.0f || matrix[7] != 0.0f) return whole;
    // The warp divides by w = m8 (exactly, with m6 = m7 = 0), unless 1 / w is tiny.
    float k = 1.0f / matrix[8];
    if (std::fabs(k) < 0.005f) k = 1.0f;
    const double a = static_cast<double>(k) * matrix[0], b = static_cast<double>(k) * matrix[1],
                 c = static_cast<double>(k) * matrix[2], d = static_cast<double>(k) * matrix[3],
                 e = static_cast<double>(k) * matrix[4], f = static_cast<double>(k) * matrix[5];
    const double det = a * e - b * d;
    if (!std::isfinite(a + b + c + d + e + f) || !(std::fabs(det) > 1e-12)) return whole;
    // A face pixel is nonzero only where its two taps in each direction reach the design's box: its position
    // lies within a sample of the box. One more sample covers the float rounding of the warp.
    const double qx[2] = {design.x0 - 2.0, design.x1 + 1.0}, qy[2] = {design.y0 - 2.0, design.y1 + 1.0};
    double lox = HUGE_VAL, hix = -HUGE_VAL, loy = HUGE_VAL, hiy = -HUGE_VAL;
    for (double u : qx) {
        for (double v : qy) {
            const double x = (e * (u - c) - b * (v - f)) / det, y = (a * (v - f) - d * (u - c)) / det;
            lox = std::min(lox, x);
            hix = std::max(hix, x);
            loy = std::min(loy, y);
            hiy = std::max(hiy, y);
        }
    }
    // Float entries cannot overflow these in double precision; the test only keeps a NaN from the casts below.
    if (!std::isfinite(lox) || !std::isfinite(hix) || !std::isfinite(loy) || !std::isfinite(hiy)) return whole;
    auto clip = [](double v, int32_t lo, int32_t hi) {
        return static_cast<int32_t>(std::min(std::max(v, static_cast<double>(lo)), static_cast<double>(hi)));
    };
    PixelRect r;
    r.x0 = clip(std::floor(lox) - margin, 0, whole.x1);
    r.y0 = clip(std::floor(loy) - margin, 0, whole.y1);
    r.x1 = clip(std::ceil(hix) + 1 + margin, 0, whole.x1);
    r.y1 = clip(std::ceil(hiy) + 1 + margin, 0, whole.y1);
    return r.empty() ? PixelRect{} : r;
}

int32_t Smooth2DSmallRecMask(uint8_t *dst, int32_t srNetW, int32_t srNetH, uint8_t *scratch)
{
    if (dst == nullptr) {
        QLOGE("nullptr! dst = %p\n", static_cast<void *>(dst));
        return -1;
    }
    if (scratch == nullptr) {
        QLOGE("nullptr! scratch = %p\n", static_cast<void *>(scratch));
        return -1;
    }
    FillSquareFusionDesign(scratch, kDesignSide, kDesignSide);
    if (ResizeImg(scratch, dst, 1, kDesignSide, kDesignSide, srNetW, srNetH, kResizeLinear) != 0) {
        QLOGE("Smooth2DSmallRecMask::mask resize in fail");
        return -1;
    }
    return 0;
}

int32_t TheadGetFusionMsk(const FusionMskParam *param)
{
    if (param == nullptr || param->mask == nullptr || param->homgraphy == nullptr || param->allocator == nullptr) {
        QLOGE("Please check the input pointer %p,%p,%p,%p", static_cast<const void *>(param),
              param != nullptr ? static_cast<void *>(param->mask) : nullptr,
              param != nullptr ? static_cast<void *>(param->homgraphy) : nullptr,
              param != nullptr ? static_cast<const void *>(param->allocator) : nullptr);
        return RC_Error;
    }
    int32_t rc = GetFusionMsk(param->mask, param->homgraphy, param->allocator, param->srNetW, param->srNetH,
                              param->faceW, param->faceH, param->flag, param->srFaceFusionFactor,
                              param->srRectangularControl);
    if (rc != 0) {
        QLOGE("quelon: TheadGetFusionMsk::GetFusionMsk failed!");
        return RC_Error;
    }
    return 0;
}

int32_t GetFusionMsk(uint8_t *mask, const float *matrix, const vxa_algo_mem_allocator_t *allocator, int32_t srNetW,
                     int32_t srNetH, int32_t faceW, int32_t faceH, uint8_t flag, float factor,
                     int32_t rectangularControl)
{
    (void)flag;
    AlgoTimeScope scope("GetFusionMsk");
    if (mask == nullptr || matrix == nullptr) {
        QLOGE("Please check the input pointer %p,%p", static_cast<void *>(mask), static_cast<const void *>(matrix));
        return RC_NullPointer;
    }
    // Sizes become byte counts below; a negative one would turn into a huge count.
    if (srNetW <= 0 || srNetH <= 0 || faceW <= 0 || faceH <= 0) {
        QLOGE("quelon: GetFusionMsk bad sizes srNetW=%d srNetH=%d faceW=%d faceH=%d", srNetW, srNetH, faceW, faceH);
        return RC_Error;
    }
    const size_t netBytes = static_cast<size_t>(srNetW) * static_cast<size_t>(srNetH);
    const size_t faceBytes = static_cast<size_t>(faceW) * static_cast<size_t>(faceH);

    MemPoolUniquePtr<uint8_t> faceMsk = MakeMemPoolUniquePtr<uint8_t>(netBytes, allocator, "GetFusionMsk",
                                                                      &g_fusionParam);
    if (!faceMsk) {
        QLOGE("quelon: GetFusionMsk malloc buffer failed!");
        return RC_NullPointer;
    }
    if (memset_s(faceMsk.get(), netBytes, 255, netBytes) != 0) {
        QLOGE("quelon: faceMsk memset_s failed!");
        return RC_Error;
    }
    if (memset_s(mask, faceBytes, 0, faceBytes) != 0) {
        QLOGE("quelon: mskGuass memset_s failed!");
        return RC_Error;
    }

    if (rectangularControl == 1) {
        const size_t scratchBytes = static_cast<size_t>(kDesignSide) * kDesignSide;
        MemPoolUniquePtr<uint8_t> srcMsk = MakeMemPoolUniquePtr<uint8_t>(scratchBytes, allocator, "GetFusionMsk",
                                                                         &g_fusionParam);
        if (!srcMsk) {
            QLOGE("quelon: GetFusionMsk::facesrcMskUptrLocal malloc buffer failed!");
            return RC_NullPointer;
        }
        if (memset_s(srcMsk.get(), scratchBytes, 255, scratchBytes) != 0) {
            QLOGE("quelon: faceSrcMsk memset_s failed!");
            return RC_Error;
        }
        if (Smooth2DSmallRecMask(faceMsk.get(), srNetW, srNetH, srcMsk.get()) != 0) {
            QLOGE("quelon: GetFusionMsk smooth2D failed!");
            return RC_Error;
        }
    } else {
        FillSquareFusionDesign(faceMsk.get(), srNetW, srNetH);
    }

    QLOGD("quelon::GetFusionMsk: faceW=%d, faceH=%d, srNetW=%d, srNetH=%d", faceW, faceH, srNetW, srNetH);
    // Only the face pixels that can take a nonzero value are warped; every other one stays the 0 of the clear
    // above, which is what the warp would give it.
    const PixelRect part = FusionMaskBounds(matrix, NonzeroBounds(faceMsk.get(), srNetW, srNetH), faceW, faceH, 1);
    if (WarpImgDstWhRegion(mask, faceMsk.get(), faceW, faceH, srNetW, srNetH, matrix, part.x0, part.y0, part.x1,
                           part.y1) != 0) {
        QLOGE("quelon: GetFusionMsk warpImgDstWh failed!");
        return RC_Error;
    }
    ScaleFusionMask(mask, faceBytes, factor);
    scope.Done();
    return 0;
}

int32_t QuelonCore::GetFinalFaceYuv(uint8_t *faceYuv, const uint8_t *restored, const uint8_t *photo,
                                    const uint8_t *mask) const
{
    if (faceYuv == nullptr || restored == nullptr || photo == nullptr || mask == nullptr) {
        QLOGE("nullptr! faceYUV = %p, srOutInvWarp = %p, faceImgRGB = %p, mskGuass = %p\n",
              static_cast<void *>(faceYuv), static_cast<const void *>(restored), static_cast<const void *>(photo),
              static_cast<const void *>(mask));
        return RC_NullPointer;
    }
    const bool sizeOk = dstFaceW_ > 0 && dstFaceH_ > 0 && dstFaceW_ <= 65535 && dstFaceH_ <= 65535;
    const size_t pixels = sizeOk ? static_cast<size_t>(dstFaceW_) * static_cast<size_t>(dstFaceH_) : 0;
    MemPoolUniquePtr<uint8_t> blended;
    if (sizeOk) {
        blended = MakeMemPoolUniquePtr<uint8_t>(pixels * 3, allocator_, "GetFinalFaceYuv", &g_fusionParam);
    }
    if (!blended) {
        QLOGE("quelon: GetFinalFaceYuv malloc buffer failed!");
        return RC_NullPointer;
    }
    if (dumpEnabled_) {
        const std::string path = MakeDumpPath(dumpPrefix_, "Dravik_05saveFusionMaskInput", dstFaceW_, dstFaceH_);
        WriteFile(path.c_str(), mask, pixels);
    }
    {
        AlgoTimeScope scope("fusionFace");
        BlendFaceRgb(blended.get(), restored, photo, mask, pixels);
        scope.Done();
    }
    if (dumpEnabled_) {
        const std::string path = MakeDumpPath(dumpPrefix_, "Dravik_06saveFusionFinalOutput", dstFaceW_, dstFaceH_);
        WriteFile(path.c_str(), blended.get(), pixels * 3);
    }
    {
        AlgoTimeScope scope("RGBToNV12");
        RGBToNV12(faceYuv, blended.get(), static_cast<uint16_t>(dstFaceW_), static_cast<uint16_t>(dstFaceH_));
        scope.Done();
    }
    return 0;
}

}  // namespace quelon
