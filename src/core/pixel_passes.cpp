// Per-pixel passes of the face steps: Highway rows for the bulk of each buffer, C twins for the rest.
#include "core/pixel_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#ifndef QUELON_CORE_PIXEL_PASSES_SHARED
#define QUELON_CORE_PIXEL_PASSES_SHARED
namespace quelon {
namespace pixel_detail {

// Pixels [from, count) of each pass.
inline void RgbToRgbaC(uint8_t *rgba, const uint8_t *rgb, size_t from, size_t count, uint8_t alpha)
{
    for (size_t i = from; i < count; ++i) {
        rgba[4 * i] = rgb[3 * i];
        rgba[4 * i + 1] = rgb[3 * i + 1];
        rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = alpha;
    }
}

// Source and destination advance at different strides, 4 and 3 bytes, so pixel 5 moves from byte
// 20 to byte 15. The alpha byte is never read.
inline void RgbaToRgbC(uint8_t *rgb, const uint8_t *rgba, size_t from, size_t count)
{
    for (size_t i = from; i < count; ++i) {
        rgb[3 * i] = rgba[4 * i];
        rgb[3 * i + 1] = rgba[4 * i + 1];
        rgb[3 * i + 2] = rgba[4 * i + 2];
    }
}

// Scales in place and truncates rather than rounds: with a factor of 1.5 a byte of 3 gives 4.5 and
// is stored as 4, while 200 gives 300 and is stored as 255. The limits are tested before the cast
// because converting an out-of-range float to uint8_t is undefined.
inline void ScaleMaskC(uint8_t *mask, size_t from, size_t count, float factor)
{
    for (size_t i = from; i < count; ++i) {
        const float v = static_cast<float>(mask[i]) * factor;
        // Products past 255 limit at 255 instead of wrapping; negative or NaN products give 0.
        mask[i] = v >= 255.0f ? 255 : (v > 0.0f ? static_cast<uint8_t>(v) : 0);
    }
}

// Here i counts pixels: one mask byte weights all three channels of its pixel. With m = 128,
// restored 200 and photo 100 the sum is 25600 + 12700 = 38300, and the shift gives 149. The shift
// divides by 256 although the weights add up to 255, so the vector row must use the same shift to
// give equal bytes.
inline void BlendC(uint8_t *out, const uint8_t *restored, const uint8_t *photo, const uint8_t *mask, size_t from,
                   size_t count)
{
    for (size_t i = from; i < count; ++i) {
        const uint32_t m = mask[i];
        const uint32_t n = 255u - m;
        for (size_t k = 3 * i; k < 3 * i + 3; ++k) {
            const uint32_t v = (static_cast<uint32_t>(restored[k]) * m + static_cast<uint32_t>(photo[k]) * n) >> 8;
            out[k] = static_cast<uint8_t>(std::min(v, 255u));
        }
    }
}

inline void MinBytesC(uint8_t *dst, const uint8_t *src, size_t from, size_t count, uint8_t value)
{
    for (size_t i = from; i < count; ++i) {
        dst[i] = std::min(src[i], value);
    }
}

}  // namespace pixel_detail
}  // namespace quelon
#endif

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each enabled target, so it must keep naming this
// very file. The guard around the C twins above lets them be defined once despite those repeated
// passes.
#define HWY_TARGET_INCLUDE "core/pixel_passes.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

// Code up to HWY_AFTER_NAMESPACE is compiled with the current target's instruction set, and
// HWY_NAMESPACE has a different name per target, so the repeated row functions do not collide.
HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Whole vectors go first and the C twin takes the pixels left over. With 16 lanes and 50 pixels,
// three rounds cover 0 to 47 and the twin handles 48 and 49. HWY_RESTRICT promises the compiler
// that the two buffers do not overlap.
void RgbToRgbaRow(uint8_t *HWY_RESTRICT rgba, const uint8_t *HWY_RESTRICT rgb, size_t count, uint8_t alpha)
{
    // Declared outside the #if because the twin's call needs it on every target; on HWY_SCALAR it
    // stays 0 and the twin does the whole row.
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    const auto a = hn::Set(d, alpha);
    // A round reads 3 * n bytes and writes 4 * n, so it may start only when n full pixels remain;
    // otherwise it would run past both buffers.
    for (; i + n <= count; i += n) {
        hn::Vec<decltype(d)> r, g, b;
        hn::LoadInterleaved3(d, rgb + 3 * i, r, g, b);
        hn::StoreInterleaved4(r, g, b, a, d, rgba + 4 * i);
    }
#endif
    pixel_detail::RgbToRgbaC(rgba, rgb, i, count, alpha);
}

