// Filled adapter records: the fixed values every call of the NPU subsystem hands to the adapter.
#ifndef QUELON_NPU_NPU_RECORDS_H
#define QUELON_NPU_NPU_RECORDS_H

#include <cstdint>

#include "nn_adapter_api.h"
#include "quelon/quelon.h"

namespace quelon {

NNModelManagerConfig MakeManagerConfig();
NNTensorBufferDesc MakeTensorDesc(const int32_t dims[4], const char *name);
NNModelLoadConfig MakeLoadConfig(const char *modelName, const void *data, uint32_t size);
// One-entry quantisation request for the given entry.
NNQuantParamRequest MakeQuantRequest(NNQuantParam *entry);

// The zeroed allocation parameters of every NPU buffer.
malloc_param_v1 *NpuMallocParam();

}  // namespace quelon

#endif
