// quelon-run finding the faces itself: the sample photo against its hand-made list, a photo without a
// face, a folder with a bad photo, odd sizes, and the options of detection and folder mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "run_tool.h"
#include "util/pool_check.h"

namespace {

using namespace quelon_run_test;

#ifdef QUELON_HAVE_FACEAPI
// Helpers of the tests that run the detector.

struct Face {
    // Corners x1, y1, x2, y2 in photo pixels: even indices are x and odd ones y. Loops that step
    // by 2 or test i % 2 rely on this order.
    float box[4];
    // Points in the order of kNames, each as x then y. Index 2 is the nose tip, which the group
    // photo test uses to pair faces.
    float lm[5][2];
};

// JSON keys in the order of Face::lm. ReadFaces and WriteFace both go through this table, so a
// changed order moves every landmark index used in the tests.
const char *const kNames[5] = {"leftEye", "rightEye", "noseTip", "leftMouth", "rightMouth"};

// Reads a face list in the form that --write-faces and the hand-made list share. A file that
// cannot be opened, broken JSON and a list without faces all give an empty vector, so callers
// check the size before they index.
std::vector<Face> ReadFaces(const std::string &path)
{
    std::ifstream in(path);
    std::vector<Face> faces;
    if (!in) return faces;
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // which the next line tests.
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("faces")) return faces;
    for (const auto &f : doc["faces"]) {
        Face face;
        for (int i = 0; i < 4; ++i) face.box[i] = f["box"][i].get<float>();
        for (int k = 0; k < 5; ++k)
            for (int i = 0; i < 2; ++i) face.lm[k][i] = f["landmarks"][kNames[k]][i].get<float>();
        faces.push_back(face);
    }
    return faces;
}

// Writes a list of one face that the tool takes through --faces. The roll is an extra field that
// ReadFaces does not read back.
void WriteFace(const std::string &path, const Face &f, float roll)
{
    std::ofstream out(path);
    // Nine significant digits are enough for a float to survive the trip through text unchanged.
    out.precision(9);
    out << "{\"faces\": [{\"box\": [" << f.box[0] << ", " << f.box[1] << ", " << f.box[2] << ", " << f.box[3]
        << "], \"landmarks\": {";
    for (int k = 0; k < 5; ++k) out << (k ? ", " : "") << '"' << kNames[k] << "\": [" << f.lm[k][0] << ", " << f.lm[k][1] << "]";
    out << "}, \"roll\": " << roll << "}]}\n";
}

// NV12 holds w * h luma bytes followed by half as many chroma bytes. At 512 x 512 the file must
// have 393216 bytes, of which the first 262144 are kept. Any other size gives an empty vector,
// which the callers assert against.
std::vector<uint8_t> Luma(const std::string &nv12, int w, int h)
{
    std::vector<uint8_t> all = ReadAll(nv12);
    if (all.size() != static_cast<size_t>(w) * h * 3 / 2) return {};
    all.resize(static_cast<size_t>(w) * h);
    return all;
}

// Mean absolute difference of two luma planes over a box.
double MeanDiff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int w, const float box[4])
{
    double s = 0;
    size_t n = 0;
    // The edges are cut to whole pixels, with the lower one included and the upper one left out: a
    // box from 172 to 276 covers 104 columns. Nothing is clipped here, so the box must lie inside
    // both planes.
    for (int y = static_cast<int>(box[1]); y < static_cast<int>(box[3]); ++y)
        for (int x = static_cast<int>(box[0]); x < static_cast<int>(box[2]); ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            s += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
            ++n;
        }
    // A box without a pixel gives 0 instead of a division by zero.
    return n ? s / static_cast<double>(n) : 0.0;
}

// Counts occurrences, so two matches on one line count twice. The search resumes after each match,
// which rules out overlaps; it also means that what must not be empty, or the position would never
// advance.
size_t CountLines(const std::string &text, const std::string &what)
{
    size_t n = 0, at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        ++n;
        at += what.size();
    }
    return n;
}
#endif

