// Shared pieces of the GPU tests: device-profile settings, kernel paths and pool-backed images.
#ifndef QUELON_TESTS_GPU_GPU_TEST_UTIL_H
#define QUELON_TESTS_GPU_GPU_TEST_UTIL_H

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quelon_test {

// Sets (or with nullptr unsets) one environment variable for the scope, restoring the old value at its end.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets one system property for the scope.
class ScopedProperty {
public:
    ScopedProperty(const char *name, const char *value);
    ~ScopedProperty();
    ScopedProperty(const ScopedProperty &) = delete;
    ScopedProperty &operator=(const ScopedProperty &) = delete;

private:
    std::string name_;
};

// Directory of the built kernel file.
std::string KernelDir();

void WriteFile(const std::string &path, const std::string &content);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);

}  // namespace quelon_test

#endif
