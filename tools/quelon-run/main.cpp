// quelon-run: restores the faces of a photo through the library exactly as a camera pipeline calls it.
#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "campool/campool.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"
#include "sys/system_properties.h"

namespace {

const char *kUsage = R"(usage: quelon-run [options]

Restores the faces of a photo with libquelon: the photo is converted to NV12 in camera-pool
memory, QuelonInit, QuelonProcess and QuelonDestroy are called as a camera pipeline calls
them, and the result is converted back and written.

Without options it runs on the embedded default: a photo, its face list and the default
configuration, all shipped with the project.

options:
  --photo FILE       photo to restore (PNG or JPEG); its width and height must be even
  --faces FILE       face list (JSON, see below)
  --config DIR       directory holding quelon_config.xml
  --resize           resize mode: the output is twice as wide and high, upscaled on the GPU
  --skip-lanczos     resize mode only: do not upscale in the library (the output starts as
                     a plain 2x copy of the photo)
  --in-place         normal mode only: hand the input frame over as the output frame too
  --out FILE         result (PNG or JPEG by extension); default out/quelon-run.png
  --compare FILE     also write a side-by-side before/after picture with the face boxes:
                     green restored, yellow skipped, red failed, grey not chosen
  --props FILE       system properties to set, one name=value per line
  --prop NAME=VALUE  one system property (may be repeated), for example
                       vendor.quelon.dump_result=1    write the intermediate images to the
                                                      dump directory of the build
                       vendor.pmu.with_trace=1        trace sections into the file named by
                                                      the environment variable QUELON_TRACE_FILE
                       vendor.debug_log.enable=1      debug log lines
  --trace FILE       write the library's trace sections to FILE as Chrome trace-event JSON
                     (open it in Perfetto's UI); the same as QUELON_TRACE_FILE=FILE with
                     vendor.pmu.with_trace=1
  --nv12 DIR         also write the NV12 frames handed over and received (DIR/input.nv12,
                     DIR/output.nv12, compact: width x height luma, then the chroma rows)
  --verbose          print the geometry of the frames handed over, and every log line of the
                     library (standard error)
  --help             this text

face list: {"faces": [{"box": [x1, y1, x2, y2],
                       "landmarks": {"leftEye": [x, y], "rightEye": [x, y], "noseTip": [x, y],
                                     "leftMouth": [x, y], "rightMouth": [x, y]},
                       "pitch": 0, "yaw": 0, "roll": 0}, ...]}
           in photo pixels and degrees.

The tool prints one line per face (chosen or not, outcome, reason) and the time of each
stage of the library. Exit status: 0 when the frame was processed, 1 when the library
reported a failure, 2 for bad input.
)";

struct Options {
    std::string photo = QUELON_DEFAULT_PHOTO;
    std::string faces = QUELON_DEFAULT_FACES;
    std::string config = QUELON_DEFAULT_CONFIG_DIR;
    std::string out = "out/quelon-run.png";
    std::string compare;
    std::string nv12Dir;
    std::string trace;
    bool resize = false;
    bool skipLanczos = false;
    bool inPlace = false;
    bool verbose = false;
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::string> propFiles;
};

[[noreturn]] void BadInput(const std::string &msg)
{
    std::fprintf(stderr, "quelon-run: %s\n", msg.c_str());
    std::exit(2);
}

bool SplitProp(const std::string &text, std::pair<std::string, std::string> *out)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

Options ParseArgs(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc) BadInput(std::string(name) + " needs a value (see --help)");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--photo") {
            o.photo = value("--photo");
        } else if (a == "--faces") {
            o.faces = value("--faces");
        } else if (a == "--config") {
            o.config = value("--config");
        } else if (a == "--out") {
            o.out = value("--out");
        } else if (a == "--compare") {
            o.compare = value("--compare");
        } else if (a == "--resize") {
            o.resize = true;
        } else if (a == "--skip-lanczos") {
            o.skipLanczos = true;
        } else if (a == "--in-place") {
            o.inPlace = true;
        } else if (a == "--trace") {
            o.trace = value("--trace");
        } else if (a == "--nv12") {
            o.nv12Dir = value("--nv12");
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--props") {
            o.propFiles.push_back(value("--props"));
        } else if (a == "--prop") {
            std::pair<std::string, std::string> p;
            if (!SplitProp(value("--prop"), &p)) BadInput("--prop wants NAME=VALUE");
            o.props.push_back(p);
        } else {
            BadInput("unknown argument '" + a + "' (see --help)");
        }
    }
    if (o.skipLanczos && !o.resize) BadInput("--skip-lanczos needs --resize");
    if (o.inPlace && o.resize) BadInput("--in-place is for normal mode (resize mode writes a frame twice the size)");
    return o;
}

