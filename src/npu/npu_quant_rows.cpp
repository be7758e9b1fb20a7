// Vector rows of the NPU quantisation passes, dispatched at run time to the best SIMD target.
#include "npu/npu_quant_rows.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again for each further SIMD target, using this path. It must
// therefore match the file's place under the include root and change when the file moves.
#define HWY_TARGET_INCLUDE "npu/npu_quant_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

// From here to HWY_AFTER_NAMESPACE the code is compiled once per target, each time in a different
// HWY_NAMESPACE, so the copies don't clash.
HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Whole vectors only; returns how many elements were done.
size_t PreRow(uint16_t *HWY_RESTRICT dst, const uint8_t *HWY_RESTRICT src, size_t count, float encodingMin,
              float maxQ, float inv)
{
#if HWY_NATIVE_FMA
    // All tags are rebound from the float tag and share its lane count n. A load through d8
    // therefore reads just n bytes, not a full vector of them.
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(df)> d8;
    const hn::Rebind<uint16_t, decltype(df)> d16;
    const size_t n = hn::Lanes(df);
    // The float nearest to 1/255, which maps bytes 0..255 to about 0..1.
    const auto k = hn::Set(df, 0x1.010102p-8f);
    const auto vmin = hn::Set(df, encodingMin);
    const auto vmaxQ = hn::Set(df, maxQ);
    const auto vinv = hn::Set(df, inv);
    const auto half = hn::Set(df, 0.5f);
    const auto one = hn::Set(df, 1.0f);
    const auto zero = hn::Zero(df);
    const auto magic = hn::Set(df, 8388608.0f);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        const auto b = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, src + i)));
        auto t = hn::MulSub(b, k, vmin);  // fused, as the C twin's fma
        // Float products depend on their order, so maxQ has to come before inv for results to
        // agree bit for bit with scalar code that uses this order.
        t = hn::Mul(hn::Mul(t, vmaxQ), vinv);
        // Round half away from zero (negative values clamp to 0 below anyway).
        const auto fl = hn::Floor(t);
        // Round alone sends ties to the even neighbour, 2.5 to 2. The tie test takes floor + 1
        // instead and gives 3.
        auto r = hn::IfThenElse(hn::Eq(hn::Sub(t, fl), half), hn::Add(fl, one), hn::Round(t));
        r = hn::IfThenElse(hn::Gt(r, zero), r, zero);  // NaN too
        r = hn::Min(r, vmaxQ);
        // r is a whole number in 0..65535: adding 2^23 puts it in the low mantissa bits exactly.
        const auto bits = hn::And(hn::BitCast(di, hn::Add(r, magic)), hn::Set(di, 0xFFFF));
        // The lanes are already within 0..65535, so the narrowing changes no value.
        hn::StoreU(hn::DemoteTo(d16, bits), d16, dst + i);
    }
    // The rest stays untouched for the caller: with 4 lanes and count 10 this returns 8.
    return i;
#else
    (void)dst;
    (void)src;
    (void)count;
    (void)encodingMin;
    (void)maxQ;
    (void)inv;
    // No real element count can reach this value, so PreProcessRowSimd can tell it from a row that
    // was too short for one vector.
    return static_cast<size_t>(-1);  // no fused multiply-add on this target
#endif
}

// dst = base + mul * src, all in u16 (the caller checked that no value exceeds 65535).
size_t PreAffineRow(uint16_t *HWY_RESTRICT dst, const uint8_t *HWY_RESTRICT src, size_t count, uint16_t base,
                    uint16_t mul)
{
    // Working in 16-bit lanes handles twice as many elements per step as the float rows.
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const size_t n = hn::Lanes(d16);
    const auto vbase = hn::Set(d16, base);
    const auto vmul = hn::Set(d16, mul);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        const auto b = hn::PromoteTo(d16, hn::LoadU(d8, src + i));
        // Mul keeps the low 16 bits, which is the whole product under the caller's guarantee: b =
        // 255, mul = 257 and base = 0 give 65535, the largest value that fits.
        hn::StoreU(hn::Add(hn::Mul(b, vmul), vbase), d16, dst + i);
    }
    return i;
}

