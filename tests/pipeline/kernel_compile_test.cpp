// The GPU kernels are compiled at Init only: a frame whose faces come in ten widths (ten warp sizes each way)
// and, in resize mode, the frame upscaling build no program and launch no kernel in a work-group shape the
// host OpenCL has not compiled yet.
#include "pipeline_fixture.h"

#include "util/cl_counts.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;

class KernelCompile : public PipelineTest {};

TEST_F(KernelCompile, FacesOfTenWidthsCompileNothingAfterInit)
{
    const std::string cfg = ConfigDir("compile", SmallModel());
    for (bool resize : {false, true}) {
        SCOPED_TRACE(resize ? "resize" : "normal");
        const int w = 1200, h = 800;
        auto in = MakeFrame(w, h, w, h, 3);
        auto out = resize ? MakeFrame(2 * w, 2 * h, 2 * w, 2 * h, 4) : MakeFrame(w, h, w, h, 4);
        std::vector<QuelonFaceInfo> faces;
        for (int i = 0; i < 10; ++i) {
            const float side = 60.0f + 17.0f * i;  // 60 ... 213: every face its own width
            faces.push_back(campool::FaceRecord(20.0f + 230.0f * (i % 5), 40.0f + 380.0f * (i / 5), side, side * 1.1f));
        }
        QuelonParam p = MakeParam(cfg, resize);
        SetFrame(p, *in, *out, faces);
        QuelonHandle *handle = nullptr;
        ASSERT_EQ(QuelonInit(&handle, &p, sizeof(p)), 0);
        QuelonClCounts afterInit{}, afterFrames{};
        ASSERT_TRUE(quelon_test::ReadClCounts(&afterInit));
        // Init ran every kernel once in its shape.
        EXPECT_GE(afterInit.workGroupBuilds, 3);
        LogCapture log;
        for (int frame = 0; frame < 2; ++frame) EXPECT_EQ(QuelonProcess(handle, &p, sizeof(p)), 0);
        ASSERT_TRUE(quelon_test::ReadClCounts(&afterFrames));
        EXPECT_EQ(Outcomes(log, 10), std::vector<std::string>(10, "ok")) << log.Dump();
        EXPECT_EQ(afterFrames.programBuilds, afterInit.programBuilds);
        EXPECT_EQ(afterFrames.workGroupBuilds, afterInit.workGroupBuilds);
        EXPECT_EQ(QuelonDestroy(&handle), 0);
    }
}

}  // namespace
}  // namespace pipeline_test
