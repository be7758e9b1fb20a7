// Runs of the generated test models through the library's run paths, against an independent reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <limits>
#include <vector>

#include "diag/debug_flags.h"
#include "npu/npu_run.h"
#include "quelon_host/android_host.h"
#include "npu_test_util.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

using npu_test::AdapterLeakCheck;
using quelon::HandleCreateNPU;
using quelon::HandleDestroyNPU;
using quelon::HandleProcessNPURGB;
using quelon::HandleProcessNPURGBRectangular;
using quelon::NpuModelHandle;

// What the generated models compute (tools/modelgen/make_test_model.py), written out on its own:
// a depthwise 3 x 3 sharpening filter with zero padding and a per-channel bias, on the image
// (square) or on its nearest 2x upsampling (rectangular); images are interleaved RGB rows.
std::vector<uint8_t> ReferenceOutput(const std::vector<uint8_t> &image, int w, int h, bool upsample)
{
    // Width and height of the result. With upsampling each source pixel covers a 2 x 2 block of
    // it, and f is the divisor that leads from a result coordinate back to its source pixel.
    const int ow = upsample ? 2 * w : w, oh = upsample ? 2 * h : h;
    const int f = upsample ? 2 : 1;
    // The bias is in units of the 0 to 1 range, so 0.0625 shifts the second channel up by about 16
    // of 255 and the third down by as much.
    const double bias[3] = {0.0, 0.0625, -0.0625};
    auto at = [&](int x, int y, int c) -> double {
        // The range test works on result coordinates and has to come before the division: with f =
        // 2, x = -1 would divide to 0 and read the first column instead of the zero padding.
        if (x < 0 || y < 0 || x >= ow || y >= oh) return 0.0;
        // Example with upsampling and w = 16: x = 5, y = 3 maps to source pixel (2, 1), so channel
        // c is read from byte (1 * 16 + 2) * 3 + c = 54 + c.
        return image[(static_cast<size_t>(y / f) * w + x / f) * 3 + c] / 255.0;
    };
    std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 3);
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The weights sum to 1, so a flat interior area keeps its value apart from the
                // bias: 2 * 0.5 - 0.25 * 2.0 = 0.5. A white pixel among black ones gives 2.0, a
                // black one among white ones -1.0, which is why the clamp follows.
                double v = 2.0 * at(x, y, c) - 0.25 * (at(x - 1, y, c) + at(x + 1, y, c) + at(x, y - 1, c) +
                                                       at(x, y + 1, c)) + bias[c];
                v = std::min(1.0, std::max(0.0, v));
                // The cast drops the fraction, so 0.5 becomes 127.5 and then 127. A network value
                // a hair away from this one can land on the neighbouring byte, hence the tolerance
                // of 1 in the comparisons with this reference.
                out[(static_cast<size_t>(y) * ow + x) * 3 + c] = static_cast<uint8_t>(v * 255.0);
            }
        }
    }
    return out;
}

// Largest difference, and checks that both ends of the range were reached.
int MaxAbsDiff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // A size mismatch is reported but does not stop the function, so the loop below ends at the
    // shorter vector. The bytes are promoted to int before subtraction and cannot wrap.
    EXPECT_EQ(a.size(), b.size());
    int m = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// Applied to the reference, not to the network's output: it shows that the test image drives the
// filter to both 0 and 255, so that the comparison also covers the saturated values.
bool HasBothEnds(const std::vector<uint8_t> &v)
{
    return std::count(v.begin(), v.end(), 0) > 0 && std::count(v.begin(), v.end(), 255) > 0;
}

// Common base of the run tests. The tests destroy their own handles, because the fixture keeps no
// record of what Create returned.
class RunTest : public ::testing::Test {
protected:
    // Runs after an ASSERT has ended a test early too, so an armed pool fault does not carry over
    // into the next test.
    void TearDown() override { campool::ClearFaults(); }

