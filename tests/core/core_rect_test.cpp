// Face rectangles, the landmark box test, the angle gate and the frame binding of the per-face core.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "api/record_adapters.h"
#include "records/frame_records.h"
#include "campool/campool.h"
#include "campool/records.h"
#include "core/core_test_util.h"
#include "core/quelon_core.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

using core_test::MakeFace;
using core_test::WithLandmarks;
using quelon::QuelonCore;

// NaN makes every ordered comparison false, so the direction of a range check decides its fate:
// the tables below expect a NaN box edge or landmark to be refused, while NaN angles pass the
// angle gate.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Describes an image without padding: the stride equals the width and the chroma rows would follow
// straight after the luma rows. Members not set here are value-initialised, so the image pointers
// stay null; the tests that use this need only the sizes.
QuelonParam Geometry(int w, int h)
{
    QuelonParam p{};
    p.width = w;
    p.height = h;
    p.stride = w;
    p.sliceHeight = h;
    return p;
}

// One box in image pixels with its expected outcome. When rc is not 0 the eight rectangle numbers
// are never compared, so the refused cases fill them with zeros.
struct RectCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold only characters that gtest accepts in names.
    const char *name;
    int imgW, imgH;
    float x1, y1, x2, y2;
    int32_t rc;
    // base start, size; expanded start, size (checked when rc is 0)
    int oriX, oriY, oriW, oriH;
    int x, y, w, h;
    // Matched as a substring of the captured log; nullptr skips the check.
    const char *log;  // a line the case must log
};

class FaceRect : public ::testing::TestWithParam<RectCase> {};

// Runs one box through a fresh core, so no rectangle from an earlier case can satisfy the checks.
// The base rectangle is the aligned face box, and the expanded one is that box with a margin
// around it, cut to the image.
TEST_P(FaceRect, Computes)
{
    const RectCase &c = GetParam();
    // Has to exist before the call under test, since the refusal reasons and the expanded numbers
    // are checked through the log.
    quelon_test::LogCapture logs;
    QuelonParam geo = Geometry(c.imgW, c.imgH);
    std::shared_ptr<QuelonCore> core = quelon::MakeQuelonCore(geo, campool::Allocator(), 0, 0.5f);
    int32_t rc = core->GetFaceRectOriAndExpd(MakeFace(c.x1, c.y1, c.x2, c.y2));
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
        // The quelon:: prefix is required, because a plain FaceRect in this body names the test
        // fixture.
        const quelon::FaceRect &base = core->GetBaseRect();
        const quelon::FaceRect &face = core->GetExpandedRect();
        EXPECT_EQ(base.x, c.oriX);
        EXPECT_EQ(base.y, c.oriY);
        EXPECT_EQ(base.w, c.oriW);
        EXPECT_EQ(base.h, c.oriH);
        EXPECT_EQ(face.x, c.x);
        EXPECT_EQ(face.y, c.y);
        EXPECT_EQ(face.w, c.w);
        EXPECT_EQ(face.h, c.h);
        // Whatever the box, the expanded face lies inside the image with an even start and sizes of 4.
        EXPECT_LE(face.x + face.w, c.imgW);
        EXPECT_LE(face.y + face.h, c.imgH);
        EXPECT_EQ(face.x % 2, 0);
        EXPECT_EQ(face.w % 4, 0);
        EXPECT_EQ(face.h % 4, 0);
    }
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
}

// Shared by the boxes refused without their numbers being logged: inverted, not finite, or too
// large for an int. For instance 3.0e9 exceeds the int32 maximum of 2147483647, and converting
// such a float to int is undefined, so the refusal has to come before any conversion.
const char kBadBox[] = "Brisel: getFaceRect face info is not correct";

