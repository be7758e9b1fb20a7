// One photo through the library, as quelon-run does it for a single photo and for each photo of a folder.
#include "photo_run.h"

#include <malloc.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "campool/campool.h"
#include "campool/records.h"
#include "face_finder.h"
#include "face_list.h"
#include "frame_io.h"
#include "photo_file.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"

namespace qrun {

namespace {

void Appendf(std::string *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string *s, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    s->append(buf);
}

bool LandmarksCredible(const QuelonFaceInfo &f)
{
    const QuelonPoint pts[5] = {f.faceLM.ptLeftEye, f.faceLM.ptRightEye, f.faceLM.ptNoseTip, f.faceLM.ptLeftMouth,
                                f.faceLM.ptRightMouth};
    for (const auto &p : pts) {
        if (!(f.ptLeftTop.x < p.x && p.x < f.ptRightBottom.x && f.ptLeftTop.y < p.y && p.y < f.ptRightBottom.y))
            return false;
    }
    return true;
}

// The side-by-side picture: face boxes coloured by outcome and the five landmarks.
cv::Mat ComparePicture(const cv::Mat &before, const cv::Mat &after, const std::vector<QuelonFaceInfo> &faces,
                       const std::vector<int> &state, double s)
{
    cv::Mat left = before.clone(), right = after.clone();
    const int thick = std::max(1, after.cols / 400);
    for (size_t i = 0; i < faces.size(); ++i) {
        const QuelonFaceInfo &f = faces[i];
        const int st = i < state.size() ? state[i] : 2;
        const cv::Scalar colour = st == 0 ? cv::Scalar(0, 200, 0)
                                  : st == 1 ? cv::Scalar(230, 200, 0)
                                  : st == -1 ? cv::Scalar(220, 0, 0)
                                             : cv::Scalar(128, 128, 128);
        auto pt = [&](const QuelonPoint &p) {
            return cv::Point(static_cast<int>(std::lround(p.x * s)), static_cast<int>(std::lround(p.y * s)));
        };
        const cv::Rect r(pt(f.ptLeftTop), pt(f.ptRightBottom));
        const QuelonPoint lm[5] = {f.faceLM.ptLeftEye, f.faceLM.ptRightEye, f.faceLM.ptNoseTip, f.faceLM.ptLeftMouth,
                                   f.faceLM.ptRightMouth};
        const int radius = std::max(2, static_cast<int>(std::lround((f.ptRightBottom.x - f.ptLeftTop.x) * s / 40)));
        for (cv::Mat *m : {&left, &right}) {
            cv::rectangle(*m, r, colour, thick);
            for (const QuelonPoint &p : lm) {
                cv::circle(*m, pt(p), radius + thick, cv::Scalar(0, 0, 0), cv::FILLED);
                cv::circle(*m, pt(p), radius, cv::Scalar(0, 230, 255), cv::FILLED);
            }
        }
    }
    cv::Mat both;
    cv::hconcat(left, right, both);
    return both;
}

PhotoResult Fail(PhotoResult r, int status, const std::string &error)
{
    r.status = status;
    r.error = error;
    return r;
}

// 8-bit RGB of the photo's pixels (the same matrix when they are that already).
cv::Mat Rgb8(const cv::Mat &pixels)
{
    cv::Mat m = pixels;
    if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
    if (m.channels() == 1) cv::cvtColor(m, m, cv::COLOR_GRAY2RGB);
    else if (m.channels() == 4) cv::cvtColor(m, m, cv::COLOR_RGBA2RGB);
    return m;
}

// The face size the library compares with its limits: the larger side, each truncated to an integer.
int FaceSize(const QuelonFaceInfo &f)
{
    const int w = static_cast<int>(f.ptRightBottom.x - f.ptLeftTop.x);
    const int h = static_cast<int>(f.ptRightBottom.y - f.ptLeftTop.y);
    return std::max(w, h);
}

bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes a picture (format by its name, no metadata) as a whole file.
bool WritePicture(const std::string &path, const cv::Mat &pixels, bool overwrite, std::string *error)
{
    std::vector<uint8_t> bytes;
    std::string why;
    if (!EncodePhoto(pixels, FormatOfName(path), EncodeSettings(), nullptr, &bytes, nullptr, &why)) {
        *error = "cannot write " + path + ": " + why;
        return false;
    }
    return WriteFileAtomic(path, bytes, overwrite, error);
}

// The frame record of one photo, over its input and output frames.
QuelonParam FrameParam(const RunSettings &opt, const campool::Nv12Frame &in, const campool::Nv12Frame &out,
                       std::vector<QuelonFaceInfo> *faces, const char *timeStamp)
{
    QuelonParam param = campool::FrameParam(in, out);
    campool::SetFaces(&param, faces->data(), static_cast<int>(faces->size()));
    param.configPath = opt.config.c_str();
    param.iso = 100;
    param.luxindex = 200;
    param.timeStamp = timeStamp;
    param.ResizeMode = opt.resize ? 1 : 0;
    param.skipLanczos = opt.skipLanczos ? 1 : 0;
    return param;
}

// Milliseconds since the process started, from the kernel's start time (in clock ticks since boot).
double MsSinceProcessStart()
{
    static const double startMs = [] {
        std::FILE *f = std::fopen("/proc/self/stat", "r");
        if (f == nullptr) return -1.0;
        char buf[1024] = {0};
        const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // The fields after the command's name (in parentheses, which may hold spaces): the 20th is the start.
        const char *p = std::strrchr(buf, ')');
        if (p == nullptr) return -1.0;
        unsigned long long start = 0;
        int field = 2;
        for (const char *q = p + 1; *q != '\0' && field < 22; ++q) {
            if (*q == ' ') {
                ++field;
                if (field == 22) start = std::strtoull(q + 1, nullptr, 10);
            }
        }
        return 1000.0 * static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }();
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    return startMs < 0 ? 0.0 : nowMs - startMs;
}

// The tool's own steps, timed one after the other.
class StepClock {
public:
    void Mark(const char *step)
    {
        const auto now = std::chrono::steady_clock::now();
        steps_.emplace_back(step, std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }
    double Get(const char *step) const
    {
        double ms = 0;
        for (const auto &s : steps_)
            if (std::strcmp(s.first, step) == 0) ms += s.second;
        return ms;
    }
    std::string Line() const
    {
        std::string s = "tool steps:";
        for (size_t i = 0; i < steps_.size(); ++i) Appendf(&s, "%s %s %.1f ms", i ? "," : "", steps_[i].first, steps_[i].second);
        return s + "\n";
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::vector<std::pair<const char *, double>> steps_;
};

// The library's choice of faces as the run's configuration and options make it, before the call.
struct Choice {
    std::vector<int> state;           // per face: 2 not chosen, else -1 until the library tells
    std::vector<std::string> reason;  // why a face was not chosen
    std::vector<int> handed;          // the faces handed to the library, in order
    std::vector<int> chosen;          // the faces the library will choose, in its order
    int tooSmall = 0, tooLarge = 0;   // sizes that --min-face and --max-face would take
};

Choice Choose(const RunSettings &opt, const std::vector<QuelonFaceInfo> &faces, int width, int height)
{
    Choice c;
    const Selection &sel = opt.selection;
    c.state.assign(faces.size(), 2);
    c.reason.assign(faces.size(), "");
    std::vector<int> fits;
    for (size_t i = 0; i < faces.size(); ++i) {
        const int size = FaceSize(faces[i]);
        char why[128];
        if (i >= 50) {
            c.reason[i] = "only the first 50 faces are considered";
        } else if (size < sel.minFace) {
            std::snprintf(why, sizeof(why), "%d px < %d", size, sel.minFace);
            c.reason[i] = why;
            c.tooSmall = c.tooSmall == 0 ? size : std::min(c.tooSmall, size);
        } else if (size > sel.maxFace) {
            std::snprintf(why, sizeof(why), "%d px > %d", size, sel.maxFace);
            c.reason[i] = why;
            c.tooLarge = std::max(c.tooLarge, size);
        } else {
            fits.push_back(static_cast<int>(i));
        }
    }
    int only = -1;
    const char *option = nullptr;
    if (!fits.empty() && opt.onlyLargest) {
        option = "--only-largest";
        only = fits[0];
        for (int i : fits)
            if (FaceSize(faces[static_cast<size_t>(i)]) > FaceSize(faces[static_cast<size_t>(only)])) only = i;
    } else if (!fits.empty() && opt.onlyCenter) {
        option = "--only-center";
        auto dist = [&](int i) {
            const QuelonFaceInfo &f = faces[static_cast<size_t>(i)];
            const double dx = (f.ptLeftTop.x + f.ptRightBottom.x) / 2 - width / 2.0;
            const double dy = (f.ptLeftTop.y + f.ptRightBottom.y) / 2 - height / 2.0;
            return dx * dx + dy * dy;
        };
        only = fits[0];
        for (int i : fits)
            if (dist(i) < dist(only)) only = i;
    }
    if (only >= 0) {
        for (int i : fits) {
            if (i == only) continue;
            c.reason[static_cast<size_t>(i)] = std::string(option) + " took face " + std::to_string(only);
        }
        fits = {only};
        c.handed = {only};
    } else if (!fits.empty()) {
        // As the camera does: every face, the library chooses.
        for (size_t i = 0; i < faces.size(); ++i) c.handed.push_back(static_cast<int>(i));
    }
    c.chosen = fits;
    for (int i : fits) c.state[static_cast<size_t>(i)] = -1;
    return c;
}

// "1 face found, 0 restored (1 not chosen: 71 px < 101); --min-face 71 would choose it"
std::string Summary(const std::vector<int> &state, const Choice &choice, int restored)
{
    const size_t n = state.size();
    std::string s;
    Appendf(&s, "%zu face%s found, %d restored", n, n == 1 ? "" : "s", restored);
    std::vector<std::string> notChosen;
    int skipped = 0, failed = 0;
    for (size_t i = 0; i < n; ++i) {
        if (state[i] == 2) notChosen.push_back(choice.reason[i]);
        else if (state[i] == 1) ++skipped;
        else if (state[i] == -1) ++failed;
    }
    std::vector<std::string> parts;
    if (!notChosen.empty()) {
        std::string p = std::to_string(notChosen.size()) + " not chosen: ";
        for (size_t i = 0; i < notChosen.size() && i < 3; ++i) p += (i ? ", " : "") + notChosen[i];
        if (notChosen.size() > 3) p += ", ...";
        parts.push_back(p);
    }
    if (skipped > 0) parts.push_back(std::to_string(skipped) + " skipped");
    if (failed > 0) parts.push_back(std::to_string(failed) + " failed");
    if (!parts.empty()) {
        s += " (";
        for (size_t i = 0; i < parts.size(); ++i) s += (i ? "; " : "") + parts[i];
        s += ")";
    }
    if (choice.tooSmall > 0) Appendf(&s, "; --min-face %d would choose it", choice.tooSmall);
    if (choice.tooLarge > 0) Appendf(&s, "; --max-face %d would choose it", choice.tooLarge);
    return s;
}

}  // namespace

// Collects the library's log lines: timing lines become the stage report, per-face lines the outcomes.
class LogCollector {
public:
    explicit LogCollector(bool verbose) : verbose_(verbose)
    {
        quelon_host::SetLogSink([this](int prio, const std::string &tag, const std::string &msg) { Take(prio, tag, msg); });
    }
    ~LogCollector() { quelon_host::SetLogSink(nullptr); }

