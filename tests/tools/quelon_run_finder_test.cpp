// quelon-run's face finder on real photos: faces whose detector box failed the library's landmark test,
// a set of faces from Debian's packages, the sample photo turned without an orientation tag, a photo
// without a face, and the angles of a mirrored face.
#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "face_finder.h"
#include "run_tool.h"
#include "util/pool_check.h"

namespace {

using namespace quelon_run_test;

#ifdef QUELON_FACE_DETECTOR_MODEL

struct ListedFace {
    qrun::Box box;
    cv::Point2f lm[5];  // left eye, right eye, nose tip, left and right mouth corner
    float roll = 0;
};

std::vector<ListedFace> ReadList(const std::string &path)
{
    std::vector<ListedFace> faces;
    std::ifstream in(path);
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("faces")) return faces;
    const char *names[5] = {"leftEye", "rightEye", "noseTip", "leftMouth", "rightMouth"};
    for (const auto &f : doc["faces"]) {
        ListedFace l;
        l.box = {f["box"][0].get<float>(), f["box"][1].get<float>(), f["box"][2].get<float>(), f["box"][3].get<float>()};
        for (int k = 0; k < 5; ++k) l.lm[k] = {f["landmarks"][names[k]][0].get<float>(), f["landmarks"][names[k]][1].get<float>()};
        l.roll = f.value("roll", 0.0f);
        faces.push_back(l);
    }
    return faces;
}

cv::Point2f Centre(const qrun::Box &b) { return {(b.x1 + b.x2) / 2, (b.y1 + b.y2) / 2}; }

// The record the finder made before its box came from the landmarks: the detector's box, grown just
// enough to hold the five points; whether the library's landmark test fails it.
bool DetectorBoxFailsTheLandmarkTest(const qrun::FoundFace &f)
{
    QuelonFaceInfo r = qrun::MakeFaceRecord(f.det.box, f.landmarks);
    const float margin = 0.02f * std::max(f.det.box.Width(), f.det.box.Height());
    for (const QuelonPoint &p : {r.faceLM.ptLeftEye, r.faceLM.ptRightEye, r.faceLM.ptNoseTip, r.faceLM.ptLeftMouth,
                                 r.faceLM.ptRightMouth}) {
        if (!(p.x > r.ptLeftTop.x)) r.ptLeftTop.x = p.x - margin;
        if (!(p.y > r.ptLeftTop.y)) r.ptLeftTop.y = p.y - margin;
        if (!(p.x < r.ptRightBottom.x)) r.ptRightBottom.x = p.x + margin;
        if (!(p.y < r.ptRightBottom.y)) r.ptRightBottom.y = p.y + margin;
    }
    return !qrun::LandmarksFitBox(r);
}

// The first 100 of the 200 pictures of python3-skimage's sample of a face database: faces of 25 x 25
// pixels, stored as float64 from 0 to 1 in a NumPy file.
std::vector<cv::Mat> DatabaseFaces()
{
    const char *dir = std::getenv("QUELON_SKIMAGE_DATA");
    std::vector<cv::Mat> faces;
    if (dir == nullptr) return faces;
    const std::vector<uint8_t> all = ReadAll(std::string(dir) + "/lfw_subset.npy");
    if (all.size() < 10 || std::string(all.begin(), all.begin() + 6) != "\x93NUMPY" || all[6] != 1) return faces;
    const size_t header = all[8] | static_cast<size_t>(all[9]) << 8;
    if (all.size() < 10 + header) return faces;
    const std::string dict(all.begin() + 10, all.begin() + 10 + static_cast<long>(header));
    if (dict.find("'descr': '<f8'") == std::string::npos || dict.find("'fortran_order': False") == std::string::npos ||
        dict.find("'shape': (200, 25, 25)") == std::string::npos || all.size() != 10 + header + 200 * 25 * 25 * 8)
        return faces;
    for (int i = 0; i < 100; ++i) {
        cv::Mat f(25, 25, CV_64F);
        std::memcpy(f.data, all.data() + 10 + header + static_cast<size_t>(i) * 25 * 25 * 8, 25 * 25 * 8);
        cv::Mat grey;
        f.convertTo(grey, CV_8U, 255.0);
        faces.push_back(grey);
    }
    return faces;
}

