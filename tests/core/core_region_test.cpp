// Face crops out of padded NV12 pool frames and the write-back: exact bytes, nothing outside the region.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/record_adapters.h"
#include "campool/campool.h"
#include "campool/records.h"
#include "core/color_convert.h"
#include "core/core_test_util.h"
#include "core/quelon_core.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

using quelon::QuelonCore;

// Every byte of the buffer, padding included, gets a value that depends on its offset and a seed.
void FillPattern(const campool::Nv12Frame &f, uint32_t seed)
{
    for (size_t i = 0; i < f.size(); ++i) {
        f.y()[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xff);
    }
}

std::vector<uint8_t> Snapshot(const campool::Nv12Frame &f)
{
    return std::vector<uint8_t>(f.y(), f.y() + f.size());
}

// Offsets of a region's luma and chroma bytes in a frame whose chroma begins chromaRow rows in.
std::vector<bool> RegionMask(size_t size, int x, int y, int w, int h, int pitch, int chromaRow)
{
    std::vector<bool> in(size, false);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) in[static_cast<size_t>(y + r) * pitch + x + c] = true;
    }
    for (int r = y / 2; r < (y + h) / 2; ++r) {
        for (int c = 0; c < w; ++c) in[static_cast<size_t>(chromaRow + r) * pitch + x + c] = true;
    }
    return in;
}

// The compact NV12 face that the region of a frame should give, read straight from the frame bytes.
std::vector<uint8_t> ExpectedCrop(const campool::Nv12Frame &f, int x, int y, int w, int h, int chromaRow)
{
    std::vector<uint8_t> out;
    for (int r = 0; r < h; ++r) {
        const uint8_t *row = f.y() + static_cast<size_t>(y + r) * f.stride() + x;
        out.insert(out.end(), row, row + w);
    }
    for (int r = y / 2; r < (y + h) / 2; ++r) {
        const uint8_t *row = f.y() + static_cast<size_t>(chromaRow + r) * f.stride() + x;
        out.insert(out.end(), row, row + w);
    }
    return out;
}

class FaceRegion : public ::testing::Test {
protected:
    // Input 64 x 40 with stride 80 and slice height 48; the resize-mode output twice as large, stride 144.
    FaceRegion()
        : in_(64, 40, 80, 48), out_(64, 40, 80, 48), big_(128, 80, 144, 80)
    {
        FillPattern(in_, 1);
        FillPattern(out_, 2);
        FillPattern(big_, 3);
        param_ = campool::FrameParam(in_, out_);
        core_ = quelon::MakeQuelonCore(param_, campool::Allocator(), 0, 0.5f);
        EXPECT_EQ(quelon::FaceSrInputParam(*core_, &param_, 0, 0, 512), 0);
        core_->SetFrameGeometry(64, 40, 80, 48, 64, 40, 80);
        SetRegion(10, 6, 20, 12);
    }

    void SetRegion(int x, int y, int w, int h)
    {
        core_->SetExpandedRect(quelon::FaceRect{x, y, w, h});
        core_->SetDstFaceSize();
    }

    void UseResizeOutput()
    {
        core_->SetResizeMode(1);
        EXPECT_EQ(core_->FaceSrInputParam(core_->GetInputFrame(), big_.y(), 512), 0);
        core_->SetFrameGeometry(64, 40, 80, 48, 128, 80, 144);
        core_->SetDstFaceSize();
    }

    quelon_test::PoolLeakCheck leak_;
    campool::Nv12Frame in_, out_, big_;
    QuelonParam param_{};
    std::shared_ptr<QuelonCore> core_;
};

TEST_F(FaceRegion, CropReadsExactlyTheRegion)
{
    ASSERT_TRUE(in_ && out_ && big_);
    std::vector<uint8_t> face(20 * 12 * 3 / 2, 0xEE);
    ASSERT_EQ(core_->CropFaceRegion(face.data()), 0);
    EXPECT_EQ(face, ExpectedCrop(in_, 10, 6, 20, 12, 48));
}

TEST_F(FaceRegion, WriteBackChangesOnlyTheRegionPaddingIncluded)
{
    ASSERT_TRUE(in_ && out_);
    std::vector<uint8_t> face(20 * 12 * 3 / 2);
    for (size_t i = 0; i < face.size(); ++i) face[i] = static_cast<uint8_t>(200 + i % 50);
    const std::vector<uint8_t> before = Snapshot(out_);
    ASSERT_EQ(core_->CopyFaceRegionYuv(out_.y(), face.data()), 0);

    const std::vector<uint8_t> after = Snapshot(out_);
    const std::vector<bool> inRegion = RegionMask(after.size(), 10, 6, 20, 12, 80, 48);
    size_t changedOutside = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (!inRegion[i] && after[i] != before[i]) ++changedOutside;
    }
    EXPECT_EQ(changedOutside, 0u);
    EXPECT_EQ(ExpectedCrop(out_, 10, 6, 20, 12, 48), face);
    // Normal mode keeps the input-frame start.
    EXPECT_EQ(core_->GetExpandedRect().x, 10);
    EXPECT_EQ(core_->GetExpandedRect().y, 6);
}

