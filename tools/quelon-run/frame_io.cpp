// Photos and NV12 frames for quelon-run.
#include "frame_io.h"

#include <algorithm>
#include <cstring>
#include <opencv2/core/utility.hpp>

#include "atomic_file.h"

namespace qrun {

namespace {

// Red, green and blue of one NV12 sample, times 256, clamped to the 8-bit range: the frame's colour
// before the rounding that Nv12ToRgb does.
inline void Rgb256(int Y, int u, int v, int out[3])
{
    // The limit is 255 * 256 because the values stay in 1/256 steps. Clamping before
    // AddFrameChange subtracts two colours makes a channel that is saturated in both frames count
    // as unchanged.
    auto clamp = [](int c) { return std::min(std::max(c, 0), 255 * 256); };
    out[0] = clamp(256 * Y + 360 * v);
    out[1] = clamp(256 * Y - 88 * u - 183 * v);
    out[2] = clamp(256 * Y + 454 * u);
}

// First and one past the last index where the rows differ; first == last when equal.
void RowSpan(const uint8_t *a, const uint8_t *b, int n, int *first, int *last)
{
    // Eight bytes at a time from each end, then single bytes to the exact place. With n = 20 and
    // differences at 9 and 12, i goes 8, then 9; j stays at 20, then steps down to 13, giving 9
    // and 13.
    int i = 0;
    while (i + 8 <= n && std::memcmp(a + i, b + i, 8) == 0) i += 8;
    while (i < n && a[i] == b[i]) ++i;
    if (i == n) {
        *first = *last = 0;
        return;
    }
    // Some byte at or after i differs here, so the search from the end stops above i and the span
    // is never empty.
    int j = n;
    while (j - 8 >= i && std::memcmp(a + j - 8, b + j - 8, 8) == 0) j -= 8;
    while (j > i && a[j - 1] == b[j - 1]) --j;
    *first = i;
    *last = j;
}

// f(begin, end) over [0, n) in bands on OpenCV's threads: the whole-frame passes are memory-bound and
// scale with the cores.
template <typename F>
void InBands(int n, const F &f)
{
    if (n <= 0) return;
    // The call returns only when all bands are done, so f may capture the caller's locals by
    // reference. Bands run in no fixed order and must write to separate places. The last argument
    // asks for at most 64 stripes.
    cv::parallel_for_(
        cv::Range(0, n), [&](const cv::Range &r) { f(r.start, r.end); }, std::min(n, 64));
}

}  // namespace

// The two buffers must not overlap, as each band is a plain memcpy.
void CopyInBands(uint8_t *dst, const uint8_t *src, size_t bytes)
{
    constexpr size_t kBand = 1 << 20;
    // Rounded up so that the rest gets a band of its own: 3000000 bytes make 3 bands, the last of
    // 902848 bytes. Zero bytes make none.
    const int bands = static_cast<int>((bytes + kBand - 1) / kBand);
    InBands(bands, [&](int b0, int b1) {
        const size_t from = static_cast<size_t>(b0) * kBand, to = std::min(bytes, static_cast<size_t>(b1) * kBand);
        std::memcpy(dst + from, src + from, to - from);
    });
}

// Copies no pixels: the view points into the frame's planes and must not be used after they are
// gone.
Nv12View View(const campool::Nv12Frame &f) { return Nv12View{f.y(), f.uv(), f.width(), f.height(), f.stride()}; }

void RgbToNv12(const cv::Mat &rgb, const campool::Nv12Frame &f)
{
    // Bands count pairs of rows, not rows, so each chroma row is written by one thread only.
    InBands((rgb.rows + 1) / 2, [&](int p0, int p1) {
        for (int y = 2 * p0; y < std::min(2 * p1, rgb.rows); ++y) {
            const uint8_t *s = rgb.ptr<uint8_t>(y);
            uint8_t *yr = f.y() + static_cast<size_t>(y) * f.stride();
            for (int x = 0; x < rgb.cols; ++x) {
                int r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
                // The weights add up to 258, so white comes to 257 and needs the cap at 255.
                yr[x] = static_cast<uint8_t>(std::min((77 * r + 151 * g + 30 * b + 128) >> 8, 255));
            }
        }
        for (int y = 2 * p0; y < std::min(2 * p1, rgb.rows); y += 2) {
            const uint8_t *s = rgb.ptr<uint8_t>(y);
            uint8_t *c = f.uv() + static_cast<size_t>(y / 2) * f.stride();
            // Chroma comes from the top left pixel of each 2 x 2 block, without averaging. Pure
            // blue gives (128 * 255 + 128) >> 8 = 128, which plus 128 would wrap to 0 in a byte;
            // the cap at 127 makes it 255. The lowest sum gives -127, so no lower limit is needed.
            for (int x = 0; x < rgb.cols; x += 2) {
                int r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
                c[x] = static_cast<uint8_t>(std::min((-43 * r - 85 * g + 128 * b + 128) >> 8, 127) + 128);
                c[x + 1] = static_cast<uint8_t>(std::min((128 * r - 107 * g - 21 * b + 128) >> 8, 127) + 128);
            }
        }
    });
}

void GreyToNv12(const cv::Mat &grey, const campool::Nv12Frame &f)
{
    InBands((grey.rows + 1) / 2, [&](int p0, int p1) {
        for (int y = 2 * p0; y < std::min(2 * p1, grey.rows); ++y)
            std::memcpy(f.y() + static_cast<size_t>(y) * f.stride(), grey.ptr<uint8_t>(y), static_cast<size_t>(grey.cols));
        // Here y counts chroma rows, half as many as luma rows. 128 is zero chroma, so Nv12ToRgb
        // gives back red, green and blue equal to the luma.
        for (int y = p0; y < p1; ++y)
            std::memset(f.uv() + static_cast<size_t>(y) * f.stride(), 128, static_cast<size_t>(grey.cols));
    });
}

cv::Mat Nv12ToRgb(const campool::Nv12Frame &f)
{
    cv::Mat rgb(f.height(), f.width(), CV_8UC3);
    auto clamp = [](int v) { return static_cast<uint8_t>(std::min(std::max(v, 0), 255)); };
    // Bands of single rows suffice here: two bands may read the same chroma row, but each writes
    // its own rows of the result.
    InBands(f.height(), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uint8_t *yr = f.y() + static_cast<size_t>(y) * f.stride();
            const uint8_t *c = f.uv() + static_cast<size_t>(y / 2) * f.stride();
            uint8_t *d = rgb.ptr<uint8_t>(y);
            for (int x = 0; x < f.width(); ++x) {
                // Two neighbouring pixels share one chroma pair, U at the even byte and V after
                // it: x = 4 and x = 5 both read bytes 4 and 5.
                int Y = yr[x], u = c[x & ~1] - 128, v = c[(x & ~1) + 1] - 128;
                d[3 * x] = clamp((256 * Y + 360 * v + 128) >> 8);
                d[3 * x + 1] = clamp((256 * Y - 88 * u - 183 * v + 128) >> 8);
                d[3 * x + 2] = clamp((256 * Y + 454 * u + 128) >> 8);
            }
        }
    });
    return rgb;
}

