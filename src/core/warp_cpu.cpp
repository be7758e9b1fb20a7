// Bilinear single-channel warp: vector coordinate and blend steps around a scalar fetch, with a C twin.
#include "core/warp_cpu.h"

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>

#ifndef QUELON_CORE_WARP_CPU_SHARED
#define QUELON_CORE_WARP_CPU_SHARED
namespace quelon {
namespace warp_detail {

// Warps one 8-bit channel by visiting destination pixels, mapping each through the row-major 3 x 3
// matrix to a source position and blending the four source pixels around it. WarpImgDstWh passes
// the whole rectangle to WarpImgDstWhRegion, which copies the matrix, clips the rectangle and runs
// each row through WarpPixelC or through the WarpRow picked for the CPU at run time. WarpRow
// leaves its last few columns to WarpPixelC, so both must keep the same float steps and
// truncation; otherwise a pixel's value would depend on its column.
struct Matrix {
    float m[9];
};

// One destination pixel; returns false when it maps outside the source (or the mapping is not a number).
inline bool WarpPixelC(const Matrix &mt, const uint8_t *src, int32_t srcW, int32_t srcH, float fxd, float fyd,
                       uint8_t *out)
{
    const float *m = mt.m;
    const float w = m[6] * fxd + m[7] * fyd + m[8];
    float k = 1.0f / w;
    // A small k means |w| above 200; such pixels are mapped without the division, so w = 400 gives
    // k = 0.0025, replaced by 1. With w = 0, k is infinite and the range tests below reject the
    // pixel.
    if (std::fabs(k) < 0.005f) {
        k = 1.0f;
    }
    const float sx = k * (m[0] * fxd + m[1] * fyd + m[2]);
    // Written as a negated "inside" test because each comparison with NaN is false, so NaN is
    // rejected too. For srcW = 4, 3.0 is accepted and 3.2 is not.
    if (!(sx >= 0.0f && sx <= static_cast<float>(srcW - 1))) {
        return false;
    }
    const float sy = k * (m[3] * fxd + m[4] * fyd + m[5]);
    if (!(sy >= 0.0f && sy <= static_cast<float>(srcH - 1))) {
        return false;
    }
    // The coordinates are known to be non-negative here, so the cast is a floor.
    const int32_t x0 = static_cast<int32_t>(sx);
    const int32_t y0 = static_cast<int32_t>(sy);
    // The right and lower neighbours stop at the last column and row: with srcW = 4 and sx = 3.0,
    // both taps are column 3 and fx is 0.
    const int32_t x1 = x0 + 1 < srcW ? x0 + 1 : srcW - 1;
    const int32_t y1 = y0 + 1 < srcH ? y0 + 1 : srcH - 1;
    const float fx = sx - static_cast<float>(x0);
    const float fy = sy - static_cast<float>(y0);
    const uint8_t *r0 = src + static_cast<size_t>(y0) * srcW;
    const uint8_t *r1 = src + static_cast<size_t>(y1) * srcW;
    const float top = (1.0f - fx) * r0[x0] + fx * r0[x1];
    const float bottom = (1.0f - fx) * r1[x0] + fx * r1[x1];
    // Taps 10, 20 above 30, 40 with fx = 0.5 and fy = 0.25 give top 15, bottom 35 and value 20.
    // The fraction is cut off, not rounded.
    const float value = top + fy * (bottom - top);
    *out = static_cast<uint8_t>(static_cast<int32_t>(value));
    return true;
}

}  // namespace warp_detail
}  // namespace quelon
#endif

