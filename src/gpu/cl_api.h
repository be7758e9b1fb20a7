// The OpenCL 1.2 API and the vendor extension records the GPU code is written against.
#ifndef QUELON_GPU_CL_API_H
#define QUELON_GPU_CL_API_H

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
#include <CL/cl_ext.h>

// Core from OpenCL 2.0 on; the same query as the 1.2 image-from-buffer extension.
#ifndef CL_DEVICE_IMAGE_PITCH_ALIGNMENT
#define CL_DEVICE_IMAGE_PITCH_ALIGNMENT CL_DEVICE_IMAGE_PITCH_ALIGNMENT_KHR
#endif

#endif
