// The whole frame through the host stand-ins (camera pool, OpenCL through the device profile, the NPU
// adapter with generated models, the task framework): where restored faces land, what stays untouched,
// face choice and grouping, the gates, the failure paths and the bypass property.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/quelon_gpu_rgb.h"
#include "pipeline_fixture.h"
#include "util/upscale_reference.h"
#include "wqt/wqt.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;

// Sets an environment variable for the scope; the device profile reads it at every call.
class EnvGuard {
public:
    EnvGuard(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~EnvGuard() { unsetenv(name_); }

private:
    const char *name_;
};

// Frame 450 x 200 with padding columns and rows; faces on the 100-pixel grid.
constexpr int kW = 450, kH = 200, kStride = 464, kSlice = 206;

class Pipeline : public PipelineTest {};

// Normal mode into a separate output and in place: each face's region holds the restored face (the test
// network lifts green and lowers blue, so luma rises by about 0.587 * 16 - 0.114 * 16 = 7.6), and no
// other byte of the output, padding included, changes.
TEST_F(Pipeline, NormalModeRestoresFacesOnlyInTheirRegions)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("normal", SmallModel());
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    ASSERT_NE(h, nullptr);

    std::vector<QuelonFaceInfo> faces = GridFaces(3, 4);
    std::vector<std::vector<uint8_t>> regionBytes[2];
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
        SCOPED_TRACE(inPlace ? "output is the input buffer" : "separate output");
        auto in = MakeFrame(kW, kH, kStride, kSlice, 1);
        auto sep = MakeFrame(kW, kH, kStride, kSlice, 2);
        const campool::Nv12Frame &out = inPlace ? *in : *sep;
        const std::vector<uint8_t> inRef = Bytes(*in), outRef = Bytes(out);
        SetFrame(p, *in, out, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), 0) << log.Dump();
        EXPECT_EQ(Outcomes(log, 3), (std::vector<std::string>{"ok", "ok", "ok"})) << log.Dump();
        std::vector<Region> regions;
        for (const QuelonFaceInfo &f : faces) regions.push_back(FaceRegion(p, f, false));
        EXPECT_EQ(ChangedOutside(out, outRef, regions, kSlice), 0u);
        if (!inPlace) {
            EXPECT_TRUE(Bytes(*in) == inRef) << "the input is only read";
        }
        for (const Region &r : regions) {
            SCOPED_TRACE("region at " + std::to_string(r.x) + "," + std::to_string(r.y));
            EXPECT_GT(ChangedInside(out, inRef, r), static_cast<size_t>(r.w * r.h / 4));
            const double shift = MeanLumaShift(out, inRef, r);
            EXPECT_GT(shift, 4.0);
            EXPECT_LT(shift, 11.0);
            std::vector<uint8_t> bytes;
            for (int y = r.y; y < r.y + r.h; ++y)
                bytes.insert(bytes.end(), out.y() + static_cast<size_t>(y) * kStride + r.x,
                             out.y() + static_cast<size_t>(y) * kStride + r.x + r.w);
            regionBytes[inPlace].push_back(bytes);
        }
    }
    // Faces do not overlap, so restoring in place gives the same pixels as into a separate buffer.
    EXPECT_TRUE(regionBytes[0] == regionBytes[1]);
    EXPECT_EQ(QuelonDestroy(&h), 0);
    EXPECT_EQ(h, nullptr);
}

