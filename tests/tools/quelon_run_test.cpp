// quelon-run on the embedded default photo: what it writes, what it changes, and its answers to bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "run_tool.h"
#include "util/pool_check.h"

namespace {

using namespace quelon_run_test;

// Runs the tool as a user would, without --photo except where a bad one is meant, and judges it by
// exit status, printed text and the files it leaves in dir_, which SetUp makes anew for each test.
// The two mode tests read the result images for their sizes and the NV12 dumps for what changed.
// The other two check refusals, which must leave no result, and the help text.
class QuelonRunTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("QUELON_RUN"), nullptr);
        dir_ = quelon_test::MakeTempDir("quelon-run");
    }
    std::string dir_;
};

TEST_F(QuelonRunTest, NormalModeRestoresTheFaceAndNothingElse)
{
    // The NV12 dumps go straight into dir_, beside the pictures.
    RunResult r = RunTool("--times --out " + dir_ + "/out.png --compare " + dir_ + "/cmp.png --nv12 " + dir_);
    ASSERT_EQ(r.status, 0) << r.output;
    // The size is the longer side of the box: 276 - 172 = 104 across, 190 - 68 = 122 down.
    EXPECT_NE(r.output.find("face 0: box (172.0, 68.0)-(276.0, 190.0), size 122: chosen, restored"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("stage times:"), std::string::npos) << r.output;

    cv::Mat out = cv::imread(dir_ + "/out.png");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, 512);
    EXPECT_EQ(out.rows, 512);
    cv::Mat cmp = cv::imread(dir_ + "/cmp.png");
    ASSERT_FALSE(cmp.empty());
    // The comparison picture is twice as wide as the result and equally high.
    EXPECT_EQ(cmp.cols, 1024);
    EXPECT_EQ(cmp.rows, 512);

    const int W = 512, H = 512;
    std::vector<uint8_t> in = ReadAll(dir_ + "/input.nv12");
    std::vector<uint8_t> res = ReadAll(dir_ + "/output.nv12");
    // Luma plus half as much chroma: 262144 + 131072 = 393216 bytes. The sizes must be right
    // before CompareNv12 indexes both dumps.
    ASSERT_EQ(in.size(), static_cast<size_t>(W * H * 3 / 2));
    ASSERT_EQ(res.size(), in.size());
    // The box grown by 52 and 61 pixels and aligned: 208 x 244 at (122, 8).
    const Region face = ExpandedRegion(172.0f, 68.0f, 276.0f, 190.0f, W, H);
    const Changes c = CompareNv12(in, res, W, H, {face});
    EXPECT_EQ(c.outside, 0u) << "bytes outside the face region changed";
    // More than a quarter of the region's 50752 luma bytes, 12688, must differ, so an untouched
    // frame cannot pass.
    EXPECT_GT(c.insideLuma, c.insideLumaTotal / 4) << "the face region hardly changed";
}

