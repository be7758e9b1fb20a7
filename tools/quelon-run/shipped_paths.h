// Where quelon-run finds what ships with it: share/quelon of the tree its executable lies in, so that an
// installed tree works wherever it is copied (and a build tree, laid out alike, works in place).
#ifndef QUELON_RUN_SHIPPED_PATHS_H
#define QUELON_RUN_SHIPPED_PATHS_H

#include <string>

namespace qrun {

struct ShippedPaths {
    std::string configDir;      // share/quelon/config: the host configuration
    std::string samplePhoto;    // share/quelon/sample/astronaut.png, the embedded default
    std::string sampleFaces;    // its hand-made face list
    std::string detectorModel;  // share/quelon/models/...: the face detector; empty when it was not built
    std::string landmarkModel;  // the landmark network; empty when it was not built
    std::string poclCache;      // the tree's pocl-cache folder when it has one (a build tree), else empty
    std::string otherCodecs;    // lib/quelon/libquelon_run_codecs.so: WebP, TIFF and BMP
};

// Resolved once, from /proc/self/exe.
const ShippedPaths &Shipped();

}  // namespace qrun

#endif
