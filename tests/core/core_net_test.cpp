// Network input and output of a face through the real GPU warp and the host NPU with the test models:
// marks painted at the landmarks land where the alignment matrices send them, there and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "records/frame_records.h"
#include "campool/campool.h"
#include "api/face_steps.h"
#include "api/record_adapters.h"
#include "core/align_matrix.h"
#include "core/fusion_mask.h"
#include "core/quelon_core.h"
#include "diag/debug_flags.h"
#include "diag/dump_file.h"
#include "gpu/quelon_gpu_rgb.h"
#include "npu/npu_model.h"
#include "util/log_capture.h"
#include "util/pool_check.h"
#include "util/no_gpu.h"

namespace {

using quelon::MemPoolUniquePtr;

std::string ModelPath(const char *file)
{
    return std::string(QUELON_CORE_MODEL_DIR) + "/" + file;
}

// Centroid of the pixels whose red byte is above 128, in a window of an RGB image.
bool BrightCentroid(const std::vector<uint8_t> &rgb, int w, int h, float cx, float cy, int radius, float *ox,
                    float *oy)
{
    // The mean position of the bright pixels in a square window of side 2 * radius + 1.
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = static_cast<int>(cy) - radius; y <= static_cast<int>(cy) + radius; ++y) {
        for (int x = static_cast<int>(cx) - radius; x <= static_cast<int>(cx) + radius; ++x) {
            // The window may hang over the image's edge; positions outside are skipped, so they
            // are not read.
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            // A warped mark has blurred rims; cutting at about half of 255 keeps the faint outer
            // pixels from pulling the mean. The index is in pixels, times 3 for the red byte.
            if (rgb[(static_cast<size_t>(y) * w + x) * 3] > 128) {
                sx += x;
                sy += y;
                ++n;
            }
        }
    }
    // Without a bright pixel the mean would divide by zero. The outputs are left as they were, so
    // the caller must look at the result first.
    if (n == 0) return false;
    *ox = static_cast<float>(sx / n);
    *oy = static_cast<float>(sy / n);
    return true;
}

// A black RGB face with a 7 x 7 white mark centred on each landmark.
std::vector<uint8_t> MarkedFace(int w, int h, const QuelonPoint *pts, int count)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0);
    for (int i = 0; i < count; ++i) {
        const int cx = static_cast<int>(std::lround(pts[i].x)), cy = static_cast<int>(std::lround(pts[i].y));
        // The marks are written without a bounds check: a landmark has to lie at least 3 pixels
        // inside the face on each side.
        for (int y = cy - 3; y <= cy + 3; ++y) {
            for (int x = cx - 3; x <= cx + 3; ++x) {
                uint8_t *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = p[1] = p[2] = 255;
            }
        }
    }
    return rgb;
}

void ExpectMarks(const std::vector<uint8_t> &rgb, int w, int h, const QuelonPoint *expected, int count, float tol,
                 const char *stage)
{
    // The search reaches 8 pixels around the expected point, so marks must be far enough apart for
    // one window not to catch two and average them. The ASSERT leaves only this function; the
    // calling test goes on after a missing mark.
    for (int i = 0; i < count; ++i) {
        float x = 0, y = 0;
        ASSERT_TRUE(BrightCentroid(rgb, w, h, expected[i].x, expected[i].y, 8, &x, &y))
            << stage << ": no mark near point " << i << " (" << expected[i].x << ", " << expected[i].y << ")";
        EXPECT_NEAR(x, expected[i].x, tol) << stage << " point " << i;
        EXPECT_NEAR(y, expected[i].y, tol) << stage << " point " << i;
    }
}

