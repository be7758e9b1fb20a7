// PNG for quelon-run. zlib deflates each band of filtered rows as raw deflate ended by a sync flush (the
// last band by the stream's end), so the bands joined make one zlib stream; their Adler-32 sums are
// combined. The filter of a row needs only the row above it, so every band filters on its own.
#include "png_codec.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <opencv2/core/utility.hpp>

namespace qrun {

namespace {

constexpr size_t kWindow = 32768;  // deflate's window: what a dictionary can give

void PutU32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The image's rows as PNG stores them: 16-bit samples big-endian.
class Rows {
public:
    explicit Rows(const cv::Mat &m) : m_(m), bytes_(static_cast<size_t>(m.cols) * m.elemSize()) {}
    size_t bytes() const { return bytes_; }
    const uint8_t *Row(int y, std::vector<uint8_t> *scratch) const
    {
        const uint8_t *p = m_.ptr<uint8_t>(y);
        if (m_.depth() != CV_16U) return p;
        scratch->resize(bytes_);
        const uint16_t *s = m_.ptr<uint16_t>(y);
        for (size_t i = 0; i < bytes_ / 2; ++i) {
            (*scratch)[2 * i] = static_cast<uint8_t>(s[i] >> 8);
            (*scratch)[2 * i + 1] = static_cast<uint8_t>(s[i]);
        }
        return scratch->data();
    }

private:
    const cv::Mat &m_;
    size_t bytes_;
};

inline uint8_t Paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// out: the filter type, then the n filtered bytes of cur (prev null on the first row: zeros above).
void FilterRow(PngFilter f, const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, uint8_t *out)
{
    out[0] = static_cast<uint8_t>(f);
    uint8_t *o = out + 1;
    switch (f) {
    case PngFilter::kNone: std::memcpy(o, cur, n); break;
    case PngFilter::kSub:
        for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
        break;
    case PngFilter::kUp:
        for (size_t i = 0; i < n; ++i) o[i] = static_cast<uint8_t>(cur[i] - (prev ? prev[i] : 0));
        break;
    case PngFilter::kAverage:
        for (size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? cur[i - bpp] : 0, up = prev ? prev[i] : 0;
            o[i] = static_cast<uint8_t>(cur[i] - ((left + up) >> 1));
        }
        break;
    case PngFilter::kPaeth:
        for (size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? cur[i - bpp] : 0, up = prev ? prev[i] : 0;
            const int upLeft = prev && i >= bpp ? prev[i - bpp] : 0;
            o[i] = static_cast<uint8_t>(cur[i] - Paeth(left, up, upLeft));
        }
        break;
    }
}

struct Band {
    int y0 = 0, y1 = 0;
    std::vector<uint8_t> chunk;  // the whole IDAT chunk: length, type, data, CRC
    uLong adler = 1;             // of the band's filtered bytes
    size_t raw = 0;              // their count
    bool ok = false;
};

// Filters and deflates one band into its IDAT chunk; the first carries the zlib header, the last the
// stream's end (its Adler-32 is added after the bands are joined).
void CompressBand(const Rows &rows, const PngSettings &s, size_t bpp, bool first, bool last, Band *band)
{
    const size_t rb = rows.bytes() + 1;
    // Rows above the band, filtered alike, give the dictionary.
    const int dictRows = static_cast<int>(std::min<size_t>(static_cast<size_t>(band->y0), (kWindow + rb - 1) / rb));
    const int from = band->y0 - dictRows;
    std::vector<uint8_t> buf(static_cast<size_t>(band->y1 - from) * rb);
    std::vector<uint8_t> scratchA, scratchB;
    const uint8_t *prev = from > 0 ? rows.Row(from - 1, &scratchA) : nullptr;
    for (int y = from; y < band->y1; ++y) {
        std::vector<uint8_t> &scratch = (y - from) % 2 == 0 ? scratchB : scratchA;
        const uint8_t *cur = rows.Row(y, &scratch);
        FilterRow(s.filter, cur, prev, rows.bytes(), bpp, buf.data() + static_cast<size_t>(y - from) * rb);
        prev = cur;
    }
    const size_t dictBytes = static_cast<size_t>(dictRows) * rb;
    const uint8_t *in = buf.data() + dictBytes;
    band->raw = buf.size() - dictBytes;
    band->adler = adler32(1L, in, static_cast<uInt>(band->raw));

    z_stream z;
    std::memset(&z, 0, sizeof(z));
    if (deflateInit2(&z, s.level, Z_DEFLATED, -15, 8, s.rle ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK) return;
    if (dictBytes > 0) {
        const size_t n = std::min(dictBytes, kWindow);
        deflateSetDictionary(&z, buf.data() + dictBytes - n, static_cast<uInt>(n));
    }
    const size_t head = first ? 2 : 0;
    const size_t bound = deflateBound(&z, static_cast<uLong>(band->raw)) + 16;
    band->chunk.resize(8 + head + bound + (last ? 4 : 0) + 4);
    uint8_t *data = band->chunk.data() + 8;
    if (first) {
        // CMF: deflate, 32 KiB window; FLG: the level's class, and the check that makes CMF.FLG a multiple of 31.
        const int cmf = 0x78, flevel = s.level <= 1 ? 0 : s.level <= 5 ? 1 : s.level == 6 ? 2 : 3;
        int flg = flevel << 6;
        flg += 31 - (cmf * 256 + flg) % 31;
        data[0] = static_cast<uint8_t>(cmf);
        data[1] = static_cast<uint8_t>(flg);
    }
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(band->raw);
    z.next_out = data + head;
    z.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const size_t written = bound - z.avail_out;
    const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    deflateEnd(&z);
    if (!done) return;
    // The stream's Adler-32 goes in when the bands are joined; its room is kept here.
    const size_t length = head + written + (last ? 4 : 0);
    band->chunk.resize(8 + length + 4);
    PutU32(band->chunk.data(), static_cast<uint32_t>(length));
    std::memcpy(band->chunk.data() + 4, "IDAT", 4);
    band->ok = true;
}

void AppendChunk(std::vector<uint8_t> *out, const char *type, const uint8_t *data, size_t n)
{
    const size_t at = out->size();
    out->resize(at + 12 + n);
    uint8_t *p = out->data() + at;
    PutU32(p, static_cast<uint32_t>(n));
    std::memcpy(p + 4, type, 4);
    if (n > 0) std::memcpy(p + 8, data, n);
    PutU32(p + 8 + n, static_cast<uint32_t>(crc32(0L, p + 4, static_cast<uInt>(n + 4))));
}

}  // namespace

namespace {

struct Reader {
    const uint8_t *data;
    size_t size, at;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t n)
{
    auto *r = static_cast<Reader *>(png_get_io_ptr(png));
    if (n > r->size - r->at) png_error(png, "the file ends inside a chunk");
    std::memcpy(out, r->data + r->at, n);
    r->at += n;
}

void OnPngError(png_structp png, png_const_charp msg)
{
    auto *why = static_cast<std::string *>(png_get_error_ptr(png));
    *why = msg;
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// The steps between which libpng may jump back: every object with a destructor lives in DecodePng.
bool ReadPng(png_structp png, png_infop info, Reader *reader, cv::Mat *out, std::vector<png_bytep> *rows)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, reader, ReadBytes);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    // The channels OpenCV's decoder gives, and the same transformations, but for the blue-first order.
    int channels = 1;
    if (colour == PNG_COLOR_TYPE_RGB || colour == PNG_COLOR_TYPE_PALETTE) {
        png_bytep trans = nullptr;
        int numTrans = 0;
        png_color_16p values = nullptr;
        png_get_tRNS(png, info, &trans, &numTrans, &values);
        channels = numTrans > 0 ? 4 : 3;
    } else if (colour == PNG_COLOR_TYPE_GRAY_ALPHA || colour == PNG_COLOR_TYPE_RGB_ALPHA) {
        channels = 4;
    }
    const int type = CV_MAKETYPE(depth == 16 ? CV_16U : CV_8U, channels);
    if (depth == 16) png_set_swap(png);
    if (channels < 4) png_set_strip_alpha(png);
    else png_set_tRNS_to_alpha(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && channels > 1) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->create(static_cast<int>(height), static_cast<int>(width), type);
    rows->resize(height);
    for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = out->ptr<uint8_t>(static_cast<int>(y));
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    return true;
}

uint32_t GetU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reverses the filter of one row in place (prev null on the first row); false for an unknown filter.
bool UnfilterRow(int filter, uint8_t *row, const uint8_t *prev, size_t n, size_t bpp)
{
    switch (filter) {
    case 0: return true;
    case 1:
        for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
        return true;
    case 2:
        if (prev != nullptr)
            for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        return true;
    case 3:
        for (size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0, up = prev != nullptr ? prev[i] : 0;
            row[i] = static_cast<uint8_t>(row[i] + ((left + up) >> 1));
        }
        return true;
    case 4:
        for (size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0, up = prev != nullptr ? prev[i] : 0;
            const int upLeft = prev != nullptr && i >= bpp ? prev[i - bpp] : 0;
            row[i] = static_cast<uint8_t>(row[i] + Paeth(left, up, upLeft));
        }
        return true;
    default: return false;
    }
}

// The common PNG of a photo, 8-bit grey, RGB or RGBA without transparency chunk, not interlaced, sound:
// inflated by libdeflate (a third faster than zlib) straight into the picture's rows, each preceded by
// its filter byte, and unfiltered in place. False for any other file, which libpng then reads (and
// refuses with its own reason when it is damaged).
bool DecodeCommonPng(const uint8_t *data, size_t size, cv::Mat *out)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return false;
    const uint8_t *ihdr = data + 8;
    if (GetU32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return false;
    if (GetU32(ihdr + 21) != libdeflate_crc32(0, ihdr + 4, 17)) return false;
    const uint32_t width = GetU32(ihdr + 8), height = GetU32(ihdr + 12);
    const int depth = ihdr[16], colour = ihdr[17];
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24) || depth != 8) return false;
    if ((colour != 0 && colour != 2 && colour != 6) || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) return false;
    const int channels = colour == 0 ? 1 : colour == 2 ? 3 : 4;
    // The image data: every IDAT, one run of them, each sound.
    std::vector<std::pair<const uint8_t *, size_t>> parts;
    size_t zlen = 0;
    bool idatDone = false, ended = false;
    for (size_t at = 8 + 25; at + 12 <= size;) {
        const size_t len = GetU32(data + at);
        const uint8_t *type = data + at + 4;
        if (len > 0x7fffffffu || len > size - at - 12) return false;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (idatDone || GetU32(data + at + 8 + len) != libdeflate_crc32(0, type, len + 4)) return false;
            parts.emplace_back(data + at + 8, len);
            zlen += len;
        } else {
            if (!parts.empty()) idatDone = true;
            if (std::memcmp(type, "IEND", 4) == 0) {
                ended = true;
                break;
            }
            // A critical chunk other than these, a palette or a transparency: libpng's to judge.
            if ((type[0] & 0x20) == 0 || std::memcmp(type, "tRNS", 4) == 0) return false;
        }
        at += 12 + len;
    }
    if (!ended || parts.empty()) return false;
    std::vector<uint8_t> joined;
    const uint8_t *z = parts[0].first;
    if (parts.size() > 1) {
        joined.resize(zlen);
        size_t o = 0;
        for (const auto &p : parts) {
            std::memcpy(joined.data() + o, p.first, p.second);
            o += p.second;
        }
        z = joined.data();
    }
    const size_t rb = static_cast<size_t>(width) * static_cast<size_t>(channels);
    cv::Mat rows(static_cast<int>(height), static_cast<int>(rb + 1), CV_8U);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (d == nullptr) return false;
    size_t got = 0;
    const libdeflate_result rc = libdeflate_zlib_decompress(d, z, zlen, rows.data, rows.total(), &got);
    libdeflate_free_decompressor(d);
    if (rc != LIBDEFLATE_SUCCESS || got != rows.total()) return false;
    for (int y = 0; y < rows.rows; ++y) {
        uint8_t *row = rows.ptr<uint8_t>(y);
        if (!UnfilterRow(row[0], row + 1, y > 0 ? rows.ptr<uint8_t>(y - 1) + 1 : nullptr, rb, static_cast<size_t>(channels)))
            return false;
    }
    // The picture is the rows without their filter bytes: a view that keeps the buffer.
    *out = rows.colRange(1, static_cast<int>(rb + 1)).reshape(channels);
    return true;
}

}  // namespace

