// Whole frames under the switches and records that used to turn an ignored input into a fault: the
// debug and timing switches, face lists longer than they claim, allocator tables with holes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline_fixture.h"
#include "nnadapter/nn_adapter_host.h"
#include "quelon_host/android_host.h"
#include "util/new_fault/new_fault.h"
#include "wqt/wqt.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;

class Hardening : public PipelineTest {};

// A whole cycle with the debug switch off writes no debug-priority line, in either mode; with it on the
// same cycle writes many (so the frame does reach the places that log them).
TEST_F(Hardening, DebugSwitchOffLogsNoDebugLine)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("debugoff", SmallModel());
    struct Row {
        bool resize, debug;
    };
    for (const Row &r : {Row{false, false}, Row{true, false}, Row{false, true}}) {
        SCOPED_TRACE(std::string(r.resize ? "resize" : "normal") + (r.debug ? ", debug on" : ", debug off"));
        quelon_host::ClearProperties();
        if (r.debug) {
            ASSERT_EQ(quelon_host::SetProperty("vendor.debug_log.enable", "1"), 0);
        }
        auto in = MakeFrame(240, 120, 256, 124, 41);
        auto out = r.resize ? MakeFrame(480, 240, 496, 240, 42) : MakeFrame(240, 120, 256, 124, 42);
        std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
        QuelonParam p = MakeParam(cfg, r.resize);
        SetFrame(p, *in, *out, faces);
        LogCapture log;
        QuelonHandle *h = nullptr;
        ASSERT_EQ(Init(&h, p), 0);
        EXPECT_EQ(Process(h, p), 0) << log.Dump();
        EXPECT_EQ(QuelonDestroy(&h), 0);
        EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"ok", "ok"})) << log.Dump();
        // Lines carry the name of the function that logs, whatever helper the code runs it in.
        struct Named {
            const char *text, *prefix;
            size_t count;
        };
        for (const Named &n : {Named{"quelon:netW=", "[ OneFaceProcess           - ", 2},
                               Named{"QuelonInit::ResizeMode: ", "[ QuelonInit               - ", 1},
                               Named{"SrModelPath=", "[ QuelonInit               - ", 1},
                               Named{"QuelonProcess::ResizeMode: ", "[ QuelonProcess            - ", 1},
                               Named{"divied into ", "[ QuelonProcess            - ", 1},
                               Named{"srGPURGB Destroy ok!", "[ QuelonDestroy            - ", 1},
                               Named{"faceIdx=0, wqtOneFaceThreadVec[1]", "[ OneFaceProcess           - ", 1},
                               Named{"OneFaceProcess::quelonNext->GetResizeMode", "[ OneFaceProcess           - ", 1},
                               Named{"selectedFaceRects faceNum=", "[ SetSelectedFaceInfoAgain - ",
                                     r.debug ? 4u : 0u}}) {
            size_t named = 0;
            for (const quelon_test::LogLine &l : log.lines()) {
                if (l.msg.find(n.text) != std::string::npos && l.msg.rfind(n.prefix, 0) == 0) ++named;
            }
            EXPECT_EQ(named, n.count) << n.text << "\n" << log.Dump();
        }
        if (r.debug) {
            EXPECT_GT(log.CountAt(3, ""), 20u);
            EXPECT_EQ(log.CountAt(3, "vendorName = ARM"), 1u) << log.Dump();
            EXPECT_EQ(log.CountAt(3, "quelon: GetWarpMatix, a="), 2u) << log.Dump();
        } else {
            EXPECT_EQ(log.CountAt(3, ""), 0u) << log.Dump();
        }
    }
}

