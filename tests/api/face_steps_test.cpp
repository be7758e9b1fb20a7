// Steps of the one-face pipeline on their own: the blur gate's region and score file, and the fusion mask's
// record and matrix in both modes, which a whole frame shows only through the finished picture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/face_steps.h"
#include "api/record_adapters.h"
#include "campool/campool.h"
#include "campool/records.h"
#include "core/quelon_core.h"
#include "diag/dump_file.h"
#include "framework/wqt_session.h"
#include "imgproc/blur_detection.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The gate hands the kernel the base rectangle's corner with the expanded size, cut to the frame, and writes the
// kernel's score with "%g " over whatever the file held.
TEST(BlurGate, CutsTheRegionToTheFrameAndDumpsTheScore)
{
    quelon_test::PoolLeakCheck leak;
    constexpr int kW = 320, kH = 240;
    campool::Nv12Frame in(kW, kH, kW, kH), out(kW, kH, kW, kH);
    ASSERT_TRUE(in && out);
    std::mt19937 rng(7);
    for (int i = 0; i < kW * kH; ++i) in.y()[i] = static_cast<uint8_t>(rng());
    QuelonParam p = campool::FrameParam(in, out);
    std::shared_ptr<quelon::QuelonCore> core = quelon::MakeQuelonCore(p, campool::Allocator(), 3, 0.5f);
    ASSERT_EQ(quelon::FaceSrInputParam(*core, &p, 0, 0, 512), 0);
    // Near the right edge: from the base corner the expanded width runs past the frame.
    ASSERT_EQ(core->GetFaceRectOriAndExpd(campool::FaceRecord(220, 60, 80, 80)), 0);
    const quelon::FaceRect base = core->GetBaseRect();
    const quelon::FaceRect expanded = core->GetExpandedRect();
    ASSERT_GT(base.x + expanded.w, kW);

    const std::string dir = std::string(quelon::DumpDir()) + "face_steps_test_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "nrss.txt";
    std::ofstream(path) << "an older and much longer content";

    quelon::FaceSrFaceBlurringInfos blurring{};
    blurring.srFaceBlurringThresh = 0.0f;
    blurring.resizedFaceSize = 250;
    quelon_test::LogCapture log;
    EXPECT_EQ(quelon::BlurGate(*core, p, campool::Allocator(), blurring, 3, &path), 0) << log.Dump();
    EXPECT_EQ(log.Count("cut to the image"), 0u) << "the gate's region must already lie inside the frame";

    float want = -1.0f;
    quelon::ImageBlurringDetection(quelon::ImagePlane{in.y(), kW, kH, kW}, campool::Allocator(), base.x, base.y,
                                   kW - base.x, std::min(expanded.h, kH - base.y), 250, false, 0.0f, &want);
    ASSERT_GT(want, 0.0f);
    char text[32];
    std::snprintf(text, sizeof(text), "%g ", static_cast<double>(want));
    EXPECT_EQ(ReadText(path), text);

    // A flat face scores 0, written as a float stream writes it; at or below the threshold the face is skipped.
    std::fill(in.y(), in.y() + kW * kH, 90);
    EXPECT_EQ(quelon::BlurGate(*core, p, campool::Allocator(), blurring, 3, &path), 1);
    EXPECT_EQ(ReadText(path), "0 ");
    // Without a path nothing is written.
    std::filesystem::remove(path);
    EXPECT_EQ(quelon::BlurGate(*core, p, campool::Allocator(), blurring, 3, nullptr), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(log.CountAt(6, ""), 0u) << log.Dump();
    std::filesystem::remove_all(dir);
}

// The mask step sizes the mask for the output face and, in resize mode only, rescales a, b, d and e of the
// inverse homography it is given, in place, since the unwarp reads the same matrix afterwards.
TEST(StartFusionMask, SizesTheMaskAndScalesTheInverseInResizeMode)
{
    ASSERT_EQ(quelon::InitWQTSession("face_steps_test"), 0);
    const float kInverse[9] = {2, 4, 6, 8, 10, 12, 0, 0, 1};
    struct Case {
        int32_t resizeMode;
        float expect[9];
        int32_t maskW, maskH;
    };
    for (const Case &c :
         {Case{0, {2, 4, 6, 8, 10, 12, 0, 0, 1}, 40, 24}, Case{1, {1, 2, 6, 4, 5, 12, 0, 0, 1}, 80, 48}}) {
        SCOPED_TRACE("resize mode " + std::to_string(c.resizeMode));
        quelon_test::PoolLeakCheck leak;
        quelon::QuelonCore core(campool::Allocator(), 0, 0.5f);
        core.SetResizeMode(c.resizeMode);
        core.SetExpandedRect(quelon::FaceRect{0, 0, 40, 24});
        core.SetDstFaceSize();
        quelon::FaceSizes sizes;
        sizes.faceW = 40;
        sizes.faceH = 24;
        sizes.dstW = core.GetDstFaceW();
        sizes.dstH = core.GetDstFaceH();
        sizes.sizeScale = sizes.dstW / sizes.faceW;
        sizes.facePixels = 40 * 24;
        sizes.dstPixels = static_cast<size_t>(sizes.dstW) * static_cast<size_t>(sizes.dstH);
        quelon::NetBufferSizes nb;
        nb.outW = 512;
        nb.outH = 768;
        const quelon::FaceSrFaceFusionInfos fusion{0, 0, 0, 1.0f, 1, 512, 768};
        quelon::MemPoolUniquePtr<float> inverse =
            quelon::MakeMemPoolUniquePtr<float>(9, campool::Allocator(), "test", nullptr);
        ASSERT_TRUE(inverse);
        std::copy(kInverse, kInverse + 9, inverse.get());
        const long before = leak.BytesDelta();
        {
            quelon::FusionMaskJob job;
            ASSERT_EQ(quelon::StartFusionMask(core, campool::Allocator(), sizes, nb, fusion, inverse.get(), &job), 0);
            EXPECT_EQ(job.Wait(), 0);
            EXPECT_EQ(job.param.mask, core.GetFusionMask());
            EXPECT_EQ(job.param.homgraphy, inverse.get());
            EXPECT_EQ(job.param.srNetW, 512);
            EXPECT_EQ(job.param.srNetH, 768);
            EXPECT_EQ(job.param.faceW, c.maskW);
            EXPECT_EQ(job.param.faceH, c.maskH);
            EXPECT_EQ(job.param.srRectangularControl, 1);
            EXPECT_EQ(core.GetFusionMaskTask(), job.task);
        }
        EXPECT_EQ(std::vector<float>(inverse.get(), inverse.get() + 9), std::vector<float>(c.expect, c.expect + 9));
        // What stays taken is the core's mask, one byte per output-face pixel.
        EXPECT_EQ(leak.BytesDelta() - before, static_cast<long>(c.maskW * c.maskH));
        inverse.reset();
        core.SetFusionMask(nullptr);
    }
    quelon::UninitWQTSession();
}

}  // namespace
