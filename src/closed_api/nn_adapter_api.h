/* The NPU adapter (libVxNNAdapter.so) as the library uses it: its nine calls and the fixed-layout records they take. */
#ifndef QUELON_CLOSED_API_NN_ADAPTER_API_H
#define QUELON_CLOSED_API_NN_ADAPTER_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps these names visible to the dynamic linker even where the including code is built with
   hidden visibility by default. */
#define NN_ADAPTER_EXPORT __attribute__((visibility("default")))

/* Both types stay incomplete here: callers hold only pointers, obtained from the create calls and
   given back to the matching destroy calls. */
typedef struct NNModelManager NNModelManager;
typedef struct NNTensorBuffer NNTensorBuffer;

/* Values the callers put into the records. */
#define NN_MANAGER_MODE 1u          /* offset 32 of the manager config */
#define NN_SDK_VERSION 1u           /* offset 40, written back by the adapter */
#define NN_TENSOR_LAYOUT 0u         /* element order as written: interleaved channels, row after row */
/* An element takes two bytes, so a 512 x 512 tensor of 3 channels holds 786432 elements in 1572864
   bytes. */
#define NN_TENSOR_TYPE_U16 6u       /* 16-bit unsigned quantised elements */
#define NN_TENSOR_MEM_HOST 1u
#define NN_LOAD_MAGIC 0x43414645u
#define NN_LOAD_VERSION 1u
#define NN_LOAD_PRIORITY 4u
#define NN_CMD_QUANT_PARAM 4
/* Must stay equal to sizeof(NNQuantParam), which is asserted to be 64 below. */
#define NN_QUANT_PARAM_ENTRY_SIZE 64u
#define NN_RUN_TIMEOUT_MS 1000

/* The create call takes this record through a non-const pointer because the adapter writes
   sdkVersion back into it, so it cannot be a shared constant. */
typedef struct NNModelManagerConfig {
    uint8_t reserved0[32];
    uint32_t mode;        /* 32: 1 */
    uint32_t flags;       /* 36: 0 */
    uint32_t sdkVersion;  /* 40: 1, read back by the caller */
    uint8_t reserved1[20];
} NNModelManagerConfig;

/* dims: batch, channels, width, height; the data is height rows of width * channels elements. */
typedef struct NNTensorBufferDesc {
    /* Width comes before height here, although the data runs row by row: a 3-channel image 512
       wide and 768 high is {1, 3, 512, 768}, stored as 768 rows of 1536 elements. Swapping the two
       keeps the byte count the same, so a size check would not notice it. */
    int32_t dims[4];
    uint32_t layout;     /* 16: 0 */
    uint32_t dataType;   /* 20: 6 */
    uint32_t memType;    /* 24: 1 */
    /* Fills the gap before the 8-byte aligned pointer that follows, so that the gap has a name and
       can be set like the other fields. */
    uint32_t pad0;       /* 28 */
    const char *name;    /* 32 */
    uint64_t reserved[3];
} NNTensorBufferDesc;

typedef struct NNModelLoadConfig {
    const char *modelName;  /* 0 */
    const void *modelData;  /* 8: may be freed once the load returns */
    /* A 32-bit count: a model of 4 GiB or more cannot be described. */
    uint32_t modelSize;     /* 16 */
    /* Not alignment padding: without it magic would move from offset 24 to 20. */
    uint32_t pad0;          /* 20 */
    uint32_t magic;         /* 24: 0x43414645 */
    uint32_t version;       /* 28: 1 */
    uint32_t priority;      /* 32: 4 */
    uint8_t reserved[92];
} NNModelLoadConfig;

typedef struct NNQuantParam {
    /* The one input of the entry; the zero point and step of this tensor come back in the two
       fields after it. */
    NNTensorBuffer *tensor;     /* 0: set by the caller */
    int32_t equivalentTo0;      /* 8: zero point, filled by the adapter */
    float quantizedStepSize;    /* 12: step, filled by the adapter */
    uint8_t reserved[48];
} NNQuantParam;

/* The entries stay in the caller's memory and are reached through params, so the adapter's answers
   appear there and not in this record. */
typedef struct NNQuantParamRequest {
    uint32_t count;        /* 0: 1 */
    uint32_t entrySize;    /* 4: 64 */
    NNQuantParam *params;  /* 8 */
    uint8_t reserved[40];
} NNQuantParamRequest;

#ifdef __cplusplus
/* The header compiles as C and as C++, which spell the compile-time assertion differently. */
#define NN_STATIC_ASSERT static_assert
#else
#define NN_STATIC_ASSERT _Static_assert
#endif
/* The records cross a library boundary by layout alone, so a moved field has to stop the build
   here. The offsets below assume 8-byte pointers; a 32-bit build fails, for instance, on modelData
   at 8. */