// Turns one vector of u16 codes into whole numbers 0..255 in 32-bit lanes. With zeroPoint 1000 and
// step 1/1024, code 1512 gives 512 / 1024 = 0.5, then 127.5, then 127. Reads a full vector, so src
// needs that many elements left.
template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> Dequantize(DF df, const uint16_t *HWY_RESTRICT src, int32_t zeroPoint,
                                                      float step)
{
    const hn::RebindToSigned<DF> di;
    const hn::Rebind<uint16_t, DF> d16;
    // Subtracting in signed 32-bit lanes lets codes below zeroPoint go negative, to be clamped to
    // 0 later, where u16 would wrap to large values.
    const auto q = hn::Sub(hn::PromoteTo(di, hn::LoadU(d16, src)), hn::Set(di, zeroPoint));
    const auto v = hn::Mul(hn::ConvertTo(df, q), hn::Set(df, step));
    // Min gives 1 above 1; the mask then zeroes values below 0 and NaN, whatever Min made of them.
    const auto c = hn::IfThenElseZero(hn::Ge(v, hn::Zero(df)), hn::Min(v, hn::Set(df, 1.0f)));
    // c * 255 is in 0..255: truncate, then read the whole number from the mantissa after adding 2^23.
    const auto whole = hn::Add(hn::Floor(hn::Mul(c, hn::Set(df, 255.0f))), hn::Set(df, 8388608.0f));
    // The mask drops the exponent bits: 2^23 + 127 has the bits 0x4B00007F, which leaves 0x7F =
    // 127.
    return hn::And(hn::BitCast(di, whole), hn::Set(di, 0xFF));
}

size_t PostRow(uint8_t *HWY_RESTRICT dst, const uint16_t *HWY_RESTRICT src, size_t count, int32_t zeroPoint,
               float step)
{
    const hn::ScalableTag<float> df;
    const hn::Rebind<uint8_t, decltype(df)> d8;
    const size_t n = hn::Lanes(df);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        hn::StoreU(hn::DemoteTo(d8, Dequantize(df, src + i, zeroPoint, step)), d8, dst + i);
    }
    return i;
}

// Writes the output row and its signed difference from image in one pass. image is read after dst
// is stored, so the two must not share memory, as the restrict qualifiers promise.
size_t PostDiffRow(uint8_t *HWY_RESTRICT dst, int8_t *HWY_RESTRICT diff, const uint8_t *HWY_RESTRICT image,
                   const uint16_t *HWY_RESTRICT src, size_t count, int32_t zeroPoint, float step)
{
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(df)> d8;
    const hn::Rebind<int8_t, decltype(df)> ds8;
    const size_t n = hn::Lanes(df);
    size_t i = 0;
    for (; i + n <= count; i += n) {
        const auto out = Dequantize(df, src + i, zeroPoint, step);
        hn::StoreU(hn::DemoteTo(d8, out), d8, dst + i);
        // Needs the signed lanes, since the difference spans -255..255. An output of 200 over an
        // image value of 50 gives 150, stored as 127.
        const auto d = hn::Sub(out, hn::PromoteTo(di, hn::LoadU(d8, image + i)));
        hn::StoreU(hn::DemoteTo(ds8, d), ds8, diff + i);  // saturates to -128..127
    }
    return i;
}

// min(((q -sat zeroPoint) * mul) >> shift, 255) in u16 lanes, shift 16..31: twice the lanes of the float rows.
template <class D16>
HWY_INLINE hn::Vec<D16> FixedLine(D16 d16, const uint16_t *HWY_RESTRICT src, hn::Vec<D16> zp, hn::Vec<D16> mul,
                                  int extraShift)
{
    // Saturation turns codes below the zero point into 0, the same lower clamp that Dequantize
    // applies.
    const auto d = hn::SaturatedSub(hn::LoadU(d16, src), zp);
    // MulHigh is already a shift by 16, and extraShift does the rest. With d = 1000, mul = 32768
    // and shift 18, the high half is 500, and 500 >> 2 = 125, equal to 32768000 >> 18.
    return hn::Min(hn::ShiftRightSame(hn::MulHigh(d, mul), extraShift), hn::Set(d16, 255));
}

size_t PostFixedRow(uint8_t *HWY_RESTRICT dst, const uint16_t *HWY_RESTRICT src, size_t count, uint16_t zeroPoint,
                    uint16_t mul, int shift)
{
    const hn::ScalableTag<uint16_t> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const size_t n = hn::Lanes(d16);
    const auto vzp = hn::Set(d16, zeroPoint);
    const auto vmul = hn::Set(d16, mul);
    // Must lie in 0..15, the valid shifts of a 16-bit lane, hence the 16..31 range for shift.
    const int extra = shift - 16;
    size_t i = 0;
    for (; i + n <= count; i += n) {
        // FixedLine caps its lanes at 255, so reading them as signed keeps their values.
        const auto out = hn::BitCast(di16, FixedLine(d16, src + i, vzp, vmul, extra));
        hn::StoreU(hn::DemoteTo(d8, out), d8, dst + i);
    }
    return i;
}