void RgbaToRgbRow(uint8_t *HWY_RESTRICT rgb, const uint8_t *HWY_RESTRICT rgba, size_t count)
{
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    for (; i + n <= count; i += n) {
        hn::Vec<decltype(d)> r, g, b, a;
        // The alpha lanes are split off with the colours because the four bytes are interleaved,
        // and are then simply not stored.
        hn::LoadInterleaved4(d, rgba + 4 * i, r, g, b, a);
        hn::StoreInterleaved3(r, g, b, d, rgb + 3 * i);
    }
#endif
    pixel_detail::RgbaToRgbC(rgb, rgba, i, count);
}

// factor is finite here: every product is then a number, and Min/Max give the C twin's limits.
void ScaleMaskRow(uint8_t *HWY_RESTRICT mask, size_t count, float factor)
{
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    // The lane count comes from the float vector, and the integer types are rebound to that same
    // count. With 8 floats per vector, one round therefore handles 8 mask bytes.
    const hn::ScalableTag<float> df;
    const hn::Rebind<int32_t, decltype(df)> di32;
    const hn::Rebind<uint8_t, decltype(df)> du8;
    const size_t n = hn::Lanes(df);
    const auto f = hn::Set(df, factor);
    const auto lo = hn::Zero(df);
    const auto hi = hn::Set(df, 255.0f);
    for (; i + n <= count; i += n) {
        const auto m = hn::ConvertTo(df, hn::PromoteTo(di32, hn::LoadU(du8, mask + i)));
        // Limiting to 0..255 comes before the conversion, so the narrowing to bytes below has
        // nothing to cut off. ConvertTo to int32 truncates toward zero like the twin's cast, which
        // keeps both paths equal.
        const auto v = hn::Min(hn::Max(hn::Mul(m, f), lo), hi);
        hn::StoreU(hn::DemoteTo(du8, hn::ConvertTo(di32, v)), du8, mask + i);
    }
#endif
    pixel_detail::ScaleMaskC(mask, i, count, factor);
}

#if HWY_TARGET != HWY_SCALAR
// One channel of n pixels; the weights come promoted to 16 bits, lower and upper halves.
// The weighted sum is at most 255 * 255 and fits 16 unsigned bits; shifted it is at most 254.
template <class D8, class V8, class V16>
HWY_INLINE V8 BlendChannel(D8 d8, V8 restored, V8 photo, V16 mLo, V16 mHi, V16 wLo, V16 wHi)
{
    const hn::Half<D8> dh8;
    const hn::Rebind<uint16_t, decltype(dh8)> du16;
    const hn::Rebind<int16_t, decltype(dh8)> di16;
    // Bytes are widened to 16 bits before multiplying, since a product such as 200 * 128 = 25600
    // does not fit a byte. Widening doubles the size, hence the separate lower and upper halves.
    const auto sLo = hn::ShiftRight<8>(hn::Add(hn::Mul(hn::PromoteTo(du16, hn::LowerHalf(dh8, restored)), mLo),
                                               hn::Mul(hn::PromoteTo(du16, hn::LowerHalf(dh8, photo)), wLo)));
    const auto sHi = hn::ShiftRight<8>(hn::Add(hn::Mul(hn::PromoteTo(du16, hn::UpperHalf(dh8, restored)), mHi),
                                               hn::Mul(hn::PromoteTo(du16, hn::UpperHalf(dh8, photo)), wHi)));
    // The shifted sums lie far below 32768, so viewing them as signed for DemoteTo changes no
    // value. Combine takes the upper half first; swapping the arguments would exchange the pixels
    // of the two halves.
    return hn::Combine(d8, hn::DemoteTo(dh8, hn::BitCast(di16, sHi)), hn::DemoteTo(dh8, hn::BitCast(di16, sLo)));
}
#endif

// Vectors are kept in named variables, not arrays: SVE vectors are sizeless and cannot be array elements.
void BlendRow(uint8_t *HWY_RESTRICT out, const uint8_t *HWY_RESTRICT restored, const uint8_t *HWY_RESTRICT photo,
              const uint8_t *HWY_RESTRICT mask, size_t count)
{
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d8;
    const hn::Half<decltype(d8)> dh8;
    const hn::Rebind<uint16_t, decltype(dh8)> du16;
    const size_t n = hn::Lanes(d8);
    const auto full = hn::Set(d8, 255);
    // Splitting the RGB data into channel vectors lines up n pixels of one channel with n mask
    // bytes, so the same weights serve all three channels.
    for (; i + n <= count; i += n) {
        hn::Vec<decltype(d8)> r0, r1, r2, p0, p1, p2;
        hn::LoadInterleaved3(d8, restored + 3 * i, r0, r1, r2);
        hn::LoadInterleaved3(d8, photo + 3 * i, p0, p1, p2);
        const auto m = hn::LoadU(d8, mask + i);
        // No lane can wrap, because a mask byte is at most 255.
        const auto w = hn::Sub(full, m);
        // The weights are widened once per round and shared by the three BlendChannel calls.
        const auto mLo = hn::PromoteTo(du16, hn::LowerHalf(dh8, m)), mHi = hn::PromoteTo(du16, hn::UpperHalf(dh8, m));
        const auto wLo = hn::PromoteTo(du16, hn::LowerHalf(dh8, w)), wHi = hn::PromoteTo(du16, hn::UpperHalf(dh8, w));
        hn::StoreInterleaved3(BlendChannel(d8, r0, p0, mLo, mHi, wLo, wHi),
                              BlendChannel(d8, r1, p1, mLo, mHi, wLo, wHi),
                              BlendChannel(d8, r2, p2, mLo, mHi, wLo, wHi), d8, out + 3 * i);
    }
#endif
    pixel_detail::BlendC(out, restored, photo, mask, i, count);
}

