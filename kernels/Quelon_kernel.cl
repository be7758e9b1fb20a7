// GPU kernels of the face pipeline: RGBA homography warp and the NV12 plane upscaling.

// Destination pixel (x, y) maps through the 3x3 matrix m (destination to source, row-major) and is
// filtered bilinearly from the four source pixels around the mapped position, with pixels centred on
// integer coordinates and the last row and column repeated, as the CPU warp does. The four pixels are
// read unfiltered and blended here in the CPU warp's order; the sampler argument (linear, clamp to
// edge) describes the same filter. Destination pixels that map outside [0, maxX] x [0, maxY] are set to 0.
__kernel void homography_warp_rgb(__write_only image2d_t dst, __read_only image2d_t src, __global const float *m,
                                  sampler_t smp, float maxX, float maxY)
{
    (void)smp;
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= get_image_width(dst) || y >= get_image_height(dst)) return;
    const float fx = (float)x;
    const float fy = (float)y;
    const float w = m[6] * fx + m[7] * fy + m[8];
    float k = 1.0f / w;
    if (fabs(k) < 0.005f) k = 1.0f;
    const float sx = k * (m[0] * fx + m[1] * fy + m[2]);
    const float sy = k * (m[3] * fx + m[4] * fy + m[5]);
    float4 v = (float4)(0.0f);
    if (sx >= 0.0f && sx <= maxX && sy >= 0.0f && sy <= maxY) {
        const int x0 = (int)sx;
        const int y0 = (int)sy;
        const int x1 = min(x0 + 1, (int)maxX);
        const int y1 = min(y0 + 1, (int)maxY);
        const float ax = sx - (float)x0;
        const float ay = sy - (float)y0;
        const float4 p00 = read_imagef(src, (int2)(x0, y0));
        const float4 p01 = read_imagef(src, (int2)(x1, y0));
        const float4 p10 = read_imagef(src, (int2)(x0, y1));
        const float4 p11 = read_imagef(src, (int2)(x1, y1));
        const float4 top = (1.0f - ax) * p00 + ax * p01;
        const float4 bottom = (1.0f - ax) * p10 + ax * p11;
        v = top + ay * (bottom - top);
    }
    write_imagef(dst, (int2)(x, y), v);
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

// Weighted taps of one channel whose samples lie `step` bytes apart (edge path).
inline int4 EdgeSum(const Window *w, int offset, int srcW, int step)
{
    return w->k.s0123 * EdgeTaps(w->r0 + offset, w->ix, srcW, step) +
           w->k.s4567 * EdgeTaps(w->r1 + offset, w->ix, srcW, step) +
           w->k.s89ab * EdgeTaps(w->r2 + offset, w->ix, srcW, step) +
           w->k.scdef * EdgeTaps(w->r3 + offset, w->ix, srcW, step);
}

// Luma plane: samples one byte apart; edge samples are repeated beyond the plane.
__kernel void clCropAndResizeY(__global const uchar *src, __global uchar *dst, __global const short *table, int srcOff,
                               int dstOff, int srcW, int srcH, int srcPitch, int dstW, int dstH, int dstPitch,
                               int stepX, int stepY, int maxVal, int fillW, int fillH)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= fillW || y >= fillH || x >= dstW || y >= dstH) return;
    const Window w = SourceWindow(src + srcOff, table, x, y, srcH, srcPitch, stepX, stepY);
    int4 acc;
    if (w.ix >= 1 && w.ix + 2 < srcW) {
        const int o = w.ix - 1;
        acc = w.k.s0123 * convert_int4(vload4(0, w.r0 + o)) + w.k.s4567 * convert_int4(vload4(0, w.r1 + o)) +
              w.k.s89ab * convert_int4(vload4(0, w.r2 + o)) + w.k.scdef * convert_int4(vload4(0, w.r3 + o));
    } else {
        acc = EdgeSum(&w, 0, srcW, 1);
    }
    dst[dstOff + y * dstPitch + x] = (uchar)Normalise(acc, maxVal);
}

// Interleaved chroma plane: U and V of one pair are filtered separately; neighbours lie two bytes apart.
__kernel void clCropAndResizeUV(__global const uchar *src, __global uchar *dst, __global const short *table, int srcOff,
                                int dstOff, int srcW, int srcH, int srcPitch, int dstW, int dstH, int dstPitch,
                                int stepX, int stepY, int maxVal, int fillW, int fillH)
{
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= fillW || y >= fillH || x >= dstW || y >= dstH) return;
    const Window w = SourceWindow(src + srcOff, table, x, y, srcH, srcPitch, stepX, stepY);
    int4 u, v;
    if (w.ix >= 1 && w.ix + 2 < srcW) {
        const int o = 2 * (w.ix - 1);
        const int8 p0 = convert_int8(vload8(0, w.r0 + o)), p1 = convert_int8(vload8(0, w.r1 + o));
        const int8 p2 = convert_int8(vload8(0, w.r2 + o)), p3 = convert_int8(vload8(0, w.r3 + o));
        u = w.k.s0123 * p0.even + w.k.s4567 * p1.even + w.k.s89ab * p2.even + w.k.scdef * p3.even;
        v = w.k.s0123 * p0.odd + w.k.s4567 * p1.odd + w.k.s89ab * p2.odd + w.k.scdef * p3.odd;
    } else {
        u = EdgeSum(&w, 0, srcW, 2);
        v = EdgeSum(&w, 1, srcW, 2);
    }
    vstore2((uchar2)((uchar)Normalise(u, maxVal), (uchar)Normalise(v, maxVal)), 0, dst + dstOff + y * dstPitch + 2 * x);
}