// Holds the GPU, a core and helpers for pool matrices and model descriptions. The matrices given
// to the warps lead from a destination pixel to the source pixel it reads, so filling a network
// frame takes a network-to-face matrix and warping back takes its inverse.
class NetInOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        QUELON_SKIP_WITHOUT_GPU();
        gpu_ = std::make_unique<quelon::QuelonGPURGB>(QUELON_KERNEL_DIR, campool::Allocator());
        ASSERT_EQ(gpu_->Init(), 0) << "the host GPU must initialise";
        // Stride and slice height equal width and height, so the frame has no padding.
        geo_.width = 1000;
        geo_.height = 800;
        geo_.stride = 1000;
        geo_.sliceHeight = 800;
        core_ = quelon::MakeQuelonCore(geo_, campool::Allocator(), 0, 0.5f);
    }
    void TearDown() override
    {
        // The core goes before the GPU, and Deinit runs before the GPU object is deleted.
        // googletest calls TearDown even when SetUp ended early through a skip or a failed ASSERT,
        // so gpu_ can be null here.
        core_.reset();
        if (gpu_) gpu_->Deinit();
        gpu_.reset();
    }

    MemPoolUniquePtr<float> Matrix(const float *values = nullptr)
    {
        // GPU warps need their matrix in pool memory; a plain array is refused, as
        // WarpFailuresLeaveTheDestination shows. The result is null when the allocation fails, so
        // callers check it, and without values the nine floats are still to be filled.
        MemPoolUniquePtr<float> m = quelon::MakeMemPoolUniquePtr<float>(9, campool::Allocator(), "test", &param01_);
        if (m && values != nullptr) std::memcpy(m.get(), values, 9 * sizeof(float));
        return m;
    }

    quelon::FaceSrModelInfo ModelInfo(const std::string &path, int inW, int inH, int outW, int outH, int inputs)
    {
        quelon::FaceSrModelInfo info;
        // Only a pointer into path is stored, so the string has to live as long as the description
        // is used. That is why the tests keep the model path in a local variable.
        info.modelName = path.c_str();
        info.inputTensorName = "Placeholder";
        info.input2TensorName = "scale";
        info.output0TensorName = "output";
        info.output1TensorName = "lable";
        // Width comes before height in these dimensions, after the batch of 1 and the 3 channels.
        // The second input and second output hold a single value each.
        const int32_t in[4] = {1, 3, inW, inH}, out[4] = {1, 3, outW, outH}, one[4] = {1, 1, 1, 1};
        std::memcpy(info.inputDims, in, sizeof(in));
        std::memcpy(info.output0Dims, out, sizeof(out));
        std::memcpy(info.input2Dims, one, sizeof(one));
        std::memcpy(info.output1Dims, one, sizeof(one));
        // The rectangular model is described with one input and the square one with two; the
        // output count is the same for both.
        info.inputTensorNum = inputs;
        info.outputTensorNum = 2;
        info.bitwidth = 16;
        info.nnQuantizedStepSize = 1.0f / 32768.0f;
        info.allocator = campool::Allocator();
        return info;
    }

    quelon_test::PoolLeakCheck leak_;
    malloc_param_v1 param01_{0, 1};
    QuelonParam geo_{};
    std::unique_ptr<quelon::QuelonGPURGB> gpu_;
    std::shared_ptr<quelon::QuelonCore> core_;
};