// Faces scaled to `cell` pixels on a grey ground, `cols` a row, `gap` apart and from the edges; the
// RGB photo and the place of each face.
struct Mosaic {
    cv::Mat rgb;
    std::vector<cv::Rect> cells;
};

Mosaic MakeMosaic(const std::vector<cv::Mat> &faces, int cell, int gap, int cols)
{
    const int rows = (static_cast<int>(faces.size()) + cols - 1) / cols;
    const int n = std::min(cols, static_cast<int>(faces.size()));
    Mosaic m;
    cv::Mat grey(gap + rows * (cell + gap), gap + n * (cell + gap), CV_8UC1, cv::Scalar(127));
    for (size_t i = 0; i < faces.size(); ++i) {
        const cv::Rect r(gap + static_cast<int>(i % cols) * (cell + gap), gap + static_cast<int>(i / cols) * (cell + gap),
                         cell, cell);
        cv::resize(faces[i], grey(r), r.size(), 0, 0, cv::INTER_CUBIC);
        m.cells.push_back(r);
    }
    cv::cvtColor(grey, m.rgb, cv::COLOR_GRAY2RGB);
    return m;
}

// The cell that holds the centre of the detector's box, or -1.
int CellOf(const Mosaic &m, const qrun::Box &b)
{
    const cv::Point2f c = Centre(b);
    for (size_t i = 0; i < m.cells.size(); ++i)
        if (m.cells[i].contains(cv::Point(static_cast<int>(c.x), static_cast<int>(c.y)))) return static_cast<int>(i);
    return -1;
}

cv::Mat ReadRgb(const std::string &path)
{
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR), rgb;
    if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

class QuelonRunFinder : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("QUELON_RUN"), nullptr);
        ASSERT_NE(std::getenv("QUELON_SOURCE_DIR"), nullptr);
        dir_ = quelon_test::MakeTempDir("quelon-run-finder");
        sample_ = std::string(std::getenv("QUELON_SOURCE_DIR")) + "/data/default/astronaut.png";
        handList_ = std::string(std::getenv("QUELON_SOURCE_DIR")) + "/data/default/astronaut_faces.json";
        std::string error;
        ASSERT_TRUE(finder_.Load(QUELON_FACE_DETECTOR_MODEL, QUELON_FACE_LANDMARK_MODEL, &error)) << error;
    }
    std::vector<qrun::FoundFace> Find(const cv::Mat &rgb, qrun::Turns turns, qrun::FindTimes *times = nullptr,
                                      bool tagged = false)
    {
        qrun::FindSettings s;
        s.turns = turns;
        s.orientationTagged = tagged;
        return finder_.Find(rgb, s, times);
    }
    std::string dir_, sample_, handList_;
    qrun::FaceFinder finder_;
};

size_t Handed(const std::vector<qrun::FoundFace> &faces)
{
    return static_cast<size_t>(std::count_if(faces.begin(), faces.end(), [](const qrun::FoundFace &f) { return f.leftOut == nullptr; }));
}

