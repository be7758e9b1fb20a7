// Bilinear and area resizing: coefficient tables, vector and C rows, and the row-streaming drivers.
#include "imgproc/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
// Scales packed 8-bit images of one or three channels. ResizeImg checks its arguments, then
// ResizeLinear or ResizeArea turns the two sizes into per-column and per-row tables, which a
// generic driver applies row by row: a horizontal pass into scratch, then a weighted blend of
// scratch rows into the output. Enlarging along either axis sends area requests through the
// bilinear driver. The part up to HWY_AFTER_NAMESPACE is compiled once per instruction set and the
// rest once. Vector and C rows must use the same arithmetic, since either may serve a call.
#define HWY_TARGET_INCLUDE "imgproc/resize.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

// Functions between this and HWY_AFTER_NAMESPACE are compiled with the current target's
// instruction set enabled. foreach_target.h includes the file again for each target, so code here
// must live in HWY_NAMESPACE or the copies would clash.
HWY_BEFORE_NAMESPACE();
namespace quelon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// dst[i] = ((b0 * d0[i]) >> 16) + ((b1 * d1[i]) >> 16) + 2) >> 2 with d0, d1 holding the horizontal sums >> 4;
// both factors fit 16 bits, so the high half of a 16-bit product is the 32-bit expression.
void LinearRowV(const int16_t *HWY_RESTRICT d0, const int16_t *HWY_RESTRICT d1, uint8_t *HWY_RESTRICT dst,
                int32_t n, int32_t b0, int32_t b1)
{
    const hn::ScalableTag<int16_t> di16;
    const hn::Rebind<uint8_t, decltype(di16)> du8;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(di16));
    // The weights reach at most 2048 and the horizontal sums at most 255 * 2048 >> 4 = 32640, so
    // neither narrowing nor the signed high-half product loses anything.
    const auto vb0 = hn::Set(di16, static_cast<int16_t>(b0));
    const auto vb1 = hn::Set(di16, static_cast<int16_t>(b1));
    const auto two = hn::Set(di16, 2);
    int32_t i = 0;
    // The last vector may overlap the one before; it rewrites the same values.
    for (; i < n && n >= lanes; i += lanes) {
        // Pulling the start back lets a full vector finish the row. With n = 20 and 8 lanes the
        // starts are 0, 8 and 12; the next step makes i equal 20, which also ends the C loop
        // below. Recomputing 12 to 15 is harmless because the inputs are not modified.
        i = std::min(i, n - lanes);
        const auto m0 = hn::MulHigh(hn::LoadU(di16, d0 + i), vb0);
        const auto m1 = hn::MulHigh(hn::LoadU(di16, d1 + i), vb1);
        // Each product is shifted before the addition, so the order matters for matching the C
        // row. A flat 255 with weights 1024 and 1024 gives 510 + 510 + 2 = 1022, and 1022 >> 2 is
        // 255, so the demotion to a byte has nothing to clip.
        const auto v = hn::ShiftRight<2>(hn::Add(hn::Add(m0, m1), two));
        hn::StoreU(hn::DemoteTo(du8, v), du8, dst + i);
    }
    // Reached with work left only when the row is shorter than one vector.
    for (; i < n; ++i) {
        dst[i] = static_cast<uint8_t>((((b0 * d0[i]) >> 16) + ((b1 * d1[i]) >> 16) + 2) >> 2);
    }
}

// Area rows: sum = acc * beta + sum as one rounding. Targets without a fused multiply-add keep the C loop.
void AreaRowAccumulate(const float *HWY_RESTRICT acc, float *HWY_RESTRICT sum, int32_t n, float beta)
{
    int32_t i = 0;
#if HWY_NATIVE_FMA
    const hn::ScalableTag<float> df;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
    const auto vb = hn::Set(df, beta);
    for (; i + lanes <= n; i += lanes) {
        hn::StoreU(hn::MulAdd(hn::LoadU(df, acc + i), vb, hn::LoadU(df, sum + i)), df, sum + i);
    }
#endif
    // fmaf rounds once, like MulAdd above, so an element's value does not depend on whether it
    // falls in a full vector or in the tail.
    for (; i < n; ++i) {
        sum[i] = std::fmaf(acc[i], beta, sum[i]);
    }
}

// Columns with a fixed number k of entries each (padded with zero weights): acc[d] = alpha * src + acc[d]
// in the entries' order. src is the source row as floats.
void AreaRowH(const float *HWY_RESTRICT src, const int32_t *HWY_RESTRICT idx, const float *HWY_RESTRICT alpha,
              float *HWY_RESTRICT acc, int32_t n, int32_t k)
{
    int32_t d = 0;
#if HWY_NATIVE_FMA
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
    for (; d + lanes <= n; d += lanes) {
        auto a = hn::Zero(df);
        for (int32_t j = 0; j < k; ++j) {
            // The tables are stored as k planes of n columns: entry j of column d sits at j * n +
            // d. One unaligned load therefore fetches the same entry for neighbouring columns,
            // which is what the lanes need.
            const size_t off = static_cast<size_t>(j) * n + d;
            const auto v = hn::GatherIndex(df, src, hn::LoadU(di, idx + off));
            // Float addition depends on order, so entries must be added from j = 0 upwards, the
            // order in which AreaRowHC meets them in the table.
            a = hn::MulAdd(hn::LoadU(df, alpha + off), v, a);
        }
        hn::StoreU(a, df, acc + d);
    }
#endif
    for (; d < n; ++d) {
        float a = 0.0f;
        for (int32_t j = 0; j < k; ++j) {
            const size_t off = static_cast<size_t>(j) * n + d;
            a = std::fmaf(alpha[off], src[idx[off]], a);
        }
        acc[d] = a;
    }
}