// The rectangular network at its default size: face -> 256 x 384 input, face -> 512 x 768 output frame,
// network run, and the output warped back onto the face.
TEST_F(NetInOut, RectangularMarksLandWhereTheMatricesSay)
{
    const int faceW = 400, faceH = 480;
    // Landmarks: the template scaled by 0.6 and moved by (50, 60), in expanded-face coordinates.
    QuelonPoint lm[5];
    for (int i = 0; i < 5; ++i) {
        // The landmarks are an exact scaled and shifted copy of the template, so the alignment can
        // meet them without a residue and the expected positions below follow by simple
        // arithmetic.
        lm[i] = {quelon::kFaceTemplate512[i].x * 0.6f + 50.0f, quelon::kFaceTemplate512[i].y * 0.6f + 60.0f};
    }
    const QuelonFaceLandmarks landmarks{lm[0], lm[1], lm[2], lm[3], lm[4]};
    const std::vector<uint8_t> face = MarkedFace(faceW, faceH, lm, 5);
    core_->SetExpandedRect(quelon::FaceRect{0, 0, faceW, faceH});
    core_->SetDstFaceSize();
    core_->SetNetFaceSize(256, 384);

    MemPoolUniquePtr<float> toIn = Matrix(), toOut = Matrix(), toOutInv = Matrix();
    ASSERT_TRUE(toIn && toOut && toOutInv);
    // The last argument picks the frame: 0 gives the matrix for the 256 x 384 input, 1 the one for
    // the 512 x 768 output. Both lead from the frame to the face, so the output one is inverted
    // for the way back.
    ASSERT_EQ(core_->GetWarpMatix(toIn.get(), landmarks, quelon::kFaceNetType, 1, 0), 0);
    ASSERT_EQ(core_->GetWarpMatix(toOut.get(), landmarks, quelon::kFaceNetType, 1, 1), 0);
    ASSERT_EQ(quelon::DoInvert3x3Float(toOutInv.get(), toOut.get()), 0);

    QuelonPoint inPts[5], outPts[5];
    for (int i = 0; i < 5; ++i) {
        // The template is made for 512 x 512. Halved it fills 256 x 256, and centring that in 384
        // rows adds 64 rows above.
        inPts[i] = {quelon::kFaceTemplate512[i].x * 0.5f, quelon::kFaceTemplate512[i].y * 0.5f + 64.0f};
        // At full size the same centring in 768 rows adds 128.
        outPts[i] = {quelon::kFaceTemplate512[i].x, quelon::kFaceTemplate512[i].y + 128.0f};
    }

    std::vector<uint8_t> netIn(256 * 384 * 3, 0x5A);
    ASSERT_EQ(core_->GetSrNetInRGB(netIn.data(), face.data(), toIn.get(), gpu_.get(), 4, 0, nullptr, netIn.size()), 0);
    ExpectMarks(netIn, 256, 384, inPts, 5, 1.0f, "network input");

    std::vector<uint8_t> netOut(512 * 768 * 3, 0x5A);
    // The flag of 1 before the null pointer doubles the configured 256 x 384 for this call, so the
    // buffer must hold 512 * 768 * 3 bytes.
    ASSERT_EQ(core_->GetSrNetInRGB(netOut.data(), face.data(), toOut.get(), gpu_.get(), 4, 1, nullptr, netOut.size()),
              0);
    ExpectMarks(netOut, 512, 768, outPts, 5, 1.0f, "output frame before the run");
    EXPECT_EQ(core_->GetNetFaceW(), 256) << "the doubling is for one call only";

    const std::string model = ModelPath("test_rect_face_256x384.onnx");
    quelon::FaceSrModelInfo info = ModelInfo(model, 256, 384, 512, 768, 1);
    quelon::NpuModelHandle *npu = nullptr;
    ASSERT_EQ(quelon::HandleCreateNPU(&npu, model.c_str(), info, true), 0);
    quelon::FaceSrFaceFusionInfos fusion{0, 0, 0, 1.0f, 1, 512, 768};
    std::vector<int8_t> diff(512 * 768 * 3);
    // Wipes the marks that the warp just left, so the ones found after the run can come only from
    // the network.
    std::fill(netOut.begin(), netOut.end(), 0x5A);
    ASSERT_EQ(core_->GetSrRecNetProcessOutputRGB(npu, netOut.data(), netIn.data(), diff.data(), info, fusion, nullptr,
                                                 1.0f, 0, netIn.size(), netOut.size()),
              0);
    EXPECT_EQ(quelon::HandleDestroyNPU(npu), 0);
    // The test network doubles with nearest neighbours: a block's centre moves by half a pixel.
    ExpectMarks(netOut, 512, 768, outPts, 5, 1.0f, "network output");

    // While dumping, the whole face is warped back.
    std::vector<uint8_t> whole(static_cast<size_t>(faceW) * faceH * 3, 0x5A);
    // The warp back wants a handle that is not null; the address of a plain int is enough for that
    // here.
    int dummyHandle = 0;
    core_->SetDumpInfo(true, "net_io_test_");
    ASSERT_EQ(core_->GetSrNetUnwarpOutputRGB(&dummyHandle, whole.data(), netOut.data(), toOutInv.get(), info,
                                             gpu_.get(), 4, netOut.size()),
              0);
    core_->SetDumpInfo(false, "");
    ExpectMarks(whole, faceW, faceH, lm, 5, 1.5f, "back on the face");
    // Face pixels that map outside the network frame get a defined value, the frame's edge, not the buffer's
    // old bytes: the face's corner maps left of the frame here, so it takes the frame's left column there.
    const float *inv = toOutInv.get();
    // The expected value below reads the frame's column 0, which holds only if the corner maps to
    // the left of it. With x = (0 - 50) / 0.6 it lands near -83.
    ASSERT_LT(inv[2], 0.0f);
    // The row is clamped to the frame's 768 rows. Here it is (0 - 60) / 0.6 + 128, about 28, so
    // the clamp changes nothing, but the expected value stays valid for other landmarks.
    const double sy = std::min(std::max(static_cast<double>(inv[5]), 0.0), 767.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, 767);
    for (int c = 0; c < 3; ++c) {
        const double top = netOut[static_cast<size_t>(y0) * 512 * 3 + c];
        const double bottom = netOut[static_cast<size_t>(y1) * 512 * 3 + c];
        // x is clamped to a column, so only the two rows around sy are mixed, in proportion to the
        // fraction sy - y0, and the result is rounded to the nearest byte.
        EXPECT_EQ(whole[c], std::lround(top + (sy - y0) * (bottom - top))) << "channel " << c;
    }
    // Otherwise only the box where the mask can be nonzero, and the output blur's pixel around it, is warped:
    // it is the whole warp's there; the rest of the face is 0.
    std::vector<uint8_t> back(whole.size(), 0x5A);
    // The same call with dumping switched off, which is what selects the smaller warp.
    ASSERT_EQ(core_->GetSrNetUnwarpOutputRGB(&dummyHandle, back.data(), netOut.data(), toOutInv.get(), info,
                                             gpu_.get(), 4, netOut.size()),
              0);
    const quelon::PixelRect box =
        quelon::FusionMaskBounds(toOutInv.get(), quelon::AnyFusionDesignBounds(512, 768), faceW, faceH, 2);
    ASSERT_FALSE(box.empty());
    EXPECT_LT(static_cast<int64_t>(box.x1 - box.x0) * (box.y1 - box.y0), int64_t{faceW} * faceH)
        << "the network frame shows less than the face";
    for (int y = 0; y < faceH; ++y) {
        for (int x = 0; x < faceW; ++x) {
            const size_t i = (static_cast<size_t>(y) * faceW + x) * 3;
            const bool in = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
            for (int c = 0; c < 3; ++c) {
                // The buffer started at 0x5A, so a 0 outside the box was written by the call and
                // is not left over.
                ASSERT_EQ(back[i + c], in ? whole[i + c] : 0) << x << "," << y << " channel " << c;
            }
        }
    }
}