    // ASSERT macros need a function returning void, so a failed creation is recorded with EXPECT
    // and the pointer is returned as it is. Callers must check it for null before using it.
    NpuModelHandle *Create(const npu_test::ModelInfo &m, bool rect)
    {
        NpuModelHandle *h = nullptr;
        EXPECT_EQ(HandleCreateNPU(&h, m.path.c_str(), m.Get(), rect), 0);
        return h;
    }
};

TEST_F(RunTest, SquareModelGivesItsFunctionAndTheDifference)
{
    // The adapter check compares live-object counts when it goes out of scope, so the handle has
    // to be destroyed before the end of the test body.
    AdapterLeakCheck adapter;
    quelon_test::PoolLeakCheck pool;
    auto m = npu_test::SquareInfo("test_square_face.onnx");
    NpuModelHandle *h = Create(m, false);
    ASSERT_NE(h, nullptr);
    // Both images go through the same handle, so a result left over from the first run would show
    // up as a mismatch in the second.
    for (uint32_t seed : {1u, 2u}) {
        const auto image = npu_test::TestImage(32 * 32 * 3, seed);
        // Neither buffer starts at zero, so that bytes a run fails to write stand out.
        std::vector<uint8_t> out(image.size(), 0xA5);
        std::vector<int8_t> diff(image.size(), 0x5A);
        ASSERT_EQ(
            HandleProcessNPURGB(h, out.data(), diff.data(), image.data(), m.Get(), 1.0f, image.size(), out.size()), 0);
        const auto ref = ReferenceOutput(image, 32, 32, false);
        EXPECT_TRUE(HasBothEnds(ref));
        EXPECT_LE(MaxAbsDiff(out, ref), 1);
        for (size_t i = 0; i < out.size(); ++i) {
            // The difference is output minus input, saturated to int8: 255 - 0 is stored as 127,
            // and 0 - 200 as -128. It is computed from the actual output, not the reference, so it
            // must match exactly with no tolerance.
            const int d = std::max(-128, std::min(127, out[i] - image[i]));
            ASSERT_EQ(diff[i], d) << i;
        }
    }
    EXPECT_EQ(HandleDestroyNPU(h), 0);
}

// Pins the boundary: a classifier value of exactly one half counts as no face. The call still
// returns 0, the input is passed through unchanged and the difference buffer is left alone.
TEST_F(RunTest, SquareClassifierAtExactlyOneHalfCopiesTheInput)
{
    AdapterLeakCheck adapter;
    quelon_test::PoolLeakCheck pool;
    auto m = npu_test::SquareInfo("test_square_noface.onnx");
    NpuModelHandle *h = Create(m, false);
    ASSERT_NE(h, nullptr);
    const auto image = npu_test::TestImage(32 * 32 * 3, 3);
    std::vector<uint8_t> out(image.size(), 0xA5);
    std::vector<int8_t> diff(image.size(), 0x5A);
    ASSERT_EQ(HandleProcessNPURGB(h, out.data(), diff.data(), image.data(), m.Get(), 1.0f, image.size(), out.size()),
              0);
    EXPECT_EQ(out, image);
    // The fill must lie between 0 and 127 here: count compares after promotion to int, and an
    // int8_t holding the bits of 0xA5 is -91, which would not equal 165.
    EXPECT_EQ(std::count(diff.begin(), diff.end(), 0x5A), static_cast<long>(diff.size())) << "diff written";
    EXPECT_EQ(HandleDestroyNPU(h), 0);
}

TEST_F(RunTest, SquareScaleReachesTheNetwork)
{
    // The model's classifier is 0.25 + 0.5 x scale, with the scale as the adapter decodes it.
    AdapterLeakCheck adapter;
    auto m = npu_test::SquareInfo("test_square_scale.onnx");
    NpuModelHandle *h = Create(m, false);
    ASSERT_NE(h, nullptr);
    const auto image = npu_test::TestImage(32 * 32 * 3, 4);
    const auto ref = ReferenceOutput(image, 32, 32, false);
    struct Case {
        float scale;
        bool face;
    } cases[] = {{1.0f, true}, {2.0f, true}, {0.6f, true}, {0.4f, false}, {-0.5f, false}, {0.0f, false}};
    for (const Case &c : cases) {
        std::vector<uint8_t> out(image.size(), 0xA5);
        std::vector<int8_t> diff(image.size(), 0);
        ASSERT_EQ(
            HandleProcessNPURGB(h, out.data(), diff.data(), image.data(), m.Get(), c.scale, image.size(), out.size()),
            0);
        if (c.face) {
            EXPECT_LE(MaxAbsDiff(out, ref), 1) << c.scale;
        } else {
            // Without a face the output must equal the input byte for byte; the tolerance of 1
            // applies to filtered results.
            EXPECT_EQ(out, image) << c.scale;
        }
    }
    EXPECT_EQ(HandleDestroyNPU(h), 0);
}

