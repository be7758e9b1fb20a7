// Kernel directory and host device profile, found from the folder of the library itself.
#include "gpu/kernel_location.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"

#ifndef QUELON_KERNEL_DIR
#error "QUELON_KERNEL_DIR names the kernel directory (the build sets it)"
#endif

namespace quelon {

namespace {

// The folder of the shared object (or program) this code was linked into, resolved once.
const std::string &OwnFolder()
{
    static const std::string folder = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&KernelDir), &info) == 0 || info.dli_fname == nullptr) {
            return std::string();
        }
        char resolved[PATH_MAX];
        std::string path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }();
    return folder;
}

std::string FromOwnFolder(const char *relative)
{
    const std::string &folder = OwnFolder();
    return folder.empty() ? std::string(relative) : folder + "/" + relative;
}

#if !defined(__ANDROID__)
constexpr char kProfileEnv[] = "OPENCL_LAYERS";
constexpr char kProfileBesideLibrary[] = "quelon/libquelon_clprofile.so";

// Runs when the library is loaded, normally before the process has threads or has called OpenCL: the loader
// reads OPENCL_LAYERS once, at the first OpenCL call of the process.
__attribute__((constructor)) void PointOpenClAtHostProfile()
{
    if (std::getenv(kProfileEnv) != nullptr) return;
    const std::string profile = FromOwnFolder(kProfileBesideLibrary);
    if (access(profile.c_str(), R_OK) == 0) setenv(kProfileEnv, profile.c_str(), 0);
}
#endif

}  // namespace

std::string KernelDir()
{
    const char *dir = QUELON_KERNEL_DIR;
    return dir[0] == '/' ? std::string(dir) : FromOwnFolder(dir);
}

#if defined(__ANDROID__)

std::string HostGpuProfile() { return std::string(); }

void LogHostGpuHint(const char *) {}

#else

std::string HostGpuProfile() { return FromOwnFolder(kProfileBesideLibrary); }

void LogHostGpuHint(const char *fn)
{
    const std::string profile = HostGpuProfile();
    const char *layers = std::getenv(kProfileEnv);
    if (access(profile.c_str(), R_OK) != 0) {
        QLOG_AS(kLogError, fn,
                "no ARM or QUALCOMM GPU: on a host, set %s to the host device profile libquelon_clprofile.so "
                "(expected at %s, which is missing) before the process first calls OpenCL",
                kProfileEnv, profile.c_str());
    } else if (layers != nullptr && profile == layers) {
        QLOG_AS(kLogError, fn,
                "no ARM or QUALCOMM GPU although %s=%s: set it before the process first calls OpenCL, and give the "
                "host an OpenCL CPU device (Debian: pocl-opencl-icd)",
                kProfileEnv, profile.c_str());
    } else {
        QLOG_AS(kLogError, fn, "no ARM or QUALCOMM GPU: on a host, set %s=%s before the process first calls OpenCL",
                kProfileEnv, profile.c_str());
    }
}

#endif

}  // namespace quelon
