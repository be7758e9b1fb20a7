// The frame upscaling rule in plain C++, for exact comparisons with the GPU.
#include "util/upscale_reference.h"

#include <algorithm>
#include <vector>

#include "gpu/lanczos_table.h"

namespace quelon_test {

namespace {

// Resamples 8-bit planes with integer arithmetic. UpscaleStep gives the Q20 source distance
// between output samples, AxisTaps turns it into four source indices and a phase per output column
// and row, and UpscalePlane weights the 4 x 4 samples with the table record of the two phases. The
// NV12 entry point runs this for luma and then for chroma with the same steps.
int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    // Division in C++ truncates towards zero, so a negative inexact quotient needs one less: -2 /
    // 8 gives 0, the floor is -1.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Source taps of every output sample along one axis: the four clamped indices and the phase in eighths.
struct Taps {
    int32_t index[4];
    int32_t phase;
};

std::vector<Taps> AxisTaps(int32_t dstSize, int32_t srcSize, int32_t step)
{
    std::vector<Taps> taps(static_cast<size_t>(dstSize));
    for (int32_t i = 0; i < dstSize; ++i) {
        // Centre of output sample i in the source, in Q20, then to the nearest eighth (halves upward).
        const int64_t centre = static_cast<int64_t>(i) * step + step / 2 - (int64_t{1} << 19);
        // Adding half an eighth before the floor rounds to nearest. Enlarging 2 samples to 4 has
        // step 524288; for i = 0 the centre is -262144 (a quarter sample before the first),
        // eighths is -2, whole is -1 and phase is 6.
        const int64_t eighths = FloorDiv(centre + (int64_t{1} << 16), int64_t{1} << 17);
        const int64_t whole = FloorDiv(eighths, 8);
        Taps &t = taps[static_cast<size_t>(i)];
        t.phase = static_cast<int32_t>(eighths - 8 * whole);
        for (int k = 0; k < 4; ++k) {
            // Repeats the edge samples: whole = -1 asks for -2, -1, 0, 1 and gets 0, 0, 0, 1.
            // srcSize must be at least 1, or the clamp bounds are reversed.
            t.index[k] = static_cast<int32_t>(std::clamp<int64_t>(whole - 1 + k, 0, srcSize - 1));
        }
    }
    return taps;
}

}  // namespace

int32_t UpscaleStep(int32_t srcSize, int32_t dstSize)
{
    // Single precision with truncation settles the last bits, and exact comparisons depend on
    // them: 2 to 3 gives 699050. dstSize must not be 0, and a ratio of 2048 or more does not fit
    // the result.
    return static_cast<int32_t>(static_cast<float>(srcSize) * 1048576.0f / static_cast<float>(dstSize));
}

namespace {

// Plain arithmetic within the planes the callers give; not instrumented, so that sanitizer runs stay fast on
// camera-size frames.
template <int kChannels>
__attribute__((no_sanitize("address", "undefined"))) void UpscalePlane(const uint8_t *src, int32_t srcWidth,
                                                                      int32_t srcHeight, size_t srcPitch, uint8_t *dst,
                                                                      int32_t dstWidth, int32_t dstHeight,
                                                                      size_t dstPitch, int32_t stepX, int32_t stepY)
{
    const std::vector<Taps> cols = AxisTaps(dstWidth, srcWidth, stepX);
    const std::vector<Taps> rows = AxisTaps(dstHeight, srcHeight, stepY);
    const int16_t *table = quelon::g_dLanczosNoSharpen.data();
    for (int32_t y = 0; y < dstHeight; ++y) {
        const Taps &ty = rows[static_cast<size_t>(y)];
        const uint8_t *srcRows[4];
        for (int i = 0; i < 4; ++i) srcRows[i] = src + static_cast<size_t>(ty.index[i]) * srcPitch;
        uint8_t *out = dst + static_cast<size_t>(y) * dstPitch;
        for (int32_t x = 0; x < dstWidth; ++x) {
            const Taps &tx = cols[static_cast<size_t>(x)];
            // The row phase selects the group of eight records and the column phase the record in
            // it: phases 2 and 5 give record 21.
            const int16_t *rec = table + static_cast<size_t>(8 * ty.phase + tx.phase) * quelon::kLanczosRecordLen;
            int32_t w[16];
            for (int k = 0; k < 16; ++k) w[k] = rec[k];
            for (int c = 0; c < kChannels; ++c) {
                // |sum| stays below 255 * 1.5 * 4096: 32 bits hold it.
                int32_t sum = 0;
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) sum += w[4 * i + j] * srcRows[i][tx.index[j] * kChannels + c];
                // Adds half of the Q12 unit, then floors: a sum of 6144 (1.5) becomes 2. Weights
                // may be negative, so the clamp is needed at both ends.
                const int64_t value = FloorDiv(int64_t{sum} + 2048, 4096);
                out[x * kChannels + c] = static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
            }
        }
    }
}

}  // namespace

void UpscalePlaneReference(const uint8_t *src, int32_t srcWidth, int32_t srcHeight, size_t srcPitch,
                           uint8_t *dst, int32_t dstWidth, int32_t dstHeight, size_t dstPitch, int channels,
                           int32_t stepX, int32_t stepY)
{
    if (channels == 1) {
        UpscalePlane<1>(src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, stepX, stepY);
    } else {
        UpscalePlane<2>(src, srcWidth, srcHeight, srcPitch, dst, dstWidth, dstHeight, dstPitch, stepX, stepY);
    }
}

void UpscaleNv12Reference(const uint8_t *src, int32_t srcWidth, int32_t srcHeight, size_t srcStride,
                          size_t srcUVOffset, uint8_t *dst, int32_t dstWidth, int32_t dstHeight, size_t dstStride,
                          size_t dstUVOffset)
{
    const int32_t stepX = UpscaleStep(srcWidth, dstWidth), stepY = UpscaleStep(srcHeight, dstHeight);
    UpscalePlaneReference(src, srcWidth, srcHeight, srcStride, dst, dstWidth, dstHeight, dstStride, 1, stepX,
                          stepY);
    // Steps are not recomputed from the halved sizes: for 5 to 8 the luma ratio is 0.625, whereas
    // the halves 2 and 4 would give 0.5.
    UpscalePlaneReference(src + srcUVOffset, srcWidth / 2, srcHeight / 2, srcStride, dst + dstUVOffset,
                          dstWidth / 2, dstHeight / 2, dstStride, 2, stepX, stepY);
}

}  // namespace quelon_test