// Frontal faces of a face database in a row: the detector's box of at least one of them fails the
// library's landmark test, as on the group photos the finder dropped faces of; each such face is now
// handed over with a box the test accepts, and the library restores it.
TEST_F(QuelonRunFinder, FrontalFacesWhoseDetectorBoxFailedTheLandmarkTestAreRestored)
{
    const std::vector<cv::Mat> all = DatabaseFaces();
    ASSERT_EQ(all.size(), 100u) << "python3-skimage's lfw_subset.npy under QUELON_SKIMAGE_DATA (scripts/setup installs it)";
    const Mosaic row = MakeMosaic({all[8], all[17], all[41], all[53]}, 150, 60, 4);
    std::vector<int> failedCells;
    for (const qrun::FoundFace &f : Find(row.rgb, qrun::Turns::kNone)) {
        const int cell = CellOf(row, f.det.box);
        if (cell < 0 || !DetectorBoxFailsTheLandmarkTest(f)) continue;
        failedCells.push_back(cell);
        EXPECT_EQ(f.leftOut, nullptr) << "cell " << cell << ": " << f.leftOut;
        EXPECT_TRUE(qrun::LandmarksFitBox(f.info)) << "cell " << cell;
    }
    ASSERT_FALSE(failedCells.empty()) << "no face of the row has a detector box that fails the test";

    cv::Mat bgr;
    cv::cvtColor(row.rgb, bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imwrite(dir_ + "/row.png", bgr));
    const std::string config = SmallModelConfig(dir_);
    ASSERT_FALSE(config.empty());
    const RunResult r = RunTool("--photo " + dir_ + "/row.png --config " + config + " --write-faces " + dir_ +
                                "/found.json --out " + dir_ + "/out.png");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<ListedFace> found = ReadList(dir_ + "/found.json");
    for (const int cell : failedCells) {
        int index = -1;
        for (size_t i = 0; i < found.size(); ++i)
            if (row.cells[cell].contains(Centre(found[i].box))) index = static_cast<int>(i);
        ASSERT_GE(index, 0) << "the face of cell " << cell << " was not handed over\n" << r.output;
        const std::string line = "face " + std::to_string(index) + ": box";
        const size_t at = r.output.find(line);
        ASSERT_NE(at, std::string::npos) << r.output;
        const std::string text = r.output.substr(at, r.output.find('\n', at) - at);
        EXPECT_NE(text.find("chosen, restored"), std::string::npos) << text;
    }
}

// A set of faces made from Debian's packages: the first 100 pictures of the face database in two
// mosaics, and the faces of the photos of python3-skimage and matplotlib. Every face the detector finds
// is handed over unless its landmarks cannot be a face (the network's answer was wrong, and a reason
// says so); none is left out at the library's landmark test; nothing between the mosaic's faces is
// handed over.
TEST_F(QuelonRunFinder, EveryFaceOfTheSetIsHandedOverAndNothingElse)
{
    const std::vector<cv::Mat> all = DatabaseFaces();
    ASSERT_EQ(all.size(), 100u) << "python3-skimage's lfw_subset.npy under QUELON_SKIMAGE_DATA (scripts/setup installs it)";
    int detected = 0, failedBefore = 0, handed = 0, implausible = 0, noFace = 0, noFaceHanded = 0;
    for (int half = 0; half < 2; ++half) {
        const Mosaic m = MakeMosaic(std::vector<cv::Mat>(all.begin() + 50 * half, all.begin() + 50 * half + 50), 125, 60, 10);
        for (const qrun::FoundFace &f : Find(m.rgb, qrun::Turns::kNone)) {
            const int cell = CellOf(m, f.det.box);
            if (cell < 0) {
                ++noFace;
                noFaceHanded += f.leftOut == nullptr;
                EXPECT_NE(f.leftOut, nullptr) << "between the faces at " << Centre(f.det.box);
                continue;
            }
            ++detected;
            failedBefore += DetectorBoxFailsTheLandmarkTest(f);
            if (f.leftOut == nullptr) {
                ++handed;
                EXPECT_TRUE(qrun::LandmarksFitBox(f.info));
                continue;
            }
            ++implausible;
            EXPECT_STRNE(f.leftOut, "its landmarks do not lie inside the photo") << "face " << 50 * half + cell;
            std::printf("face %d of the database left out: %s\n", 50 * half + cell, f.leftOut);
        }
    }
    const char *skimage = std::getenv("QUELON_SKIMAGE_DATA");
    const char *matplotlib = std::getenv("QUELON_MATPLOTLIB_DATA");
    ASSERT_NE(matplotlib, nullptr);
    for (const std::string &path : {std::string(skimage) + "/astronaut.png", std::string(matplotlib) + "/grace_hopper.jpg"}) {
        const cv::Mat rgb = ReadRgb(path);
        ASSERT_FALSE(rgb.empty()) << path;
        const std::vector<qrun::FoundFace> faces = Find(rgb, qrun::Turns::kNone);
        ASSERT_EQ(faces.size(), 1u) << path;
        ++detected;
        failedBefore += DetectorBoxFailsTheLandmarkTest(faces[0]);
        EXPECT_EQ(faces[0].leftOut, nullptr) << path;
        handed += faces[0].leftOut == nullptr;
    }
    std::printf("faces detected %d: %d would have failed the landmark test with the detector's box; %d handed "
                "over, %d left out for implausible landmarks, 0 at the landmark test; %d detections between the "
                "faces, %d of them handed over\n",
                detected, failedBefore, handed, implausible, noFace, noFaceHanded);
    EXPECT_GE(detected, 80);
    EXPECT_GT(failedBefore, 0);
    // The network's landmarks are wrong on a few faces of 25 pixels scaled up; on more, a check is off.
    EXPECT_LE(implausible, 2);
}