// The pointers carry no HWY_RESTRICT because dst may be src. That works in place since each vector
// is loaded in full before it is stored at the same offset.
void MinBytesRow(uint8_t *dst, const uint8_t *src, size_t count, uint8_t value)
{
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    const size_t n = hn::Lanes(d);
    const auto v = hn::Set(d, value);
    for (; i + n <= count; i += n) {
        hn::StoreU(hn::Min(hn::LoadU(d, src + i), v), d, dst + i);
    }
#endif
    pixel_detail::MinBytesC(dst, src, i, count, value);
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "base/kernel_path.h"

namespace quelon {

// Each export builds a table of the per-target versions of one row, from which
// HWY_DYNAMIC_DISPATCH picks at run time according to the CPU. It belongs in the HWY_ONCE part so
// that the table is defined a single time.
HWY_EXPORT(RgbToRgbaRow);
HWY_EXPORT(RgbaToRgbRow);
HWY_EXPORT(ScaleMaskRow);
HWY_EXPORT(BlendRow);
HWY_EXPORT(MinBytesRow);

void RgbToRgba(uint8_t *rgba, const uint8_t *rgb, size_t pixels, uint8_t alpha)
{
    // A null buffer makes the call a silent no-op, so the caller gets no sign that nothing was
    // written. A count of zero needs no test because no loop then runs.
    if (rgba == nullptr || rgb == nullptr) {
        return;
    }
    // The forced path runs the C twin from pixel 0 over the whole buffer instead of using it just
    // for the tail.
    if (ScalarKernelsForced()) {
        pixel_detail::RgbToRgbaC(rgba, rgb, 0, pixels, alpha);
    } else {
        HWY_DYNAMIC_DISPATCH(RgbToRgbaRow)(rgba, rgb, pixels, alpha);
    }
}

void RgbaToRgb(uint8_t *rgb, const uint8_t *rgba, size_t pixels)
{
    if (rgb == nullptr || rgba == nullptr) {
        return;
    }
    if (ScalarKernelsForced()) {
        pixel_detail::RgbaToRgbC(rgb, rgba, 0, pixels);
    } else {
        HWY_DYNAMIC_DISPATCH(RgbaToRgbRow)(rgb, rgba, pixels);
    }
}

void ScaleFusionMask(uint8_t *mask, size_t count, float factor)
{
    if (mask == nullptr || count == 0 || factor == 1.0f) {
        return;  // a factor of 1 leaves every byte as it is
    }
    // With an infinite positive factor a byte of 5 becomes 255 and a byte of 0 stays 0. A NaN
    // factor also arrives here, since it does not compare equal to 1, and clears the whole mask.
    if (!std::isfinite(factor)) {
        // Infinite factors make 0 x inf = NaN; only the C rules decide those bytes.
        pixel_detail::ScaleMaskC(mask, 0, count, factor);
        return;
    }
    if (ScalarKernelsForced()) {
        pixel_detail::ScaleMaskC(mask, 0, count, factor);
    } else {
        HWY_DYNAMIC_DISPATCH(ScaleMaskRow)(mask, count, factor);
    }
}

void BlendFaceRgb(uint8_t *out, const uint8_t *restored, const uint8_t *photo, const uint8_t *mask, size_t count)
{
    // All four buffers are required. The vector row declares them as non-overlapping, so out must
    // not share memory with an input.
    if (out == nullptr || restored == nullptr || photo == nullptr || mask == nullptr) {
        return;
    }
    if (ScalarKernelsForced()) {
        pixel_detail::BlendC(out, restored, photo, mask, 0, count);
    } else {
        HWY_DYNAMIC_DISPATCH(BlendRow)(out, restored, photo, mask, count);
    }
}

void MinBytes(uint8_t *dst, const uint8_t *src, size_t count, uint8_t value)
{
    if (dst == nullptr || src == nullptr) {
        return;
    }
    if (ScalarKernelsForced()) {
        pixel_detail::MinBytesC(dst, src, 0, count, value);
    } else {
        HWY_DYNAMIC_DISPATCH(MinBytesRow)(dst, src, count, value);
    }
}

}  // namespace quelon
#endif  // HWY_ONCE