// Gives each test a temporary folder of its own and the paths of the sample photo and its
// hand-made face list. Both environment variables are asserted first, because building a string
// from a null pointer is undefined; a failed assertion in SetUp keeps the test body from running.
class QuelonRunDetect : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("QUELON_RUN"), nullptr);
        ASSERT_NE(std::getenv("QUELON_SOURCE_DIR"), nullptr);
        dir_ = quelon_test::MakeTempDir("quelon-run-detect");
        sample_ = std::string(std::getenv("QUELON_SOURCE_DIR")) + "/data/default/astronaut.png";
        handList_ = std::string(std::getenv("QUELON_SOURCE_DIR")) + "/data/default/astronaut_faces.json";
    }
    std::string dir_, sample_, handList_;
};

#ifdef QUELON_HAVE_FACEAPI

// The detected face against the hand-made one, and the restoration of each run against the other.
TEST_F(QuelonRunDetect, SamplePhotoDetectedAsItsHandMadeList)
{
    // One run without --faces writes everything the rest of the test needs: the found list, the
    // NV12 frames before and after, and the comparison picture.
    const RunResult det = RunTool("--verbose --photo " + sample_ + " --write-faces " + dir_ + "/det.json --nv12 " + dir_ +
                                  "/det --out " + dir_ + "/det.png --compare " + dir_ + "/det_cmp.png");
    ASSERT_EQ(det.status, 0) << det.output;
    EXPECT_NE(det.output.find("detector: 1 face with score above 0.50"), std::string::npos) << det.output;
    EXPECT_NE(det.output.find(", score 0."), std::string::npos) << det.output;
    EXPECT_NE(det.output.find("chosen, restored"), std::string::npos) << det.output;
    cv::Mat cmp = cv::imread(dir_ + "/det_cmp.png");
    // The comparison puts two 512-pixel pictures side by side, hence 1024 x 512.
    EXPECT_EQ(cmp.cols, 1024);
    EXPECT_EQ(cmp.rows, 512);

    const std::vector<Face> found = ReadFaces(dir_ + "/det.json"), hand = ReadFaces(handList_);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(hand.size(), 1u);
    const Face &d = found[0], &h = hand[0];
    // The longer side of the hand-made box is the yardstick for all tolerances. For a box of 104 x
    // 122 it is 122, so each box edge and landmark may be off by 0.08 * 122 = 9.76 pixels.
    const float size = std::max(h.box[2] - h.box[0], h.box[3] - h.box[1]);
    for (int i = 0; i < 4; ++i) EXPECT_LE(std::fabs(d.box[i] - h.box[i]), 0.08f * size) << "box edge " << i;
    double sq = 0;
    for (int k = 0; k < 5; ++k) {
        const double dist = std::hypot(d.lm[k][0] - h.lm[k][0], d.lm[k][1] - h.lm[k][1]);
        EXPECT_LE(dist, 0.08 * size) << kNames[k];
        sq += dist * dist;
    }
    // Root mean square of the five landmark distances, in pixels. Distances of 1, 1, 1, 1 and 4
    // give sqrt(20 / 5) = 2. It becomes the length of the shifts tried below.
    const float rms = static_cast<float>(std::sqrt(sq / 5));

    // The detection run is a face-list run of what it wrote: the same frame, byte for byte.
    const RunResult relist = RunTool("--photo " + sample_ + " --faces " + dir_ + "/det.json --nv12 " + dir_ +
                                     "/relist --out " + dir_ + "/relist.png");
    ASSERT_EQ(relist.status, 0) << relist.output;
    EXPECT_EQ(relist.output.find("detector:"), std::string::npos) << "--faces must override the detector";
    EXPECT_EQ(ReadAll(dir_ + "/det/output.nv12"), ReadAll(dir_ + "/relist/output.nv12"));

    // The hand-made run, and the hand-made face moved by the detection's RMS landmark displacement
    // along x and along y: the difference such a displacement makes.
    const RunResult handRun = RunTool("--photo " + sample_ + " --faces " + handList_ + " --nv12 " + dir_ +
                                      "/hand --out " + dir_ + "/hand.png");
    ASSERT_EQ(handRun.status, 0) << handRun.output;
    const int W = 512, H = 512;
    // The planes are compared by index from here on, so each must have the full size; the
    // assertions below stop the test before an empty one is read.
    const auto input = Luma(dir_ + "/hand/input.nv12", W, H);
    const auto outHand = Luma(dir_ + "/hand/output.nv12", W, H), outDet = Luma(dir_ + "/det/output.nv12", W, H);
    ASSERT_FALSE(input.empty());
    ASSERT_FALSE(outHand.empty());
    ASSERT_FALSE(outDet.empty());
    double shifted = 0;
    for (int axis = 0; axis < 2; ++axis) {
        Face s = h;
        // Axis 0 moves box entries 0 and 2, axis 1 entries 1 and 3. Box and landmarks move
        // together, so the face keeps its shape and only its place changes.
        for (int i = axis; i < 4; i += 2) s.box[i] += rms;
        for (auto &p : s.lm) p[axis] += rms;
        const std::string name = axis == 0 ? "shift_x" : "shift_y";
        WriteFace(dir_ + "/" + name + ".json", s, 2.5f);
        const RunResult r = RunTool("--photo " + sample_ + " --faces " + dir_ + "/" + name + ".json --nv12 " + dir_ +
                                    "/" + name + " --out " + dir_ + "/" + name + ".png");
        ASSERT_EQ(r.status, 0) << r.output;
        const auto out = Luma(dir_ + "/" + name + "/output.nv12", W, H);
        ASSERT_FALSE(out.empty());
        // Keeps the larger effect of the two shifts, measured inside the unshifted box so that
        // every comparison covers the same pixels.
        shifted = std::max(shifted, MeanDiff(out, outHand, W, h.box));
    }
    const double detVsHand = MeanDiff(outDet, outHand, W, h.box);
    const double restoration = MeanDiff(outHand, input, W, h.box);
    // If the worse shift changes the face by 2.0 grey levels on average, the detected run may
    // differ from the hand-made one by up to 3.0.
    EXPECT_LE(detVsHand, 1.5 * shifted) << "the detected run differs from the hand-made one by more than a "
                                        << rms << "-pixel displacement of the face explains (" << shifted << ")";
    // Guards against an empty success: had no run changed the face, all differences would be 0 and
    // the bound above would hold, but 0 > 0 fails here.
    EXPECT_GT(restoration, 2 * detVsHand) << "the runs differ as much as the restoration changes the face";

    // Outside both face regions neither run changed a byte.
    const Region rd = ExpandedRegion(d.box[0], d.box[1], d.box[2], d.box[3], W, H);
    const Region rh = ExpandedRegion(h.box[0], h.box[1], h.box[2], h.box[3], W, H);
    // Both runs got the same photo, so the input frame of the hand-made run serves as the
    // reference for both.
    const auto inAll = ReadAll(dir_ + "/hand/input.nv12");
    EXPECT_EQ(CompareNv12(inAll, ReadAll(dir_ + "/det/output.nv12"), W, H, {rd, rh}).outside, 0u);
    EXPECT_EQ(CompareNv12(inAll, ReadAll(dir_ + "/hand/output.nv12"), W, H, {rd, rh}).outside, 0u);
}

