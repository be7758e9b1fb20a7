// Test helpers for the image kernels: seeded random images and a scope that forces the C rows.
#ifndef QUELON_TESTS_IMGPROC_KERNEL_TEST_SUPPORT_H
#define QUELON_TESTS_IMGPROC_KERNEL_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "hwy/targets.h"
#include "base/kernel_path.h"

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

// Runs fn on the C rows, then on the vector rows of every instruction set this machine runs; a vector result
// that differs from the C one fails with the set's name. Returns the C result and the last differing (or else
// the last) vector result.
template <typename Fn>
void RunBothPaths(Fn fn, std::vector<uint8_t> &vectorOut, std::vector<uint8_t> &scalarOut)
{
    vectorOut.clear();
    {
        ScalarKernels scalar;
        fn(scalarOut);
    }
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        std::vector<uint8_t> out;
        fn(out);
        hwy::SetSupportedTargetsForTest(0);
        const bool same = out == scalarOut;
        EXPECT_TRUE(same) << "vector rows of " << hwy::TargetName(target) << " differ from the C rows";
        if (!same || vectorOut.empty()) {
            vectorOut = out;
        }
        if (!same) {
            return;
        }
    }
}

}  // namespace quelon_test

#endif
