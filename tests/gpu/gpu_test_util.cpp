// Device-profile settings, kernel paths and pool-backed images for the GPU tests.
#include "gpu_test_util.h"

#include <cstdlib>
#include <fstream>

#include "quelon_host/android_host.h"

namespace quelon_test {

// Applies settings for the length of a scope and supplies files and bytes to the tests.
// Constructors change process-wide state and destructors undo it, so two objects for the same
// variable must end in reverse order of creation, as nested blocks ensure.
ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    if (const char *old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv()
{
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedProperty::ScopedProperty(const char *name, const char *value) : name_(name)
{
    quelon_host::SetProperty(name, value);
}

ScopedProperty::~ScopedProperty()
{
    // An empty value is written here; what the property held earlier is not kept.
    quelon_host::SetProperty(name_, "");
}

std::string KernelDir()
{
    return QUELON_KERNEL_DIR;
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    // Equal seeds give equal bytes, so a failing case can be repeated.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(d(rng));
    return v;
}

}  // namespace quelon_test