bool DecodePng(const uint8_t *data, size_t size, cv::Mat *out, std::string *error)
{
    if (DecodeCommonPng(data, size, out)) return true;
    std::string why = "not a PNG file";
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, OnPngError, OnPngWarning);
    if (png == nullptr) {
        *error = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    Reader reader{data, size, 0};
    std::vector<png_bytep> rows;
    const bool ok = info != nullptr && ReadPng(png, info, &reader, out, &rows);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (!ok) {
        out->release();
        *error = why;
    }
    return ok;
}

bool EncodePng(const cv::Mat &image, const PngSettings &settings, std::vector<uint8_t> *out, std::string *error)
{
    const int ch = image.channels();
    if ((image.depth() != CV_8U && image.depth() != CV_16U) || (ch != 1 && ch != 3 && ch != 4) || image.empty()) {
        *error = "PNG takes 8- or 16-bit grey, RGB or RGBA";
        return false;
    }
    if (settings.level < 0 || settings.level > 9) {
        *error = "zlib levels go from 0 to 9";
        return false;
    }
    const Rows rows(image);
    const size_t bpp = image.elemSize();
    const int perBand = static_cast<int>(std::max<size_t>(1, settings.bandBytes / (rows.bytes() + 1)));
    std::vector<Band> bands;
    for (int y = 0; y < image.rows; y += perBand) {
        Band b;
        b.y0 = y;
        b.y1 = std::min(image.rows, y + perBand);
        bands.push_back(std::move(b));
    }
    const int n = static_cast<int>(bands.size());
    auto work = [&](int i) {
        CompressBand(rows, settings, bpp, i == 0, i == n - 1, &bands[static_cast<size_t>(i)]);
    };
    if (settings.parallel && n > 1) {
        cv::parallel_for_(
            cv::Range(0, n),
            [&](const cv::Range &r) {
                for (int i = r.start; i < r.end; ++i) work(i);
            },
            n);
    } else {
        for (int i = 0; i < n; ++i) work(i);
    }
    uLong adler = 1;
    size_t total = 8 + 25 + 12;
    for (const Band &b : bands) {
        if (!b.ok) {
            *error = "zlib could not compress the rows";
            return false;
        }
        adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.raw));
        total += b.chunk.size();
    }
    // The stream's Adler-32 closes the last band; then each chunk's CRC over its type and data.
    Band &lastBand = bands.back();
    PutU32(lastBand.chunk.data() + lastBand.chunk.size() - 8, static_cast<uint32_t>(adler));
    auto crc = [&](int i) {
        Band &b = bands[static_cast<size_t>(i)];
        const size_t len = b.chunk.size() - 12;
        PutU32(b.chunk.data() + 8 + len, static_cast<uint32_t>(crc32(0L, b.chunk.data() + 4, static_cast<uInt>(len + 4))));
    };
    if (settings.parallel && n > 1) {
        cv::parallel_for_(cv::Range(0, n), [&](const cv::Range &r) {
            for (int i = r.start; i < r.end; ++i) crc(i);
        });
    } else {
        for (int i = 0; i < n; ++i) crc(i);
    }

    out->clear();
    // Room for the metadata that may go in after IHDR without moving the file to new memory.
    out->reserve(total + (1 << 16));
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out->insert(out->end(), kSignature, kSignature + 8);
    uint8_t ihdr[13];
    PutU32(ihdr, static_cast<uint32_t>(image.cols));
    PutU32(ihdr + 4, static_cast<uint32_t>(image.rows));
    ihdr[8] = image.depth() == CV_16U ? 16 : 8;
    ihdr[9] = ch == 1 ? 0 : ch == 3 ? 2 : 6;  // grey, RGB, RGBA
    ihdr[10] = ihdr[11] = ihdr[12] = 0;       // deflate, adaptive filtering, not interlaced
    AppendChunk(out, "IHDR", ihdr, sizeof(ihdr));
    for (const Band &b : bands) out->insert(out->end(), b.chunk.begin(), b.chunk.end());
    AppendChunk(out, "IEND", nullptr, 0);
    return true;
}

}  // namespace qrun