#undef HWY_TARGET_INCLUDE
// Highway includes this file again for each instruction set it builds, so the path must keep
// naming this file. The guard around the pixel code above keeps it from being defined twice.
#define HWY_TARGET_INCLUDE "core/warp_cpu.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One destination row y, in segments of kSeg columns and three passes each: lanes map the pixels (the same
// float steps as the C pixel), scalar loads fetch each pixel's four taps, lanes blend them and merge the
// inside pixels into the row. Keeping the fetches in a pass of their own keeps scalar stores and vector loads
// apart; the segment scratch lives on the stack.
// Columns [x0, x1) of the row; dst is the row's first byte.
void WarpRow(const warp_detail::Matrix &mt, const uint8_t *HWY_RESTRICT src, int32_t srcW, int32_t srcH,
             uint8_t *HWY_RESTRICT dst, int32_t x0, int32_t x1, int32_t y)
{
    const float fyd = static_cast<float>(y);
    int32_t x = x0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::RebindToUnsigned<decltype(df)> du;
    const hn::Rebind<uint8_t, decltype(di)> du8;
    constexpr int32_t kSeg = 256;
    static_assert(kSeg % hn::MaxLanes(df) == 0, "segments hold whole vectors");
    const int32_t n = static_cast<int32_t>(hn::Lanes(df));
    // End of the whole vectors: x0 = 3, x1 = 20 and n = 4 give 19, leaving column 19 to the scalar
    // loop.
    const int32_t vecEnd = x0 + (x1 - x0) - (x1 - x0) % n;
    const float *m = mt.m;
    // Row-constant parts, as (m_a * x + m_b * y) + m_c evaluates them.
    const auto wy = hn::Set(df, m[7] * fyd);
    const auto xy = hn::Set(df, m[1] * fyd);
    const auto yy = hn::Set(df, m[4] * fyd);
    const auto one = hn::Set(df, 1.0f);
    const auto zero = hn::Zero(df);
    const auto maxX = hn::Set(df, static_cast<float>(srcW - 1));
    const auto maxY = hn::Set(df, static_cast<float>(srcH - 1));
    const auto lastX = hn::Set(di, srcW - 1);
    const auto lastY = hn::Set(di, srcH - 1);
    const auto sw = hn::Set(di, srcW);
    const auto iota = hn::Iota(df, 0.0f);
    const auto byte = hn::Set(du, 0xFF);
    // The aligned loads and stores below need HWY_ALIGN. Each segment's len is a multiple of n, so
    // a vector step never runs past these arrays.
    HWY_ALIGN int32_t top[kSeg], bottom[kSeg], step[kSeg], inside[kSeg];
    HWY_ALIGN float wxs[kSeg], wys[kSeg];
    HWY_ALIGN uint32_t taps[kSeg];
    for (int32_t seg = x0; seg < vecEnd; seg += kSeg) {
        const int32_t len = std::min(kSeg, vecEnd - seg);
        bool any = false;
        for (int32_t j = 0; j < len; j += n) {
            // Columns are counted from the row's start, not from x0, so a region maps its pixels
            // just as the whole warp does.
            const auto fx = hn::Add(iota, hn::Set(df, static_cast<float>(seg + j)));
            const auto w = hn::Add(hn::Add(hn::Mul(hn::Set(df, m[6]), fx), wy), hn::Set(df, m[8]));
            auto k = hn::Div(one, w);
            k = hn::IfThenElse(hn::Lt(hn::Abs(k), hn::Set(df, 0.005f)), one, k);
            const auto sx = hn::Mul(k, hn::Add(hn::Add(hn::Mul(hn::Set(df, m[0]), fx), xy), hn::Set(df, m[2])));
            const auto sy = hn::Mul(k, hn::Add(hn::Add(hn::Mul(hn::Set(df, m[3]), fx), yy), hn::Set(df, m[5])));
            const auto in =
                hn::And(hn::And(hn::Ge(sx, zero), hn::Le(sx, maxX)), hn::And(hn::Ge(sy, zero), hn::Le(sy, maxY)));
            any = any || !hn::AllFalse(df, in);
            // Outside lanes (NaN included) map to (0, 0) and are dropped at the merge.
            const auto sxs = hn::IfThenElseZero(in, sx);
            const auto sys = hn::IfThenElseZero(in, sy);
            const auto tx0 = hn::ConvertTo(di, sxs);
            const auto ty0 = hn::ConvertTo(di, sys);
            const auto tx1 = hn::Min(hn::Add(tx0, hn::Set(di, 1)), lastX);
            const auto ty1 = hn::Min(hn::Add(ty0, hn::Set(di, 1)), lastY);
            // Offsets of the two left taps. Both use tx0, and one shared step (0 in the last
            // column, otherwise 1) leads to the right taps.
            hn::Store(hn::Add(hn::Mul(ty0, sw), tx0), di, top + j);
            hn::Store(hn::Add(hn::Mul(ty1, sw), tx0), di, bottom + j);
            hn::Store(hn::Sub(tx1, tx0), di, step + j);
            // The mask is kept as integers, all bits set for inside lanes, so that the blend pass
            // can rebuild it.
            hn::Store(hn::VecFromMask(di, hn::RebindMask(di, in)), di, inside + j);
            hn::Store(hn::Sub(sxs, hn::ConvertTo(df, tx0)), df, wxs + j);
            hn::Store(hn::Sub(sys, hn::ConvertTo(df, ty0)), df, wys + j);
        }
        // Nothing in this segment maps inside, so its destination bytes stay as they are.
        if (!any) {
            continue;
        }
        // No inside test is needed here: outside lanes carry offset 0 and simply read the first
        // source pixel. This relies on the caller having ruled out an empty source.
        for (int32_t j = 0; j < len; ++j) {
            const uint8_t *t = src + top[j];
            const uint8_t *b = src + bottom[j];
            const int32_t st = step[j];
            // Packs upper left, upper right, lower left and lower right from the lowest byte up:
            // 10, 20, 30, 40 become 0x281E140A. The shifts in the blend pass must follow this
            // order.
            taps[j] = static_cast<uint32_t>(t[0]) | (static_cast<uint32_t>(t[st]) << 8) |
                      (static_cast<uint32_t>(b[0]) << 16) | (static_cast<uint32_t>(b[st]) << 24);
        }
        for (int32_t j = 0; j < len; j += n) {
            const auto in = hn::RebindMask(df, hn::MaskFromVec(hn::Load(di, inside + j)));
            if (hn::AllFalse(df, in)) {
                continue;
            }
            const auto tv = hn::Load(du, taps + j);
            const auto p00 = hn::ConvertTo(df, hn::BitCast(di, hn::And(tv, byte)));
            const auto p01 = hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::ShiftRight<8>(tv), byte)));
            const auto p10 = hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::ShiftRight<16>(tv), byte)));
            const auto p11 = hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<24>(tv)));
            const auto fx = hn::Load(df, wxs + j);
            const auto fy = hn::Load(df, wys + j);
            const auto omx = hn::Sub(one, fx);
            const auto upper = hn::Add(hn::Mul(omx, p00), hn::Mul(fx, p01));
            const auto lower = hn::Add(hn::Mul(omx, p10), hn::Mul(fx, p11));
            // This conversion truncates toward zero, like the cast in WarpPixelC.
            const auto value = hn::ConvertTo(di, hn::Add(upper, hn::Mul(fy, hn::Sub(lower, upper))));
            uint8_t *out = dst + seg + j;
            // Outside lanes get their current destination byte back, since the store writes all n
            // bytes. These bytes stay within [x0, vecEnd).
            const auto merged = hn::IfThenElse(hn::RebindMask(di, in), value, hn::PromoteTo(di, hn::LoadU(du8, out)));
            hn::StoreU(hn::DemoteTo(du8, merged), du8, out);
        }
    }
    x = vecEnd;