// Shuffle tables of the horizontal bilinear pass: per chunk of as many outputs as 32-bit lanes, one 16-byte
// window per 128-bit block starting at the left tap of the block's first output; idx moves each output's two
// taps into the low bytes of its two 16-bit halves. ok[c] is 0 where a window would leave the row or miss a
// tap. Returns the chunk width, or 0 where this target has no such tables (the packed-pair pass serves).
int32_t LinearShuffleBuild(const int32_t *HWY_RESTRICT xofs, int32_t end, int32_t cn, int32_t rowBytes,
                           uint8_t *HWY_RESTRICT idx, int32_t *HWY_RESTRICT base, uint8_t *HWY_RESTRICT ok)
{
#if HWY_TARGET != HWY_SCALAR && (HWY_MAX_BYTES == 16 || HWY_MAX_BYTES == 32)
    const hn::ScalableTag<int32_t> di;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(di));
    const int32_t blocks = lanes / 4;
    // Only whole chunks get tables. The last end % lanes outputs are left to the C tail of
    // LinearRowHVec.
    const int32_t chunks = end / lanes;
    for (int32_t c = 0; c < chunks; ++c) {
        bool good = true;
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t o = c * lanes + 4 * b;
            const int32_t first = xofs[o];
            base[c * blocks + b] = first;
            // The window load always reads 16 bytes, even if the taps need fewer, so the whole
            // window has to end inside the row.
            good = good && first + 16 <= rowBytes;
            for (int32_t j = 0; j < 4; ++j) {
                const int32_t rel = xofs[o + j] - first;
                // Both taps must lie within the window. For one channel, left taps at 0, 4, 8, 12
                // pass since 12 + 1 < 16, while a step of 6 puts the fourth at 18 and the chunk is
                // marked unusable.
                good = good && rel >= 0 && rel + cn < 16;
                uint8_t *q = idx + static_cast<size_t>(c) * lanes * 4 + 16 * b + 4 * j;
                // The mask keeps the stored index within a block even for a chunk that is
                // rejected. For a good chunk it changes nothing: with three channels, a left tap 6
                // bytes into the window yields 6 and 9.
                q[0] = static_cast<uint8_t>(rel & 15);
                // An index with its top bit set makes TableLookupBytesOr0 produce zero, which
                // widens each tap to 16 bits without a separate step.
                q[1] = 0x80;
                q[2] = static_cast<uint8_t>((rel + cn) & 15);
                q[3] = 0x80;
            }
        }
        ok[c] = good ? 1 : 0;
    }
    return lanes;
#else
    (void)xofs;
    (void)end;
    (void)cn;
    (void)rowBytes;
    (void)idx;
    (void)base;
    (void)ok;
    return 0;
#endif
}

// Horizontal bilinear pass over elements [0, end), all of which keep their right tap inside the row.
// With shuffle tables (chunk > 0) each chunk takes its taps from 16-byte windows; otherwise the taps are first
// packed into pairs (a byte each) by scalar loads over the whole row, which keeps those stores away from the
// vector loads. Then the taps are weighted in lanes.
void LinearRowHVec(const uint8_t *HWY_RESTRICT s, int16_t *HWY_RESTRICT d, const int32_t *HWY_RESTRICT xofs,
                   const int32_t *HWY_RESTRICT a0, const int32_t *HWY_RESTRICT a1, int32_t end, int32_t cn,
                   uint16_t *HWY_RESTRICT pairs, int32_t chunk, const uint8_t *HWY_RESTRICT idx,
                   const int32_t *HWY_RESTRICT base, const uint8_t *HWY_RESTRICT ok)
{
    int32_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<int32_t> di;
    const hn::Rebind<uint16_t, decltype(di)> du16;
    const hn::Rebind<int16_t, decltype(di)> d16;
    const hn::RebindToUnsigned<decltype(di)> du32;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(di));
    // Weights two taps per lane and stores the result at element `at`. The sum is at most 255 *
    // 2048 = 522240, and 522240 >> 4 = 32640 still fits int16_t, so the narrowing store does not
    // saturate.
    auto weigh = [&](decltype(hn::Zero(di)) p0, decltype(hn::Zero(di)) p1, int32_t at) {
        const auto sum = hn::Add(hn::Mul(p0, hn::LoadU(di, a0 + at)), hn::Mul(p1, hn::LoadU(di, a1 + at)));
        hn::StoreU(hn::DemoteTo(d16, hn::ShiftRight<4>(sum)), d16, d + at);
    };
#if HWY_MAX_BYTES == 16 || HWY_MAX_BYTES == 32
    // The tables are laid out for one particular lane count, so they are used only if it equals
    // the width of this vector. A chunk of 0 takes the packed-pair route.
    if (chunk == lanes) {
        const hn::Repartition<uint8_t, decltype(di)> du8;
        const hn::Full128<uint8_t> d128;
        const auto low16 = hn::Set(di, 0xFFFF);
        const int32_t blocks = lanes / 4;
        for (int32_t c = 0; i + lanes <= end; ++c, i += lanes) {
            // A rejected chunk is computed element by element with the same formula. The loop
            // header still advances c and i together, which keeps the tables aligned with the
            // outputs.
            if (ok[c] == 0) {
                for (int32_t j = i; j < i + lanes; ++j) {
                    d[j] = static_cast<int16_t>((s[xofs[j]] * a0[j] + s[xofs[j] + cn] * a1[j]) >> 4);
                }
                continue;
            }
#if HWY_MAX_BYTES == 32
            // Combine takes the upper half first, so the second block's window goes on top. The
            // byte lookup works within each 128-bit block, hence a separate base for each one.
            const auto window = hn::Combine(du8, hn::LoadU(d128, s + base[c * blocks + 1]),
                                            hn::LoadU(d128, s + base[c * blocks]));
#else
            (void)blocks;
            const auto window = hn::LoadU(d128, s + base[c]);
#endif
            const auto sel = hn::TableLookupBytesOr0(window, hn::LoadU(du8, idx + static_cast<size_t>(c) * lanes * 4));
            const auto v = hn::BitCast(di, sel);
            // The left tap sits in the low 16 bits of the lane and the right tap in the high 16.
            // The top byte is zero, so the signed shift brings in no sign bits.
            weigh(hn::And(v, low16), hn::ShiftRight<16>(v), i);
        }
    } else
