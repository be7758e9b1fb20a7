// One photo through the library as a camera pipeline hands it over: faces from a list or the detector,
// the NV12 frames in pool memory, QuelonInit, QuelonProcess and QuelonDestroy, the result and its report.
#ifndef QUELON_RUN_PHOTO_RUN_H
#define QUELON_RUN_PHOTO_RUN_H

#include <string>

namespace qrun {

class FaceFinder;

// What is the same for every photo of a run.
struct RunSettings {
    std::string config;  // directory of quelon_config.xml
    bool resize = false, skipLanczos = false, inPlace = false, verbose = false;
    float minScore = 0.5f;   // detector threshold
    bool stageTimes = true;  // the table of the library's stage times
};

struct PhotoJob {
    std::string photo;
    std::string faces;       // face list; empty: the detector finds the faces
    std::string out;         // result picture
    std::string compare;     // side-by-side picture, or empty
    std::string nv12Dir;     // NV12 dumps, or empty
    std::string writeFaces;  // where the faces used go as a face list, or empty
};

struct PhotoResult {
    int status = 0;     // 0 processed (or nothing to restore), 1 the library failed, 2 bad input
    std::string error;  // the reason when status is not 0
    std::string report; // the lines for the user: faces, stage times, files written
    int found = 0, restored = 0;
    double ms = 0;      // the whole photo, reading to writing
};

// finder may be null when the job has a face list.
PhotoResult RunPhoto(const RunSettings &settings, const PhotoJob &job, FaceFinder *finder);

}  // namespace qrun

#endif