// The timing switch writes a line for each step that completed, none for one that failed: a frame whose
// faces fail at the network step has no frame or face line, initialisation steps that failed have none.
TEST_F(Hardening, TimingLinesOnlyForCompletedSteps)
{
    PoolLeakCheck leak;
    ASSERT_EQ(quelon_host::SetProperty("vendor.pmu.enable", "1"), 0);
    struct Row {
        const char *name;
        Overrides config;
        bool framePasses;
    };
    const Row rows[] = {{"good model", SmallModel(), true},
                        {"missing model", With(SmallModel(), {{"srModelName", "absent.onnx"}}), false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string cfg = ConfigDir("timing", r.config);
        auto in = MakeFrame(240, 120, 256, 124, 43);
        auto out = MakeFrame(240, 120, 256, 124, 44);
        std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
        QuelonParam p = MakeParam(cfg, false);
        SetFrame(p, *in, *out, faces);
        QuelonHandle *h = nullptr;
        {
            LogCapture log;
            ASSERT_EQ(Init(&h, p), 0);
            EXPECT_EQ(log.CountAt(4, " SrFaceInit cost: "), r.framePasses ? 1u : 0u) << log.Dump();
            EXPECT_EQ(log.CountAt(4, " GPURGBInit cost: "), 1u) << log.Dump();
            EXPECT_EQ(log.CountAt(4, " QuelonInit cost: "), 1u) << log.Dump();
        }
        {
            LogCapture log;
            EXPECT_EQ(Process(h, p), r.framePasses ? 0 : RC_Error) << log.Dump();
            EXPECT_EQ(log.CountAt(4, " QuelonProcess cost: "), r.framePasses ? 1u : 0u) << log.Dump();
            EXPECT_EQ(log.CountAt(4, " Quelon cost: "), r.framePasses ? 2u : 0u) << log.Dump();
            EXPECT_EQ(log.CountAt(4, " GetWarpMatix cost: "), 2u) << "steps that completed still time themselves";
        }
        EXPECT_EQ(QuelonDestroy(&h), 0);
    }
    // A GPU that does not initialise: no timing line for its step.
    setenv("QUELON_CL_NO_GPU", "1", 1);
    const std::string cfg = ConfigDir("timing", SmallModel());
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    {
        LogCapture log;
        EXPECT_EQ(Init(&h, p), 0);
        EXPECT_EQ(log.CountAt(6, "facesrGPURGB Init fail!"), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(4, " GPURGBInit cost: "), 0u) << log.Dump();
    }
    unsetenv("QUELON_CL_NO_GPU");
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// A face list that claims a million faces but holds sixty, with the debug switch on: the record check's
// face log reads no more records than face selection (fifty), and the frame runs as with fifty.
TEST_F(Hardening, DebugLogOfAFaceListLongerThanItsRecords)
{
    PoolLeakCheck leak;
    ASSERT_EQ(quelon_host::SetProperty("vendor.debug_log.enable", "1"), 0);
    const std::string cfg = ConfigDir("million", With(SmallModel(), {{"maxFaceYawAngleThresh", "45.0"}}));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(240, 120, 256, 124, 45);
    // Turned faces: each is skipped at its angle gate, which keeps the run short.
    std::vector<QuelonFaceInfo> faces(60, campool::FaceRecord(30, 30, 40, 40));
    for (QuelonFaceInfo &f : faces) f.faceAG.yaw = 60.0f;
    const std::vector<uint8_t> ref = Bytes(*in);
    SetFrame(p, *in, *in, faces);
    p.faceRects.faceNum = 1000000;
    p.faceNum = 1000000;
    LogCapture log;
    EXPECT_EQ(Process(h, p), 0);
    EXPECT_EQ(log.CountAt(3, "face[49]: rect="), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(3, "face[50]: rect="), 0u);
    EXPECT_EQ(log.CountAt(3, "faceRects.faceNum = 1000000: only the first 50 faces are read"), 1u);
    EXPECT_EQ(log.CountAt(4, "quelon: QuelonProcess, 50 faces need process!"), 1u);
    EXPECT_TRUE(Bytes(*in) == ref);
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// The smoothing of the network output cannot get its row scratch: the face fails and its region keeps
// what it held (the filter used to report success over rows it never wrote).
TEST_F(Hardening, GaussianScratchFailureFailsTheFace)
{
    PoolLeakCheck leak;
    // A sigma that filters: the default one leaves every pixel as it is, which needs no scratch.
    Overrides settings = SmallModel();
    settings["blur_sigmin"] = "0.7";
    const std::string cfg = ConfigDir("gaussfail", settings);
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(240, 120, 256, 124, 46);
    auto out = MakeFrame(240, 120, 256, 124, 47);
    std::vector<QuelonFaceInfo> faces = GridFaces(1, 1);
    SetFrame(p, *in, *out, faces);
    const Region r = FaceRegion(p, faces[0], false);
    const std::vector<uint8_t> outRef = Bytes(*out);
    LogCapture log;
    {
        // The 3-row ring of one face-wide channel; nothing else of the frame asks for that size.
        quelon_test::FailNewOfSize(static_cast<size_t>(3 * r.w));
        EXPECT_EQ(Process(h, p), RC_Error);
        EXPECT_GT(quelon_test::FailedNews(), 0u);
        quelon_test::ClearNewFaults();
    }
    EXPECT_EQ(Outcome(log, 0), "fail") << log.Dump();
    EXPECT_GE(log.CountAt(6, "malloc tmpBuf failed"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(6, "GuassBlurNetOut failed!"), 1u) << log.Dump();
    EXPECT_TRUE(Bytes(*out) == outRef);
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// The bypass switched on between Init and Destroy, after frames that made cores, tasks and GPU imports:
// Destroy still gives back every pool block, OpenCL object, model and runtime reference. A bypassed
// Process reads nothing through a pointer the library did not make.
TEST_F(Hardening, BypassBetweenInitAndDestroyLeaksNothing)
{
    const NNHostCounts nnBefore = NNHostGetCounts();
    {
        PoolLeakCheck leak;
        const std::string cfg = ConfigDir("bypassleak", SmallModel());
        auto in = MakeFrame(240, 120, 256, 124, 48);
        auto out = MakeFrame(240, 120, 256, 124, 49);
        auto outBig = MakeFrame(480, 240, 496, 240, 50);
        std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
        QuelonParam normal = MakeParam(cfg, false), resize = MakeParam(cfg, true);
        SetFrame(normal, *in, *out, faces);
        SetFrame(resize, *in, *outBig, faces);
        QuelonHandle *hn = nullptr, *hr = nullptr;
        ASSERT_EQ(Init(&hn, normal), 0);
        ASSERT_EQ(Init(&hr, resize), 0);
        EXPECT_EQ(Process(hn, normal), 0);
        EXPECT_EQ(Process(hr, resize), 0);
        QuelonClCounts live;
        ASSERT_TRUE(quelon_test::ReadClCounts(&live));
        EXPECT_GE(live.contexts, 2) << quelon_test::ClCountsText(live);
        EXPECT_GT(NNHostGetCounts().loadedModels, nnBefore.loadedModels);

        ASSERT_EQ(quelon_host::SetProperty("vendor.quelonalgo.bypass", "1"), 0);
        // What a bypassed Init leaves in the caller's variable: never read.
        QuelonHandle *const unwritten = reinterpret_cast<QuelonHandle *>(uintptr_t{0x5eed});
        EXPECT_EQ(Process(unwritten, resize), 0);
        EXPECT_EQ(Process(hr, resize), RC_Error) << "a live resize-mode handle";
        LogCapture log;
        EXPECT_EQ(QuelonDestroy(&hn), 0);
        EXPECT_EQ(QuelonDestroy(&hr), 0);
        EXPECT_EQ(hn, nullptr);
        EXPECT_EQ(hr, nullptr);
        EXPECT_EQ(log.CountAt(4, "has set property = vendor.quelonalgo.bypass"), 2u) << log.Dump();
        EXPECT_EQ(log.CountAt(4, "srGPURGB Destroy ok!"), 2u) << log.Dump();
        QuelonHandle *left = unwritten;
        EXPECT_EQ(QuelonDestroy(&left), 0);
        EXPECT_EQ(left, unwritten) << "a pointer the library did not make is left alone";
    }
    QuelonClCounts counts;
    ASSERT_TRUE(quelon_test::ReadClCounts(&counts));
    EXPECT_TRUE(quelon_test::NoLiveClObjects(counts)) << quelon_test::ClCountsText(counts);
    const NNHostCounts nnAfter = NNHostGetCounts();
    EXPECT_EQ(nnAfter.loadedModels, nnBefore.loadedModels);
    EXPECT_EQ(nnAfter.managers, nnBefore.managers);
    EXPECT_EQ(nnAfter.tensors, nnBefore.tensors);
    EXPECT_NE(WQT::UninitRuntime(GetMySession()), 0) << "no runtime reference is left to match";
}

void ExpectNothingLeft(const NNHostCounts &nnBefore, const LogCapture &log)
{
    SCOPED_TRACE(log.Dump());
    QuelonClCounts counts;
    ASSERT_TRUE(quelon_test::ReadClCounts(&counts));
    EXPECT_TRUE(quelon_test::NoLiveClObjects(counts)) << quelon_test::ClCountsText(counts);
    const NNHostCounts nn = NNHostGetCounts();
    EXPECT_EQ(nn.loadedModels, nnBefore.loadedModels);
    EXPECT_EQ(nn.managers, nnBefore.managers);
    EXPECT_EQ(nn.tensors, nnBefore.tensors);
    EXPECT_NE(WQT::UninitRuntime(GetMySession()), 0) << "a runtime reference was left";
}

// Every operator new of the library's own code (the C++ runtime it calls included) failing in turn, in
// Init and in a resize-mode frame (face path and upscaling): no exception leaves the library, a failed
// allocation that ends a call is answered RC_OutOfMemory with its log line, no byte outside the faces
// changes and nothing is left behind. (Destroy allocates nothing.)
TEST_F(Hardening, EveryFailedNewOfInitAndFrame)
{
    const std::string cfg = ConfigDir("newfail", SmallModel());
    const NNHostCounts nnBefore = NNHostGetCounts();
    auto in = MakeFrame(240, 120, 256, 124, 51);
    auto out = MakeFrame(480, 240, 496, 240, 52);
    std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
    QuelonParam p = MakeParam(cfg, true);
    SetFrame(p, *in, *out, faces);
    std::vector<Region> regions;
    for (const QuelonFaceInfo &f : faces) regions.push_back(FaceRegion(p, f, true));
    auto resultOk = [](int32_t rc) { return rc == 0 || rc == RC_Error || rc == RC_OutOfMemory; };
    // The host runtime catches what a task throws; the phone's need not, so none may reach it.
    const int64_t taskThrowsBefore = WQT::HostTaskExceptions();

    // Counting runs: how many allocations each call makes; the clean output is the reference.
    QuelonHandle *h = nullptr;
    quelon_test::FailNthNew(0);
    ASSERT_EQ(Init(&h, p), 0);
    const size_t initNews = quelon_test::CountedNews();
    quelon_test::FailNthNew(0);
    ASSERT_EQ(Process(h, p), 0);
    const size_t frameNews = quelon_test::CountedNews();
    quelon_test::FailNthNew(0);
    ASSERT_EQ(QuelonDestroy(&h), 0);
    EXPECT_EQ(quelon_test::CountedNews(), 0u);
    quelon_test::ClearNewFaults();
    ASSERT_GT(initNews, 0u);
    ASSERT_GT(frameNews, 0u);
    const std::vector<uint8_t> outRef = Bytes(*out);

    int outOfMemory = 0;
    for (size_t n = 1; n <= initNews + 1; ++n) {
        SCOPED_TRACE("Init, failing allocation " + std::to_string(n));
        PoolLeakCheck leak;
        LogCapture log;
        quelon_test::FailNthNew(n);
        h = nullptr;
        const int32_t rc = Init(&h, p);
        quelon_test::ClearNewFaults();
        EXPECT_TRUE(resultOk(rc)) << rc << "\n" << log.Dump();
        EXPECT_EQ(h != nullptr, rc == 0);
        if (rc == RC_OutOfMemory) {
            ++outOfMemory;
            EXPECT_GE(log.CountAt(6, "out of memory!"), 1u) << log.Dump();
        }
        // Whatever Init could not make, the handle it returned still runs a frame and goes away whole.
        if (h != nullptr) {
            EXPECT_TRUE(resultOk(Process(h, p)));
            EXPECT_EQ(QuelonDestroy(&h), 0);
        }
        EXPECT_EQ(ChangedOutside(*out, outRef, regions, 240), 0u);
        ExpectNothingLeft(nnBefore, log);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(outOfMemory, 0) << "no failed allocation reached Init's caller";

    // The cores keep their matrices and masks from frame to frame: a clean frame first, so that every
    // frame after it only replaces them.
    ASSERT_EQ(Init(&h, p), 0);
    ASSERT_EQ(Process(h, p), 0);
    outOfMemory = 0;
    for (size_t n = 1; n <= frameNews + 1; ++n) {
        SCOPED_TRACE("frame, failing allocation " + std::to_string(n));
        PoolLeakCheck leak;
        LogCapture log;
        quelon_test::FailNthNew(n);
        const int32_t rc = Process(h, p);
        quelon_test::ClearNewFaults();
        EXPECT_TRUE(resultOk(rc)) << rc << "\n" << log.Dump();
        if (rc == RC_OutOfMemory) {
            ++outOfMemory;
            EXPECT_GE(log.CountAt(6, "out of memory!"), 1u) << log.Dump();
        }
        EXPECT_EQ(ChangedOutside(*out, outRef, regions, 240), 0u);
        QuelonClCounts counts;
        ASSERT_TRUE(quelon_test::ReadClCounts(&counts));
        EXPECT_EQ(counts.events, 0) << "a command still in flight after the frame";
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(outOfMemory, 0) << "no failed allocation reached the frame's caller";
    LogCapture log;
    EXPECT_EQ(QuelonDestroy(&h), 0);
    ExpectNothingLeft(nnBefore, log);
    EXPECT_EQ(WQT::HostTaskExceptions(), taskThrowsBefore) << "an exception left a task";
}

}  // namespace
}  // namespace pipeline_test
