// GPU kernels of the face pipeline: RGBA homography warp and the NV12 plane upscaling.

// Source position of destination pixel (x, y) through the 3x3 matrix m (destination to source, row-major), as
// the CPU warp maps it.
inline float2 WarpPoint(__global const float *m, int x, int y)
{
    const float fx = (float)x;
    const float fy = (float)y;
    const float w = m[6] * fx + m[7] * fy + m[8];
    float k = 1.0f / w;
    if (fabs(k) < 0.005f) k = 1.0f;
    return (float2)(k * (m[0] * fx + m[1] * fy + m[2]), k * (m[3] * fx + m[4] * fy + m[5]));
}

// Destination pixels of one warp work item, side by side in a row; the host sizes the launch by it.
#define WARP_ITEM_X 8

#if defined(__x86_64__) || defined(__aarch64__)
// On CPU devices every image read is a call that costs as much as the rest of a pixel's work. A group whose
// block of destination pixels an affine warp maps into a source area of fewer pixels than its pixels would read
// one by one (four each; taken as three, for the staging's own cost) reads that area once into local memory
// (at most WARP_TILE_TEXELS pixels); GPUs read through their texture caches instead.
#define WARP_TILE_TEXELS 1024
#define WARP_TILE_READS_PER_PIXEL 3
#endif

// The bilinear filter of one pixel from its four source pixels, in the CPU warp's order.
inline float4 Bilinear(float4 p00, float4 p01, float4 p10, float4 p11, float ax, float ay)
{
    const float4 top = (1.0f - ax) * p00 + ax * p01;
    const float4 bottom = (1.0f - ax) * p10 + ax * p11;
    return top + ay * (bottom - top);
}

