// quelon-run: restores the faces of a photo, or of a folder of photos, through the library exactly as a
// camera pipeline calls it.
#include <algorithm>
#include <malloc.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "config_override.h"
#include "face_finder.h"
#include "photo_file.h"
#include "photo_run.h"
#include "shipped_paths.h"
#include "quelon_host/android_host.h"
#include "sys/system_properties.h"

namespace {

// Printed as it stands with fputs, so percent signs need no doubling. The text is kept apart from
// OptionTable: a new or changed option has to be edited in both places.
const char *kUsage = R"(usage: quelon-run [--photo FILE | --photo DIR --out DIR] [options]

Restores the faces of a photo with libquelon: the faces are found by a face detector and a
landmark network (or read from a face list), the photo is converted to NV12 in camera-pool
memory, QuelonInit, QuelonProcess and QuelonDestroy are called as a camera pipeline calls
them, and the change the library made is added to the photo's own pixels: outside the faces
the result is the photo, byte for byte; its EXIF (orientation reset to 1 once applied), XMP,
IPTC, ICC profile, alpha channel, grey and 16-bit samples are kept.

The network: on this host the library runs the host model, a general 2x super-resolution
network and not a face-restoration model, so its effect on a face is mild (a little sharper);
a phone build runs the vendor's face-restoration model instead.

Without --photo it runs on the embedded default: a photo, its hand-made face list and the
default configuration, all shipped with the project.

photos and results:
  --photo FILE       photo to restore: PNG, JPEG, WebP, TIFF or BMP, 8 or 16 bits, grey, RGB or
                     with alpha, up to 16384 pixels on a side (refused from its header, before
                     decoding); an odd width or height gets one edge column or row for the NV12
                     frame, cropped off the result
  --photo DIR        folder mode: restores every photo of DIR (by the names above) into --out
                     DIR under the same names, one progress line per photo and a summary; a
                     photo that fails is reported with an error: line and skipped
  --recursive        folder mode: the sub-folders too, their layout kept under --out
  --out FILE|DIR     result (format by extension: .png, .jpg, .webp, .tif, .bmp); default
                     out/quelon-run.png; in folder mode a folder. Never the photo itself; an
                     existing file only with --overwrite
  --suffix TEXT      add TEXT to the result's name: in folder mode to every result, for one
                     photo without --out a result beside the photo (me.jpg -> meTEXT.jpg)
  --overwrite        replace files that exist (results, comparisons, face lists, dumps)
  --quality N        JPEG quality of the result, 1 to 100 (default: the photo's own, estimated
                     from its quantisation tables; 95 for a photo that is no JPEG)
  --accept-damaged   take a truncated or corrupt JPEG as the decoder makes it out (default: it
                     is refused with the decoder's reason)

faces:
  --faces FILE       face list (JSON, see below) instead of the detector; one photo only
  --write-faces FILE write the faces used (those detected) as a face list, to correct and
                     give back with --faces; in folder mode a folder (one NAME.json a photo)
  --min-score S      detector threshold, between 0 and 1 (default 0.5)
  --turns auto|0|all which turned copies of the photo the detector looks at: auto (default)
                     the photo as it is, then, if that finds no face and no EXIF
                     orientation turned the photo, turned by 90, 270 and 180 degrees until
                     one finds a face; 0 the photo as it is; all the four turns
  --min-face N       the smallest face chosen, larger side in pixels (default from the
                     configuration: 101)
  --max-face N       the largest face chosen (default from the configuration: 1199)
  --only-largest     restore only the largest face that may be chosen
  --only-center      restore only the face nearest the photo's centre that may be chosen
  --strength F       strength of the blend, 0 to 1 (the configuration's srFaceFusionFactor,
                     default 1; 0.5 halves the restored share)
  --config DIR       directory holding quelon_config.xml; --min-face, --max-face and
                     --strength set their keys for this run only, in a copy

library:
  --resize           resize mode: the output is twice as wide and high, upscaled on the GPU
                     (the result is then the library's frame, 8-bit RGB or grey)
  --skip-lanczos     resize mode only: do not upscale in the library (the output starts as
                     a plain 2x copy of the photo)
  --in-place         normal mode only: hand the input frame over as the output frame too
  --props FILE       system properties to set, one name=value per line
  --prop NAME=VALUE  one system property (may be repeated), for example
                       vendor.quelon.dump_result=1    write the intermediate images to the
                                                      dump directory of the build
                       vendor.pmu.with_trace=1        trace sections into the file named by
                                                      the environment variable QUELON_TRACE_FILE
                       vendor.debug_log.enable=1      debug log lines

other files:
  --compare FILE|DIR also write a side-by-side before/after picture with the face boxes
                     (green restored, yellow skipped, red failed, grey not chosen) and the
                     five landmarks; in folder mode a folder
  --save-faces DIR   write each chosen face with a margin, before and after: NAME_faceI_before.png,
                     NAME_faceI_after.png and the two side by side, NAME_faceI.png
  --trace FILE       write the library's trace sections to FILE as Chrome trace-event JSON
                     (open it in Perfetto's UI); the same as QUELON_TRACE_FILE=FILE with
                     vendor.pmu.with_trace=1
  --nv12 DIR         also write the NV12 frames handed over and received (DIR/input.nv12,
                     DIR/output.nv12, compact: width x height luma, then the chroma rows);
                     in folder mode DIR/NAME/
Every file is written beside its target under a temporary name and renamed once complete.

output:
  --quiet            print nothing but errors
  --times            also print the time of each stage of the library and of the tool's own
                     steps, and the split of the whole run (decode, detector, conversions, the
                     library's three calls with the network's share, encode, write, other)
  --verbose          also print the photo, the detector's pass, the frames handed over, the
                     files and metadata written, the stage times, and every log line of the
                     library (standard error)
  --version          the version of quelon-run and the library
  --help             this text

face list: {"faces": [{"box": [x1, y1, x2, y2],
                       "landmarks": {"leftEye": [x, y], "rightEye": [x, y], "noseTip": [x, y],
                                     "leftMouth": [x, y], "rightMouth": [x, y]},
                       "pitch": 0, "yaw": 0, "roll": 0}, ...]}
           in photo pixels (of the photo upright, its EXIF orientation applied) and degrees;
           leftEye is the eye on the photo's left (of a face on its side: on the left of the
           face held upright).

The detector keeps faces scoring above --min-score, at most the 50 best (the most the library
considers). The box handed over is the extent of the 68 landmarks of its network, grown as a
camera's box is; the five landmarks and pitch, yaw and roll come from the 68 too. A face found
on a turned copy is handed over in the photo's own axes, with the roll of the turn; the photo
itself goes to the library as it is. A detection whose landmarks cannot be a face is left out,
with the reason.

The tool prints one line per face (box, score when detected, chosen or not and why, outcome)
and one line per photo ("me.jpg: 2 faces found, 1 restored (1 not chosen: 71 px < 101);
--min-face 71 would choose it -> out.jpg (4000 x 3000), 900 ms").
Exit status: 0 when the photo was processed, whether or not a face was chosen or restored;
1 when the library reported a failure (in folder mode: for any photo); 2 for bad input (a
missing, unreadable, damaged or too large photo, a malformed face list, a bad option, an output
that exists or cannot be written; in folder mode: for any photo, when none failed in the library).
)";

// What the command line asked for. ParseArgs fills it, Run completes run.config and run.selection,
// and RunOne or RunFolder turns the paths into PhotoJobs. An empty path means the option was not
// given.
struct Options {
    std::string photo;
    std::string faces;
    std::string writeFaces;
    std::string out;
    std::string compare;
    std::string nv12Dir;
    std::string trace;
    std::string saveFaces;
    std::string suffix;
    std::string configDir = qrun::Shipped().configDir;
    bool recursive = false, quiet = false, version = false;
    int minFace = 0, maxFace = 0;  // 0: the configuration's
    // 0 is a valid strength, so a negative number has to stand for unset.
    float strength = -1;           // below 0: the configuration's
    // The settings that are the same for every photo; the option table writes into it directly.
    qrun::RunSettings run;
    // Kept in the order given, as a name may be set twice.
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::string> propFiles;
};

// exit does not run the destructors of local objects, so this serves the stages before Run creates
// its temporary files. From there on errors are returned as status 2.
[[noreturn]] void BadInput(const std::string &msg)
{
    std::fprintf(stderr, "quelon-run: %s\n", msg.c_str());
    std::exit(2);
}

// Splits at the first equals sign, so a value may contain more of them or be empty: "a=b=c" gives
// "a" and "b=c". A missing name is refused.
bool SplitProp(const std::string &text, std::pair<std::string, std::string> *out)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

int IntOption(const std::string &name, const std::string &v, int lo, int hi)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    // Refuses an empty text (end has not moved), trailing characters as in "12x", overflow and
    // values outside lo to hi. Since lo and hi are ints, the cast below loses nothing.
    if (end == v.c_str() || *end != '\0' || errno != 0 || n < lo || n > hi)
        BadInput(name + " wants a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(n);
}

double NumberOption(const std::string &name, const std::string &v, double lo, double hi, const char *range)
{
    char *end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod accepts, fails it as
    // well.
    if (end == v.c_str() || *end != '\0' || !(d >= lo && d <= hi)) BadInput(name + " wants a number " + range);
    return d;
}

// One row per option: its name, the name of its value (null for a switch) and what it sets.
struct OptionSpec {
    const char *name;
    const char *value;
    // Called once per occurrence, with an empty string for a switch. It may end the program
    // through BadInput.
    std::function<void(Options &, const std::string &)> apply;
};

// Built on the first call and kept for the whole run, so the reference stays valid. --help and -h
// are not in it; ParseArgs handles them before the lookup.
const std::vector<OptionSpec> &OptionTable()
{
    using O = Options;
    using S = const std::string &;
    static const std::vector<OptionSpec> table = {
        {"--photo", "FILE", [](O &o, S v) { o.photo = v; }},
        {"--faces", "FILE", [](O &o, S v) { o.faces = v; }},
        {"--write-faces", "FILE", [](O &o, S v) { o.writeFaces = v; }},
        {"--min-score", "S",
         [](O &o, S v) {
             const double s = NumberOption("--min-score", v, 0, 1, "between 0 and 1");
             // NumberOption lets both ends of its range through, but a threshold of exactly 0 or 1
             // is refused too.
             if (!(s > 0 && s < 1)) BadInput("--min-score wants a number between 0 and 1");
             o.run.minScore = static_cast<float>(s);
         }},
        {"--turns", "auto|0|all",
         [](O &o, S v) {
             if (!qrun::ParseTurns(v, &o.run.turns)) BadInput("--turns wants auto, 0 or all");
         }},
        {"--min-face", "N", [](O &o, S v) { o.minFace = IntOption("--min-face", v, 1, 65534); }},
        {"--max-face", "N", [](O &o, S v) { o.maxFace = IntOption("--max-face", v, 1, 65534); }},
        {"--strength", "F",
         [](O &o, S v) { o.strength = static_cast<float>(NumberOption("--strength", v, 0, 1, "from 0 to 1")); }},
        {"--only-largest", nullptr, [](O &o, S) { o.run.onlyLargest = true; }},
        {"--only-center", nullptr, [](O &o, S) { o.run.onlyCenter = true; }},
        {"--config", "DIR", [](O &o, S v) { o.configDir = v; }},
        {"--out", "FILE", [](O &o, S v) { o.out = v; }},
        {"--suffix", "TEXT",
         [](O &o, S v) {
             // The suffix becomes part of a file name; a slash in it would move the result into
             // another folder.
             if (v.empty() || v.find('/') != std::string::npos) BadInput("--suffix wants a text without a slash");
             o.suffix = v;
         }},
        {"--overwrite", nullptr, [](O &o, S) { o.run.overwrite = true; }},
        {"--quality", "N", [](O &o, S v) { o.run.quality = IntOption("--quality", v, 1, 100); }},
        {"--accept-damaged", nullptr, [](O &o, S) { o.run.acceptDamaged = true; }},
        {"--recursive", nullptr, [](O &o, S) { o.recursive = true; }},
        {"--compare", "FILE", [](O &o, S v) { o.compare = v; }},
        {"--save-faces", "DIR", [](O &o, S v) { o.saveFaces = v; }},
        {"--resize", nullptr, [](O &o, S) { o.run.resize = true; }},
        {"--skip-lanczos", nullptr, [](O &o, S) { o.run.skipLanczos = true; }},
        {"--in-place", nullptr, [](O &o, S) { o.run.inPlace = true; }},
        {"--trace", "FILE", [](O &o, S v) { o.trace = v; }},
        {"--nv12", "DIR", [](O &o, S v) { o.nv12Dir = v; }},
        {"--quiet", nullptr, [](O &o, S) { o.quiet = true; }},
        {"--times", nullptr, [](O &o, S) { o.run.stageTimes = true; }},
        {"--verbose", nullptr,
         [](O &o, S) {
             o.run.verbose = true;
             // Verbose includes the stage times, as if --times had been given.
             o.run.stageTimes = true;
         }},
        {"--version", nullptr, [](O &o, S) { o.version = true; }},
        {"--props", "FILE", [](O &o, S v) { o.propFiles.push_back(v); }},
        {"--prop", "NAME=VALUE",
         [](O &o, S v) {
             std::pair<std::string, std::string> p;
             if (!SplitProp(v, &p)) BadInput("--prop wants NAME=VALUE");
             o.props.push_back(p);
         }},
    };
    return table;
}

// Applies the arguments from left to right, so a repeated single-value option keeps the last
// value. The checks on combinations come after the loop, which makes the order of the options
// irrelevant to them.
Options ParseArgs(int argc, char **argv)
{
    Options o;
    const auto &table = OptionTable();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Acts at once: arguments before it have been checked by then, later ones are not looked
        // at.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // The whole argument must equal a name, so the form --out=FILE is unknown; the value has
        // to be the next argument.
        const auto spec = std::find_if(table.begin(), table.end(), [&](const OptionSpec &s) { return a == s.name; });
        if (spec == table.end()) BadInput("unknown argument '" + a + "' (see --help)");
        std::string value;
        if (spec->value != nullptr) {
            if (i + 1 >= argc) BadInput(a + " needs a value (see --help)");
            // Takes the next argument whatever it looks like: "--out --quiet" names a result
            // "--quiet" and does not set quiet.
            value = argv[++i];
        }
        spec->apply(o, value);
    }
    if (o.run.skipLanczos && !o.run.resize) BadInput("--skip-lanczos needs --resize");
    if (o.run.inPlace && o.run.resize)
        BadInput("--in-place is for normal mode (resize mode writes a frame twice the size)");
    if (o.run.onlyLargest && o.run.onlyCenter) BadInput("--only-largest and --only-center exclude each other");
    if (o.quiet && o.run.verbose) BadInput("--quiet and --verbose exclude each other");
    // Compares only two values given here. A single one is not compared with the configuration's
    // other limit.
    if (o.minFace > 0 && o.maxFace > 0 && o.minFace > o.maxFace) BadInput("--min-face is larger than --max-face");
    // In folder mode the two go together: --out names the folder and --suffix changes the names
    // inside it.
    if (!o.suffix.empty() && !o.out.empty() && !std::filesystem::is_directory(o.photo))
        BadInput("--suffix names the result beside the photo; give it or --out, not both");
    // The hand-made face list belongs to the embedded photo only.
    if (o.photo.empty()) {
        // Filled in after the checks, so those see an empty photo for the default run. A photo
        // named by the user without --faces keeps faces empty, which makes RunOne use the
        // detector.
        o.photo = qrun::Shipped().samplePhoto;
        if (o.faces.empty()) o.faces = qrun::Shipped().sampleFaces;
    }
    return o;
}

// Compares resolved paths, so "photos", "./photos" and a link to it are the same. weakly_canonical
// accepts a path whose end does not exist yet, as an output folder often does not. A path that
// cannot be resolved counts as different.
bool SameDir(const std::string &a, const std::string &b)
{
    std::error_code ec1, ec2;
    const auto ca = std::filesystem::weakly_canonical(a, ec1), cb = std::filesystem::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

// Whether path lies inside dir (or is it).
bool Inside(const std::string &path, const std::string &dir)
{
    std::error_code ec1, ec2;
    const auto p = std::filesystem::weakly_canonical(path, ec1), d = std::filesystem::weakly_canonical(dir, ec2);
    if (ec1 || ec2) return false;
    // Compares name by name and not as text: /a/photos/out lies inside /a/photos, while /a/photos2
    // does not although it starts with the same letters.
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *di) return false;
    }
    return true;
}

// The detector, loaded on first use; null when its models were not built or do not load.
qrun::FaceFinder *Finder()
{
    static std::unique_ptr<qrun::FaceFinder> finder;
    // Kept apart from finder, which is null both before the first try and after a failed one.
    // Without it a folder run would load the models and print the message again at each request.
    static bool tried = false;
    if (!tried) {
        tried = true;
        const std::string det = qrun::Shipped().detectorModel, lm = qrun::Shipped().landmarkModel;
        std::string error;
        auto f = std::make_unique<qrun::FaceFinder>();
        if (det.empty() || lm.empty()) {
            std::fprintf(stderr, "quelon-run: the face detector was not built (the npm package @vladmandic/face-api "
                                 "is missing; scripts/setup installs it)\n");
        } else if (!f->Load(det, lm, &error)) {
            std::fprintf(stderr, "quelon-run: cannot load the face detector: %s\n", error.c_str());
        } else {
            // Stored only after a successful Load; otherwise f is destroyed here and the callers
            // get null. The static pointer remains the owner, so callers must not delete what they
            // receive.
            finder = std::move(f);
        }
    }
    return finder.get();
}

// One photo from job to exit status. The report goes to standard output unless --quiet is set, an
// error to standard error in any case.
int RunOne(const Options &o)
{
    qrun::PhotoJob job;
    job.photo = o.photo;
    job.faces = o.faces;
    if (!o.suffix.empty()) {
        const std::filesystem::path p(o.photo);
        // With the suffix "_new", dir/me.jpg becomes dir/me_new.jpg. ParseArgs has refused --out
        // together with --suffix for a single photo, so no given name is lost here.
        job.out = (p.parent_path() / (p.stem().string() + o.suffix + p.extension().string())).string();
    } else {
        job.out = o.out.empty() ? "out/quelon-run.png" : o.out;
    }
    job.compare = o.compare;
    job.nv12Dir = o.nv12Dir;
    job.writeFaces = o.writeFaces;
    job.saveFaces = o.saveFaces;
    qrun::LibrarySession session(o.run.verbose);
    // A face list takes the place of the detector: with one, no finder is passed and the models
    // are not loaded from here.
    qrun::PhotoResult r =
        qrun::RunPhoto(o.run, job, job.faces.empty() ? qrun::FinderSource(Finder) : nullptr, &session);
    // The report is printed for a failed photo too, as it may hold lines about faces handled
    // before the failure.
    if (!o.quiet) {
        std::fputs(r.report.c_str(), stdout);
        if (!r.summary.empty()) {
            std::printf("%s: %s", std::filesystem::path(o.photo).filename().c_str(), r.summary.c_str());
            if (!r.written.empty()) std::printf(" -> %s", r.written.c_str());
            std::printf(", %.0f ms\n", r.ms);
        }
    }
    // Flushed before the error line, so that the two streams keep their order when they go to the
    // same place.
    std::fflush(stdout);
    if (r.status != 0) std::fprintf(stderr, "quelon-run: %s\n", r.error.c_str());
    return r.status;
}

// An entry with an error is not opened; the main loop turns it into a failed photo with status 2,
// so it still gets its line and its place in the count.
struct FolderEntry {
    std::filesystem::path rel;  // inside the photo folder
    std::string error;          // why it cannot be read, or empty
};

// Checks the folders, lists and sorts the photos, then runs them one by one through a single
// library session. A failing photo does not stop the others; the failures are gathered into one
// exit status at the end.
int RunFolder(const Options &o)
{
    // Returns rather than exits: the run's temporary files are removed on the way out.
    auto BadInput = [](const std::string &msg) {
        std::fprintf(stderr, "quelon-run: %s\n", msg.c_str());
        return 2;
    };
    if (!o.faces.empty()) return BadInput("--faces is for one photo; in folder mode the detector finds the faces");
    if (o.out.empty()) return BadInput("folder mode needs --out DIR");
    std::error_code ec;
    // A folder that does not exist yet passes; only an existing path that is no folder is refused.
    if (std::filesystem::exists(o.out, ec) && !std::filesystem::is_directory(o.out, ec))
        return BadInput("--out " + o.out + " is a file; folder mode writes into a folder");
    for (const std::string *d : {&o.out, &o.compare, &o.nv12Dir, &o.writeFaces, &o.saveFaces}) {
        if (d->empty()) continue;
        // Without a suffix a result has its photo's name, so in the same folder it would land on
        // the photo itself.
        if (SameDir(*d, o.photo)) return BadInput("the results would overwrite the photos of " + o.photo + "; choose another folder");
        // Results left there by an earlier run would be listed as photos. Without --recursive a
        // sub-folder is not read and may be used.
        if (o.recursive && Inside(*d, o.photo))
            return BadInput(*d + " lies inside " + o.photo + ", which --recursive reads; choose a folder outside it");
    }

    // Every name of a photo format, readable or not: one that cannot be read gets its error line.
    std::vector<FolderEntry> entries;
    const std::filesystem::path root(o.photo);
    auto consider = [&](const std::filesystem::directory_entry &e) {
        if (qrun::FormatOfName(e.path().string()) == qrun::PhotoFormat::kUnknown) return;
        // lexically_relative works on the text of the path alone, so a linked photo keeps the name
        // it has in this folder.
        FolderEntry fe{e.path().lexically_relative(root), ""};
        std::error_code se;
        // status follows links: a link to a photo is taken as that photo, and a dangling one is
        // kept with an error. A folder with a name like x.jpg is no photo and is left out, though
        // the recursive listing still enters it.
        const auto st = std::filesystem::status(e.path(), se);
        if (se) fe.error = "cannot read " + e.path().string() + ": " + se.message();
        else if (st.type() == std::filesystem::file_type::directory) return;
        else if (st.type() != std::filesystem::file_type::regular) fe.error = "cannot read " + e.path().string() + ": not a regular file";
        entries.push_back(fe);
    };
    if (o.recursive) {
        std::filesystem::recursive_directory_iterator it(root, ec), end;
        // increment with an error code stops the loop where ++ would throw. The folder is listed
        // completely before anything is written, so new results cannot turn up among the photos.
        for (; !ec && it != end; it.increment(ec)) consider(*it);
    } else {
        std::filesystem::directory_iterator it(root, ec), end;
        for (; !ec && it != end; it.increment(ec)) consider(*it);
    }
    // A listing that broke off is refused as a whole, so that a partial list does not pass for the
    // full folder.
    if (ec) return BadInput("cannot list " + o.photo + ": " + ec.message());
    if (entries.empty()) return BadInput("no PNG, JPEG, WebP, TIFF or BMP photo in " + o.photo);
    // Directory order is unspecified; sorting makes the numbering and the order of the work
    // repeatable.
    std::sort(entries.begin(), entries.end(), [](const FolderEntry &a, const FolderEntry &b) { return a.rel < b.rel; });

    qrun::RunSettings run = o.run;
    // Folder mode runs without stage times even when --times or --verbose asked for them; o.run
    // itself stays as it was.
    run.stageTimes = false;
    const size_t n = entries.size();
    // One handle for the whole folder; it closes after the last photo that is read.
    qrun::LibrarySession session(o.run.verbose);
    // An unreadable entry does not reach RunPhoto, so the last photo cannot be told by its
    // position alone. With five entries and the fifth unreadable this is index 3. If none is
    // readable it stays 0, but entry 0 has an error then and no job is marked last.
    size_t lastRead = 0;
    for (size_t i = 0; i < n; ++i)
        if (entries[i].error.empty()) lastRead = i;
    int done = 0, found = 0, restored = 0;
    bool libraryFailed = false, badInput = false;
    double ms = 0;
    std::vector<std::string> failed;
    for (size_t i = 0; i < n; ++i) {
        const std::filesystem::path &rel = entries[i].rel;
        const std::string name = rel.string();
        qrun::PhotoResult r;
        // Handled without the library; the status 2 is the one for bad input.
        if (!entries[i].error.empty()) {
            r.status = 2;
            r.error = entries[i].error;
        } else {
            const std::filesystem::path sub = rel.parent_path();
            // rel trip/a.jpg with --out res and the suffix "_x" gives res/trip/a_x.jpg: the
            // sub-folder is kept and the suffix goes before the extension.
            const std::string outName = rel.stem().string() + o.suffix + rel.extension().string();
            qrun::PhotoJob job;
            job.photo = (root / rel).string();
            job.out = (std::filesystem::path(o.out) / sub / outName).string();
            if (!o.compare.empty()) job.compare = (std::filesystem::path(o.compare) / sub / outName).string();
            // The whole photo name becomes a folder, since the frames have the same file names for
            // every photo.
            if (!o.nv12Dir.empty()) job.nv12Dir = (std::filesystem::path(o.nv12Dir) / rel).string();
            // The extension stays in the name (a.jpg.json), so that a.jpg and a.png in one folder
            // do not share a face list.
            if (!o.writeFaces.empty()) job.writeFaces = (std::filesystem::path(o.writeFaces) / (name + ".json")).string();
            if (!o.saveFaces.empty()) job.saveFaces = (std::filesystem::path(o.saveFaces) / sub).string();
            job.last = i == lastRead;
            r = qrun::RunPhoto(run, job, Finder, &session);
        }
        // Failed photos count towards the total time as well, while the found and restored faces
        // are summed for successful ones only.
        ms += r.ms;
        if (r.status == 0) {
            ++done;
            found += r.found;
            restored += r.restored;
            if (!o.quiet) std::printf("[%zu/%zu] %s: %s, %.0f ms\n", i + 1, n, name.c_str(), r.summary.c_str(), r.ms);
        } else {
            // Status 1 means that the library failed; any other failure counts as bad input. The
            // two are remembered separately because the exit status ranks them.
            failed.push_back(name);
            (r.status == 1 ? libraryFailed : badInput) = true;
            // Normally the error takes the photo's place among the progress lines on standard
            // output. With --quiet there are none, so it goes to standard error.
            std::fprintf(o.quiet ? stderr : stdout, "[%zu/%zu] %s: error: %s\n", i + 1, n, name.c_str(), r.error.c_str());
        }
        // The photo's own lines, indented under its progress line.
        size_t at = 0;
        while (!o.quiet && at < r.report.size()) {
            // Cuts the report into lines to indent each one; a last line without a newline is
            // printed too.
            size_t nl = r.report.find('\n', at);
            if (nl == std::string::npos) nl = r.report.size();
            std::printf("  %s\n", r.report.substr(at, nl - at).c_str());
            at = nl + 1;
        }
        // Shows the progress photo by photo even when the output goes into a pipe or a file, where
        // it would be buffered.
        std::fflush(stdout);
    }
    // Closed by an explicit call because the result is needed: a failing QuelonDestroy makes the
    // run a library failure even if every photo succeeded.
    const int rcDestroy = session.Close();
    if (rcDestroy != 0) {
        libraryFailed = true;
        std::fprintf(o.quiet ? stderr : stdout, "error: QuelonDestroy = 0x%08x after the last photo\n",
                     static_cast<unsigned>(rcDestroy));
    }
    if (!o.quiet) {
        std::printf("summary: %zu photos, %d done, %zu failed; %d faces found, %d restored; %.1f s\n", n, done,
                    failed.size(), found, restored, ms / 1000.0);
        if (!failed.empty()) {
            std::string list;
            for (const auto &f : failed) list += (list.empty() ? "" : ", ") + f;
            std::printf("failed: %s\n", list.c_str());
        }
    }
    // A library failure outranks bad input: one photo of each kind gives 1.
    return libraryFailed ? 1 : badInput ? 2 : 0;
}

// Prepares the configuration and the trace file, runs the photo or the folder, then finishes the
// trace. The temporary configuration and trace file belong to local objects, so errors return from
// here and do not call BadInput, whose exit would skip their cleanup.
int Run(Options &opt)
{
    // Options that set configuration keys do it in a copy for this run; the user's file stays as it is.
    qrun::ConfigOverride configCopy;
    // The user's own directory, used as it is unless an option below needs a changed copy.
    opt.run.config = opt.configDir;
    opt.run.selection = qrun::ReadSelection(opt.configDir);
    std::vector<std::pair<std::string, std::string>> keys;
    // The options name the smallest and largest size still chosen, while the keys are limits just
    // outside that range: --min-face 71 writes 70 and --max-face 1199 writes 1200.
    if (opt.minFace > 0) keys.emplace_back("minFaceSizeThresh", std::to_string(opt.minFace - 1));
    if (opt.maxFace > 0) keys.emplace_back("maxFaceSizeThresh", std::to_string(opt.maxFace + 1));
    if (opt.strength >= 0) {
        char v[32];
        std::snprintf(v, sizeof(v), "%.6g", opt.strength);
        keys.emplace_back("srFaceFusionFactor", v);
    }
    if (!keys.empty()) {
        std::string why;
        if (!configCopy.Make(opt.configDir, keys, &why)) {
            std::fprintf(stderr, "quelon-run: %s\n", why.c_str());
            return 2;
        }
        // configCopy lives until Run returns, so the directory is there for every photo.
        opt.run.config = configCopy.dir();
        // The selection was read from the user's file before the copy was made, so the new limits
        // are entered here too. They are the options' own values, without the shift by one that
        // the keys have.
        if (opt.minFace > 0) opt.run.selection.minFace = opt.minFace;
        if (opt.maxFace > 0) opt.run.selection.maxFace = opt.maxFace;
    }

    qrun::AtomicFile traceFile;
    if (!opt.trace.empty()) {
        std::string why;
        // Opened before any photo is processed, so a trace path that cannot be used ends the run
        // before the work starts.
        if (!traceFile.Open(opt.trace, opt.run.overwrite, &why)) {
            std::fprintf(stderr, "quelon-run: %s\n", why.c_str());
            return 2;
        }
        // Read by the trace stand-in when the library first opens a section: it writes the temporary file.
        setenv("QUELON_TRACE_FILE", traceFile.tempPath().c_str(), 1);
        // main has applied --props and --prop by now, so --trace prevails over a value given there
        // for this property.
        quelon_host::SetProperty("vendor.pmu.with_trace", "1");
    }

    std::error_code ec;
    // A path that does not exist is no directory and goes to RunOne, so it is treated as a single
    // photo.
    int status = std::filesystem::is_directory(opt.photo, ec) ? RunFolder(opt) : RunOne(opt);

    if (!opt.trace.empty()) {
        // The result is read as a negative errno for a failure, 0 when no section was written and
        // a positive number otherwise. It has to come before Commit, which puts the file in its
        // final place.
        const int t = quelon_host::FinishTrace();
        std::string why;
        bool ok = t >= 0;
        // An empty JSON array, so that the file is valid JSON even without any section.
        if (ok && t == 0) ok = traceFile.Write("[]\n", 3);  // no section was traced
        if (ok) {
            ok = traceFile.Commit(&why);
        } else {
            why = "cannot write " + opt.trace + ": " + std::strerror(-t);
            traceFile.Abandon();
        }
        if (!ok) {
            std::fprintf(stderr, "quelon-run: %s\n", why.c_str());
            // A trace that cannot be written is bad output, status 2, but it does not replace the
            // status of a failed photo.
            if (status == 0) status = 2;
        } else if (opt.run.verbose) {
            std::printf("trace: %s\n", opt.trace.c_str());
        }
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // A fixed threshold for mapping allocations on their own: glibc raises its threshold to the size of a
    // large buffer once that is freed (the joined image data of a PNG, say), after which the detector's
    // network buffers come from the threads' arenas and stay resident when they are freed; the process's
    // exit then spent 50 ms more giving them back. Buffers of 4 MiB and more now go back when freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // The arguments are checked in full before --version is answered, so a bad option is reported
    // even next to it.
    Options opt = ParseArgs(argc, argv);
    if (opt.version) {
        std::printf("quelon-run %s (libquelon %s)\n", QUELON_VERSION, QUELON_VERSION);
        return 0;
    }
    qrun::InitPhotoFiles(opt.run.verbose);
    // The host OpenCL caches compiled kernels; a build tree keeps its cache inside. (The library itself points
    // the host OpenCL at its device profile when it is loaded.)
    if (!qrun::Shipped().poclCache.empty()) setenv("POCL_CACHE_DIR", qrun::Shipped().poclCache.c_str(), 0);

    // Files first, then --prop, so a single property on the command line prevails over the same
    // name in a file.
    for (const auto &file : opt.propFiles) {
        if (quelon_host::LoadPropertyFile(file) < 0) BadInput("cannot read the property file " + file);
    }
    // Stage times come from the library's own timing lines.
    quelon_host::SetProperty("vendor.pmu.enable", "1");
    for (const auto &p : opt.props) {
        if (quelon_host::SetProperty(p.first, p.second) != 0) BadInput("property value too long: " + p.first);
    }

    {
        // The library writes dumps into its dump directory but never creates it.
        char value[PROP_VALUE_MAX] = {0};
        // Read back after all the properties are set, so it does not matter whether a file or
        // --prop asked for the dump. Only the first character is compared.
        if (__system_property_get("vendor.quelon.dump_result", value) > 0 && value[0] == '1') {
            std::error_code ec;
            std::filesystem::create_directories(QUELON_DUMP_DIR, ec);
            std::printf("dumps: %s\n", QUELON_DUMP_DIR);
        }
    }
    // opt is passed as non-const because Run fills in the configuration directory and the face
    // selection.
    return Run(opt);
}
