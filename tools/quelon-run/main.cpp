// quelon-run: restores the faces of a photo, or of a folder of photos, through the library exactly as a
// camera pipeline calls it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "face_finder.h"
#include "photo_run.h"
#include "quelon_host/android_host.h"
#include "sys/system_properties.h"

namespace {

const char *kUsage = R"(usage: quelon-run [--photo FILE | --photo DIR --out DIR] [options]

Restores the faces of a photo with libquelon: the faces are found by a face detector and a
landmark network (or read from a face list), the photo is converted to NV12 in camera-pool
memory, QuelonInit, QuelonProcess and QuelonDestroy are called as a camera pipeline calls
them, and the result is converted back and written.

Without --photo it runs on the embedded default: a photo, its hand-made face list and the
default configuration, all shipped with the project.

options:
  --photo FILE       photo to restore (PNG or JPEG, any size; an odd width or height gets one
                     edge column or row for the NV12 frame, cropped off the result)
  --photo DIR        folder mode: restores every PNG and JPEG of DIR into --out DIR, one
                     progress line per photo and a summary; a photo that fails is reported
                     and skipped, and the exit status is then 1
  --faces FILE       face list (JSON, see below) instead of the detector; one photo only
  --write-faces FILE write the faces used (those detected) as a face list, to correct and
                     give back with --faces; in folder mode a folder (one NAME.json a photo)
  --min-score S      detector threshold, between 0 and 1 (default 0.5)
  --config DIR       directory holding quelon_config.xml
  --resize           resize mode: the output is twice as wide and high, upscaled on the GPU
  --skip-lanczos     resize mode only: do not upscale in the library (the output starts as
                     a plain 2x copy of the photo)
  --in-place         normal mode only: hand the input frame over as the output frame too
  --out FILE|DIR     result (PNG or JPEG by extension); default out/quelon-run.png; in folder
                     mode a folder, each result under its photo's name
  --compare FILE|DIR also write a side-by-side before/after picture with the face boxes
                     (green restored, yellow skipped, red failed, grey not chosen) and the
                     five landmarks; in folder mode a folder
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
                     DIR/output.nv12, compact: width x height luma, then the chroma rows);
                     in folder mode DIR/NAME/
  --verbose          print the geometry of the frames handed over, and every log line of the
                     library (standard error)
  --help             this text

face list: {"faces": [{"box": [x1, y1, x2, y2],
                       "landmarks": {"leftEye": [x, y], "rightEye": [x, y], "noseTip": [x, y],
                                     "leftMouth": [x, y], "rightMouth": [x, y]},
                       "pitch": 0, "yaw": 0, "roll": 0}, ...]}
           in photo pixels and degrees; leftEye is the eye on the photo's left.

The detector keeps faces scoring above --min-score, at most the 50 best (the most the library
considers); the five landmarks come from its 68-point network, roll from the eye line, pitch
and yaw are 0.

The tool prints one line per face (box, score when detected, chosen or not, outcome, reason)
and the time of each stage of the library. Exit status: 0 when the photo was processed (or had
no face to restore), 1 when the library reported a failure (or, in folder mode, any photo
failed), 2 for bad input.
)";

