// The adapter records with their fixed values.
#include "npu/npu_records.h"

#include <cstring>

namespace quelon {

// Builds the adapter's records by value: each one is zeroed whole before its constants and the
// caller's values go in, so a field not set here reaches the adapter as zero. Names, model data
// and the quantisation entry are kept as bare pointers, so the caller must keep them alive while
// the record is in use.
NNModelManagerConfig MakeManagerConfig()
{
    NNModelManagerConfig c;
    std::memset(&c, 0, sizeof(c));
    c.mode = NN_MANAGER_MODE;
    c.flags = 0;
    c.sdkVersion = NN_SDK_VERSION;
    return c;
}

NNTensorBufferDesc MakeTensorDesc(const int32_t dims[4], const char *name)
{
    NNTensorBufferDesc d;
    std::memset(&d, 0, sizeof(d));
    for (int i = 0; i < 4; ++i) d.dims[i] = dims[i];
    d.layout = NN_TENSOR_LAYOUT;
    d.dataType = NN_TENSOR_TYPE_U16;
    d.memType = NN_TENSOR_MEM_HOST;
    d.name = name;
    return d;
}

NNModelLoadConfig MakeLoadConfig(const char *modelName, const void *data, uint32_t size)
{
    NNModelLoadConfig c;
    std::memset(&c, 0, sizeof(c));
    c.modelName = modelName;
    c.modelData = data;
    c.modelSize = size;
    c.magic = NN_LOAD_MAGIC;
    c.version = NN_LOAD_VERSION;
    c.priority = NN_LOAD_PRIORITY;
    return c;
}

NNQuantParamRequest MakeQuantRequest(NNQuantParam *entry)
{
    NNQuantParamRequest r;
    std::memset(&r, 0, sizeof(r));
    r.count = 1;
    r.entrySize = NN_QUANT_PARAM_ENTRY_SIZE;
    r.params = entry;
    return r;
}

// Callers share this one static object, so a write through the pointer would change the parameters
// of later allocations.
malloc_param_v1 *NpuMallocParam()
{
    static malloc_param_v1 param{0, 0};
    return &param;
}

}  // namespace quelon
