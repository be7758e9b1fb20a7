// Blur score of a face: crop, resize, re-blur, Sobel gradients and block SSIM.
#include "imgproc/blur_detection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifndef QUELON_IMGPROC_BLUR_DETECTION_SHARED
#define QUELON_IMGPROC_BLUR_DETECTION_SHARED
namespace quelon {
namespace blur_detail {

// Shared by the vector and the C rows, so both give the same bytes. Each gradient can reach 4 *
// 255 = 1020 in size and is clipped to 255 before the sum, so the halved total tops out at (255 +
// 255) >> 1 = 255 and fits the byte. A clean vertical edge from 0 to 255 gives gx = 1020, clipped
// to 255, and gy = 0, hence 127. Reads x - 1 and x + 1, so x must be an inner column.
inline uint8_t SobelPixel(const uint8_t *a, const uint8_t *c, const uint8_t *b, int32_t x)
{
    const int32_t gx = (a[x + 1] + 2 * c[x + 1] + b[x + 1]) - (a[x - 1] + 2 * c[x - 1] + b[x - 1]);
    const int32_t gy = (a[x - 1] + 2 * a[x] + a[x + 1]) - (b[x - 1] + 2 * b[x] + b[x + 1]);
    return static_cast<uint8_t>((std::min(std::abs(gx), 255) + std::min(std::abs(gy), 255)) >> 1);
}

}  // namespace blur_detail
}  // namespace quelon
#endif

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each extra CPU target, so it must keep naming this
// very file. The helpers above sit behind their own guard because of those repeated passes.
#define HWY_TARGET_INCLUDE "imgproc/blur_detection.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Columns 1 .. width - 2 of one interior row; a, c, b are the rows above, at and below.
void SobelRow(const uint8_t *HWY_RESTRICT a, const uint8_t *HWY_RESTRICT c, const uint8_t *HWY_RESTRICT b,
              uint8_t *HWY_RESTRICT out, int32_t width)
{
    // Signed 16-bit lanes hold the gradients, which stay within -1020 .. 1020. The byte vectors
    // have the same lane count, so n pixels are loaded, widened and stored per step.
    const hn::ScalableTag<int16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int32_t n = static_cast<int32_t>(hn::Lanes(d16));
    const auto lim = hn::Set(d16, 255);
    int32_t x = 1;
    // The last vector may overlap the one before; it rewrites the same values.
    for (; x < width - 1 && width - 2 >= n; x += n) {
        // Pulls the last vector back so that its right-hand load ends on column width - 1. With
        // width 20 and n 8, x runs 1, 9, then 17 is pulled back to 11 and columns 11 .. 18 are
        // written. The loop condition width - 2 >= n keeps this value at 1 or more, so the
        // left-hand load never starts before the row.
        x = std::min(x, width - 1 - n);
        const auto al = hn::PromoteTo(d16, hn::LoadU(d8, a + x - 1));
        const auto am = hn::PromoteTo(d16, hn::LoadU(d8, a + x));
        const auto ar = hn::PromoteTo(d16, hn::LoadU(d8, a + x + 1));
        const auto cl = hn::PromoteTo(d16, hn::LoadU(d8, c + x - 1));
        const auto cr = hn::PromoteTo(d16, hn::LoadU(d8, c + x + 1));
        const auto bl = hn::PromoteTo(d16, hn::LoadU(d8, b + x - 1));
        const auto bm = hn::PromoteTo(d16, hn::LoadU(d8, b + x));
        const auto br = hn::PromoteTo(d16, hn::LoadU(d8, b + x + 1));
        const auto gx = hn::Sub(hn::Add(hn::Add(ar, br), hn::Add(cr, cr)), hn::Add(hn::Add(al, bl), hn::Add(cl, cl)));
        const auto gy = hn::Sub(hn::Add(hn::Add(al, ar), hn::Add(am, am)), hn::Add(hn::Add(bl, br), hn::Add(bm, bm)));
        // Clipping comes before the addition, as in SobelPixel; clipping only the sum would give
        // other values for strong edges. The result is at most 255, so the narrowing below changes
        // nothing.
        const auto m = hn::ShiftRight<1>(hn::Add(hn::Min(hn::Abs(gx), lim), hn::Min(hn::Abs(gy), lim)));
        hn::StoreU(hn::DemoteTo(d8, m), d8, out + x);
    }
    // Runs only for rows whose inner part is shorter than one vector; otherwise the loop above has
    // already reached width - 1.
    for (; x < width - 1; ++x) {
        out[x] = blur_detail::SobelPixel(a, c, b, x);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "diag/log.h"
#include "diag/time_scope.h"
#include "imgproc/gauss_filter.h"
#include "base/kernel_path.h"
#include "imgproc/resize.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"

namespace quelon {

// Builds the table of per-target versions from which HWY_DYNAMIC_DISPATCH picks at run time. It
// belongs in the HWY_ONCE part, which is compiled a single time.
HWY_EXPORT(SobelRow);

namespace {
// C twin of SobelRow: the gradient magnitude of the inner pixels of row c.
void SobelRowC(const uint8_t *a, const uint8_t *c, const uint8_t *b, uint8_t *out, int32_t width)
{
    // A width below 3 has no inner pixel, and the loop then writes nothing.
    for (int32_t x = 1; x + 1 < width; ++x) {
        out[x] = blur_detail::SobelPixel(a, c, b, x);
    }
}

// The pool's parameter record for blur detection: two zero words, never written.
malloc_param_v1 gBlurPoolParam = {0, 0};

// Side of an SSIM window in pixels. The numeric factors in CalcBlockSsim are worked out for 7 * 7
// = 49 pixels, so changing this value means changing them too.
constexpr int32_t kSsimWin = 7;
}  // namespace

// Both images are tightly packed, with width as the row step. The outermost rows and columns of
// dst keep what they held, so a caller that reads the whole image has to fill them itself, as
// ImageBlurringDetection does. src and dst must be separate buffers, since each source row is read
// for up to three output rows.
void SobelMagnitude(const uint8_t *src, uint8_t *dst, int32_t width, int32_t height)
{
    // Read once per image, so all rows go through the same kernel.
    const bool scalar = ScalarKernelsForced();
    for (int32_t y = 1; y + 1 < height; ++y) {
        const uint8_t *a = src + static_cast<size_t>(y - 1) * width;
        const uint8_t *c = a + width;
        const uint8_t *b = c + width;
        uint8_t *out = dst + static_cast<size_t>(y) * width;
        if (scalar) {
            SobelRowC(a, c, b, out, width);
        } else {
            HWY_DYNAMIC_DISPATCH(SobelRow)(a, c, b, out, width);
        }
    }
}

void CalcBlockSsim(const uint8_t *blockA, const uint8_t *blockB, int32_t width, int32_t height, float *ssim)
{
    if (ssim == nullptr) {
        return;
    }
    // Blocks without a single whole window end here, so windows is at least 1 when the mean is
    // taken below.
    if (blockA == nullptr || blockB == nullptr || width < kSsimWin || height < kSsimWin) {
        *ssim = 0.0f;
        return;
    }
    // 1/49, which turns a window's sums into means.
    const float k = 0.020408163f;
    float total = 0.0f;
    int32_t windows = 0;
    // Windows sit side by side without overlap, and pixels past the last whole window are left
    // out: a side of 30 gives 4 windows covering 28 pixels.
    for (int32_t wy = 0; wy + kSsimWin <= height; wy += kSsimWin) {
        for (int32_t wx = 0; wx + kSsimWin <= width; wx += kSsimWin) {
            // 32-bit sums are ample: the largest, 49 * 255 * 255 = 3186225, is far below the
            // limit.
            int32_t sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (int32_t j = 0; j < kSsimWin; ++j) {
                const uint8_t *ra = blockA + static_cast<size_t>(wy + j) * width + wx;
                const uint8_t *rb = blockB + static_cast<size_t>(wy + j) * width + wx;
                for (int32_t i = 0; i < kSsimWin; ++i) {
                    const int32_t va = ra[i];
                    const int32_t vb = rb[i];
                    sx += va;
                    sy += vb;
                    sxx += va * va;
                    syy += vb * vb;
                    sxy += va * vb;
                }
            }
            const float mx = static_cast<float>(sx) * k;
            const float my = static_cast<float>(sy) * k;
            const float p = mx * my;
            const float q = my * my + mx * mx;
            // The factor 2.0416667 is 2 * 49/48 and 1.0208334 below is 49/48, which turn the
            // mean-based covariance and variances into sample ones. The added constants keep the
            // quotient defined for flat windows: two all-zero windows give 1, while a flat 10
            // against a flat 0 gives 6.5025 / 106.5025, about 0.06.
            const float num = ((static_cast<float>(sxy) * k - p) * 2.0416667f + 58.5225f) * (2.0f * p + 6.5025f);
            const float den =
                ((static_cast<float>(sxx + syy) * k - q) * 1.0208334f + 58.5225f) * (q + 6.5025f);
            total += num / den;
            ++windows;
        }
    }
    *ssim = total / static_cast<float>(windows);
}

// The checks run in a fixed order: corner, end, empty cut, pointers. An empty cut inside the image
// therefore succeeds even with null buffers. The rows in dst are packed at cutW, whatever srcW is.
int32_t CutImgGray(const uint8_t *src, uint8_t *dst, int32_t x, int32_t y, int32_t cutW, int32_t cutH,
                   int32_t srcW, int32_t srcH)
{
    if (x < 0 || y < 0 || x >= srcW || y >= srcH) {
        QLOGE("CutImgGray failed!,startX:%d,startY:%d,w:%d,h:%d", x, y, srcW, srcH);
        return -1;
    }
    // Both sums fit: x < srcW and y < srcH, and the cut sizes are 32-bit.
    const int64_t endX = static_cast<int64_t>(x) + cutW;
    const int64_t endY = static_cast<int64_t>(y) + cutH;
    // The end must stay strictly below the image size, so a cut touching the last column or row is
    // refused: x = 84 with cutW = 28 in a 112 wide image ends at 112 and returns -1. The loops in
    // GetBlockSsim are bounded to match.
    if (endX < 0 || endX >= srcW || endY < 0 || endY >= srcH) {
        QLOGE("CutImgGray failed!,startX:%d,startY:%d,cutW:%d,cutH:%d,w:%d,h:%d", x, y, cutW, cutH, srcW, srcH);
        return -1;
    }
    if (cutW < 1 || cutH < 1) {
        return 0;
    }
    if (src == nullptr || dst == nullptr) {
        QLOGE("CutImgGray failed!, src = %p, dst = %p", static_cast<const void *>(src), static_cast<void *>(dst));
        return -1;
    }
    for (int32_t i = 0; i < cutH; ++i) {
        const int ret = memcpy_s(dst + static_cast<size_t>(i) * cutW, static_cast<size_t>(cutW),
                                 src + static_cast<size_t>(y + i) * srcW + x, static_cast<size_t>(cutW));
        if (ret != 0) {
            QLOGE("CutImgGray memcpy_s failed, ret = %d", ret);
            return -1;
        }
    }
    return 0;
}

// Cuts the same block out of both images, scores each pair with CalcBlockSsim and averages. On a
// return of -1 *score has not been written.
int32_t GetBlockSsim(const uint8_t *gradA, const uint8_t *gradB, int32_t width, int32_t height, int32_t blocks,
                     float *score, const vxa_algo_mem_allocator_t *allocator)
{
    if (gradA == nullptr || gradB == nullptr || score == nullptr || blocks < 1 || width < 1 || height < 1) {
        QLOGE("GetBlockSsim: bad input gradA = %p, gradB = %p, score = %p, blocks = %d, width = %d, height = %d",
              static_cast<const void *>(gradA), static_cast<const void *>(gradB), static_cast<void *>(score), blocks,
              width, height);
        return -1;
    }
    const int32_t bw = width / blocks;
    const int32_t bh = height / blocks;
    const size_t blockBytes = static_cast<size_t>(bw) * static_cast<size_t>(bh);
    auto cut1 = MakeMemPoolUniquePtr<uint8_t>(blockBytes, allocator, "GetBlockSsim", &gBlurPoolParam);
    auto cut2 = MakeMemPoolUniquePtr<uint8_t>(blockBytes, allocator, "GetBlockSsim", &gBlurPoolParam);
    if (!cut1 || !cut2) {
        QLOGE("Brisel: GetBlockSsim malloc buffer failed,faceImgGrayCut1 = %p,faceImgGrayCut2 = %p",
              static_cast<void *>(cut1.get()), static_cast<void *>(cut2.get()));
        return -1;
    }
    // Reached with blocks = 1, where a block is as large as the image and the loops below would
    // not run. Leaving here also keeps count above zero for the division.
    if (height - bh < 1 || width - bw < 1) {
        *score = 0.0f;
        return 0;
    }
    float total = 0.0f;
    int32_t count = 0;
    // Stops short of the far edge so that each cut passes the strict end check of CutImgGray. With
    // width 112 and blocks 4, bw is 28 and x takes 0, 28 and 56; a width of 114 leaves 2 spare
    // columns, and x = 84 is taken as well.
    for (int32_t y = 0; y < height - bh; y += bh) {
        for (int32_t x = 0; x < width - bw; x += bw) {
            if (CutImgGray(gradA, cut1.get(), x, y, bw, bh, width, height) != 0 ||
                CutImgGray(gradB, cut2.get(), x, y, bw, bh, width, height) != 0) {
                QLOGE("CutImgGray run failed!");
                return -1;
            }
            float ssim = 0.0f;
            // A block with a side under 7 scores 0 here and so pushes the final score towards 1.
            CalcBlockSsim(cut1.get(), cut2.get(), bw, bh, &ssim);
            total += ssim;
            ++count;
        }
    }
    *score = 1.0f - total / static_cast<float>(count);
    return 0;
}

// Crops the face, scales it to the work size, blurs a copy and compares the gradients of the two.
// A face that is already soft changes little when blurred again, so its SSIM is near 1 and its
// score near 0. False can mean either sharp or failed; the return value does not tell them apart.
bool ImageBlurringDetection(const ImagePlane &luma, const vxa_algo_mem_allocator_t *allocator, int32_t x, int32_t y,
                            int32_t w, int32_t h, int32_t workSize, bool halfSize, float threshold, float *score)
{
    const char *tag = "ImageBlurringDetection";
    AlgoTimeScope scope(tag);
    if (luma.data == nullptr) {
        QLOGE("ImageBlurringDetection: no luma plane");
        return false;
    }
    const int32_t imgW = luma.width;
    const int32_t imgH = luma.height;
    const int32_t stride = luma.stride;
    // With the corner known to lie inside the image, imgW - x and imgH - y are positive. The cut
    // below compares against them instead of forming x + w, which could overflow.
    if (x < 0 || y < 0 || w < 1 || h < 1 || x >= imgW || y >= imgH || stride < imgW) {
        QLOGE("ImageBlurringDetection: face rect (%d, %d, %d, %d) outside the image %dx%d stride %d", x, y, w, h,
              imgW, imgH, stride);
        return false;
    }
    // The gate hands the expanded size from the unexpanded corner: keep the crop inside the luma plane.
    if (w > imgW - x || h > imgH - y) {
        QLOGI("ImageBlurringDetection: face rect (%d, %d, %d, %d) cut to the image %dx%d", x, y, w, h, imgW, imgH);
        w = std::min(w, imgW - x);
        h = std::min(h, imgH - y);
    }
    // Half size keeps the proportions and drops the fraction, so w = 101 gives 50. Otherwise the
    // face is stretched to a workSize square.
    const int32_t workW = halfSize ? static_cast<int32_t>(static_cast<float>(w) * 0.5f) : workSize;
    const int32_t workH = halfSize ? static_cast<int32_t>(static_cast<float>(h) * 0.5f) : workSize;
    const size_t workBytes = workW > 0 && workH > 0 ? static_cast<size_t>(workW) * static_cast<size_t>(workH) : 0;

    // Sized from w and h after the cut above, which the row copy further down also uses.
    auto gray = MakeMemPoolUniquePtr<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h), allocator, tag,
                                              &gBlurPoolParam);
    auto resized = MakeMemPoolUniquePtr<uint8_t>(workBytes, allocator, tag, &gBlurPoolParam);
    auto gauss = MakeMemPoolUniquePtr<uint8_t>(workBytes, allocator, tag, &gBlurPoolParam);
    auto sobel = MakeMemPoolUniquePtr<uint8_t>(workBytes, allocator, tag, &gBlurPoolParam);
    auto gaussSobel = MakeMemPoolUniquePtr<uint8_t>(workBytes, allocator, tag, &gBlurPoolParam);
    if (!gray || !gauss || !sobel || !gaussSobel || !resized) {
        QLOGE("Brisel: Nrss  buffer failed,faceImgGrayUnq = %p, faceImgGrayGaussUnq = %p, faceImgGraySobelUnq = %p, "
              "faceImgGrayGaussSobelUnq = %p, faceImgGrayResizeUnq = %p",
              static_cast<void *>(gray.get()), static_cast<void *>(gauss.get()), static_cast<void *>(sobel.get()),
              static_cast<void *>(gaussSobel.get()), static_cast<void *>(resized.get()));
        return false;
    }
    const size_t rowW = static_cast<size_t>(workW);
    const size_t lastRow = static_cast<size_t>(workH - 1) * rowW;
    // SobelMagnitude leaves the border alone, but GetBlockSsim reads border pixels too. Zeroing it
    // in both gradient images keeps leftover buffer contents out of the score.
    if (memset_s(sobel.get(), rowW, 0, rowW) != 0) {
        QLOGE("faceImgGraySobel first line memset_s failed!");
        return false;
    }
    if (memset_s(sobel.get() + lastRow, rowW, 0, rowW) != 0) {
        QLOGE("faceImgGraySobel last line memset_s failed!");
        return false;
    }
    if (memset_s(gaussSobel.get(), rowW, 0, rowW) != 0) {
        QLOGE("faceImgGrayGaussSobel first line memset_s failed!");
        return false;
    }
    if (memset_s(gaussSobel.get() + lastRow, rowW, 0, rowW) != 0) {
        QLOGE("faceImgGrayGaussSobel last line memset_s failed!");
        return false;
    }
    // The first and last rows are already zero; this clears the left and right columns in between.
    for (int32_t r = 1; r + 1 < workH; ++r) {
        const size_t row = static_cast<size_t>(r) * rowW;
        sobel[row] = 0;
        sobel[row + rowW - 1] = 0;
        gaussSobel[row] = 0;
        gaussSobel[row + rowW - 1] = 0;
    }
    // Drops the stride: the crop is packed at w bytes per row, the layout handed to ResizeImg.
    for (int32_t i = 0; i < h; ++i) {
        const int ret = memcpy_s(gray.get() + static_cast<size_t>(i) * w, static_cast<size_t>(w),
                                 luma.data + static_cast<size_t>(y + i) * stride + x, static_cast<size_t>(w));
        if (ret != 0) {
            QLOGE("memcpy_s Y value fail in  cropFaceRegion, err = %d", ret);
            return false;
        }
    }
    if (ResizeImg(gray.get(), resized.get(), 1, w, h, workW, workH, kResizeLinear) != 0) {
        QLOGE("ResizeImg failed!");
        return false;
    }
    // Takes the destination first, unlike ResizeImg above. Size 3 with sigma 0 selects the fixed
    // 0.25, 0.5, 0.25 kernel. The sharp input in resized must survive, as its gradients are taken
    // next.
    if (GaussFilterGrayUcharOpt(gauss.get(), resized.get(), workW, workH, workW, workW, 3, 0.0f) != 0) {
        QLOGE("GaussFilterGrayUcharOpt failed!");
        return false;
    }
    SobelMagnitude(resized.get(), sobel.get(), workW, workH);
    SobelMagnitude(gauss.get(), gaussSobel.get(), workW, workH);
    float result = 0.0f;
    // GetBlockSsim refuses a null score, so a local takes its place when the caller wants only the
    // verdict.
    float *out = score != nullptr ? score : &result;
    if (GetBlockSsim(sobel.get(), gaussSobel.get(), workW, workH, 4, out, allocator) != 0) {
        QLOGE("ImageBlurringDetecton failed!");
        return false;
    }
    QLOGI("ImageBlurringDetecton! : nrssResult = %f  threshold = %f", static_cast<double>(*out),
          static_cast<double>(threshold));
    // Reached only when every step has succeeded; the failing paths return without calling Done.
    scope.Done();
    return *out <= threshold;
}

}  // namespace quelon
#endif  // HWY_ONCE
