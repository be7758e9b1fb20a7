/* Public interface of libquelon: the records a camera pipeline hands over, the exported calls, and the
 * contract between the two. */
#ifndef QUELON_QUELON_H
#define QUELON_QUELON_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/*
 * How to call the library
 * -----------------------
 * One camera session: QuelonInit once, QuelonProcess once per frame (any number of frames), QuelonDestroy
 * once. Init reads the configuration file, loads the network on the NPU and prepares the GPU; it waits for
 * both before it returns. Process restores the faces of one NV12 frame and returns when all its work is done:
 * nothing the library started reads or writes the caller's frames after it returns.
 *
 * Threads. A handle is used by one thread at a time: its three calls never overlap, and Destroy never runs
 * while a Process of the same handle does. Separate handles are independent and may be used from different
 * threads at the same time; all handles of a process share one task framework session. The library does its
 * parallel work on worker threads of its own, and calls the allocator below from them, concurrently.
 *
 * Memory. The caller owns everything it hands over; the library never frees any of it and keeps no pointer
 * into a record after the call returns (it copies the configuration path, the faces and the time stamp). The
 * exceptions are the allocator's three functions, which the handle keeps and calls until QuelonDestroy
 * returns, and the pool memory they hand out. Every image buffer of the library comes from that allocator.
 *
 * The buffer contract. The GPU and the NPU read and write camera memory in place, through the descriptor that
 * backs it; nothing is copied into driver-owned memory. Hence:
 *   - Every block the allocator's malloc hands out, and both frames of every Process, lie in a pool: one
 *     region of shareable memory (a dma-buf on the phone, a memfd on a host) mapped once, contiguously.
 *   - get_ibuf(addr) answers, for any address inside such a block (not only its start), the vxa_ibuf of that
 *     block; null for memory that is not the pool's.
 *   - For a block's vxa_ibuf: getAddr is the block's first byte, getSize its size in bytes, getShareFD the
 *     pool's descriptor (the same for every block of the pool), getOffset the block's offset in the pool and
 *     getPoolSize the pool's size, so that getAddr - getOffset is the start of the pool's mapping; flushCache
 *     and invalidateCache make the CPU's writes visible to the device and back (true on success; a host
 *     pool with coherent memory just answers true).
 *   - A block's offset in its pool is a multiple of the device's base-address alignment; 4096 serves every
 *     device (the GPU makes a sub-buffer at that offset).
 *   - A descriptor keeps naming the same pool, open and mapped, until every handle that used it is
 *     destroyed: the library imports each pool into the GPU once and keeps the import by descriptor.
 *   - A pool of plain malloc memory has no descriptor (getShareFD -1): every GPU step then fails, logging
 *     "create cl_mem failed! ... fd = -1".
 * examples/ holds a memfd-backed allocator that meets this contract on a Linux host.
 *
 * The host GPU. On a Linux host the GPU is the host's OpenCL device seen through the device profile
 * installed in lib/quelon/ beside the library; the library sets OPENCL_LAYERS to it when it is loaded and the
 * variable is unset. When no GPU is found, the first log line of the failed set-up says what to set.
 *
 * Log. Every line goes to the platform log (logcat's tag "Quelon_026"; on a host standard error); a rejected
 * call always logs why, naming the field at fault.
 */

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QUELON_EXPORT
#if defined(__GNUC__)
#define QUELON_EXPORT __attribute__((visibility("default")))
#else
#define QUELON_EXPORT
#endif
#endif

/* Result codes of the three calls, and of the library's internal operations (named in its log lines).
 *   0                   success. For Process: the last face waited for was restored or skipped (see
 *                       QuelonProcess for what a frame's result means).
 *   RC_Error            the call failed, and the log says why. Init: every failure but a bad argument, for
 *                       example a null allocator entry or configuration path, or a configuration file that
 *                       does not read; no handle is made. Process: a record the check refused (the log then
 *                       reads "CheckInitParam failed, retT = " with the code of the reason, such as
 *                       RC_InitFailed for a field out of range), no face worth restoring, a resize-mode output
 *                       of the wrong size, a failed last face, or a failed upscaling.
 *   RC_NullPointer      Process: no output frame (outImg null, or its getAddr answers null), or a part of the
 *                       handle that could not be made. Destroy: handle or *handle is null.
 *   RC_OutOfMemory      Process: the last face waited for failed for want of memory. Init, Process: the heap
 *                       ran out outside the faces.
 *   RC_InvalidArgument  a null handle or record pointer, or sizeOfParam other than sizeof(QuelonParam), 329.
 *   The other codes are never returned by the three calls; they name reasons in log lines.
 * A call refused by its argument and record checks changes neither the handle nor either image. */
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

/* Camera buffer object: a table of thirteen function slots, each called with the object itself as `self`.
 * The caller makes it and owns it; it must stay valid while its buffer is in use (for a pool block: until the
 * block is freed; for a frame: during the Process call). The buffer contract at the top says what the slots
 * answer. The library calls getAddr, getSize, getShareFD, getOffset, getPoolSize, flushCache and
 * invalidateCache; getIOVA, getGraphicBuf, getBufId and getDevIOVA only to log their answers (debug log on),
 * so they may answer 0 or null, but the input frame's must not be null pointers. */
typedef struct vxa_ibuf vxa_ibuf;
struct vxa_ibuf {
    void *(*getAddr)(vxa_ibuf *self);    /* the buffer's first byte; null when it cannot be mapped */
    uint32_t (*getIOVA)(vxa_ibuf *self); /* 32-bit device address (logged only) */
    uint32_t (*getSize)(vxa_ibuf *self); /* size in bytes */
    int32_t (*getShareFD)(vxa_ibuf *self);        /* descriptor of the pool holding the buffer */
    bool (*invalidateCache)(vxa_ibuf *self);      /* true: the CPU sees what the device wrote */
    bool (*flushCache)(vxa_ibuf *self);           /* true: the device sees what the CPU wrote */
    void *(*getGraphicBuf)(vxa_ibuf *self);       /* platform graphic buffer (logged only) */
    void *slot7;                                  /* never called; keeps the later slots in place */
    void *slot8;                                  /* never called */
    uint32_t (*getOffset)(vxa_ibuf *self);        /* byte offset of the buffer inside its pool */
    uint32_t (*getPoolSize)(vxa_ibuf *self);      /* size of the pool in bytes */
    uint32_t (*getBufId)(vxa_ibuf *self);         /* buffer identifier (logged only) */
    uint64_t (*getDevIOVA)(vxa_ibuf *self, uint32_t device); /* device address for a device (logged only) */
};

/* Allocation parameters: two words that the library passes to the pool unchanged, (0, 1) or (0, 0); their
 * meaning is the pool's. */
typedef struct malloc_param_v1 {
    uint32_t word0;
    uint32_t word1;
} malloc_param_v1;

/* The caller's memory pool. All three entries are required. The library calls them from its worker threads,
 * concurrently: they must be thread-safe. The handle keeps a copy of the three function pointers and calls
 * them until QuelonDestroy returns.
 *   malloc(size, tag, param): a block of at least size bytes, meeting the buffer contract, or null (the step
 *     that asked then fails, and the face or frame with it). tag names the library's operation asking (a
 *     string literal); param points at two words for the pool.
 *   free(addr, tag, param): gives back a block, with the very address, tag and param of its malloc, once.
 *   get_ibuf(addr): the vxa_ibuf of the block that holds addr (any address inside it), or null. */
typedef struct vxa_algo_mem_allocator_t {
    void *(*malloc)(size_t size, const char *tag, malloc_param_v1 *param);
    void (*free)(void *addr, const char *tag, malloc_param_v1 *param);
    vxa_ibuf *(*get_ibuf)(void *addr);
} vxa_algo_mem_allocator_t;

/* A point of the input image, in pixels. */
typedef struct QuelonPoint {
    float x;
    float y;
} QuelonPoint;

/* The five landmarks of a face. Left and right are as the photo shows them: ptLeftEye is the eye nearer the
 * image's left edge. */
typedef struct QuelonFaceLandmarks {
    QuelonPoint ptLeftEye;
    QuelonPoint ptRightEye;
    QuelonPoint ptNoseTip;
    QuelonPoint ptLeftMouth;
    QuelonPoint ptRightMouth;
} QuelonFaceLandmarks;

/* Head angles in degrees; 0 faces the camera. Only compared with the configuration's limits (a face turned
 * further is skipped; the default limits of 180 skip none); NaN never skips. */
typedef struct QuelonFaceAngles {
    float pitch;
    float yaw;
    float roll;
} QuelonFaceAngles;

/* One detected face, 580 bytes, in input-image pixels and degrees (Process reads it; Init ignores it). The
 * box is required: its larger side (truncated to whole pixels) chooses the face when it lies strictly between
 * the configuration's minFaceSizeThresh and maxFaceSizeThresh (defaults 100 and 1200). The five landmarks are
 * required and must lie in the box (a face whose landmarks do not fails, RC_Error). The reserved bytes are
 * never read. */
typedef struct QuelonFaceInfo {
    QuelonPoint ptLeftTop;     /* left and top edges of the face box */
    QuelonPoint ptRightBottom; /* right and bottom edges */
    QuelonFaceLandmarks faceLM;
    uint8_t reserved0[256];
    QuelonFaceAngles faceAG;
    uint8_t reserved1[256];
} QuelonFaceInfo;

#pragma pack(push, 1)
/* The faces of a frame. */
typedef struct QuelonFaceRects {
    int32_t faceNum;        /* Process: at least 1; entries in faces. Only the first 50 are considered. */
    int32_t phoneAngle;     /* device orientation with the faces; logged and in dump-file names only */
    QuelonFaceInfo *faces;  /* Process: required, min(faceNum, 50) entries; read during the call only */
} QuelonFaceRects;

/* The record of QuelonInit and QuelonProcess: 329 bytes, packed, little-endian; both calls refuse any other
 * size. Init reads the fields marked Init, Process those marked Process; "logged" fields change nothing but
 * log lines and dump-file names. Sizes are in pixels unless said otherwise; every pointer is the caller's and
 * is read only during the call. Zero the whole record first: then every optional field has its neutral value.
 *
 * Frames are NV12: a luma plane of `height` rows `stride` bytes apart (the first `width` bytes of a row are
 * pixels, the rest padding), then, starting `stride` x `sliceHeight` bytes after the buffer's first byte,
 * (height + 1) / 2 rows of interleaved U and V bytes, `stride` bytes apart. The buffer's getSize must hold
 * both planes. In normal mode the output frame has the input's geometry (outWidth and the other out fields
 * are not used); it is written only inside the restored faces, so it should start as a copy of the input,
 * and it may be the input buffer itself (restoration in place). The input frame is only read. */
typedef struct QuelonParam {
    vxa_algo_mem_allocator_t *allocator; /* Init, Process: required, with all three entries */
    const char *configPath; /* Init: required; folder of quelon_config.xml, NUL-terminated; read during Init */
    int32_t width;          /* Process: input width, at least 1 (Init: logged) */
    int32_t height;         /* Process: input height, at least 1 */
    int32_t stride;         /* Process: bytes per row of both input planes, at least width */
    int32_t sliceHeight;    /* Process: rows from the luma plane's start to the chroma plane's, >= height */
    int32_t iso;            /* sensor ISO; logged */
    int32_t luxindex;       /* scene lux index; logged */
    float zoomRatio;        /* zoom ratio; logged */
    uint8_t FrontFlag;      /* nonzero for the front camera; logged (both cameras read the same file) */
    vxa_ibuf *yuvImg;       /* Process: required; the input frame, pool memory; its eleven named slots non-null */
    uint32_t imageType;     /* Process: 0 or 1, both NV12; larger values are refused */
    QuelonFaceRects faceRects; /* Process: the detected faces */
    int32_t cameraId;       /* camera identifier; logged */
    int32_t faceNum;        /* Process: at least 1 (the caller's face count; otherwise unused) */
    int32_t mode;           /* capture mode; logged */
    int32_t tinyWidth;      /* Process: width of the caller's preview image, at least 1; logged */
    int32_t tinyHeight;     /* Process: its height, at least 1; logged */
    int32_t PhoneModeType;  /* not read */
    const char *timeStamp;  /* Process: optional (null: empty); NUL-terminated prefix of the frame's dump files */
    uint8_t ResizeMode;     /* Init: 1 selects resize mode for the handle's life, anything else normal mode */
    int32_t outWidth;       /* Process, resize mode: output width; outWidth / width must be 2 (integer quotient) */
    int32_t outHeight;      /* Process, resize mode: output height; outHeight / height must be 2 */
    int32_t outStride;      /* Process, resize mode: bytes per row of both output planes, at least outWidth;
                               the output's chroma plane starts outStride x outHeight bytes after its start */
    int32_t outSliceHeight; /* logged */
    vxa_ibuf *outImg;       /* Process: required; the output frame, pool memory */
    uint8_t skipLanczos;    /* Process, resize mode: nonzero: the output already holds the upscaled frame and
                               the library only blends the faces into it */
    uint8_t reserved[198];  /* not read */
} QuelonParam;
#pragma pack(pop)

/* The state of one camera session, made by QuelonInit; opaque to the caller. */
typedef struct QuelonHandle QuelonHandle;

/* Opens a session: checks the record, reads configPath/quelon_config.xml, loads the network model it names
 * and the GPU kernel file, and stores the new handle in *handle. Returns 0, RC_InvalidArgument (null handle
 * or param, wrong size) or RC_Error (no handle is made, *handle is untouched). A failure to load the model or
 * to start the GPU is logged only: Init still returns 0, and the faces of every frame then fail. */
QUELON_EXPORT int32_t QuelonInit(QuelonHandle **handle, const QuelonParam *param, size_t sizeOfParam);

/* Restores the faces of one frame into param->outImg (and, in resize mode, upscales the frame 2x into it).
 * Faces are chosen by size (at most 50, in the caller's order), then each may be skipped (turned too far,
 * too blurred) or fail on its own; a skipped face leaves its region untouched. The frame's result is the
 * result of the last face waited for: 0 when it was restored or skipped, RC_Error (RC_OutOfMemory for want
 * of memory) when it failed, even if earlier faces were restored; an earlier face that failed shows only in
 * the log. A frame without a chosen face returns RC_Error and leaves the output untouched. In resize mode a
 * failed upscaling fails the frame whatever its faces did, and no face is written into that output. A
 * refused record returns RC_InvalidArgument or RC_Error (see the result codes) and touches no image. */
QUELON_EXPORT int32_t QuelonProcess(QuelonHandle *handle, const QuelonParam *param, size_t sizeOfParam);

/* Waits for everything the handle started, releases it (GPU, model, pool blocks) and sets *handle to null.
 * Returns 0, or RC_NullPointer when handle or *handle is null. */
QUELON_EXPORT int32_t QuelonDestroy(QuelonHandle **handle);

/* The library exports one more symbol, the C++ function GetMySession() (mangled _Z12GetMySessionv): the
 * process's session of the task framework, which the framework's own tools may ask for. A camera pipeline
 * does not call it.
 *
 * The property "vendor.quelonalgo.bypass" (a system property; on a host from the file named by
 * QUELON_PROPERTIES) turns the library off: Init returns 0 without making a handle, Process returns 0 at once
 * (RC_Error for a resize-mode handle, whose output would stay empty), Destroy returns 0 (a handle made before
 * is still released). */

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout is fixed for existing callers: every size and offset is checked where this header is compiled. */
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

#undef QUELON_STATIC_ASSERT

#endif /* QUELON_QUELON_H */