#endif
    {
        (void)idx;
        (void)base;
        (void)ok;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // With one channel the two taps are neighbouring bytes, so a 2-byte copy reads both, and
        // in little-endian order the left one becomes the low byte, as the generic packing below
        // produces. Four pairs are joined into a single 8-byte store.
        if (cn == 1) {
            int32_t j = 0;
            for (; j + 4 <= end; j += 4) {
                uint16_t p[4];
                std::memcpy(&p[0], s + xofs[j], 2);
                std::memcpy(&p[1], s + xofs[j + 1], 2);
                std::memcpy(&p[2], s + xofs[j + 2], 2);
                std::memcpy(&p[3], s + xofs[j + 3], 2);
                const uint64_t packed = p[0] | (static_cast<uint64_t>(p[1]) << 16) |
                                        (static_cast<uint64_t>(p[2]) << 32) | (static_cast<uint64_t>(p[3]) << 48);
                std::memcpy(&pairs[j], &packed, 8);
            }
            for (; j < end; ++j) {
                std::memcpy(&pairs[j], s + xofs[j], 2);
            }
        } else
#endif
        {
            for (int32_t j = 0; j < end; ++j) {
                // With interleaved channels the right tap is cn bytes further on, so the bytes are
                // fetched separately and packed with the left tap low and the right tap high.
                pairs[j] = static_cast<uint16_t>(s[xofs[j]] | (s[xofs[j] + cn] << 8));
            }
        }
        const auto low8 = hn::Set(di, 0xFF);
        for (; i + lanes <= end; i += lanes) {
            const auto v = hn::BitCast(di, hn::PromoteTo(du32, hn::LoadU(du16, pairs + i)));
            weigh(hn::And(v, low8), hn::ShiftRight<8>(v), i);
        }
    }
#else
    (void)pairs;
    (void)chunk;
    (void)idx;
    (void)base;
    (void)ok;
#endif
    // Finishes what is left after the last full vector, or the whole range on the scalar target.
    for (; i < end; ++i) {
        d[i] = static_cast<int16_t>((s[xofs[i]] * a0[i] + s[xofs[i] + cn] * a1[i]) >> 4);
    }
}

// One-channel area columns whose k <= 4 entries are consecutive source bytes starting at first[d]: one 4-byte
// fetch per lane, weights padded with zeros. Lanes [0, end) must keep first[d] + 3 inside the row; the rest
// (and targets without a fused multiply-add) go through idx.
void AreaRowBytes(const uint8_t *HWY_RESTRICT s, const int32_t *HWY_RESTRICT first,
                  const int32_t *HWY_RESTRICT idx, const float *HWY_RESTRICT alpha, float *HWY_RESTRICT acc,
                  int32_t n, int32_t k, int32_t end)
{
    int32_t d = 0;
#if HWY_NATIVE_FMA && HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
    const auto low = hn::Set(di, 0xFF);
    const int32_t *base = reinterpret_cast<const int32_t *>(s);
    for (; d + lanes <= end; d += lanes) {
        // GatherOffset takes byte offsets, so each lane loads four bytes from first[d], which need
        // not be aligned. Byte j of the word, counted from the low end, is tap j.
        auto v = hn::GatherOffset(di, base, hn::LoadU(di, first + d));
        auto a = hn::Zero(df);
        for (int32_t j = 0; j < k; ++j) {
            const auto p = hn::ConvertTo(df, hn::And(v, low));
            // A column with fewer than k entries also sees bytes that are not its own, but their
            // weight is zero and they leave the sum unchanged.
            a = hn::MulAdd(hn::LoadU(df, alpha + static_cast<size_t>(j) * n + d), p, a);
            // The shift is signed and may bring in ones from the top, which the mask with 0xFF
            // removes before the byte is used.
            v = hn::ShiftRight<8>(v);
        }
        hn::StoreU(a, df, acc + d);
    }
#else
    (void)first;
    (void)end;
#endif
    // Takes over wherever the vector loop stopped, up to n rather than end. Here each tap is read
    // singly through idx, so columns close to the row's end read no byte beyond their own entries.
    for (; d < n; ++d) {
        float a = 0.0f;
        for (int32_t j = 0; j < k; ++j) {
            const size_t off = static_cast<size_t>(j) * n + d;
            a = std::fmaf(alpha[off], static_cast<float>(s[idx[off]]), a);
        }
        acc[d] = a;
    }
}

// Widens bytes to floats without rounding, since 0 to 255 are exact in a float. AreaRowH gathers
// whole 32-bit elements and therefore needs the row in this form.
void U8RowToFloat(const uint8_t *HWY_RESTRICT s, float *HWY_RESTRICT d, int32_t n)
{
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(df)> du8;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
    int32_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        hn::StoreU(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du8, s + i))), df, d + i);
    }
    for (; i < n; ++i) {
        d[i] = static_cast<float>(s[i]);
    }
}