size_t PostFixedDiffRow(uint8_t *HWY_RESTRICT dst, int8_t *HWY_RESTRICT diff, const uint8_t *HWY_RESTRICT image,
                        const uint16_t *HWY_RESTRICT src, size_t count, uint16_t zeroPoint, uint16_t mul, int shift)
{
    const hn::ScalableTag<uint16_t> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const hn::Rebind<int8_t, decltype(d16)> ds8;
    const size_t n = hn::Lanes(d16);
    const auto vzp = hn::Set(d16, zeroPoint);
    const auto vmul = hn::Set(d16, mul);
    const int extra = shift - 16;
    size_t i = 0;
    for (; i + n <= count; i += n) {
        const auto out = hn::BitCast(di16, FixedLine(d16, src + i, vzp, vmul, extra));
        hn::StoreU(hn::DemoteTo(d8, out), d8, dst + i);
        // Signed 16-bit lanes are wide enough for the full -255..255 range of the difference.
        const auto d = hn::Sub(out, hn::PromoteTo(di16, hn::LoadU(d8, image + i)));
        hn::StoreU(hn::DemoteTo(ds8, d), ds8, diff + i);  // saturates to -128..127
    }
    return i;
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quelon {

// HWY_EXPORT makes the table of per-target versions that HWY_DYNAMIC_DISPATCH picks from at run
// time. It sits under HWY_ONCE because the repeated inclusion would otherwise define the tables
// and wrappers again.
HWY_EXPORT(PreRow);
HWY_EXPORT(PreAffineRow);
HWY_EXPORT(PostRow);
HWY_EXPORT(PostDiffRow);
HWY_EXPORT(PostFixedRow);
HWY_EXPORT(PostFixedDiffRow);

size_t PreProcessRowSimd(uint16_t *dst, const uint8_t *src, size_t count, float encodingMin, float maxQ, float inv)
{
    const size_t done = HWY_DYNAMIC_DISPATCH(PreRow)(dst, src, count, encodingMin, maxQ, inv);
    // Reports a target without fused multiply-add as 0 elements done, so the caller handles the
    // whole row as an ordinary remainder.
    return done == static_cast<size_t>(-1) ? 0 : done;
}

size_t PreProcessAffineRowSimd(uint16_t *dst, const uint8_t *src, size_t count, uint16_t base, uint16_t mul)
{
    // Needs no such translation: integer arithmetic gives the same result on each target, so
    // PreAffineRow has no opt-out value.
    return HWY_DYNAMIC_DISPATCH(PreAffineRow)(dst, src, count, base, mul);
}

size_t PostProcessRowSimd(uint8_t *dst, const uint16_t *src, size_t count, int32_t zeroPoint, float step)
{
    return HWY_DYNAMIC_DISPATCH(PostRow)(dst, src, count, zeroPoint, step);
}

size_t PostProcessDiffRowSimd(uint8_t *dst, int8_t *diff, const uint8_t *image, const uint16_t *src, size_t count,
                              int32_t zeroPoint, float step)
{
    // The returned count holds for dst and diff alike, so the caller resumes both at the same
    // index.
    return HWY_DYNAMIC_DISPATCH(PostDiffRow)(dst, diff, image, src, count, zeroPoint, step);
}

size_t PostProcessFixedRowSimd(uint8_t *dst, const uint16_t *src, size_t count, uint16_t zeroPoint, uint16_t mul,
                               int shift)
{
    return HWY_DYNAMIC_DISPATCH(PostFixedRow)(dst, src, count, zeroPoint, mul, shift);
}

size_t PostProcessFixedDiffRowSimd(uint8_t *dst, int8_t *diff, const uint8_t *image, const uint16_t *src,
                                   size_t count, uint16_t zeroPoint, uint16_t mul, int shift)
{
    // Here too shift must be 16..31; it is passed on without a check.
    return HWY_DYNAMIC_DISPATCH(PostFixedDiffRow)(dst, diff, image, src, count, zeroPoint, mul, shift);
}

}  // namespace quelon
#endif  // HWY_ONCE