// The large frame is the rectangular run's output buffer: the face goes into it only when a run finds no face,
// which leaves the buffer as it was, and the buffer then holds what the warp before the run would have left.
TEST_F(NetInOut, LargeFrameWarpWaitsForARunWithoutAFace)
{
    const int faceW = 400, faceH = 480;
    QuelonPoint lm[5];
    for (int i = 0; i < 5; ++i) {
        lm[i] = {quelon::kFaceTemplate512[i].x * 0.6f + 50.0f, quelon::kFaceTemplate512[i].y * 0.6f + 60.0f};
    }
    const QuelonFaceLandmarks landmarks{lm[0], lm[1], lm[2], lm[3], lm[4]};
    const std::vector<uint8_t> face = MarkedFace(faceW, faceH, lm, 5);
    core_->SetExpandedRect(quelon::FaceRect{0, 0, faceW, faceH});
    core_->SetDstFaceSize();
    // The core takes ownership of the input matrix. NetInput is later handed only the output
    // matrix, so the core has to hold this one by then.
    core_->SetHomography(Matrix());
    MemPoolUniquePtr<float> toOut = Matrix();
    ASSERT_TRUE(core_->GetHomography() != nullptr && toOut);
    ASSERT_EQ(core_->GetWarpMatix(core_->GetHomography(), landmarks, quelon::kFaceNetType, 1, 0), 0);
    ASSERT_EQ(core_->GetWarpMatix(toOut.get(), landmarks, quelon::kFaceNetType, 1, 1), 0);
    // These byte counts are also the lengths of the copies taken from the pool buffers below, so
    // they must match width * height * 3.
    quelon::NetBufferSizes nb;
    nb.inW = 256;
    nb.inH = 384;
    nb.outW = 512;
    nb.outH = 768;
    nb.inBytes = 256 * 384 * 3;
    nb.outBytes = 512 * 768 * 3;
    core_->SetNetFaceSize(256, 384);
    std::vector<uint8_t> warped(nb.outBytes, 0);
    // The reference: the face warped directly into a large frame, as the deferred warp has to
    // leave it.
    ASSERT_EQ(core_->GetSrNetInRGB(warped.data(), face.data(), toOut.get(), gpu_.get(), 4, 1, nullptr, nb.outBytes), 0);
    const quelon::FaceSrFaceFusionInfos fusion{0, 0, 0, 1.0f, 1, 512, 768};
    for (const char *file : {"test_rect_face_256x384.onnx", "test_rect_noface_256x384.onnx"}) {
        SCOPED_TRACE(file);
        // The file name decides which outcome is expected: a model with "noface" in its name
        // reports no face.
        const bool findsFace = std::string(file).find("noface") == std::string::npos;
        const std::string model = ModelPath(file);
        quelon::FaceSrModelInfo info = ModelInfo(model, 256, 384, 512, 768, 1);
        quelon::NpuModelHandle *npu = nullptr;
        ASSERT_EQ(quelon::HandleCreateNPU(&npu, model.c_str(), info, true), 0);
        quelon::NetFrames frames;
        // A new capture in each round, so the counts below belong to one model.
        quelon_test::LogCapture log;
        ASSERT_EQ(quelon::NetInput(*core_, gpu_.get(), campool::Allocator(), nb, true, face.data(), toOut.get(),
                                   &frames),
                  0);
        // The large frame's line is logged at this point although its warp is still to come, so
        // the log reads as if both warps had been done here.
        EXPECT_EQ(log.Count("QuelonCore::GetSrNetInRGB faceInfo: srNetW=512, srNetH=768"), 1u) << log.Dump();
        EXPECT_TRUE(frames.largeFramePending);
        // What the pool left there, which no warp has touched yet.
        const std::vector<uint8_t> untouched(frames.recNetOut.get(), frames.recNetOut.get() + nb.outBytes);
        // If the pool's old bytes happened to equal the warped frame, the checks below could not
        // tell a deferred warp from an early one.
        EXPECT_NE(untouched, warped);
        std::mutex npuLock;
        ASSERT_EQ(quelon::RunNetwork(*core_, campool::Allocator(), npuLock, npu, info, nb, fusion, 1.0f, &frames), 0);
        EXPECT_EQ(frames.runWroteOutput, findsFace);
        const std::vector<uint8_t> afterRun(frames.recNetOut.get(), frames.recNetOut.get() + nb.outBytes);
        if (!findsFace) {
            EXPECT_TRUE(afterRun == untouched) << "a run without a face writes nothing";
        }
        // With a face found, this only clears the pending flag and must not overwrite the
        // network's output; without one, it does the postponed warp.
        ASSERT_EQ(quelon::CompleteLargeFrame(*core_, gpu_.get(), face.data(), toOut.get(), &frames), 0);
        EXPECT_FALSE(frames.largeFramePending);
        const std::vector<uint8_t> result(frames.recNetOut.get(), frames.recNetOut.get() + nb.outBytes);
        EXPECT_TRUE(result == (findsFace ? afterRun : warped));
        // Two lines in total, one for the input and one for the large frame.
        EXPECT_EQ(log.Count("QuelonCore::GetSrNetInRGB faceInfo"), 2u) << "the deferred warp logs no second line";
        // Assigning an empty object returns this round's pool buffers before the next round takes
        // its own.
        frames = quelon::NetFrames();
        EXPECT_EQ(quelon::HandleDestroyNPU(npu), 0);
    }
    // Gives the matrix set at the start back to the pool.
    core_->SetHomography(nullptr);
}

