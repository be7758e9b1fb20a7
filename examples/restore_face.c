/* restore_face: restores one face of an NV12 frame with libquelon, as a camera pipeline calls it.
 *
 *   restore_face CONFIG_DIR WIDTH HEIGHT IN.nv12 OUT.nv12 X1,Y1,X2,Y2 LX,LY,RX,RY,NX,NY,MLX,MLY,MRX,MRY
 *
 * IN.nv12 and OUT.nv12 are compact NV12 (WIDTH x HEIGHT luma bytes, then HEIGHT / 2 rows of interleaved U and
 * V); the face is its box (left, top, right, bottom) and five landmarks (left eye, right eye, nose tip, left
 * and right mouth corners), in pixels. Normal mode: the output frame has the input's geometry and starts as
 * a copy of it. Exit status 0 when the frame was restored, 1 when the library failed, 2 for bad input. */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quelon/quelon.h>

#include "memfd_pool.h"

/* Big enough for the library's buffers on a 12-megapixel frame; only written pages cost memory. */
#define POOL_BYTES ((size_t)1 << 30)

/* A frame in pool memory, laid out as a camera delivers it: rows padded to 64 bytes, the chroma plane after
 * a luma plane of a multiple of 16 rows. */
typedef struct Frame {
    int32_t width, height, stride, sliceHeight;
    unsigned char *data;
    vxa_ibuf *ibuf;
} Frame;

static malloc_param_v1 g_frameParam = {0, 0};

static int FrameAlloc(Frame *f, int32_t width, int32_t height)
{
    vxa_algo_mem_allocator_t *pool = memfd_pool_allocator();
    f->width = width;
    f->height = height;
    f->stride = (width + 63) / 64 * 64;
    f->sliceHeight = (height + 15) / 16 * 16;
    const size_t bytes = (size_t)f->stride * (size_t)(f->sliceHeight + height / 2);
    f->data = pool->malloc(bytes, "frame", &g_frameParam);
    if (f->data == NULL) return -1;
    memset(f->data, 0, bytes);
    f->ibuf = pool->get_ibuf(f->data);
    return f->ibuf != NULL ? 0 : -1;
}

static void FrameFree(Frame *f)
{
    if (f->data != NULL) memfd_pool_allocator()->free(f->data, "frame", &g_frameParam);
    f->data = NULL;
}

/* Row r of the compact file: luma rows 0 .. height-1, then the chroma rows. */
static unsigned char *FrameRow(const Frame *f, int32_t r)
{
    const int32_t planeRow = r < f->height ? r : f->sliceHeight + (r - f->height);
    return f->data + (size_t)planeRow * (size_t)f->stride;
}

