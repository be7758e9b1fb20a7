// quelon-run on a 12 MP photo (4000 x 3000, one face, normal mode, the host network), PNG and JPEG in and out,
// end to end as a user runs it, beside a plain OpenCV program that does the same steps with the same
// networks in the same run: decode (and the EXIF), the detector on the same passes and the landmark network
// (cv::dnn), RGB to NV12, the library itself (QuelonInit, QuelonProcess, QuelonDestroy), NV12 to RGB,
// encode with the EXIF, write and flush to disk. Each is a process of its own, timed from its start to its
// end, the runs of the two interleaved; the medians and their ratio quelon-run / OpenCV are printed with
// the load.
//
//   quelon_run_vs_opencv [--runs N] [--dir DIR] [--quelon-run PATH]
//   quelon_run_vs_opencv --pipeline IN OUT     (the OpenCV program alone; --verbose prints its steps)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "campool/campool.h"
#include "campool/records.h"
#include "face_finder.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"

// POSIX has the program declare environ itself. TimeProcess hands it to posix_spawn, so both
// programs run with the caller's environment.
extern char **environ;

namespace {

// Both sides are even, as the 4:2:0 chroma needs and as Pipeline checks. The quality serves both
// the made photo and the OpenCV program's output.
constexpr int kWidth = 4000, kHeight = 3000, kJpegQuality = 92;

// Milliseconds on the steady clock, which clock adjustments cannot move. The zero point is
// arbitrary, so only differences between two calls mean anything.
double Now()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The suffix with its dot, ".png" for "dir/opencv.png", the form cv::imencode expects. The path
// must contain a dot: without one rfind gives npos and substr throws.
std::string Extension(const std::string &path) { return path.substr(path.rfind('.')); }

// The sample photo scaled to 12 MP with a camera's noise on it (a smooth upscale would compress like no
// photo does), and the EXIF a camera writes.
bool MakePhotos(const std::string &dir)
{
    cv::Mat sample = cv::imread(std::string(QUELON_BENCH_SOURCE_DIR) + "/data/default/astronaut.png", cv::IMREAD_COLOR);
    if (sample.empty()) return false;
    // The noise is signed 16-bit because half of it is negative. The sum is also made in 16 bits,
    // and only the conversion back to 8 bits clamps it to 0..255.
    cv::Mat big, noise(kHeight, kWidth, CV_16SC3), photo;
    cv::resize(sample, big, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_CUBIC);
    // The fixed seed gives the same noise each time, so separate invocations work on the same
    // pixels.
    cv::RNG rng(12);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    big.convertTo(photo, CV_16SC3);
    photo += noise;
    photo.convertTo(photo, CV_8UC3);
    for (const std::string ext : {".png", ".jpg"}) {
        const std::string path = dir + "/photo" + ext;
        if (!cv::imwrite(path, photo, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) return false;
        // Exiv2 edits an existing file, so the picture has to be written before its metadata can
        // be added.
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif;
        exif["Exif.Image.Make"] = "Bench";
        exif["Exif.Image.Model"] = "12 MP";
        // The integer casts pick the EXIF field type: 16 bits give a SHORT, 32 bits a LONG.
        // Orientation 1 means upright, so a reader that honours it leaves the pixels unturned.
        exif["Exif.Image.Orientation"] = uint16_t(1);
        exif["Exif.Photo.DateTimeOriginal"] = "2026:12:25 12:00:00";
        exif["Exif.Photo.PixelXDimension"] = uint32_t(kWidth);
        exif["Exif.Photo.PixelYDimension"] = uint32_t(kHeight);
        exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(100);
        image->setExifData(exif);
        image->writeMetadata();
    }
    return true;
}

// The OpenCV program's steps, timed.
struct Steps {
    // Milliseconds. The conversions are in two parts, before and after the library call, and are
    // summed; the BGR to RGB step counts under detector.
    double decode = 0, detector = 0, conversions = 0, library = 0, encode = 0, write = 0;
};

// Faces of the photo: the detector on the passes quelon-run makes (one after the other, each with OpenCV's
// threads), OpenCV's suppression, the landmark network on each face's square and one pose fit.
std::vector<QuelonFaceInfo> FindFaces(const cv::Mat &rgb)
{
    // The networks are loaded on each call, so loading them is part of the detector time, as it is
    // part of any run of a fresh process.
    cv::dnn::Net det = cv::dnn::readNetFromONNX(QUELON_BENCH_DETECTOR);
    cv::dnn::Net lm = cv::dnn::readNetFromONNX(QUELON_BENCH_LANDMARKS);
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    const int input = qrun::FaceFinder::kDetectorInput;
    for (const qrun::DetectorTile &tile : qrun::DetectorTiles(rgb.cols, rgb.rows, qrun::FaceFinder::kFinestTile)) {
        // Scale from frame pixels to network pixels: a tile with twice the side of the network's
        // input gives s = 0.5.
        const double s = static_cast<double>(input) / tile.side;
        cv::Mat small, square(input, input, CV_8UC3, cv::Scalar::all(0));
        // Area averaging avoids aliasing when shrinking, linear interpolation serves for
        // enlarging. The lower limit of 1 keeps a very thin tile from rounding to an empty size,
        // which resize rejects.
        cv::resize(rgb(tile.rect), small,
                   cv::Size(std::max(1, static_cast<int>(std::lround(tile.rect.width * s))),
                            std::max(1, static_cast<int>(std::lround(tile.rect.height * s)))),
                   0, 0, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        // The picture sits at the top left, so network coordinates need only a scale and no
        // offset. What a smaller tile leaves uncovered stays black.
        small.copyTo(square(cv::Rect(0, 0, small.cols, small.rows)));
        det.setInput(cv::dnn::blobFromImage(square, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F));
        const cv::Mat out = det.forward();
        // input / s is tile.side again, so the boxes come back in frame pixels relative to the
        // tile's corner.
        for (qrun::Detection d : qrun::DecodeDetector(out.ptr<float>(), out.size[2], qrun::kDetectorAnchors,
                                                      qrun::kDetectorAnchorCount, static_cast<float>(input / s), 0.5f)) {
            // From tile to frame coordinates: x1 = 10 in a tile starting at 1000 becomes 1010.
            // This has to come before the edge test and the suppression, which compare boxes with
            // the frame and with those of other tiles.
            d.box = {d.box.x1 + tile.rect.x, d.box.y1 + tile.rect.y, d.box.x2 + tile.rect.x, d.box.y2 + tile.rect.y};
            // The margin grows with the tile, 10 px for a side of 640.
            if (qrun::TouchesInnerEdge(d.box, tile.rect, rgb.cols, rgb.rows, tile.side / 64.0f)) continue;
            boxes.emplace_back(d.box.x1, d.box.y1, d.box.Width(), d.box.Height());
            scores.push_back(d.score);
        }
    }
    std::vector<int> keep;
    // One face can be found in several passes; of boxes that overlap too much only the best scored
    // stays. keep holds indices into boxes, and stays empty when nothing was found.
    cv::dnn::NMSBoxes(boxes, scores, 0.5f, qrun::kDetectorIouThreshold, keep);
    std::vector<QuelonFaceInfo> faces;
    for (int k : keep) {
        const cv::Rect2d &b = boxes[static_cast<size_t>(k)];
        // A square with the box's centre and its longer side: a box 100 wide and 140 high at (200,
        // 300) gives side 140 at (180, 300).
        const int side = std::max(1, static_cast<int>(std::lround(std::max(b.width, b.height))));
        const cv::Rect sq(static_cast<int>(std::lround(b.x + b.width / 2 - side / 2.0)),
                          static_cast<int>(std::lround(b.y + b.height / 2 - side / 2.0)), side, side);
        cv::Mat crop(side, side, CV_8UC3, cv::Scalar::all(0)), scaled;
        // The square may reach beyond the frame. Only the common part is copied, at its own offset
        // in the black crop: with sq.x = -20 the picture starts at column 20, so the landmarks
        // keep their scale and position.
        const cv::Rect in = sq & cv::Rect(0, 0, rgb.cols, rgb.rows);
        if (in.area() > 0) rgb(in).copyTo(crop(cv::Rect(in.x - sq.x, in.y - sq.y, in.width, in.height)));
        cv::resize(crop, scaled, cv::Size(qrun::FaceFinder::kLandmarkInput, qrun::FaceFinder::kLandmarkInput), 0, 0,
                   cv::INTER_AREA);
        lm.setInput(cv::dnn::blobFromImage(scaled, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F));
        const cv::Mat out = lm.forward();
        qrun::Landmarks68 pts;
        // The network gives x, y pairs as fractions of the square: 0.5 in a square at 180 with
        // side 140 is 250 in the frame.
        for (int i = 0; i < 68; ++i)
            pts[static_cast<size_t>(i)] = cv::Point2f(sq.x + out.ptr<float>()[2 * i] * side, sq.y + out.ptr<float>()[2 * i + 1] * side);
        std::vector<cv::Point3f> model;
        std::vector<cv::Point2f> image;
        // Both lists are filled in the same order, since solvePnP pairs model and image points by
        // position.
        for (const qrun::ModelPoint &m : qrun::kFaceModel) {
            model.push_back(m.p);
            image.push_back(pts[static_cast<size_t>(m.index)]);
        }
        const double f = qrun::AssumedFocal(rgb.size());
        cv::Mat rvec, tvec;
        cv::solvePnP(model, image, cv::Matx33d(f, 0, rgb.cols / 2.0, 0, f, rgb.rows / 2.0, 0, 0, 1), cv::noArray(), rvec, tvec);
        qrun::Box box = qrun::BoxFromLandmarks(pts);
        // Landmarks near the border can put the box partly outside the frame, so it is clamped
        // before the record is made.
        box = {std::max(0.0f, box.x1), std::max(0.0f, box.y1), std::min(static_cast<float>(rgb.cols), box.x2),
               std::min(static_cast<float>(rgb.rows), box.y2)};
        QuelonFaceInfo face = qrun::MakeFaceRecord(box, pts);
        if (qrun::LandmarksFitBox(face)) faces.push_back(face);
    }
    return faces;
}

// Returns 0 on success, 1 when the library, the writing or the face search fails, and 2 for an
// undecodable picture or odd sides. Finding no face counts as failure, so a run without face work
// never enters the medians.
int Pipeline(const std::string &inPath, const std::string &outPath, bool verbose)
{
    // The last argument 0 keeps values the caller has already set. Both are set before the first
    // library call, so they are in place when OpenCL starts.
    setenv("OPENCL_LAYERS", QUELON_BENCH_GPU_PROFILE_LIB, 0);
    setenv("POCL_CACHE_DIR", QUELON_BENCH_POCL_CACHE, 0);
    // The library's errors only, as quelon-run --quiet shows them.
    quelon_host::SetLogSink([](int prio, const std::string &, const std::string &msg) {
        // Priority 6 is the error level of Android's log.
        if (prio >= 6) std::fprintf(stderr, "%s", msg.c_str());
    });
    Steps st;
    double t = Now();
    const cv::Mat bgr = cv::imread(inPath, cv::IMREAD_COLOR);
    auto meta = Exiv2::ImageFactory::open(inPath);
    meta->readMetadata();
    // In 4:2:0 one chroma pair covers 2 x 2 pixels, so odd sides cannot be halved.
    if (bgr.empty() || bgr.cols % 2 != 0 || bgr.rows % 2 != 0) return 2;
    st.decode = Now() - t;

    t = Now();
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<QuelonFaceInfo> faces = FindFaces(rgb);
    st.detector = Now() - t;

    t = Now();
    // Rounded up to multiples of 64 and 16: width 4000 gives stride 4032, height 3000 gives slice
    // 3008.
    const int w = bgr.cols, h = bgr.rows, stride = (w + 63) / 64 * 64, slice = (h + 15) / 16 * 16;
    campool::Nv12Frame in(w, h, stride, slice), out(w, h, stride, slice);
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    // Row by row, because the source rows are w bytes apart and the frame's rows stride bytes.
    for (int y = 0; y < h; ++y) std::memcpy(in.y() + static_cast<size_t>(y) * stride, i420.ptr(y), static_cast<size_t>(w));
    // In I420 the U plane follows the luma and V follows U: for 4000 x 3000 each holds 2000 x 1500
    // bytes.
    const uint8_t *u = i420.ptr(h), *v = u + static_cast<size_t>(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y) {
        uint8_t *c = in.uv() + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w / 2; ++x) {
            // NV12 interleaves the chroma with U first; swapping the two would exchange blue and
            // red tints.
            c[2 * x] = u[static_cast<size_t>(y) * (w / 2) + x];
            c[2 * x + 1] = v[static_cast<size_t>(y) * (w / 2) + x];
        }
    }
    // The output starts as the photo, so pixels the library leaves unwritten still show it. Both
    // frames have the same geometry, hence the same size.
    std::memcpy(out.y(), in.y(), in.size());
    st.conversions = Now() - t;

    t = Now();
    QuelonParam param = campool::FrameParam(in, out);
    campool::SetFaces(&param, faces.data(), static_cast<int>(faces.size()));
    const std::string config = std::string(QUELON_BENCH_BINARY_DIR) + "/config";
    // param holds a bare pointer into config, so the string must outlive the library calls.
    param.configPath = config.c_str();
    param.iso = 100;
    param.luxindex = 200;
    param.timeStamp = "opencv_";
    QuelonHandle *handle = nullptr;
    int rc = QuelonInit(&handle, &param, sizeof(param));
    if (rc == 0) rc = QuelonProcess(handle, &param, sizeof(param)) | QuelonDestroy(&handle);
    st.library = Now() - t;

    t = Now();
    // The conversion takes luma and chroma as one image of h * 3 / 2 rows, 4500 for 3000, so the
    // stride and slice padding is dropped here.
    cv::Mat compact(h * 3 / 2, w, CV_8UC1), result;
    for (int y = 0; y < h; ++y) std::memcpy(compact.ptr(y), out.y() + static_cast<size_t>(y) * stride, static_cast<size_t>(w));
    for (int y = 0; y < h / 2; ++y) std::memcpy(compact.ptr(h + y), out.uv() + static_cast<size_t>(y) * stride, static_cast<size_t>(w));
    cv::cvtColor(compact, result, cv::COLOR_YUV2BGR_NV12);
    st.conversions += Now() - t;

    t = Now();
    std::vector<uint8_t> bytes;
    cv::imencode(Extension(outPath), result, bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
    // The EXIF is added in memory, so the disk sees one write of the finished file. The bytes are
    // read back from the image's io because writeMetadata changes their number.
    auto written = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
    written->readMetadata();
    written->setExifData(meta->exifData());
    written->writeMetadata();
    Exiv2::BasicIo &io = written->io();
    io.open();
    const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    io.close();
    st.encode = Now() - t;

    t = Now();
    // Written beside the target, flushed, then renamed over it: the final name never shows a
    // half-written file. A short write counts as failure.
    const std::string temp = outPath + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, buf.pData_, static_cast<size_t>(buf.size_)) == static_cast<ssize_t>(buf.size_) &&
              fsync(fd) == 0;
    // close comes first in the condition, so the descriptor is released even when the write has
    // failed.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), outPath.c_str()) == 0;
    st.write = Now() - t;
    if (verbose)
        std::printf("opencv: %zu faces, decode %.0f, detector %.0f, conversions %.0f, library %.0f, encode %.0f, "
                    "write %.0f ms\n",
                    faces.size(), st.decode, st.detector, st.conversions, st.library, st.encode, st.write);
    return rc == 0 && ok && !faces.empty() ? 0 : 1;
}

// Wall time of one process, from its start to its end; -1 when it failed.
double TimeProcess(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // The pointers refer to the strings in args, which outlive the spawn; the list must end with a
    // null pointer.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; the child's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const double t = Now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = Now() - t;
    posix_spawn_file_actions_destroy(&actions);
    // Death by a signal and a non-zero exit code both give -1, so a failed run cannot pass for a
    // fast one.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Sorts its own copy, so the caller's order stays. {5, 1, 3} gives 3, {4, 1, 3, 2} gives 2.5, an
// empty list 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Load()
{
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.1f %.1f %.1f", l[0], l[1], l[2]);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    std::string dir = std::string(QUELON_BENCH_BINARY_DIR) + "/bench/quelon_run", tool = QUELON_BENCH_QUELON_RUN;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The same binary plays both parts: the timing loop below starts it again with --pipeline,
        // and that child handles one photo and exits here.
        if (a == "--pipeline" && i + 2 < argc) {
            const bool verbose = i + 3 < argc && std::string(argv[i + 3]) == "--verbose";
            return Pipeline(argv[i + 1], argv[i + 2], verbose);
        }
        // atoi gives 0 for text that is no number, which becomes 1 run.
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--quelon-run" && i + 1 < argc) tool = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--dir DIR] [--quelon-run PATH] | --pipeline IN OUT [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // The result is not checked, since the directory usually exists already; an unusable one shows
    // when MakePhotos cannot write.
    mkdir(dir.c_str(), 0755);
    if (!MakePhotos(dir)) {
        std::fprintf(stderr, "cannot make the photos in %s\n", dir.c_str());
        return 1;
    }
    std::string self(4096, '\0');
    // readlink adds no terminator, so the string is cut to the length it returns.
    const ssize_t n = readlink("/proc/self/exe", &self[0], self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::printf("4000 x 3000 photo, one face, normal mode, the host network; %d runs each, interleaved; medians\n", runs);
    std::printf("load before: %s\n", Load().c_str());
    int failed = 0;
    for (const std::string ext : {".png", ".jpg"}) {
        const std::string photo = dir + "/photo" + ext;
        std::vector<double> ours, theirs;
        // A first run of each warms the page cache and the host OpenCL's kernel cache; it is not counted.
        TimeProcess({tool, "--photo", photo, "--out", dir + "/quelon-run" + ext, "--overwrite", "--quiet"});
        TimeProcess({self, "--pipeline", photo, dir + "/opencv" + ext});
        // The two programs take turns, so a slow drift of the machine's load falls on both alike.
        for (int r = 0; r < runs; ++r) {
            const double q = TimeProcess({tool, "--photo", photo, "--out", dir + "/quelon-run" + ext, "--overwrite", "--quiet"});
            const double c = TimeProcess({self, "--pipeline", photo, dir + "/opencv" + ext});
            if (q < 0 || c < 0) {
                std::fprintf(stderr, "a run failed on %s (quelon-run %s, OpenCV %s)\n", photo.c_str(), q < 0 ? "failed" : "ok",
                             c < 0 ? "failed" : "ok");
                // One failure ends this format's runs, but the pairs already timed still give
                // medians and the other format is still measured. The exit code then reports it.
                ++failed;
                break;
            }
            ours.push_back(q);
            theirs.push_back(c);
        }
        if (ours.empty()) continue;
        const double q = Median(ours), c = Median(theirs);
        // The brackets hold the fastest and slowest run. A ratio below 1 means quelon-run was
        // faster: 900 ms against 1200 ms prints 0.75.
        std::printf("%s in and out: quelon-run %.0f ms (%.0f-%.0f), OpenCV %.0f ms (%.0f-%.0f), quelon-run / OpenCV = %.2f\n",
                    ext == ".png" ? "PNG" : "JPEG", q, *std::min_element(ours.begin(), ours.end()),
                    *std::max_element(ours.begin(), ours.end()), c, *std::min_element(theirs.begin(), theirs.end()),
                    *std::max_element(theirs.begin(), theirs.end()), q / c);
    }
    std::printf("load after: %s\n", Load().c_str());
    return failed == 0 ? 0 : 1;
}