// Integer part of each sum, as a byte (sums lie in [0, 256)).
void AreaRowStore(const float *HWY_RESTRICT sum, uint8_t *HWY_RESTRICT dst, int32_t n)
{
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(df)> du8;
    const int32_t lanes = static_cast<int32_t>(hn::Lanes(df));
    int32_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // The conversion drops the fraction, as the cast in the tail does: 127.9 becomes 127.
        // Rounding to nearest here would make the two loops disagree.
        const auto v = hn::ConvertTo(di, hn::LoadU(df, sum + i));
        hn::StoreU(hn::DemoteTo(du8, v), du8, dst + i);
    }
    for (; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(static_cast<int32_t>(sum[i]));
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace quelon
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <memory>
#include <new>

#include "diag/log.h"
#include "base/kernel_path.h"
#include "memory/safe_mem.h"

namespace quelon {

// Each HWY_EXPORT builds the table of per-target versions of one row function, and
// HWY_DYNAMIC_DISPATCH picks from it at run time. A row function called through dispatch needs its
// entry here.
HWY_EXPORT(LinearRowV);
HWY_EXPORT(AreaRowAccumulate);
HWY_EXPORT(AreaRowH);
HWY_EXPORT(U8RowToFloat);
HWY_EXPORT(AreaRowStore);
HWY_EXPORT(LinearRowHVec);
HWY_EXPORT(LinearShuffleBuild);
HWY_EXPORT(AreaRowBytes);

namespace {

// Must agree with kCoefScale, as 1 << 11 is 2048. The two passes scale by 11 bits each, and the
// shifts by 4, 16 and 2 remove those 22 bits again, so a change here has to be carried into every
// row function.
constexpr int32_t kCoefBits = 11;
constexpr float kCoefScale = 2048.0f;

template <typename T>
std::unique_ptr<T[]> HeapArray(size_t n)
{
    // nothrow turns a failed allocation into an empty pointer that callers test. A request for
    // zero elements asks for one, so that empty means failure alone. Numeric elements start
    // uninitialised and must be written before they are read.
    return std::unique_ptr<T[]>(new (std::nothrow) T[n == 0 ? 1 : n]);
}

// Fixed-point weights (1 - f, f) truncated toward zero; f lies in [0, 1).
inline void QuantiseWeights(float f, int16_t *w)
{
    // Both weights are truncated separately, so a pair can add up to 2047: f = 0.3 gives 1433 and
    // 614. f = 0.25 is exact, with 1536 and 512. The fused form computes 2048 - f * 2048 with one
    // rounding.
    w[0] = static_cast<int16_t>(static_cast<int32_t>(std::fmaf(-f, kCoefScale, kCoefScale)));
    w[1] = static_cast<int16_t>(static_cast<int32_t>(f * kCoefScale));
}

// Column tables hold one entry per output element, channels included, with byte offsets into the
// source row. Row tables hold one entry per output row. The caller must set xmax to dstW after
// Allocate and before the first SetColumn, which can only lower it.
struct LinearTables {
    std::unique_ptr<int32_t[]> xofs;  // dstW * cn
    std::unique_ptr<int32_t[]> a0;    // dstW * cn, weight of the left tap
    std::unique_ptr<int32_t[]> a1;    // dstW * cn, weight of the right tap
    std::unique_ptr<int32_t[]> yofs;  // dstH
    std::unique_ptr<int16_t[]> beta;  // 2 * dstH
    // Counted in columns, not elements: the first column whose right tap would lie outside the
    // row. Users multiply it by cn.
    int32_t xmax = 0;

    bool Allocate(int32_t dstW, int32_t dstH, int32_t cn)
    {
        const size_t n = static_cast<size_t>(dstW) * cn;
        xofs = HeapArray<int32_t>(n);
        a0 = HeapArray<int32_t>(n);
        a1 = HeapArray<int32_t>(n);
        yofs = HeapArray<int32_t>(static_cast<size_t>(dstH));
        beta = HeapArray<int16_t>(2 * static_cast<size_t>(dstH));
        // A single failed array fails the whole call; the ones that were obtained are released
        // together with the struct.
        return xofs && a0 && a1 && yofs && beta;
    }

    // Column dx at source position sx + fx: clamp to the image and record where the right tap leaves it.
    void SetColumn(int32_t dx, int32_t sx, float fx, int32_t srcW, int32_t cn)
    {
        // Left of the image the first pixel is repeated, which takes a full weight of 2048 on
        // column 0 and nothing on its neighbour.
        if (sx < 0) {
            sx = 0;
            fx = 0.0f;
        }
        if (sx + 1 >= srcW) {
            // The vector pass treats everything before xmax as having a readable right tap, so the
            // smallest such column must be kept. This relies on sx not decreasing as dx grows. For
            // a source one pixel wide, xmax becomes 0.
            xmax = std::min(xmax, dx);
            if (sx >= srcW - 1) {
                fx = 0.0f;
                sx = srcW - 1;
            }
        }
        int16_t w[2];
        QuantiseWeights(fx, w);
        for (int32_t k = 0; k < cn; ++k) {
            // A column's channels share its weights and differ only in their byte offset.
            const size_t i = static_cast<size_t>(dx) * cn + k;
            xofs[i] = sx * cn + k;
            a0[i] = w[0];
            a1[i] = w[1];
        }
    }

    void SetRow(int32_t dy, int32_t sy, float fy)
    {
        // Unlike columns, the row number is stored unclamped and may be -1. ResizeGenericLinear
        // clamps it and its successor when it picks the source rows.
        yofs[dy] = sy;
        QuantiseWeights(fy, &beta[2 * static_cast<size_t>(dy)]);
    }
};

// Vector-row state of one bilinear call: how far the vector pass may go, its pair scratch and shuffle tables.
struct LinearVecState {
    // Counts elements, not columns.
    int32_t end = 0;  // 0: C rows only
    int32_t chunk = 0;
    std::unique_ptr<uint16_t[]> pairs;
    std::unique_ptr<uint8_t[]> idx;
    std::unique_ptr<int32_t[]> base;
    std::unique_ptr<uint8_t[]> ok;
};

// Horizontal pass of one source row, kept as the 32-bit sums shifted right by 4 (all the vertical pass uses).
void LinearRowH(const uint8_t *s, int16_t *d, const LinearTables &t, int32_t n, int32_t cn, const LinearVecState &v)
{
    const int32_t limit = t.xmax * cn;
    const int32_t *xofs = t.xofs.get();
    const int32_t *a0 = t.a0.get();
    const int32_t *a1 = t.a1.get();
    if (v.end > 0) {
        HWY_DYNAMIC_DISPATCH(LinearRowHVec)(s, d, xofs, a0, a1, v.end, cn, v.pairs.get(), v.chunk, v.idx.get(),
                                            v.base.get(), v.ok.get());
    }
    // v.end is either 0 or equal to limit, so the first loop below does the whole range or
    // nothing.
    int32_t i = v.end;
    for (; i < limit; ++i) {
        const int32_t val = s[xofs[i]] * a0[i] + s[xofs[i] + cn] * a1[i];
        d[i] = static_cast<int16_t>(val >> 4);
    }
    for (; i < n; ++i) {
        // These columns have weights 2048 and 0, so the shift by kCoefBits gives the weighted sum
        // without touching the right tap, which would be past the row. 255 becomes 32640, as in
        // the other columns.
        d[i] = static_cast<int16_t>((s[xofs[i]] << kCoefBits) >> 4);
    }
}

// C twin of LinearRowV. The separate shifts before the addition have to stay as they are for both
// to give equal bytes.
void LinearRowVC(const int16_t *d0, const int16_t *d1, uint8_t *dst, int32_t n, int32_t b0, int32_t b1)
{
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>((((b0 * d0[i]) >> 16) + ((b1 * d1[i]) >> 16) + 2) >> 2);
    }
}

// C twins of the area rows. The horizontal sums of one source row through the x table (AreaRowH and
// AreaRowBytes compute the same).
void AreaRowHC(const uint8_t *s, const ResizeAreaEntry *xtab, int32_t xtabSize, int32_t cn, float *acc, int32_t n)
{
    std::fill(acc, acc + n, 0.0f);
    for (int32_t x = 0; x < xtabSize; ++x) {
        const ResizeAreaEntry &c = xtab[x];
        for (int32_t ch = 0; ch < cn; ++ch) {
            // The table's di and si are already multiplied by the channel count, so only the
            // channel number is added. Accumulating in place works because acc was cleared above.
            acc[c.di + ch] = std::fmaf(c.alpha, static_cast<float>(s[c.si + ch]), acc[c.di + ch]);
        }
    }
}

void AreaRowAccumulateC(const float *acc, float *sum, int32_t n, float beta)
{
    for (int32_t i = 0; i < n; ++i) {
        sum[i] = std::fmaf(acc[i], beta, sum[i]);
    }
}

void AreaRowStoreC(const float *sum, uint8_t *dst, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(static_cast<int32_t>(sum[i]));
    }
}

int32_t ResizeGenericLinear(const uint8_t *src, uint8_t *dst, int32_t srcW, int32_t srcH, int32_t dstW,
                            int32_t dstH, int32_t cn, const LinearTables &t)
{
    const int32_t n = dstW * cn;
    // Rounds the row length up to a multiple of 16, for example 20 to 32; the second scratch row
    // starts at that distance.
    const size_t rowLen = (static_cast<size_t>(n) + 15) & ~static_cast<size_t>(15);
    std::unique_ptr<int16_t[]> buffer = HeapArray<int16_t>(2 * rowLen);
    if (!buffer) {
        QLOGE("Brisel: ResizeGenericLinear buffer malloc buffer failed,buffer = %p,",
              static_cast<void *>(buffer.get()));
        return -1;
    }
    const bool scalar = ScalarKernelsForced();
    LinearVecState vec;
    if (!scalar) {
        // Without its scratch the vector pass steps aside; the C rows give the same bytes.
        const int32_t end = t.xmax * cn;
        // Sized for the narrowest chunk of 4 outputs and so sufficient for wider ones. With end =
        // 100 and 8 lanes, 12 chunks use 384 of the 26 * 64 = 1664 index bytes and 24 of the 104
        // bases.
        const size_t chunks = static_cast<size_t>(end) / 4 + 1;
        vec.pairs = HeapArray<uint16_t>(static_cast<size_t>(end));
        vec.idx = HeapArray<uint8_t>(chunks * 64);
        vec.base = HeapArray<int32_t>(chunks * 4);
        vec.ok = HeapArray<uint8_t>(chunks);
        if (vec.pairs && vec.idx && vec.base && vec.ok) {
            vec.end = end;
            vec.chunk = HWY_DYNAMIC_DISPATCH(LinearShuffleBuild)(t.xofs.get(), end, cn, srcW * cn, vec.idx.get(),
                                                                 vec.base.get(), vec.ok.get());
        }
    }
    int16_t *slots[2] = {buffer.get(), buffer.get() + rowLen};
    // Source row held by each slot. -1 matches no request, because the requested rows are clamped
    // to 0 or above.
    int32_t held[2] = {-1, -1};
    const size_t srcRow = static_cast<size_t>(srcW) * cn;
    // Returns the slot that already holds source row sy, or -1. Consecutive output rows often
    // share source rows, and this spares their horizontal pass.
    auto find = [&](int32_t sy) -> int32_t { return held[0] == sy ? 0 : (held[1] == sy ? 1 : -1); };
    auto fill = [&](int32_t slot, int32_t sy) {
        LinearRowH(src + srcRow * sy, slots[slot], t, n, cn, vec);
        held[slot] = sy;
    };
    for (int32_t dy = 0; dy < dstH; ++dy) {
        const int32_t s0 = std::min(std::max(t.yofs[dy], 0), srcH - 1);
        const int32_t s1 = std::min(std::max(t.yofs[dy] + 1, 0), srcH - 1);
        int32_t j0 = find(s0);
        if (j0 < 0) {
            // If the lower row already sits in slot 0, the upper one goes to slot 1, otherwise it
            // would overwrite a row this output still needs.
            j0 = find(s1) == 0 ? 1 : 0;
            fill(j0, s0);
        }
        int32_t j1 = find(s1);
        if (j1 < 0) {
            // Uses the slot not taken by s0. Going from source rows 0 and 1 to rows 1 and 2, row 1
            // stays in slot 1 and row 2 replaces row 0 in slot 0. At the image edges s0 equals s1,
            // and both indices name the same slot.
            j1 = 1 - j0;
            fill(j1, s1);
        }
        const int32_t b0 = t.beta[2 * static_cast<size_t>(dy)];
        const int32_t b1 = t.beta[2 * static_cast<size_t>(dy) + 1];
        uint8_t *out = dst + static_cast<size_t>(n) * dy;
        if (scalar) {
            LinearRowVC(slots[j0], slots[j1], out, n, b0, b1);
        } else {
            HWY_DYNAMIC_DISPATCH(LinearRowV)(slots[j0], slots[j1], out, n, b0, b1);
        }
    }
    return 0;
}

int32_t ResizeGenericArea(const uint8_t *src, uint8_t *dst, int32_t srcW, int32_t dstW, int32_t dstH, int32_t cn,
                          const ResizeAreaEntry *xtab, int32_t xtabSize, const ResizeAreaEntry *ytab,
                          const int32_t *tabofs)
{
    const int32_t n = dstW * cn;
    std::unique_ptr<float[]> buffer = HeapArray<float>(2 * static_cast<size_t>(n));
    if (!buffer) {
        QLOGE("Brisel: ResizeGenericArea buffer malloc buffer failed,buffer = %p,",
              static_cast<void *>(buffer.get()));
        return -1;
    }
    float *acc = buffer.get();
    // The scratch has two halves: acc receives the horizontal sums of one source row, and sum
    // collects their weighted total for one output row.
    float *sum = buffer.get() + n;
    const size_t srcRow = static_cast<size_t>(srcW) * cn;
    const bool scalar = ScalarKernelsForced();

    // Vector columns: every destination element gets the same number of entries, in table order, padded
    // with zero weights (alpha * v + acc with alpha 0 leaves acc as it is).
    std::unique_ptr<float[]> srcf;
    std::unique_ptr<int32_t[]> pidx;
    std::unique_ptr<float[]> palpha;
    int32_t k = 0;
    std::unique_ptr<int32_t[]> first;  // byte path: first source byte of each column
    int32_t byteEnd = 0;
    if (!scalar) {
        std::unique_ptr<int32_t[]> count = HeapArray<int32_t>(static_cast<size_t>(n));
        if (count) {
            std::fill(count.get(), count.get() + n, 0);
            for (int32_t e = 0; e < xtabSize; ++e) {
                for (int32_t c = 0; c < cn; ++c) {
                    // Finds the largest number of table entries that any output element has; it
                    // becomes the padded count k for all of them.
                    k = std::max(k, ++count[xtab[e].di + c]);
                }
            }
            srcf = HeapArray<float>(srcRow);
            pidx = HeapArray<int32_t>(static_cast<size_t>(k) * n);
            palpha = HeapArray<float>(static_cast<size_t>(k) * n);
        }
        if (!count || !srcf || !pidx || !palpha) {
            // An empty srcf is the signal to the row loop below that the padded tables are not
            // usable.
            srcf.reset();  // the C rows give the same bytes
        } else {
            std::fill(count.get(), count.get() + n, 0);
            for (int32_t e = 0; e < xtabSize; ++e) {
                for (int32_t c = 0; c < cn; ++c) {
                    const int32_t d = xtab[e].di + c;
                    // count is reused as a write position per column, so entries keep their table
                    // order and count[d] ends up as the true number of entries.
                    const size_t off = static_cast<size_t>(count[d]++) * n + d;
                    pidx[off] = xtab[e].si + c;
                    palpha[off] = xtab[e].alpha;
                }
            }
            for (int32_t d = 0; d < n; ++d) {
                for (int32_t j = count[d]; j < k; ++j) {
                    const size_t off = static_cast<size_t>(j) * n + d;
                    // Padding still reads a source element, so it points at index 0, which exists
                    // in every row.
                    pidx[off] = 0;
                    palpha[off] = 0.0f;
                }
            }
            // One channel, at most 4 consecutive taps a column: fetch them as one 4-byte word.
            bool bytes = cn == 1 && k <= 4;
            if (bytes) {
                first = HeapArray<int32_t>(static_cast<size_t>(n));
                bytes = static_cast<bool>(first);
            }
            for (int32_t d = 0; d < n && bytes; ++d) {
                first[d] = pidx[d];
                for (int32_t j = 1; j < count[d]; ++j) {
                    // Checks real entries only; padded ones hold index 0 and would break the run.
                    // One column with a gap rules out the byte path for the whole image.
                    bytes = bytes && pidx[static_cast<size_t>(j) * n + d] == first[d] + j;
                }
            }
            if (bytes) {
                // Stops at the first column whose 4-byte fetch would pass the row's end. Halving a
                // row of 100 gives first[d] = 2 * d, so columns 0 to 48 qualify and byteEnd is 49.
                while (byteEnd < n && first[byteEnd] + 3 < static_cast<int32_t>(srcRow)) {
                    ++byteEnd;
                }
            } else {
                first.reset();
            }
        }
    }

    for (int32_t dy = 0; dy < dstH; ++dy) {
        for (int32_t e = tabofs[dy]; e < tabofs[dy + 1]; ++e) {
            const uint8_t *s = src + srcRow * ytab[e].si;
            const float beta = ytab[e].alpha;
            // At most one of the three horizontal passes runs per source row. The byte path needs
            // no float copy of the row and is therefore tried before srcf.
            if (first) {
                HWY_DYNAMIC_DISPATCH(AreaRowBytes)(s, first.get(), pidx.get(), palpha.get(), acc, n, k, byteEnd);
            } else if (srcf) {
                HWY_DYNAMIC_DISPATCH(U8RowToFloat)(s, srcf.get(), static_cast<int32_t>(srcRow));
                HWY_DYNAMIC_DISPATCH(AreaRowH)(srcf.get(), pidx.get(), palpha.get(), acc, n, k);
            } else {
                AreaRowHC(s, xtab, xtabSize, cn, acc, n);
            }
            // The first contributing row assigns instead of adding, which replaces the totals of
            // the previous output row. Without this, sum would have to be cleared for each dy.
            if (e == tabofs[dy]) {
                for (int32_t i = 0; i < n; ++i) {
                    sum[i] = acc[i] * beta;
                }
            } else if (scalar) {
                AreaRowAccumulateC(acc, sum, n, beta);
            } else {
                HWY_DYNAMIC_DISPATCH(AreaRowAccumulate)(acc, sum, n, beta);
            }
        }
        uint8_t *out = dst + static_cast<size_t>(n) * dy;
        if (scalar) {
            AreaRowStoreC(sum, out, n);
        } else {
            HWY_DYNAMIC_DISPATCH(AreaRowStore)(sum, out, n);
        }
    }
    return 0;
}

}  // namespace