// Resize mode: the output is the GPU upscaling of the frame (compared with the upscaling run on its own)
// with the restored faces at twice their input position; with skipLanczos the caller's output stays
// as it was outside the faces.
TEST_F(Pipeline, ResizeModeUpscalesAndRestores)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("resize", SmallModel());
    QuelonParam p = MakeParam(cfg, true);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);

    // Output sizes are multiples of 8, as the upscaling launch needs.
    const int w = 240, hh = 120, ow = 480, oh = 240, os = 496;
    auto in = MakeFrame(w, hh, 256, 124, 5);
    std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
    const std::vector<uint8_t> inRef = Bytes(*in);

    auto upscaled = MakeFrame(ow, oh, os, oh, 6);
    quelon_test::UpscaleNv12Reference(in->y(), w, hh, 256, static_cast<size_t>(in->uv() - in->y()), upscaled->y(), ow,
                                      oh, os, static_cast<size_t>(os) * oh);
    const std::vector<uint8_t> upRef = Bytes(*upscaled);

    for (int skip = 0; skip < 2; ++skip) {
        SCOPED_TRACE(skip ? "skipLanczos" : "upscaling");
        // Same bytes as the reference before it was upscaled into: padding compares equal too.
        auto out = MakeFrame(ow, oh, os, oh, 6);
        const std::vector<uint8_t> before = Bytes(*out);
        const std::vector<uint8_t> &ref = skip ? before : upRef;
        SetFrame(p, *in, *out, faces);
        p.skipLanczos = static_cast<uint8_t>(skip);
        LogCapture log;
        EXPECT_EQ(Process(h, p), 0) << log.Dump();
        EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"ok", "ok"})) << log.Dump();
        std::vector<Region> regions;
        for (const QuelonFaceInfo &f : faces) regions.push_back(FaceRegion(p, f, true));
        EXPECT_EQ(regions[0].w, 2 * FaceRegion(p, faces[0], false).w);
        EXPECT_EQ(ChangedOutside(*out, ref, regions, oh), 0u);
        EXPECT_TRUE(Bytes(*in) == inRef);
        for (const Region &r : regions) {
            EXPECT_GT(ChangedInside(*out, ref, r), static_cast<size_t>(r.w * r.h / 4));
            if (!skip) {
                const double shift = MeanLumaShift(*out, ref, r);
                EXPECT_GT(shift, 4.0);
                EXPECT_LT(shift, 11.0);
            }
        }
    }
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// Resize mode on the sizes a camera makes, with the chroma plane below padding rows and an output whose
// rows are wider than the frame: outside the restored face every byte of the output, chroma and padding
// included, is the upscaling rule evaluated from the coefficient table.
TEST_F(Pipeline, ResizeModeOnCameraSizes)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("camerasizes", SmallModel());
    QuelonParam p = MakeParam(cfg, true);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    struct Row {
        int w, h, stride, extraRows, outStride;
    };
    const Row rows[] = {
        {640, 478, 704, 0, 1344},     {640, 478, 704, 16, 1344},    {640, 478, 704, 48, 1344},
        {4000, 2250, 4032, 16, 8064}, {4000, 1844, 4032, 48, 8064},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " sliceHeight " +
                     std::to_string(r.h + r.extraRows));
        const int ow = 2 * r.w, oh = 2 * r.h;
        auto in = MakeFrame(r.w, r.h, r.stride, r.h + r.extraRows, 37);
        // A plain fill: any byte the upscaling leaves out shows against the rule.
        campool::Nv12Frame out(ow, oh, r.outStride, oh);
        ASSERT_TRUE(out);
        std::memset(out.y(), 0xA7, out.size());
        std::vector<uint8_t> want = Bytes(out);
        quelon_test::UpscaleNv12Reference(in->y(), r.w, r.h, r.stride, static_cast<size_t>(in->uv() - in->y()),
                                          want.data(), ow, oh, r.outStride, static_cast<size_t>(r.outStride) * oh);
        std::vector<QuelonFaceInfo> faces = {campool::FaceRecord(r.w * 0.4f, r.h * 0.3f, 60.0f, 60.0f)};
        SetFrame(p, *in, out, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), 0) << log.Dump();
        EXPECT_EQ(Outcome(log, 0), "ok");
        const Region region = FaceRegion(p, faces[0], true);
        EXPECT_EQ(ChangedOutside(out, want, {region}, oh), 0u);
        EXPECT_GT(ChangedInside(out, want, region), static_cast<size_t>(region.w * region.h / 4));
    }
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// Resize mode takes the truncating quotients: 2001 / 1000 is 2 and passes, 1999 / 1000 is 1 and fails
// before any face work. An odd output side passes that check but not the upscaling, which would leave
// the last chroma column or row unwritten: neither face writes into that output, and the frame fails.
TEST_F(Pipeline, ResizeModeWrongSizeCheck)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("wrongsize", SmallModel());
    QuelonParam p = MakeParam(cfg, true);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    struct Row {
        int outW, outH;
        bool passes;
    };
    const Row rows[] = {{2001, 200, true}, {1999, 200, false}, {2000, 201, true}, {2000, 199, false}};
    auto in = MakeFrame(1000, 100, 1008, 100, 7);
    std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.outW) + " x " + std::to_string(r.outH));
        auto out = MakeFrame(r.outW, r.outH, 2016, r.outH, 8);
        const std::vector<uint8_t> before = Bytes(*out);
        SetFrame(p, *in, *out, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), RC_Error) << log.Dump();
        const std::string msg = "QuelonProcess(ResizeMode) Wrong Size! outWidth=" + std::to_string(r.outW) +
                                " outHeight=" + std::to_string(r.outH) + " inWidth=1000 inHeight=100";
        EXPECT_EQ(log.CountAt(6, msg), r.passes ? 0u : 1u) << log.Dump();
        EXPECT_EQ(log.Count("faces need process"), r.passes ? 1u : 0u);
        if (r.passes) {
            EXPECT_EQ(log.CountAt(6, "LanzcosGPU run failed!"), 2u) << log.Dump();
            EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"fail", "fail"}));
        }
        EXPECT_TRUE(Bytes(*out) == before);
    }
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// An upscaling that fails fails the frame, whatever its faces did, and no face writes into the output
// it did not fill: here its coefficient buffer cannot be had from the pool. (The runtime refuses the
// upscaling task, so it runs first, on the calling thread, and takes the frame's first pool block.)
TEST_F(Pipeline, AFailedUpscaleFailsTheFrameAndLeavesTheOutput)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("failedupscale", With(SmallModel(), {{"maxFaceYawAngleThresh", "45.0"}}));
    QuelonParam p = MakeParam(cfg, true);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(240, 120, 256, 124, 35);
    std::vector<QuelonFaceInfo> restored = GridFaces(2, 2), turned = restored;
    for (QuelonFaceInfo &f : turned) f.faceAG.yaw = 60.0f;
    struct Row {
        const char *name;
        std::vector<QuelonFaceInfo> *faces;
        std::vector<std::string> outcomes;
    };
    const Row rows[] = {{"two faces to restore", &restored, {"fail", "fail"}},
                        {"two faces skipped", &turned, {"bypass", "bypass"}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto out = MakeFrame(480, 240, 512, 240, 36);
        const std::vector<uint8_t> before = Bytes(*out);
        SetFrame(p, *in, *out, *r.faces);
        LogCapture log;
        WQT::HostRefuseSubmits(1);
        campool::FailNth(1);
        EXPECT_EQ(Process(h, p), RC_Error) << log.Dump();
        campool::ClearFaults();
        WQT::HostRefuseSubmits(0);
        EXPECT_EQ(log.CountAt(6, "MakeMemPoolUniquePtr g_dLanczosNoSharpenUptr failed!"), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(6, "upscaling failed (RC_NullPointer), the frame fails"), 1u) << log.Dump();
        EXPECT_EQ(Outcomes(log, 2), r.outcomes) << log.Dump();
        EXPECT_TRUE(Bytes(*out) == before) << "the output is exactly what the caller left";
    }
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// A geometry whose planes do not fit in its rows or in its camera buffer fails before any pixel is
// read or written.
TEST_F(Pipeline, FrameGeometryIsCheckedBeforeAnyPixel)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("geometry", SmallModel());
    struct Row {
        const char *name;
        bool resize;
        int outW, outH, outStride, outSlice;  // the output buffer as allocated
        void (*change)(QuelonParam &);
        const char *message;
    };
    const Row rows[] = {
        {"stride below width", false, 240, 120, 256, 124, [](QuelonParam &p) { p.stride = 200; },
         "input geometry does not hold its planes: width=240 height=120 stride=200"},
        {"slice height below height", false, 240, 120, 256, 124, [](QuelonParam &p) { p.sliceHeight = 100; },
         "input geometry does not hold its planes"},
        {"input planes past the buffer", false, 240, 120, 256, 124, [](QuelonParam &p) { p.sliceHeight = 1000; },
         "input planes need"},
        {"normal output smaller than the input", false, 120, 60, 128, 60, [](QuelonParam &) {},
         "output planes need"},
        {"resize output stride below its width", true, 480, 240, 480, 240, [](QuelonParam &p) { p.outStride = 400; },
         "output geometry does not hold its planes"},
        {"resize output planes past the buffer", true, 480, 120, 480, 120,
         [](QuelonParam &p) { p.outHeight = 240; }, "output planes need"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QuelonParam p = MakeParam(cfg, r.resize);
        QuelonHandle *h = nullptr;
        ASSERT_EQ(Init(&h, p), 0);
        auto in = MakeFrame(240, 120, 256, 124, 26);
        auto out = MakeFrame(r.outW, r.outH, r.outStride, r.outSlice, 27);
        std::vector<QuelonFaceInfo> faces = GridFaces(1, 1);
        SetFrame(p, *in, *out, faces);
        r.change(p);
        const std::vector<uint8_t> inRef = Bytes(*in), outRef = Bytes(*out);
        LogCapture log;
        EXPECT_EQ(Process(h, p), RC_Error);
        EXPECT_EQ(log.CountAt(6, r.message), 1u) << log.Dump();
        EXPECT_EQ(log.Count("faces need process"), 0u);
        EXPECT_TRUE(Bytes(*in) == inRef);
        EXPECT_TRUE(Bytes(*out) == outRef);
        EXPECT_EQ(QuelonDestroy(&h), 0);
    }
}

// No face passes selection: RC_Error, nothing written, and in resize mode no upscaling either.
TEST_F(Pipeline, NoFaceChosenLeavesTheOutputAlone)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("noface", SmallModel());
    for (bool resize : {false, true}) {
        SCOPED_TRACE(resize ? "resize" : "normal");
        QuelonParam p = MakeParam(cfg, resize);
        QuelonHandle *h = nullptr;
        ASSERT_EQ(Init(&h, p), 0);
        auto in = MakeFrame(240, 120, 256, 120, 9);
        auto out = resize ? MakeFrame(480, 240, 480, 240, 10) : MakeFrame(240, 120, 256, 120, 10);
        // 20 pixels is not above minFaceSizeThresh 20.
        std::vector<QuelonFaceInfo> faces = {campool::FaceRecord(30, 30, 20, 20), campool::FaceRecord(100, 30, 12, 20)};
        const std::vector<uint8_t> inRef = Bytes(*in), outRef = Bytes(*out);
        SetFrame(p, *in, *out, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), RC_Error);
        EXPECT_EQ(log.CountAt(6, "There is no valid face, exit!"), 1u) << log.Dump();
        EXPECT_EQ(log.Count("divied into"), 0u);
        EXPECT_TRUE(Bytes(*out) == outRef);
        EXPECT_TRUE(Bytes(*in) == inRef);
        // The model was loaded at Init: it goes at Destroy although no face was ever chosen.
        LogCapture destroyLog;
        EXPECT_EQ(QuelonDestroy(&h), 0);
        EXPECT_EQ(destroyLog.CountAt(4, "HandleDestroyNPU SR_FACE ok!"), 1u) << destroyLog.Dump();
    }
}