// PastRightBorder shows the cutting: the base starts at 502, leaving 640 - 502 = 138 columns, and
// the largest multiple of 4 in that is 136. The expanded start is 502 - 100 = 402, leaving 238,
// which gives 236. The margin of 100 is half of the uncut width of 200, not of 136. The Empty case
// logs its start as 300, while accepted boxes report a start moved to 2 above the truncated edge,
// such as 100.7 to 102.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceRect,
    ::testing::Values(
        RectCase{"WorkedExample", 1000, 800, 100.7f, 50.2f, 300.9f, 250.0f, 0, 102, 52, 200, 200, 2, 2, 400, 348,
                 "processing expand face info: startX=2 startY=2 faceW=400 faceH=348"},
        // Touching the right and lower borders: the raised sizes are cut back to multiples of 4 that fit.
        RectCase{"RightLowerBorder", 1000, 800, 700.0f, 500.0f, 999.0f, 799.0f, 0, 702, 502, 296, 296, 552, 352,
                 448, 448, nullptr},
        RectCase{"PastRightBorder", 640, 480, 500.0f, 100.0f, 700.0f, 300.0f, 0, 502, 102, 136, 200, 402, 2, 236,
                 400, nullptr},
        RectCase{"Empty", 1000, 800, 300.0f, 300.0f, 300.0f, 400.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0,
                 "oriStartX=300 oriStartY=300 oriFaceW=0 oriFaceH=100"},
        RectCase{"Inverted", 1000, 800, 300.0f, 300.0f, 200.0f, 400.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0,
                 kBadBox},
        RectCase{"NegativeStart", 1000, 800, -5.0f, 10.0f, 200.0f, 300.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0,
                 "oriStartX=-5"},
        RectCase{"OutsideImage", 1000, 800, 1200.0f, 100.0f, 1400.0f, 300.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0,
                 "Quelon: getFaceRect face info is not correct, oriFaceW="},
        RectCase{"NaN", 1000, 800, kNaN, 50.0f, 300.0f, 250.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0, kBadBox},
        RectCase{"NaNBottom", 1000, 800, 100.0f, 50.0f, 300.0f, kNaN, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0, kBadBox},
        RectCase{"Infinite", 1000, 800, 100.0f, 50.0f, kInf, 250.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0, kBadBox},
        RectCase{"HugeRight", 1000, 800, 100.0f, 50.0f, 3.0e9f, 250.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0,
                 kBadBox},
        RectCase{"HugeNegative", 1000, 800, -1.0e30f, 50.0f, 300.0f, 250.0f, RC_Error, 0, 0, 0, 0, 0, 0, 0, 0,
                 kBadBox}),
    [](const ::testing::TestParamInfo<RectCase> &info) { return std::string(info.param.name); });

struct LmCase {
    const char *name;
    // Five points in the same pixel coordinates as the face box, not relative to its corner.
    QuelonPoint pts[5];
    bool valid;
    const char *log;
};

class Landmarks : public ::testing::TestWithParam<LmCase> {};

// Each case uses the same face box, from 100 to 200 on both axes, so only the points vary and the
// box area in the overlap ratio is always 10000.
TEST_P(Landmarks, Judges)
{
    const LmCase &c = GetParam();
    quelon_test::LogCapture logs;
    QuelonParam geo = Geometry(1000, 800);
    std::shared_ptr<QuelonCore> core = quelon::MakeQuelonCore(geo, campool::Allocator(), 0, 0.5f);
    QuelonFaceInfo face = WithLandmarks(MakeFace(100.0f, 100.0f, 200.0f, 200.0f), c.pts);
    EXPECT_EQ(core->JudgeLmAndBbox(face), c.valid);
    if (c.log != nullptr) {
        EXPECT_TRUE(logs.Contains(c.log)) << logs.Dump();
    }
}

// The cases cover three separate refusals, told apart by their log lines. A point on or beyond an
// edge is out, so x = 100 fails and 100.001 passes. Points on one line span a box of zero height,
// which is refused as an invalid parameter. Points that are all inside can still fail when their
// bounding box covers too little of the face.
INSTANTIATE_TEST_SUITE_P(
    Cases, Landmarks,
    ::testing::Values(
        LmCase{"Typical", {{130, 140}, {170, 140}, {150, 160}, {135, 180}, {165, 180}}, true, nullptr},
        LmCase{"OnLeftEdge", {{100, 140}, {170, 140}, {150, 160}, {135, 180}, {165, 180}}, false,
               "the face landmark is out of Image!! (100.000000, 140.000000, 170.000000"},
        LmCase{"OnBottomEdge", {{130, 140}, {170, 140}, {150, 160}, {135, 200}, {165, 180}}, false,
               "the face landmark is out of Image!!"},
        LmCase{"JustInside", {{100.001f, 140}, {170, 140}, {150, 160}, {135, 199.99f}, {165, 180}}, true, nullptr},
        LmCase{"OutsideBox", {{130, 140}, {170, 140}, {150, 160}, {135, 180}, {265, 180}}, false,
               "the face landmark is out of Image!!"},
        LmCase{"NaNPoint", {{130, 140}, {170, 140}, {kNaN, 160}, {135, 180}, {165, 180}}, false,
               "the face landmark is out of Image!!"},
        LmCase{"OneLine", {{120, 150}, {140, 150}, {150, 150}, {160, 150}, {180, 150}}, false,
               "Error! the param is invalid!"},
        // Landmark box of 25 x 25 in a 100 x 100 face: IOU 0.0625.
        LmCase{"LowOverlap", {{140, 140}, {165, 140}, {150, 150}, {140, 165}, {165, 165}}, false,
               "the face landmark is not valid!, IOU < 0.1"},
        // 32 x 32: IOU 0.1024 passes.
        LmCase{"JustEnoughOverlap", {{140, 140}, {172, 140}, {150, 150}, {140, 172}, {172, 172}}, true, nullptr}),
    [](const ::testing::TestParamInfo<LmCase> &info) { return std::string(info.param.name); });

