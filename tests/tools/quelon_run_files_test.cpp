// quelon-run's exit statuses, its options for the faces chosen and saved, and the files it is handed or
// writes when they are hostile: a full disk, damaged or lying photos, a FIFO, links in a folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
namespace fs = std::filesystem;

// JSON keys in the order of kLandmarks and Face::lm, which SampleFace relies on when it swaps left
// and right by index.
const char *const kNames[5] = {"leftEye", "rightEye", "noseTip", "leftMouth", "rightMouth"};
// The sample's hand-made face.
const float kBox[4] = {172.0f, 68.0f, 276.0f, 190.0f};
// Points as x, y in pixels of the sample. "Left" means left in the photo, so the left eye has the
// smaller x.
const float kLandmarks[5][2] = {{202.5f, 101.0f}, {246.0f, 103.0f}, {223.0f, 122.0f}, {204.0f, 140.0f}, {242.5f, 141.0f}};

// The box is x1, y1, x2, y2 and the landmarks follow kNames, all in pixels of the photo the face
// belongs to.
struct Face {
    float box[4];
    float lm[5][2];
};

// The sample's face scaled by s and moved by (dx, dy); mirrored about x = mirrorWidth when it is not 0.
Face SampleFace(float s, float dx, float dy, float mirrorWidth = 0)
{
    Face f;
    // Scales first, then moves. SampleFace(0.5f, 40, 300) turns the box into x 126 to 178 and y
    // 334 to 395.
    for (int i = 0; i < 4; ++i) f.box[i] = kBox[i] * s + (i % 2 ? dy : dx);
    for (int k = 0; k < 5; ++k) {
        f.lm[k][0] = kLandmarks[k][0] * s + dx;
        f.lm[k][1] = kLandmarks[k][1] * s + dy;
    }
    // The mirror comes after scaling and moving, so mirrorWidth is in pixels of the finished
    // photo.
    if (mirrorWidth > 0) {
        // The old right edge becomes the new left one, which keeps x1 below x2. For a width of
        // 1024 the edges 172 and 276 become 748 and 852.
        const float x1 = mirrorWidth - f.box[2], x2 = mirrorWidth - f.box[0];
        f.box[0] = x1;
        f.box[2] = x2;
        Face m = f;
        for (int k = 0; k < 5; ++k) m.lm[k][0] = mirrorWidth - f.lm[k][0];
        // The eye on the photo's left is the mirror of the right one.
        std::swap(m.lm[0], m.lm[1]);
        // The mouth corners change sides like the eyes; the nose tip at index 2 has no partner and
        // stays.
        std::swap(m.lm[3], m.lm[4]);
        f = m;
    }
    return f;
}

// Writes the list that --faces reads, with boxes and landmarks only. The position in the vector is
// the face number the tool prints as "face 0:", "face 1:" and so on.
void WriteFaces(const std::string &path, const std::vector<Face> &faces)
{
    std::ofstream out(path);
    out.precision(9);
    out << "{\"faces\": [";
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face &f = faces[i];
        out << (i ? ", " : "") << "{\"box\": [" << f.box[0] << ", " << f.box[1] << ", " << f.box[2] << ", " << f.box[3]
            << "], \"landmarks\": {";
        for (int k = 0; k < 5; ++k) out << (k ? ", " : "") << '"' << kNames[k] << "\": [" << f.lm[k][0] << ", " << f.lm[k][1] << "]";
        out << "}}";
    }
    out << "]}\n";
}

// Counts matches that do not overlap. The text searched for must not be empty, or the search would
// find the same place for ever.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Every regular file under dir, relative to it.
std::vector<std::string> FilesUnder(const std::string &dir)
{
    // The calls that take an error code do not throw: a folder that is missing or cannot be read
    // ends the loop, and the list holds what was found until then.
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path().lexically_relative(dir).string());
    // A folder is listed in no fixed order, so the names are sorted before tests compare them with
    // a written list.
    std::sort(files.begin(), files.end());
    return files;
}