// The face list as the caller's detector would report it.
std::vector<QuelonFaceInfo> ReadFaces(const std::string &path, int width, int height)
{
    std::ifstream in(path);
    if (!in) BadInput("cannot read the face list " + path);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const std::exception &e) {
        BadInput("malformed face list " + path + ": " + e.what());
    }
    std::vector<QuelonFaceInfo> faces;
    try {
        const auto &list = doc.at("faces");
        if (!list.is_array()) BadInput(path + ": \"faces\" must be an array");
        for (size_t i = 0; i < list.size(); ++i) {
            const auto &f = list[i];
            QuelonFaceInfo info;
            std::memset(&info, 0, sizeof(info));
            auto num = [&](const nlohmann::json &v) -> float {
                if (!v.is_number()) throw std::runtime_error("expected a number");
                double d = v.get<double>();
                if (!std::isfinite(d)) throw std::runtime_error("expected a finite number");
                return static_cast<float>(d);
            };
            auto point = [&](const char *name) -> QuelonPoint {
                const auto &p = f.at("landmarks").at(name);
                if (!p.is_array() || p.size() != 2) throw std::runtime_error(std::string(name) + " must be [x, y]");
                return QuelonPoint{num(p[0]), num(p[1])};
            };
            const auto &box = f.at("box");
            if (!box.is_array() || box.size() != 4) throw std::runtime_error("box must be [x1, y1, x2, y2]");
            info.ptLeftTop = {num(box[0]), num(box[1])};
            info.ptRightBottom = {num(box[2]), num(box[3])};
            info.faceLM.ptLeftEye = point("leftEye");
            info.faceLM.ptRightEye = point("rightEye");
            info.faceLM.ptNoseTip = point("noseTip");
            info.faceLM.ptLeftMouth = point("leftMouth");
            info.faceLM.ptRightMouth = point("rightMouth");
            info.faceAG.pitch = f.contains("pitch") ? num(f["pitch"]) : 0.0f;
            info.faceAG.yaw = f.contains("yaw") ? num(f["yaw"]) : 0.0f;
            info.faceAG.roll = f.contains("roll") ? num(f["roll"]) : 0.0f;
            const QuelonPoint &a = info.ptLeftTop, &b = info.ptRightBottom;
            if (a.x < 0 || a.y < 0 || b.x > width || b.y > height || !(a.x < b.x) || !(a.y < b.y)) {
                char msg[256];
                std::snprintf(msg, sizeof(msg), "face %zu: box (%.1f, %.1f)-(%.1f, %.1f) is not inside the %d x %d photo",
                              i, a.x, a.y, b.x, b.y, width, height);
                BadInput(msg);
            }
            faces.push_back(info);
        }
    } catch (const nlohmann::json::exception &e) {
        BadInput("face list " + path + ": " + e.what());
    } catch (const std::runtime_error &e) {
        BadInput("face list " + path + ": " + e.what());
    }
    if (faces.empty()) BadInput("face list " + path + " has no face");
    if (faces.size() > 1000) BadInput("face list " + path + " has more than 1000 faces");
    return faces;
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