TEST_F(RunTest, RectangularModelGivesItsFunctionAtBothWidths)
{
    struct Case {
        const char *file;
        int bitwidth;
    } cases[] = {{"test_rect_face.onnx", 16}, {"test_rect_face_8bit.onnx", 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Declared inside the loop, so each model is checked for leaks on its own and its handle
        // must be destroyed before the iteration ends.
        AdapterLeakCheck adapter;
        quelon_test::PoolLeakCheck pool;
        auto m = npu_test::RectInfo(c.file);
        // RectInfo describes a 16-bit model, so the width has to be set before Create and Get use
        // the description.
        m.info.bitwidth = c.bitwidth;
        NpuModelHandle *h = Create(m, true);
        ASSERT_NE(h, nullptr);
        const auto image = npu_test::TestImage(16 * 24 * 3, 5);
        // The network doubles both sides: 16 x 24 x 3 = 1152 bytes in, 32 x 48 x 3 = 4608 bytes
        // out.
        std::vector<uint8_t> out(32 * 48 * 3, 0xA5);
        // One element is enough, since the rectangular run is expected to leave the difference
        // buffer alone; the check of diff[0] below confirms that.
        std::vector<int8_t> diff(1, 0x5A);
        ASSERT_EQ(HandleProcessNPURGBRectangular(h, out.data(), diff.data(), image.data(), m.Get(), 16, 24, 1.0f,
                                                 image.size(), out.size()),
                  0);
        const auto ref = ReferenceOutput(image, 16, 24, true);
        EXPECT_TRUE(HasBothEnds(ref));
        EXPECT_LE(MaxAbsDiff(out, ref), 1);
        EXPECT_EQ(diff[0], 0x5A);
        EXPECT_EQ(HandleDestroyNPU(h), 0);
    }
}

// Unlike the square path, the rectangular one copies nothing when there is no face: it returns 0
// with the output untouched, because the input is a quarter of the output's size. A caller cannot
// tell the two outcomes apart by the return value.
TEST_F(RunTest, RectangularClassifierAtExactlyOneHalfLeavesTheOutput)
{
    AdapterLeakCheck adapter;
    quelon_test::PoolLeakCheck pool;
    auto m = npu_test::RectInfo("test_rect_noface.onnx");
    NpuModelHandle *h = Create(m, true);
    ASSERT_NE(h, nullptr);
    const auto image = npu_test::TestImage(16 * 24 * 3, 6);
    std::vector<uint8_t> out(32 * 48 * 3, 0xA5);
    std::vector<int8_t> diff(1, 0);
    // Started after Create, so the count below covers the run's own lines.
    quelon_test::LogCapture log;
    ASSERT_EQ(HandleProcessNPURGBRectangular(h, out.data(), diff.data(), image.data(), m.Get(), 16, 24, 1.0f,
                                             image.size(), out.size()),
              0);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size()));
    EXPECT_EQ(log.CountAt(4, "ipuProcessSrModelRunRecNet isPeople: false, classifier value: 0.500000"), 1u)
        << log.Dump();
    EXPECT_EQ(HandleDestroyNPU(h), 0);
}

