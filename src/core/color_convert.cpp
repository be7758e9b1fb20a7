// NV12 <-> RGB in integer arithmetic, 2 x 2 blocks sharing one chroma pair; vector rows with C twins.
#include "core/color_convert.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#ifndef QUELON_CORE_COLOR_CONVERT_SHARED
#define QUELON_CORE_COLOR_CONVERT_SHARED
namespace quelon {
namespace color_detail {

inline uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(std::min(std::max(v, 0), 255)); }

// Pixels [x0, width) of one luma row with its chroma row; x0 even.
inline void Nv12RowToRgbC(const uint8_t *yRow, const uint8_t *uvRow, uint8_t *rgb, int32_t x0, int32_t width)
{
    for (int32_t x = x0; x < width; ++x) {
        const int32_t c = x & ~1;
        const int32_t u = uvRow[c] - 128;
        const int32_t v = uvRow[c + 1] - 128;
        const int32_t yy = 256 * yRow[x];
        // Arithmetic shifts: the sums can be negative.
        rgb[3 * x + 0] = Clamp255((yy + 360 * v + 128) >> 8);
        rgb[3 * x + 1] = Clamp255((yy - 88 * u - 183 * v + 128) >> 8);
        rgb[3 * x + 2] = Clamp255((yy + 454 * u + 128) >> 8);
    }
}

inline uint8_t LumaOf(const uint8_t *p)
{
    return static_cast<uint8_t>(std::min((77 * p[0] + 151 * p[1] + 30 * p[2] + 128) >> 8, 255));
}

// Luma of pixels [x0, width), and for even rows the chroma of the blocks starting at x0 (x0 even).
inline void RgbRowToNv12C(const uint8_t *rgb, uint8_t *yRow, uint8_t *uvRow, int32_t x0, int32_t width)
{
    for (int32_t x = x0; x < width; ++x) {
        yRow[x] = LumaOf(rgb + 3 * x);
    }
    if (uvRow == nullptr) {
        return;
    }
    for (int32_t x = x0; x < width; x += 2) {
        const int32_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
        uvRow[x] = static_cast<uint8_t>(std::min((-43 * r - 85 * g + 128 * b + 128) >> 8, 127) + 128);
        uvRow[x + 1] = static_cast<uint8_t>(std::min((128 * r - 107 * g - 21 * b + 128) >> 8, 127) + 128);
    }
}

}  // namespace color_detail
}  // namespace quelon
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/color_convert.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// 16-bit forms of the 32-bit formulas: 256 * Y, 256 * u and 256 * v pass whole through the shift, so
// R = Y + cR, G = Y + cG, B = Y + cB with chroma terms that fit 16 bits and serve both rows of a block:
// cR = v + (104v + 128) >> 8, cG = -v + (73v - 88u + 128) >> 8, cB = u + (198u + 128) >> 8.
void Nv12RowsToRgb(const uint8_t *HWY_RESTRICT y0, const uint8_t *HWY_RESTRICT y1, const uint8_t *HWY_RESTRICT uvRow,
                   uint8_t *HWY_RESTRICT rgb0, uint8_t *HWY_RESTRICT rgb1, int32_t width)
{
    int32_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> du8;
    const hn::Repartition<uint16_t, decltype(du8)> du16;
    const hn::RebindToSigned<decltype(du16)> ds16;
    const int32_t n = static_cast<int32_t>(hn::Lanes(du8));
    const auto mask = hn::Set(du16, 0x00FF);
    const auto c128 = hn::Set(ds16, 128);
    const auto k104 = hn::Set(ds16, 104);
    const auto k73 = hn::Set(ds16, 73);
    const auto k88 = hn::Set(ds16, 88);
    const auto k198 = hn::Set(ds16, 198);
    const auto zero = hn::Zero(ds16);
    const auto s255 = hn::Set(ds16, 255);
    // Lane i of 16 bits holds chroma pair i and, split into low and high bytes, pixels 2i and 2i + 1.
    auto join = [&](decltype(zero) ye, decltype(zero) yo, decltype(zero) c) {
        const auto e = hn::BitCast(du16, hn::Min(hn::Max(hn::Add(ye, c), zero), s255));
        const auto o = hn::BitCast(du16, hn::Min(hn::Max(hn::Add(yo, c), zero), s255));
        return hn::BitCast(du8, hn::Or(e, hn::ShiftLeft<8>(o)));
    };
    // The last vector may overlap the one before (same values rewritten); x stays even for the chroma pairs.
    for (; x < width && width >= n; x += n) {
        x = std::min(x, width - n);
        const auto uv = hn::BitCast(du16, hn::LoadU(du8, uvRow + x));
        const auto u = hn::Sub(hn::BitCast(ds16, hn::And(uv, mask)), c128);
        const auto v = hn::Sub(hn::BitCast(ds16, hn::ShiftRight<8>(uv)), c128);
        const auto cr = hn::Add(v, hn::ShiftRight<8>(hn::Add(hn::Mul(v, k104), c128)));
        const auto cg = hn::Sub(hn::ShiftRight<8>(hn::Add(hn::Sub(hn::Mul(v, k73), hn::Mul(u, k88)), c128)), v);
        const auto cb = hn::Add(u, hn::ShiftRight<8>(hn::Add(hn::Mul(u, k198), c128)));
        for (int row = 0; row < 2; ++row) {
            const auto yw = hn::BitCast(du16, hn::LoadU(du8, (row == 0 ? y0 : y1) + x));
            const auto ye = hn::BitCast(ds16, hn::And(yw, mask));
            const auto yo = hn::BitCast(ds16, hn::ShiftRight<8>(yw));
            hn::StoreInterleaved3(join(ye, yo, cr), join(ye, yo, cg), join(ye, yo, cb), du8,
                                  (row == 0 ? rgb0 : rgb1) + 3 * x);
        }
    }
#endif
    color_detail::Nv12RowToRgbC(y0, uvRow, rgb0, x, width);
    color_detail::Nv12RowToRgbC(y1, uvRow, rgb1, x, width);
}