// Faces of a group photo are a fraction of its side: a 4000 x 3000 photo with the sample face at about
// 170 and 245 pixels, one of them across the borders of the finest tiles. Each is found where the
// hand-made list, scaled with it, puts it.
// (A single pass over the whole photo misses faces under about a tenth of its longer side.)
TEST_F(QuelonRunDetect, SmallFacesOfALargePhotoAreFound)
{
    cv::Mat sample = cv::imread(sample_);
    ASSERT_FALSE(sample.empty());
    const std::vector<Face> hand = ReadFaces(handList_);
    ASSERT_EQ(hand.size(), 1u);
    // One pasted copy of the sample: its scale and the position of its top left corner in the
    // photo.
    struct Placed {
        double scale;
        int x, y;
    };
    // With a face 122 pixels long, the scales give faces of about 171 and 244 pixels. The
    // 512-pixel sample grows to 717 and 1024 pixels, so both copies fit: the second ends at x =
    // 2300 + 1024 = 3324 and y = 640 + 1024 = 1664.
    const Placed placed[] = {{1.4, 260, 1900}, {2.0, 2300, 640}};
    cv::Mat photo(3000, 4000, CV_8UC3, cv::Scalar(120, 128, 136));
    std::vector<Face> expected;
    for (const Placed &p : placed) {
        cv::Mat scaled;
        cv::resize(sample, scaled, cv::Size(), p.scale, p.scale, cv::INTER_CUBIC);
        // The target is a view into photo of exactly the size and type of scaled, so copyTo writes
        // through it. With another size it would allocate a new picture and leave photo as it was.
        scaled.copyTo(photo(cv::Rect(p.x, p.y, scaled.cols, scaled.rows)));
        Face f = hand[0];
        // Maps sample coordinates into the photo. For the second copy the left edge 172 becomes
        // 2300 + 172 * 2.0 = 2644; odd indices take the y offset instead.
        for (int i = 0; i < 4; ++i) f.box[i] = static_cast<float>((i % 2 ? p.y : p.x) + f.box[i] * p.scale);
        for (auto &lm : f.lm) lm[0] = static_cast<float>(p.x + lm[0] * p.scale), lm[1] = static_cast<float>(p.y + lm[1] * p.scale);
        expected.push_back(f);
    }
    // Compression level 1 only saves time on 12 million pixels; PNG stays lossless at every level.
    ASSERT_TRUE(cv::imwrite(dir_ + "/group.png", photo, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    const std::string config = SmallModelConfig(dir_);
    ASSERT_FALSE(config.empty());
    const RunResult r = RunTool("--photo " + dir_ + "/group.png --config " + config + " --write-faces " + dir_ +
                                "/found.json --out " + dir_ + "/out.jpg");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Face> found = ReadFaces(dir_ + "/found.json");
    EXPECT_EQ(found.size(), expected.size()) << r.output;
    for (const Face &e : expected) {
        const float size = std::max(e.box[2] - e.box[0], e.box[3] - e.box[1]);
        // A found face belongs to an expected one when their nose tips are less than one face size
        // apart on both axes. The two copies lie about 2000 pixels apart, so a face cannot match
        // both.
        const Face *match = nullptr;
        for (const Face &f : found)
            if (std::fabs(f.lm[2][0] - e.lm[2][0]) < size && std::fabs(f.lm[2][1] - e.lm[2][1]) < size) match = &f;
        ASSERT_NE(match, nullptr) << "no face found near (" << e.lm[2][0] << ", " << e.lm[2][1] << ")\n" << r.output;
        // The detector's box of a small face is wider than the hand-made one; the landmarks, which
        // align the face, are as close as on the sample.
        const float iw = std::min(match->box[2], e.box[2]) - std::max(match->box[0], e.box[0]);
        const float ih = std::min(match->box[3], e.box[3]) - std::max(match->box[1], e.box[1]);
        // Boxes that do not touch give a negative width or height. Each is raised to 0 first,
        // since two negative values would multiply to a positive overlap.
        const float inter = std::max(0.0f, iw) * std::max(0.0f, ih);
        const float areas = (match->box[2] - match->box[0]) * (match->box[3] - match->box[1]) +
                            (e.box[2] - e.box[0]) * (e.box[3] - e.box[1]);
        // Intersection over union, where the union is the sum of both areas less the part counted
        // twice. A 100 x 100 box inside a 125 x 125 one gives 10000 / (25625 - 10000) = 0.64 and
        // passes.
        EXPECT_GE(inter / (areas - inter), 0.6f) << "box IoU against the scaled hand-made box";
        for (int k = 0; k < 5; ++k)
            EXPECT_LE(std::hypot(match->lm[k][0] - e.lm[k][0], match->lm[k][1] - e.lm[k][1]), 0.08 * size) << kNames[k];
    }
}

TEST_F(QuelonRunDetect, APhotoWithoutAFaceComesOutUnchanged)
{
    // Smooth coloured noise: texture, no face; large enough for the detector's tiles as well.
    for (const cv::Size size : {cv::Size(548, 342), cv::Size(4000, 3000)}) {
        // Run with and without --resize, because a photo with no face must keep its own size even
        // when enlarging is asked for.
        for (const std::string mode : {"", " --resize"}) {
            SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + mode);
            cv::Mat noise(size, CV_8UC3);
            // The seed is fixed and the generator is made anew in each pass, so both modes get the
            // same picture and a failure can be repeated.
            cv::RNG rng(7);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
            // With a kernel size of 0 OpenCV works out the kernel from the sigma of 4.
            cv::GaussianBlur(noise, noise, cv::Size(0, 0), 4);
            ASSERT_TRUE(cv::imwrite(dir_ + "/noface.png", noise, {cv::IMWRITE_PNG_COMPRESSION, 1}));
            // The four passes reuse the same file names, and the tool refuses to replace an
            // existing output without --overwrite.
            const RunResult r = RunTool("--overwrite --photo " + dir_ + "/noface.png --out " + dir_ + "/out.png --compare " +
                                        dir_ + "/cmp.png --write-faces " + dir_ + "/none.json" + mode);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_NE(r.output.find("no face found"), std::string::npos) << r.output;
            const cv::Mat out = cv::imread(dir_ + "/out.png");
            // Checked before cv::norm, which throws when the sizes differ.
            ASSERT_EQ(out.size(), noise.size());
            // NORM_INF is the largest difference of any single channel value, so 0 means that each
            // pixel is equal.
            EXPECT_EQ(cv::norm(out, noise, cv::NORM_INF), 0.0) << "the output is not the input";
            EXPECT_TRUE(ReadFaces(dir_ + "/none.json").empty());
        }
    }
    // A threshold above the sample's score finds nothing there either.
    const RunResult strict = RunTool("--photo " + sample_ + " --min-score 0.99 --out " + dir_ + "/strict.png");
    ASSERT_EQ(strict.status, 0) << strict.output;
    EXPECT_NE(strict.output.find("no face found"), std::string::npos) << strict.output;
}

TEST_F(QuelonRunDetect, FolderModeReportsABadPhotoAndGoesOn)
{
    // Results, comparisons and face lists go to folders of their own; the tool has to create them,
    // as only photos is made here.
    const std::string photos = dir_ + "/photos", out = dir_ + "/restored", cmp = dir_ + "/compare";
    std::filesystem::create_directories(photos);
    cv::Mat sample = cv::imread(sample_);
    ASSERT_FALSE(sample.empty());
    cv::Mat mirrored;
    cv::flip(sample, mirrored, 1);
    ASSERT_TRUE(cv::imwrite(photos + "/a.png", sample));
    ASSERT_TRUE(cv::imwrite(photos + "/b.jpg", mirrored));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool starts.
    std::ofstream(photos + "/broken.png") << "not a picture";
    std::ofstream(photos + "/notes.txt") << "not a photo name, not looked at";
    const std::string config = SmallModelConfig(dir_);
    ASSERT_FALSE(config.empty());

    const RunResult r =
        RunTool("--photo " + photos + " --out " + out + " --compare " + cmp + " --config " + config + " --write-faces " +
                dir_ + "/lists");
    // One bad photo makes the status of the whole run non-zero, even though the other two are
    // finished and saved.
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_EQ(CountLines(r.output, ": error: "), 1u) << r.output;
    // The total is 3 and not 4: notes.txt is passed over because of its name, while broken.png
    // counts because its name promises a photo. The numbers follow the order of the names.
    EXPECT_NE(r.output.find("[1/3] a.png: 1 face found, 1 restored, "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[2/3] b.jpg: 1 face found, 1 restored, "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[3/3] broken.png: error: cannot read the photo"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("summary: 3 photos, 2 done, 1 failed; 2 faces found, 2 restored;"), std::string::npos)
        << r.output;
    EXPECT_EQ(cv::imread(out + "/a.png").size(), sample.size());
    EXPECT_EQ(cv::imread(out + "/b.jpg").size(), sample.size());
    EXPECT_FALSE(std::filesystem::exists(out + "/broken.png"));
    EXPECT_EQ(cv::imread(cmp + "/a.png").cols, 2 * sample.cols);
    // The mirrored photo's face is the mirror of the sample's.
    const auto fa = ReadFaces(dir_ + "/lists/a.png.json"), fb = ReadFaces(dir_ + "/lists/b.jpg.json");
    ASSERT_EQ(fa.size(), 1u);
    ASSERT_EQ(fb.size(), 1u);
    // Mirroring swaps the eyes: the left eye of b.jpg is the right eye of a.png at cols - x. A
    // right eye at 246 in a photo 512 wide is expected at 266, while y stays. The 6 pixels leave
    // room for the detector and for JPEG loss.
    EXPECT_NEAR(fb[0].lm[0][0], sample.cols - fa[0].lm[1][0], 6.0);
    EXPECT_NEAR(fb[0].lm[0][1], fa[0].lm[1][1], 6.0);
}

#else

// Without the detector this one name stands in and is reported as skipped; the other tests that
// need detection are not built.
TEST_F(QuelonRunDetect, SamplePhotoDetectedAsItsHandMadeList)
{
    GTEST_SKIP() << "the npm package @vladmandic/face-api is not installed (scripts/setup installs it)";
}

#endif

// An odd photo is handed over one edge column and row larger and comes back at its own size.
TEST_F(QuelonRunDetect, OddSizesArePaddedAndCroppedBack)
{
    cv::Mat sample = cv::imread(sample_);
    ASSERT_FALSE(sample.empty());
    // Both sides are odd. The crop starts at the top left corner, so the coordinates of the
    // hand-made list still fit, and the face, which ends at 276 x 190, lies well inside.
    const int W = 511, H = 383;
    ASSERT_TRUE(cv::imwrite(dir_ + "/odd.png", sample(cv::Rect(0, 0, W, H))));
    const std::string config = SmallModelConfig(dir_);
    ASSERT_FALSE(config.empty());
    for (const bool resize : {false, true}) {
        const RunResult r = RunTool("--verbose --overwrite --photo " + dir_ + "/odd.png --faces " + handList_ + " --config " + config +
                                    " --out " + dir_ + "/out.png --nv12 " + dir_ + (resize ? " --resize" : ""));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("photo: 511 x 383, handed over as 512 x 384"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;
        const cv::Mat out = cv::imread(dir_ + "/out.png");
        // The result doubles the photo's own size and not the padded one: 1022 x 766 instead of
        // 1024 x 768.
        const int s = resize ? 2 : 1;
        EXPECT_EQ(out.cols, s * W);
        EXPECT_EQ(out.rows, s * H);
        const auto in = ReadAll(dir_ + "/input.nv12");
        // The dump holds the padded frame: 512 * 384 * 3 / 2 = 294912 bytes. The size is asserted
        // because the loops below index straight into it.
        ASSERT_EQ(in.size(), static_cast<size_t>(512) * 384 * 3 / 2);
        // The added column and row repeat the edge.
        for (int y = 0; y < H; ++y) EXPECT_EQ(in[static_cast<size_t>(y) * 512 + 511], in[static_cast<size_t>(y) * 512 + 510]);
        // Row 383 repeats row 382 over all 512 columns, so the corner where the added row and
        // column meet is covered too.
        for (int x = 0; x < 512; ++x) EXPECT_EQ(in[static_cast<size_t>(383) * 512 + x], in[static_cast<size_t>(382) * 512 + x]);
        // With --resize the result is twice as large and cannot be set against the input byte by
        // byte.
        if (!resize) {
            const Region face = ExpandedRegion(172.0f, 68.0f, 276.0f, 190.0f, 512, 384);
            EXPECT_EQ(CompareNv12(in, ReadAll(dir_ + "/output.nv12"), 512, 384, {face}).outside, 0u);
        }
    }
}

TEST_F(QuelonRunDetect, OptionsOfDetectionAndFolderModeAreChecked)
{
    // This folder stays empty, so a row that names it with a usable --out is refused for want of a
    // photo.
    std::filesystem::create_directories(dir_ + "/photos");
    std::ofstream(dir_ + "/file.txt") << "x";
    // Each row is one command line and a part of the message that must refuse it. The rows about
    // --out and --faces also use the empty folder, so their own complaint must appear in spite of
    // that. The path ending in /photos/. spells the input folder another way and must still be
    // recognised as the same one.
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"--min-score 0", "--min-score wants a number between 0 and 1"},
        {"--min-score 1.5", "--min-score wants a number between 0 and 1"},
        {"--min-score half", "--min-score wants a number between 0 and 1"},
        {"--photo " + dir_ + "/photos --out " + dir_ + "/o", "no PNG, JPEG, WebP, TIFF or BMP photo in"},
        {"--photo " + dir_ + "/photos", "folder mode needs --out DIR"},
        {"--photo " + dir_ + "/photos --out " + dir_ + "/file.txt", "is a file; folder mode writes into a folder"},
        {"--photo " + dir_ + "/photos --out " + dir_ + "/photos/.", "would overwrite the photos"},
        {"--photo " + dir_ + "/photos --faces " + handList_ + " --out " + dir_ + "/o", "--faces is for one photo"},
    };
    for (const auto &c : cases) {
        const RunResult r = RunTool(c.args);
        // Status 2 is the tool's answer to arguments or files it refuses, as distinct from 1 for a
        // failure inside the library.
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    }
}

}  // namespace
