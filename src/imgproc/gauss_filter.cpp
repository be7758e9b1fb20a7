// Gaussian blur: kernel generation, vector and C rows, and the routines streaming image rows through them.
#include "imgproc/gauss_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#ifndef QUELON_IMGPROC_GAUSS_FILTER_SHARED
#define QUELON_IMGPROC_GAUSS_FILTER_SHARED
namespace quelon {
namespace gauss_detail {

// One horizontally filtered pixel with the edge pixel replicated.
inline uint8_t HorzPixel(const uint8_t *s, int32_t width, int32_t x, const uint16_t *k, int32_t taps)
{
    // The centre tap has index r and lines up with pixel x.
    const int32_t r = taps / 2;
    uint32_t acc = 128;
    for (int32_t i = 0; i < taps; ++i) {
        // Positions outside the row are pulled to its nearest end. With taps 64, 128, 64 and a row
        // starting 10, 30, pixel 0 sums 64 * 10 + 128 * 10 + 64 * 30 = 3840; adding 128 and
        // shifting gives 15.
        const int32_t xx = std::min(std::max(x - r + i, 0), width - 1);
        acc += static_cast<uint32_t>(k[i]) * s[xx];
    }
    // Only the low byte survives; the same bits come out of 16-bit vector lanes.
    return static_cast<uint8_t>(acc >> 8);
}

// Needs no edge handling of its own: the caller passes one pointer per tap, already clamped to the
// image, and may repeat a row.
inline uint8_t VertPixel(const uint8_t *const *rows, int32_t x, const uint16_t *k, int32_t taps)
{
    // Half of 256, so the shift below rounds to nearest instead of down. Taps 64, 128, 64 over 10,
    // 20, 30 sum to 5120; with 128 added, 5248 >> 8 = 20.
    uint32_t acc = 128;
    for (int32_t i = 0; i < taps; ++i) {
        acc += static_cast<uint32_t>(k[i]) * rows[i][x];
    }
    return static_cast<uint8_t>(acc >> 8);
}

}  // namespace gauss_detail
}  // namespace quelon
#endif