// Lists which source cells each output cell covers, and with what share. Callers run it once with
// a null tab to get the entry count, then again with storage of that size. Shrinking 5 to 2 gives
// 6 entries: sources 0, 1, 2 at 0.4, 0.4, 0.2, then 2, 3, 4 at 0.2, 0.4, 0.4.
int32_t ComputeResizeAreaTab(int32_t srcSize, int32_t dstSize, int32_t channels, double scale, ResizeAreaEntry *tab)
{
    int32_t k = 0;
    auto add = [&](int32_t di, int32_t si, float alpha) {
        if (tab != nullptr) {
            tab[k] = ResizeAreaEntry{di, si, alpha};
        }
        ++k;
    };
    for (int32_t d = 0; d < dstSize; ++d) {
        const double f1 = d * scale;
        const double f2 = f1 + scale;
        // The covered width is cut at the end of the source, so that the shares of the last cell
        // still add up to about 1.
        const double cell = std::min(scale, srcSize - f1);
        int32_t i1 = static_cast<int32_t>(std::ceil(f1));
        const int32_t i2 = std::min(static_cast<int32_t>(std::floor(f2)), srcSize - 1);
        i1 = std::min(i1, i2);
        // A source cell covered only from its middle onwards contributes the part between f1 and
        // i1. The threshold drops slivers that come from rounding in d * scale.
        if (i1 - f1 > 1e-3) {
            add(d * channels, (i1 - 1) * channels, static_cast<float>((i1 - f1) / cell));
        }
        for (int32_t i = i1; i < i2; ++i) {
            add(d * channels, i * channels, static_cast<float>(1.0 / cell));
        }
        if (f2 - i2 > 1e-3) {
            // Adds the partly covered cell at the right. Because i2 is capped at srcSize - 1, this
            // can also be a fully covered last cell, for which the inner minimum limits the share
            // to one whole cell.
            add(d * channels, i2 * channels, static_cast<float>(std::min(std::min(f2 - i2, 1.0), cell) / cell));
        }
    }
    return k;
}