// Full-range conversions matching the library's own converters.
void RgbToNv12(const cv::Mat &rgb, const campool::Nv12Frame &f)
{
    for (int y = 0; y < rgb.rows; ++y) {
        const uint8_t *s = rgb.ptr<uint8_t>(y);
        uint8_t *yr = f.y() + static_cast<size_t>(y) * f.stride();
        for (int x = 0; x < rgb.cols; ++x) {
            int r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
            yr[x] = static_cast<uint8_t>(std::min((77 * r + 151 * g + 30 * b + 128) >> 8, 255));
        }
    }
    for (int y = 0; y < rgb.rows; y += 2) {
        const uint8_t *s = rgb.ptr<uint8_t>(y);
        uint8_t *c = f.uv() + static_cast<size_t>(y / 2) * f.stride();
        for (int x = 0; x < rgb.cols; x += 2) {
            int r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
            c[x] = static_cast<uint8_t>(std::min((-43 * r - 85 * g + 128 * b + 128) >> 8, 127) + 128);
            c[x + 1] = static_cast<uint8_t>(std::min((128 * r - 107 * g - 21 * b + 128) >> 8, 127) + 128);
        }
    }
}

cv::Mat Nv12ToRgb(const campool::Nv12Frame &f)
{
    cv::Mat rgb(f.height(), f.width(), CV_8UC3);
    auto clamp = [](int v) { return static_cast<uint8_t>(std::min(std::max(v, 0), 255)); };
    for (int y = 0; y < f.height(); ++y) {
        const uint8_t *yr = f.y() + static_cast<size_t>(y) * f.stride();
        const uint8_t *c = f.uv() + static_cast<size_t>(y / 2) * f.stride();
        uint8_t *d = rgb.ptr<uint8_t>(y);
        for (int x = 0; x < f.width(); ++x) {
            int Y = yr[x], u = c[x & ~1] - 128, v = c[(x & ~1) + 1] - 128;
            d[3 * x] = clamp((256 * Y + 360 * v + 128) >> 8);
            d[3 * x + 1] = clamp((256 * Y - 88 * u - 183 * v + 128) >> 8);
            d[3 * x + 2] = clamp((256 * Y + 454 * u + 128) >> 8);
        }
    }
    return rgb;
}

// Compact NV12: the frame's rows without their padding.
bool WriteNv12(const std::string &path, const campool::Nv12Frame &f)
{
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::ofstream out(path, std::ios::binary);
    for (int y = 0; y < f.height() && out; ++y)
        out.write(reinterpret_cast<const char *>(f.y() + static_cast<size_t>(y) * f.stride()), f.width());
    for (int y = 0; y < (f.height() + 1) / 2 && out; ++y)
        out.write(reinterpret_cast<const char *>(f.uv() + static_cast<size_t>(y) * f.stride()), f.width());
    return static_cast<bool>(out);
}

bool WriteImage(const std::string &path, const cv::Mat &rgb)
{
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    try {
        return cv::imwrite(path, bgr);
    } catch (const cv::Exception &e) {
        std::fprintf(stderr, "quelon-run: cannot write %s: %s\n", path.c_str(), e.what());
        return false;
    }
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
    std::map<int, int> outcome;                  // chosen index -> 0 done, 1 skipped, -1 failed
    std::vector<std::string> errors;             // error lines in order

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

}  // namespace

