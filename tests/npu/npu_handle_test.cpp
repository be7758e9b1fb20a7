// Creating and destroying model handles: every failure path releases what it made.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "npu/npu_model.h"
#include "npu_test_util.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

using npu_test::AdapterLeakCheck;
using quelon::HandleCreateNPU;
using quelon::HandleDestroyNPU;
using quelon::NpuModelHandle;

// A handle value that a failed create must leave in place.
NpuModelHandle *Sentinel()
{
    // Being static, it has one address for the whole run, so a test can compare pointers to see
    // whether a failed create touched the caller's handle. It is not a real handle and must not be
    // passed to destroy.
    static NpuModelHandle dummy{};
    return &dummy;
}

std::string WriteFile(const std::string &name, const std::string &bytes)
{
    // The directory name includes the file name, which keeps the files of different cases apart.
    // The stream closes on return, so the bytes are written out before the caller uses the path.
    const std::string path = quelon_test::MakeTempDir("npu_handle_" + name) + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    return path;
}

class HandleTest : public ::testing::Test {
protected:
    // Fault settings live outside the fixture and would carry over into the next test. Resetting
    // them here also covers a test that stopped early on a failed ASSERT.
    void TearDown() override
    {
        NNHostSetUnloadFailure(0);
        campool::ClearFaults();
    }
};

TEST_F(HandleTest, SquareHandleHoldsFourTensorsAndReleasesThem)
{
    AdapterLeakCheck adapter;
    quelon_test::PoolLeakCheck pool;
    auto m = npu_test::SquareInfo("test_square_face.onnx");
    quelon_test::LogCapture log;
    NpuModelHandle *h = nullptr;
    ASSERT_EQ(HandleCreateNPU(&h, m.path.c_str(), m.Get(), false), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->modelManager, nullptr);
    // The square model has a second input for the scale, which makes two inputs and two outputs.
    // The deltas below check that the adapter counts the same four tensors and one manager.
    for (int i = 0; i < 4; ++i) EXPECT_NE(h->tensor[i], nullptr) << i;
    EXPECT_EQ(adapter.TensorsDelta(), 4);
    EXPECT_EQ(adapter.ManagersDelta(), 1);
    EXPECT_TRUE(log.Contains("inputTensorName:Placeholder, 1 3 32 32"));
    EXPECT_TRUE(log.Contains("input2TensorName:scale, 1 1 1 1"));
    EXPECT_EQ(log.Count("outputTensorName:"), 2u);
    EXPECT_EQ(HandleDestroyNPU(h), 0);
}

TEST_F(HandleTest, RectangularHandleHasThreeTensorsAndAnEmptyFourthSlot)
{
    AdapterLeakCheck adapter;
    auto m = npu_test::RectInfo("test_rect_face.onnx");
    quelon_test::LogCapture log;
    NpuModelHandle *h = nullptr;
    ASSERT_EQ(HandleCreateNPU(&h, m.path.c_str(), m.Get(), true), 0);
    EXPECT_NE(h->tensor[0], nullptr);
    EXPECT_NE(h->tensor[1], nullptr);
    EXPECT_NE(h->tensor[2], nullptr);
    // The rectangular model takes no scale input, so its outputs move up to slots 1 and 2 and the
    // last slot stays null. Code that walks all four slots must allow for that.
    EXPECT_EQ(h->tensor[3], nullptr);
    EXPECT_EQ(adapter.TensorsDelta(), 3);
    EXPECT_FALSE(log.Contains("input2TensorName"));
    EXPECT_TRUE(log.Contains("outputTensorName:output, 1 3 32 48"));
    EXPECT_TRUE(log.Contains("outputTensorName:lable, 1 1 1 1"));
    EXPECT_EQ(HandleDestroyNPU(h), 0);
    EXPECT_EQ(adapter.TensorsDelta(), 0);
}