#undef HWY_TARGET_INCLUDE
// Must name this file, because foreach_target.h includes it again for each further CPU target.
#define HWY_TARGET_INCLUDE "imgproc/gauss_filter.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Fixed tap counts (NT 3, 5, 7) hold the taps in registers and, for a symmetric kernel, add mirrored pixels
// before the multiply (the same sum modulo 2^16, which is all the >> 8 and the byte keep). NT 0 takes the
// tap count at run time.
template <int32_t NT, bool kSym>
HWY_INLINE void HorzRowFixed(const uint8_t *HWY_RESTRICT s, uint8_t *HWY_RESTRICT d, int32_t width,
                             const uint16_t *HWY_RESTRICT k, int32_t ntaps)
{
    // Sums are kept in unsigned 16-bit lanes. The signed type is there only for the narrowing
    // step, and the byte type has the same lane count, so a load brings exactly n pixels.
    const hn::ScalableTag<uint16_t> du16;
    const hn::Rebind<int16_t, decltype(du16)> di16;
    const hn::Rebind<uint8_t, decltype(du16)> du8;
    const int32_t taps = NT > 0 ? NT : ntaps;
    const int32_t r = taps / 2;
    const int32_t n = static_cast<int32_t>(hn::Lanes(du16));
    int32_t x = 0;
    // The first r pixels reach left of the row and need the replicating scalar version. The second
    // condition covers rows narrower than r.
    for (; x < r && x < width; ++x) {
        d[x] = gauss_detail::HorzPixel(s, width, x, k, taps);
    }
    // Local taps: the row stores cannot alias them, so their broadcasts leave the loop.
    uint16_t kl[NT > 0 ? NT : 1] = {};
#pragma GCC unroll 16
    // For NT 0 this loop is empty and kl stays unused; that variant reads k directly.
    for (int32_t i = 0; i < NT; ++i) {
        kl[i] = k[i];
    }
    const auto rounding = hn::Set(du16, 128);
    // Filters pixels at .. at + n - 1 and reads s from at - r to at + n - 1 + r. Callers must
    // therefore keep at >= r and at + n + r <= width.
    auto chunk = [&](int32_t at) {
        const uint8_t *p = s + at - r;
        auto acc = rounding;
        if (NT == 0) {
            for (int32_t i = 0; i < taps; ++i) {
                acc = hn::Add(acc, hn::Mul(hn::PromoteTo(du16, hn::LoadU(du8, p + i)), hn::Set(du16, k[i])));
            }
        } else if (kSym) {
            acc = hn::Add(acc, hn::Mul(hn::PromoteTo(du16, hn::LoadU(du8, p + r)), hn::Set(du16, kl[r])));
#pragma GCC unroll 16
            for (int32_t i = 0; i < r; ++i) {
                // Two bytes add up to at most 510, so the pair itself never wraps, and one
                // multiply serves two taps.
                const auto pair = hn::Add(hn::PromoteTo(du16, hn::LoadU(du8, p + i)),
                                          hn::PromoteTo(du16, hn::LoadU(du8, p + NT - 1 - i)));
                acc = hn::Add(acc, hn::Mul(pair, hn::Set(du16, kl[i])));
            }
        } else {
#pragma GCC unroll 16
            for (int32_t i = 0; i < NT; ++i) {
                acc = hn::Add(acc, hn::Mul(hn::PromoteTo(du16, hn::LoadU(du8, p + i)), hn::Set(du16, kl[i])));
            }
        }
        // After the shift each lane is at most 255, so reading it as signed keeps its value and
        // the saturating narrowing leaves it unchanged.
        const auto out = hn::BitCast(di16, hn::ShiftRight<8>(acc));
        hn::StoreU(hn::DemoteTo(du8, out), du8, d + at);
    };
    for (; x + n + r <= width; x += n) {
        chunk(x);
    }
    // The last interior pixels: one more vector ending on them, rewriting a few with the same values.
    if (x < width - r && width - r - n >= r) {
        // With width 20, r 1 and n 8 the loop handles 1 .. 8 and 9 .. 16, and this call redoes 11
        // .. 18, leaving only pixel 19 for the scalar loop. Rewriting is harmless only because s
        // and d do not overlap.
        chunk(width - r - n);
        x = width - r;
    }
    // Covers the last r pixels, whose taps reach past the row, and all the remaining pixels when
    // the inner part is shorter than a vector.
    for (; x < width; ++x) {
        d[x] = gauss_detail::HorzPixel(s, width, x, k, taps);
    }
}

