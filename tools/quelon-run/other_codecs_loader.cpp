// Loads the module of the other formats beside quelon-run's libraries.
#include <dlfcn.h>

#include <mutex>

#include "other_codecs.h"
#include "shipped_paths.h"

namespace qrun {

// Opens the module once per process and gives each caller the same static table, or null with the
// stored reason. A failed load is not tried again, and the module stays open, so the pointers
// remain valid.
const OtherCodecs *LoadOtherCodecs(std::string *error)
{
    static std::once_flag once;
    static OtherCodecs codecs;
    static std::string why;
    std::call_once(once, [] {
        const std::string path = Shipped().otherCodecs;
        // RTLD_NOW makes an unresolved function fail here, where the reason can be reported, and
        // not in the middle of a decode.
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char *e = dlerror();
            why = "cannot load " + path + ": " + (e != nullptr ? e : "unknown reason");
            return;
        }
        codecs.decode = reinterpret_cast<DecodeOtherFn>(dlsym(module, "QuelonRunDecodeOther"));
        codecs.encode = reinterpret_cast<EncodeOtherFn>(dlsym(module, "QuelonRunEncodeOther"));
        if (codecs.decode == nullptr || codecs.encode == nullptr) why = path + " lacks its entry points";
    });
    if (codecs.decode == nullptr || codecs.encode == nullptr) {
        *error = why;
        return nullptr;
    }
    return &codecs;
}

}  // namespace qrun
