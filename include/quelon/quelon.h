/* Public interface of libquelon: the records a camera pipeline hands over and the exported calls. */
#ifndef QUELON_QUELON_H
#define QUELON_QUELON_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUELON_EXPORT __attribute__((visibility("default")))

/* Result codes shared by every entry point and internal operation. */
typedef enum QuelonResult {
    RC_NG = 1,
    RC_Error = (int32_t)0x80000000,
    RC_NoImplementation = (int32_t)0x80000001,
    RC_NullPointer = (int32_t)0x80000002,
    RC_OutOfMemory = (int32_t)0x80000003,
    RC_NoEntity = (int32_t)0x80000004,
    RC_NoInterface = (int32_t)0x80000005,
    RC_Busy = (int32_t)0x80000006,
    RC_InvalidArgument = (int32_t)0x80000007,
    RC_IndexOutOfRange = (int32_t)0x80000008,
    RC_OutOfTime = (int32_t)0x80000009,
    RC_Retry = (int32_t)0x8000000a,
    RC_Reserved0B = (int32_t)0x8000000b,
    RC_OpenFailed = (int32_t)0x8000000c,
    RC_RWFailed = (int32_t)0x8000000d,
    RC_InitFailed = (int32_t)0x8000000e,
} QuelonResult;

/* Camera buffer object: a table of thirteen function slots, each called with the object itself. */
typedef struct vxa_ibuf vxa_ibuf;
struct vxa_ibuf {
    void *(*getAddr)(vxa_ibuf *self);
    uint32_t (*getIOVA)(vxa_ibuf *self);
    uint32_t (*getSize)(vxa_ibuf *self);
    int32_t (*getShareFD)(vxa_ibuf *self);
    bool (*invalidateCache)(vxa_ibuf *self);
    bool (*flushCache)(vxa_ibuf *self);
    void *(*getGraphicBuf)(vxa_ibuf *self);
    void *slot7; /* never called; keeps the later slots in place */
    void *slot8; /* never called */
    uint32_t (*getOffset)(vxa_ibuf *self);
    uint32_t (*getPoolSize)(vxa_ibuf *self);
    uint32_t (*getBufId)(vxa_ibuf *self);
    uint64_t (*getDevIOVA)(vxa_ibuf *self, uint32_t device);
};

/* Allocation parameters passed through to the pool unchanged. */
typedef struct malloc_param_v1 {
    uint32_t word0;
    uint32_t word1;
} malloc_param_v1;

/* The caller's memory pool: allocate, release, and find the camera buffer owning an address. */
typedef struct vxa_algo_mem_allocator_t {
    void *(*malloc)(size_t size, const char *tag, malloc_param_v1 *param);
    void (*free)(void *addr, const char *tag, malloc_param_v1 *param);
    vxa_ibuf *(*get_ibuf)(void *addr);
} vxa_algo_mem_allocator_t;

typedef struct QuelonPoint {
    float x;
    float y;
} QuelonPoint;

typedef struct QuelonFaceLandmarks {
    QuelonPoint ptLeftEye;
    QuelonPoint ptRightEye;
    QuelonPoint ptNoseTip;
    QuelonPoint ptLeftMouth;
    QuelonPoint ptRightMouth;
} QuelonFaceLandmarks;

typedef struct QuelonFaceAngles {
    float pitch;
    float yaw;
    float roll;
} QuelonFaceAngles;

/* One detected face, 580 bytes, in input-image pixels and degrees. */
typedef struct QuelonFaceInfo {
    QuelonPoint ptLeftTop;
    QuelonPoint ptRightBottom;
    QuelonFaceLandmarks faceLM;
    uint8_t reserved0[256];
    QuelonFaceAngles faceAG;
    uint8_t reserved1[256];
} QuelonFaceInfo;

#pragma pack(push, 1)
typedef struct QuelonFaceRects {
    int32_t faceNum;
    int32_t phoneAngle;
    QuelonFaceInfo *faces;
} QuelonFaceRects;

/* The 329-byte packed record of QuelonInit and QuelonProcess. */
typedef struct QuelonParam {
    vxa_algo_mem_allocator_t *allocator;
    const char *configPath;
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t sliceHeight;
    int32_t iso;
    int32_t luxindex;
    float zoomRatio;
    uint8_t FrontFlag;
    vxa_ibuf *yuvImg;
    uint32_t imageType;
    QuelonFaceRects faceRects;
    int32_t cameraId;
    int32_t faceNum;
    int32_t mode;
    int32_t tinyWidth;
    int32_t tinyHeight;
    int32_t PhoneModeType;
    const char *timeStamp;
    uint8_t ResizeMode;
    int32_t outWidth;
    int32_t outHeight;
    int32_t outStride;
    int32_t outSliceHeight;
    vxa_ibuf *outImg;
    uint8_t skipLanczos;
    uint8_t reserved[198];
} QuelonParam;
#pragma pack(pop)

typedef struct QuelonHandle QuelonHandle;

QUELON_EXPORT int32_t QuelonInit(QuelonHandle **handle, const QuelonParam *param, size_t sizeOfParam);
QUELON_EXPORT int32_t QuelonProcess(QuelonHandle *handle, const QuelonParam *param, size_t sizeOfParam);
QUELON_EXPORT int32_t QuelonDestroy(QuelonHandle **handle);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
#define QUELON_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QUELON_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