TEST_F(FaceRegion, CropThenWriteBackIsIdentity)
{
    std::vector<uint8_t> face(20 * 12 * 3 / 2);
    ASSERT_EQ(core_->CropFaceRegion(face.data()), 0);
    const std::vector<uint8_t> before = Snapshot(in_);
    ASSERT_EQ(core_->CopyFaceRegionYuv(in_.y(), face.data()), 0);
    EXPECT_EQ(Snapshot(in_), before);
}

TEST_F(FaceRegion, ResizeModeWritesTheDoubledRegionAndKeepsItsStart)
{
    ASSERT_TRUE(big_);
    UseResizeOutput();
    EXPECT_EQ(core_->GetDstFaceW(), 40);
    EXPECT_EQ(core_->GetDstFaceH(), 24);
    EXPECT_EQ(core_->GetDstRowBytes(), 120);

    std::vector<uint8_t> readBack(40 * 24 * 3 / 2);
    ASSERT_EQ(core_->CropDstFaceRegion(readBack.data()), 0);
    EXPECT_EQ(readBack, ExpectedCrop(big_, 20, 12, 40, 24, 80));

    std::vector<uint8_t> face(40 * 24 * 3 / 2);
    for (size_t i = 0; i < face.size(); ++i) face[i] = static_cast<uint8_t>(i * 3);
    const std::vector<uint8_t> before = Snapshot(big_);
    ASSERT_EQ(core_->CopyFaceRegionYuv(big_.y(), face.data()), 0);
    EXPECT_EQ(core_->GetExpandedRect().x, 20);
    EXPECT_EQ(core_->GetExpandedRect().y, 12);

    const std::vector<uint8_t> after = Snapshot(big_);
    const std::vector<bool> inRegion = RegionMask(after.size(), 20, 12, 40, 24, 144, 80);
    size_t changedOutside = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (!inRegion[i] && after[i] != before[i]) ++changedOutside;
    }
    EXPECT_EQ(changedOutside, 0u);
    EXPECT_EQ(ExpectedCrop(big_, 20, 12, 40, 24, 80), face);
}

struct BadRegion {
    const char *name;
    bool resize;
    int x, y, w, h;
};

class FaceRegionRejects : public FaceRegion, public ::testing::WithParamInterface<BadRegion> {};

TEST_P(FaceRegionRejects, WithoutTouchingAnyFrame)
{
    const BadRegion &c = GetParam();
    if (c.resize) UseResizeOutput();
    SetRegion(c.x, c.y, c.w, c.h);
    quelon_test::LogCapture logs;
    const std::vector<uint8_t> inBefore = Snapshot(in_), outBefore = Snapshot(out_), bigBefore = Snapshot(big_);
    // Buffers large enough for any of the regions, so only the frame check can refuse.
    std::vector<uint8_t> face(200 * 200 * 2, 0x55);
    uint8_t *frame = c.resize ? big_.y() : out_.y();
    EXPECT_EQ(core_->CopyFaceRegionYuv(frame, face.data()), RC_Error);
    EXPECT_EQ(c.resize ? core_->CropDstFaceRegion(face.data()) : core_->CropFaceRegion(face.data()), RC_Error);
    EXPECT_TRUE(logs.Contains("face region outside the frame")) << logs.Dump();
    EXPECT_EQ(Snapshot(in_), inBefore);
    EXPECT_EQ(Snapshot(out_), outBefore);
    EXPECT_EQ(Snapshot(big_), bigBefore);
    // A refused write-back keeps the start as it was.
    EXPECT_EQ(core_->GetExpandedRect().x, c.x);
    EXPECT_EQ(core_->GetExpandedRect().y, c.y);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaceRegionRejects,
                         ::testing::Values(BadRegion{"PastRight", false, 48, 0, 20, 12},
                                           BadRegion{"PastBottom", false, 0, 32, 20, 12},
                                           BadRegion{"NegativeStart", false, -2, 0, 20, 12},
                                           BadRegion{"OddStart", false, 11, 6, 20, 12},
                                           BadRegion{"OddHeight", false, 10, 6, 20, 11},
                                           BadRegion{"ZeroSize", false, 10, 6, 0, 12},
                                           BadRegion{"ResizePastRight", true, 48, 0, 20, 12},
                                           BadRegion{"ResizePastBottom", true, 0, 30, 20, 12}),
                         [](const ::testing::TestParamInfo<BadRegion> &info) { return std::string(info.param.name); });

