/* Host-only controls of the CPU adapter: live-object counters and fault injection for tests. */
#ifndef NNADAPTER_NN_ADAPTER_HOST_H
#define NNADAPTER_NN_ADAPTER_HOST_H

#include "nn_adapter_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NNHostCounts {
    int64_t managers;  /* created and not yet destroyed */
    int64_t tensors;
    int64_t loadedModels;
} NNHostCounts;

NN_ADAPTER_EXPORT NNHostCounts NNHostGetCounts(void);
/* Makes every following NNModelUnload return code (the model is still released); 0 turns it off.
   The environment variable VXNN_UNLOAD_FAIL sets the initial code. */
NN_ADAPTER_EXPORT void NNHostSetUnloadFailure(int code);
/* Nonzero drops the adapter's error lines (and OpenCV's) instead of writing them to standard error (fuzzing);
   0 restores them. */
NN_ADAPTER_EXPORT void NNHostSetQuiet(int quiet);

#ifdef __cplusplus
}
#endif

#endif