// Both pictures must have the same width and height, as only those of a are read; the strides may
// differ.
std::vector<cv::Rect> ChangedRegions(const Nv12View &a, const Nv12View &b)
{
    // One chroma row and its two luma rows at a time, all pairs at once; then consecutive changed pairs
    // make one rectangle.
    const int w = a.width, pairs = (a.height + 1) / 2;
    std::vector<std::pair<int, int>> span(static_cast<size_t>(std::max(pairs, 0)));
    InBands(pairs, [&](int p0, int p1) {
        for (int p = p0; p < p1; ++p) {
            // An inverted span means no difference so far; it stays so when all rows of the pair
            // are equal, and the lo >= hi test below finds it.
            int lo = w, hi = 0;
            auto take = [&](const uint8_t *ra, const uint8_t *rb) {
                int f, l;
                RowSpan(ra, rb, w, &f, &l);
                if (f < l) {
                    lo = std::min(lo, f);
                    hi = std::max(hi, l);
                }
            };
            for (int r = 2 * p; r < std::min(2 * p + 2, a.height); ++r)
                take(a.y + static_cast<size_t>(r) * a.stride, b.y + static_cast<size_t>(r) * b.stride);
            // Chroma bytes lie at the same offsets as the luma columns they colour, so their span
            // can be joined with the luma spans directly.
            take(a.uv + static_cast<size_t>(p) * a.stride, b.uv + static_cast<size_t>(p) * b.stride);
            span[static_cast<size_t>(p)] = {lo, hi};
        }
    });
    std::vector<cv::Rect> rects;
    // y0 is the top of the open rectangle, or -1 when none is open.
    int x0 = 0, x1 = 0, y0 = -1;
    auto close = [&](int yEnd) {
        // The bottom is cut to the picture: with a height of 5 the last of three pairs ends at 6
        // and is cut to 5.
        if (y0 >= 0) rects.emplace_back(x0, y0, x1 - x0, std::min(yEnd, a.height) - y0);
        y0 = -1;
    };
    for (int p = 0; p < pairs; ++p) {
        int lo = span[static_cast<size_t>(p)].first, hi = span[static_cast<size_t>(p)].second;
        if (lo >= hi) {
            close(2 * p);
            continue;
        }
        // Widened to whole chroma pairs: a change in columns 5 to 8 arrives as 5 and 9 and becomes
        // 4 and 10.
        lo &= ~1;
        hi = std::min((hi + 1) & ~1, w);
        if (y0 < 0) {
            y0 = 2 * p;
            x0 = lo;
            x1 = hi;
        } else {
            // The rectangle takes the widest extent of its rows, so it may also hold pixels that
            // are equal in both pictures.
            x0 = std::min(x0, lo);
            x1 = std::max(x1, hi);
        }
    }
    // A run that reaches the last row has no unchanged pair after it to close it.
    close(2 * pairs);
    return rects;
}