QUELON_STATIC_ASSERT(sizeof(void *) == 8, "the records are laid out for a 64-bit caller");
QUELON_STATIC_ASSERT(sizeof(vxa_ibuf) == 13 * 8, "vxa_ibuf has thirteen slots");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getAddr) == 0 * 8, "slot 0");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getIOVA) == 1 * 8, "slot 1");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getSize) == 2 * 8, "slot 2");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getShareFD) == 3 * 8, "slot 3");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, invalidateCache) == 4 * 8, "slot 4");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, flushCache) == 5 * 8, "slot 5");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getGraphicBuf) == 6 * 8, "slot 6");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, slot7) == 7 * 8, "slot 7");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, slot8) == 8 * 8, "slot 8");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getOffset) == 9 * 8, "slot 9");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getPoolSize) == 10 * 8, "slot 10");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getBufId) == 11 * 8, "slot 11");
QUELON_STATIC_ASSERT(offsetof(vxa_ibuf, getDevIOVA) == 12 * 8, "slot 12");
QUELON_STATIC_ASSERT(sizeof(malloc_param_v1) == 8, "malloc_param_v1 is two words");
QUELON_STATIC_ASSERT(offsetof(malloc_param_v1, word1) == 4, "second word");
QUELON_STATIC_ASSERT(sizeof(vxa_algo_mem_allocator_t) == 24, "three entries");
QUELON_STATIC_ASSERT(offsetof(vxa_algo_mem_allocator_t, malloc) == 0, "malloc");
QUELON_STATIC_ASSERT(offsetof(vxa_algo_mem_allocator_t, free) == 8, "free");
QUELON_STATIC_ASSERT(offsetof(vxa_algo_mem_allocator_t, get_ibuf) == 16, "get_ibuf");
QUELON_STATIC_ASSERT(sizeof(QuelonFaceInfo) == 580, "face record is 580 bytes");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, ptLeftTop.x) == 0, "ptLeftTop.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, ptLeftTop.y) == 4, "ptLeftTop.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, ptRightBottom.x) == 8, "ptRightBottom.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, ptRightBottom.y) == 12, "ptRightBottom.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptLeftEye.x) == 16, "ptLeftEye.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptLeftEye.y) == 20, "ptLeftEye.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptRightEye.x) == 24, "ptRightEye.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptRightEye.y) == 28, "ptRightEye.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptNoseTip.x) == 32, "ptNoseTip.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptNoseTip.y) == 36, "ptNoseTip.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptLeftMouth.x) == 40, "ptLeftMouth.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptLeftMouth.y) == 44, "ptLeftMouth.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptRightMouth.x) == 48, "ptRightMouth.x");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceLM.ptRightMouth.y) == 52, "ptRightMouth.y");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, reserved0) == 56, "reserved0");
QUELON_STATIC_ASSERT(sizeof(((QuelonFaceInfo *)0)->reserved0) == 256, "reserved0 size");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceAG.pitch) == 312, "pitch");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceAG.yaw) == 316, "yaw");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, faceAG.roll) == 320, "roll");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceInfo, reserved1) == 324, "reserved1");
QUELON_STATIC_ASSERT(sizeof(((QuelonFaceInfo *)0)->reserved1) == 256, "reserved1 size");
QUELON_STATIC_ASSERT(sizeof(QuelonFaceRects) == 16, "faceRects");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceRects, phoneAngle) == 4, "QuelonFaceRects.phoneAngle");
QUELON_STATIC_ASSERT(offsetof(QuelonFaceRects, faces) == 8, "QuelonFaceRects.faces");
QUELON_STATIC_ASSERT(sizeof(QuelonParam) == 329, "QuelonParam is 329 bytes");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, allocator) == 0, "allocator");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, configPath) == 8, "configPath");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, width) == 16, "width");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, height) == 20, "height");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, stride) == 24, "stride");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, sliceHeight) == 28, "sliceHeight");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, iso) == 32, "iso");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, luxindex) == 36, "luxindex");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, zoomRatio) == 40, "zoomRatio");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, FrontFlag) == 44, "FrontFlag");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, yuvImg) == 45, "yuvImg");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, imageType) == 53, "imageType");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, faceRects) == 57, "faceRects");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, faceRects.phoneAngle) == 61, "phoneAngle");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, faceRects.faces) == 65, "faces");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, cameraId) == 73, "cameraId");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, faceNum) == 77, "faceNum");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, mode) == 81, "mode");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, tinyWidth) == 85, "tinyWidth");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, tinyHeight) == 89, "tinyHeight");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, PhoneModeType) == 93, "PhoneModeType");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, timeStamp) == 97, "timeStamp");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, ResizeMode) == 105, "ResizeMode");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, outWidth) == 106, "outWidth");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, outHeight) == 110, "outHeight");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, outStride) == 114, "outStride");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, outSliceHeight) == 118, "outSliceHeight");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, outImg) == 122, "outImg");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, skipLanczos) == 130, "skipLanczos");
QUELON_STATIC_ASSERT(offsetof(QuelonParam, reserved) == 131, "reserved");
QUELON_STATIC_ASSERT(sizeof(((QuelonParam *)0)->reserved) == 198, "reserved size");

#endif /* QUELON_QUELON_H */