// Luma in 16 bits as G + (77R - 105G + 30B + 128) >> 8, equal to the 258-weight formula. Chroma of the even
// pixels in 16 bits through one exact halving: (2E + F) >> 8 == (E + (F >> 1)) >> 7 for even 2E, where
// U: 2E = 128B + 128, F = -43R - 85G; V: 2E = 128R + 128, F = -107G - 21B.
void RgbRowToNv12(const uint8_t *HWY_RESTRICT rgb, uint8_t *HWY_RESTRICT yRow, uint8_t *HWY_RESTRICT uvRow,
                  int32_t width)
{
    int32_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> du8;
    const hn::Repartition<uint16_t, decltype(du8)> du16;
    const hn::RebindToSigned<decltype(du16)> ds16;
    const int32_t n = static_cast<int32_t>(hn::Lanes(du8));
    const auto mask = hn::Set(du16, 0x00FF);
    const auto k77 = hn::Set(ds16, 77);
    const auto k30 = hn::Set(ds16, 30);
    const auto k105 = hn::Set(ds16, 105);
    const auto s64 = hn::Set(ds16, 64);
    const auto s127 = hn::Set(ds16, 127);
    const auto s128 = hn::Set(ds16, 128);
    const auto s255 = hn::Set(ds16, 255);
    // Even and odd pixels sit in the low and high bytes of 16-bit lanes; they are computed apart and re-joined.
    auto luma = [&](decltype(hn::Zero(ds16)) r, decltype(hn::Zero(ds16)) g, decltype(hn::Zero(ds16)) b) {
        const auto sum = hn::Add(hn::Sub(hn::Add(hn::Mul(r, k77), hn::Mul(b, k30)), hn::Mul(g, k105)), s128);
        return hn::BitCast(du16, hn::Min(hn::Add(g, hn::ShiftRight<8>(sum)), s255));
    };
    for (; x < width && width >= n; x += n) {
        x = std::min(x, width - n);
        decltype(hn::Zero(du8)) rv, gv, bv;
        hn::LoadInterleaved3(du8, rgb + 3 * x, rv, gv, bv);
        const auto rw = hn::BitCast(du16, rv), gw = hn::BitCast(du16, gv), bw = hn::BitCast(du16, bv);
        const auto re = hn::BitCast(ds16, hn::And(rw, mask));
        const auto ge = hn::BitCast(ds16, hn::And(gw, mask));
        const auto be = hn::BitCast(ds16, hn::And(bw, mask));
        const auto ro = hn::BitCast(ds16, hn::ShiftRight<8>(rw));
        const auto go = hn::BitCast(ds16, hn::ShiftRight<8>(gw));
        const auto bo = hn::BitCast(ds16, hn::ShiftRight<8>(bw));
        const auto ye = luma(re, ge, be);
        const auto yo = luma(ro, go, bo);
        hn::StoreU(hn::BitCast(du8, hn::Or(ye, hn::ShiftLeft<8>(yo))), du8, yRow + x);
        if (uvRow == nullptr) {
            continue;
        }
        const auto fu = hn::Neg(hn::Add(hn::Mul(re, hn::Set(ds16, 43)), hn::Mul(ge, hn::Set(ds16, 85))));
        const auto fv = hn::Neg(hn::Add(hn::Mul(ge, hn::Set(ds16, 107)), hn::Mul(be, hn::Set(ds16, 21))));
        const auto u = hn::ShiftRight<7>(hn::Add(hn::Add(hn::ShiftLeft<6>(be), s64), hn::ShiftRight<1>(fu)));
        const auto v = hn::ShiftRight<7>(hn::Add(hn::Add(hn::ShiftLeft<6>(re), s64), hn::ShiftRight<1>(fv)));
        const auto uq = hn::BitCast(du16, hn::Add(hn::Min(u, s127), s128));
        const auto vq = hn::BitCast(du16, hn::Add(hn::Min(v, s127), s128));
        hn::StoreU(hn::BitCast(du8, hn::Or(uq, hn::ShiftLeft<8>(vq))), du8, uvRow + x);
    }
#endif
    color_detail::RgbRowToNv12C(rgb, yRow, uvRow, x, width);
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "diag/log.h"
#include "base/kernel_path.h"

namespace quelon {

HWY_EXPORT(Nv12RowsToRgb);
HWY_EXPORT(RgbRowToNv12);

void NV12ToRGB(uint8_t *rgb, const uint8_t *nv12, uint16_t width, uint16_t height)
{
    if (rgb == nullptr || nv12 == nullptr) {
        QLOGE("nullptr! oRgb = %p, iNv21 = %p\n", static_cast<void *>(rgb), static_cast<const void *>(nv12));
        return;
    }
    if ((width | height) & 1) {
        QLOGE("NV12ToRGB: odd size %ux%u is not supported", static_cast<unsigned>(width),
              static_cast<unsigned>(height));
        return;
    }
    const size_t w = width;
    const uint8_t *chroma = nv12 + w * height;
    // Rows come in pairs sharing one chroma row (the height is even).
    for (size_t y = 0; y < height; y += 2) {
        const uint8_t *y0 = nv12 + y * w;
        uint8_t *out0 = rgb + 3 * y * w;
        NV12RowsToRGB(y0, y0 + w, chroma + (y / 2) * w, out0, out0 + 3 * w, width);
    }
}

void NV12RowsToRGB(const uint8_t *y0, const uint8_t *y1, const uint8_t *uv, uint8_t *rgb0, uint8_t *rgb1,
                   uint16_t width)
{
    if (ScalarKernelsForced()) {
        color_detail::Nv12RowToRgbC(y0, uv, rgb0, 0, width);
        color_detail::Nv12RowToRgbC(y1, uv, rgb1, 0, width);
    } else {
        HWY_DYNAMIC_DISPATCH(Nv12RowsToRgb)(y0, y1, uv, rgb0, rgb1, width);
    }
}

void RGBRowToNV12(const uint8_t *rgb, uint8_t *y, uint8_t *uv, uint16_t width)
{
    if (ScalarKernelsForced()) {
        color_detail::RgbRowToNv12C(rgb, y, uv, 0, width);
    } else {
        HWY_DYNAMIC_DISPATCH(RgbRowToNv12)(rgb, y, uv, width);
    }
}

void RGBToNV12(uint8_t *nv12, const uint8_t *rgb, uint16_t width, uint16_t height)
{
    if (nv12 == nullptr || rgb == nullptr) {
        QLOGE("nullptr! oYuv = %p, iRgb = %p\n", static_cast<void *>(nv12), static_cast<const void *>(rgb));
        return;
    }
    if ((width | height) & 1) {
        QLOGE("RGBToNV12: odd size %ux%u is not supported", static_cast<unsigned>(width),
              static_cast<unsigned>(height));
        return;
    }
    const size_t w = width;
    uint8_t *chroma = nv12 + w * height;
    for (size_t y = 0; y < height; ++y) {
        // Chroma comes from the top-left pixel of each block, so only even rows carry it.
        RGBRowToNV12(rgb + 3 * y * w, nv12 + y * w, (y & 1) == 0 ? chroma + (y / 2) * w : nullptr, width);
    }
}

}  // namespace quelon
#endif  // HWY_ONCE