int32_t ResizeLinear(const uint8_t *src, uint8_t *dst, int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                     int32_t cn)
{
    LinearTables t;
    if (!t.Allocate(dstW, dstH, cn)) {
        QLOGE("Brisel: ResizeLinear buffer malloc buffer failed,buffer = %p,", static_cast<void *>(t.xofs.get()));
        return -1;
    }
    t.xmax = dstW;
    const double invW = 1.0 / dstW;
    const double invH = 1.0 / dstH;
    for (int32_t dx = 0; dx < dstW; ++dx) {
        // Maps pixel centres onto each other. Going from 4 to 8 columns, dx = 1 lands at 1.5 * 4 /
        // 8 - 0.5 = 0.25, so sx is 0 and the weights are 1536 and 512; dx = 0 lands at -0.25 and
        // is clamped by SetColumn.
        const double pos = static_cast<double>(static_cast<float>(dx) + 0.5f) * srcW;
        float fx = static_cast<float>(std::fma(pos, invW, -0.5));
        const float fl = std::floor(fx);
        fx -= fl;
        t.SetColumn(dx, static_cast<int32_t>(fl), fx, srcW, cn);
    }
    for (int32_t dy = 0; dy < dstH; ++dy) {
        const double pos = static_cast<double>(static_cast<float>(dy) + 0.5f) * srcH;
        float fy = static_cast<float>(std::fma(pos, invH, -0.5));
        const float fl = std::floor(fy);
        fy -= fl;
        t.SetRow(dy, static_cast<int32_t>(fl), fy);
    }
    return ResizeGenericLinear(src, dst, srcW, srcH, dstW, dstH, cn, t);
}

