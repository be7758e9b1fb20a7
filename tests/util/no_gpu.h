// Runs that have no OpenCL GPU by design (the aarch64 emulator run): their reason, and a skip for the tests that
// need a GPU. Where QUELON_NO_GPU is unset a missing GPU fails those tests instead.
#ifndef QUELON_TESTS_UTIL_NO_GPU_H
#define QUELON_TESTS_UTIL_NO_GPU_H

#include <cstdlib>

#include <gtest/gtest.h>

namespace quelon_test {

// Why this run has no GPU, or nullptr when it is meant to have one.
inline const char *NoGpuReason()
{
    const char *reason = std::getenv("QUELON_NO_GPU");
    return (reason != nullptr && *reason != '\0') ? reason : nullptr;
}

}  // namespace quelon_test

// In a test body or SetUp: skips, with the reason, when the run has no GPU by design.
#define QUELON_SKIP_WITHOUT_GPU()                                               \
    do {                                                                        \
        if (const char *quelonNoGpu_ = ::quelon_test::NoGpuReason()) {          \
            GTEST_SKIP() << "needs an OpenCL GPU: " << quelonNoGpu_;            \
        }                                                                       \
    } while (0)

#endif