TEST_F(HandleTest, FailuresLogTheirReasonAndLeaveNothingBehind)
{
    const std::string good = npu_test::ModelPath("test_rect_face.onnx");
    const std::string empty = WriteFile("empty.onnx", "");
    const std::string text = WriteFile("text.onnx", "this is not a network, just some text\n");
    // The explicit length builds the string from exactly seven bytes, whatever their values.
    const std::string junk = WriteFile("junk.onnx", std::string("\x08\x07\x3a\xff\xff\xff\x0f", 7));
    // Each row breaks one step of the create call and names the log text that step must leave. An
    // empty path-independent fault is written as -1 or 0.
    struct Case {
        const char *what;
        std::string path;
        bool rect;
        int zeroDimOfTensor;  // -1: none
        size_t failMalloc;    // 0: none
        const char *message;
    } cases[] = {
        {"missing file", "/nonexistent/dir/model.onnx", true, -1, 0, "fopen failed"},
        {"missing file, square", "/nonexistent/dir/model.onnx", false, -1, 0, "fopen failed"},
        {"empty file", empty, true, -1, 0, "malloc failed"},
        {"text", text, true, -1, 0, "NNModelLoadFromBuffer error!  nc = "},
        {"truncated protobuf", junk, false, -1, 0, "NNModelLoadFromBuffer error!  nc = "},
        {"pool out of memory", good, true, -1, 1, "malloc failed"},
        {"bad tensor, rect", good, true, 1, 0, "NNTensorBufferDesc_create failed! [0x"},
        {"bad tensor, square", good, false, 3, 0, "NNTensorBufferDesc_create failed! [0x"},
        {"bad first tensor", good, false, 0, 0, "NNTensorBufferDesc_create failed! [(nil),0x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The checks are made anew inside the loop, so a leak is reported under the case that
        // caused it.
        AdapterLeakCheck adapter;
        quelon_test::PoolLeakCheck pool;
        // Only the dimensions of m are used here, since the path comes from the case. Both kinds
        // can therefore name the same model file: the square cases fail before its contents
        // matter.
        auto m = c.rect ? npu_test::RectInfo("test_rect_face.onnx") : npu_test::SquareInfo("test_rect_face.onnx");
        // Lists the dims in the order of the handle's tensor slots. Square is input, second input,
        // output 0, output 1; rectangular is input, output 0, output 1, with the last entry
        // repeated only to fill the array. Tensor 1 thus means output 0 for a rectangular handle
        // and the scale input for a square one.
        int32_t *dims[4] = {m.info.inputDims, c.rect ? m.info.output0Dims : m.info.input2Dims,
                            c.rect ? m.info.output1Dims : m.info.output0Dims, m.info.output1Dims};
        // Zeroes the width, which the adapter refuses when the tensor is created. It has to happen
        // before m.Get() passes the record on.
        if (c.zeroDimOfTensor >= 0) dims[c.zeroDimOfTensor][2] = 0;
        if (c.failMalloc != 0) campool::FailNth(c.failMalloc);
        quelon_test::LogCapture log;
        NpuModelHandle *h = Sentinel();
        EXPECT_EQ(HandleCreateNPU(&h, c.path.c_str(), m.Get(), c.rect), -1);
        // Cleared straight after the call so that an armed fault cannot hit an allocation made by
        // the checks below.
        campool::ClearFaults();
        EXPECT_EQ(h, Sentinel());
        EXPECT_TRUE(log.Contains(c.message)) << log.Dump();
    }
}

TEST_F(HandleTest, EmptyFileReportsThePoolRejectionFirst)
{
    AdapterLeakCheck adapter;
    const std::string empty = WriteFile("empty2.onnx", "");
    auto m = npu_test::RectInfo("test_rect_face.onnx");
    quelon_test::LogCapture log;
    NpuModelHandle *h = nullptr;
    EXPECT_EQ(HandleCreateNPU(&h, empty.c_str(), m.Get(), true), -1);
    const auto lines = log.lines();
    // The line count stands for "not found". If the rejection is missing, its index is larger than
    // any real one and the order check fails as well.
    size_t rejected = lines.size(), failed = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].msg.find("size = 0, param = ") != std::string::npos) rejected = i;
        if (lines[i].msg.find("malloc failed") != std::string::npos) failed = i;
    }
    ASSERT_LT(failed, lines.size()) << log.Dump();
    EXPECT_LT(rejected, failed) << log.Dump();
}

TEST_F(HandleTest, NullOutPointerIsRejected)
{
    AdapterLeakCheck adapter;
    auto m = npu_test::RectInfo("test_rect_face.onnx");
    quelon_test::LogCapture log;
    // The last argument selects the kind of handle, and the two kinds log under different names.
    // The second call also passes a null path and still reports the input error.
    EXPECT_EQ(HandleCreateNPU(nullptr, m.path.c_str(), m.Get(), true), -1);
    EXPECT_TRUE(log.Contains("HandleCreateSrRecModelNPU input error!, handle("));
    EXPECT_EQ(HandleCreateNPU(nullptr, nullptr, m.Get(), false), -1);
    EXPECT_TRUE(log.Contains("HandleCreateSrModelNPU input error!, handle("));
}

TEST_F(HandleTest, FailedUnloadIsLoggedAndTheTeardownStillCompletes)
{
    AdapterLeakCheck adapter;
    auto m = npu_test::RectInfo("test_rect_face.onnx");
    NpuModelHandle *h = nullptr;
    ASSERT_EQ(HandleCreateNPU(&h, m.path.c_str(), m.Get(), true), 0);
    // Set only after the create has succeeded, so it affects the teardown alone. The value 5 must
    // reappear in the log as the error code.
    NNHostSetUnloadFailure(5);
    quelon_test::LogCapture log;
    // The unload error is logged but not returned: the result is still 0, because the rest of the
    // teardown goes on.
    EXPECT_EQ(HandleDestroyNPU(h), 0);
    EXPECT_TRUE(log.Contains("HandleDestroyNPU  Model Unload failed! NNErrorCode=5")) << log.Dump();
}

TEST_F(HandleTest, DestroyRejectsMissingHandleOrManager)
{
    AdapterLeakCheck adapter;
    quelon_test::LogCapture log;
    EXPECT_EQ(HandleDestroyNPU(nullptr), -1);
    EXPECT_TRUE(log.Contains("HandleDestroyNPU input algoHandle is nullptr, error!"));
    // A record without a manager is freed (the sanitizer build would see a leak otherwise).
    auto *h = static_cast<NpuModelHandle *>(std::calloc(1, sizeof(NpuModelHandle)));
    ASSERT_NE(h, nullptr);
    // The call fails yet has freed the record, so h must not be used or freed again afterwards.
    EXPECT_EQ(HandleDestroyNPU(h), -1);
    EXPECT_TRUE(log.Contains("HandleDestroyNPU input algoHandle->modelManager is (nil), error!"));
}

}  // namespace