int32_t ResizeArea(const uint8_t *src, uint8_t *dst, int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                   int32_t cn)
{
    const double scaleX = static_cast<double>(srcW) / dstW;
    const double scaleY = static_cast<double>(srcH) / dstH;
    const double invScaleX = 1.0 / scaleX;
    const double invScaleY = 1.0 / scaleY;
    // Enlarging along one axis is enough to choose this branch for both. A resize from 100 x 10 to
    // 50 x 20 thus blends two columns per output even though its width shrinks.
    if (scaleX < 1.0 || scaleY < 1.0) {
        LinearTables t;
        if (!t.Allocate(dstW, dstH, cn)) {
            QLOGE("Brisel: ResizeArea buffer malloc buffer failed,buffer = %p,", static_cast<void *>(t.xofs.get()));
            return -1;
        }
        t.xmax = dstW;
        for (int32_t dx = 0; dx < dstW; ++dx) {
            const int32_t sx = static_cast<int32_t>(std::floor(dx * scaleX));
            // The share of the output pixel that lies beyond the right edge of source pixel sx, in
            // output units; none gives zero. From 2 to 3 columns the values are 0, 0.5 and 0, so
            // only the middle column is a blend.
            float fx = static_cast<float>((dx + 1) - (sx + 1) * invScaleX);
            fx = fx <= 0.0f ? 0.0f : fx - std::floor(fx);
            t.SetColumn(dx, sx, fx, srcW, cn);
        }
        for (int32_t dy = 0; dy < dstH; ++dy) {
            const int32_t sy = static_cast<int32_t>(std::floor(dy * scaleY));
            float fy = static_cast<float>((dy + 1) - (sy + 1) * invScaleY);
            fy = fy <= 0.0f ? 0.0f : fy - std::floor(fy);
            t.SetRow(dy, sy, fy);
        }
        return ResizeGenericLinear(src, dst, srcW, srcH, dstW, dstH, cn, t);
    }

    const int32_t xcount = ComputeResizeAreaTab(srcW, dstW, cn, scaleX, nullptr);
    const int32_t ycount = ComputeResizeAreaTab(srcH, dstH, 1, scaleY, nullptr);
    // One allocation holds both tables, the column entries first and the row entries after them.
    std::unique_ptr<ResizeAreaEntry[]> xytab = HeapArray<ResizeAreaEntry>(static_cast<size_t>(xcount) + ycount);
    if (!xytab) {
        QLOGE("Brisel: ResizeArea xytab malloc buffer failed,xytab = %p,", static_cast<void *>(xytab.get()));
        return -1;
    }
    ResizeAreaEntry *xtab = xytab.get();
    ResizeAreaEntry *ytab = xytab.get() + xcount;
    ComputeResizeAreaTab(srcW, dstW, cn, scaleX, xtab);
    // With a channel count of 1 the indices are plain row numbers, which ResizeGenericArea
    // multiplies by the row length itself.
    ComputeResizeAreaTab(srcH, dstH, 1, scaleY, ytab);
    std::unique_ptr<int32_t[]> tabofs = HeapArray<int32_t>(static_cast<size_t>(dstH) + 1);
    if (!tabofs) {
        QLOGE("Brisel: ResizeArea _tabofs malloc buffer failed,_tabofs = %p,", static_cast<void *>(tabofs.get()));
        return -1;
    }
    int32_t dy = 0;
    for (int32_t k = 0; k < ycount; ++k) {
        // Entries come grouped by output row in ascending order, so a change of di marks where the
        // next row begins. Shrinking 5 rows to 2 gives offsets 0 and 3, and the closing entry
        // below adds 6.
        if (k == 0 || ytab[k].di != ytab[k - 1].di) {
            tabofs[dy++] = k;
        }
    }
    tabofs[dy] = ycount;
    if (dy != dstH) {
        // Every destination row owns at least one entry when both scales are at least 1.
        QLOGE("Brisel: ResizeArea row table covers %d of %d rows", dy, dstH);
        return -1;
    }
    return ResizeGenericArea(src, dst, srcW, dstW, dstH, cn, xtab, xcount, ytab, tabofs.get());
}