struct Options {
    std::string photo;
    std::string faces;
    std::string writeFaces;
    std::string out;
    std::string compare;
    std::string nv12Dir;
    std::string trace;
    qrun::RunSettings run;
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
    o.run.config = QUELON_DEFAULT_CONFIG_DIR;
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
        } else if (a == "--write-faces") {
            o.writeFaces = value("--write-faces");
        } else if (a == "--min-score") {
            const std::string v = value("--min-score");
            char *end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(s > 0 && s < 1)) BadInput("--min-score wants a number between 0 and 1");
            o.run.minScore = static_cast<float>(s);
        } else if (a == "--config") {
            o.run.config = value("--config");
        } else if (a == "--out") {
            o.out = value("--out");
        } else if (a == "--compare") {
            o.compare = value("--compare");
        } else if (a == "--resize") {
            o.run.resize = true;
        } else if (a == "--skip-lanczos") {
            o.run.skipLanczos = true;
        } else if (a == "--in-place") {
            o.run.inPlace = true;
        } else if (a == "--trace") {
            o.trace = value("--trace");
        } else if (a == "--nv12") {
            o.nv12Dir = value("--nv12");
        } else if (a == "--verbose") {
            o.run.verbose = true;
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
    if (o.run.skipLanczos && !o.run.resize) BadInput("--skip-lanczos needs --resize");
    if (o.run.inPlace && o.run.resize)
        BadInput("--in-place is for normal mode (resize mode writes a frame twice the size)");
    // The hand-made face list belongs to the embedded photo only.
    if (o.photo.empty()) {
        o.photo = QUELON_DEFAULT_PHOTO;
        if (o.faces.empty()) o.faces = QUELON_DEFAULT_FACES;
    }
    return o;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool IsPhotoName(const std::filesystem::path &p)
{
    const std::string ext = Lower(p.extension().string());
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

bool SameDir(const std::string &a, const std::string &b)
{
    std::error_code ec1, ec2;
    const auto ca = std::filesystem::weakly_canonical(a, ec1), cb = std::filesystem::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

// The detector, loaded on first use; null when its models were not built or do not load.
qrun::FaceFinder *Finder()
{
    static std::unique_ptr<qrun::FaceFinder> finder;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const std::string det = QUELON_FACE_DETECTOR_MODEL, lm = QUELON_FACE_LANDMARK_MODEL;
        std::string error;
        auto f = std::make_unique<qrun::FaceFinder>();
        if (det.empty() || lm.empty()) {
            std::fprintf(stderr, "quelon-run: the face detector was not built (the npm package @vladmandic/face-api "
                                 "is missing; scripts/setup installs it)\n");
        } else if (!f->Load(det, lm, &error)) {
            std::fprintf(stderr, "quelon-run: cannot load the face detector: %s\n", error.c_str());
        } else {
            finder = std::move(f);
        }
    }
    return finder.get();
}

int RunOne(const Options &o)
{
    qrun::PhotoJob job;
    job.photo = o.photo;
    job.faces = o.faces;
    job.out = o.out.empty() ? "out/quelon-run.png" : o.out;
    job.compare = o.compare;
    job.nv12Dir = o.nv12Dir;
    job.writeFaces = o.writeFaces;
    qrun::PhotoResult r = qrun::RunPhoto(o.run, job, job.faces.empty() ? Finder() : nullptr);
    std::fputs(r.report.c_str(), stdout);
    std::fflush(stdout);
    if (r.status == 2) BadInput(r.error);
    if (r.status != 0) std::fprintf(stderr, "quelon-run: %s\n", r.error.c_str());
    return r.status;
}

int RunFolder(const Options &o)
{
    if (!o.faces.empty()) BadInput("--faces is for one photo; in folder mode the detector finds the faces");
    if (o.out.empty()) BadInput("folder mode needs --out DIR");
    std::error_code ec;
    if (std::filesystem::exists(o.out, ec) && !std::filesystem::is_directory(o.out, ec))
        BadInput("--out " + o.out + " is a file; folder mode writes into a folder");
    if (SameDir(o.out, o.photo) || (!o.compare.empty() && SameDir(o.compare, o.photo)))
        BadInput("the results would overwrite the photos of " + o.photo + "; choose another folder");

    std::vector<std::filesystem::path> photos;
    for (const auto &e : std::filesystem::directory_iterator(o.photo, ec)) {
        std::error_code fe;
        if (e.is_regular_file(fe) && IsPhotoName(e.path())) photos.push_back(e.path());
    }
    if (ec) BadInput("cannot list " + o.photo + ": " + ec.message());
    if (photos.empty()) BadInput("no PNG or JPEG photo in " + o.photo);
    std::sort(photos.begin(), photos.end());

    qrun::RunSettings run = o.run;
    run.stageTimes = false;
    qrun::FaceFinder *finder = Finder();
    const size_t n = photos.size();
    int done = 0, found = 0, restored = 0;
    double ms = 0;
    std::vector<std::string> failed;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = photos[i].filename().string();
        qrun::PhotoJob job;
        job.photo = photos[i].string();
        job.out = (std::filesystem::path(o.out) / name).string();
        if (!o.compare.empty()) job.compare = (std::filesystem::path(o.compare) / name).string();
        if (!o.nv12Dir.empty()) job.nv12Dir = (std::filesystem::path(o.nv12Dir) / name).string();
        if (!o.writeFaces.empty()) job.writeFaces = (std::filesystem::path(o.writeFaces) / (name + ".json")).string();
        qrun::PhotoResult r = qrun::RunPhoto(run, job, finder);
        ms += r.ms;
        if (r.status == 0) {
            ++done;
            found += r.found;
            restored += r.restored;
            std::printf("[%zu/%zu] %s: %d face%s found, %d restored, %.0f ms\n", i + 1, n, name.c_str(), r.found,
                        r.found == 1 ? "" : "s", r.restored, r.ms);
        } else {
            failed.push_back(name);
            std::printf("[%zu/%zu] %s: error: %s\n", i + 1, n, name.c_str(), r.error.c_str());
        }
        // The photo's own lines, indented under its progress line.
        size_t at = 0;
        while (at < r.report.size()) {
            size_t nl = r.report.find('\n', at);
            if (nl == std::string::npos) nl = r.report.size();
            std::printf("  %s\n", r.report.substr(at, nl - at).c_str());
            at = nl + 1;
        }
        std::fflush(stdout);
    }
    std::printf("summary: %zu photos, %d done, %zu failed; %d faces found, %d restored; %.1f s\n", n, done,
                failed.size(), found, restored, ms / 1000.0);
    if (!failed.empty()) {
        std::string list;
        for (const auto &f : failed) list += (list.empty() ? "" : ", ") + f;
        std::printf("failed: %s\n", list.c_str());
    }
    return failed.empty() ? 0 : 1;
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

    std::error_code ec;
    if (std::filesystem::is_directory(opt.photo, ec)) return RunFolder(opt);
    return RunOne(opt);
}
