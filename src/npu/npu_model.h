// The network description and the loaded-network handle, with their creation and release on the NPU.
#ifndef QUELON_NPU_NPU_MODEL_H
#define QUELON_NPU_NPU_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "nn_adapter_api.h"
#include "quelon/quelon.h"

namespace quelon {

// What the network looks like; filled once from the configuration and passed by value. It owns its texts, so
// a copy stays valid whatever becomes of the configuration it came from.
struct FaceSrModelInfo {
    std::string modelName;  // full model file path
    std::string inputTensorName;
    int32_t inputDims[4] = {0, 0, 0, 0};  // batch, channels, width, height
    std::string input2TensorName;
    int32_t input2Dims[4] = {0, 0, 0, 0};
    int32_t pixelShuffle = 0;
    std::string output0TensorName;
    int32_t output0Dims[4] = {0, 0, 0, 0};
    std::string output1TensorName;
    int32_t output1Dims[4] = {0, 0, 0, 0};
    int32_t inputTensorNum = 0;
    int32_t outputTensorNum = 0;
    int32_t bitwidth = 16;
    int32_t nnEquivalentTo0 = 0;
    float nnQuantizedStepSize = 0.0f;
    float encodingMin = 0.0f;
    float encodingRange = 1.0f;
    const vxa_algo_mem_allocator_t *allocator = nullptr;
};

// A loaded network: the adapter's manager and the tensors reused by every run.
// Square: input, scale, output 0, output 1. Rectangular: input, output 0, output 1, empty.
struct NpuModelHandle {
    NNModelManager *modelManager;
    NNTensorBuffer *tensor[4];
    size_t tensorElements[4];  // element count of each tensor as created, bounds every copy
};

// Number of elements of four dimensions; 0 when one is not positive or the product overflows.
size_t DimsElementCount(const int32_t dims[4]);

// Builds a handle for the square (two inputs) or, with isRectangular, the rectangular network.
// 0 with *handle set, or -1 with *handle unchanged.
int32_t HandleCreateNPU(NpuModelHandle **handle, const char *modelPath, FaceSrModelInfo modelInfo,
                        bool isRectangular);
int32_t HandleCreateSrModelNPU(NpuModelHandle **handle, const char *modelPath, FaceSrModelInfo modelInfo);
int32_t HandleCreateSrRecModelNPU(NpuModelHandle **handle, const char *modelPath, FaceSrModelInfo modelInfo);

// Releases tensors, model, manager and the record; 0, or -1 when the handle or its manager is missing.
int32_t HandleDestroyNPU(NpuModelHandle *handle);

}  // namespace quelon

#endif