TEST_F(RunTest, FailedRunsReturnMinusOneWriteNothingAndKeepTheHandleUsable)
{
    AdapterLeakCheck adapter;
    auto rect = npu_test::RectInfo("test_rect_face.onnx");
    auto square = npu_test::SquareInfo("test_square_face.onnx");
    NpuModelHandle *rh = Create(rect, true);
    NpuModelHandle *sh = Create(square, false);
    ASSERT_NE(rh, nullptr);
    ASSERT_NE(sh, nullptr);
    const auto image = npu_test::TestImage(32 * 32 * 3, 7);  // large enough for both networks
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // One row is one failing call. Rows for the square path leave netW and netH at 0, as that call
    // does not take them.
    struct Case {
        const char *what;
        bool rect;
        float range;
        int netW, netH;
        int inputTensorNum;
        // Which pool allocation is made to fail, counted from 1; 0 arms no fault.
        size_t failMalloc;
        bool nullOut, nullHandle, dropTensor;
        const char *model;  // square handle's model description override
        std::vector<const char *> messages;
        // These have defaults so that rows which do not test buffer sizes can leave them out.
        size_t imageBytes = 0, outBytes = 0;  // buffer sizes handed to the run; 0: the whole buffer
    } cases[] = {
        {"small range", false, 0.005f, 0, 0, 2, 0, false, false, false, nullptr,
         {"Expect the encoding range to be larger than 0.01f, bug Got 0.005", "NetPreProcess failed!!"}},
        {"NaN range", true, nan, 16, 24, 1, 0, false, false, false, nullptr, {"NetPreProcess failed!!"}},
        {"pool empty", true, 1.0f, 16, 24, 1, 1, false, false, false, nullptr,
         {"RunNet: pRgbU16Uptr  malloc buffer failed!, pRgbU16Uptr = (nil)"}},
        {"pool empty, square", false, 1.0f, 0, 0, 2, 1, false, false, false, nullptr,
         {"RunNet: pRgbU16Uptr  malloc buffer failed!"}},
        {"null output", true, 1.0f, 16, 24, 1, 0, true, false, false, nullptr, {"nullptr! out=(nil),diff=0x"}},
        {"null handle", false, 1.0f, 0, 0, 2, 0, false, true, false, nullptr,
         {"HandleProcessNPURGB input algoHandle is nullptr, error!"}},
        {"missing tensor", true, 1.0f, 16, 24, 1, 0, false, false, true, nullptr,
         {"HandleProcessNPURGBRectangular tensor buffer inputTensor or outputTensor failed! [0x"}},
        {"missing tensor, square", false, 1.0f, 0, 0, 2, 0, false, false, true, nullptr,
         {"HandleProcessNPURGB tensor buffer inputTensor or outputTensor failed! [0x"}},
        {"input size not the network's", true, 1.0f, 24, 16 + 1, 1, 0, false, false, false, nullptr,
         {"tensor sizes do not agree"}},
        {"too many inputs", false, 1.0f, 0, 0, 3, 0, false, false, false, nullptr, {"tensor counts out of range"}},
        {"adapter refuses the run", false, 1.0f, 0, 0, 1, 0, false, false, false, nullptr,
         {"ipuProcessSrModelRun runModel Fail! ret=", "HandleProcessNPURGB ipuProcessRace Fail! ret=-1"}},
        {"another model's name", true, 1.0f, 16, 24, 1, 0, false, false, false, "other.onnx",
         {"runModel Fail! ret=", "HandleProcessNPURGBRectangular ipuProcessRace Fail! ret=-1"}},
        {"image buffer one byte short", false, 1.0f, 0, 0, 2, 0, false, false, false, nullptr,
         {"tensor sizes do not agree: input 3072 (tensor 3072, run 3072, buffer 3071)"}, 32 * 32 * 3 - 1, 0},
        {"output buffer one byte short", true, 1.0f, 16, 24, 1, 0, false, false, false, nullptr,
         {"output0 4608 (tensor 4608, buffer 4607)"}, 0, 32 * 48 * 3 - 1},
        {"square output buffer one byte short", false, 1.0f, 0, 0, 2, 0, false, false, false, nullptr,
         {"output0 3072 (tensor 3072, buffer 3071)"}, 0, 32 * 32 * 3 - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both handles are already alive here, so the check covers what a single failing run takes
        // from the pool and does not give back.
        quelon_test::PoolLeakCheck pool;
        auto m = c.rect ? rect : square;
        // A fresh copy for each row, so one row's changes do not reach the next row or the final
        // runs.
        quelon::FaceSrModelInfo info = m.Get();
        info.encodingRange = c.range;
        info.inputTensorNum = c.inputTensorNum;
        if (c.model != nullptr) info.modelName = c.model;
        NpuModelHandle *h = c.nullHandle ? nullptr : (c.rect ? rh : sh);
        NNTensorBuffer *dropped = nullptr;
        // Takes one tensor out of the live handle by swapping it with null. No row may combine
        // this with nullHandle, since h is dereferenced here.
        if (c.dropTensor) std::swap(dropped, h->tensor[2]);
        // Sized for the larger, rectangular output. Square rows use the first 3072 bytes at most,
        // so the check of the whole buffer would also catch writes past their end.
        std::vector<uint8_t> out(32 * 48 * 3, 0xA5);
        std::vector<int8_t> diff(out.size(), 0x5A);
        if (c.failMalloc != 0) campool::FailNth(c.failMalloc);
        quelon_test::LogCapture log;
        uint8_t *o = c.nullOut ? nullptr : out.data();
        // Only the reported size shrinks, to 3071 for example; the real buffer stays whole, so a
        // run that ignored the size would fail the checks below rather than read out of bounds.
        const size_t imageBytes = c.imageBytes != 0 ? c.imageBytes : image.size();
        const size_t outBytes = c.outBytes != 0 ? c.outBytes : out.size();
        const int ret =
            c.rect ? HandleProcessNPURGBRectangular(h, o, diff.data(), image.data(), info, c.netW, c.netH, 1.0f,
                                                    imageBytes, outBytes)
                   : HandleProcessNPURGB(h, o, diff.data(), image.data(), info, 1.0f, imageBytes, outBytes);
        // Cleared straight after the call: a fault that the run did not reach must not hit a later
        // row or the final runs.
        campool::ClearFaults();
        // The tensor goes back before any check, so the handle is complete again for the following
        // rows and for its destruction.
        if (c.dropTensor) std::swap(dropped, h->tensor[2]);
        EXPECT_EQ(ret, -1);
        for (const char *msg : c.messages) EXPECT_TRUE(log.Contains(msg)) << msg << "\n" << log.Dump();
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), static_cast<long>(out.size())) << "output written";
        EXPECT_EQ(std::count(diff.begin(), diff.end(), 0x5A), static_cast<long>(diff.size())) << "diff written";
    }
    // Both handles still run.
    std::vector<uint8_t> out(32 * 48 * 3);
    std::vector<int8_t> diff(out.size());
    // The 3072-byte image is larger than the 1152 bytes this network needs and is accepted: the
    // reported sizes are lower limits, not exact matches.
    EXPECT_EQ(HandleProcessNPURGBRectangular(rh, out.data(), diff.data(), image.data(), rect.Get(), 16, 24, 1.0f,
                                             image.size(), out.size()),
              0);
    EXPECT_EQ(
        HandleProcessNPURGB(sh, out.data(), diff.data(), image.data(), square.Get(), 1.0f, image.size(), out.size()),
        0);
    EXPECT_EQ(HandleDestroyNPU(rh), 0);
    EXPECT_EQ(HandleDestroyNPU(sh), 0);
}