// Only the first fifty faces count; slot i holds input face i. Turned faces keep the run short: each
// is skipped at its angle gate.
TEST_F(Pipeline, SixtyFacesFiftyChosen)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("sixty", With(SmallModel(), {{"maxFaceYawAngleThresh", "45.0"}}));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(kW, kH, kStride, kSlice, 11);
    std::vector<QuelonFaceInfo> faces;
    for (int i = 0; i < 60; ++i) {
        faces.push_back(campool::FaceRecord(30, 30, 40, 40));
        faces.back().faceAG.yaw = 50.0f + static_cast<float>(i);
    }
    const std::vector<uint8_t> ref = Bytes(*in);
    SetFrame(p, *in, *in, faces);
    LogCapture log;
    EXPECT_EQ(Process(h, p), 0);
    EXPECT_EQ(log.CountAt(4, "quelon: QuelonProcess, 50 faces need process!"), 1u) << log.Dump();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(Outcome(log, i), "bypass") << "face " << i;
    EXPECT_EQ(Outcome(log, 50), "");
    EXPECT_EQ(log.Count("quelon:JudgeAngles failed,--index:,49,pitch:,0.000000,yaw:,99.000000"), 1u);
    EXPECT_EQ(log.Count("JudgeAngles failed"), 50u);
    EXPECT_TRUE(Bytes(*in) == ref);
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