// Stops at the first pixel with unequal colours; stepping by the channel count passes over an
// alpha value.
template <typename T>
bool ColoursEqual(const cv::Mat &m)
{
    const int ch = m.channels();
    for (int y = 0; y < m.rows; ++y) {
        const T *p = m.ptr<T>(y);
        for (int x = 0; x < m.cols; ++x, p += ch)
            if (p[0] != p[1] || p[1] != p[2]) return false;
    }
    return true;
}

bool ColoursAreGrey(const cv::Mat &pixels)
{
    // A one-channel picture answers false, although it has no colour: a caller has to handle it
    // apart.
    if (pixels.channels() < 3) return false;
    return pixels.depth() == CV_16U ? ColoursEqual<uint16_t>(pixels) : ColoursEqual<uint8_t>(pixels);
}

void AddFrameChange(cv::Mat *photo, const Nv12View &before, const Nv12View &after, const cv::Rect &rect, bool lumaOnly)
{
    // The cut is to the photo only, so both frames must cover the part of it that the rectangle
    // touches. An empty overlap has height 0 and does nothing.
    const cv::Rect r = rect & cv::Rect(0, 0, photo->cols, photo->rows);
    const int ch = photo->channels();
    // A 16-bit step is 1/257 of an 8-bit one (65535 / 255), hence the factor below: a change of
    // 256, one 8-bit step, adds 257 to a 16-bit photo and 1 to an 8-bit one.
    const bool deep = photo->depth() == CV_16U;
    InBands(r.height, [&](int b0, int b1) {
        for (int y = r.y + b0; y < r.y + b1; ++y) {
            const uint8_t *by = before.y + static_cast<size_t>(y) * before.stride;
            const uint8_t *ay = after.y + static_cast<size_t>(y) * after.stride;
            const uint8_t *bc = before.uv + static_cast<size_t>(y / 2) * before.stride;
            const uint8_t *ac = after.uv + static_cast<size_t>(y / 2) * after.stride;
            uint8_t *row8 = photo->ptr<uint8_t>(y);
            uint16_t *row16 = photo->ptr<uint16_t>(y);
            for (int x = r.x; x < r.x + r.width; ++x) {
                int d[3];
                if (lumaOnly) {
                    // Scaled by 256 to match the unit of Rgb256, so that the rounding below serves
                    // both cases.
                    d[0] = d[1] = d[2] = 256 * (ay[x] - by[x]);
                } else {
                    const int cx = x & ~1;
                    int cb[3], ca[3];
                    Rgb256(by[x], bc[cx] - 128, bc[cx + 1] - 128, cb);
                    Rgb256(ay[x], ac[cx] - 128, ac[cx + 1] - 128, ca);
                    for (int k = 0; k < 3; ++k) d[k] = ca[k] - cb[k];
                }
                const int n = ch == 1 ? 1 : 3;  // the alpha of RGBA stays
                for (int k = 0; k < n; ++k) {
                    if (d[k] == 0) continue;
                    const size_t i = static_cast<size_t>(x) * ch + k;
                    // The change is in 1/256 of an 8-bit step: halves round up, as the frame conversion does.
                    if (deep)
                        row16[i] =
                            static_cast<uint16_t>(std::min(std::max(row16[i] + ((d[k] * 257 + 128) >> 8), 0), 65535));
                    else
                        row8[i] = static_cast<uint8_t>(std::min(std::max(row8[i] + ((d[k] + 128) >> 8), 0), 255));
                }
            }
        }
    });
}

bool WriteNv12(const std::string &path, const campool::Nv12Frame &f, bool overwrite, std::string *error)
{
    AtomicFile out;
    if (!out.Open(path, overwrite, error)) return false;
    bool ok = true;
    for (int y = 0; y < f.height() && ok; ++y)
        ok = out.Write(f.y() + static_cast<size_t>(y) * f.stride(), static_cast<size_t>(f.width()));
    // One chroma row for every two luma rows, U and V interleaved and as wide as the luma: 640 x
    // 480 gives 307200 + 153600 bytes.
    for (int y = 0; y < (f.height() + 1) / 2 && ok; ++y)
        ok = out.Write(f.uv() + static_cast<size_t>(y) * f.stride(), static_cast<size_t>(f.width()));
    return out.Commit(error);
}

}  // namespace qrun
