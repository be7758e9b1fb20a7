// Choice between the vector rows and their portable C twins of the CPU image kernels.
#ifndef QUELON_BASE_KERNEL_PATH_H
#define QUELON_BASE_KERNEL_PATH_H

namespace quelon {

// True while the kernels are told to run their C rows only; tests use it to compare both paths.
bool ScalarKernelsForced();
void ForceScalarKernels(bool on);

}  // namespace quelon

#endif