// A face crop smaller than what the network frame shows of it: the frame's parts beyond the crop repeat the
// crop's edge. Black there would reach the restored face's edge, where the mask still lets some of it through.
TEST_F(NetInOut, NetworkFrameBeyondTheCropRepeatsItsEdge)
{
    const int faceW = 120, faceH = 150;
    // The template scaled so that the landmarks span far less of the crop than the template frame does.
    QuelonPoint lm[5];
    for (int i = 0; i < 5; ++i) {
        // An input pixel maps to x = 0.6 * column - 20 and y = 0.6 * row - 68.4. The 256 x 384
        // frame then spans about -20 to 133 by -68 to 161 of a crop of 120 x 150, so it reaches
        // beyond all four sides.
        lm[i] = {quelon::kFaceTemplate512[i].x * 0.3f - 20.0f, quelon::kFaceTemplate512[i].y * 0.3f - 30.0f};
    }
    const QuelonFaceLandmarks landmarks{lm[0], lm[1], lm[2], lm[3], lm[4]};
    std::vector<uint8_t> face(static_cast<size_t>(faceW) * faceH * 3);
    for (size_t i = 0; i < face.size(); i += 3) {
        // With one colour everywhere, both interpolation and a repeated edge give exactly that
        // colour, so a pixel that differs was filled from outside the crop.
        face[i] = 90;
        face[i + 1] = 140;
        face[i + 2] = 200;
    }
    core_->SetExpandedRect(quelon::FaceRect{0, 0, faceW, faceH});
    core_->SetDstFaceSize();
    core_->SetNetFaceSize(256, 384);
    MemPoolUniquePtr<float> toIn = Matrix();
    ASSERT_TRUE(toIn);
    ASSERT_EQ(core_->GetWarpMatix(toIn.get(), landmarks, quelon::kFaceNetType, 1, 0), 0);
    // The frame's corner maps outside the crop, so the case shows the fault.
    const float *m = toIn.get();
    // Guards the test itself: if the frame stayed inside the crop at this corner, the colour check
    // would prove less.
    ASSERT_TRUE(m[2] < 0.0f || m[5] < 0.0f) << m[2] << " " << m[5];

    std::vector<uint8_t> netIn(256 * 384 * 3, 0x5A);
    ASSERT_EQ(core_->GetSrNetInRGB(netIn.data(), face.data(), toIn.get(), gpu_.get(), 4, 0, nullptr, netIn.size()), 0);
    size_t other = 0;
    for (size_t i = 0; i < netIn.size(); i += 3) {
        // The three comparisons are joined before the ?: applies, so a pixel counts once however
        // many channels differ.
        other += netIn[i] != 90 || netIn[i + 1] != 140 || netIn[i + 2] != 200 ? 1 : 0;
    }
    EXPECT_EQ(other, 0u) << "network input pixels that are not the face's colour";
}