TEST(FaceGroups, Arithmetic)
{
    struct Row {
        int faces, groupSize, groups, effective;
    };
    const Row rows[] = {{5, 2, 3, 2},   {4, 4, 1, 4},  {4, 5, 1, 5},  {3, 1, 3, 1},  {5, 0, 1, 5},
                        {5, -3, 1, 5},  {50, 4, 13, 4}, {1, 0, 1, 1}, {8, 4, 2, 4}, {49, 50, 1, 50}};
    for (const Row &r : rows) {
        int32_t effective = 0;
        EXPECT_EQ(quelon::FaceGroupCount(r.faces, r.groupSize, &effective), r.groups)
            << r.faces << " faces, groups of " << r.groupSize;
        EXPECT_EQ(effective, r.effective) << r.faces << " faces, groups of " << r.groupSize;
    }
}

// The groups the driver runs and the hand-ons inside them, end to end. Every face is turned away and
// skipped at its gate, and still starts the next face of its group.
TEST_F(Pipeline, GroupsAndHandOns)
{
    PoolLeakCheck leak;
    struct Row {
        int faces, groupSize;
        std::vector<std::pair<int, int>> groups;  // startFaceIdx, curUpLimit
        size_t handOns;
    };
    const Row rows[] = {{5, 2, {{0, 2}, {2, 4}, {4, 6}}, 2}, {4, 4, {{0, 4}}, 3},         {4, 5, {{0, 5}}, 3},
                        {3, 1, {{0, 1}, {1, 2}, {2, 3}}, 0}, {3, 0, {{0, 3}}, 2},         {3, -2, {{0, 3}}, 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.faces) + " faces, AGroupFaceNum " + std::to_string(r.groupSize));
        const std::string cfg = ConfigDir("groups", With(SmallModel(), {{"AGroupFaceNum", std::to_string(r.groupSize)},
                                                                        {"maxFaceYawAngleThresh", "45.0"}}));
        QuelonParam p = MakeParam(cfg, false);
        QuelonHandle *h = nullptr;
        ASSERT_EQ(Init(&h, p), 0);
        auto in = MakeFrame(kW, kH, kStride, kSlice, 12);
        std::vector<QuelonFaceInfo> faces = GridFaces(r.faces, 4);
        for (QuelonFaceInfo &f : faces) f.faceAG.yaw = 90.0f;
        SetFrame(p, *in, *in, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), 0);
        const int n = r.groupSize > 0 ? r.groupSize : r.faces;
        EXPECT_EQ(log.CountAt(4, "divied into " + std::to_string(r.groups.size()) + " group, A group include " +
                                     std::to_string(n) + " face"),
                  1u)
            << log.Dump();
        EXPECT_EQ(log.Count("current group startFaceIdx"), r.groups.size());
        for (const auto &g : r.groups) {
            EXPECT_EQ(log.CountAt(4, "current group startFaceIdx = " + std::to_string(g.first) +
                                         " curUpLimit = " + std::to_string(g.second)),
                      1u);
        }
        EXPECT_EQ(log.Count("OneFaceProcess::quelonNext->GetResizeMode"), r.handOns);
        EXPECT_EQ(log.Count("wqtOneFaceThreadVec[") - log.Count("is NULL"), r.handOns);
        for (int i = 0; i < r.faces; ++i) EXPECT_EQ(Outcome(log, i), "bypass") << "face " << i;
        EXPECT_EQ(QuelonDestroy(&h), 0);
    }
}