    struct Stage {
        double ms = 0;
        int count = 0;
        size_t order = 0;
    };
    std::map<std::string, Stage> stages;
    std::map<int, int> outcome;       // chosen index -> 0 done, 1 skipped, -1 failed
    std::vector<std::string> errors;  // error lines in order

    // What a photo's report starts from; the sink stays.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stages.clear();
        outcome.clear();
        errors.clear();
    }
    // The stages so far, in their order, read while other threads may add to them.
    std::vector<std::pair<std::string, Stage>> StageList()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<std::string, Stage>> list(stages.begin(), stages.end());
        std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        return list;
    }
    double StageMs(const std::string &label)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = stages.find(label);
        return it == stages.end() ? 0.0 : it->second.ms;
    }

private:
    void Take(int prio, const std::string &tag, const std::string &msg)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string line = msg;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (verbose_) std::fprintf(stderr, "%c/%s: %s\n", "??VDIWEF"[std::min(std::max(prio, 0), 7)], tag.c_str(), line.c_str());
        int idx = -1;
        const char *text = line.c_str();
        if (const char *t = std::strstr(text, "[ALGOTIME]")) {
            // "[ALGOTIME] %36s cost: %8.2f ms": the label is right-aligned before " cost:".
            const char *cost = std::strstr(t, " cost:");
            if (cost != nullptr) {
                const char *b = t + std::strlen("[ALGOTIME]");
                while (b < cost && *b == ' ') ++b;
                std::string label(b, static_cast<size_t>(cost - b));
                Stage &st = stages[label];
                if (st.count == 0) st.order = stages.size();
                st.ms += std::atof(cost + std::strlen(" cost:"));
                st.count += 1;
            }
        } else if (const char *f = std::strstr(text, "i = ")) {
            char what[16] = {0};
            if (std::sscanf(f, "i = %d, OneFaceProcess %15s", &idx, what) == 2 && idx >= 0) {
                if (std::strcmp(what, "run") == 0 && std::strstr(f, "run ok!") != nullptr) outcome[idx] = 0;
                else if (std::strcmp(what, "will") == 0) outcome[idx] = 1;
                else if (std::strstr(f, "run fail!") != nullptr) outcome[idx] = -1;
            }
            if (prio >= 6) errors.push_back(line);
        } else if (prio >= 6) {
            errors.push_back(line);
        }
    }

    std::mutex mutex_;
    bool verbose_;
};