TEST_F(FaceRegion, RejectsGeometryWhosePlanesDoNotHoldTheFrame)
{
    quelon_test::LogCapture logs;
    std::vector<uint8_t> face(20 * 12 * 3 / 2);
    const std::vector<uint8_t> before = Snapshot(out_);
    core_->SetFrameGeometry(64, 40, 60, 48, 64, 40, 80);  // stride narrower than the width
    EXPECT_EQ(core_->CopyFaceRegionYuv(out_.y(), face.data()), RC_Error);
    core_->SetFrameGeometry(64, 40, 80, 30, 64, 40, 80);  // chroma plane inside the luma rows
    EXPECT_EQ(core_->CopyFaceRegionYuv(out_.y(), face.data()), RC_Error);
    EXPECT_EQ(core_->CropFaceRegion(face.data()), RC_Error);
    EXPECT_EQ(Snapshot(out_), before);
    EXPECT_EQ(core_->CopyFaceRegionYuv(nullptr, face.data()), RC_NullPointer);
}

TEST_F(FaceRegion, FaceRgbIsTheConvertedCrop)
{
    // Grey in the region's luma and chroma gives grey RGB.
    for (int r = 6; r < 18; ++r) std::memset(in_.y() + r * 80 + 10, 128, 20);
    for (int r = 3; r < 9; ++r) std::memset(in_.uv() + r * 80 + 10, 128, 20);
    std::vector<uint8_t> rgb(20 * 12 * 3, 0);
    ASSERT_EQ(core_->GetFaceRgb(rgb.data()), 0);
    for (uint8_t v : rgb) ASSERT_EQ(v, 128);

    // A patterned region gives exactly the converter's result on the crop.
    FillPattern(in_, 9);
    ASSERT_EQ(core_->GetFaceRgb(rgb.data()), 0);
    std::vector<uint8_t> crop = ExpectedCrop(in_, 10, 6, 20, 12, 48);
    std::vector<uint8_t> expected(rgb.size());
    quelon::NV12ToRGB(expected.data(), crop.data(), 20, 12);
    EXPECT_EQ(rgb, expected);
}

TEST_F(FaceRegion, DstFaceRgbReadsTheOutputFrameInResizeMode)
{
    UseResizeOutput();
    std::vector<uint8_t> rgb(40 * 24 * 3, 0);
    ASSERT_EQ(core_->GetDstFaceRgb(rgb.data()), 0);
    std::vector<uint8_t> crop = ExpectedCrop(big_, 20, 12, 40, 24, 80);
    std::vector<uint8_t> expected(rgb.size());
    quelon::NV12ToRGB(expected.data(), crop.data(), 40, 24);
    EXPECT_EQ(rgb, expected);
}

TEST_F(FaceRegion, FaceRgbFailures)
{
    quelon_test::LogCapture logs;
    std::vector<uint8_t> rgb(200 * 200 * 3, 0);
    EXPECT_EQ(core_->GetFaceRgb(nullptr), RC_NullPointer);
    EXPECT_TRUE(logs.Contains("nullptr! faceImgRgb = "));

    campool::FailNth(1);
    EXPECT_EQ(core_->GetFaceRgb(rgb.data()), RC_NullPointer);
    campool::ClearFaults();
    EXPECT_EQ(logs.Count("quelon: GetFaceRgb malloc buffer failed!"), 1u) << logs.Dump();

    campool::FailNth(1);
    UseResizeOutput();
    EXPECT_EQ(core_->GetDstFaceRgb(rgb.data()), RC_NullPointer);
    campool::ClearFaults();
    EXPECT_EQ(logs.Count("quelon: GetFaceRgb malloc buffer failed!"), 2u) << logs.Dump();

    // A region outside the frame fails in the crop, which names its code.
    SetRegion(48, 0, 20, 12);
    EXPECT_EQ(core_->GetDstFaceRgb(rgb.data()), RC_Error);
    EXPECT_TRUE(logs.Contains("cropFaceRegion fail in GetFaceRgb, ret = RC_UnknownError")) << logs.Dump();
    for (uint8_t v : rgb) ASSERT_EQ(v, 0);
}