// Gates: a turned face, a blurred face and a face whose landmarks do not fit its box are skipped,
// skipped and failed; their regions stay as they were; a later face of the same group still runs; the
// frame answers with the last face waited for.
TEST_F(Pipeline, GatesSkipOrFailAFaceAndLeaveItsRegion)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("gates", With(SmallModel(), {{"maxFaceYawAngleThresh", "45.0"},
                                                                   {"srFaceBlurringThresh", "0.03"}}));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);

    // The textured frame scores about 0.057 in the blur test, a flat patch 0.
    std::vector<QuelonFaceInfo> grid = GridFaces(4, 4);
    QuelonFaceInfo turned = grid[0], blurred = grid[1], badLandmarks = grid[2], good = grid[3];
    turned.faceAG.yaw = -60.0f;
    good.faceAG.yaw = 45.0f;  // at the limit: passes
    badLandmarks.faceLM.ptLeftEye.x = badLandmarks.ptLeftTop.x - 1.0f;
    // In a flat corner: its blur region, the unexpanded corner with the expanded size, would reach 12
    // columns and rows past the frame (into textured padding) unless kept inside it.
    const QuelonFaceInfo blurredAtEdge = campool::FaceRecord(380, 130, 40, 40);

    struct Row {
        const char *name;
        std::vector<QuelonFaceInfo> faces;
        std::vector<std::string> outcomes;
        int32_t result;
    };
    const Row rows[] = {
        {"good last", {turned, blurred, badLandmarks, blurredAtEdge, good}, {"bypass", "bypass", "fail", "bypass", "ok"}, 0},
        {"failed last", {good, turned, blurred, badLandmarks}, {"ok", "bypass", "bypass", "fail"}, RC_Error},
        {"skipped last", {badLandmarks, turned}, {"fail", "bypass"}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto in = MakeFrame(kW, kH, kStride, kSlice, 13);
        // A flat patch under the blurred face, reaching over the whole area its blur test reads.
        for (int y = 10; y < 130; ++y) std::memset(in->y() + static_cast<size_t>(y) * kStride + 110, 128, 115);
        for (int y = 5; y < 65; ++y) std::memset(in->uv() + static_cast<size_t>(y) * kStride + 110, 128, 115);
        for (int y = 110; y < kH; ++y) std::memset(in->y() + static_cast<size_t>(y) * kStride + 360, 128, kW - 360);
        for (int y = 55; y < kH / 2; ++y) std::memset(in->uv() + static_cast<size_t>(y) * kStride + 360, 128, kW - 360);
        const std::vector<uint8_t> ref = Bytes(*in);
        std::vector<QuelonFaceInfo> faces = r.faces;
        SetFrame(p, *in, *in, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), r.result) << log.Dump();
        EXPECT_EQ(Outcomes(log, static_cast<int>(faces.size())), r.outcomes) << log.Dump();
        std::vector<Region> restored;
        for (size_t i = 0; i < faces.size(); ++i) {
            const Region reg = FaceRegion(p, faces[i], false);
            if (r.outcomes[i] == "ok") {
                restored.push_back(reg);
                EXPECT_GT(ChangedInside(*in, ref, reg), static_cast<size_t>(reg.w * reg.h / 4));
            }
        }
        EXPECT_EQ(ChangedOutside(*in, ref, restored, kSlice), 0u);
        EXPECT_EQ(log.CountAt(5, "quelon:JudgeAngles failed,--index:,"), 1u) << log.Dump();
        EXPECT_EQ(log.Count(",pitch:,0.000000,yaw:,-60.000000,roll:,0.000000"), 1u);
        EXPECT_EQ(log.CountAt(6, "quelon: the face landmark is not valid!"), 1u);
    }

    // An empty slot (netSize 0) is skipped without an error line; only an internal call can make one.
    auto in = MakeFrame(kW, kH, kStride, kSlice, 14);
    const std::vector<uint8_t> ref = Bytes(*in);
    std::vector<QuelonFaceInfo> faces = {good};
    SetFrame(p, *in, *in, faces);
    h->SetSelectedFaceInfoAgain(p.faceRects);
    ASSERT_EQ(h->GetFaceNum(), 1);
    h->SetWQTThreadNum();
    h->SetFaceStatus(0, RC_Error);
    std::shared_ptr<quelon::QuelonCore> core = h->CreateQuelonCore(p, 0, 0.5f);
    ASSERT_TRUE(core);
    h->PrepareCore(*core, p);
    {
        // The job holds the core too: it goes before the core and the handle do.
        quelon::FaceJob job = h->MakeFaceJob(0, p, in->y(), core, 1);
        job.hpeFaceSelected.netSize[0] = 0;
        job.hpeFaceSelected.selectedFaceRects[0] = good;
        LogCapture log;
        quelon::OneFaceProcess(job);
        EXPECT_EQ(h->GetFaceStatus(0), 1);
        EXPECT_EQ(log.CountAt(5, "current 0 face netSize is 0"), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(6, ""), 0u) << log.Dump();
    }
    EXPECT_TRUE(Bytes(*in) == ref);
    core.reset();  // the core frees through the handle's allocator table
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