#ifdef WARP_TILE_TEXELS
// An affine warp's item on a CPU device, which runs the items of a group one after another on one core: the
// eight positions are formed side by side in vectors, each lane with the operations the one-pixel path uses
// for it (w and so k are exactly 1 for an affine matrix), and a row of eight pixels whose sources all lie in
// the staged tile is read from it without a test per pixel. Only the filter and the write remain per pixel.
inline void WarpItemAffine(__write_only image2d_t dst, __read_only image2d_t src, __global const float *m, float maxX,
                           float maxY, int xb, int y, int width, __local const float4 *tile, bool useTile, int tx0,
                           int ty0, int tx1, int ty1, int tw)
{
    const float8 fx = (float8)((float)xb) + (float8)(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    const float8 fy = (float8)((float)y);
    const float8 sx = clamp(m[0] * fx + m[1] * fy + m[2], 0.0f, maxX);
    const float8 sy = clamp(m[3] * fx + m[4] * fy + m[5], 0.0f, maxY);
    const int8 x0 = clamp(convert_int8(sx), 0, (int)maxX);
    const int8 y0 = clamp(convert_int8(sy), 0, (int)maxY);
    const int8 x1 = min(x0 + 1, (int)maxX);
    const int8 y1 = min(y0 + 1, (int)maxY);
    const float8 axv = sx - convert_float8(x0);
    const float8 ayv = sy - convert_float8(y0);
    const float ax[8] = {axv.s0, axv.s1, axv.s2, axv.s3, axv.s4, axv.s5, axv.s6, axv.s7};
    const float ay[8] = {ayv.s0, ayv.s1, ayv.s2, ayv.s3, ayv.s4, ayv.s5, ayv.s6, ayv.s7};
    const int n = min(WARP_ITEM_X, width - xb);
    if (useTile && n == WARP_ITEM_X && all((x0 >= tx0) & (x1 <= tx1) & (y0 >= ty0) & (y1 <= ty1))) {
        const int8 ov = (y0 - ty0) * tw + (x0 - tx0), dxv = x1 - x0, dyv = (y1 - y0) * tw;
        const int o[8] = {ov.s0, ov.s1, ov.s2, ov.s3, ov.s4, ov.s5, ov.s6, ov.s7};
        const int dx[8] = {dxv.s0, dxv.s1, dxv.s2, dxv.s3, dxv.s4, dxv.s5, dxv.s6, dxv.s7};
        const int dy[8] = {dyv.s0, dyv.s1, dyv.s2, dyv.s3, dyv.s4, dyv.s5, dyv.s6, dyv.s7};
        for (int i = 0; i < WARP_ITEM_X; ++i) {
            const int k = o[i];
            write_imagef(dst, (int2)(xb + i, y),
                         Bilinear(tile[k], tile[k + dx[i]], tile[k + dy[i]], tile[k + dy[i] + dx[i]], ax[i], ay[i]));
        }
        return;
    }
    const int x0a[8] = {x0.s0, x0.s1, x0.s2, x0.s3, x0.s4, x0.s5, x0.s6, x0.s7};
    const int y0a[8] = {y0.s0, y0.s1, y0.s2, y0.s3, y0.s4, y0.s5, y0.s6, y0.s7};
    const int x1a[8] = {x1.s0, x1.s1, x1.s2, x1.s3, x1.s4, x1.s5, x1.s6, x1.s7};
    const int y1a[8] = {y1.s0, y1.s1, y1.s2, y1.s3, y1.s4, y1.s5, y1.s6, y1.s7};
    for (int i = 0; i < n; ++i) {
        const int a = x0a[i], b = y0a[i], c = x1a[i], d = y1a[i];
        float4 p00, p01, p10, p11;
        if (useTile && a >= tx0 && c <= tx1 && b >= ty0 && d <= ty1) {
            const int o = (b - ty0) * tw + (a - tx0), dx = c - a, dy = (d - b) * tw;
            p00 = tile[o];
            p01 = tile[o + dx];
            p10 = tile[o + dy];
            p11 = tile[o + dy + dx];
        } else {
            p00 = read_imagef(src, (int2)(a, b));
            p01 = read_imagef(src, (int2)(c, b));
            p10 = read_imagef(src, (int2)(a, d));
            p11 = read_imagef(src, (int2)(c, d));
        }
        write_imagef(dst, (int2)(xb + i, y), Bilinear(p00, p01, p10, p11, ax[i], ay[i]));
    }
}
#endif

// Destination pixel (x, y) is filtered bilinearly from the four source pixels around its mapped position, with
// pixels centred on integer coordinates and the last row and column repeated, as the CPU warp does. The four
// pixels are read unfiltered and blended here in the CPU warp's order; the sampler argument (linear, clamp to
// edge) describes the same filter. A destination pixel that maps outside [0, maxX] x [0, maxY] takes the value at
// the nearest position inside (the edge repeated): a face warped into the network frame then carries no black band
// where the frame reaches past the face crop, which the network would smear into the restored face's edge.
__kernel void homography_warp_rgb(__write_only image2d_t dst, __read_only image2d_t src, __global const float *m,
                                  sampler_t smp, float maxX, float maxY)
{
    (void)smp;
#ifdef WARP_TILE_TEXELS
    __local float4 tile[WARP_TILE_TEXELS];
    // The block's source area: an affine map takes the block's corners to the corners of a parallelogram whose
    // bounding box, one pixel wider on each side, holds every pixel's four source pixels.
    int tx0 = 0, ty0 = 0, tx1 = -1, ty1 = -1;
    const int bw = (int)get_local_size(0) * WARP_ITEM_X, bh = (int)get_local_size(1);
    if (m[6] == 0.0f && m[7] == 0.0f && m[8] == 1.0f) {
        // The group's first item, global offset included (the host may warp a part of the destination only).
        // Formed from group values alone, so that the compiler sees it is the same for every item of the group:
        // the barrier below is in a branch that must be.
        const int gx = (int)get_group_id(0) * (int)get_local_size(0) + (int)get_global_offset(0);
        const float x0 = (float)(gx * WARP_ITEM_X);
        const float y0 = (float)((int)get_group_id(1) * bh + (int)get_global_offset(1));
        const float x1 = x0 + (float)(bw - 1), y1 = y0 + (float)(bh - 1);
        const float lox = fmin(m[0] * x0, m[0] * x1) + fmin(m[1] * y0, m[1] * y1) + m[2];
        const float hix = fmax(m[0] * x0, m[0] * x1) + fmax(m[1] * y0, m[1] * y1) + m[2];
        const float loy = fmin(m[3] * x0, m[3] * x1) + fmin(m[4] * y0, m[4] * y1) + m[5];
        const float hiy = fmax(m[3] * x0, m[3] * x1) + fmax(m[4] * y0, m[4] * y1) + m[5];
        if (hix >= 0.0f && hiy >= 0.0f && lox <= maxX && loy <= maxY) {
            tx0 = (int)clamp(floor(lox) - 1.0f, 0.0f, maxX);
            ty0 = (int)clamp(floor(loy) - 1.0f, 0.0f, maxY);
            tx1 = (int)clamp(floor(hix) + 2.0f, 0.0f, maxX);
            ty1 = (int)clamp(floor(hiy) + 2.0f, 0.0f, maxY);
        }
    }
    const int tw = tx1 - tx0 + 1, th = ty1 - ty0 + 1;
    const bool useTile = tw > 0 && th > 0 && tw * th <= min(WARP_TILE_TEXELS, WARP_TILE_READS_PER_PIXEL * bw * bh);
    if (useTile) {
        const int n = (int)(get_local_size(0) * get_local_size(1));
        for (int i = (int)(get_local_id(1) * get_local_size(0) + get_local_id(0)); i < tw * th; i += n)
            tile[i] = read_imagef(src, (int2)(tx0 + i % tw, ty0 + i / tw));
        barrier(CLK_LOCAL_MEM_FENCE);
    }
#endif
    const int y = get_global_id(1);
    const int width = get_image_width(dst);
    if (y >= get_image_height(dst)) return;
#ifdef WARP_TILE_TEXELS
    if (m[6] == 0.0f && m[7] == 0.0f && m[8] == 1.0f) {
        WarpItemAffine(dst, src, m, maxX, maxY, (int)get_global_id(0) * WARP_ITEM_X, y, width, tile, useTile, tx0, ty0,
                       tx1, ty1, tw);
        return;
    }
#endif
    for (int i = 0; i < WARP_ITEM_X; ++i) {
        const int x = (int)get_global_id(0) * WARP_ITEM_X + i;
        if (x >= width) break;
        const float2 s = WarpPoint(m, x, y);
        // Clamped into the source; the integer positions are clamped as well, so that no value the fast-math
        // build may give a NaN position reads outside the image.
        const float sx = clamp(s.x, 0.0f, maxX);
        const float sy = clamp(s.y, 0.0f, maxY);
        const int x0 = clamp((int)sx, 0, (int)maxX);
        const int y0 = clamp((int)sy, 0, (int)maxY);
        const int x1 = min(x0 + 1, (int)maxX);
        const int y1 = min(y0 + 1, (int)maxY);
        const float ax = sx - (float)x0;
        const float ay = sy - (float)y0;
        float4 p00, p01, p10, p11;
#ifdef WARP_TILE_TEXELS
        if (useTile && x0 >= tx0 && x1 <= tx1 && y0 >= ty0 && y1 <= ty1) {
            const int o = (y0 - ty0) * tw + (x0 - tx0), dx = x1 - x0, dy = (y1 - y0) * tw;
            p00 = tile[o];
            p01 = tile[o + dx];
            p10 = tile[o + dy];
            p11 = tile[o + dy + dx];
        } else
#endif
        {
            p00 = read_imagef(src, (int2)(x0, y0));
            p01 = read_imagef(src, (int2)(x1, y0));
            p10 = read_imagef(src, (int2)(x0, y1));
            p11 = read_imagef(src, (int2)(x1, y1));
        }
        write_imagef(dst, (int2)(x, y), Bilinear(p00, p01, p10, p11, ax, ay));
    }
}

// Source position of output sample i in eighths of a source sample: the output sample's centre mapped
// into the source (Q20 step), rounded to the nearest eighth. Biased by 16 samples so that the shifts only
// ever see non-negative values.
inline long SourceEighths(int i, int step)
{
    const long bias = 16L << 20;
    const long pos = (long)i * step + (step >> 1) - (1 << 19) + bias;
    return ((pos + (1 << 16)) >> 17) - (16L << 3);
}

#define ROUND_BIAS (2048 + (1 << 20))

// Weighted sum of a 4x4 neighbourhood, normalised to Q12 with rounding (the bias keeps the shift on
// non-negative values) and limited to 0 ... maxVal.
inline int Normalise(int4 acc, int maxVal)
{
    const int sum = acc.x + acc.y + acc.z + acc.w;
    return clamp(((sum + ROUND_BIAS) >> 12) - (1 << 8), 0, maxVal);
}

// Four taps of one row at byte distance `step`, with the plane's edge samples repeated.
inline int4 EdgeTaps(__global const uchar *row, int ix, int w, int step)
{
    return (int4)(row[clamp(ix - 1, 0, w - 1) * step], row[clamp(ix, 0, w - 1) * step],
                  row[clamp(ix + 1, 0, w - 1) * step], row[clamp(ix + 2, 0, w - 1) * step]);
}

// Source neighbourhood of output sample (x, y): the four row starts and the phase record.
typedef struct {
    __global const uchar *r0, *r1, *r2, *r3;
    int ix;
    int16 k;
} Window;

inline Window SourceWindow(__global const uchar *plane, __global const short *table, int x, int y, int srcH,
                           int srcPitch, int stepX, int stepY)
{
    const long ex = SourceEighths(x, stepX);
    const long ey = SourceEighths(y, stepY);
    const int iy = (int)(ey >> 3);
    Window win;
    win.ix = (int)(ex >> 3);
    win.k = convert_int16(vload16(0, table + ((int)(ey & 7) * 8 + (int)(ex & 7)) * 17));
    win.r0 = plane + clamp(iy - 1, 0, srcH - 1) * srcPitch;
    win.r1 = plane + clamp(iy, 0, srcH - 1) * srcPitch;
    win.r2 = plane + clamp(iy + 1, 0, srcH - 1) * srcPitch;
    win.r3 = plane + clamp(iy + 2, 0, srcH - 1) * srcPitch;
    return win;
}

// Weighted taps of one channel whose samples lie `step` bytes apart, edge samples repeated.
inline int4 EdgeSum(const Window *w, int offset, int srcW, int step)
{
    return w->k.s0123 * EdgeTaps(w->r0 + offset, w->ix, srcW, step) +
           w->k.s4567 * EdgeTaps(w->r1 + offset, w->ix, srcW, step) +
           w->k.s89ab * EdgeTaps(w->r2 + offset, w->ix, srcW, step) +
           w->k.scdef * EdgeTaps(w->r3 + offset, w->ix, srcW, step);
}

// One output sample through its own window: any step, one channel `offset` bytes into a sample of `step` bytes.
inline uchar PlainSample(__global const uchar *plane, __global const short *table, int x, int y, int srcW, int srcH,
                         int srcPitch, int stepX, int stepY, int maxVal, int offset, int step)
{
    const Window w = SourceWindow(plane, table, x, y, srcH, srcPitch, stepX, stepY);
    return (uchar)Normalise(EdgeSum(&w, offset, srcW, step), maxVal);
}

// Work of one item of the resize kernels: RESIZE_ITEM_BYTES output bytes of a row (32 luma samples or 16 chroma
// pairs) in each of RESIZE_ITEM_ROWS rows. The host sizes the launch by these two numbers.
#define RESIZE_ITEM_BYTES 32
#define RESIZE_ITEM_ROWS 4

// The exact 2x upscale (both steps 0.5 in Q20) has four phase records only: output row 2m takes vertical phase
// 6/8 over source rows m-2 ... m+1, row 2m+1 phase 2/8 over rows m-1 ... m+2; along a row, output 2n takes
// phase 6/8 over samples n-2 ... n+1 and output 2n+1 phase 2/8 over n-1 ... n+2. An item sums 16 even and 16 odd
// outputs per row as float vectors: every product and partial sum is an integer below 2^24 in magnitude, so the
// float sums equal the integer sums of the plain path bit for bit, whatever order they are added in.
#define HALF_STEP (1 << 19)

#if defined(__x86_64__) || defined(__aarch64__)
// CPU devices split vload16 into 4-byte loads; an unaligned vector type gives one 16-byte load.
typedef uchar16 __attribute__((aligned(1))) uchar16_unaligned;
#define LOAD16_GLOBAL(p) (*(__global const uchar16_unaligned *)(p))
#define LOAD16_PRIVATE(p) (*(const uchar16_unaligned *)(p))
#else
#define LOAD16_GLOBAL(p) vload16(0, (p))
#define LOAD16_PRIVATE(p) vload16(0, (p))
#endif

inline uchar16 Normalise16(float16 acc, int maxVal)
{
    return convert_uchar16(clamp(((convert_int16(acc) + ROUND_BIAS) >> 12) - (1 << 8), 0, maxVal));
}

// Adds source row s of the item (its five tap vectors start at p, neighbours d bytes apart) to the output rows
// it feeds: output row r uses item source rows r/2 + r%2 ... r/2 + r%2 + 3.
#define ADD_SOURCE_ROW(LOAD16, p, d, s)                                                                            \
    {                                                                                                              \
        const float16 v0 = convert_float16(LOAD16(p)), v1 = convert_float16(LOAD16((p) + (d)));                   \
        const float16 v2 = convert_float16(LOAD16((p) + 2 * (d))), v3 = convert_float16(LOAD16((p) + 3 * (d)));   \
        const float16 v4 = convert_float16(LOAD16((p) + 4 * (d)));                                                 \
        _Pragma("unroll") for (int r = 0; r < RESIZE_ITEM_ROWS; ++r)                                               \
        {                                                                                                          \
            const int i = (s) - (r >> 1) - (r & 1);                                                                \
            if (i >= 0 && i < 4) {                                                                                 \
                const int ph = r & 1;                                                                              \
                even[r] += ke[ph][i][0] * v0 + ke[ph][i][1] * v1 + ke[ph][i][2] * v2 + ke[ph][i][3] * v3;          \
                odd[r] += ko[ph][i][0] * v1 + ko[ph][i][1] * v2 + ko[ph][i][2] * v3 + ko[ph][i][3] * v4;           \
            }                                                                                                      \
        }                                                                                                          \
    }

// Weighted sums of an item's rows. Item source row s is plane row m0 - 2 + s (clamped); its first tap is sample
// `first`, samples `d` bytes apart. `staged` items reach past the plane's sides: their rows are first copied
// with the edge samples repeated.
inline void Sum2x(__global const uchar *plane, __global const short *table, int srcW, int srcH, int pitch, int m0,
                  int first, int d, bool staged, float16 *even, float16 *odd)
{
    float ke[2][4][4], ko[2][4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            ke[0][i][j] = (float)table[(6 * 8 + 6) * 17 + i * 4 + j];
            ko[0][i][j] = (float)table[(6 * 8 + 2) * 17 + i * 4 + j];
            ke[1][i][j] = (float)table[(2 * 8 + 6) * 17 + i * 4 + j];
            ko[1][i][j] = (float)table[(2 * 8 + 2) * 17 + i * 4 + j];
        }
    for (int r = 0; r < RESIZE_ITEM_ROWS; ++r) even[r] = odd[r] = 0.0f;
    _Pragma("unroll") for (int s = 0; s < RESIZE_ITEM_ROWS / 2 + 4; ++s)
    {
        __global const uchar *row = plane + clamp(m0 - 2 + s, 0, srcH - 1) * pitch;
        if (!staged) {
            ADD_SOURCE_ROW(LOAD16_GLOBAL, row + d * first, d, s);
        } else {
            uchar copy[32];
            for (int c = 0; c < 32; ++c) copy[c] = row[clamp(first + c / d, 0, srcW - 1) * d + c % d];
            ADD_SOURCE_ROW(LOAD16_PRIVATE, copy, d, s);
        }
    }
}

// One 2x item of either plane at output sample (x0, y0); output samples are d bytes, the plane w x h samples.
inline void Resize2x(__global const uchar *plane, __global uchar *out, __global const short *table, int srcW, int srcH,
                     int srcPitch, int dstPitch, int maxVal, int w, int h, int x0, int y0, int d)
{
    const int first = x0 / 2 - 2;  // first tap of output x0; the item's taps span 20 samples
    const bool staged = first < 0 || first + 20 > srcW;
    float16 even[RESIZE_ITEM_ROWS], odd[RESIZE_ITEM_ROWS];
    Sum2x(plane, table, srcW, srcH, srcPitch, y0 / 2, first, d, staged, even, odd);
    const int bytes = min(RESIZE_ITEM_BYTES, (w - x0) * d);
    _Pragma("unroll") for (int r = 0; r < RESIZE_ITEM_ROWS; ++r)
    {
        if (y0 + r >= h) break;
        const uchar16 e = Normalise16(even[r], maxVal), o = Normalise16(odd[r], maxVal);
        uchar16 lo, hi;
        if (d == 1) {
            lo = (uchar16)(e.s0, o.s0, e.s1, o.s1, e.s2, o.s2, e.s3, o.s3, e.s4, o.s4, e.s5, o.s5, e.s6, o.s6, e.s7, o.s7);
            hi = (uchar16)(e.s8, o.s8, e.s9, o.s9, e.sa, o.sa, e.sb, o.sb, e.sc, o.sc, e.sd, o.sd, e.se, o.se, e.sf, o.sf);
        } else {
            lo = (uchar16)(e.s0, e.s1, o.s0, o.s1, e.s2, e.s3, o.s2, o.s3, e.s4, e.s5, o.s4, o.s5, e.s6, e.s7, o.s6, o.s7);
            hi = (uchar16)(e.s8, e.s9, o.s8, o.s9, e.sa, e.sb, o.sa, o.sb, e.sc, e.sd, o.sc, o.sd, e.se, e.sf, o.se, o.sf);
        }
        __global uchar *q = out + (y0 + r) * dstPitch + x0 * d;
        if (bytes == RESIZE_ITEM_BYTES) {
            vstore16(lo, 0, q);
            vstore16(hi, 0, q + 16);
        } else {
            uchar all[RESIZE_ITEM_BYTES];
            vstore16(lo, 0, all);
            vstore16(hi, 0, all + 16);
            for (int c = 0; c < bytes; ++c) q[c] = all[c];
        }
    }
}

// Luma plane: samples one byte apart; edge samples are repeated beyond the plane.
__kernel void clCropAndResizeY(__global const uchar *src, __global uchar *dst, __global const short *table, int srcOff,
                               int dstOff, int srcW, int srcH, int srcPitch, int dstW, int dstH, int dstPitch,
                               int stepX, int stepY, int maxVal, int fillW, int fillH)
{
    const int x0 = get_global_id(0) * RESIZE_ITEM_BYTES;
    const int y0 = get_global_id(1) * RESIZE_ITEM_ROWS;
    const int w = min(fillW, dstW), h = min(fillH, dstH);
    if (x0 >= w || y0 >= h) return;
    __global const uchar *plane = src + srcOff;
    __global uchar *out = dst + dstOff;
    if (stepX == HALF_STEP && stepY == HALF_STEP) {
        Resize2x(plane, out, table, srcW, srcH, srcPitch, dstPitch, maxVal, w, h, x0, y0, 1);
        return;
    }
    for (int y = y0; y < min(y0 + RESIZE_ITEM_ROWS, h); ++y)
        for (int x = x0; x < min(x0 + RESIZE_ITEM_BYTES, w); ++x)
            out[y * dstPitch + x] = PlainSample(plane, table, x, y, srcW, srcH, srcPitch, stepX, stepY, maxVal, 0, 1);
}

// Interleaved chroma plane: U and V of one pair are filtered separately; neighbours lie two bytes apart.
__kernel void clCropAndResizeUV(__global const uchar *src, __global uchar *dst, __global const short *table, int srcOff,
                                int dstOff, int srcW, int srcH, int srcPitch, int dstW, int dstH, int dstPitch,
                                int stepX, int stepY, int maxVal, int fillW, int fillH)
{
    const int x0 = get_global_id(0) * (RESIZE_ITEM_BYTES / 2);
    const int y0 = get_global_id(1) * RESIZE_ITEM_ROWS;
    const int w = min(fillW, dstW), h = min(fillH, dstH);
    if (x0 >= w || y0 >= h) return;
    __global const uchar *plane = src + srcOff;
    __global uchar *out = dst + dstOff;
    if (stepX == HALF_STEP && stepY == HALF_STEP) {
        Resize2x(plane, out, table, srcW, srcH, srcPitch, dstPitch, maxVal, w, h, x0, y0, 2);
        return;
    }
    for (int y = y0; y < min(y0 + RESIZE_ITEM_ROWS, h); ++y)
        for (int x = x0; x < min(x0 + RESIZE_ITEM_BYTES / 2, w); ++x)
            vstore2((uchar2)(PlainSample(plane, table, x, y, srcW, srcH, srcPitch, stepX, stepY, maxVal, 0, 2),
                             PlainSample(plane, table, x, y, srcW, srcH, srcPitch, stepX, stepY, maxVal, 1, 2)),
                    0, out + y * dstPitch + 2 * x);
}