LibrarySession::LibrarySession(bool verbose) : log_(std::make_unique<LogCollector>(verbose)) {}

LibrarySession::~LibrarySession() { Close(); }

int LibrarySession::Open(const QuelonParam &param)
{
    if (handle_ != nullptr) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    QuelonParam p = param;
    initCode_ = QuelonInit(&handle_, &p, sizeof(p));
    if (initCode_ != 0) handle_ = nullptr;
    initMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return initCode_;
}

void LibrarySession::BeginClose()
{
    if (handle_ == nullptr || closer_.joinable()) return;
    closer_ = std::thread([this] {
        const auto t0 = std::chrono::steady_clock::now();
        destroyCode_ = QuelonDestroy(&handle_);
        destroyMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
}

int LibrarySession::Close()
{
    BeginClose();
    if (!closer_.joinable()) return 0;
    closer_.join();
    handle_ = nullptr;
    return destroyCode_;
}


Selection ReadSelection(const std::string &dir)
{
    Selection c;
    tinyxml2::XMLDocument doc;
    std::string path = dir + "/quelon_config.xml";
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return c;  // the library reports it
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (root == nullptr) return c;
    auto f = [&](const char *key, float *v) {
        const auto *e = root->FirstChildElement(key);
        if (e != nullptr) e->QueryFloatText(v);
    };
    auto n = [&](const char *key, int *v) {
        const auto *e = root->FirstChildElement(key);
        if (e != nullptr) e->QueryIntText(v);
    };
    int minThs = 100, maxThs = 1200;
    n("minFaceSizeThresh", &minThs);
    n("maxFaceSizeThresh", &maxThs);
    c.minFace = minThs + 1;
    c.maxFace = maxThs - 1;
    f("maxFacePitchAngleThresh", &c.pitch);
    f("maxFaceYawAngleThresh", &c.yaw);
    f("maxFaceRollAngleThresh", &c.roll);
    return c;
}

PhotoResult RunPhoto(const RunSettings &opt, const PhotoJob &job, const FinderSource &finderSource,
                     LibrarySession *session)
{
    const auto t0 = std::chrono::steady_clock::now();
    StepClock clock;
    PhotoResult res;
    auto finish = [&](PhotoResult r) {
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return r;
    };

    // Every file this photo gives, checked before any work: a format for the pictures, never the photo
    // itself, no existing file unless told to replace it.
    const PhotoFormat outFormat = FormatOfName(job.out);
    for (const std::string *pic : {&job.out, &job.compare}) {
        if (!pic->empty() && FormatOfName(*pic) == PhotoFormat::kUnknown)
            return finish(Fail(res, 2, "cannot write " + *pic + ": not a PNG, JPEG, WebP, TIFF or BMP name"));
    }
    std::vector<std::string> targets = {job.out, job.compare, job.writeFaces};
    if (!job.nv12Dir.empty()) {
        targets.push_back(job.nv12Dir + "/input.nv12");
        targets.push_back(job.nv12Dir + "/output.nv12");
    }
    for (const std::string &t : targets) {
        if (t.empty()) continue;
        if (SameFile(t, job.photo)) return finish(Fail(res, 2, t + " is the photo itself; quelon-run never replaces it"));
        std::error_code ec;
        if (!opt.overwrite && std::filesystem::symlink_status(t, ec).type() != std::filesystem::file_type::not_found)
            return finish(Fail(res, 2, t + " exists (give --overwrite to replace it)"));
    }
    AtomicFile resultFile;
    {
        std::string why;
        if (!resultFile.Open(job.out, opt.overwrite, &why)) return finish(Fail(res, 2, why));
    }
    if (!job.saveFaces.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(job.saveFaces, ec);
        if (!std::filesystem::is_directory(job.saveFaces, ec) || access(job.saveFaces.c_str(), W_OK) != 0)
            return finish(Fail(res, 2, "cannot write into the folder " + job.saveFaces));
    }

    LogCollector &log = session->log();
    log.Reset();
    // What the library is handed, allocated in the camera pool and, when no handle is live, QuelonInit: on a
    // thread of their own from the moment the photo's size is known, beside its decoding and detection.
    // The frames have the photo's size, an odd side one more (NV12 wants even sizes).
    struct Frames {
        int width = 0, height = 0;
        campool::Nv12Frame in, outOwn;
        bool made = false;
        bool opened = false;  // QuelonInit was called for this photo
    } frames;
    std::thread prep;
    struct Joiner {
        std::thread *t;
        ~Joiner()
        {
            if (t->joinable()) t->join();
        }
    } prepJoiner{&prep};
    std::thread releaser;
    Joiner releaserJoiner{&releaser};
    double readMs = 0;
    auto makeFrames = [&](int w, int h) {
        readMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        prep = std::thread([&opt, &frames, session, w, h] {
            try {
                const int width = w + w % 2, height = h + h % 2;
                // A camera frame: rows padded to 64 bytes, the chroma plane after a 16-row aligned luma plane.
                const int stride = (width + 63) / 64 * 64;
                const int slice = (height + 15) / 16 * 16;
                frames.width = width;
                frames.height = height;
                frames.in = campool::Nv12Frame(width, height, stride, slice);
                // Normal mode: the output has the input's geometry (or is the input itself); resize mode: twice
                // the size, rows padded to 64 bytes, chroma right after the luma rows.
                if (opt.resize) frames.outOwn = campool::Nv12Frame(2 * width, 2 * height, (2 * width + 63) / 64 * 64, 2 * height);
                else if (!opt.inPlace) frames.outOwn = campool::Nv12Frame(width, height, stride, slice);
                const campool::Nv12Frame &out = opt.inPlace ? frames.in : frames.outOwn;
                frames.made = static_cast<bool>(frames.in) && static_cast<bool>(out);
                if (!frames.made || session->handle() != nullptr) return;
                std::vector<QuelonFaceInfo> none;
                const std::string timeStamp = "quelon-run_";
                frames.opened = true;
                session->Open(FrameParam(opt, frames.in, out, &none, timeStamp.c_str()));
            } catch (const std::exception &) {
                frames.made = false;
            }
        });
    };

    Photo photo;
    {
        ReadLimits limits;
        limits.acceptDamaged = opt.acceptDamaged;
        limits.onSize = makeFrames;
        std::string why;
        if (!ReadPhotoFile(job.photo, limits, &photo, &why)) return finish(Fail(res, 2, why));
    }
    clock.Mark("read and decode");
    const int photoW = photo.pixels.cols, photoH = photo.pixels.rows;
    // Grey in one channel, or in three equal ones: the library restores its luma only, so it stays grey.
    const bool grey = photo.pixels.channels() == 1 || ColoursAreGrey(photo.pixels);
    const cv::Mat rgb8 = Rgb8(photo.pixels);  // what the detector sees and the comparison shows
    if (opt.verbose) {
        Appendf(&res.report, "photo: %s, %d x %d, %s%s, %d bits", job.photo.c_str(), photoW, photoH,
                FormatName(photo.format), grey ? " grey" : photo.pixels.channels() == 4 ? " with alpha" : "",
                photo.pixels.depth() == CV_16U ? 16 : 8);
        if (photo.format == PhotoFormat::kJpeg) Appendf(&res.report, ", quality %d", photo.jpegQuality);
        if (photo.orientation != 1) Appendf(&res.report, ", EXIF orientation %d applied", photo.orientation);
        res.report += "\n";
    }

    // The faces: the list given, or what the detector finds.
    std::vector<QuelonFaceInfo> faces;
    std::vector<float> scores;
    std::vector<int> turns;  // the turn of the photo on which the detector found each face
    FindTimes times;
    if (!job.faces.empty()) {
        std::string error;
        if (!ReadFaceList(job.faces, photoW, photoH, &faces, &error)) return finish(Fail(res, 2, error));
    } else {
        FaceFinder *finder = finderSource ? finderSource() : nullptr;
        if (finder == nullptr) return finish(Fail(res, 2, "no face detector (its models were not built); give --faces FILE"));
        FindSettings find;
        find.minScore = opt.minScore;
        find.turns = opt.turns;
        find.orientationTagged = photo.orientation != 1;
        std::vector<FoundFace> found = finder->Find(rgb8, find, &times);
        // The detector's copies hold hundreds of MB that the process would otherwise give back at its exit,
        // on the critical path: after the run's last photo they go beside the library's work.
        if (job.last) {
            if (releaser.joinable()) releaser.join();
            releaser = std::thread([finder] {
                finder->ReleaseCopies();
                // What they held stays in the allocator's free lists, still resident, unless given back.
                malloc_trim(0);
            });
        }
        if (opt.verbose) {
            size_t handed = 0;
            while (handed < found.size() && found[handed].leftOut == nullptr) ++handed;
            Appendf(&res.report,
                    "detector: %zu face%s with score above %.2f in %.1f ms (%d pass%s of %d x %d over %d turn%s of "
                    "the photo), landmarks in %.1f ms\n",
                    handed, handed == 1 ? "" : "s", opt.minScore, times.detectMs, times.detectorPasses,
                    times.detectorPasses == 1 ? "" : "es", FaceFinder::kDetectorInput, FaceFinder::kDetectorInput,
                    times.turnsLooked, times.turnsLooked == 1 ? "" : "s", times.landmarksMs);
        }
        for (const FoundFace &f : found) {
            if (f.leftOut != nullptr) {
                Appendf(&res.report, "detected box (%.1f, %.1f)-(%.1f, %.1f), score %.2f: left out (%s)\n",
                        f.det.box.x1, f.det.box.y1, f.det.box.x2, f.det.box.y2, f.det.score, f.leftOut);
                continue;
            }
            faces.push_back(f.info);
            scores.push_back(f.det.score);
            turns.push_back(f.turn);
        }
    }
    res.found = static_cast<int>(faces.size());
    if (!job.writeFaces.empty()) {
        std::string why;
        if (!WriteFaceList(job.writeFaces, faces, scores, opt.overwrite, &why)) return finish(Fail(res, 2, why));
        if (opt.verbose) Appendf(&res.report, "face list: %s\n", job.writeFaces.c_str());
    }

    clock.Mark("faces");
    Choice choice = Choose(opt, faces, photoW, photoH);
    std::vector<int> &state = choice.state;  // 0 done, 1 skipped, -1 failed, 2 not chosen
    const int scale = opt.resize && !choice.handed.empty() ? 2 : 1;
    cv::Mat result;                      // the picture written
    cv::Mat before8;                     // the comparison's left side, 8-bit RGB at the result's size
    bool unchanged = choice.handed.empty();
    int rcInit = RC_Error, rcProcess = RC_Error, rcDestroy = RC_Error;
    double processMs = 0, initWaitMs = 0, conversionsMs = 0;
    std::vector<bool> noOutcome(faces.size(), false);  // chosen, but the library said nothing of it
    if (choice.handed.empty()) {
        // Nothing for the library to do: it takes frames with at least one face to choose.
        if (opt.verbose || faces.empty())
            res.report += faces.empty() ? "no face found: the result is the photo unchanged\n"
                                        : "no face chosen: the result is the photo unchanged\n";
        result = photo.pixels;
        before8 = rgb8;
        // The handle opened beside the decoding goes beside the writing.
        if (job.last) {
            if (prep.joinable()) prep.join();
            session->BeginClose();
        }
    } else {
        std::vector<QuelonFaceInfo> handed;
        for (int i : choice.handed) handed.push_back(faces[static_cast<size_t>(i)]);

        // NV12 wants even sizes: an odd photo gets one more column or row, a copy of its edge, cropped off after.
        cv::Mat src = rgb8;
        if (grey && photo.pixels.channels() == 1 && photo.pixels.depth() == CV_8U) src = photo.pixels;
        else if (grey) cv::extractChannel(rgb8, src, 0);
        if (photoW % 2 != 0 || photoH % 2 != 0) {
            cv::copyMakeBorder(src, src, 0, photoH % 2, 0, photoW % 2, cv::BORDER_REPLICATE);
            if (opt.verbose)
                Appendf(&res.report, "photo: %d x %d, handed over as %d x %d (edge pixels repeated), cropped back after\n",
                        photoW, photoH, src.cols, src.rows);
        }
        auto toNv12 = [&](const cv::Mat &m, const campool::Nv12Frame &f) { grey ? GreyToNv12(m, f) : RgbToNv12(m, f); };
        const int width = src.cols, height = src.rows;

        {
            const auto w0 = std::chrono::steady_clock::now();
            if (prep.joinable()) prep.join();
            initWaitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
        }
        if (!frames.made || frames.width != width || frames.height != height)
            return finish(Fail(res, 1, "the camera pool could not hold the frames"));
        const campool::Nv12Frame &in = frames.in;
        const campool::Nv12Frame &out = opt.inPlace ? in : frames.outOwn;
        const int stride = in.stride(), slice = in.sliceHeight();
        const int outW = out.width(), outH = out.height(), outStride = out.stride(), outSlice = out.sliceHeight();
        const auto c0 = std::chrono::steady_clock::now();
        toNv12(src, in);
        // In place, the input's bytes before the library, to find what it wrote.
        std::vector<uint8_t> inCopy;
        if (opt.resize) {
            // The comparison's left side, for the pictures that show it only.
            if (!job.compare.empty() || !job.saveFaces.empty())
                cv::resize(rgb8, before8, cv::Size(2 * photoW, 2 * photoH), 0, 0, cv::INTER_CUBIC);
            if (opt.skipLanczos) {
                cv::Mat up;
                cv::resize(src, up, cv::Size(outW, outH), 0, 0, cv::INTER_CUBIC);
                toNv12(up, out);
            }
        } else if (opt.inPlace) {
            inCopy.resize(in.size());
            CopyInBands(inCopy.data(), in.y(), in.size());
        } else {
            CopyInBands(out.y(), in.y(), in.size());
        }
        conversionsMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
        if (!job.nv12Dir.empty()) {
            std::string why;
            if (!WriteNv12(job.nv12Dir + "/input.nv12", in, opt.overwrite, &why)) return finish(Fail(res, 2, why));
        }
        if (opt.verbose) {
            Appendf(&res.report, "input frame: %d x %d, stride %d, sliceHeight %d\n", width, height, stride, slice);
            if (opt.inPlace)
                Appendf(&res.report,
                        "output frame: the input frame itself (in place), %d x %d, stride %d, sliceHeight %d\n", outW,
                        outH, outStride, outSlice);
            else
                Appendf(&res.report, "output frame: %d x %d, stride %d, sliceHeight %d (%s)\n", outW, outH, outStride,
                        outSlice, opt.resize ? "resize mode: twice the input" : "normal mode: the input's geometry");
        }

        const std::string timeStamp = "quelon-run_";
        QuelonParam param = FrameParam(opt, in, out, &handed, timeStamp.c_str());
        clock.Mark("frames");
        // The handle the session holds (a session whose Init failed for an earlier photo tries again).
        if (session->handle() == nullptr && !frames.opened) session->Open(param);
        rcInit = session->handle() != nullptr ? 0 : session->initCode();
        if (rcInit == 0) {
            const auto p0 = std::chrono::steady_clock::now();
            rcProcess = QuelonProcess(session->handle(), &param, sizeof(param));
            processMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count();
        }
        // The outcomes before the handle closes: its lines come from another thread then.
        for (size_t k = 0; k < choice.chosen.size(); ++k) {
            const auto it = log.outcome.find(static_cast<int>(k));
            const size_t i = static_cast<size_t>(choice.chosen[k]);
            state[i] = it == log.outcome.end() ? -1 : it->second;
            noOutcome[i] = it == log.outcome.end();
        }
        if (rcInit == 0) {
            rcDestroy = 0;
            // After the run's last frame the handle goes beside the rest of the work; after a frame that
            // failed it goes at once, and the next photo gets a new one.
            if (rcProcess != 0) rcDestroy = session->Close();
            else if (job.last) session->BeginClose();
        }
        clock.Mark("library");
        if (!job.nv12Dir.empty()) {
            std::string why;
            if (!WriteNv12(job.nv12Dir + "/output.nv12", out, opt.overwrite, &why)) return finish(Fail(res, 2, why));
        }

        const auto c1 = std::chrono::steady_clock::now();
        if (opt.resize) {
            // The library's frame, back to twice the photo's own size.
            const cv::Rect keep(0, 0, 2 * photoW, 2 * photoH);
            if (grey)
                result = cv::Mat(out.height(), out.width(), CV_8UC1, out.y(), static_cast<size_t>(out.stride()))(keep).clone();
            else
                result = Nv12ToRgb(out)(keep);
            unchanged = false;
        } else {
            // The photo with the library's change added where it wrote.
            Nv12View beforeView = View(in);
            if (opt.inPlace) {
                beforeView.y = inCopy.data();
                beforeView.uv = inCopy.data() + static_cast<size_t>(stride) * slice;
            }
            const std::vector<cv::Rect> regions = ChangedRegions(beforeView, View(out));
            before8 = rgb8;
            if (!regions.empty() && (!job.compare.empty() || !job.saveFaces.empty()) && rgb8.data == photo.pixels.data)
                before8 = rgb8.clone();  // the photo's pixels change below
            for (const cv::Rect &r : regions) AddFrameChange(&photo.pixels, beforeView, View(out), r, grey);
            unchanged = regions.empty();
            result = photo.pixels;
            if (opt.verbose) {
                long area = 0;
                for (const cv::Rect &r : regions) area += static_cast<long>(r.width) * r.height;
                Appendf(&res.report, "changed: %zu region%s, %.2f %% of the photo\n", regions.size(),
                        regions.size() == 1 ? "" : "s", 100.0 * static_cast<double>(area) / (static_cast<double>(photoW) * photoH));
            }
        }
        conversionsMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c1).count();
    }

    // One line per face.
    for (size_t i = 0; i < faces.size(); ++i) {
        const QuelonFaceInfo &f = faces[i];
        Appendf(&res.report, "face %zu: box (%.1f, %.1f)-(%.1f, %.1f), ", i, f.ptLeftTop.x, f.ptLeftTop.y,
                f.ptRightBottom.x, f.ptRightBottom.y);
        if (i < scores.size()) Appendf(&res.report, "score %.2f, ", scores[i]);
        if (i < turns.size() && turns[i] != 0) Appendf(&res.report, "found turned %d degrees clockwise, ", turns[i]);
        const int size = FaceSize(f);
        Appendf(&res.report, "size %d: ", size);
        if (state[i] == 2) {
            std::string hint;
            if (size < opt.selection.minFace && i < 50) hint = "; --min-face " + std::to_string(size) + " would choose it";
            if (size > opt.selection.maxFace && i < 50) hint = "; --max-face " + std::to_string(size) + " would choose it";
            Appendf(&res.report, "not chosen (%s%s)\n", choice.reason[i].c_str(), hint.c_str());
        } else if (state[i] == 0) {
            res.report += "chosen, restored\n";
            ++res.restored;
        } else if (state[i] == 1) {
            const Selection &s = opt.selection;
            const bool turned = std::fabs(f.faceAG.pitch) > s.pitch || std::fabs(f.faceAG.yaw) > s.yaw ||
                                std::fabs(f.faceAG.roll) > s.roll;
            Appendf(&res.report, "chosen, skipped (%s)\n", turned ? "head turned beyond the angle limits" : "too blurred");
        } else if (noOutcome[i]) {
            res.report += rcInit != 0 ? "chosen, no outcome (the library did not start)\n"
                                      : "chosen, no outcome (the frame stopped before this face)\n";
        } else {
            Appendf(&res.report, "chosen, failed (%s)\n",
                    !LandmarksCredible(f) ? "landmarks not credible for the box" : "a processing step failed, see the log");
        }
    }
    res.summary = Summary(state, choice, res.restored);

    // The result: the file as it came when nothing changed and nothing turned, else encoded with the
    // photo's metadata.
    {
        std::vector<uint8_t> encoded;
        std::vector<std::string> kept;
        const std::vector<uint8_t> *bytes = &photo.bytes;
        if (!(unchanged && photo.orientation == 1 && outFormat == photo.format)) {
            EncodeSettings es;
            es.jpegQuality = opt.quality > 0 ? opt.quality
                             : photo.format == PhotoFormat::kJpeg && photo.jpegQuality > 0 ? photo.jpegQuality
                                                                                          : 95;
            if (photo.format == PhotoFormat::kJpeg) {
                es.hSamp = photo.hSamp;
                es.vSamp = photo.vSamp;
            }
            std::string why;
            clock.Mark("change");
            if (!EncodePhoto(result, outFormat, es, photo.meta.get(), &encoded, &kept, &why))
                return finish(Fail(res, 2, "cannot write " + job.out + ": " + why));
            clock.Mark("encode");
            bytes = &encoded;
            if (opt.verbose && outFormat == PhotoFormat::kJpeg)
                Appendf(&res.report, "JPEG quality: %d%s\n", es.jpegQuality,
                        opt.quality > 0 ? " (--quality)" : photo.format == PhotoFormat::kJpeg ? " (the photo's)" : "");
        } else {
            kept.push_back("the file as it came");
        }
        std::string why;
        if (!resultFile.Write(bytes->data(), bytes->size()) || !resultFile.Commit(&why)) {
            if (why.empty()) resultFile.Commit(&why);
            return finish(Fail(res, 2, why));
        }
        clock.Mark("write");
        Appendf(&res.written, "%s (%d x %d)", job.out.c_str(), result.cols, result.rows);
        if (opt.verbose) {
            std::string list;
            for (const auto &k : kept) list += (list.empty() ? "" : ", ") + k;
            Appendf(&res.report, "metadata kept: %s%s\n", list.empty() ? "none" : list.c_str(),
                    photo.orientation != 1 ? " (orientation reset to 1)" : "");
        }
    }

    cv::Mat after8;
    if (!job.compare.empty() || !job.saveFaces.empty()) after8 = Rgb8(result);
    if (!job.compare.empty()) {
        std::string why;
        if (!WritePicture(job.compare, ComparePicture(before8, after8, faces, state, scale), opt.overwrite, &why))
            return finish(Fail(res, 2, why));
        if (opt.verbose) Appendf(&res.report, "comparison: %s (before | after)\n", job.compare.c_str());
    }
    if (!job.saveFaces.empty()) {
        // Each chosen face with a margin of a quarter of its size, before and after, apart and side by side.
        const std::string stem = std::filesystem::path(job.photo).stem().string();
        int saved = 0;
        for (size_t i = 0; i < faces.size(); ++i) {
            if (state[i] == 2) continue;
            const QuelonFaceInfo &f = faces[i];
            const float mx = (f.ptRightBottom.x - f.ptLeftTop.x) / 4, my = (f.ptRightBottom.y - f.ptLeftTop.y) / 4;
            cv::Rect r(cv::Point(static_cast<int>((f.ptLeftTop.x - mx) * scale), static_cast<int>((f.ptLeftTop.y - my) * scale)),
                       cv::Point(static_cast<int>(std::ceil((f.ptRightBottom.x + mx) * scale)),
                                 static_cast<int>(std::ceil((f.ptRightBottom.y + my) * scale))));
            r &= cv::Rect(0, 0, after8.cols, after8.rows);
            if (r.empty()) continue;
            const std::string base = job.saveFaces + "/" + stem + "_face" + std::to_string(i);
            cv::Mat pair;
            cv::hconcat(before8(r), after8(r), pair);
            std::string why;
            if (!WritePicture(base + "_before.png", before8(r), opt.overwrite, &why) ||
                !WritePicture(base + "_after.png", after8(r), opt.overwrite, &why) ||
                !WritePicture(base + ".png", pair, opt.overwrite, &why))
                return finish(Fail(res, 2, why));
            ++saved;
        }
        if (opt.verbose) Appendf(&res.report, "faces saved: %d in %s\n", saved, job.saveFaces.c_str());
    }
    if (!job.compare.empty() || !job.saveFaces.empty()) clock.Mark("other files");
    // The handle closing beside the encoding: its code and its lines belong to this photo.
    double destroyWaitMs = 0;
    if (!choice.handed.empty() && rcInit == 0 && rcProcess == 0 && job.last) {
        const auto d0 = std::chrono::steady_clock::now();
        rcDestroy = session->Close();
        destroyWaitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - d0).count();
    }
    if (!choice.handed.empty() && (rcInit != 0 || rcProcess != 0 || rcDestroy != 0)) {
        char msg[160];
        std::snprintf(msg, sizeof(msg), "QuelonInit = 0x%08x, QuelonProcess = 0x%08x, QuelonDestroy = 0x%08x",
                      static_cast<unsigned>(rcInit), static_cast<unsigned>(rcProcess), static_cast<unsigned>(rcDestroy));
        res.status = 1;
        res.error = msg;
        for (const auto &e : log.errors) res.error += "\n  " + e;
    }
    if (opt.stageTimes && !choice.handed.empty()) {
        const auto list = log.StageList();
        if (!list.empty()) res.report += "stage times:\n";
        for (const auto &s : list) {
            Appendf(&res.report, "  %-36s %9.2f ms%s\n", s.first.c_str(), s.second.ms,
                    s.second.count > 1 ? (" (" + std::to_string(s.second.count) + " runs)").c_str() : "");
        }
    }
    if (opt.stageTimes) {
        res.report += clock.Line();
        // The split of the whole run, the process's start-up included: each of the tool's steps, the
        // library's three calls with the network's share of them, and what ran beside the critical path.
        const double total = MsSinceProcessStart();
        const double startUp = total - std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const double decode = clock.Get("read and decode") - readMs;
        const double detector = times.detectMs + times.landmarksMs;
        const double encode = clock.Get("encode"), write = clock.Get("write");
        const bool called = !choice.handed.empty() && rcInit == 0;
        const double network = called ? log.StageMs("_ipu_runmodel") : 0;
        const double initMs = session->initMs(), destroyMs = called && job.last ? session->destroyMs() : 0;
        const double other = total - startUp - readMs - decode - detector - conversionsMs - initWaitMs - processMs -
                             destroyWaitMs - encode - write;
        Appendf(&res.report,
                "time: %.0f ms since the process started: start-up %.0f, read %.0f, decode %.0f, detector %.0f, "
                "conversions %.0f, library %.0f (QuelonInit %.0f beside the decoding and detection, %.0f waited for; "
                "QuelonProcess %.0f, network %.0f of it; QuelonDestroy %.0f beside the encoding, %.0f waited for), "
                "encode %.0f, write %.0f, other %.0f\n",
                total, startUp, readMs, decode, detector, conversionsMs, initWaitMs + processMs + destroyWaitMs,
                called ? initMs : 0.0, initWaitMs, processMs, network, destroyMs, destroyWaitMs, encode, write, other);
    }
    return finish(res);
}

}  // namespace qrun