TEST_F(Pipeline, MissingConfigurationFile)
{
    PoolLeakCheck leak;
    const std::string empty = quelon_test::MakeTempDir("noconfig");
    QuelonParam p = MakeParam(empty, false);
    QuelonHandle *const sentinel = reinterpret_cast<QuelonHandle *>(uintptr_t{0x5eed});
    QuelonHandle *h = sentinel;
    LogCapture log;
    EXPECT_EQ(Init(&h, p), RC_Error);
    EXPECT_EQ(h, sentinel);
    EXPECT_EQ(log.CountAt(6, "config parse faild!"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAt(6, "GetAlgoConfig fail"), 1u);
    EXPECT_EQ(log.CountAt(6, "xml SetAlgoConfig fail!"), 1u);
    // The runtime was started and stopped again: no Uninit is left to match.
    EXPECT_NE(WQT::UninitRuntime(GetMySession()), 0);
}

// A model that cannot be loaded: Init succeeds, every face fails at the network step, nothing is written.
TEST_F(Pipeline, MissingModelFailsFacesAtTheNetworkStep)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("nomodel", With(SmallModel(), {{"srModelName", "absent.onnx"}}));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    {
        LogCapture log;
        ASSERT_EQ(Init(&h, p), 0);
        EXPECT_EQ(log.CountAt(6, "handle_Create srModel failed!"), 1u) << log.Dump();
    }
    auto in = MakeFrame(kW, kH, kStride, kSlice, 15);
    auto out = MakeFrame(kW, kH, kStride, kSlice, 16);
    const std::vector<uint8_t> outRef = Bytes(*out);
    std::vector<QuelonFaceInfo> faces = GridFaces(2, 4);
    SetFrame(p, *in, *out, faces);
    {
        LogCapture log;
        EXPECT_EQ(Process(h, p), RC_Error);
        EXPECT_EQ(log.CountAt(6, "netHandle=(nil) is nullptr, error! NetSizeType=4"), 2u) << log.Dump();
        EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"fail", "fail"}));
    }
    EXPECT_TRUE(Bytes(*out) == outRef);
    LogCapture log;
    EXPECT_EQ(QuelonDestroy(&h), 0);
    EXPECT_EQ(log.CountAt(6, "SMALL face netHandle=(nil) is nullptr, error!"), 1u) << log.Dump();
}