// Vertical counterpart of HorzRowFixed. Its taps read the same column of different rows, so no
// pixel needs edge care and vectors can start at column 0. rows must hold as many pointers as
// there are taps, each with width readable bytes.
template <int32_t NT, bool kSym>
HWY_INLINE void VertRowFixed(const uint8_t *const *rows, uint8_t *HWY_RESTRICT d, int32_t width,
                             const uint16_t *HWY_RESTRICT k, int32_t ntaps)
{
    const hn::ScalableTag<uint16_t> du16;
    const hn::Rebind<int16_t, decltype(du16)> di16;
    const hn::Rebind<uint8_t, decltype(du16)> du8;
    const int32_t taps = NT > 0 ? NT : ntaps;
    const int32_t r = taps / 2;
    const int32_t n = static_cast<int32_t>(hn::Lanes(du16));
    uint16_t kl[NT > 0 ? NT : 1] = {};
    // The row pointers are copied for the same reason as the taps: byte stores to d could
    // otherwise force the pointer table to be read again.
    const uint8_t *rp[NT > 0 ? NT : 1] = {};
#pragma GCC unroll 16
    for (int32_t i = 0; i < NT; ++i) {
        kl[i] = k[i];
        rp[i] = rows[i];
    }
    const auto rounding = hn::Set(du16, 128);
    auto chunk = [&](int32_t at) {
        auto acc = rounding;
        if (NT == 0) {
            for (int32_t i = 0; i < taps; ++i) {
                acc = hn::Add(acc, hn::Mul(hn::PromoteTo(du16, hn::LoadU(du8, rows[i] + at)), hn::Set(du16, k[i])));
            }
        } else if (kSym) {
            acc = hn::Add(acc, hn::Mul(hn::PromoteTo(du16, hn::LoadU(du8, rp[r] + at)), hn::Set(du16, kl[r])));
#pragma GCC unroll 16
            for (int32_t i = 0; i < r; ++i) {
                const auto pair = hn::Add(hn::PromoteTo(du16, hn::LoadU(du8, rp[i] + at)),
                                          hn::PromoteTo(du16, hn::LoadU(du8, rp[NT - 1 - i] + at)));
                acc = hn::Add(acc, hn::Mul(pair, hn::Set(du16, kl[i])));
            }
        } else {
#pragma GCC unroll 16
            for (int32_t i = 0; i < NT; ++i) {
                acc = hn::Add(acc, hn::Mul(hn::PromoteTo(du16, hn::LoadU(du8, rp[i] + at)), hn::Set(du16, kl[i])));
            }
        }
        const auto out = hn::BitCast(di16, hn::ShiftRight<8>(acc));
        hn::StoreU(hn::DemoteTo(du8, out), du8, d + at);
    };
    int32_t x = 0;
    for (; x + n <= width; x += n) {
        chunk(x);
    }
    // Ends one more vector exactly on the last pixel: with width 20 and n 8, after 0 .. 7 and 8 ..
    // 15 it writes 12 .. 19. Narrower rows than n fall through to the scalar loop.
    if (x < width && width >= n) {
        chunk(width - n);
        x = width;
    }
    for (; x < width; ++x) {
        d[x] = gauss_detail::VertPixel(rows, x, k, taps);
    }
}

// Compares mirrored taps only; the centre has no partner. Kernels from GenerateKernelU16 pass,
// since its correction touches just the centre, while a caller's own uneven kernel takes the plain
// path.
HWY_INLINE bool Symmetric(const uint16_t *k, int32_t taps)
{
    for (int32_t i = 0; i < taps / 2; ++i) {
        if (k[i] != k[taps - 1 - i]) {
            return false;
        }
    }
    return true;
}

// Turns the run-time tap count and symmetry into template arguments, so the choice is made once
// per row and not per pixel. Other sizes use the general variant, which ignores symmetry but
// yields the same bytes.
void GaussRowH(const uint8_t *s, uint8_t *d, int32_t width, const uint16_t *k, int32_t taps)
{
    const bool sym = Symmetric(k, taps);
    switch (taps) {
        case 3: sym ? HorzRowFixed<3, true>(s, d, width, k, 3) : HorzRowFixed<3, false>(s, d, width, k, 3); break;
        case 5: sym ? HorzRowFixed<5, true>(s, d, width, k, 5) : HorzRowFixed<5, false>(s, d, width, k, 5); break;
        case 7: sym ? HorzRowFixed<7, true>(s, d, width, k, 7) : HorzRowFixed<7, false>(s, d, width, k, 7); break;
        default: HorzRowFixed<0, false>(s, d, width, k, taps); break;
    }
}