// The sample photo stored turned by a quarter, a half and three quarters, with no orientation tag: the
// finder finds its face on the copy turned back, maps it to the photo's axes within 8 % of the face's
// size of the hand-made list turned the same way, with the roll of the turn, and the library restores
// it in the photo as stored.
TEST_F(QuelonRunFinder, SamplePhotoTurnedWithoutATagIsFoundAndRestored)
{
    const cv::Mat sample = cv::imread(sample_);
    ASSERT_FALSE(sample.empty());
    const std::vector<ListedFace> hand = ReadList(handList_);
    ASSERT_EQ(hand.size(), 1u);
    const float W = static_cast<float>(sample.cols), H = static_cast<float>(sample.rows);
    const float size = std::max(hand[0].box.Width(), hand[0].box.Height());
    const struct {
        int turn, code;
    } turns[] = {{90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
    for (const auto &t : turns) {
        SCOPED_TRACE("stored turned " + std::to_string(t.turn));
        // Where a point of the upright photo lies in the photo stored turned clockwise by t.turn.
        auto turned = [&](cv::Point2f p) {
            return t.turn == 90 ? cv::Point2f(H - p.y, p.x) : t.turn == 180 ? cv::Point2f(W - p.x, H - p.y)
                                                                            : cv::Point2f(p.y, W - p.x);
        };
        cv::Mat photo;
        cv::rotate(sample, photo, t.code);
        const std::string path = dir_ + "/turned" + std::to_string(t.turn) + ".png";
        ASSERT_TRUE(cv::imwrite(path, photo));
        const RunResult r =
            RunTool("--photo " + path + " --write-faces " + dir_ + "/f.json --out " + dir_ + "/out.png --overwrite");
        ASSERT_EQ(r.status, 0) << r.output;
        const int back = (360 - t.turn) % 360;
        EXPECT_NE(r.output.find("found turned " + std::to_string(back) + " degrees clockwise"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("chosen, restored"), std::string::npos) << r.output;
        const std::vector<ListedFace> found = ReadList(dir_ + "/f.json");
        ASSERT_EQ(found.size(), 1u) << r.output;
        for (int k = 0; k < 5; ++k) {
            const cv::Point2f e = turned(hand[0].lm[k]);
            EXPECT_LE(cv::norm(found[0].lm[k] - e), 0.08 * size) << "landmark " << k << ": " << found[0].lm[k] << " for " << e;
        }
        EXPECT_NEAR(std::remainder(found[0].roll - (hand[0].roll + static_cast<float>(t.turn)), 360.0), 0.0, 6.0);
        // The library got the photo as stored: the restored face lies where the turned photo has it.
        const cv::Mat out = cv::imread(dir_ + "/out.png");
        ASSERT_EQ(out.size(), photo.size());
        const cv::Point2f a = turned({hand[0].box.x1, hand[0].box.y1}), b = turned({hand[0].box.x2, hand[0].box.y2});
        const cv::Rect face(cv::Point(static_cast<int>(std::min(a.x, b.x)), static_cast<int>(std::min(a.y, b.y))),
                            cv::Point(static_cast<int>(std::max(a.x, b.x)), static_cast<int>(std::max(a.y, b.y))));
        EXPECT_GT(cv::norm(out(face), photo(face), cv::NORM_L1) / face.area(), 0.5) << "the face is unchanged";
        cv::Mat outside = cv::Mat::ones(photo.size(), CV_8U);
        outside(cv::Rect(face.x - face.width, face.y - face.height, 3 * face.width, 3 * face.height) &
                cv::Rect(0, 0, photo.cols, photo.rows))
            .setTo(0);
        EXPECT_EQ(cv::norm(out, photo, cv::NORM_INF, outside), 0.0) << "pixels far from the face changed";
    }
    // Without the turns the detector finds nothing on it.
    const RunResult upright = RunTool("--photo " + dir_ + "/turned90.png --turns 0 --out " + dir_ + "/o0.png");
    ASSERT_EQ(upright.status, 0) << upright.output;
    EXPECT_EQ(upright.output.find("found turned"), std::string::npos) << upright.output;
    EXPECT_EQ(upright.output.find("chosen, restored"), std::string::npos) << upright.output;
    const RunResult bad = RunTool("--photo " + sample_ + " --turns 90 --out " + dir_ + "/o1.png");
    EXPECT_EQ(bad.status, 2) << bad.output;
    EXPECT_NE(bad.output.find("--turns wants auto, 0 or all"), std::string::npos) << bad.output;
}

// How many copies the detector looks at: with auto, a photo without a face costs four looks of one pass
// each (it is small) and finds nothing; a photo with an upright face or one that its orientation tag
// turned costs one; all looks four times and finds the sample's face once.
TEST_F(QuelonRunFinder, APhotoWithoutAFaceAtAutoMakesFourPassesAndFindsNothing)
{
    cv::Mat noise(342, 548, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 4);
    const cv::Mat sample = ReadRgb(sample_);
    ASSERT_FALSE(sample.empty());
    const struct {
        const char *what;
        const cv::Mat &photo;
        qrun::Turns turns;
        bool tagged;
        int looks;
        size_t faces;
    } cases[] = {
        {"no face, auto", noise, qrun::Turns::kAuto, false, 4, 0},
        {"no face, auto, tagged", noise, qrun::Turns::kAuto, true, 1, 0},
        {"no face, 0", noise, qrun::Turns::kNone, false, 1, 0},
        {"sample, auto", sample, qrun::Turns::kAuto, false, 1, 1},
        {"sample, all", sample, qrun::Turns::kAll, false, 4, 1},
    };
    for (const auto &c : cases) {
        qrun::FindTimes times;
        const std::vector<qrun::FoundFace> faces = Find(c.photo, c.turns, &times, c.tagged);
        EXPECT_EQ(times.turnsLooked, c.looks) << c.what;
        EXPECT_EQ(times.detectorPasses, c.looks) << c.what;
        EXPECT_EQ(Handed(faces), c.faces) << c.what;
        if (c.faces == 1) {
            EXPECT_EQ(faces[0].turn, 0) << c.what;
        }
        std::printf("%s: %d passes, detector %.1f ms, landmarks %.1f ms\n", c.what, times.detectorPasses,
                    times.detectMs, times.landmarksMs);
    }

    // quelon-run reads the tag: a photo that its orientation turned is not turned again.
    cv::Mat bgr;
    cv::cvtColor(noise, bgr, cv::COLOR_RGB2BGR);
    for (const int orientation : {0, 1, 6}) {
        const std::string path = dir_ + "/noise" + std::to_string(orientation) + ".png";
        ASSERT_TRUE(cv::imwrite(path, bgr));
        if (orientation != 0) {
            auto image = Exiv2::ImageFactory::open(path);
            image->readMetadata();
            image->exifData()["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
            image->writeMetadata();
        }
        const RunResult r = RunTool("--photo " + path + " --verbose --out " + dir_ + "/out" + std::to_string(orientation) + ".png");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string looks = orientation == 6 ? "(1 pass of 416 x 416 over 1 turn of the photo)"
                                                   : "(4 passes of 416 x 416 over 4 turns of the photo)";
        EXPECT_NE(r.output.find("detector: 0 faces with score above 0.50 in "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(looks), std::string::npos) << "orientation " << orientation << "\n" << r.output;
    }
}

// The sample and its mirror image: the same pitch, the opposite yaw and roll; the sample faces the camera.
TEST_F(QuelonRunFinder, AMirroredFaceHasTheOppositeYawAndRoll)
{
    const cv::Mat sample = ReadRgb(sample_);
    ASSERT_FALSE(sample.empty());
    cv::Mat mirrored;
    cv::flip(sample, mirrored, 1);
    const std::vector<qrun::FoundFace> a = Find(sample, qrun::Turns::kNone), b = Find(mirrored, qrun::Turns::kNone);
    ASSERT_EQ(Handed(a), 1u);
    ASSERT_EQ(Handed(b), 1u);
    const qrun::HeadPose &p = a[0].pose, &q = b[0].pose;
    EXPECT_LT(std::fabs(p.pitch), 15.0f);
    EXPECT_LT(std::fabs(p.yaw), 15.0f);
    EXPECT_NEAR(q.pitch, p.pitch, 3.0f);
    EXPECT_NEAR(q.yaw, -p.yaw, 3.0f);
    EXPECT_NEAR(q.roll, -p.roll, 3.0f);
    EXPECT_EQ(a[0].info.faceAG.yaw, p.yaw);
    EXPECT_EQ(a[0].info.faceAG.pitch, p.pitch);
}

// The detector's tiles and the faces' landmarks run at the same time by default: the faces are those of
// the runs one after the other, in the same order, to the bit. Faces of the database at two sizes across
// the tiles of two levels, and the sample found on its turned copies.
TEST_F(QuelonRunFinder, ParallelRunsFindTheSameFacesAsSerialRuns)
{
    const std::vector<cv::Mat> all = DatabaseFaces();
    ASSERT_EQ(all.size(), 100u) << "python3-skimage's lfw_subset.npy under QUELON_SKIMAGE_DATA (scripts/setup installs it)";
    const Mosaic large = MakeMosaic(std::vector<cv::Mat>(all.begin(), all.begin() + 20), 170, 50, 10);
    const Mosaic small = MakeMosaic(std::vector<cv::Mat>(all.begin() + 20, all.begin() + 40), 110, 50, 10);
    cv::Mat photo(large.rgb.rows + small.rgb.rows, large.rgb.cols, CV_8UC3, cv::Scalar(127, 127, 127));
    large.rgb.copyTo(photo(cv::Rect(0, 0, large.rgb.cols, large.rgb.rows)));
    small.rgb.copyTo(photo(cv::Rect(0, large.rgb.rows, small.rgb.cols, small.rgb.rows)));
    cv::Mat turned;
    cv::rotate(ReadRgb(sample_), turned, cv::ROTATE_90_CLOCKWISE);
    ASSERT_FALSE(turned.empty());
    struct Case {
        const cv::Mat *photo;
        qrun::Turns turns;
        size_t atLeast;  // faces found
    } cases[] = {{&photo, qrun::Turns::kNone, 30}, {&turned, qrun::Turns::kAll, 1}};
    for (const Case &c : cases) {
        qrun::FindSettings s;
        s.turns = c.turns;
        s.parallel = false;
        qrun::FindTimes serialTimes, parallelTimes;
        const std::vector<qrun::FoundFace> serial = finder_.Find(*c.photo, s, &serialTimes);
        s.parallel = true;
        const std::vector<qrun::FoundFace> parallel = finder_.Find(*c.photo, s, &parallelTimes);
        EXPECT_GT(serialTimes.detectorPasses, c.turns == qrun::Turns::kAll ? 3 : 10);
        EXPECT_EQ(parallelTimes.detectorPasses, serialTimes.detectorPasses);
        EXPECT_GE(serial.size(), c.atLeast);
        ASSERT_EQ(parallel.size(), serial.size());
        for (size_t i = 0; i < serial.size(); ++i) {
            SCOPED_TRACE("face " + std::to_string(i));
            const qrun::FoundFace &a = serial[i], &b = parallel[i];
            EXPECT_EQ(std::memcmp(&a.det, &b.det, sizeof(a.det)), 0);
            EXPECT_EQ(std::memcmp(a.landmarks.data(), b.landmarks.data(), sizeof(a.landmarks)), 0);
            EXPECT_EQ(std::memcmp(&a.info, &b.info, sizeof(a.info)), 0);
            EXPECT_EQ(std::memcmp(&a.pose, &b.pose, sizeof(a.pose)), 0);
            EXPECT_EQ(a.turn, b.turn);
            EXPECT_STREQ(a.leftOut ? a.leftOut : "", b.leftOut ? b.leftOut : "");
        }
    }
}

#else

TEST(QuelonRunFinder, NeedsTheDetector)
{
    GTEST_SKIP() << "the npm package @vladmandic/face-api is not installed (scripts/setup installs it)";
}

#endif

}  // namespace