TEST_F(QuelonRunTest, ResizeModeUpscalesTheFrameAndRestoresTheFace)
{
    RunResult r = RunTool("--resize --out " + dir_ + "/out.png --compare " + dir_ + "/cmp.png --nv12 " + dir_ +
                          " --trace " + dir_ + "/trace.json");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> trace = ReadAll(dir_ + "/trace.json");
    const std::string traceText(trace.begin(), trace.end());
    EXPECT_NE(traceText.find("\"name\":\"LanzcosGPU\""), std::string::npos) << "no trace section of the upscaling";
    // The closing bracket must be the last thing in the file. An empty trace fails too, since npos
    // is not equal to 0 - 3.
    EXPECT_EQ(traceText.rfind("}]\n"), traceText.size() - 3) << "the trace file is not closed";
    EXPECT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;
    cv::Mat out = cv::imread(dir_ + "/out.png");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, 1024);
    EXPECT_EQ(out.rows, 1024);
    cv::Mat cmp = cv::imread(dir_ + "/cmp.png");
    EXPECT_EQ(cmp.cols, 2048);
    EXPECT_EQ(cmp.rows, 1024);

    std::vector<uint8_t> in = ReadAll(dir_ + "/input.nv12");
    std::vector<uint8_t> res = ReadAll(dir_ + "/output.nv12");
    ASSERT_EQ(in.size(), static_cast<size_t>(512 * 512 * 3 / 2));
    ASSERT_EQ(res.size(), static_cast<size_t>(1024 * 1024 * 3 / 2));
    // Outside the face the output is the upscaled photo: its even samples stay close to the input.
    const Region face = ExpandedRegion(172.0f, 68.0f, 276.0f, 190.0f, 512, 512);
    double outsideErr = 0, insideErr = 0;
    size_t nOut = 0, nIn = 0;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            // Input (x, y) is compared with output (2x, 2y), whose rows are 1024 bytes long: (10,
            // 1) is byte 522 of the input and 2068 of the output. The casts keep the difference
            // signed.
            const double d = std::abs(static_cast<int>(res[static_cast<size_t>(2 * y) * 1024 + 2 * x]) -
                                      static_cast<int>(in[static_cast<size_t>(y) * 512 + x]));
            // The region is in input coordinates, so it is asked with x and y before doubling.
            if (Inside(face, x, y)) {
                insideErr += d;
                ++nIn;
            } else {
                outsideErr += d;
                ++nOut;
            }
        }
    }
    // Neither count can be 0: the region takes 50752 of the 262144 pixels.
    outsideErr /= static_cast<double>(nOut);
    insideErr /= static_cast<double>(nIn);
    EXPECT_LT(outsideErr, 4.0) << "the frame is not the upscaled photo";
    // Upscaling alone would change the face about as little as the rest, so a larger error inside
    // shows that the restored face was put in.
    EXPECT_GT(insideErr, outsideErr) << "the face region was not restored";
}

TEST_F(QuelonRunTest, BadInputGetsAMessageAndExitStatus2)
{
    {
        // Each temporary stream is closed at the end of its statement, so the file is complete
        // before the tool reads it. This list breaks off with its brackets open; outside.json is
        // well formed, but its box reaches 600 and 560 in a 512 x 512 photo.
        std::ofstream(dir_ + "/bad.json") << "{\"faces\": [ {\"box\": [1, 2, 3] ";
        std::ofstream(dir_ + "/outside.json")
            << R"({"faces": [{"box": [400, 400, 600, 560], "landmarks": {"leftEye": [450, 450], "rightEye": [500, 450],
                 "noseTip": [475, 480], "leftMouth": [455, 520], "rightMouth": [495, 520]}}]})";
        std::ofstream(dir_ + "/notanimage.png") << "hello";
    }
    // One mistake per row, with a part of the message that must name it. The last two are options
    // that are refused for the mode they are used with.
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--photo " + dir_ + "/missing.png", "cannot read the photo"},
        {"--photo " + dir_ + "/notanimage.png", "cannot read the photo"},
        {"--faces " + dir_ + "/bad.json", "malformed face list"},
        {"--faces " + dir_ + "/missing.json", "cannot read the face list"},
        {"--faces " + dir_ + "/outside.json", "is not inside the 512 x 512 photo"},
        {"--frobnicate", "unknown argument"},
        {"--prop novalue", "--prop wants NAME=VALUE"},
        {"--skip-lanczos", "--skip-lanczos needs --resize"},
        {"--in-place --resize", "--in-place is for normal mode"},
    };
    for (const auto &c : cases) {
        // An output path is given each time, so a run that went ahead in spite of the mistake
        // would leave never.png behind for the check after the loop.
        RunResult r = RunTool(c.args + " --out " + dir_ + "/never.png");
        // EXPECT lets the remaining rows run after a failure, and the arguments in the message
        // tell which row it was.
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    }
    std::ifstream never(dir_ + "/never.png");
    EXPECT_FALSE(never.good()) << "bad input must not write a result";
}

TEST_F(QuelonRunTest, HelpExplainsTheOptions)
{
    // Help is a success, with status 0 and not the 2 of bad input, and needs no output path.
    RunResult r = RunTool("--help");
    EXPECT_EQ(r.status, 0);
    for (const char *opt : {"--photo", "--faces", "--write-faces", "--min-score", "--config", "--resize", "--in-place",
                            "--out", "--compare", "--props", "--prop", "--trace", "--nv12", "--verbose"})
        EXPECT_NE(r.output.find(opt), std::string::npos) << opt;
}

}  // namespace
