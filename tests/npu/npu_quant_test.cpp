// Input quantisation, scale quantisation and output dequantisation of the run paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "base/kernel_path.h"
#include "npu/npu_run.h"
#include "util/log_capture.h"
#include "util/vector_targets.h"

namespace {

using quelon::NetPostProcess;
using quelon::NetPostProcessWithDiff;
using quelon::NetPreProcess;
using quelon::QuantizeScale;

// Checks the number conversions around a network run: image bytes to quantised input, a scale
// factor to one quantised value, and quantised output back to bytes, with or without a difference
// against the source image. The first tests compare single values worked out by hand, including
// limits, NaN and extreme zero points. The later ones run the same input through the C code and
// then through the vector code of each available instruction set, and demand identical results.
// The last test does this from several threads that keep switching quantisation.
std::vector<uint8_t> AllBytes()
{
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

TEST(NetPreProcess, SixteenBitsMapsEveryByteOntoMultiplesOf257)
{
    const auto src = AllBytes();
    // The fill of 1 makes a skipped element visible, since byte 0 has to become 0.
    std::vector<uint16_t> dst(256, 1);
    ASSERT_TRUE(NetPreProcess(dst.data(), src.data(), src.size(), 16, 0.0f, 1.0f));
    // 65535 / 255 is exactly 257, so with min 0 and range 1 no rounding is involved: byte 128
    // becomes 32896.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(dst[b], b * 257) << "byte " << b;
}

TEST(NetPreProcess, EightBitsIsTheIdentity)
{
    const auto src = AllBytes();
    // The destination keeps 16-bit elements at this width too; only the range of the values
    // shrinks to 0..255.
    std::vector<uint16_t> dst(256, 1);
    ASSERT_TRUE(NetPreProcess(dst.data(), src.data(), src.size(), 8, 0.0f, 1.0f));
    for (int b = 0; b < 256; ++b) EXPECT_EQ(dst[b], b) << "byte " << b;
}

TEST(NetPreProcess, EncodingMinAndRangeShiftAndClamp)
{
    // min 0.5, range 0.5: bytes below the middle clamp to 0, 255 reaches maxQ.
    const uint8_t src[] = {0, 100, 127, 128, 192, 255};
    uint16_t dst[6] = {};
    // The rule is (byte / 255 - min) / range * maxQ, rounded and clamped to 0..maxQ. Byte 100
    // gives 0.392 - 0.5, which is negative and becomes 0.
    ASSERT_TRUE(NetPreProcess(dst, src, 6, 16, 0.5f, 0.5f));
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 0);    // 127/255 - 0.5 < 0
    EXPECT_EQ(dst[3], 257);  // (128/255 - 0.5) * 65535 * 2 = 257.0
    EXPECT_EQ(dst[4], 33153);  // (192/255 - 0.5) * 131070 = 33153.0
    EXPECT_EQ(dst[5], 65535);
    // 8 bits with range 2: 255 maps to the middle of the scale (127.5 rounds away from zero).
    ASSERT_TRUE(NetPreProcess(dst, src, 6, 8, 0.0f, 2.0f));
    EXPECT_EQ(dst[5], 128);
    EXPECT_EQ(dst[0], 0);
}

TEST(NetPreProcess, RangeBelowOnePercentFailsWithItsMessage)
{
    const uint8_t src[2] = {1, 2};
    // The limit itself is accepted: 0.01 passes and 0.0099 does not. NaN has to fail too, although
    // it compares false with everything, so the order of that comparison in the code matters.
    struct Case {
        float range;
        bool ok;
    } cases[] = {{0.0099f, false}, {0.0f, false}, {-1.0f, false},
                 {std::numeric_limits<float>::quiet_NaN(), false}, {0.01f, true}};
    for (const Case &c : cases) {
        quelon_test::LogCapture log;
        uint16_t dst[2] = {7, 7};
        EXPECT_EQ(NetPreProcess(dst, src, 2, 16, 0.0f, c.range), c.ok) << c.range;
        // The message must appear on failure and must be absent on success.
        EXPECT_EQ(log.Contains("Expect the encoding range to be larger than 0.01f"), !c.ok) << c.range;
        if (!c.ok) {
            EXPECT_EQ(dst[0], 7) << "written despite the failure";
        }
    }
}

TEST(NetPreProcess, OtherWidthsAndEmptyInputWriteNothing)
{
    const uint8_t src[3] = {10, 20, 30};
    // A width other than 8 or 16 is not an error: the call returns true and leaves the destination
    // alone, so a caller cannot learn from the result that nothing was written.
    for (int bits : {0, 7, 12, 32}) {
        uint16_t dst[3] = {9, 9, 9};
        EXPECT_TRUE(NetPreProcess(dst, src, 3, bits, 0.0f, 1.0f));
        EXPECT_EQ(dst[0], 9) << bits;
        EXPECT_EQ(dst[2], 9) << bits;
    }
    uint16_t dst = 9;
    // With a count of 0 the call succeeds without touching the destination.
    EXPECT_TRUE(NetPreProcess(&dst, src, 0, 16, 0.0f, 1.0f));
    EXPECT_EQ(dst, 9);
}

TEST(QuantizeScale, ClampsAndRoundsAwayFromZero)
{
    // q is the clamped result, while unclamped is the rounded value before clamping. A scale of 2
    // at 16 bits gives 131070 unclamped and 65535 as q. With min 0.5 and range 0.5, a scale of
    // 0.75 gives 0.5 * 65535 = 32767.5, which rounds to 32768.
    struct Case {
        float scale;
        int bits;
        float min, range;
        uint16_t q;
        float unclamped;
    } cases[] = {
        {1.0f, 16, 0.0f, 1.0f, 65535, 65535.0f},
        {2.0f, 16, 0.0f, 1.0f, 65535, 131070.0f},
        {-0.5f, 16, 0.0f, 1.0f, 0, -32768.0f},  // -32767.5 rounds away from zero
        {0.5f, 16, 0.0f, 1.0f, 32768, 32768.0f},
        {0.5f, 8, 0.0f, 1.0f, 128, 128.0f},
        {1.0f, 8, 0.0f, 1.0f, 255, 255.0f},
        {0.75f, 16, 0.5f, 0.5f, 32768, 32768.0f},
        {1.0f, 16, 0.0f, 0.0f, 65535, 65535.0f},  // a range below 1e-5 counts as 1
        {std::numeric_limits<float>::quiet_NaN(), 16, 0.0f, 1.0f, 0, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case &c : cases) {
        float unclamped = 0.0f;
        EXPECT_EQ(QuantizeScale(c.scale, c.bits, c.min, c.range, &unclamped), c.q) << c.scale << " " << c.bits;
        // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.unclamped)) {
            EXPECT_TRUE(std::isnan(unclamped));
        } else {
            EXPECT_EQ(unclamped, c.unclamped) << c.scale << " " << c.bits;
        }
    }
}

TEST(NetPostProcess, DequantisesClampsAndTruncates)
{
    const float step = 1.0f / 32768.0f;
    // The rule is (q - zp) * step, clamped to 0..1, times 255, cut down to a whole number. The
    // rows around 2048 + 128 and 2048 + 129 sit on either side of the first level, and the last
    // rows show that NaN gives 0 and infinity gives 255.
    struct Case {
        uint16_t q;
        int32_t zp;
        float step;
        uint8_t out;
    } cases[] = {
        {2048, 2048, step, 0},
        {2048 + 16384, 2048, step, 127},  // 0.5 * 255 = 127.5 truncates
        {2048 + 32768, 2048, step, 255},  // exactly 1
        {65535, 2048, step, 255},         // above 1
        {0, 2048, step, 0},               // below 0
        {2047, 2048, step, 0},
        {2048 + 129, 2048, step, 1},      // 129/32768*255 = 1.004
        {2048 + 128, 2048, step, 0},      // 128/32768*255 = 0.996
        {65535, 0, 1.5259e-05f, 254},     // the configured default step is a hair below 1/65535
        {100, 0, std::numeric_limits<float>::quiet_NaN(), 0},
        {100, 0, std::numeric_limits<float>::infinity(), 255},
        {0, std::numeric_limits<int32_t>::min(), step, 255},  // no overflow on an absurd zero point
        {0, std::numeric_limits<int32_t>::max(), step, 0},
    };
    for (const Case &c : cases) {
        // No row expects 77, so an output that was not written fails the comparison.
        uint8_t out = 77;
        NetPostProcess(&out, &c.q, c.zp, 1, c.step);
        EXPECT_EQ(out, c.out) << "q " << c.q << " zp " << c.zp << " step " << c.step;
    }
}

TEST(NetPostProcess, SquareTwinSaturatesTheDifference)
{
    const float step = 1.0f / 65536.0f;
    // Outputs 255, 0, 10, 200 against images 55, 200, 20, 73.
    const uint16_t q[] = {65535, 0, static_cast<uint16_t>(10 * 257 + 1), 52429};
    const uint8_t image[] = {55, 200, 20, 73};
    uint8_t out[4] = {};
    int8_t diff[4] = {};
    // The difference is output minus image, held to -128..127. The third input needs its extra 1:
    // 2570 / 65536 * 255 is 9.9999 and would truncate to 9, while 2571 gives 10.004.
    NetPostProcessWithDiff(out, diff, image, q, 0, 4, step);
    EXPECT_EQ(out[0], 254);  // 65535/65536 * 255
    EXPECT_EQ(diff[0], 127);  // 199 saturates
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(diff[1], -128);  // -200 saturates
    EXPECT_EQ(out[2], 10);
    EXPECT_EQ(diff[2], -10);
    EXPECT_EQ(out[3], 204);  // 52429/65536 * 255 = 204.0
    EXPECT_EQ(diff[3], 127);  // 131 saturates
}

// Runs the pass on the C twins, then on the vector rows of every instruction set this machine runs, checking
// each of those against the C result.
template <typename F, typename C>
void BothPaths(F f, C check)
{
    // The C pass runs once and leaves the reference; then f runs again for each vector target and
    // check follows each time. f has to keep the two results apart and fully rewrite the vector
    // one, since the targets share it. The flag is reset before the targets are visited, otherwise
    // they would run the C code again.
    quelon::ForceScalarKernels(true);
    f(true);
    quelon::ForceScalarKernels(false);
    quelon_test::ForEachVectorTarget([&](const char *target) {
        f(false);
        check(target);
    });
}

TEST(NetPreProcess, VectorRowsMatchTheCTwin)
{
    // 1031 is odd and no multiple of a vector width, so the code for the remaining elements is
    // exercised too.
    std::vector<uint8_t> src(1031);
    // Since 37 is odd, the first 256 elements already take on each byte value once, in scattered
    // order.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + i / 256);
    struct Case {
        int bits;
        float min, range;
    } cases[] = {{16, 0.0f, 1.0f}, {8, 0.0f, 1.0f}, {16, 0.5f, 0.5f}, {16, -0.25f, 1.5f}, {8, 0.1f, 0.3f},
                 {16, 0.0f, 0.01f}, {16, std::numeric_limits<float>::quiet_NaN(), 1.0f}};
    for (const Case &c : cases) {
        std::vector<uint16_t> scalar(src.size()), vector(src.size());
        BothPaths(
            [&](bool isScalar) {
                // An ASSERT inside a lambda leaves only the lambda, so the comparison still runs
                // after a failure here.
                ASSERT_TRUE(NetPreProcess((isScalar ? scalar : vector).data(), src.data(), src.size(), c.bits, c.min,
                                          c.range));
            },
            [&](const char *target) {
                EXPECT_EQ(scalar, vector) << target << " " << c.bits << " " << c.min << " " << c.range;
            });
    }
}

TEST(NetPostProcess, VectorRowsMatchTheCTwin)
{
    std::vector<uint16_t> q(1031);
    // Steps of 67 climb through the low range, and each seventh element is moved up by 65000 and
    // may wrap in the cast. Small and large values thus share a vector, on both sides of most zero
    // points.
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<uint16_t>(i * 67 % 65536 + (i % 7 == 0 ? 65000 : 0));
    std::vector<uint8_t> image(q.size());
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
    struct Case {
        int32_t zp;
        float step;
    } cases[] = {{300, 1.0f / 60000.0f}, {0, 1.5259e-05f}, {2048, 1.0f / 32768.0f}, {-5000, 1.0f / 1000.0f},
                 {70000, 1.0f / 65536.0f}, {0, std::numeric_limits<float>::quiet_NaN()},
                 {0, -1.0f / 65536.0f}, {1 << 30, 1.0f / 65536.0f}};
    for (const Case &c : cases) {
        // Index 0 holds the C result and index 1 the result of the current vector target.
        std::vector<uint8_t> out[2], outD[2];
        std::vector<int8_t> diff[2];
        BothPaths(
            [&](bool isScalar) {
                const int k = isScalar ? 0 : 1;
                // Clearing the buffers each time keeps the output of one target from passing as
                // that of the next.
                out[k].assign(q.size(), 0);
                outD[k].assign(q.size(), 0);
                diff[k].assign(q.size(), 0);
                NetPostProcess(out[k].data(), q.data(), c.zp, q.size(), c.step);
                NetPostProcessWithDiff(outD[k].data(), diff[k].data(), image.data(), q.data(), c.zp, q.size(),
                                       c.step);
            },
            [&](const char *target) {
                EXPECT_EQ(out[0], out[1]) << target << " " << c.zp << " " << c.step;
                EXPECT_EQ(outD[0], outD[1]) << target << " " << c.zp << " " << c.step;
                EXPECT_EQ(diff[0], diff[1]) << target << " " << c.zp << " " << c.step;
            });
        // The variant with a difference must produce the same picture as the plain one.
        EXPECT_EQ(out[0], outD[0]) << c.zp << " " << c.step;
        for (size_t i = 0; i < q.size(); ++i) {
            // The difference is worked out again here in int, where it cannot overflow, and then
            // saturated. Checking the C result is enough, because the vector result was already
            // compared with it.
            const int d = static_cast<int>(out[0][i]) - image[i];
            ASSERT_EQ(diff[0][i], d > 127 ? 127 : (d < -128 ? -128 : d)) << i;
        }
    }
}

// Every u16 input through both paths: large passes take the integer rows when they reproduce the float rule.
TEST(NetPostProcess, EveryInputMatchesTheCTwin)
{
    std::vector<uint16_t> q(65536 + 13);  // a tail after the whole vectors
    // The first 65536 elements are all the possible codes. The 13 after them count down from
    // 65535, so the tail code sees large values too.
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<uint16_t>(i < 65536 ? i : 65535 - i % 65536);
    std::vector<uint8_t> image(q.size());
    // Pairs the codes with scattered image bytes so that the difference saturates at either end
    // for some and stays in between for others.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 151 + i / 256);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int32_t zp;
        float step;
    } cases[] = {
        {0, 1.5259e-05f},           // the configured step
        {2048, 1.0f / 32768.0f},    // the test network's
        {0, 1.0f / 65535.0f},       {0, 1.0f / 65536.0f},     {300, 1.0f / 60000.0f},   {40000, 3.1e-05f},
        {65535, 1.0f / 32768.0f},   {12345, 1.0f / 255.0f},   {100, 0.1f},              {0, 7.77e-06f},
        {1, 1e-30f},                {0, 1e-45f},              {5, 1.000001f / 65536.0f}, {0, 1.0f},
        {70000, 1.0f / 65536.0f},   {-5000, 1.0f / 1000.0f},  {0, 0.0f},                {0, -0.0f},
        {0, -1.0f / 65536.0f},      {30000, -2e-05f},         {0, inf},                 {2048, -inf},
        {0, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> out[2], outD[2];
        std::vector<int8_t> diff[2];
        BothPaths(
            [&](bool isScalar) {
                const int k = isScalar ? 0 : 1;
                out[k].assign(q.size(), 0);
                outD[k].assign(q.size(), 0);
                diff[k].assign(q.size(), 0);
                NetPostProcess(out[k].data(), q.data(), c.zp, q.size(), c.step);
                NetPostProcessWithDiff(outD[k].data(), diff[k].data(), image.data(), q.data(), c.zp, q.size(),
                                       c.step);
            },
            [&](const char *target) {
                size_t mismatches = 0;
                for (size_t i = 0; i < q.size(); ++i) {
                    const int d = static_cast<int>(out[0][i]) - image[i];
                    // The wanted difference comes from the C picture, not from the C difference,
                    // so an error shared by both difference paths would still be found.
                    const int8_t want = static_cast<int8_t>(d > 127 ? 127 : (d < -128 ? -128 : d));
                    if (out[1][i] != out[0][i] || outD[1][i] != out[0][i] || outD[0][i] != out[0][i] ||
                        diff[0][i] != want || diff[1][i] != want) {
                        // At most three mismatches are printed for each target and case, because a
                        // wrong rule could otherwise print tens of thousands of lines. The check
                        // after the loop reports the full count.
                        if (++mismatches <= 3) {
                            ADD_FAILURE() << target << " zp " << c.zp << " step " << c.step << " q " << q[i]
                                          << ": C " << int(out[0][i]) << " vector " << int(out[1][i]) << " twin "
                                          << int(outD[1][i]) << " diff " << int(diff[1][i]) << " want " << int(want);
                        }
                    }
                }
                EXPECT_EQ(mismatches, 0u) << target << " zp " << c.zp << " step " << c.step;
            });
    }
}

// Faces post-process at once on their own threads, each with its own output quantisation.
TEST(NetPostProcess, ThreadsWithTheirOwnStepsAgree)
{
    std::vector<uint16_t> q(3 * 8192 + 5);
    // The multiplication scatters neighbouring indexes over the 16-bit range, which mixes values
    // that clamp with values that do not.
    for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    const struct {
        int32_t zp;
        float step;
    } pairs[] = {{0, 1.5259e-05f}, {2048, 1.0f / 32768.0f}, {300, 1.0f / 60000.0f}, {40000, 3.1e-05f}};
    std::vector<uint8_t> want[4];
    // The expected pictures come from the C code and are finished before any thread starts. The
    // switch back to the vector code also happens before that, so no thread changes it while
    // others run.
    quelon::ForceScalarKernels(true);
    for (int p = 0; p < 4; ++p) {
        want[p].assign(q.size(), 0);
        NetPostProcess(want[p].data(), q.data(), pairs[p].zp, q.size(), pairs[p].step);
    }
    quelon::ForceScalarKernels(false);
    // Each thread writes only its own element. In a plain bool array these are separate memory
    // locations, so no lock is needed, which would not hold for std::vector<bool>.
    bool same[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> out(q.size());
            for (int round = 0; round < 8; ++round) {
                // Thread 1 goes through pairs 1, 2, 3, 0 and then repeats them. Threads in step
                // use different pairs at the same time, so quantisation state shared between calls
                // would show up as a wrong picture.
                const int p = (t + round) % 4;  // each thread changes pairs between calls
                NetPostProcess(out.data(), q.data(), pairs[p].zp, q.size(), pairs[p].step);
                // Once a round has differed the flag stays false, so a later good round cannot
                // hide it.
                same[t] = same[t] && out == want[p];
            }
        });
    }
    // The results may be read only after the joins, which order the threads' writes before the
    // checks below.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(same[t]) << "thread " << t;
}

}  // namespace