// A framework that refuses to queue a task: Init's two tasks and the mask run on the calling thread, so
// the frame is still restored; a refused face task fails that face (and, having never run, it starts
// none after it) without touching the output.
TEST_F(Pipeline, TasksTheRuntimeRefuses)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("refused", SmallModel());
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    {
        LogCapture log;
        WQT::HostRefuseSubmits(2);
        ASSERT_EQ(Init(&h, p), 0);
        WQT::HostRefuseSubmits(0);
        EXPECT_EQ(log.Count("GPURGBInit not queued"), 1u) << log.Dump();
        EXPECT_EQ(log.Count("SrFaceInit not queued"), 1u) << log.Dump();
        EXPECT_EQ(log.Count("handle_Create srModel ok!"), 1u);
        EXPECT_EQ(log.Count("facesrGPURGB Init OK!"), 1u) << log.Dump();
    }
    std::vector<QuelonFaceInfo> faces = GridFaces(2, 4);
    {
        // The first face task is refused: the frame fails, nothing is written.
        auto in = MakeFrame(kW, kH, kStride, kSlice, 31);
        auto out = MakeFrame(kW, kH, kStride, kSlice, 32);
        const std::vector<uint8_t> outRef = Bytes(*out);
        SetFrame(p, *in, *out, faces);
        LogCapture log;
        WQT::HostRefuseSubmits(1);
        EXPECT_EQ(Process(h, p), RC_Error);
        WQT::HostRefuseSubmits(0);
        EXPECT_EQ(log.CountAt(6, "wqtOneFaceThreadVec[0] submit failed!"), 1u) << log.Dump();
        // Face 0 never ran, so face 1 has no task: it is counted failed as an empty slot.
        EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"fail", ""})) << log.Dump();
        EXPECT_EQ(log.CountAt(6, "wqtOneFaceThreadVec[1] is NULL!"), 1u) << log.Dump();
        EXPECT_TRUE(Bytes(*out) == outRef);
    }
    {
        // The next frame is whole again: no outcome or task is left over.
        auto in = MakeFrame(kW, kH, kStride, kSlice, 33);
        auto out = MakeFrame(kW, kH, kStride, kSlice, 34);
        SetFrame(p, *in, *out, faces);
        LogCapture log;
        EXPECT_EQ(Process(h, p), 0) << log.Dump();
        EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"ok", "ok"})) << log.Dump();
    }
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// A GPU that refuses to initialise: Init still succeeds, faces fail before touching the output, and
// in resize mode the upscaling fails without writing either.
TEST_F(Pipeline, GpuThatRefusesToInitialise)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("nogpu", SmallModel());
    struct Row {
        const char *env, *value;
        bool resize;
    };
    const Row rows[] = {{"QUELON_CL_NO_GPU", "1", false}, {"QUELON_CL_VENDOR", "other", false},
                        {"QUELON_CL_NO_GPU", "1", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.env) + "=" + r.value + (r.resize ? ", resize" : ""));
        EnvGuard env(r.env, r.value);
        QuelonParam p = MakeParam(cfg, r.resize);
        QuelonHandle *h = nullptr;
        {
            LogCapture log;
            ASSERT_EQ(Init(&h, p), 0);
            EXPECT_EQ(log.CountAt(6, "facesrGPURGB Init fail!"), 1u) << log.Dump();
        }
        auto in = MakeFrame(240, 120, 256, 124, 17);
        auto out = r.resize ? MakeFrame(480, 240, 496, 240, 18) : MakeFrame(240, 120, 256, 124, 18);
        const std::vector<uint8_t> inRef = Bytes(*in), outRef = Bytes(*out);
        std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
        SetFrame(p, *in, *out, faces);
        {
            LogCapture log;
            EXPECT_EQ(Process(h, p), RC_Error);
            EXPECT_EQ(Outcomes(log, 2), (std::vector<std::string>{"fail", "fail"})) << log.Dump();
            EXPECT_EQ(log.CountAt(6, "quelon:facesrGPURGB GetInit failed!"), 2u) << log.Dump();
        }
        EXPECT_TRUE(Bytes(*out) == outRef);
        EXPECT_TRUE(Bytes(*in) == inRef);
        LogCapture log;
        EXPECT_EQ(QuelonDestroy(&h), 0);
        EXPECT_EQ(log.Count("srGPURGB Destroy"), 0u) << "nothing to de-initialise";
    }
}

// The pool refuses its Nth allocation, for every N of a whole Init/Process/Destroy cycle: no crash, no
// byte outside the face regions changes, every block comes back. The output starts from the same bytes
// each cycle. In resize mode a frame reported as 0 holds the whole upscaling outside the faces, and the
// frame fails exactly when the upscaling or its last face failed.
TEST_F(Pipeline, PoolFailingItsNthAllocation)
{
    const std::string cfg = ConfigDir("failnth", SmallModel());
    for (bool resize : {false, true}) {
        SCOPED_TRACE(resize ? "resize" : "normal");
        auto in = MakeFrame(240, 120, 256, 124, 19);
        const int ow = resize ? 480 : 240, oh = resize ? 240 : 120, os = resize ? 496 : 256;
        const int chromaRow = resize ? oh : 124;
        auto out = resize ? MakeFrame(ow, oh, os, oh, 20) : MakeFrame(ow, oh, os, chromaRow, 20);
        const std::vector<uint8_t> inRef = Bytes(*in), outOrig = Bytes(*out);
        std::vector<uint8_t> upscaled = outOrig;
        if (resize) {
            quelon_test::UpscaleNv12Reference(in->y(), 240, 120, 256, static_cast<size_t>(in->uv() - in->y()),
                                              upscaled.data(), ow, oh, os, static_cast<size_t>(os) * oh);
        }
        std::vector<QuelonFaceInfo> faces = GridFaces(2, 2);
        QuelonParam p = MakeParam(cfg, resize);
        SetFrame(p, *in, *out, faces);
        std::vector<Region> regions;
        for (const QuelonFaceInfo &f : faces) regions.push_back(FaceRegion(p, f, resize));

        // One cycle. In resize mode its result must follow from what failed (the log tells), and unless the
        // upscaling failed the output holds it outside the faces. The upscaling's allocations interleave
        // with the faces' as the threads run, so the sweep may miss them; the test above fails them surely.
        auto cycle = [&](size_t failNth, int32_t *initRc, int32_t *processRc) {
            PoolLeakCheck leak;
            LogCapture log;
            QuelonHandle *h = nullptr;
            std::memcpy(out->y(), outOrig.data(), outOrig.size());
            campool::FailNth(failNth);
            *initRc = Init(&h, p);
            *processRc = h != nullptr ? Process(h, p) : RC_Error;
            if (h != nullptr) {
                EXPECT_EQ(QuelonDestroy(&h), 0);
            }
            campool::ClearFaults();
            if (!resize || *initRc != 0) return;
            const bool upscaleFailed = log.Count("upscaling failed (") > 0;
            const bool lastFaceFailed = Outcome(log, 1) != "ok" && Outcome(log, 1) != "bypass";
            EXPECT_EQ(*processRc, upscaleFailed || lastFaceFailed ? RC_Error : 0) << log.Dump();
            if (!upscaleFailed) {
                EXPECT_EQ(ChangedOutside(*out, upscaled, regions, chromaRow), 0u) << "not the whole upscaling";
            }
        };
        // A clean cycle counts the allocations to go through.
        const size_t before = campool::GetStats().mallocCalls;
        int32_t initRc = 0, processRc = 0;
        cycle(0, &initRc, &processRc);
        ASSERT_EQ(initRc, 0);
        ASSERT_EQ(processRc, 0);
        const size_t calls = campool::GetStats().mallocCalls - before;
        ASSERT_GT(calls, 10u);
        int failedFrames = 0;
        for (size_t n = 1; n <= calls + 2; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n));
            cycle(n, &initRc, &processRc);
            failedFrames += processRc != 0 ? 1 : 0;
            // Normal mode writes nothing outside the faces; a frame reported as done holds the upscaling.
            if (!resize || processRc == 0) {
                EXPECT_EQ(ChangedOutside(*out, upscaled, regions, chromaRow), 0u);
            }
            EXPECT_TRUE(Bytes(*in) == inRef);
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(failedFrames, 0) << "the injected failures never reached a face";
    }
}