// The square network (test model 32 x 32): a face of 64 x 64 halved into the input and doubled back.
TEST_F(NetInOut, SquareNetworkRoundTrip)
{
    const int faceW = 64, faceH = 64;
    const QuelonPoint marks[2] = {{16, 20}, {40, 44}};
    const std::vector<uint8_t> face = MarkedFace(faceW, faceH, marks, 2);
    core_->SetExpandedRect(quelon::FaceRect{0, 0, faceW, faceH});
    core_->SetDstFaceSize();
    core_->SetNetFaceSize(32, 32);
    // The names tell the effect on the image, not the entries: an input pixel (8, 10) reads face
    // pixel (16, 20), which halves the picture, and the 0.5 entries read (8, 10) for (16, 20) and
    // double it again.
    const float half[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1}, twice[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1};
    MemPoolUniquePtr<float> toIn = Matrix(half), back = Matrix(twice);
    ASSERT_TRUE(toIn && back);

    std::vector<uint8_t> netIn(32 * 32 * 3);
    ASSERT_EQ(core_->GetSrNetInRGB(netIn.data(), face.data(), toIn.get(), gpu_.get(), 4, 0, nullptr, netIn.size()), 0);
    const QuelonPoint inPts[2] = {{8, 10}, {20, 22}};
    ExpectMarks(netIn, 32, 32, inPts, 2, 1.0f, "network input");

    const std::string model = ModelPath("test_square_face.onnx");
    // Input and output are both 32 x 32 here, so the marks are expected at the same points before
    // and after the run.
    quelon::FaceSrModelInfo info = ModelInfo(model, 32, 32, 32, 32, 2);
    quelon::NpuModelHandle *npu = nullptr;
    ASSERT_EQ(quelon::HandleCreateNPU(&npu, model.c_str(), info, false), 0);
    std::vector<uint8_t> netOut(32 * 32 * 3, 0x5A);
    std::vector<int8_t> diff(32 * 32 * 3);
    ASSERT_EQ(core_->GetSrNetProcessOutputRGB(npu, netOut.data(), netIn.data(), diff.data(), info, nullptr, 0, 1.0f,
                                              netIn.size(), netOut.size()),
              0);
    EXPECT_EQ(quelon::HandleDestroyNPU(npu), 0);
    ExpectMarks(netOut, 32, 32, inPts, 2, 1.0f, "network output");

    std::vector<uint8_t> restored(static_cast<size_t>(faceW) * faceH * 3);
    int dummyHandle = 0;
    ASSERT_EQ(core_->GetSrNetUnwarpOutputRGB(&dummyHandle, restored.data(), netOut.data(), back.get(), info,
                                             gpu_.get(), 4, netOut.size()),
              0);
    // After halving and doubling, the marks should be back where they were painted, within one
    // pixel.
    ExpectMarks(restored, faceW, faceH, marks, 2, 1.0f, "back on the face");
}

