// Shared pieces of the NPU tests: model paths, network descriptions and the adapter's live-object check.
#ifndef QUELON_TESTS_NPU_NPU_TEST_UTIL_H
#define QUELON_TESTS_NPU_NPU_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "campool/campool.h"
#include "nnadapter/nn_adapter_host.h"
#include "npu/npu_model.h"

namespace npu_test {

// Step and zero point of the generated test models' outputs.
constexpr float kTestStep = 1.0f / 32768.0f;
constexpr int32_t kTestZeroPoint = 2048;

inline std::string ModelPath(const std::string &file)
{
    return std::string(QUELON_NPU_MODEL_DIR) + "/" + file;
}

// Holds the path text that the description points at.
struct ModelInfo {
    std::string path;
    quelon::FaceSrModelInfo info;
    // The description with modelName holding path.
    quelon::FaceSrModelInfo Get() const
    {
        quelon::FaceSrModelInfo i = info;
        i.modelName = path;
        return i;
    }
};

// Square network of the test models: 32 x 32 image and the scale.
inline ModelInfo SquareInfo(const std::string &file, int size = 32)
{
    ModelInfo m;
    m.path = ModelPath(file);
    quelon::FaceSrModelInfo &i = m.info;
    i.inputTensorName = "Placeholder";
    i.input2TensorName = "scale";
    i.output0TensorName = "output";
    i.output1TensorName = "lable";
    const int32_t in[4] = {1, 3, size, size}, one[4] = {1, 1, 1, 1};
    for (int k = 0; k < 4; ++k) {
        i.inputDims[k] = in[k];
        i.output0Dims[k] = in[k];
        i.input2Dims[k] = one[k];
        i.output1Dims[k] = one[k];
    }
    i.inputTensorNum = 2;
    i.outputTensorNum = 2;
    i.bitwidth = 16;
    i.nnEquivalentTo0 = 32767;
    i.nnQuantizedStepSize = kTestStep;
    i.encodingMin = 0.0f;
    i.encodingRange = 1.0f;
    i.allocator = campool::Allocator();
    return m;
}

// Rectangular network: w x h in (width x height), 2w x 2h out.
inline ModelInfo RectInfo(const std::string &file, int w = 16, int h = 24)
{
    ModelInfo m = SquareInfo(file);
    quelon::FaceSrModelInfo &i = m.info;
    i.input2TensorName.clear();
    const int32_t in[4] = {1, 3, w, h}, out[4] = {1, 3, 2 * w, 2 * h};
    for (int k = 0; k < 4; ++k) {
        i.inputDims[k] = in[k];
        i.output0Dims[k] = out[k];
        i.input2Dims[k] = 0;
    }
    i.inputTensorNum = 1;
    return m;
}

// Fails the test when adapter managers, tensors or models created inside the scope are still alive.
class AdapterLeakCheck {
public:
    AdapterLeakCheck() : start_(NNHostGetCounts()) {}
    ~AdapterLeakCheck()
    {
        NNHostCounts now = NNHostGetCounts();
        EXPECT_EQ(now.managers, start_.managers) << "managers left alive";
        EXPECT_EQ(now.tensors, start_.tensors) << "tensors left alive";
        EXPECT_EQ(now.loadedModels, start_.loadedModels) << "models left loaded";
    }
    int64_t TensorsDelta() const { return NNHostGetCounts().tensors - start_.tensors; }
    int64_t ManagersDelta() const { return NNHostGetCounts().managers - start_.managers; }

private:
    NNHostCounts start_;
};

// Deterministic bytes with flat patches, edges and noise, so the filters reach both ends of the range.
inline std::vector<uint8_t> TestImage(size_t count, uint32_t seed)
{
    std::vector<uint8_t> v(count);
    uint32_t s = seed;
    for (size_t i = 0; i < count; ++i) {
        s = s * 1664525u + 1013904223u;
        const uint32_t r = s >> 24;
        v[i] = (i / 48) % 3 == 0 ? static_cast<uint8_t>(r & 1 ? 255 : 0) : static_cast<uint8_t>(r);
    }
    return v;
}

}  // namespace npu_test

#endif