// The bypass property with real handles: Init creates nothing, Process touches neither image (and
// answers RC_Error in resize mode); Destroy still releases a handle the library made.
TEST_F(Pipeline, BypassPropertyWithRealHandles)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("bypass", SmallModel());
    QuelonParam normal = MakeParam(cfg, false), resize = MakeParam(cfg, true);
    QuelonHandle *hn = nullptr, *hr = nullptr;
    ASSERT_EQ(Init(&hn, normal), 0);
    ASSERT_EQ(Init(&hr, resize), 0);

    auto in = MakeFrame(240, 120, 256, 124, 21);
    auto out = MakeFrame(240, 120, 256, 124, 22);
    auto outBig = MakeFrame(480, 240, 480, 240, 23);
    std::vector<QuelonFaceInfo> faces = GridFaces(1, 1);
    SetFrame(normal, *in, *out, faces);
    SetFrame(resize, *in, *outBig, faces);
    const std::vector<uint8_t> inRef = Bytes(*in), outRef = Bytes(*out), bigRef = Bytes(*outBig);

    ASSERT_EQ(quelon_host::SetProperty("vendor.quelonalgo.bypass", "1"), 0);
    {
        LogCapture log;
        QuelonHandle *none = nullptr;
        EXPECT_EQ(Init(&none, normal), 0);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(Process(hn, normal), 0);
        EXPECT_EQ(Process(hr, resize), RC_Error);
        EXPECT_EQ(QuelonDestroy(&hn), 0);
        EXPECT_EQ(hn, nullptr) << "a handle the library made is released under the bypass too";
        EXPECT_EQ(log.CountAt(4, "has set property = vendor.quelonalgo.bypass"), 4u) << log.Dump();
        EXPECT_EQ(log.Count("QuelonInit::ResizeMode"), 0u);
        EXPECT_EQ(log.Count("faces need process"), 0u);
        EXPECT_EQ(log.CountAt(6, ""), 0u) << log.Dump();
    }
    EXPECT_TRUE(Bytes(*in) == inRef);
    EXPECT_TRUE(Bytes(*out) == outRef);
    EXPECT_TRUE(Bytes(*outBig) == bigRef);

    quelon_host::ClearProperties();
    EXPECT_EQ(QuelonDestroy(&hr), 0);
}

// The shipped defaults with the real 2x network (256 x 384 in, 512 x 768 out) on one face.
TEST_F(Pipeline, DefaultNetworkRestoresAFace)
{
    PoolLeakCheck leak;
    const std::string cfg = BinaryDir() + "/config";
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(640, 480, 640, 480, 24);
    auto out = MakeFrame(640, 480, 640, 480, 25);
    const std::vector<uint8_t> inRef = Bytes(*in), outRef = Bytes(*out);
    std::vector<QuelonFaceInfo> faces = {campool::FaceRecord(220, 140, 200, 200)};
    SetFrame(p, *in, *out, faces);
    LogCapture log;
    EXPECT_EQ(Process(h, p), 0) << log.Dump();
    EXPECT_EQ(Outcome(log, 0), "ok");
    const Region r = FaceRegion(p, faces[0], false);
    EXPECT_EQ(ChangedOutside(*out, outRef, {r}, 480), 0u);
    EXPECT_GT(ChangedInside(*out, outRef, r), static_cast<size_t>(r.w * r.h / 2));
    // A super-resolution network keeps the brightness: the region stays close to the input's.
    const double shift = MeanLumaShift(*out, inRef, r);
    EXPECT_LT(std::abs(shift), 6.0);
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

}  // namespace
}  // namespace pipeline_test
