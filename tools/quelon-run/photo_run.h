// One photo through the library as a camera pipeline hands it over: faces from a list or the detector,
// the NV12 frames in pool memory, QuelonInit, QuelonProcess and QuelonDestroy, the result written back
// into the photo's own pixels, and the report.
#ifndef QUELON_RUN_PHOTO_RUN_H
#define QUELON_RUN_PHOTO_RUN_H

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "face_finder.h"
#include "quelon/quelon.h"

namespace qrun {

class FaceFinder;

// What the library chooses and skips by, as the run's configuration sets it.
struct Selection {
    int minFace = 101, maxFace = 1199;  // the smallest and largest face size chosen
    float pitch = 180, yaw = 180, roll = 180;
};
// Read from DIR/quelon_config.xml (the defaults for keys it lacks; the library reports a broken file).
Selection ReadSelection(const std::string &configDir);

// What is the same for every photo of a run.
struct RunSettings {
    std::string config;  // directory of the quelon_config.xml handed to the library
    Selection selection;
    bool resize = false, skipLanczos = false, inPlace = false;
    bool verbose = false;     // geometry, detector, files and metadata lines
    bool stageTimes = false;  // the table of the library's stage times
    float minScore = 0.5f;    // detector threshold
    Turns turns = Turns::kAuto;  // which turned copies of the photo the detector looks at
    bool overwrite = false;   // replace existing files
    bool acceptDamaged = false;
    int quality = 0;  // JPEG quality of the result; 0: the input's own (95 for an input that is no JPEG)
    bool onlyLargest = false, onlyCenter = false;
};

class LogCollector;

// The library's handle across the photos of a run, as a camera keeps its session open. QuelonInit keeps the
// configuration (its folder and the front flag), the mode and the pool, not a frame's geometry, which each
// frame's record gives; so one handle serves every photo of a run, whatever their sizes. RunPhoto opens it
// from a thread of its own as soon as the first photo's size is known, beside the decoding and the
// detection, and begins to close it after the run's last frame, beside the encoding and writing; after a
// frame the library failed, the next photo gets a new handle.
class LibrarySession {
public:
    // Takes the library's log lines (verbose: each to standard error too) while it lives.
    explicit LibrarySession(bool verbose);
    ~LibrarySession();  // closes a live handle
    LibrarySession(const LibrarySession &) = delete;
    LibrarySession &operator=(const LibrarySession &) = delete;

    // QuelonInit with this record when no handle is live, on the calling thread; its code (0 when live).
    int Open(const QuelonParam &param);
    QuelonHandle *handle() const { return handle_; }
    int initCode() const { return initCode_; }
    double initMs() const { return initMs_; }  // of the last QuelonInit
    // QuelonDestroy of the live handle on a thread of its own; Close waits for it (or destroys the handle
    // itself when none was begun) and gives its code, 0 when there was no handle.
    void BeginClose();
    int Close();
    double destroyMs() const { return destroyMs_; }
    LogCollector &log() { return *log_; }

private:
    std::unique_ptr<LogCollector> log_;
    QuelonHandle *handle_ = nullptr;
    int initCode_ = RC_Error, destroyCode_ = 0;
    double initMs_ = 0, destroyMs_ = 0;
    std::thread closer_;
};

struct PhotoJob {
    std::string photo;
    std::string faces;       // face list; empty: the detector finds the faces
    std::string out;         // result picture
    std::string compare;     // side-by-side picture, or empty
    std::string nv12Dir;     // NV12 dumps, or empty
    std::string writeFaces;  // where the faces used go as a face list, or empty
    std::string saveFaces;   // folder for the crops of the chosen faces, or empty
    bool last = true;        // the run's last photo: the library's handle closes after its frame
};

struct PhotoResult {
    int status = 0;       // 0 processed (or nothing to restore), 1 the library failed, 2 bad input
    std::string error;    // the reason when status is not 0
    std::string report;   // the lines for the user: faces, and with verbose the rest
    std::string summary;  // "2 faces found, 1 restored (1 not chosen: 71 px < 101)"
    std::string written;  // "out.png (512 x 512)" once the result is written
    int found = 0, restored = 0;
    double ms = 0;  // the whole photo, reading to writing
};

// Gives the detector when a photo needs it (loaded on first use); may give null.
using FinderSource = std::function<FaceFinder *()>;

PhotoResult RunPhoto(const RunSettings &settings, const PhotoJob &job, const FinderSource &finder,
                     LibrarySession *session);

}  // namespace qrun

#endif