// Same selection as GaussRowH, for the vertical pass.
void GaussRowV(const uint8_t *const *rows, uint8_t *d, int32_t width, const uint16_t *k, int32_t taps)
{
    const bool sym = Symmetric(k, taps);
    switch (taps) {
        case 3: sym ? VertRowFixed<3, true>(rows, d, width, k, 3) : VertRowFixed<3, false>(rows, d, width, k, 3); break;
        case 5: sym ? VertRowFixed<5, true>(rows, d, width, k, 5) : VertRowFixed<5, false>(rows, d, width, k, 5); break;
        case 7: sym ? VertRowFixed<7, true>(rows, d, width, k, 7) : VertRowFixed<7, false>(rows, d, width, k, 7); break;
        default: VertRowFixed<0, false>(rows, d, width, k, taps); break;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "diag/log.h"
#include "base/kernel_path.h"
#include "memory/safe_mem.h"

namespace quelon {

// The exported tables let StreamRows choose a target at run time; both passes are dispatched
// separately.
HWY_EXPORT(GaussRowH);
HWY_EXPORT(GaussRowV);

namespace {

// Plain C counterpart of GaussRowH, used when ScalarKernelsForced says so. It sends every pixel
// through the clamping helper, so it has no separate edge part.
void GaussRowHC(const uint8_t *s, uint8_t *d, int32_t width, const uint16_t *k, int32_t taps)
{
    for (int32_t x = 0; x < width; ++x) {
        d[x] = gauss_detail::HorzPixel(s, width, x, k, taps);
    }
}

void GaussRowVC(const uint8_t *const *rows, uint8_t *d, int32_t width, const uint16_t *k, int32_t taps)
{
    for (int32_t x = 0; x < width; ++x) {
        d[x] = gauss_detail::VertPixel(rows, x, k, taps);
    }
}

// Writes destination rows [first, end) keeping only the horizontal rows the vertical taps still need.
int32_t StreamRows(const char *func, uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                   int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t taps, int32_t first,
                   int32_t end)
{
    // The range is trimmed to the image first, and an empty one returns 0 before anything is
    // allocated.
    first = std::max(first, 0);
    end = std::min(end, height);
    if (first >= end || width <= 0 || taps < 1) {
        return 0;
    }
    const int32_t r = taps / 2;
    // An output row needs source rows y - r .. y + r, which for an odd tap count are taps rows, so
    // that many slots are enough. Images shorter than that get one slot per row. An even count
    // would need one slot more than this.
    const int32_t ringRows = std::min(taps, height);
    std::unique_ptr<uint8_t[]> ring(new (std::nothrow) uint8_t[static_cast<size_t>(ringRows) * width]);
    std::unique_ptr<const uint8_t *[]> rows(new (std::nothrow) const uint8_t *[taps]);
    if (!ring || !rows) {
        QLOG_AS(kLogError, func, "malloc tmpBuf failed");
        return -1;
    }
    const bool scalar = ScalarKernelsForced();
    // A source row always maps to the same slot, and a new row replaces one that has left the
    // window. With 5 taps and y = 10, rows 8 .. 12 occupy slots 3, 4, 0, 1, 2.
    auto slot = [&](int32_t j) { return ring.get() + static_cast<size_t>(j % ringRows) * width; };
    // Starts r rows above the first output row. This is what lets the image be split into ranges
    // whose seams match a single full pass.
    int32_t next = std::max(0, first - r);
    for (int32_t y = first; y < end; ++y) {
        const int32_t hi = std::min(height - 1, y + r);
        // next carries over from one output row to the next, so each source row is filtered
        // horizontally once per call.
        for (; next <= hi; ++next) {
            const uint8_t *s = src + static_cast<ptrdiff_t>(next) * srcStride;
            if (scalar) {
                GaussRowHC(s, slot(next), width, kernel, taps);
            } else {
                HWY_DYNAMIC_DISPATCH(GaussRowH)(s, slot(next), width, kernel, taps);
            }
        }
        // Rows beyond the image repeat its first or last row: for 3 taps and y = 0 the pointers
        // are rows 0, 0, 1. This relies on the loop above having filled the slots up to hi.
        for (int32_t i = 0; i < taps; ++i) {
            rows[i] = slot(std::min(std::max(y - r + i, 0), height - 1));
        }
        uint8_t *d = dst + static_cast<ptrdiff_t>(y) * dstStride;
        if (scalar) {
            GaussRowVC(rows.get(), d, width, kernel, taps);
        } else {
            HWY_DYNAMIC_DISPATCH(GaussRowV)(rows.get(), d, width, kernel, taps);
        }
    }
    return 0;
}

}  // namespace

// Builds kSize taps in 1/256 units that are meant to add up to 256, the scale the >> 8 in the row
// code undoes. Only odd sizes are accepted, so that there is a centre tap. On a non-zero return
// kernel has not been written.
int32_t GenerateKernelU16(int32_t kSize, uint16_t *kernel, float sigma)
{
    if (kSize < 1 || kSize % 2 == 0 || kernel == nullptr) {
        QLOGE("%s Bad Parameter n[%d] kernel[%p] !!", __func__, kSize, static_cast<void *>(kernel));
        return kGaussKernelBadParam;
    }
    std::unique_ptr<float[]> cf(new (std::nothrow) float[kSize]);
    if (!cf) {
        QLOGE("cf malloc failed!\n");
        return kGaussKernelNoMemory;
    }
    static const float kFixed1[] = {1.0f};
    static const float kFixed3[] = {0.25f, 0.5f, 0.25f};
    static const float kFixed5[] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    static const float kFixed7[] = {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f};
    const float *fixed = nullptr;
    // Without a usable sigma, sizes 1, 3, 5 and 7 take fixed tables. Each sums to 1 and scales to
    // whole numbers, for example 16, 64, 96, 64, 16.
    if (sigma <= 0 && kSize < 8) {
        fixed = kSize == 1 ? kFixed1 : kSize == 3 ? kFixed3 : kSize == 5 ? kFixed5 : kFixed7;
    }
    double sum = 0.0;
    if (fixed != nullptr) {
        for (int32_t i = 0; i < kSize; ++i) {
            cf[i] = fixed[i];
            sum += cf[i];
        }
    } else {
        // Larger kernels without a sigma derive one from their size, roughly 0.15 * (kSize - 1) +
        // 0.5, which is 1.7 for kSize 9.
        const double sg = sigma > 0 ? static_cast<double>(sigma)
                                    : std::fma(static_cast<double>(kSize - 1), 0.15000000596046448, 0.4999999880790711);
        const double scale2 = 1.0 / (sg * sg);
        const double c = static_cast<double>(kSize - 1) * 0.5;
        for (int32_t i = 0; i < kSize; ++i) {
            const double x = static_cast<double>(i) - c;
            // exp(-x * x / (2 * sg * sg)) without its usual scale factor, which the division by
            // sum makes unnecessary.
            cf[i] = static_cast<float>(std::exp(x * (x * -0.5) * scale2));
            sum += cf[i];
        }
    }
    const double inv = 1.0 / sum;
    int32_t total = 0;
    for (int32_t i = 0; i < kSize; ++i) {
        const float tap = static_cast<float>(static_cast<double>(cf[i]) * inv);
        // Adding 0.5 before the floor rounds to the nearest 1/256.
        const float fixedPoint = std::floor(std::fmaf(tap, 256.0f, 0.5f));
        // Taps lie in [0, 1]; the guard only keeps a stray value from an undefined conversion.
        kernel[i] = (fixedPoint >= 0.0f && fixedPoint <= 65535.0f) ? static_cast<uint16_t>(fixedPoint) : 0;
        total += kernel[i];
    }
    if (total != 256) {
        // Rounding can leave the total slightly off, which would brighten or darken flat areas.
        // The difference goes to the centre tap, so symmetry survives. For kSize 5 and sigma 1 the
        // taps round to 14, 63, 103, 63, 14 = 257; the difference is -1 and the centre becomes
        // 102.
        const int8_t diff = static_cast<int8_t>(static_cast<uint8_t>((256 - total) & 0xff));
        kernel[kSize / 2] = static_cast<uint16_t>(kernel[kSize / 2] + diff);
    }
    return 0;
}

// The fixed-size entry points only set the tap count and hand their own name to StreamRows for its
// log line. kernel must hold 3 taps, and rows outside [first, end) are not touched.
int32_t GaussFilterGrayUchar3x3Th(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                  int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t first,
                                  int32_t end)
{
    return StreamRows(__func__, dst, src, width, height, dstStride, srcStride, kernel, 3, first, end);
}

int32_t GaussFilterGrayUchar5x5Th(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                  int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t first,
                                  int32_t end)
{
    return StreamRows(__func__, dst, src, width, height, dstStride, srcStride, kernel, 5, first, end);
}

int32_t GaussFilterGrayUchar7x7Th(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                  int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t first,
                                  int32_t end)
{
    return StreamRows(__func__, dst, src, width, height, dstStride, srcStride, kernel, 7, first, end);
}

// Nothing in here is special to borders, as StreamRows replicates edges for any range. The caller
// makes it a border routine by passing only the top and bottom rows.
int32_t GaussFilterGrayUcharBorderLines(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                        int32_t dstStride, int32_t srcStride, const uint16_t *kernel,
                                        int32_t kSize, int32_t first, int32_t end)
{
    return StreamRows(__func__, dst, src, width, height, dstStride, srcStride, kernel, kSize, first, end);
}

// Filters the whole height in one call, for any odd tap count.
int32_t GaussFilterGrayUcharCommon(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height,
                                   int32_t dstStride, int32_t srcStride, const uint16_t *kernel, int32_t kSize)
{
    QLOGI("RAW FUNCTION %s width[%d] height[%d] dstStride[%d] srcStride[%d] kernelSize[%d]", __func__, width,
          height, dstStride, srcStride, kSize);
    return StreamRows(__func__, dst, src, width, height, dstStride, srcStride, kernel, kSize, 0, height);
}

namespace {

// Reads the first three taps, so kernel must have at least three; both callers turn away smaller
// sizes beforehand.
void LogKernel(int32_t kSize, float sigma, const uint16_t *kernel)
{
    QLOGI_AS("GaussFilterGrayUcharOpt", "GuassBlur: kSize = %d , sigma = %f , kernel = %d , %d , %d ", kSize,
             static_cast<double>(sigma), kernel[0], kernel[1], kernel[2]);
}

// True when the centre holds the full 256 and every other tap is 0.
bool IsIdentityKernel(const uint16_t *k, int32_t kSize)
{
    bool identity = k[kSize / 2] == 256;
    for (int32_t i = 0; i < kSize && identity; ++i) identity = i == kSize / 2 || k[i] == 0;
    return identity;
}

}  // namespace

// Tells a caller in advance that GaussFilterGrayUcharOpt would only copy with these settings. It
// also returns false when the kernel cannot be built, so true means the identity was really
// established.
bool SkipIdentityGaussFilter(int32_t kSize, float sigma, int32_t calls)
{
    if (kSize < 3 || kSize % 2 == 0) return false;
    std::unique_ptr<uint16_t[]> kernel(new (std::nothrow) uint16_t[kSize]());
    if (!kernel || GenerateKernelU16(kSize, kernel.get(), sigma) != 0 || !IsIdentityKernel(kernel.get(), kSize)) {
        return false;
    }
    // Writes the same line that GaussFilterGrayUcharOpt logs, calls times over.
    for (int32_t i = 0; i < calls; ++i) LogKernel(kSize, sigma, kernel.get());
    return true;
}

int32_t GaussFilterGrayUcharOpt(uint8_t *dst, const uint8_t *src, int32_t width, int32_t height, int32_t dstStride,
                                int32_t srcStride, int32_t kSize, float sigma)
{
    if (kSize < 3 || kSize % 2 == 0) {
        QLOGI("%s: kSize is wrong!kSize[%d]", __func__, kSize);
        // An unsupported size still delivers the image unfiltered along with the error code. With
        // dst equal to src it is already in place, and with no rows there is nothing to copy.
        if (dst == src || height <= 0) {
            return kGaussBadKernelSize;
        }
        if (dst == nullptr || src == nullptr || width <= 0 || dstStride < width || srcStride < width) {
            QLOGE("GaussFilterGrayUcharOpt: bad image dst[%p] src[%p] width[%d] dstStride[%d] srcStride[%d]",
                  static_cast<void *>(dst), static_cast<const void *>(src), width, dstStride, srcStride);
            return -1;
        }
        // 64 bits wide, so adding up one return code per row cannot overflow; the value is capped
        // only for the log.
        int64_t total = 0;
        for (int32_t y = 0; y < height; ++y) {
            total += memcpy_s(dst + static_cast<ptrdiff_t>(y) * dstStride, static_cast<size_t>(width),
                              src + static_cast<ptrdiff_t>(y) * srcStride, static_cast<size_t>(width));
        }
        if (total != 0) {
            QLOGE("memcpy_s error ret[%d]", static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
            return -1;
        }
        return kGaussBadKernelSize;
    }
    // In-place filtering is refused because the border rows are written first, and the interior
    // pass then reads those same source rows again.
    if (dst == nullptr || src == nullptr || dst == src || width <= 0 || height <= 0 || dstStride < width ||
        srcStride < width) {
        QLOGE("GaussFilterGrayUcharOpt: bad image dst[%p] src[%p] width[%d] height[%d] dstStride[%d] srcStride[%d]",
              static_cast<void *>(dst), static_cast<const void *>(src), width, height, dstStride, srcStride);
        return -1;
    }
    // Zero-filled, so the log line and the identity test read defined values even when building
    // the kernel fails.
    std::unique_ptr<uint16_t[]> kernel(new (std::nothrow) uint16_t[kSize]());
    if (!kernel) {
        QLOGE("GaussFilterGrayUcharOpt: kernel malloc failed, kSize[%d]", kSize);
        return -1;
    }
    int32_t result = 0;
    if (GenerateKernelU16(kSize, kernel.get(), sigma) != 0) {
        QLOGE("generateKernel failed");
        // Filtering goes on with the all-zero kernel, which turns every pixel into 128 >> 8 = 0,
        // and the -1 is kept for the final return.
        result = -1;
    }
    LogKernel(kSize, sigma, kernel.get());
    const uint16_t *k = kernel.get();
    // A kernel that puts all the weight on its centre tap (a sigma below about 0.27 at kSize 3, as the output
    // blur's default gives) maps every pixel to itself in both passes, (256 * v + 128) >> 8 = v: the rows are
    // copied instead of filtered.
    if (IsIdentityKernel(k, kSize)) {
        int64_t total = 0;
        for (int32_t y = 0; y < height; ++y) {
            total += memcpy_s(dst + static_cast<ptrdiff_t>(y) * dstStride, static_cast<size_t>(width),
                              src + static_cast<ptrdiff_t>(y) * srcStride, static_cast<size_t>(width));
        }
        if (total != 0) {
            QLOGE("memcpy_s error ret[%d]", static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
            return -1;
        }
        return result;
    }
    // A routine without its scratch writes none of its rows: the image is then not filtered, and saying
    // so keeps callers from using never-written rows.
    int32_t rows = 0;
    if (kSize <= 7) {
        const int32_t r = kSize / 2;
        // The top r rows, then the bottom r rows, go first. In short images the two ranges may
        // overlap or coincide, which only writes equal values twice.
        rows |= GaussFilterGrayUcharBorderLines(dst, src, width, height, dstStride, srcStride, k, kSize, 0,
                                                std::min(r, height));
        rows |= GaussFilterGrayUcharBorderLines(dst, src, width, height, dstStride, srcStride, k, kSize,
                                                std::max(height - r, 0), height);
        // Nothing is left in between when height is at most 2 * r: with kSize 3 and height 2, the
        // two border calls have already written rows 0 and 1.
        if (r < height - r) {
            if (kSize == 3) {
                rows |= GaussFilterGrayUchar3x3Th(dst, src, width, height, dstStride, srcStride, k, r, height - r);
            } else if (kSize == 5) {
                rows |= GaussFilterGrayUchar5x5Th(dst, src, width, height, dstStride, srcStride, k, r, height - r);
            } else {
                rows |= GaussFilterGrayUchar7x7Th(dst, src, width, height, dstStride, srcStride, k, r, height - r);
            }
        }
    } else {
        rows = GaussFilterGrayUcharCommon(dst, src, width, height, dstStride, srcStride, k, kSize);
    }
    // The results were joined with |=, so one failed range is enough to report -1 even if the
    // others wrote their rows.
    return rows != 0 ? -1 : result;
}

}  // namespace quelon
#endif  // HWY_ONCE
