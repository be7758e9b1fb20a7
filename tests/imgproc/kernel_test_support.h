// Test helpers for the image kernels: seeded random images and a scope that forces the C rows.
#ifndef QUELON_TESTS_IMGPROC_KERNEL_TEST_SUPPORT_H
#define QUELON_TESTS_IMGPROC_KERNEL_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "imgproc/kernel_path.h"

namespace quelon_test {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, 255);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(dist(rng));
    }
    return v;
}

// Runs the kernels on their portable C rows while alive.
class ScalarKernels {
public:
    ScalarKernels() { quelon::ForceScalarKernels(true); }
    ~ScalarKernels() { quelon::ForceScalarKernels(false); }
    ScalarKernels(const ScalarKernels &) = delete;
    ScalarKernels &operator=(const ScalarKernels &) = delete;
};

// Runs fn once on the vector rows and once on the C rows; both results are returned for comparison.
template <typename Fn>
void RunBothPaths(Fn fn, std::vector<uint8_t> &vectorOut, std::vector<uint8_t> &scalarOut)
{
    fn(vectorOut);
    ScalarKernels scalar;
    fn(scalarOut);
}

}  // namespace quelon_test

#endif