static int ReadNv12(const char *path, Frame *f)
{
    FILE *in = fopen(path, "rb");
    if (in == NULL) {
        fprintf(stderr, "restore_face: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    int ok = 1;
    for (int32_t r = 0; ok && r < f->height + f->height / 2; ++r) {
        ok = fread(FrameRow(f, r), 1, (size_t)f->width, in) == (size_t)f->width;
    }
    ok = ok && fgetc(in) == EOF;
    fclose(in);
    if (!ok) fprintf(stderr, "restore_face: %s is not a %d x %d NV12 frame\n", path, f->width, f->height);
    return ok ? 0 : -1;
}

static int WriteNv12(const char *path, const Frame *f)
{
    FILE *out = fopen(path, "wb");
    if (out == NULL) {
        fprintf(stderr, "restore_face: cannot create %s: %s\n", path, strerror(errno));
        return -1;
    }
    int ok = 1;
    for (int32_t r = 0; ok && r < f->height + f->height / 2; ++r) {
        ok = fwrite(FrameRow(f, r), 1, (size_t)f->width, out) == (size_t)f->width;
    }
    ok = fclose(out) == 0 && ok;
    if (!ok) fprintf(stderr, "restore_face: cannot write %s\n", path);
    return ok ? 0 : -1;
}

/* n comma-separated numbers, nothing else. */
static int ParseFloats(const char *text, float *v, int n)
{
    const char *p = text;
    for (int i = 0; i < n; ++i) {
        char *end = NULL;
        errno = 0;
        const float x = strtof(p, &end);
        if (end == p || errno != 0 || isnan(x)) return -1;
        v[i] = x;
        if (i + 1 < n && *end != ',') return -1;
        p = end + (i + 1 < n);
    }
    return *p == '\0' ? 0 : -1;
}

static int ParseSize(const char *text, int32_t *v)
{
    char *end = NULL;
    errno = 0;
    const long x = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || x < 2 || x > 16384 || x % 2 != 0) return -1;
    *v = (int32_t)x;
    return 0;
}

/* Init, one frame, Destroy: the three calls as a camera session makes them. */
static int Restore(const char *configDir, const Frame *in, const Frame *out, const float box[4], const float lm[10])
{
    QuelonFaceInfo face;
    memset(&face, 0, sizeof(face));
    face.ptLeftTop = (QuelonPoint){box[0], box[1]};
    face.ptRightBottom = (QuelonPoint){box[2], box[3]};
    face.faceLM.ptLeftEye = (QuelonPoint){lm[0], lm[1]};
    face.faceLM.ptRightEye = (QuelonPoint){lm[2], lm[3]};
    face.faceLM.ptNoseTip = (QuelonPoint){lm[4], lm[5]};
    face.faceLM.ptLeftMouth = (QuelonPoint){lm[6], lm[7]};
    face.faceLM.ptRightMouth = (QuelonPoint){lm[8], lm[9]};

    /* Zeroed first: every optional field then has its neutral value. */
    QuelonParam param;
    memset(&param, 0, sizeof(param));
    param.allocator = memfd_pool_allocator();
    param.configPath = configDir;
    param.width = in->width;
    param.height = in->height;
    param.stride = in->stride;
    param.sliceHeight = in->sliceHeight;
    param.zoomRatio = 1.0f;
    param.yuvImg = in->ibuf;
    param.imageType = 0;
    param.faceRects.faceNum = 1;
    param.faceRects.faces = &face;
    param.faceNum = 1;
    param.tinyWidth = in->width / 4 > 0 ? in->width / 4 : 1;
    param.tinyHeight = in->height / 4 > 0 ? in->height / 4 : 1;
    param.timeStamp = "restore_face_";
    param.ResizeMode = 0;
    param.outWidth = out->width;
    param.outHeight = out->height;
    param.outStride = out->stride;
    param.outSliceHeight = out->sliceHeight;
    param.outImg = out->ibuf;

    QuelonHandle *handle = NULL;
    int32_t rc = QuelonInit(&handle, &param, sizeof(param));
    if (rc != 0) {
        fprintf(stderr, "restore_face: QuelonInit returned 0x%08x\n", (unsigned)rc);
        return -1;
    }
    rc = QuelonProcess(handle, &param, sizeof(param));
    if (rc != 0) fprintf(stderr, "restore_face: QuelonProcess returned 0x%08x\n", (unsigned)rc);
    const int32_t destroyed = QuelonDestroy(&handle);
    if (destroyed != 0) fprintf(stderr, "restore_face: QuelonDestroy returned 0x%08x\n", (unsigned)destroyed);
    return rc == 0 && destroyed == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: restore_face CONFIG_DIR WIDTH HEIGHT IN.nv12 OUT.nv12 X1,Y1,X2,Y2 "
                        "LX,LY,RX,RY,NX,NY,MLX,MLY,MRX,MRY\n");
        return 2;
    }
    int32_t width = 0, height = 0;
    float box[4], lm[10];
    if (ParseSize(argv[2], &width) != 0 || ParseSize(argv[3], &height) != 0) {
        fprintf(stderr, "restore_face: WIDTH and HEIGHT are even numbers from 2 to 16384\n");
        return 2;
    }
    if (ParseFloats(argv[6], box, 4) != 0 || ParseFloats(argv[7], lm, 10) != 0) {
        fprintf(stderr, "restore_face: the box is 4 numbers and the landmarks 10, separated by commas\n");
        return 2;
    }
    if (memfd_pool_open(POOL_BYTES) != 0) {
        fprintf(stderr, "restore_face: cannot make the memory pool: %s\n", strerror(errno));
        return 1;
    }

    int status = 1;
    Frame in = {0}, out = {0};
    if (FrameAlloc(&in, width, height) != 0 || FrameAlloc(&out, width, height) != 0) {
        fprintf(stderr, "restore_face: the pool has no room for the frames\n");
    } else if (ReadNv12(argv[4], &in) != 0) {
        status = 2;
    } else {
        /* Normal mode writes only the restored faces: the rest of the output is the input. */
        memcpy(out.data, in.data, (size_t)in.stride * (size_t)(in.sliceHeight + height / 2));
        if (Restore(argv[1], &in, &out, box, lm) == 0 && WriteNv12(argv[5], &out) == 0) status = 0;
    }
    FrameFree(&in);
    FrameFree(&out);
    /* Every block the library took is back once its handle is destroyed. */
    const size_t leaked = memfd_pool_live_blocks();
    if (leaked != 0) {
        fprintf(stderr, "restore_face: %zu pool blocks were not given back\n", leaked);
        status = 1;
    }
    memfd_pool_close();
    if (status == 0) printf("restore_face: %s (%d x %d)\n", argv[5], width, height);
    return status;
}