int main(int argc, char **argv)
{
    Options opt = ParseArgs(argc, argv);
    // The host's OpenCL device becomes the phone's GPU through the device profile (unless the caller chose one).
    setenv("OPENCL_LAYERS", QUELON_GPU_PROFILE, 0);
    // The host OpenCL caches compiled kernels; keep its cache in the build tree.
    setenv("POCL_CACHE_DIR", QUELON_POCL_CACHE_DIR, 0);

    for (const auto &file : opt.propFiles) {
        if (quelon_host::LoadPropertyFile(file) < 0) BadInput("cannot read the property file " + file);
    }
    // Stage times come from the library's own timing lines.
    quelon_host::SetProperty("vendor.pmu.enable", "1");
    if (!opt.trace.empty()) {
        // Read by the trace stand-in when the library first opens a section.
        setenv("QUELON_TRACE_FILE", opt.trace.c_str(), 1);
        quelon_host::SetProperty("vendor.pmu.with_trace", "1");
    }
    for (const auto &p : opt.props) {
        if (quelon_host::SetProperty(p.first, p.second) != 0) BadInput("property value too long: " + p.first);
    }

    {
        // The library writes dumps into its dump directory but never creates it.
        char value[PROP_VALUE_MAX] = {0};
        if (__system_property_get("vendor.quelon.dump_result", value) > 0 && value[0] == '1') {
            std::error_code ec;
            std::filesystem::create_directories(QUELON_DUMP_DIR, ec);
            std::printf("dumps: %s\n", QUELON_DUMP_DIR);
        }
    }

    cv::Mat bgr;
    try {
        bgr = cv::imread(opt.photo, cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
        bgr.release();
    }
    if (bgr.empty()) BadInput("cannot read the photo " + opt.photo + " (missing or not PNG/JPEG)");
    if (bgr.cols % 2 != 0 || bgr.rows % 2 != 0) {
        BadInput("the photo is " + std::to_string(bgr.cols) + " x " + std::to_string(bgr.rows) +
                 ": NV12 needs an even width and height");
    }
    if (bgr.cols > 16384 || bgr.rows > 16384) BadInput("the photo is larger than 16384 pixels on a side");
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const int width = rgb.cols, height = rgb.rows;
    std::vector<QuelonFaceInfo> faces = ReadFaces(opt.faces, width, height);
    ReportConfig rc = ReadReportConfig(opt.config);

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
    if (!in || !out) {
        std::fprintf(stderr, "quelon-run: the camera pool could not hold the frames\n");
        return 1;
    }
    RgbToNv12(rgb, in);
    cv::Mat before = opt.resize ? cv::Mat() : rgb;
    if (opt.resize) {
        cv::resize(rgb, before, cv::Size(outW, outH), 0, 0, cv::INTER_CUBIC);
        if (opt.skipLanczos) RgbToNv12(before, out);
    } else if (!opt.inPlace) {
        RgbToNv12(rgb, out);
    }
    // The unchanged frame, for the comparison picture and the report.
    cv::Mat inputRgb = Nv12ToRgb(in);
    if (!opt.nv12Dir.empty() && !WriteNv12(opt.nv12Dir + "/input.nv12", in)) {
        std::fprintf(stderr, "quelon-run: cannot write %s/input.nv12\n", opt.nv12Dir.c_str());
        return 2;
    }
    if (opt.verbose) {
        std::printf("input frame: %d x %d, stride %d, sliceHeight %d\n", width, height, stride, slice);
        if (opt.inPlace)
            std::printf("output frame: the input frame itself (in place), %d x %d, stride %d, sliceHeight %d\n", outW,
                        outH, outStride, outSlice);
        else
            std::printf("output frame: %d x %d, stride %d, sliceHeight %d (%s)\n", outW, outH, outStride, outSlice,
                        opt.resize ? "resize mode: twice the input" : "normal mode: the input's geometry");
    }

    QuelonParam param;
    std::memset(&param, 0, sizeof(param));
    std::string timeStamp = "quelon-run_";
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
        std::printf("face %zu: box (%.1f, %.1f)-(%.1f, %.1f), size %d: ", i, f.ptLeftTop.x, f.ptLeftTop.y,
                    f.ptRightBottom.x, f.ptRightBottom.y, size);
        if (i >= 50 || !(rc.minFace < size && size < rc.maxFace)) {
            if (i >= 50)
                std::printf("not chosen (only the first 50 faces are considered)\n");
            else
                std::printf("not chosen (size outside %d..%d)\n", rc.minFace + 1, rc.maxFace - 1);
            continue;
        }
        int idx = chosen++;
        auto it = log.outcome.find(idx);
        if (it == log.outcome.end()) {
            std::printf("chosen, no outcome (the frame stopped before this face)\n");
            state[i] = -1;
            continue;
        }
        state[i] = it->second;
        if (it->second == 0) {
            std::printf("chosen, restored\n");
        } else if (it->second == 1) {
            bool turned = std::fabs(f.faceAG.pitch) > rc.pitch || std::fabs(f.faceAG.yaw) > rc.yaw ||
                          std::fabs(f.faceAG.roll) > rc.roll;
            std::printf("chosen, skipped (%s)\n", turned ? "head turned beyond the angle limits" : "too blurred");
        } else {
            std::printf("chosen, failed (%s)\n",
                        !LandmarksCredible(f) ? "landmarks not credible for the box" : "a processing step failed, see the log");
        }
    }

    if (!log.stages.empty()) {
        std::vector<std::pair<std::string, LogCollector::Stage>> list(log.stages.begin(), log.stages.end());
        std::sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        std::printf("stage times:\n");
        for (const auto &s : list) {
            std::printf("  %-36s %9.2f ms%s\n", s.first.c_str(), s.second.ms,
                        s.second.count > 1 ? (" (" + std::to_string(s.second.count) + " runs)").c_str() : "");
        }
    }

    if (rcInit != 0 || rcProcess != 0) {
        std::fprintf(stderr, "quelon-run: QuelonInit = 0x%08x, QuelonProcess = 0x%08x\n", static_cast<unsigned>(rcInit),
                     static_cast<unsigned>(rcProcess));
        for (const auto &e : log.errors) std::fprintf(stderr, "  %s\n", e.c_str());
    }

    cv::Mat result = Nv12ToRgb(out);
    if (!opt.nv12Dir.empty() && !WriteNv12(opt.nv12Dir + "/output.nv12", out)) {
        std::fprintf(stderr, "quelon-run: cannot write %s/output.nv12\n", opt.nv12Dir.c_str());
        return 2;
    }
    int status = (rcInit == 0 && rcProcess == 0 && rcDestroy == 0) ? 0 : 1;
    if (!WriteImage(opt.out, result)) {
        std::fprintf(stderr, "quelon-run: cannot write %s\n", opt.out.c_str());
        return 2;
    }
    std::printf("result: %s (%d x %d)\n", opt.out.c_str(), result.cols, result.rows);

    if (!opt.compare.empty()) {
        cv::Mat left = opt.resize ? before.clone() : inputRgb.clone();
        cv::Mat right = result.clone();
        const double s = opt.resize ? 2.0 : 1.0;
        for (size_t i = 0; i < faces.size(); ++i) {
            cv::Scalar colour = state[i] == 0 ? cv::Scalar(0, 200, 0)
                                : state[i] == 1 ? cv::Scalar(230, 200, 0)
                                : state[i] == -1 ? cv::Scalar(220, 0, 0)
                                                 : cv::Scalar(128, 128, 128);
            cv::Rect r(cv::Point(static_cast<int>(faces[i].ptLeftTop.x * s), static_cast<int>(faces[i].ptLeftTop.y * s)),
                       cv::Point(static_cast<int>(faces[i].ptRightBottom.x * s),
                                 static_cast<int>(faces[i].ptRightBottom.y * s)));
            cv::rectangle(left, r, colour, std::max(1, outW / 400));
            cv::rectangle(right, r, colour, std::max(1, outW / 400));
        }
        cv::Mat both;
        cv::hconcat(left, right, both);
        if (!WriteImage(opt.compare, both)) {
            std::fprintf(stderr, "quelon-run: cannot write %s\n", opt.compare.c_str());
            return 2;
        }
        std::printf("comparison: %s (before | after)\n", opt.compare.c_str());
    }
    return status;
}