#endif
    // Finishes the columns after the last whole vector, or the entire row when the target is
    // HWY_SCALAR.
    for (; x < x1; ++x) {
        warp_detail::WarpPixelC(mt, src, srcW, srcH, static_cast<float>(x), fyd, dst + x);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "diag/log.h"
#include "diag/time_scope.h"
#include "base/kernel_path.h"
#include "quelon/quelon.h"

namespace quelon {

// Builds the table of per-target WarpRow versions that HWY_DYNAMIC_DISPATCH picks from; it belongs
// in the HWY_ONCE part, which is compiled a single time.
HWY_EXPORT(WarpRow);

int32_t WarpImgDstWh(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                     int32_t srcHeight, const float *matrix)
{
    return WarpImgDstWhRegion(dst, src, dstWidth, dstHeight, srcWidth, srcHeight, matrix, 0, 0, dstWidth, dstHeight);
}

// Pointers are checked before anything else. A rectangle that is empty after clipping is not an
// error: nothing is written and the result is 0.
int32_t WarpImgDstWhRegion(uint8_t *dst, const uint8_t *src, int32_t dstWidth, int32_t dstHeight, int32_t srcWidth,
                           int32_t srcHeight, const float *matrix, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    AlgoTimeScope scope("WarpImgDstWh");
    if (dst == nullptr || src == nullptr || matrix == nullptr) {
        QLOGE("Please check the input pointer %p,%p,%p", static_cast<void *>(dst), static_cast<const void *>(src),
              static_cast<const void *>(matrix));
        return RC_NullPointer;
    }
    warp_detail::Matrix mt;
    for (int i = 0; i < 9; ++i) {
        mt.m[i] = matrix[i];
    }
    // Clipping keeps every write inside the destination: columns -5 to 2000 of a 1080-wide image
    // become 0 to 1080.
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, dstWidth);
    y1 = std::min(y1, dstHeight);
    // The vector rows form source offsets in 32 bits.
    const bool scalar = ScalarKernelsForced() || static_cast<int64_t>(srcWidth) * srcHeight > INT32_MAX;
    // An empty source maps nothing inside, an empty destination has nothing to write.
    if (srcWidth > 0 && srcHeight > 0 && dstWidth > 0 && dstHeight > 0 && x0 < x1) {
        for (int32_t y = y0; y < y1; ++y) {
            uint8_t *row = dst + static_cast<size_t>(y) * dstWidth;
            if (scalar) {
                for (int32_t x = x0; x < x1; ++x) {
                    warp_detail::WarpPixelC(mt, src, srcWidth, srcHeight, static_cast<float>(x),
                                            static_cast<float>(y), row + x);
                }
            } else {
                HWY_DYNAMIC_DISPATCH(WarpRow)(mt, src, srcWidth, srcHeight, row, x0, x1, y);
            }
        }
    }
    scope.Done();
    return 0;
}

}  // namespace quelon
#endif  // HWY_ONCE