// Sets up a temporary folder, the sample photo with its hand-made list, and a model configuration
// that most runs pass with --config. SetUp asserts that each of them could be had, so the test
// bodies use them unchecked.
class QuelonRunFiles : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("QUELON_RUN"), nullptr);
        ASSERT_NE(std::getenv("QUELON_SOURCE_DIR"), nullptr);
        dir_ = quelon_test::MakeTempDir("quelon-run-files");
        const std::string src = std::getenv("QUELON_SOURCE_DIR");
        samplePath_ = src + "/data/default/astronaut.png";
        handList_ = src + "/data/default/astronaut_faces.json";
        sample_ = cv::imread(samplePath_);
        ASSERT_FALSE(sample_.empty());
        config_ = SmallModelConfig(dir_);
        ASSERT_FALSE(config_.empty());
    }
    std::string dir_, samplePath_, handList_, config_;
    cv::Mat sample_;
};

TEST_F(QuelonRunFiles, ExitStatusSaysWhatHappened)
{
    // The factor makes the longer side of 122 pixels just over 71: 122 * (71 / 122 + 0.001) =
    // 71.12. Without the added 0.001, float rounding could land below 71 and the tool might print
    // another number.
    WriteFaces(dir_ + "/small.json", {SampleFace(71.0f / 122.0f + 0.001f, 20, 20)});
    fs::create_directories(dir_ + "/broken");
    // The configuration exists but its XML breaks off, so the refusal has to come from the
    // library's own loading and not from a check for the file.
    std::ofstream(dir_ + "/broken/quelon_config.xml") << "<config><srModelName>x";
    // A photo by its name only: the extension is right, the content is not.
    std::ofstream(dir_ + "/hello.png") << "hello";
    // Known bytes, compared at the end to show that the refused run did not touch the file.
    std::ofstream(dir_ + "/existing.png") << "keep me";
    cv::Mat noise(342, 548, CV_8UC3);
    cv::RNG rng(7);
    // Blurred noise gives a photo that decodes well but has no face; the seed is fixed so that it
    // is the same each time.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 4);
    ASSERT_TRUE(cv::imwrite(dir_ + "/noface.png", noise));
    const std::string sample = " --photo " + samplePath_;

    // Status 0 covers runs that end well even when no face was restored, 1 a failure of the
    // library, and 2 a photo, output or option that is refused. Every text in says must appear in
    // the output.
    const struct {
        const char *name;
        std::string args;
        int status;
        std::vector<std::string> says;
    } cases[] = {
#ifdef QUELON_HAVE_FACEAPI
        {"no face", "--photo " + dir_ + "/noface.png --out " + dir_ + "/a.png", 0, {"0 faces found, 0 restored"}},
#endif
        {"faces not chosen", sample + " --faces " + dir_ + "/small.json --out " + dir_ + "/b.png", 0,
         {"not chosen (71 px < 101; --min-face 71 would choose it)", "1 face found, 0 restored (1 not chosen: 71 px < 101)"}},
        {"face chosen with --min-face", sample + " --faces " + dir_ + "/small.json --min-face 71 --config " + config_ +
             " --out " + dir_ + "/c.png", 0, {"size 71: chosen"}},
        // The shipped configuration names its models relative to itself; the run's copy must still find them.
        {"--strength on the shipped configuration", sample + " --faces " + handList_ + " --strength 0.5 --out " + dir_ +
             "/s.png", 0, {"chosen, restored"}},
        {"library failure", sample + " --faces " + handList_ + " --config " + dir_ + "/broken --out " + dir_ + "/d.png", 1,
         {"QuelonInit = 0x", "LoadFile failed"}},
        {"unreadable photo", "--photo " + dir_ + "/hello.png --out " + dir_ + "/e.png", 2,
         {"cannot read the photo", "not a PNG, JPEG, WebP, TIFF or BMP file"}},
        {"missing photo", "--photo " + dir_ + "/missing.png --out " + dir_ + "/f.png", 2, {"No such file or directory"}},
        {"output exists", sample + " --faces " + handList_ + " --out " + dir_ + "/existing.png", 2,
         {"existing.png exists (give --overwrite to replace it)"}},
        {"output is the photo", "--photo " + dir_ + "/noface.png --out " + dir_ + "/noface.png --overwrite", 2,
         {"is the photo itself"}},
        {"output format unknown", sample + " --faces " + handList_ + " --out " + dir_ + "/g.gif", 2,
         {"not a PNG, JPEG, WebP, TIFF or BMP name"}},
        {"option out of range", sample + " --max-face 0 --out " + dir_ + "/h.png", 2, {"--max-face wants a whole number"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        for (const std::string &s : c.says) EXPECT_NE(r.output.find(s), std::string::npos) << s << "\n" << r.output;
        if (c.status == 2) {
            EXPECT_EQ(r.output.find("face 0:"), std::string::npos) << "work began before the refusal";
        }
    }
    // The seven bytes written above are still there, so the existing file was neither emptied nor
    // replaced.
    EXPECT_EQ(ReadAll(dir_ + "/existing.png"), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_FALSE(fs::exists(dir_ + "/g.gif"));
}

TEST_F(QuelonRunFiles, SaveFacesWritesOnePairPerChosenFace)
{
    // The sample and its mirror side by side, and a third face too small to be chosen.
    cv::Mat mirrored, photo;
    // Flip code 1 mirrors left to right. The joined photo is 1024 pixels wide, which is the mirror
    // width given for the second face.
    cv::flip(sample_, mirrored, 1);
    cv::hconcat(sample_, mirrored, photo);
    ASSERT_TRUE(cv::imwrite(dir_ + "/pair.png", photo));
    // The second face is the first one mirrored into the right half.
    WriteFaces(dir_ + "/faces.json", {SampleFace(1, 0, 0), SampleFace(1, 0, 0, 1024), SampleFace(0.5f, 40, 300)});
    const RunResult r = RunTool("--photo " + dir_ + "/pair.png --faces " + dir_ + "/faces.json --config " + config_ +
                                " --out " + dir_ + "/out.png --save-faces " + dir_ + "/saved");
    ASSERT_EQ(r.status, 0) << r.output;
    // The third face is 61 pixels long (122 * 0.5), below the default minimum of 101, so two of
    // the three are restored.
    EXPECT_EQ(Count(r.output, "chosen, restored"), 2u) << r.output;
    // A face that is not chosen still gets its line in the output, under its own number.
    EXPECT_NE(r.output.find("face 2:"), std::string::npos) << r.output;
    // Each chosen face gives three files: before, after, and the two side by side. The names carry
    // the photo's name and the face's number, and the list is in sorted order because FilesUnder
    // sorts.
    const std::vector<std::string> expected = {"pair_face0.png", "pair_face0_after.png", "pair_face0_before.png",
                                               "pair_face1.png", "pair_face1_after.png", "pair_face1_before.png"};
    EXPECT_EQ(FilesUnder(dir_ + "/saved"), expected);
    for (const char *face : {"pair_face0", "pair_face1"}) {
        SCOPED_TRACE(face);
        const cv::Mat before = cv::imread(dir_ + "/saved/" + face + "_before.png");
        const cv::Mat after = cv::imread(dir_ + "/saved/" + face + "_after.png");
        const cv::Mat both = cv::imread(dir_ + "/saved/" + face + ".png");
        ASSERT_FALSE(before.empty());
        // Equal sizes are asserted first, as cv::norm throws on pictures that differ in size.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_GE(before.cols, 104);  // the box with a margin
        EXPECT_EQ(both.cols, 2 * before.cols);
        EXPECT_GT(cv::norm(before, after, cv::NORM_L1), 0.0) << "before and after are the same";
        // A view of the left half without a copy. It has to equal the "before" picture exactly,
        // which also shows that the order is before, then after.
        cv::Mat left = both(cv::Rect(0, 0, before.cols, before.rows));
        EXPECT_EQ(cv::norm(left, before, cv::NORM_INF), 0.0);
    }
}

TEST_F(QuelonRunFiles, MaxFaceChoosesAFaceLargerThanTheDefault)
{
    // The sample's face at 1409 pixels, as on a 48-megapixel photo.
    const float s = 11.55f;
    // Only this square is enlarged, which gives 3003 x 3003 pixels instead of more than 5900 on a
    // side. The face, x 172 to 276 and y 68 to 190, lies inside it.
    const cv::Rect crop(97, 0, 260, 260);
    cv::Mat big;
    cv::resize(sample_(crop), big, cv::Size(), s, s, cv::INTER_LINEAR);
    ASSERT_TRUE(cv::imwrite(dir_ + "/big.jpg", big, {cv::IMWRITE_JPEG_QUALITY, 90}));
    // The crop starts at x = 97, so the face moves left by 97 scaled pixels: its left edge lands
    // at (172 - 97) * 11.55 = 866.25. The crop starts at y = 0, so y needs no shift.
    WriteFaces(dir_ + "/big.json", {SampleFace(s, -97 * s, 0)});
    // Both runs share these arguments and write the same file, which the second may do only with
    // --overwrite.
    const std::string args = "--photo " + dir_ + "/big.jpg --faces " + dir_ + "/big.json --config " + config_ +
                             " --overwrite --out " + dir_ + "/out.jpg";
    const RunResult plain = RunTool(args);
    // A face left out for its size is no error: the run ends with status 0 and names the option
    // value that would take the face.
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_NE(plain.output.find("size 1409: not chosen (1409 px > 1199; --max-face 1409 would choose it)"),
              std::string::npos)
        << plain.output;
    const RunResult wider = RunTool(args + " --max-face 2000");
    ASSERT_EQ(wider.status, 0) << wider.output;
    EXPECT_NE(wider.output.find("size 1409: chosen, restored"), std::string::npos) << wider.output;
    EXPECT_NE(wider.output.find("1 face found, 1 restored"), std::string::npos) << wider.output;
}

TEST_F(QuelonRunFiles, OnlyLargestAndOnlyCenterTakeOneFace)
{
    // Three faces across a wide photo: the largest on the left, the smallest in the middle.
    cv::Mat photo(600, 1500, CV_8UC3, cv::Scalar(90, 100, 110));
    cv::Mat big;
    // 512 * 1.15 rounds to 589 rows. Each picture is cut to 500 columns so that the three fill the
    // 1500 columns without overlapping.
    cv::resize(sample_, big, cv::Size(), 1.15, 1.15, cv::INTER_LINEAR);
    big(cv::Rect(0, 0, 500, 589)).copyTo(photo(cv::Rect(0, 0, 500, 589)));
    sample_(cv::Rect(0, 0, 500, 512)).copyTo(photo(cv::Rect(500, 0, 500, 512)));
    sample_(cv::Rect(0, 0, 500, 512)).copyTo(photo(cv::Rect(1000, 0, 500, 512)));
    ASSERT_TRUE(cv::imwrite(dir_ + "/three.png", photo));
    WriteFaces(dir_ + "/three.json", {SampleFace(1.15f, 0, 0), SampleFace(1, 500, 0), SampleFace(1, 1000, 0)});
    // The two options must disagree for the test to tell them apart. Face 0 is the largest, about
    // 140 pixels against 122. Face 1 has its centre at x = 500 + 224 = 724, close to the photo's
    // centre at 750, while the other centres lie near 258 and 1224.
    const struct {
        const char *option;
        int taken;
    } cases[] = {{"--only-largest", 0}, {"--only-center", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        const RunResult r = RunTool("--photo " + dir_ + "/three.png --faces " + dir_ + "/three.json --config " + config_ +
                                    " --overwrite --out " + dir_ + "/out.png " + c.option);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Count(r.output, "chosen, restored"), 1u) << r.output;
        const std::string mine = "face " + std::to_string(c.taken) + ": ";
        // The search for "chosen, restored" starts at the line of the expected face. With the
        // count of one above and the two refusals below, which name the face taken, this ties the
        // restoration to that face.
        const size_t at = r.output.find(mine);
        ASSERT_NE(at, std::string::npos) << r.output;
        EXPECT_NE(r.output.find("chosen, restored", at), std::string::npos) << r.output;
        EXPECT_EQ(Count(r.output, std::string("not chosen (") + c.option + " took face " + std::to_string(c.taken)), 2u)
            << r.output;
    }
}

// Runs the tool in a child of its own and gives its exit status and peak resident set (KB).
void RunMeasured(const std::string &args, int *status, long *peakKb)
{
    // The exec replaces the shell by the tool, so the process waited for is the tool itself. The
    // quotes keep a path with spaces in one piece.
    const std::string cmd = std::string("exec '") + std::getenv("QUELON_RUN") + "' " + args + " >/dev/null 2>&1";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // Reached only when the shell cannot be started. _exit leaves without running the exit
        // handlers or flushing the buffers copied from the test process; 127 is the shell's own
        // status for a command that was not found.
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    // wait4 gives the resource use of this one child. getrusage for children would give the
    // highest peak of all tools run so far and hide the value wanted here.
    wait4(pid, &st, 0, &ru);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    *peakKb = ru.ru_maxrss;
}

// A JPEG of the sample whose frame header claims another size (the SOF0 marker's height and width).
std::vector<uint8_t> LyingJpeg(const cv::Mat &sample, int width, int height)
{
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", sample, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    // Starts after the two bytes of the start marker. The bound keeps the last byte written, i +
    // 8, inside the buffer.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // After the two marker bytes come two bytes of length and one of precision, so the
            // height sits at offsets 5 and 6 and the width at 7 and 8, high byte first. 30000 is
            // 0x7530 and is stored as 0x75, 0x30.
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width & 0xFF);
            return jpeg;
        }
    }
    // Empty when the encoder wrote no such frame header; the caller asserts against it.
    return {};
}