// Returns 0 on success and -1 on bad arguments or failed scratch. Rows are taken as packed, with
// no padding between them. Output rows are written while later source rows are still to be read,
// so the two images must not overlap.
int32_t ResizeImg(const uint8_t *src, uint8_t *dst, int32_t channels, int32_t srcWidth, int32_t srcHeight,
                  int32_t dstWidth, int32_t dstHeight, int32_t method)
{
    if (src == nullptr) {
        QLOGE("ResizeImg: src input error!");
        return -1;
    }
    if (dst == nullptr) {
        QLOGE("ResizeImg: dst input error!");
        return -1;
    }
    if (channels != 1 && channels != 3) {
        QLOGE("ResizeImg: img channels input error!");
        return -1;
    }
    // Row offsets are 32-bit: one row of either image must stay well inside that range.
    constexpr int32_t kMaxSide = 1 << 24;
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || srcWidth > kMaxSide ||
        dstWidth > kMaxSide || srcHeight > kMaxSide || dstHeight > kMaxSide) {
        QLOGE("ResizeImg: size input error! src[%d x %d] dst[%d x %d]", srcWidth, srcHeight, dstWidth, dstHeight);
        return -1;
    }
    // Equal sizes are copied before method is looked at, so an unsupported method is reported only
    // when the image really changes size.
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        const size_t bytes = static_cast<size_t>(channels) * srcWidth * srcHeight;
        const int ret = memcpy_s(dst, bytes, src, bytes);
        if (ret != 0) {
            QLOGE("resize:memcpy_s error ret[%d]", ret);
            return -1;
        }
        return 0;
    }
    if (method == kResizeArea) {
        return ResizeArea(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, channels);
    }
    if (method == kResizeLinear) {
        return ResizeLinear(src, dst, srcWidth, srcHeight, dstWidth, dstHeight, channels);
    }
    QLOGE("ResizeImg: method %d is not supported!", method);
    return -1;
}

}  // namespace quelon
#endif  // HWY_ONCE
