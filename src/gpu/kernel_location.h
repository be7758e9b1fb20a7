// Where the GPU pipeline finds its kernel file and, on a host, the device profile that makes the host's OpenCL
// device stand in for the phone's GPU.
#ifndef QUELON_GPU_KERNEL_LOCATION_H
#define QUELON_GPU_KERNEL_LOCATION_H

#include <string>

namespace quelon {

// The kernel directory as built (QUELON_KERNEL_DIR); a relative one is taken from the folder of the library
// that holds this code, so an installed host library finds its kernel file wherever the tree was copied.
std::string KernelDir();

// Host builds: the device profile shipped beside the library (quelon/libquelon_clprofile.so next to it).
// When the library is loaded and OPENCL_LAYERS is unset, it points OPENCL_LAYERS there, so a caller gets the
// host's GPU without setting anything. Empty on the phone.
std::string HostGpuProfile();

// Host builds: logs under fn what to set so that the host's OpenCL offers the GPU; called first when no usable
// GPU was found. Logs nothing on the phone.
void LogHostGpuHint(const char *fn);

}  // namespace quelon

#endif