TEST_F(NetInOut, WarpFailuresLeaveTheDestination)
{
    quelon_test::LogCapture logs;
    core_->SetExpandedRect(quelon::FaceRect{0, 0, 16, 16});
    core_->SetDstFaceSize();
    core_->SetNetFaceSize(16, 16);
    // A 16 x 16 RGB face takes 768 bytes. The 0x5A filling of the destination is compared again
    // after the failures to show that they wrote nothing.
    std::vector<uint8_t> face(16 * 16 * 3, 9), out(16 * 16 * 3, 0x5A);
    MemPoolUniquePtr<float> m = Matrix();
    ASSERT_TRUE(m);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(m.get(), id, sizeof(id));

    // The matrix and buffers are valid, so the missing GPU alone causes this refusal.
    EXPECT_EQ(core_->GetSrNetInRGB(out.data(), face.data(), m.get(), nullptr, 4, 0, nullptr, out.size()),
              RC_NullPointer);
    EXPECT_TRUE(logs.Contains("Please check the input pointer"));

    // A matrix outside pool memory has no camera buffer: the GPU refuses it.
    float heapMatrix[9];
    // The same identity values as in the pool matrix, so the refusal depends on where the matrix
    // lies and not on its content.
    std::memcpy(heapMatrix, id, sizeof(id));
    EXPECT_EQ(core_->GetSrNetInRGB(out.data(), face.data(), heapMatrix, gpu_.get(), 4, 0, nullptr, out.size()),
              RC_Error);
    EXPECT_TRUE(logs.Contains("GetSrNetIn:faceSrGPU.Process fail, retSr = ")) << logs.Dump();
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));

    // Lets the first pool allocation pass and fails the second, so the first one has to be
    // released on the way out.
    campool::FailNth(2);
    EXPECT_EQ(core_->GetSrNetInRGB(out.data(), face.data(), m.get(), gpu_.get(), 4, 0, nullptr, out.size()),
              RC_NullPointer);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: srcUptr or dstUptr malloc buffer failed!"));

    // The warp helper is called directly with its first allocation failing; its message differs
    // from the one above, so the two exits can be told apart in a log.
    campool::FailNth(1);
    EXPECT_EQ(core_->WarpRgbDstWhU8RGB(out.data(), face.data(), 16, 16, 16, 16, m.get(), false, gpu_.get()),
              RC_NullPointer);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: WarpRgbDstWhU8 srcUptr or dstUptr malloc buffer failed!"));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));

    quelon::FaceSrModelInfo info = ModelInfo("", 16, 16, 16, 16, 2);
    EXPECT_EQ(
        core_->GetSrNetUnwarpOutputRGB(nullptr, out.data(), face.data(), m.get(), info, gpu_.get(), 4, face.size()),
        RC_NullPointer);
    EXPECT_TRUE(logs.Contains("nullptr! handle = (nil), srOutInvWarp = ")) << logs.Dump();
    EXPECT_EQ(core_->GetSrNetProcessOutputRGB(nullptr, out.data(), face.data(), nullptr, info, nullptr, 0, 1.0f,
                                              face.size(), out.size()),
              RC_NullPointer);

    // A network frame larger than the buffer that holds it: refused before the GPU reads or writes a byte.
    int dummyHandle = 0;
    // One byte short of the 768 needed, the smallest shortage that must be refused. The network
    // frame is the source here, so the point is not to read past its end.
    EXPECT_EQ(core_->GetSrNetUnwarpOutputRGB(&dummyHandle, out.data(), face.data(), m.get(), info, gpu_.get(), 4,
                                             face.size() - 1),
              RC_Error);
    EXPECT_TRUE(logs.Contains("quelon: network output 16x16 needs 768 bytes, its buffer holds 767")) << logs.Dump();
    // The flag of 1 doubles 16 x 16 to 32 x 32, which needs 3072 bytes. The frame is now the
    // destination, so the refusal prevents writing past its end.
    EXPECT_EQ(core_->GetSrNetInRGB(out.data(), face.data(), m.get(), gpu_.get(), 4, 1, nullptr, out.size()), RC_Error);
    EXPECT_TRUE(logs.Contains("quelon: network frame 32x32 needs 3072 bytes, its buffer holds 768")) << logs.Dump();
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));
}