TEST_F(QuelonRunFiles, HostilePhotosAreRefusedCheaply)
{
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", sample_, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}));
    {
        // The inner block closes the stream, so all bytes are on disk before the tool runs. The
        // first 60 percent keep the headers whole and lose the end of the image data.
        std::ofstream t(dir_ + "/truncated.jpg", std::ios::binary);
        t.write(reinterpret_cast<const char *>(jpeg.data()), static_cast<std::streamsize>(jpeg.size() * 6 / 10));
    }
    const std::vector<uint8_t> lying = LyingJpeg(sample_, 30000, 30000);
    ASSERT_FALSE(lying.empty());
    std::ofstream(dir_ + "/huge.jpg", std::ios::binary)
        .write(reinterpret_cast<const char *>(lying.data()), static_cast<std::streamsize>(lying.size()));
    // Nothing ever writes to this FIFO, so a plain open for reading would wait for ever. The tool
    // has to look at the file type before it opens the file for its content.
    ASSERT_EQ(mkfifo((dir_ + "/fifo.png").c_str(), 0600), 0) << std::strerror(errno);

    const std::string faces = " --faces " + handList_ + " --config " + config_ + " --overwrite --out " + dir_ + "/out.png";
    // The truncated photo runs twice: refused by default, and restored once --accept-damaged is
    // given. The oversized one has no --faces, so the detector would be needed if its size were
    // let through.
    const struct {
        const char *name;
        std::string args;
        int status;
        const char *says;
    } cases[] = {
        {"truncated JPEG", "--photo " + dir_ + "/truncated.jpg" + faces, 2, "Premature end of JPEG file"},
        {"truncated JPEG, accepted", "--photo " + dir_ + "/truncated.jpg --accept-damaged" + faces, 0, "chosen, restored"},
        {"header of 30000 x 30000", "--photo " + dir_ + "/huge.jpg --out " + dir_ + "/huge_out.png", 2,
         "30000 x 30000, larger than 16384 pixels on a side"},
        {"FIFO", "--photo " + dir_ + "/fifo.png" + faces, 2, "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A photo that hangs the tool fails the case instead of the whole run.
        const RunResult r = RunTool(c.args, "timeout 60");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // The lying header costs no more than the tool itself: its size is refused before any decoding,
    // before the detector is loaded.
    int status = -1;
    long peakKb = 0;
    RunMeasured("--photo " + dir_ + "/huge.jpg --out " + dir_ + "/huge_out.png", &status, &peakKb);
    EXPECT_EQ(status, 2);
    // The limit is 200 MB. Decoding 30000 x 30000 pixels at three bytes each would take about 2.7
    // GB, so even a partial decode into a full buffer would show.
    EXPECT_LT(peakKb, 200 * 1024) << "peak resident set " << peakKb << " KB";
    EXPECT_FALSE(fs::exists(dir_ + "/huge_out.png"));
}

TEST_F(QuelonRunFiles, FolderEntriesThatCannotBeReadGetTheirErrorLine)
{
    const std::string photos = dir_ + "/photos";
    fs::create_directories(photos);
    ASSERT_TRUE(cv::imwrite(photos + "/good.png", sample_));
    // Link targets are relative to the folder of the link, so loop.png points to itself and cannot
    // be resolved, while dangling.png points to a name that does not exist.
    fs::create_symlink("loop.png", photos + "/loop.png");
    fs::create_symlink("nowhere.png", photos + "/dangling.png");
    const RunResult r = RunTool("--photo " + photos + " --out " + dir_ + "/out --config " + config_);
    // The unreadable links decide the status of the run, whether or not good.png could be
    // restored.
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("dangling.png: error: cannot read"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("loop.png: error: cannot read"), std::string::npos) << r.output;
    // Both links count as photos because of their names; they are reported and not dropped in
    // silence.
    EXPECT_NE(r.output.find("summary: 3 photos"), std::string::npos) << r.output;
#ifdef QUELON_HAVE_FACEAPI
    EXPECT_NE(r.output.find("good.png: 1 face found, 1 restored"), std::string::npos) << r.output;
#endif
}

#ifdef QUELON_HAVE_FACEAPI
TEST_F(QuelonRunFiles, FolderModeReadsEveryFormatAndKeepsTheLayout)
{
    const std::string photos = dir_ + "/photos";
    fs::create_directories(photos + "/sub/deeper");
    // Three photos at the top and two in nested folders, each in another format, so one set serves
    // for both the flat and the recursive run.
    const std::vector<std::string> names = {"a.png", "b.webp", "c.tif", "sub/d.bmp", "sub/deeper/e.jpg"};
    for (const std::string &n : names) ASSERT_TRUE(cv::imwrite(photos + "/" + n, sample_)) << n;
    // Without --recursive the two photos under sub are not looked at, which leaves 3 of 5.
    const RunResult flat = RunTool("--photo " + photos + " --out " + dir_ + "/flat --config " + config_);
    EXPECT_EQ(flat.status, 0) << flat.output;
    EXPECT_NE(flat.output.find("summary: 3 photos, 3 done"), std::string::npos) << flat.output;

    const RunResult r = RunTool("--photo " + photos + " --out " + dir_ + "/out --suffix _r --recursive --config " + config_);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("summary: 5 photos, 5 done, 0 failed; 5 faces found, 5 restored"), std::string::npos)
        << r.output;
    // The suffix goes before the extension, and the folders below the input are made again below
    // the output. The names are in sorted order, as FilesUnder returns them.
    const std::vector<std::string> expected = {"a_r.png", "b_r.webp", "c_r.tif", "sub/d_r.bmp", "sub/deeper/e_r.jpg"};
    EXPECT_EQ(FilesUnder(dir_ + "/out"), expected);
    for (const std::string &n : expected) EXPECT_EQ(cv::imread(dir_ + "/out/" + n).size(), sample_.size()) << n;

    // An output folder inside the input would be walked by --recursive too, and results would be
    // taken for photos. The tool refuses this with status 2.
    const RunResult inside = RunTool("--photo " + photos + " --out " + photos + "/sub/out --recursive");
    EXPECT_EQ(inside.status, 2) << inside.output;
    EXPECT_NE(inside.output.find("which --recursive reads"), std::string::npos) << inside.output;
}

// Folder mode keeps one handle for all its photos, whatever their sizes: each result and each frame the
// library gave back is the one a run on that photo alone gives.
TEST_F(QuelonRunFiles, FolderModeKeepsOneHandleAndGivesEachPhotoItsOwnResult)
{
    const std::string photos = dir_ + "/reuse";
    fs::create_directories(photos);
    // The scales give sides of 512, 1024, 701 and 512 pixels, taken in the order of the names. The
    // handle therefore has to grow, shrink to an odd size and come back to the first size;
    // anything left over from an earlier photo would show in a later result.
    struct Photo {
        const char *name;
        double scale;
    } list[] = {{"a.png", 1.0}, {"b.jpg", 2.0}, {"c.png", 1.37}, {"d.png", 1.0}};
    for (const Photo &p : list) {
        cv::Mat m;
        cv::resize(sample_, m, cv::Size(), p.scale, p.scale, cv::INTER_CUBIC);
        ASSERT_TRUE(cv::imwrite(photos + "/" + p.name, m)) << p.name;
    }
    // --verbose is needed for the count below, which looks for a parameter name in the log.
    const RunResult folder = RunTool("--photo " + photos + " --out " + dir_ + "/reuse_out --nv12 " + dir_ +
                                     "/reuse_nv12 --config " + config_ + " --verbose");
    ASSERT_EQ(folder.status, 0) << folder.output;
    EXPECT_NE(folder.output.find("summary: 4 photos, 4 done, 0 failed; 4 faces found, 4 restored"), std::string::npos)
        << folder.output;
    // The log names this parameter when the library is initialised, so a single occurrence over
    // four photos means a single initialisation.
    size_t inits = 0;
    for (size_t at = folder.output.find("QuelonInit_param->configPath"); at != std::string::npos;
         at = folder.output.find("QuelonInit_param->configPath", at + 1))
        ++inits;
    EXPECT_EQ(inits, 1u) << folder.output;
    for (const Photo &p : list) {
        SCOPED_TRACE(p.name);
        const std::string one = dir_ + "/one_" + p.name;
        // All single runs write into the same NV12 folder, so its frame has to be compared before
        // the next photo replaces it.
        const RunResult r = RunTool("--photo " + photos + "/" + p.name + " --out " + one + " --nv12 " + dir_ +
                                    "/one_nv12 --overwrite --config " + config_);
        ASSERT_EQ(r.status, 0) << r.output;
        // Compares the encoded files and not only the pixels, so b.jpg must come out with the same
        // bytes although JPEG is lossy.
        EXPECT_EQ(ReadAll(dir_ + "/reuse_out/" + p.name), ReadAll(one));
        EXPECT_EQ(ReadAll(dir_ + "/reuse_nv12/" + p.name + "/output.nv12"), ReadAll(dir_ + "/one_nv12/output.nv12"));
        // Two empty frames would also be equal; this makes sure that a frame was really compared.
        EXPECT_FALSE(ReadAll(dir_ + "/one_nv12/output.nv12").empty());
    }
}
#endif

// A disk with no room left: a small tmpfs filled to the last page.
class FullDisk {
public:
    // Mounts the tmpfs, fills it, and then proves that it is full. Nothing fails the test here:
    // mounting needs rights that a test may lack, so the caller asks ready() and skips with why().
    explicit FullDisk(const std::string &dir) : dir_(dir)
    {
        fs::create_directories(dir);
        // 256 KB hold 64 pages of 4 KB, so filling takes very little time and memory.
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return;
        }
        // Set before the filling starts, so the destructor unmounts even if a later step gives up.
        mounted_ = true;
        std::FILE *f = std::fopen((dir + "/filler").c_str(), "wb");
        if (f == nullptr) return;
        std::vector<char> block(4096, 'x');
        // Writes whole blocks until one comes up short, which is how a full disk shows itself
        // here.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        // What is left cannot hold a page.
        std::FILE *probe = std::fopen((dir + "/probe").c_str(), "wb");
        // fputc only puts the byte into the stream's buffer, so the lack of space shows when
        // fclose writes it out. The disk counts as full only when that close fails; if the probe
        // cannot even be opened, it does not.
        full_ = probe != nullptr && (std::fputc('x', probe), std::fclose(probe) != 0);
        // Leaves filler as the only file, which is what the test compares with after each run.
        fs::remove(dir + "/probe");
        if (!full_) why_ = "the tmpfs did not fill up";
    }
    ~FullDisk()
    {
        // A lazy unmount detaches the folder even if something still has a file open there, so the
        // temporary folder does not stay blocked.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ready() const { return mounted_ && full_; }
    const std::string &why() const { return why_; }

private:
    std::string dir_, why_;
    bool mounted_ = false, full_ = false;
};

TEST_F(QuelonRunFiles, AFullDiskLeavesNoFileOfAnyKind)
{
    const std::string full = dir_ + "/full";
    // Lives until the test returns, by skipping or by a failed assertion too, and unmounts then.
    FullDisk disk(full);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    const std::string base = "--photo " + samplePath_ + " --faces " + handList_ + " --config " + config_ + " --overwrite";
    // In every case but the first the result goes to the normal disk, so the only file that meets
    // the full one is the kind under test.
    const std::string out = " --out " + dir_ + "/out.png";
    const struct {
        const char *kind;
        std::string args;
    } cases[] = {
        {"result", " --out " + full + "/out.png"},
        {"comparison", out + " --compare " + full + "/cmp.png"},
        {"face list", out + " --write-faces " + full + "/faces.json"},
        {"trace", out + " --trace " + full + "/trace.json"},
        {"NV12 dumps", out + " --nv12 " + full + "/nv12"},
        {"saved faces", out + " --save-faces " + full + "/faces"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // A failed write of a side output such as the trace or the face list ends with status 2 as
        // well, even though the restored photo itself could be saved.
        const RunResult r = RunTool(base + c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
        // A file cut short or left under a temporary name would show up in this list. Empty
        // folders do not count, as FilesUnder lists regular files only.
        EXPECT_EQ(FilesUnder(full), std::vector<std::string>({"filler"})) << "a file was left on the full disk";
    }
}

}  // namespace
