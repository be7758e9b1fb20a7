// quelon-run on the sizes a camera makes: the sample photo scaled to 4000x3000, 4000x2250 and 3000x4000,
// in normal mode (own output frame and in place) and in resize mode, with the small test network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "run_tool.h"
#include "util/pool_check.h"

namespace {

using namespace quelon_run_test;

// Runs the tool once for each size and mode: SetUp enlarges the 512 x 512 sample to the case's
// size and scales the hand-made face by the same factors, so photo and face list agree. The test
// then compares the frame layout the tool prints with one computed here, and the NV12 dumps with
// each other. Normal mode demands identical bytes outside the face, while resize mode demands luma
// close to the input's.
struct Case {
    int width, height;
    bool resize, inPlace;
};

// Becomes part of the gtest name, so it keeps to letters, digits and underscores and must differ
// for each case, as in 4000x3000_normal_in_place. resize is looked at first.
std::string CaseName(const Case &c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) +
           (c.resize ? "_resize" : c.inPlace ? "_normal_in_place" : "_normal");
}

std::string Name(const testing::TestParamInfo<Case> &info) { return CaseName(info.param); }

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// otherwise a failure would print the raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << CaseName(c); }

// The sample face, hand-made for the 512 x 512 photo.
const float kBox[4] = {172.0f, 68.0f, 276.0f, 190.0f};
// In the order of the names array in SetUp, which pairs them by index.
const float kLandmarks[5][2] = {{202.5f, 101.0f}, {246.0f, 103.0f}, {223.0f, 122.0f}, {204.0f, 140.0f}, {242.5f, 141.0f}};