// With dumps on, a failed run still writes its output dump, but of a cleared buffer, not stale bytes.
TEST_F(NetInOut, FailedRunDumpsAClearedOutput)
{
    // The process id gives each run its own directory, and the trailing slash makes the dump
    // prefix a folder and not the start of a file name.
    const std::string sub = "core_net_test_" + std::to_string(getpid()) + "/";
    const std::string dir = std::string(quelon::DumpDir()) + sub;
    std::filesystem::create_directories(dir);
    core_->SetDumpInfo(true, sub);  // prefix sub + "face_0_"

    const std::string model = ModelPath("test_square_face.onnx");
    quelon::FaceSrModelInfo info = ModelInfo(model, 32, 32, 32, 32, 2);
    quelon::NpuModelHandle *npu = nullptr;
    ASSERT_EQ(quelon::HandleCreateNPU(&npu, model.c_str(), info, false), 0);
    // Changed after the model was created, so creation succeeds and the failure falls in the run
    // itself.
    info.encodingRange = 0.001f;  // the run refuses this encoding
    // Input, output filling and the expected cleared dump have three different values (77, 0x5A
    // and 0), so the file's bytes show which buffer was written and in what state.
    std::vector<uint8_t> in(32 * 32 * 3, 77), out(32 * 32 * 3, 0x5A);
    std::vector<int8_t> diff(32 * 32 * 3);
    quelon_test::LogCapture logs;
    EXPECT_EQ(core_->GetSrNetProcessOutputRGB(npu, out.data(), in.data(), diff.data(), info, nullptr, 0, 1.0f,
                                              in.size(), out.size()),
              RC_Error);
    EXPECT_TRUE(logs.Contains("HandleProcessNPU fail!"));
    EXPECT_EQ(quelon::HandleDestroyNPU(npu), 0);

    std::ifstream f(dir + "face_0_Dravik_03saveNetImgOutput_width_32_height_32.nv12", std::ios::binary);
    std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size is part of this check: a missing file would read as an empty vector and fail.
    EXPECT_EQ(dumped, std::vector<uint8_t>(32 * 32 * 3, 0));
    std::ifstream fin(dir + "face_0_Dravik_02saveNetImgInput_width_32_height_32.nv12", std::ios::binary);
    std::vector<uint8_t> dumpedIn((std::istreambuf_iterator<char>(fin)), std::istreambuf_iterator<char>());
    // The input is dumped unchanged even though the run fails, so a failed run can be examined
    // from its files.
    EXPECT_EQ(dumpedIn, in);
    std::filesystem::remove_all(dir);
}

}  // namespace
