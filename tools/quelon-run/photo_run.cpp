// One photo through the library, as quelon-run does it for a single photo and for each photo of a folder.
#include "photo_run.h"

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "campool/campool.h"
#include "face_finder.h"
#include "face_list.h"
#include "frame_io.h"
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

// The few configuration values the report needs to say why a face was left out.
struct ReportConfig {
    int minFace = 100, maxFace = 1200;
    float pitch = 180, yaw = 180, roll = 180;
};

ReportConfig ReadReportConfig(const std::string &dir)
{
    ReportConfig c;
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
    n("minFaceSizeThresh", &c.minFace);
    n("maxFaceSizeThresh", &c.maxFace);
    f("maxFacePitchAngleThresh", &c.pitch);
    f("maxFaceYawAngleThresh", &c.yaw);
    f("maxFaceRollAngleThresh", &c.roll);
    return c;
}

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

}  // namespace

PhotoResult RunPhoto(const RunSettings &opt, const PhotoJob &job, FaceFinder *finder)
{
    const auto t0 = std::chrono::steady_clock::now();
    PhotoResult res;
    auto finish = [&](PhotoResult r) {
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return r;
    };

    const cv::Mat photo = ReadPhoto(job.photo);
    if (photo.empty()) return finish(Fail(res, 2, "cannot read the photo " + job.photo + " (missing or not PNG/JPEG)"));
    if (photo.cols > 16384 || photo.rows > 16384)
        return finish(Fail(res, 2, "the photo is larger than 16384 pixels on a side"));
    const int photoW = photo.cols, photoH = photo.rows;

    // The faces: the list given, or what the detector finds.
    std::vector<QuelonFaceInfo> faces;
    std::vector<float> scores;
    if (!job.faces.empty()) {
        std::string error;
        if (!ReadFaceList(job.faces, photoW, photoH, &faces, &error)) return finish(Fail(res, 2, error));
    } else {
        if (finder == nullptr) return finish(Fail(res, 2, "no face detector (its models were not built); give --faces FILE"));
        FindTimes times;
        std::vector<FoundFace> found = finder->Find(photo, opt.minScore, &times);
        char passes[96];
        if (times.detectorPasses > 1)
            std::snprintf(passes, sizeof(passes), "on %d copies of %d x %d: the photo and its tiles", times.detectorPasses,
                          FaceFinder::kDetectorInput, FaceFinder::kDetectorInput);
        else
            std::snprintf(passes, sizeof(passes), "on a %d x %d copy", FaceFinder::kDetectorInput, FaceFinder::kDetectorInput);
        Appendf(&res.report, "detector: %zu face%s with score above %.2f in %.1f ms (%s), landmarks in %.1f ms\n",
                found.size(), found.size() == 1 ? "" : "s", opt.minScore, times.detectMs, passes, times.landmarksMs);
        for (const FoundFace &f : found) {
            // The camera's detector reports no face whose landmarks contradict its box; nor does this one.
            if (!LandmarksFitBox(f.info)) {
                Appendf(&res.report,
                        "detected box (%.1f, %.1f)-(%.1f, %.1f), score %.2f: left out (its landmarks do not fit "
                        "it: probably no face)\n",
                        f.info.ptLeftTop.x, f.info.ptLeftTop.y, f.info.ptRightBottom.x, f.info.ptRightBottom.y,
                        f.det.score);
                continue;
            }
            faces.push_back(f.info);
            scores.push_back(f.det.score);
        }
    }
    res.found = static_cast<int>(faces.size());
    if (!job.writeFaces.empty()) {
        if (!WriteFaceList(job.writeFaces, faces, scores)) return finish(Fail(res, 2, "cannot write " + job.writeFaces));
        Appendf(&res.report, "face list: %s\n", job.writeFaces.c_str());
    }
    if (faces.empty()) {
        // Nothing for the library to do: it takes frames with at least one face.
        res.report += "no face found: the result is the photo unchanged\n";
        if (!WriteImage(job.out, photo)) return finish(Fail(res, 2, "cannot write " + job.out));
        Appendf(&res.report, "result: %s (%d x %d)\n", job.out.c_str(), photoW, photoH);
        if (!job.compare.empty()) {
            if (!WriteImage(job.compare, ComparePicture(photo, photo, {}, {}, 1.0)))
                return finish(Fail(res, 2, "cannot write " + job.compare));
            Appendf(&res.report, "comparison: %s (before | after)\n", job.compare.c_str());
        }
        return finish(res);
    }

    // NV12 wants even sizes: an odd photo gets one more column or row, a copy of its edge, cropped off after.
    cv::Mat rgb = photo;
    if (photoW % 2 != 0 || photoH % 2 != 0) {
        cv::copyMakeBorder(photo, rgb, 0, photoH % 2, 0, photoW % 2, cv::BORDER_REPLICATE);
        Appendf(&res.report, "photo: %d x %d, handed over as %d x %d (edge pixels repeated), cropped back after\n",
                photoW, photoH, rgb.cols, rgb.rows);
    }
    const int width = rgb.cols, height = rgb.rows;
    const ReportConfig rc = ReadReportConfig(opt.config);

    // A camera frame: rows padded to 64 bytes, the chroma plane after a 16-row aligned luma plane.
    const int stride = (width + 63) / 64 * 64;
    const int slice = (height + 15) / 16 * 16;
    campool::Nv12Frame in(width, height, stride, slice);
    // Normal mode: the output has the input's geometry (or is the input itself); resize mode: twice the
    // size, rows padded to 64 bytes, chroma right after the luma rows.
    int outW = width, outH = height, outStride = stride, outSlice = slice;
    if (opt.resize) {
        outW = 2 * width;
        outH = 2 * height;
        outStride = (outW + 63) / 64 * 64;
        outSlice = outH;
    }
    campool::Nv12Frame outOwn;
    if (!opt.inPlace) outOwn = campool::Nv12Frame(outW, outH, outStride, outSlice);
    const campool::Nv12Frame &out = opt.inPlace ? in : outOwn;
    if (!in || !out) return finish(Fail(res, 1, "the camera pool could not hold the frames"));
    RgbToNv12(rgb, in);
    cv::Mat before;
    if (opt.resize) {
        cv::resize(rgb, before, cv::Size(outW, outH), 0, 0, cv::INTER_CUBIC);
        if (opt.skipLanczos) RgbToNv12(before, out);
    } else if (!opt.inPlace) {
        RgbToNv12(rgb, out);
    }
    // The unchanged frame, for the comparison picture.
    if (!opt.resize) before = Nv12ToRgb(in);
    if (!job.nv12Dir.empty() && !WriteNv12(job.nv12Dir + "/input.nv12", in))
        return finish(Fail(res, 2, "cannot write " + job.nv12Dir + "/input.nv12"));
    if (opt.verbose) {
        Appendf(&res.report, "input frame: %d x %d, stride %d, sliceHeight %d\n", width, height, stride, slice);
        if (opt.inPlace)
            Appendf(&res.report, "output frame: the input frame itself (in place), %d x %d, stride %d, sliceHeight %d\n",
                    outW, outH, outStride, outSlice);
        else
            Appendf(&res.report, "output frame: %d x %d, stride %d, sliceHeight %d (%s)\n", outW, outH, outStride,
                    outSlice, opt.resize ? "resize mode: twice the input" : "normal mode: the input's geometry");
    }

    QuelonParam param;
    std::memset(&param, 0, sizeof(param));
    const std::string timeStamp = "quelon-run_";
    param.allocator = campool::Allocator();
    param.configPath = opt.config.c_str();
    param.width = width;
    param.height = height;
    param.stride = stride;
    param.sliceHeight = slice;
    param.iso = 100;
    param.luxindex = 200;
    param.zoomRatio = 1.0f;
    param.yuvImg = in.ibuf();
    param.imageType = 0;
    param.faceRects.faceNum = static_cast<int32_t>(faces.size());
    param.faceRects.faces = faces.data();
    param.faceNum = static_cast<int32_t>(faces.size());
    param.tinyWidth = std::max(1, width / 4);
    param.tinyHeight = std::max(1, height / 4);
    param.timeStamp = timeStamp.c_str();
    param.ResizeMode = opt.resize ? 1 : 0;
    param.outWidth = outW;
    param.outHeight = outH;
    param.outStride = outStride;
    param.outSliceHeight = outSlice;
    param.outImg = out.ibuf();
    param.skipLanczos = opt.skipLanczos ? 1 : 0;

    int rcInit, rcProcess = RC_Error, rcDestroy = RC_Error;
    LogCollector log(opt.verbose);
    QuelonHandle *handle = nullptr;
    rcInit = QuelonInit(&handle, &param, sizeof(param));
    if (rcInit == 0 && handle != nullptr) {
        rcProcess = QuelonProcess(handle, &param, sizeof(param));
        rcDestroy = QuelonDestroy(&handle);
    }

    // One line per face.
    int chosen = 0;
    std::vector<int> state(faces.size(), 2);  // 0 done, 1 skipped, -1 failed, 2 not chosen
    for (size_t i = 0; i < faces.size(); ++i) {
        const QuelonFaceInfo &f = faces[i];
        int w = static_cast<int>(f.ptRightBottom.x - f.ptLeftTop.x);
        int h = static_cast<int>(f.ptRightBottom.y - f.ptLeftTop.y);
        int size = std::max(w, h);
        Appendf(&res.report, "face %zu: box (%.1f, %.1f)-(%.1f, %.1f), ", i, f.ptLeftTop.x, f.ptLeftTop.y,
                f.ptRightBottom.x, f.ptRightBottom.y);
        if (i < scores.size()) Appendf(&res.report, "score %.2f, ", scores[i]);
        Appendf(&res.report, "size %d: ", size);
        if (i >= 50 || !(rc.minFace < size && size < rc.maxFace)) {
            if (i >= 50)
                res.report += "not chosen (only the first 50 faces are considered)\n";
            else
                Appendf(&res.report, "not chosen (size outside %d..%d)\n", rc.minFace + 1, rc.maxFace - 1);
            continue;
        }
        int idx = chosen++;
        auto it = log.outcome.find(idx);
        if (it == log.outcome.end()) {
            res.report += "chosen, no outcome (the frame stopped before this face)\n";
            state[i] = -1;
            continue;
        }
        state[i] = it->second;
        if (it->second == 0) {
            res.report += "chosen, restored\n";
            ++res.restored;
        } else if (it->second == 1) {
            bool turned = std::fabs(f.faceAG.pitch) > rc.pitch || std::fabs(f.faceAG.yaw) > rc.yaw ||
                          std::fabs(f.faceAG.roll) > rc.roll;
            Appendf(&res.report, "chosen, skipped (%s)\n", turned ? "head turned beyond the angle limits" : "too blurred");
        } else {
            Appendf(&res.report, "chosen, failed (%s)\n",
                    !LandmarksCredible(f) ? "landmarks not credible for the box" : "a processing step failed, see the log");
        }
    }

    if (opt.stageTimes && !log.stages.empty()) {
        std::vector<std::pair<std::string, LogCollector::Stage>> list(log.stages.begin(), log.stages.end());
        std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        res.report += "stage times:\n";
        for (const auto &s : list) {
            Appendf(&res.report, "  %-36s %9.2f ms%s\n", s.first.c_str(), s.second.ms,
                    s.second.count > 1 ? (" (" + std::to_string(s.second.count) + " runs)").c_str() : "");
        }
    }

    if (rcInit != 0 || rcProcess != 0 || rcDestroy != 0) {
        char msg[160];
        std::snprintf(msg, sizeof(msg), "QuelonInit = 0x%08x, QuelonProcess = 0x%08x, QuelonDestroy = 0x%08x",
                      static_cast<unsigned>(rcInit), static_cast<unsigned>(rcProcess), static_cast<unsigned>(rcDestroy));
        res.status = 1;
        res.error = msg;
        for (const auto &e : log.errors) res.error += "\n  " + e;
    }

    if (!job.nv12Dir.empty() && !WriteNv12(job.nv12Dir + "/output.nv12", out))
        return finish(Fail(res, 2, "cannot write " + job.nv12Dir + "/output.nv12"));
    // Back to the photo's own size (twice it in resize mode).
    const int scale = opt.resize ? 2 : 1;
    const cv::Rect keep(0, 0, scale * photoW, scale * photoH);
    const cv::Mat result = Nv12ToRgb(out)(keep);
    if (!WriteImage(job.out, result)) return finish(Fail(res, 2, "cannot write " + job.out));
    Appendf(&res.report, "result: %s (%d x %d)\n", job.out.c_str(), result.cols, result.rows);

    if (!job.compare.empty()) {
        if (!WriteImage(job.compare, ComparePicture(before(keep), result, faces, state, scale)))
            return finish(Fail(res, 2, "cannot write " + job.compare));
        Appendf(&res.report, "comparison: %s (before | after)\n", job.compare.c_str());
    }
    return finish(res);
}

}  // namespace qrun
