// quelon-run's shipped files, found from its own executable.
#include "shipped_paths.h"

#include <filesystem>
#include <system_error>

namespace qrun {

// The first call builds the paths and later calls return the same object; C++ makes this
// initialisation thread-safe.
const ShippedPaths &Shipped()
{
    static const ShippedPaths paths = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
        // If the link can't be read, the paths become relative to the current working directory.
        if (ec || bin.empty()) bin = ".";
        const fs::path data = (bin / QUELON_DATA_FROM_BIN).lexically_normal();
        const fs::path tree = (bin / QUELON_TREE_FROM_BIN).lexically_normal();
        auto model = [&](const char *file) {
            // An empty file name must stay an empty string; joined, it would give the models
            // folder itself.
            return *file != '\0' ? (data / "models" / file).string() : std::string();
        };
        ShippedPaths p;
        p.configDir = (data / "config").string();
        p.samplePhoto = (data / "sample" / "astronaut.png").string();
        p.sampleFaces = (data / "sample" / "astronaut_faces.json").string();
        p.detectorModel = model(QUELON_FACE_DETECTOR_FILE);
        p.landmarkModel = model(QUELON_FACE_LANDMARK_FILE);
        p.otherCodecs = (bin / QUELON_LIB_FROM_BIN / "quelon" / "libquelon_run_codecs.so").lexically_normal().string();
        // With ec, a missing folder yields false instead of throwing, so poclCache stays empty.
        if (fs::is_directory(tree / "pocl-cache", ec)) p.poclCache = (tree / "pocl-cache").string();
        return p;
    }();
    return paths;
}

}  // namespace qrun
