// Fuzz target: the host NPU adapter's model loading given ONNX bytes, in the library's order (manager, tensors,
// load), then one run and the quantisation requests when the model loaded. The tensors are made from what the
// adapter's reader finds in the bytes, so that a well-formed model gets as far as a run. Beyond not crashing: a
// load that succeeds counts one loaded model and a second load into the same manager is refused; an unload after
// a load succeeds; every manager, tensor and model is gone at the end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nnadapter/nn_adapter_host.h"
#include "onnx_info.h"

namespace {

// Tensors larger than this are not made: a run over them would only slow the search down.
constexpr int64_t kMaxElements = int64_t{1} << 16;
constexpr size_t kMaxTensors = 8;

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "fuzz_onnx_load: %s\n", what);
    std::abort();
}

NNTensorBuffer *MakeTensor(NNModelManager *m, const nnadapter::OnnxValueInfo &v)
{
    if (v.shape.size() != 4) return nullptr;
    int64_t n = 1;
    for (int64_t d : v.shape) {
        if (d <= 0 || d > kMaxElements) return nullptr;
        n *= d;
        if (n > kMaxElements) return nullptr;
    }
    NNTensorBufferDesc desc{};
    // The adapter's order is batch, channels, width, height; the model's is N, C, H, W.
    desc.dims[0] = static_cast<int32_t>(v.shape[0]);
    desc.dims[1] = static_cast<int32_t>(v.shape[1]);
    desc.dims[2] = static_cast<int32_t>(v.shape[3]);
    desc.dims[3] = static_cast<int32_t>(v.shape[2]);
    desc.layout = NN_TENSOR_LAYOUT;
    desc.dataType = NN_TENSOR_TYPE_U16;
    desc.memType = NN_TENSOR_MEM_HOST;
    desc.name = v.name.c_str();
    return NNTensorBufferCreateWithConfig(m, &desc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    NNHostSetQuiet(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFFFu) return 0;
    const NNHostCounts before = NNHostGetCounts();
    {
        NNModelManagerConfig config{};
        config.mode = NN_MANAGER_MODE;
        config.sdkVersion = NN_SDK_VERSION;
        NNModelManager *m = NNModelManagerCreateWithConfig(&config);
        if (m == nullptr) Fail("no manager");

        nnadapter::OnnxInfo info;
        std::string error;
        std::vector<NNTensorBuffer *> inputs, outputs;
        if (nnadapter::ParseOnnxInfo(data, size, &info, &error) &&
            info.inputs.size() + info.outputs.size() <= kMaxTensors) {
            for (const auto &v : info.inputs) {
                if (NNTensorBuffer *t = MakeTensor(m, v)) inputs.push_back(t);
            }
            for (const auto &v : info.outputs) {
                if (NNTensorBuffer *t = MakeTensor(m, v)) outputs.push_back(t);
            }
        }

        NNModelLoadConfig load{};
        load.modelName = "fuzz";
        load.modelData = data;
        load.modelSize = static_cast<uint32_t>(size);
        load.magic = NN_LOAD_MAGIC;
        load.version = NN_LOAD_VERSION;
        load.priority = NN_LOAD_PRIORITY;
        const int rc = NNModelLoadFromBuffer(m, &load, 1);
        if (rc == 0) {
            if (NNHostGetCounts().loadedModels != before.loadedModels + 1) Fail("a load did not count its model");
            if (NNModelLoadFromBuffer(m, &load, 1) == 0) Fail("a second load into one manager succeeded");
            if (!inputs.empty() && !outputs.empty()) {
                for (NNTensorBuffer *t : inputs) {
                    auto *d = static_cast<uint16_t *>(NNTensorBufferGetData(t));
                    if (d == nullptr) Fail("an input tensor has no data");
                    d[0] = 0x8000;
                }
                const int run = NNModelRun(m, "fuzz", inputs.data(), static_cast<uint32_t>(inputs.size()),
                                           outputs.data(), static_cast<uint32_t>(outputs.size()), NN_RUN_TIMEOUT_MS);
                if (run == 0) {
                    for (NNTensorBuffer *t : outputs) {
                        NNQuantParam p{};
                        p.tensor = t;
                        NNQuantParamRequest req{};
                        req.count = 1;
                        req.entrySize = NN_QUANT_PARAM_ENTRY_SIZE;
                        req.params = &p;
                        if (NNSendRequestCmd(m, NN_CMD_QUANT_PARAM, nullptr, &req) != 0) {
                            Fail("no quantisation for an output of a model that ran");
                        }
                    }
                }
            }
            if (NNModelUnload(m) != 0) Fail("the unload of a loaded model failed");
        } else if (NNHostGetCounts().loadedModels != before.loadedModels) {
            Fail("a refused load left a model loaded");
        }
        for (NNTensorBuffer *t : inputs) NNTensorBufferDestroy(t);
        for (NNTensorBuffer *t : outputs) NNTensorBufferDestroy(t);
        NNModelManagerDestroy(m);
    }
    const NNHostCounts after = NNHostGetCounts();
    if (after.managers != before.managers || after.tensors != before.tensors ||
        after.loadedModels != before.loadedModels) {
        Fail("adapter objects left alive");
    }
    return 0;
}