TEST_F(RunTest, DebugLinesShowTheScaleBeforeItsClampAndTheQuantisation)
{
    quelon_host::SetProperty("vendor.debug_log.enable", "1");
    // The property is set first, because the flags are loaded from it by this call.
    quelon::LoadDebugFlags();
    {
        AdapterLeakCheck adapter;
        auto m = npu_test::SquareInfo("test_square_face.onnx");
        // Started before Create, as the first two messages checked come from loading the model.
        quelon_test::LogCapture log;
        NpuModelHandle *h = Create(m, false);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(log.Contains("quelon:---sdkVersion---,1 ,model:" + m.path)) << log.Dump();
        EXPECT_TRUE(log.Contains("Buffer size : " + std::to_string(std::filesystem::file_size(m.path)))) << log.Dump();
        const auto image = npu_test::TestImage(32 * 32 * 3, 8);
        std::vector<uint8_t> out(image.size());
        std::vector<int8_t> diff(image.size());
        ASSERT_EQ(
            HandleProcessNPURGB(h, out.data(), diff.data(), image.data(), m.Get(), 2.0f, image.size(), out.size()), 0);
        EXPECT_TRUE(log.Contains("netSz = 3072 ,netSz2 = 1"));
        // Logged before the clamp: scale 2.0 over a range of 1.0 at 16 bits is 2.0 * 65535 =
        // 131070. The value handed on, checked next, is limited to 65535.
        EXPECT_TRUE(log.Contains("quantizedValue = 131070 ,modelInfo.encodingRange = 1.000000,"
                                 "modelInfo.encodingMin = 0.000000,modelInfo.bitwidth = 16"))
            << log.Dump();
        EXPECT_TRUE(log.Contains("ipuInput2Data = 65535"));
        // This is the zero point of the generated model, not the 32767 that SquareInfo puts into
        // the description, so the line shows which of the two was read.
        EXPECT_TRUE(log.Contains("paramDe_0.equivalentTo0:,2048"));
        // 1 / 32768 is about 0.0000305, which prints as 0.000031 with six decimals.
        EXPECT_TRUE(log.Contains("paramDe_0.quantizedStepSize,0.000031"));
        EXPECT_TRUE(log.Contains("ispeople ? ,0.875000"));
        EXPECT_TRUE(log.Contains("numElement0,3072"));
        EXPECT_EQ(HandleDestroyNPU(h), 0);
    }
    quelon_host::SetProperty("vendor.debug_log.enable", "");
    quelon::LoadDebugFlags();
}

