// Process-wide switch between the vector and the C rows of the image kernels.
#include "base/kernel_path.h"

#include <atomic>

namespace quelon {
namespace {
std::atomic<bool> gForceScalar{false};
}

bool ScalarKernelsForced() { return gForceScalar.load(std::memory_order_relaxed); }

void ForceScalarKernels(bool on) { gForceScalar.store(on, std::memory_order_relaxed); }

}  // namespace quelon
