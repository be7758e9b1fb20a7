// The square and the rectangular network runs: quantised input, the adapter run, classifier and output.
#include "npu/npu_run.h"

#include <cmath>
#include <limits>

#include "diag/log.h"
#include "diag/time_scope.h"
#include "base/kernel_path.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"
#include "npu/npu_quant_rows.h"
#include "npu/npu_records.h"

namespace quelon {

namespace {

// Turns image bytes into u16 network input, runs the network through the adapter and turns its u16
// output back into bytes when the classifier value is above one half. The two HandleProcess
// entries check pointers, handle and sizes, quantise into a pool buffer and hand it to their run
// step, which fills the input tensor, runs, fetches the quantisation and reads the outputs. The
// run steps rely on those checks, so they must come first. Vector rows do the front of a buffer
// and C loops finish it, so both must give the same values. The state kept between calls is one
// dequantisation line per thread.
constexpr float kInv255 = 0x1.010102p-8f;  // 0x3b808081, the single nearest to 1/255
// A range below this is refused before anything is quantised, which also keeps the reciprocal
// taken in NetPreProcess at about 100 or less.
constexpr float kMinEncodingRange = 0.01f;
constexpr float kTinyEncodingRange = 1e-5f;

// Rounded (ties away from zero) and clamped to 0..maxQ; NaN gives 0.
uint16_t RoundClampQ(float t, float maxQ)
{
    const float r = std::round(t);
    // NaN fails this comparison too, so it leaves here and never reaches the integer cast, which
    // would be undefined for it.
    if (!(r > 0.0f)) return 0;
    if (r > maxQ) return static_cast<uint16_t>(maxQ);
    return static_cast<uint16_t>(r);
}

// For log lines only: a float shown as int without undefined conversion.
int SaturateToInt(float v)
{
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^31 as a float, so a value that gets past this test is at most
    // 2147483520 and fits an int.
    if (v >= 2147483647.0f) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// (q - zeroPoint) as float; exact for every zero point the adapter can sensibly report.
inline float Centered(uint16_t q, int32_t zeroPoint)
{
    // The difference is taken in 64 bits because it can leave the int32 range: q 1 with zero point
    // -2147483648 gives 2147483649.
    return static_cast<float>(static_cast<int64_t>(q) - zeroPoint);
}

// Maps 0..1 to 0..255 by truncation, not rounding: 0.5 gives 127.5 and so 127, and only 1.0 or
// more gives 255. Clamping comes before the cast, so the cast stays in range. NaN passes the first
// clamp unchanged and is turned into 0 by the second.
inline uint8_t Dequantize(float v)
{
    float c = v > 1.0f ? 1.0f : v;
    c = v >= 0.0f ? c : 0.0f;  // below 0, and NaN, give 0
    return static_cast<uint8_t>(static_cast<int>(c * 255.0f));
}

// Within these bounds the int32 subtraction in DequantizeQ cannot overflow, and it gives the same
// float as the 64-bit one in Centered. Zero points outside them take the C path through Centered
// instead of the vector rows.
bool ZeroPointFits(int32_t zeroPoint)
{
    return zeroPoint >= -(1 << 24) && zeroPoint <= (1 << 24);
}

// The float rule for one output element; zeroPoint fits.
inline uint8_t DequantizeQ(uint32_t q, int32_t zeroPoint, float step)
{
    return Dequantize(static_cast<float>(static_cast<int32_t>(q) - zeroPoint) * step);
}

// Below this many elements finding the integer line costs more than it saves.
constexpr size_t kFixedLineMinCount = 8192;

// min(((q -sat zeroPoint) * mul) >> shift, 255): what the fixed-point rows compute.
struct FixedLine {
    uint16_t zeroPoint = 0;
    uint16_t mul = 0;
    int shift = 16;
};

// q must be at most 65535. The largest product is then 65535 * 65535 = 4294836225, which still
// fits 32 bits.
inline uint32_t FixedValue(const FixedLine &l, uint32_t q)
{
    // Inputs at or below the zero point give 0 here; a plain unsigned subtraction would wrap to a
    // huge value and come out as 255.
    const uint32_t d = q > l.zeroPoint ? q - l.zeroPoint : 0;
    const uint32_t v = (d * l.mul) >> l.shift;  // d and mul are below 2^16
    return v < 255 ? v : 255;
}

// The line from origin that steps up at each first[k] (65536: never), if there is one.
bool FixedLineFrom(const uint32_t first[256], uint32_t origin, FixedLine *line)
{
    constexpr uint32_t kNone = 65536;
    // The least slope that steps up no later than the float rule: the largest k / (first[k] - origin).
    uint64_t kBest = 0, dBest = 1;
    for (uint32_t k = 1; k < 256; ++k) {
        if (first[k] == kNone) continue;
        if (first[k] <= origin) return false;  // the line is 0 there
        const uint64_t d = first[k] - origin;
        // Compares k / d with kBest / dBest by cross-multiplying, so no rounding can pick the
        // wrong one. With 1/3 held, 2/5 replaces it because 2 * 3 = 6 is more than 1 * 5 = 5. If
        // no byte is ever reached, the slope stays 0/1 and the line is constantly 0.
        if (k * dBest > kBest * d) {
            kBest = k;
            dBest = d;
        }
    }
    FixedLine l;
    l.zeroPoint = static_cast<uint16_t>(origin);
    // The search goes from the largest shift down, because the first multiplier that fits 16 bits
    // is then the closest to the wanted slope.
    bool found = false;
    for (int shift = 31; shift >= 16 && !found; --shift) {
        // Rounded up, since a slope even slightly too small would step late. For 1/257 the shift
        // ends at 24 and mul is 65281: 257 * 65281 = 16777217, which shifted by 24 gives 1. With
        // 65280 the product is 16776960 and the result would still be 0.
        const uint64_t mul = ((kBest << shift) + dBest - 1) / dBest;
        if (mul <= 65535) {
            l.mul = static_cast<uint16_t>(mul);
            l.shift = shift;
            found = true;
        }
    }
    // A slope of 1 or more needs a multiplier of at least 65536 even at shift 16, so such steep
    // outputs have no integer line.
    if (!found) return false;
    // A larger slope only steps earlier, so this one is the only candidate: check it steps nowhere too early.
    for (uint32_t k = 1; k < 256; ++k) {
        const uint32_t t = first[k];
        // The line must reach k exactly at t and still be below k one input earlier. For a byte
        // that is never reached, even the largest input has to stay below k.
        const bool same = t == kNone ? FixedValue(l, 65535) < k
                                     : FixedValue(l, t) >= k && (t == 0 || FixedValue(l, t - 1) < k);
        if (!same) return false;
    }
    *line = l;
    // The result is stored only after every step has matched, so a failed attempt leaves the
    // caller's line untouched and the next origin can be tried.
    return true;
}

// Finds an integer line that gives the float rule's byte for every u16 input, false when there is none.
// For a positive finite step the float rule never decreases as q grows, so it is fixed by first[k], the least q
// giving at least k; a line that also never decreases equals it everywhere iff it steps at the same places.
bool FindFixedLine(int32_t zeroPoint, float step, FixedLine *line)
{
    // A NaN step fails the first comparison and is refused with zero and negative ones. The zero
    // point must fit u16 because the fixed-point rows take it as one.
    if (!(step > 0.0f) || std::isinf(step) || zeroPoint < 0 || zeroPoint > 65535) return false;
    constexpr uint32_t kNone = 65536;  // no input reaches k
    uint32_t first[256];
    first[0] = 0;
    // Inputs per output byte. A step of about 1/65535 gives about 257, so with zero point 0 the
    // byte should go up near 257, 514, 771 and so on.
    const double perByte = 1.0 / (255.0 * static_cast<double>(step));
    for (uint32_t k = 1; k < 256; ++k) {
        // The search for k can start where k - 1 was first reached, since the rule never
        // decreases. Both may be the same input: with step 0.01 and zero point 0, q 1 gives 2.55
        // and so byte 2, which makes first[1] and first[2] both 1.
        const uint32_t lo = first[k - 1];
        // 65536 counts as reaching each byte, which gives the walks and the bisection a sure end
        // when no u16 input gets there.
        auto reaches = [&](uint32_t q) { return q == kNone || DequantizeQ(q, zeroPoint, step) >= k; };
        // Guess from the real-number line; the float roundings move it by a step or two at most.
        const double guess = static_cast<double>(zeroPoint) + std::ceil(static_cast<double>(k) * perByte);
        uint32_t t = kNone;
        // The comparison is made in double before the cast, because a tiny step can put the guess
        // far beyond what uint32_t holds.
        if (guess < static_cast<double>(kNone)) {
            t = guess > static_cast<double>(lo) ? static_cast<uint32_t>(guess) : lo;
        }
        // Walks up to an input that reaches k, then back down to the least one. The upward walk
        // cannot pass 65536, because that value counts as reaching.
        for (int tries = 0; tries < 4 && !reaches(t); ++tries) ++t;
        for (int tries = 0; tries < 4 && t > lo && reaches(t - 1); ++tries) --t;
        // Tests that t really is the least input, so a poor guess costs time but never gives a
        // wrong table. If the short walks did not get there, bisection finds it.
        if (!reaches(t) || (t > lo && reaches(t - 1))) {
            uint32_t a = lo, b = kNone;  // reaches(b); the least such q is in [a, b]
            while (a < b) {
                const uint32_t m = a + (b - a) / 2;
                if (reaches(m)) {
                    b = m;
                } else {
                    a = m + 1;
                }
            }
            t = a;
        }
        first[k] = t;
    }
    // The float roundings can move every step by the same amount, so the line's origin may sit a little off the
    // zero point.
    constexpr int kOriginOffsets[] = {0, 1, -1, 2, -2};
    // The zero point itself is tried first, then its neighbours from near to far, and the first
    // origin whose line matches every step is taken.
    for (int offset : kOriginOffsets) {
        const int32_t origin = zeroPoint + offset;
        if (origin < 0 || origin > 65535) continue;
        if (FixedLineFrom(first, static_cast<uint32_t>(origin), line)) return true;
    }
    return false;
}

// FindFixedLine remembered for the last (zero point, step) of this thread: a run repeats them frame after frame.
// A NaN step never compares equal and is looked at afresh, which costs one comparison.
bool CachedFixedLine(int32_t zeroPoint, float step, FixedLine *line)
{
    struct Entry {
        bool valid = false;
        // Failures are remembered as well, so a step with no integer line is not searched for
        // again on each frame.
        bool found = false;
        int32_t zeroPoint = 0;
        float step = 0.0f;
        FixedLine line;
    };
    // One entry per thread needs no lock. A thread that alternates between two different
    // quantisations searches again at each change.
    thread_local Entry last;
    if (!last.valid || last.zeroPoint != zeroPoint || !(last.step == step)) {
        last.found = FindFixedLine(zeroPoint, step, &last.line);
        last.zeroPoint = zeroPoint;
        last.step = step;
        last.valid = true;
    }
    if (last.found) *line = last.line;
    return last.found;
}

// The C rule over a run of elements.
void PostProcessC(uint8_t *dst, const uint16_t *src, int32_t zeroPoint, size_t count, float step)
{
    // The wide zero points need the 64-bit difference; the usual ones take the cheaper int32 loop.
    // Both give the same bytes where both apply. A count of 0, left when the vector rows did
    // everything, touches nothing.
    if (!ZeroPointFits(zeroPoint)) {
        for (size_t i = 0; i < count; ++i) dst[i] = Dequantize(Centered(src[i], zeroPoint) * step);
        return;
    }
    for (size_t i = 0; i < count; ++i) dst[i] = DequantizeQ(src[i], zeroPoint, step);
}

// Classifier rule: strictly above one half; NaN is no face.
bool IsPeople(float isPeople)
{
    // With zero point 0 and a step of about 1/65535, a raw value of 32768 gives about 0.500008 and
    // passes, while 32767 gives about 0.499992 and does not.
    return isPeople > 0.5f;
}

void LogTensorLine(const char *func, const char *label, const char *name, const int32_t dims[4])
{
    if (GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) {
        QLOG_AS(kLogDebug, func, "%s:%s, %d %d %d %d", label, name != nullptr ? name : "(null)", dims[0], dims[1],
                dims[2], dims[3]);
    }
}

// Fetches both quantisation entries (output 0 first) and applies the configured step.
bool RequestQuant(const char *func, NpuModelHandle *h, NNTensorBuffer *out0, NNTensorBuffer *out1,
                  const FaceSrModelInfo &info, NNQuantParam *paramDe_0, NNQuantParam *paramDe_1)
{
    *paramDe_0 = NNQuantParam{};
    *paramDe_1 = NNQuantParam{};
    // The tensors are set after the entries are cleared, since the request tells the adapter which
    // output is meant through this field.
    paramDe_0->tensor = out0;
    paramDe_1->tensor = out1;
    NNQuantParamRequest req0 = MakeQuantRequest(paramDe_0);
    int ret = NNSendRequestCmd(h->modelManager, NN_CMD_QUANT_PARAM, nullptr, &req0);
    if (ret != 0) {
        QLOG_AS(kLogError, func, "runModel NNSendRequestCmd output0 Fail! ret=%d,  \n", ret);
        return false;
    }
    NNQuantParamRequest req1 = MakeQuantRequest(paramDe_1);
    ret = NNSendRequestCmd(h->modelManager, NN_CMD_QUANT_PARAM, nullptr, &req1);
    if (ret != 0) {
        QLOG_AS(kLogError, func, "runModel NNSendRequestCmd output1 Fail! ret=%d,  \n", ret);
        return false;
    }
    // This must follow both requests: it replaces whatever step they left in the entries, so the
    // step comes from the model's configuration and only the zero point from the adapter.
    paramDe_0->quantizedStepSize = info.nnQuantizedStepSize;
    paramDe_1->quantizedStepSize = info.nnQuantizedStepSize;
    if (GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) {
        QLOG_AS(kLogDebug, func, "paramDe_0.equivalentTo0:,%d", paramDe_0->equivalentTo0);
        QLOG_AS(kLogDebug, func, "paramDe_0.quantizedStepSize,%f", static_cast<double>(paramDe_0->quantizedStepSize));
    }
    return true;
}

// Checks the sizes a run relies on against the tensors as created and the caller's buffers; logs and fails on a
// mismatch. netSz: the input elements the run quantises. outFromImage: the no-face path copies output 0 from
// the image, which must then hold as many bytes.
bool CheckRunSizes(const char *func, const NpuModelHandle *h, const FaceSrModelInfo &info, size_t netSz,
                   int out0Slot, bool outFromImage, size_t imageBytes, size_t outBytes)
{
    const size_t inElements = DimsElementCount(info.inputDims);
    const size_t out0 = DimsElementCount(info.output0Dims);
    // Counts are in elements. The image and the output buffer hold one byte per element, so their
    // byte sizes compare directly, while the tensors hold two: 196608 input elements need 196608
    // image bytes but a 393216-byte tensor. A count of 0 fails, so later code can rely on at least
    // one element.
    const bool ok = inElements != 0 && inElements == netSz && inElements <= h->tensorElements[0] &&
                    inElements <= imageBytes && out0 != 0 && out0 <= h->tensorElements[out0Slot] &&
                    out0 <= outBytes && (!outFromImage || out0 <= imageBytes);
    if (!ok) {
        QLOG_AS(kLogError, func,
                "tensor sizes do not agree: input %zu (tensor %zu, run %zu, buffer %zu), output0 %zu (tensor %zu, "
                "buffer %zu)",
                inElements, h->tensorElements[0], netSz, imageBytes, out0, h->tensorElements[out0Slot], outBytes);
        return false;
    }
    return true;
}

// The counts go to NNModelRun together with fixed arrays of maxInputs input and two output
// pointers, so a larger count would make the adapter read past their ends.
bool CheckTensorCounts(const char *func, const FaceSrModelInfo &info, int32_t maxInputs)
{
    if (info.inputTensorNum < 1 || info.inputTensorNum > maxInputs || info.outputTensorNum < 1 ||
        info.outputTensorNum > 2) {
        QLOG_AS(kLogError, func, "tensor counts out of range: inputs %d (at most %d), outputs %d (at most 2)",
                info.inputTensorNum, maxInputs, info.outputTensorNum);
        return false;
    }
    return true;
}

// Runs the network and fetches the output quantisation: the part both run steps share.
bool RunNetwork(const char *func, NpuModelHandle *h, NNTensorBuffer **inputs, NNTensorBuffer **outputs,
                const FaceSrModelInfo &info, bool logDone, NNQuantParam *paramDe_0, NNQuantParam *paramDe_1)
{
    {
        // The inner block keeps the quantisation requests out of this measurement. Done is reached
        // only when the run succeeded.
        AlgoTimeScope runScope("_ipu_runmodel");
        const int ret =
            NNModelRun(h->modelManager, info.modelName.c_str(), inputs, static_cast<uint32_t>(info.inputTensorNum),
                       outputs, static_cast<uint32_t>(info.outputTensorNum), NN_RUN_TIMEOUT_MS);
        if (logDone && GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) {
            QLOG_AS(kLogDebug, func, "NNModelRun done. ");
        }
        if (ret != 0) {
            QLOG_AS(kLogError, func, "%s runModel Fail! ret=%d,  \n", func, ret);
            return false;
        }
        runScope.Done();
    }
    if (GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) {
        QLOG_AS(kLogDebug, func, "ipuProcessRun second record inputTensorName:%s", info.inputTensorName.c_str());
        QLOG_AS(kLogDebug, func, "ipuProcessRun second record output0TensorName:%s", info.output0TensorName.c_str());
    }
    return RequestQuant(func, h, outputs[0], outputs[1], info, paramDe_0, paramDe_1);
}

// The two outputs' data and the classifier value; false (logged) when an output has no data.
bool ReadOutputs(const char *func, NNTensorBuffer **outputs, const NNQuantParam &paramDe_0, const uint16_t **output0,
                 float *isPeople)
{
    *output0 = static_cast<const uint16_t *>(NNTensorBufferGetData(outputs[0]));
    // Both outputs are read as u16, the element type MakeTensorDesc gives the tensors. The
    // pointers refer to the tensors' own memory, so the results must be used before those buffers
    // are released.
    auto *output1 = static_cast<const uint16_t *>(NNTensorBufferGetData(outputs[1]));
    if (*output0 == nullptr || output1 == nullptr) {
        QLOG_AS(kLogError, func, "algoHandle->outputTensor NULL!");
        return false;
    }
    *isPeople = Centered(output1[0], paramDe_0.equivalentTo0) * paramDe_0.quantizedStepSize;
    if (GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) {
        QLOG_AS(kLogDebug, func, "ispeople ? ,%f", static_cast<double>(*isPeople));
    }
    return true;
}

}  // namespace

// Each byte v becomes round((v / 255 - encodingMin) * maxQ / encodingRange), clamped to 0..maxQ.
// At 16 bits with minimum 0 and range 1, v 1 gives 257 and v 255 gives 65535. It returns false
// only for a bad range; a width other than 8 or 16 returns true with dst untouched.
bool NetPreProcess(uint16_t *dst, const uint8_t *src, size_t count, int32_t bitwidth, float encodingMin,
                   float encodingRange)
{
    // The negated form refuses a NaN range as well as a small one.
    if (!(encodingRange >= kMinEncodingRange)) {
        QLOGE("Expect the encoding range to be larger than 0.01f, bug Got %lf \n", static_cast<double>(encodingRange));
        return false;
    }
    if (count == 0) return true;
    if (bitwidth != 8 && bitwidth != 16) return true;  // other widths write nothing
    const float maxQ = static_cast<float>(static_cast<int>(std::pow(2.0, bitwidth) - 1.0));
    const float inv = encodingRange < kTinyEncodingRange ? 1.0f : 1.0f / encodingRange;
    // A byte has 256 values: quantise each once, then look up.
    uint16_t table[256];
    for (int v = 0; v < 256; ++v) {
        // Fused, so product and subtraction round once, as in the vector row. Two roundings could
        // make a tail element differ from an equal byte in the vector part.
        float t = std::fma(static_cast<float>(v), kInv255, -encodingMin);
        t = t * maxQ * inv;
        table[v] = RoundClampQ(t, maxQ);
    }
    size_t done = 0;
    if (!ScalarKernelsForced()) {
        // The usual encodings (0 and 1 at 8 or 16 bits) give an exact line: integer multiply-add then.
        bool affine = true;
        const int mul = table[1] - table[0];
        // Every entry is checked because clamping bends the line: with encodingMin 0.1, bytes 0 to
        // 25 all give 0 and the later ones rise, so the float row is used. With minimum 0 and
        // range 1 the line is base 0 with mul 257 at 16 bits, or mul 1 at 8 bits.
        for (int v = 0; v < 256 && affine; ++v) affine = table[v] == table[0] + mul * v;
        done = affine && mul >= 0 ? PreProcessAffineRowSimd(dst, src, count, table[0], static_cast<uint16_t>(mul))
                                  : PreProcessRowSimd(dst, src, count, encodingMin, maxQ, inv);
    }
    // Does the elements after the last whole vector, or all of them when scalar kernels are forced
    // or the row did none.
    for (size_t i = done; i < count; ++i) dst[i] = table[src[i]];
    return true;
}

// Quantises one value with the encoding used for the image. At 16 bits, minimum 0 and range 4, a
// scale of 2 gives 32767.5 and so 32768. A scale of 5 returns 65535, while unclamped receives
// 81919, which lets a log show how far out it was. unclamped may be null.
uint16_t QuantizeScale(float scale, int32_t bitwidth, float encodingMin, float encodingRange, float *unclamped)
{
    double maxQd = std::pow(2.0, bitwidth) - 1.0;
    // The limit is applied before the cast to int, which a width of 32 would otherwise overflow
    // with 4294967295. A negative width gives a limit of 0, and so a result of 0.
    maxQd = maxQd < 0.0 ? 0.0 : (maxQd > 65535.0 ? 65535.0 : maxQd);  // the tensor holds u16
    const float maxQ = static_cast<float>(static_cast<int>(maxQd));
    const float r = encodingRange < kTinyEncodingRange ? 1.0f : encodingRange;
    const float q = (scale - encodingMin) * maxQ / r;
    if (unclamped != nullptr) *unclamped = std::round(q);
    return RoundClampQ(q, maxQ);
}

void NetPostProcess(uint8_t *dst, const uint16_t *src, int32_t zeroPoint, size_t count, float step)
{
    size_t done = 0;
    if (ZeroPointFits(zeroPoint) && !ScalarKernelsForced()) {
        FixedLine line;
        // The count is tested first, so short runs never pay for the search. When no line exists,
        // the float row gives the same bytes.
        if (count >= kFixedLineMinCount && CachedFixedLine(zeroPoint, step, &line)) {
            done = PostProcessFixedRowSimd(dst, src, count, line.zeroPoint, line.mul, line.shift);
        } else {
            done = PostProcessRowSimd(dst, src, count, zeroPoint, step);
        }
    }
    // The tail uses the float rule even after a fixed-point row. The bytes agree because the line
    // was accepted only if it matched that rule for every u16 input.
    PostProcessC(dst + done, src + done, zeroPoint, count - done, step);
}

// Chooses the row as NetPostProcess does and also writes the change from image to dst for each
// element. image must not share memory with dst: the tail's bytes are written first and image is
// read afterwards, so its differences would come out as 0.
void NetPostProcessWithDiff(uint8_t *dst, int8_t *diff, const uint8_t *image, const uint16_t *src,
                            int32_t zeroPoint, size_t count, float step)
{
    size_t done = 0;
    if (ZeroPointFits(zeroPoint) && !ScalarKernelsForced()) {
        FixedLine line;
        if (count >= kFixedLineMinCount && CachedFixedLine(zeroPoint, step, &line)) {
            done = PostProcessFixedDiffRowSimd(dst, diff, image, src, count, line.zeroPoint, line.mul, line.shift);
        } else {
            done = PostProcessDiffRowSimd(dst, diff, image, src, count, zeroPoint, step);
        }
    }
    PostProcessC(dst + done, src + done, zeroPoint, count - done, step);
    // Starts at done because the vector row has already written diff for the elements before it.
    for (size_t i = done; i < count; ++i) {
        int d = static_cast<int>(dst[i]) - static_cast<int>(image[i]);
        // The difference spans -255..255 but is stored in 8 bits, so it saturates: 200 against 10
        // gives 127, not 190. Adding diff to the image therefore does not always give dst back.
        d = d > 127 ? 127 : (d < -128 ? -128 : d);
        diff[i] = static_cast<int8_t>(d);
    }
}

// Runs the square network. The handle, its four tensors and all sizes must already have been
// checked, as HandleProcessNPURGB does. Slots 0 and 1 are the image and scale inputs, 2 and 3 the
// image and classifier outputs. Returns 0 on success and -1 on failure.
int32_t ipuProcessSrModelRun(NpuModelHandle *algoHandle, const uint16_t *pRgbU16, uint16_t quantizedScale,
                             uint8_t *out, int8_t *diff, const uint8_t *image, const FaceSrModelInfo &modelInfo)
{
    QLOGD("%s enter.", __func__);
    auto *ipuInputData = static_cast<uint16_t *>(NNTensorBufferGetData(algoHandle->tensor[0]));
    auto *ipuInput2Data = static_cast<uint16_t *>(NNTensorBufferGetData(algoHandle->tensor[1]));
    if (ipuInputData == nullptr || ipuInput2Data == nullptr) {
        QLOGE("%s ipuInputData is nullptr!\n", __func__);
        return -1;
    }
    QLOGD("inputTensorNumm:%d  outputTensorNum: %d", modelInfo.inputTensorNum, modelInfo.outputTensorNum);
    LogTensorLine(__func__, "inputTensor", modelInfo.inputTensorName.c_str(), modelInfo.inputDims);
    LogTensorLine(__func__, "inputTensor2", modelInfo.input2TensorName.c_str(), modelInfo.input2Dims);
    LogTensorLine(__func__, "output0Tensor", modelInfo.output0TensorName.c_str(), modelInfo.output0Dims);
    LogTensorLine(__func__, "output1Tensor", modelInfo.output1TensorName.c_str(), modelInfo.output1Dims);
    if (!CheckTensorCounts(__func__, modelInfo, 2)) return -1;

    const size_t inBytes = DimsElementCount(modelInfo.inputDims) * sizeof(uint16_t);
    // The destination size comes from the tensor as created, not from the model description, so an
    // oversized input is refused instead of written past the tensor.
    if (memcpy_s(ipuInputData, algoHandle->tensorElements[0] * sizeof(uint16_t), pRgbU16, inBytes) != 0) {
        QLOGE("RunNet: ipuInputData/ipuInput2Data memcpy_s failed!");
        return -1;
    }
    // Needs a second input of at least one element, which the caller has checked.
    ipuInput2Data[0] = quantizedScale;
    QLOGD("ipuInput2Data = %d", static_cast<int>(ipuInput2Data[0]));

    NNTensorBuffer *inputs[2] = {algoHandle->tensor[0], algoHandle->tensor[1]};
    NNTensorBuffer *outputs[2] = {algoHandle->tensor[2], algoHandle->tensor[3]};
    NNQuantParam paramDe_0;
    NNQuantParam paramDe_1;
    if (!RunNetwork(__func__, algoHandle, inputs, outputs, modelInfo, false, &paramDe_0, &paramDe_1)) return -1;
    const size_t numElement0 = DimsElementCount(modelInfo.output0Dims);
    QLOGD("numElement0,%d", static_cast<int>(numElement0));

    AlgoTimeScope postScope("netPostprocess");
    const uint16_t *output0 = nullptr;
    float isPeople = 0.0f;
    if (!ReadOutputs(__func__, outputs, paramDe_0, &output0, &isPeople)) return -1;
    // With a face, out and diff are both written. Without one, out receives the first numElement0
    // image bytes and diff is left as it was, so diff has meaning only after the first branch.
    if (IsPeople(isPeople)) {
        NetPostProcessWithDiff(out, diff, image, output0, paramDe_0.equivalentTo0, numElement0,
                               paramDe_0.quantizedStepSize);
    } else if (memcpy_s(out, numElement0, image, numElement0) != 0) {
        QLOGE("RunNet: out memcpy_s failed!");
        return -1;
    }
    postScope.Done();
    return 0;
}

// Runs the rectangular network, which has no scale input, so the outputs move down to slots 1 and
// 2. Without a face it returns 0 and leaves out untouched; wroteOut, which may be null, is what
// tells that case from a written output.
int32_t ipuProcessSrModelRunRecNet(NpuModelHandle *algoHandle, const uint16_t *pRgbU16, uint8_t *out,
                                   const FaceSrModelInfo &modelInfo, bool *wroteOut)
{
    // Cleared before anything can fail, so each early return reports that out was not written.
    if (wroteOut != nullptr) *wroteOut = false;
    QLOGD("%s enter.", __func__);
    auto *ipuInputData = static_cast<uint16_t *>(NNTensorBufferGetData(algoHandle->tensor[0]));
    if (ipuInputData == nullptr) {
        QLOGE("%s ipuInputData is nullptr!\n", __func__);
        return -1;
    }
    const size_t netSz = DimsElementCount(modelInfo.inputDims);
    QLOGD("ipuProcessSrModelRunRecNet::netSz:%d", static_cast<int>(netSz));
    QLOGD("inputTensorNum:%d  outputTensorNum: %d", modelInfo.inputTensorNum, modelInfo.outputTensorNum);
    QLOGD("modelName:%s", modelInfo.modelName.c_str());
    LogTensorLine(__func__, "inputTensor", modelInfo.inputTensorName.c_str(), modelInfo.inputDims);
    LogTensorLine(__func__, "output0Tensor", modelInfo.output0TensorName.c_str(), modelInfo.output0Dims);
    LogTensorLine(__func__, "output1Tensor", modelInfo.output1TensorName.c_str(), modelInfo.output1Dims);
    if (!CheckTensorCounts(__func__, modelInfo, 1)) return -1;

    if (memcpy_s(ipuInputData, algoHandle->tensorElements[0] * sizeof(uint16_t), pRgbU16,
                 netSz * sizeof(uint16_t)) != 0) {
        QLOGE("RunNet: ipuInputData memcpy_s failed!");
        return -1;
    }
    NNTensorBuffer *inputs[1] = {algoHandle->tensor[0]};
    NNTensorBuffer *outputs[2] = {algoHandle->tensor[1], algoHandle->tensor[2]};
    NNQuantParam paramDe_0;
    NNQuantParam paramDe_1;
    if (!RunNetwork(__func__, algoHandle, inputs, outputs, modelInfo, true, &paramDe_0, &paramDe_1)) return -1;
    const size_t numElement0 = DimsElementCount(modelInfo.output0Dims);
    QLOGD("numElement0,%d", static_cast<int>(numElement0));

    AlgoTimeScope postScope("netPostprocess");
    const uint16_t *output0 = nullptr;
    float isPeople = 0.0f;
    if (!ReadOutputs(__func__, outputs, paramDe_0, &output0, &isPeople)) return -1;
    if (IsPeople(isPeople)) {
        NetPostProcess(out, output0, paramDe_0.equivalentTo0, numElement0, paramDe_0.quantizedStepSize);
        // Set only once the whole output has been written.
        if (wroteOut != nullptr) *wroteOut = true;
        QLOGD("RecNetPostProcess success. ");
    } else {
        QLOGI("ipuProcessSrModelRunRecNet isPeople: false, classifier value: %f", static_cast<double>(isPeople));
    }
    postScope.Done();
    return 0;
}

namespace {

// Handle checks shared by both run paths; slots is 4 (square) or 3 (rectangular).
bool CheckHandle(const char *func, const NpuModelHandle *h, int slots)
{
    if (h == nullptr) {
        QLOG_AS(kLogError, func, "%s input algoHandle is nullptr, error! \n", func);
        return false;
    }
    if (h->modelManager == nullptr) {
        QLOG_AS(kLogError, func, "%s input algoHandle->modelManager is %p, error! \n", func,
                static_cast<void *>(h->modelManager));
        return false;
    }
    // Looks at every slot before failing, so that one log line shows all the pointers.
    bool missing = false;
    for (int i = 0; i < slots; ++i) missing = missing || h->tensor[i] == nullptr;
    if (!missing) return true;
    if (slots == 4) {
        QLOG_AS(kLogError, func, "%s tensor buffer inputTensor or outputTensor failed! [%p,%p, %p, %p]\n", func,
                static_cast<void *>(h->tensor[0]), static_cast<void *>(h->tensor[1]),
                static_cast<void *>(h->tensor[2]), static_cast<void *>(h->tensor[3]));
    } else {
        QLOG_AS(kLogError, func, "%s tensor buffer inputTensor or outputTensor failed! [%p, %p, %p]\n", func,
                static_cast<void *>(h->tensor[0]), static_cast<void *>(h->tensor[1]),
                static_cast<void *>(h->tensor[2]));
    }
    return false;
}

// NetPreProcess with the run's range check; false (logged) when the run must stop.
bool QuantizeInput(uint16_t *dst, const uint8_t *image, size_t netSz, const FaceSrModelInfo &info)
{
    // NetPreProcess fails only for a bad range, and the same condition is tested just below, so
    // logging is enough here and the run still stops.
    if (!NetPreProcess(dst, image, netSz, info.bitwidth, info.encodingMin, info.encodingRange)) {
        QLOGE("NetPreProcess failed!!\n");
    }
    // Written as "not at least" so that a NaN range stops the run too.
    if (!(info.encodingRange >= kMinEncodingRange)) {
        QLOGE("Expect the encoding range to be larger than 0.01f, bug Got %lf \n",
              static_cast<double>(info.encodingRange));
        return false;
    }
    return true;
}

}  // namespace

// Entry for the square network; returns 0 on success and -1 on failure. imageBytes and outBytes
// are the real sizes of the caller's buffers, and the size check depends on them.
int32_t HandleProcessNPURGB(NpuModelHandle *algoHandle, uint8_t *out, int8_t *diff, const uint8_t *image,
                            FaceSrModelInfo modelInfo, float scaleFactor, size_t imageBytes, size_t outBytes)
{
    if (out == nullptr || diff == nullptr || image == nullptr) {
        QLOGE("nullptr! out=%p,diff=%p,image=%p, plz check!", static_cast<void *>(out), static_cast<void *>(diff),
              static_cast<const void *>(image));
        return -1;
    }
    AlgoTimeScope scope("HandleProcessNPU");
    AlgoTimeScope preScope("netPreprocess");
    if (!CheckHandle(__func__, algoHandle, 4)) return -1;
    const size_t netSz = DimsElementCount(modelInfo.inputDims);
    const size_t netSz2 = DimsElementCount(modelInfo.input2Dims);
    QLOGD("netSz = %d ,netSz2 = %d", static_cast<int>(netSz), static_cast<int>(netSz2));
    // The run step writes element 0 of this input, so an empty one is refused along with one
    // larger than its tensor.
    if (netSz2 == 0 || netSz2 > algoHandle->tensorElements[1]) {
        QLOGE("second input size %d does not fit its tensor (%zu elements)", static_cast<int>(netSz2),
              algoHandle->tensorElements[1]);
        return -1;
    }
    // Output 0 is in slot 2 here. The no-face path copies that many bytes from the image, so the
    // image must be at least as large as the output.
    if (!CheckRunSizes(__func__, algoHandle, modelInfo, netSz, 2, true, imageBytes, outBytes)) return -1;

    // The owning pointer gives the buffer back on each return below, and it has to outlive the run
    // step, which copies from it.
    auto pRgbU16Uptr = MakeMemPoolUniquePtr<uint16_t>(netSz, modelInfo.allocator, __func__, NpuMallocParam());
    if (pRgbU16Uptr == nullptr) {
        QLOGE("RunNet: pRgbU16Uptr  malloc buffer failed!, pRgbU16Uptr = %p", static_cast<void *>(pRgbU16Uptr.get()));
        return -1;
    }
    // NetPreProcess writes nothing for widths other than 8 and 16, so without this the network
    // would be given whatever the pool buffer held before.
    if (memset_s(pRgbU16Uptr.get(), netSz * sizeof(uint16_t), 0, netSz * sizeof(uint16_t)) != 0) {
        QLOGE("RunNet: pRgbU16/pRgbU162 memset_s failed!");
        return -1;
    }
    if (!QuantizeInput(pRgbU16Uptr.get(), image, netSz, modelInfo)) return -1;
    float unclamped = 0.0f;
    const uint16_t q =
        QuantizeScale(scaleFactor, modelInfo.bitwidth, modelInfo.encodingMin, modelInfo.encodingRange, &unclamped);
    QLOGD("quantizedValue = %d ,modelInfo.encodingRange = %f,modelInfo.encodingMin = %f,modelInfo.bitwidth = %d",
          SaturateToInt(unclamped), static_cast<double>(modelInfo.encodingRange),
          static_cast<double>(modelInfo.encodingMin), modelInfo.bitwidth);
    preScope.Done();

    if (ipuProcessSrModelRun(algoHandle, pRgbU16Uptr.get(), q, out, diff, image, modelInfo) != 0) {
        QLOGE("%s ipuProcessRace Fail! ret=%d,  \n", __func__, -1);
        return -1;
    }
    scope.Done();
    return 0;
}

// Entry for the rectangular network. diff must not be null but is not passed to the run step, so
// its contents stay as they were. After a return of 0, wroteOut tells whether out holds a new
// image.
int32_t HandleProcessNPURGBRectangular(NpuModelHandle *algoHandle, uint8_t *out, int8_t *diff,
                                       const uint8_t *image, FaceSrModelInfo modelInfo, int32_t netW,
                                       int32_t netH, float scaleFactor, size_t imageBytes, size_t outBytes,
                                       bool *wroteOut)
{
    (void)scaleFactor;  // the rectangular network has no scale input
    if (wroteOut != nullptr) *wroteOut = false;
    if (out == nullptr || diff == nullptr || image == nullptr) {
        QLOGE("nullptr! out=%p,diff=%p,image=%p, plz check!", static_cast<void *>(out), static_cast<void *>(diff),
              static_cast<const void *>(image));
        return -1;
    }
    AlgoTimeScope scope("HandleProcessNPU");
    AlgoTimeScope preScope("netPreprocess");
    if (!CheckHandle(__func__, algoHandle, 3)) return -1;
    // The caller's width and height replace the last two dimensions, and the check that follows
    // requires the resulting element count to equal the model's own.
    const int32_t netDims[4] = {modelInfo.inputDims[0], modelInfo.inputDims[1], netW, netH};
    const size_t netSz = DimsElementCount(netDims);
    // Output 0 is in slot 1 here. Nothing is copied from the image when there is no face, so the
    // image need not be as large as the output.
    if (!CheckRunSizes(__func__, algoHandle, modelInfo, netSz, 1, false, imageBytes, outBytes)) return -1;

    auto pRgbU16Uptr = MakeMemPoolUniquePtr<uint16_t>(netSz, modelInfo.allocator, __func__, NpuMallocParam());
    if (pRgbU16Uptr == nullptr) {
        QLOGE("RunNet: pRgbU16Uptr  malloc buffer failed!, pRgbU16Uptr = %p", static_cast<void *>(pRgbU16Uptr.get()));
        return -1;
    }
    if (memset_s(pRgbU16Uptr.get(), netSz * sizeof(uint16_t), 0, netSz * sizeof(uint16_t)) != 0) {
        QLOGE("RunNet: pRgbU16/pRgbU162 memset_s failed!");
        return -1;
    }
    QLOGD("HandleProcessNPURGBRectangular::netSz: %d, netW:%d, netH:%d", static_cast<int>(netSz), netW, netH);
    if (!QuantizeInput(pRgbU16Uptr.get(), image, netSz, modelInfo)) return -1;
    preScope.Done();

    if (ipuProcessSrModelRunRecNet(algoHandle, pRgbU16Uptr.get(), out, modelInfo, wroteOut) != 0) {
        QLOGE("%s ipuProcessRace Fail! ret=%d,  \n", __func__, -1);
        return -1;
    }
    scope.Done();
    return 0;
}

}  // namespace quelon