class CameraSizes : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("QUELON_RUN"), nullptr);
        ASSERT_NE(std::getenv("QUELON_SOURCE_DIR"), nullptr);
        ASSERT_NE(std::getenv("QUELON_BINARY_DIR"), nullptr);
        dir_ = quelon_test::MakeTempDir("quelon-run-sizes");
        const Case &c = GetParam();
        // The factors differ when the shape does: 4000 x 3000 gives 7.8125 and 5.859375, so the
        // face is stretched along with the photo.
        sx_ = c.width / 512.0f;
        sy_ = c.height / 512.0f;

        cv::Mat sample = cv::imread(std::string(std::getenv("QUELON_SOURCE_DIR")) + "/data/default/astronaut.png");
        ASSERT_FALSE(sample.empty());
        cv::Mat big;
        cv::resize(sample, big, cv::Size(c.width, c.height), 0, 0, cv::INTER_LINEAR);
        // Level 1 trades file size for speed; PNG is lossless at any level.
        ASSERT_TRUE(cv::imwrite(dir_ + "/photo.png", big, {cv::IMWRITE_PNG_COMPRESSION, 1}));

        const char *names[5] = {"leftEye", "rightEye", "noseTip", "leftMouth", "rightMouth"};
        std::ofstream faces(dir_ + "/faces.json");
        // For 4000 x 3000 the left edge is 172 * 7.8125 = 1343.75. The test scales the box by the
        // same factors to find the region that may change.
        faces << "{\"faces\": [{\"box\": [" << kBox[0] * sx_ << ", " << kBox[1] * sy_ << ", " << kBox[2] * sx_ << ", "
              << kBox[3] * sy_ << "], \"landmarks\": {";
        for (int i = 0; i < 5; ++i)
            faces << (i ? ", " : "") << '"' << names[i] << "\": [" << kLandmarks[i][0] * sx_ << ", "
                  << kLandmarks[i][1] * sy_ << "]";
        faces << "}, \"roll\": 2.5}]}\n";
        faces.close();

        // The small test network: the result's looks do not matter here.
        ASSERT_EQ(SmallModelConfig(dir_), dir_ + "/config");
    }
    void TearDown() override
    {
        // The dumps of an 8000 x 6000 frame are large; keep them only when the test failed.
        if (!HasFailure()) {
            // With an error code, a failed removal does not throw out of TearDown.
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    std::string dir_;
    float sx_ = 1, sy_ = 1;
};

TEST_P(CameraSizes, RestoresTheFaceAndKeepsTheRest)
{
    const Case &c = GetParam();
    const int W = c.width, H = c.height;
    RunResult r = RunTool("--photo " + dir_ + "/photo.png --faces " + dir_ + "/faces.json --config " + dir_ +
                          "/config --out " + dir_ + "/out.jpg --nv12 " + dir_ + " --verbose" +
                          (c.resize ? " --resize" : "") + (c.inPlace ? " --in-place" : ""));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;

    // The geometry handed over: rows padded to 64 bytes, the input's chroma after 16-row aligned luma;
    // in normal mode the output has the input's geometry.
    const int stride = (W + 63) / 64 * 64, slice = (H + 15) / 16 * 16;
    char expected[200];
    std::snprintf(expected, sizeof(expected), "input frame: %d x %d, stride %d, sliceHeight %d\n", W, H, stride, slice);
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
    if (c.resize) {
        // The doubled frame has its own stride, and its slice height is the plain height: 8000 x
        // 6000 gives 8000 and 6000.
        std::snprintf(expected, sizeof(expected), "output frame: %d x %d, stride %d, sliceHeight %d (resize mode", 2 * W,
                      2 * H, (2 * W + 63) / 64 * 64, 2 * H);
    } else if (c.inPlace) {
        std::snprintf(expected, sizeof(expected),
                      "output frame: the input frame itself (in place), %d x %d, stride %d, sliceHeight %d\n", W, H,
                      stride, slice);
    } else {
        std::snprintf(expected, sizeof(expected), "output frame: %d x %d, stride %d, sliceHeight %d (normal mode", W, H,
                      stride, slice);
    }
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;

    const std::vector<uint8_t> in = ReadAll(dir_ + "/input.nv12");
    const std::vector<uint8_t> res = ReadAll(dir_ + "/output.nv12");
    // The dumps are compact, without the stride and slice padding above: 4000 x 3000 makes
    // 18000000 bytes. CompareNv12 indexes them on that basis, so the size is checked first.
    ASSERT_EQ(in.size(), static_cast<size_t>(W) * H * 3 / 2);
    const Region face = ExpandedRegion(kBox[0] * sx_, kBox[1] * sy_, kBox[2] * sx_, kBox[3] * sy_, W, H);
    if (!c.resize) {
        ASSERT_EQ(res.size(), in.size());
        // Chroma counts as well: its row y is judged by luma row 2 * y.
        const Changes ch = CompareNv12(in, res, W, H, {face});
        EXPECT_EQ(ch.outside, 0u) << "bytes outside the face region changed";
        EXPECT_GT(ch.insideLuma, ch.insideLumaTotal / 4) << "the face region hardly changed";
        // Normal mode ends here; the checks below need an output of twice the width and height.
        return;
    }
    // Resize mode: outside the face the output is the upscaled photo; its even samples stay close to the input.
    ASSERT_EQ(res.size(), static_cast<size_t>(4) * W * H * 3 / 2);
    double err = 0;
    size_t n = 0;
    // One luma sample in nine is enough for a mean; the odd step reaches both even and odd rows
    // and columns.
    for (int y = 0; y < H; y += 3) {
        for (int x = 0; x < W; x += 3) {
            if (Inside(face, x, y)) continue;
            // Input (x, y) lies at (2x, 2y) in rows of 2 * W bytes. With W = 4000, sample (3, 3)
            // is byte 12003 of the input and 48006 of the output.
            err += std::abs(static_cast<int>(res[static_cast<size_t>(2 * y) * 2 * W + 2 * x]) -
                            static_cast<int>(in[static_cast<size_t>(y) * W + x]));
            ++n;
        }
    }
    // Guards the division below.
    ASSERT_GT(n, 0u);
    // In luma levels of 0 to 255. The photo is itself a smooth enlargement, so a shift of half a
    // pixel by the upscaler costs little.
    EXPECT_LT(err / static_cast<double>(n), 2.0) << "the output is not the upscaled photo";
}

// Each size runs in normal and in resize mode; in place is tried at one size and not with resize,
// a pair the tool refuses.
INSTANTIATE_TEST_SUITE_P(QuelonRun, CameraSizes,
                         testing::Values(Case{4000, 3000, false, false}, Case{4000, 3000, false, true},
                                         Case{4000, 2250, false, false}, Case{3000, 4000, false, false},
                                         Case{4000, 3000, true, false}, Case{4000, 2250, true, false},
                                         Case{3000, 4000, true, false}),
                         Name);

}  // namespace