// The one-pass blend writes the bytes the steps it replaces write (read-back, GetFinalFaceYuv,
// CopyFaceRegionYuv), nothing outside the region, and leaves the start as the write-back leaves it: with the
// photo handed over, read from the input (normal mode, also when the output is the input), or read from the
// upscaled output (resize mode).
TEST_F(FaceRegion, OnePassBlendWritesWhatTheBlendStepsWrite)
{
    struct Case {
        const char *name;
        bool resize, photoGiven, inPlace;
    };
    const Case cases[] = {{"photo given", false, true, false},
                          {"photo read from the input", false, false, false},
                          {"output is the input", false, false, true},
                          {"resize mode", true, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FillPattern(in_, 4);
        FillPattern(out_, 5);
        FillPattern(big_, 6);
        core_->SetResizeMode(0);
        EXPECT_EQ(core_->FaceSrInputParam(core_->GetInputFrame(), out_.y(), 512), 0);
        core_->SetFrameGeometry(64, 40, 80, 48, 64, 40, 80);
        SetRegion(10, 6, 20, 12);
        if (c.resize) UseResizeOutput();
        const int w = core_->GetDstFaceW(), h = core_->GetDstFaceH();
        const size_t n = static_cast<size_t>(w) * h;
        std::vector<uint8_t> restored(n * 3), mask(n), photo(n * 3);
        for (size_t i = 0; i < n * 3; ++i) restored[i] = static_cast<uint8_t>(i * 11 + 3);
        for (size_t i = 0; i < n; ++i) mask[i] = i % 7 == 0 ? 0 : i % 5 == 0 ? 255 : static_cast<uint8_t>(i * 37);
        campool::Nv12Frame &target = c.resize ? big_ : (c.inPlace ? in_ : out_);
        uint8_t *frame = target.y();
        EXPECT_EQ(core_->WritesReachInput(frame), c.inPlace && !c.resize);

        // The steps, on this state of the frames.
        const std::vector<uint8_t> inBefore = Snapshot(in_), targetBefore = Snapshot(target);
        ASSERT_EQ(c.resize ? core_->GetDstFaceRgb(photo.data()) : core_->GetFaceRgb(photo.data()), 0);
        std::vector<uint8_t> yuv(n * 3 / 2);
        ASSERT_EQ(core_->GetFinalFaceYuv(yuv.data(), restored.data(), photo.data(), mask.data()), 0);
        ASSERT_EQ(core_->CopyFaceRegionYuv(frame, yuv.data()), 0);
        const std::vector<uint8_t> want = Snapshot(target);
        const quelon::FaceRect wantStart = core_->GetExpandedRect();

        // The same in one pass, from the same state.
        std::memcpy(target.y(), targetBefore.data(), targetBefore.size());
        std::memcpy(in_.y(), inBefore.data(), inBefore.size());
        SetRegion(10, 6, 20, 12);
        if (c.resize) core_->SetDstFaceSize();
        const long blocksBefore = leak_.BlocksDelta();
        ASSERT_EQ(core_->BlendFaceIntoFrame(frame, restored.data(), c.photoGiven ? photo.data() : nullptr, mask.data()),
                  0);
        EXPECT_EQ(leak_.BlocksDelta(), blocksBefore);
        EXPECT_TRUE(Snapshot(target) == want);
        if (!c.inPlace) {
            EXPECT_TRUE(Snapshot(in_) == inBefore);
        }
        EXPECT_EQ(core_->GetExpandedRect().x, wantStart.x);
        EXPECT_EQ(core_->GetExpandedRect().y, wantStart.y);
    }
}

TEST_F(FaceRegion, OnePassBlendFailures)
{
    quelon_test::LogCapture logs;
    std::vector<uint8_t> buf(20 * 12 * 3, 7);
    const std::vector<uint8_t> before = Snapshot(out_);
    EXPECT_EQ(core_->BlendFaceIntoFrame(out_.y(), nullptr, nullptr, buf.data()), RC_NullPointer);
    campool::FailNth(1);
    EXPECT_EQ(core_->BlendFaceIntoFrame(out_.y(), buf.data(), nullptr, buf.data()), RC_NullPointer);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: GetFinalFaceYuv malloc buffer failed!")) << logs.Dump();
    SetRegion(48, 0, 20, 12);
    EXPECT_FALSE(core_->BlendRegionFits());
    EXPECT_EQ(core_->BlendFaceIntoFrame(out_.y(), buf.data(), nullptr, buf.data()), RC_Error);
    EXPECT_TRUE(logs.Contains("face region outside the frame")) << logs.Dump();
    EXPECT_EQ(Snapshot(out_), before);
    // A frame that starts inside the input's bytes can change them.
    EXPECT_TRUE(core_->WritesReachInput(in_.y() + in_.size() / 2));
    EXPECT_FALSE(core_->WritesReachInput(out_.y()));
    // The input's bytes end with its last chroma row (stride 80, chroma from row 48, 20 chroma rows): a frame
    // that starts right after them reaches none of them, one that starts a byte before does.
    ASSERT_EQ(in_.size(), 80u * (48 + 20));
    EXPECT_FALSE(core_->WritesReachInput(in_.y() + 80 * (48 + 20)));
    EXPECT_TRUE(core_->WritesReachInput(in_.y() + 80 * (48 + 20) - 1));
}

}  // namespace