// An angle fails only when its magnitude exceeds the limit, so 45 and -45 both pass a yaw limit of
// 45, and -30, 45, 20 passes with all three exactly at their limits.
TEST(JudgeAngles, LimitsAreStrictOnMagnitudes)
{
    quelon_test::LogCapture logs;
    QuelonParam geo = Geometry(1000, 800);
    std::shared_ptr<QuelonCore> core = quelon::MakeQuelonCore(geo, campool::Allocator(), 7, 0.5f);
    // Order is pitch, yaw, roll, as in the cases; swapping two limits would change which cases
    // pass.
    const quelon::QuelonFaceAngle limits{30.0f, 45.0f, 20.0f};
    struct {
        float pitch, yaw, roll;
        bool pass;
    } cases[] = {
        {0, 0, 0, true},        {0, 45, 0, true},     {0, -45, 0, true},   {0, -60, 0, false},
        {30.5f, 0, 0, false},   {0, 0, -20.5f, false}, {kNaN, kNaN, kNaN, true}, {-30, 45, 20, true},
    };
    for (const auto &c : cases) {
        QuelonFaceInfo face = MakeFace(0, 0, 10, 10);
        face.faceAG = {c.pitch, c.yaw, c.roll};
        EXPECT_EQ(core->JudgeAngles(face, limits), c.pass) << c.pitch << " " << c.yaw << " " << c.roll;
    }
    // The line carries the core's index, 7, and the signed angle, although the comparison uses its
    // magnitude.
    EXPECT_TRUE(logs.Contains("quelon:JudgeAngles failed,--index:,7,pitch:,0.000000,yaw:,-60.000000,roll:,0.000000"))
        << logs.Dump();
    // One line for each refused face: yaw -60, pitch 30.5 and roll -20.5. Passing faces, the NaN
    // one included, must log none.
    EXPECT_EQ(logs.Count("JudgeAngles failed"), 3u);
}

// A successful call makes the core point at the caller's planes without copying them, and uses the
// one size argument for both the net width and height.
TEST(FaceSrInputParam, BindsFrameAndRejectsMissingImages)
{
    // Declared first so that it is destroyed last, after the core and both frames have gone.
    quelon_test::PoolLeakCheck leak;
    campool::Nv12Frame in(64, 48, 64, 48);
    campool::Nv12Frame out(64, 48, 64, 48);
    ASSERT_TRUE(in && out);
    QuelonParam p = campool::FrameParam(in, out);
    std::shared_ptr<QuelonCore> core = quelon::MakeQuelonCore(p, p.allocator, 0, 0.5f);
    EXPECT_EQ(quelon::FaceSrInputParam(*core, &p, 0, 0, 1024), 0);
    EXPECT_EQ(core->GetInputFrame().data, in.y());
    EXPECT_EQ(core->GetOutputFrame().data, out.y());
    EXPECT_EQ(core->GetNetFaceW(), 1024);
    EXPECT_EQ(core->GetNetFaceH(), 1024);
    EXPECT_EQ(core->GetInputFrame().width, 64);
    // Chroma begins after the slice height of 48 rows, which here equals the image height.
    EXPECT_EQ(core->GetInputFrame().chromaRow, 48);

    // Started only after the successful call, so the count of 2 below covers just the two
    // refusals.
    quelon_test::LogCapture logs;
    // A net size of 0 is refused with the same code and log line as a missing image, although both
    // images are present.
    EXPECT_EQ(quelon::FaceSrInputParam(*core, &p, 0, 0, 0), RC_NullPointer);
    QuelonParam noOut = p;
    noOut.outImg = nullptr;
    EXPECT_EQ(quelon::FaceSrInputParam(*core, &noOut, 0, 0, 512), RC_NullPointer);
    EXPECT_EQ(logs.Count("FaceSrInputParam fail, yuvImg = "), 2u) << logs.Dump();
}

// The inner scope holds the only reference to the core, so its destructor has run by the time the
// log is read. The capture sits outside that scope to receive the destructor's lines.
TEST(CoreLifetime, LogsConstructionAndMissingMaskTask)
{
    quelon_test::LogCapture logs;
    {
        QuelonParam geo = Geometry(100, 100);
        std::shared_ptr<QuelonCore> core = quelon::MakeQuelonCore(geo, campool::Allocator(), 5, 0.5f);
    }
    EXPECT_TRUE(logs.Contains("QuelonCore 5 Construct"));
    EXPECT_TRUE(logs.Contains("FaceSrCore 5 DeConstruct"));
    // The parameters set no mask task, and the core must report that exactly once over its whole
    // life.
    EXPECT_EQ(logs.CountAt(5, "FaceSrCore 5 wqtGetFusionMsk is nullptr"), 1u) << logs.Dump();
}

}  // namespace