NN_STATIC_ASSERT(sizeof(NNModelManagerConfig) == 64, "manager config is 64 bytes");
NN_STATIC_ASSERT(offsetof(NNModelManagerConfig, mode) == 32, "mode at 32");
NN_STATIC_ASSERT(offsetof(NNModelManagerConfig, flags) == 36, "flags at 36");
NN_STATIC_ASSERT(offsetof(NNModelManagerConfig, sdkVersion) == 40, "sdk version at 40");
NN_STATIC_ASSERT(sizeof(NNTensorBufferDesc) == 64, "tensor desc is 64 bytes");
NN_STATIC_ASSERT(offsetof(NNTensorBufferDesc, layout) == 16, "layout at 16");
NN_STATIC_ASSERT(offsetof(NNTensorBufferDesc, dataType) == 20, "type at 20");
NN_STATIC_ASSERT(offsetof(NNTensorBufferDesc, memType) == 24, "memory type at 24");
NN_STATIC_ASSERT(offsetof(NNTensorBufferDesc, name) == 32, "name at 32");
NN_STATIC_ASSERT(offsetof(NNTensorBufferDesc, reserved) == 40, "reserved at 40");
/* 16 bytes of pointers, five 32-bit fields and 92 reserved bytes make 128; a new field has to be
   taken out of reserved. */
NN_STATIC_ASSERT(sizeof(NNModelLoadConfig) == 128, "load config is 128 bytes");
NN_STATIC_ASSERT(offsetof(NNModelLoadConfig, modelData) == 8, "model bytes at 8");
NN_STATIC_ASSERT(offsetof(NNModelLoadConfig, modelSize) == 16, "byte count at 16");
NN_STATIC_ASSERT(offsetof(NNModelLoadConfig, magic) == 24, "magic at 24");
NN_STATIC_ASSERT(offsetof(NNModelLoadConfig, version) == 28, "version at 28");
NN_STATIC_ASSERT(offsetof(NNModelLoadConfig, priority) == 32, "priority at 32");
NN_STATIC_ASSERT(sizeof(NNQuantParam) == 64, "quant entry is 64 bytes");
NN_STATIC_ASSERT(offsetof(NNQuantParam, equivalentTo0) == 8, "zero point at 8");
NN_STATIC_ASSERT(offsetof(NNQuantParam, quantizedStepSize) == 12, "step at 12");
NN_STATIC_ASSERT(sizeof(NNQuantParamRequest) == 56, "quant request is 56 bytes");
NN_STATIC_ASSERT(offsetof(NNQuantParamRequest, entrySize) == 4, "entry size at 4");
NN_STATIC_ASSERT(offsetof(NNQuantParamRequest, params) == 8, "entries at 8");

/* Every int result is 0 on success. */
NN_ADAPTER_EXPORT NNModelManager *NNModelManagerCreateWithConfig(NNModelManagerConfig *config);
/* Needs a manager, so the manager is created first. */
NN_ADAPTER_EXPORT NNTensorBuffer *NNTensorBufferCreateWithConfig(NNModelManager *manager,
                                                                 const NNTensorBufferDesc *desc);
NN_ADAPTER_EXPORT int NNModelLoadFromBuffer(NNModelManager *manager, const NNModelLoadConfig *config,
                                            uint32_t count);
/* Untyped memory: the element type is the dataType given at creation, so NN_TENSOR_TYPE_U16 data
   is accessed as 16-bit unsigned values. */
NN_ADAPTER_EXPORT void *NNTensorBufferGetData(NNTensorBuffer *tensor);
/* The model is chosen by its name, not by a handle. inputs and outputs are arrays of tensor
   pointers, each with its own count. */
NN_ADAPTER_EXPORT int NNModelRun(NNModelManager *manager, const char *modelName, NNTensorBuffer **inputs,
                                 uint32_t inputCount, NNTensorBuffer **outputs, uint32_t outputCount,
                                 int32_t timeoutMs);
/* request is untyped, so the compiler cannot check that the record passed matches cmd. */
NN_ADAPTER_EXPORT int NNSendRequestCmd(NNModelManager *manager, int32_t cmd, void *reserved, void *request);
NN_ADAPTER_EXPORT int NNModelUnload(NNModelManager *manager);
/* Neither destroy call returns a result, so among the release calls only NNModelUnload can report
   a failure. */
NN_ADAPTER_EXPORT void NNTensorBufferDestroy(NNTensorBuffer *tensor);
NN_ADAPTER_EXPORT void NNModelManagerDestroy(NNModelManager *manager);

#ifdef __cplusplus
}
#endif

#endif