// The configured output step replaces the adapter's own: at twice the model's step every output value
// doubles (up to the limit), and the classifier, read with the same step, still says face.
TEST_F(RunTest, ConfiguredOutputStepReplacesTheAdapters)
{
    AdapterLeakCheck adapter;
    auto m = npu_test::RectInfo("test_rect_face.onnx");
    NpuModelHandle *h = Create(m, true);
    ASSERT_NE(h, nullptr);
    const auto image = npu_test::TestImage(16 * 24 * 3, 9);
    std::vector<uint8_t> atModelStep(32 * 48 * 3, 0), atTwice(32 * 48 * 3, 0);
    std::vector<int8_t> diff(1, 0);
    ASSERT_EQ(HandleProcessNPURGBRectangular(h, atModelStep.data(), diff.data(), image.data(), m.Get(), 16, 24, 1.0f,
                                             image.size(), atModelStep.size()),
              0);
    // The same handle is kept; the new step reaches the second run through the description that
    // Get builds for each call.
    m.info.nnQuantizedStepSize = 2.0f * npu_test::kTestStep;
    ASSERT_EQ(HandleProcessNPURGBRectangular(h, atTwice.data(), diff.data(), image.data(), m.Get(), 16, 24, 1.0f,
                                             image.size(), atTwice.size()),
              0);
    size_t compared = 0;
    for (size_t i = 0; i < atModelStep.size(); ++i) {
        // Above 127 the doubled value would hit the limit of 255, and values near 0 say little
        // about a factor of two. Within these bounds the largest expected result is 240.
        if (atModelStep[i] < 20 || atModelStep[i] > 120) continue;
        ++compared;
        // Truncation costs up to 1 in each result: 100.9 is stored as 100 and its double 201.8 as
        // 201, not 200.
        ASSERT_NEAR(atTwice[i], 2 * atModelStep[i], 2) << i;
    }
    // Keeps the loop from passing on an image with hardly any mid-range values: more than 4608 / 8
    // = 576 bytes must have been compared.
    EXPECT_GT(compared, atModelStep.size() / 8);
    EXPECT_EQ(HandleDestroyNPU(h), 0);
}

}  // namespace
