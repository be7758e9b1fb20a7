// JPEG through libjpeg. The error manager jumps back on a fatal error and collects the warnings, so
// that a truncated or corrupt file is told apart from a sound one.
#include "jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/utility.hpp>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace qrun {

namespace {

// The example tables of the JPEG standard (its annex K), in natural order: what libjpeg scales by quality.
const uint16_t kStdLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Same natural order as kStdLuma, so one index names the same coefficient in both tables and in a
// JQUANT_TBL's quantval.
const uint16_t kStdChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// libjpeg hands the callbacks a jpeg_error_mgr pointer, which they cast back to ErrorManager; that
// works because pub is the first member, so it has to stay first. The object lives in the frame
// that owns the libjpeg struct, so message and warned outlast the jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    // Valid while the function that called setjmp on it is still running; each of the three
    // ...Into functions sets it before its first libjpeg call.
    std::jmp_buf jump;
    std::vector<std::string> *warnings = nullptr;
    bool stopAtWarning = false;
    bool warned = false;  // the jump back was for a warning
    std::string message;
};

std::string MessageOf(j_common_ptr cinfo)
{
    char buf[JMSG_LENGTH_MAX] = {0};
    (*cinfo->err->format_message)(cinfo, buf);
    return buf;
}

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// the error's code and parameters are still in cinfo.
void OnError(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    err->message = MessageOf(cinfo);
    std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level)
{
    // Warnings come with level -1, trace messages with 0 and above.
    if (level >= 0) return;  // trace messages
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    err->pub.num_warnings++;
    // A corrupt file can raise a warning for block after block, so the texts stop at eight;
    // num_warnings goes on counting. With a null list the warnings are counted but not kept.
    if (err->warnings != nullptr && err->warnings->size() < 8) err->warnings->push_back(MessageOf(cinfo));
    if (err->stopAtWarning) {
        // The rest of a damaged photo is not worth decoding: a lying header can ask for a gigabyte.
        err->warned = true;
        err->message = MessageOf(cinfo);
        std::longjmp(err->jump, 1);
    }
}

// jpeg_std_error fills in the whole table, format_message included, so the two overrides must come
// after it.
void InitErrors(ErrorManager *err)
{
    jpeg_std_error(&err->pub);
    err->pub.error_exit = OnError;
    err->pub.emit_message = OnMessage;
}

// Needs a header already read by jpeg_read_header. It reports nothing through the error manager,
// so it cannot cause a jump.
void FillInfo(const jpeg_decompress_struct &c, JpegInfo *info)
{
    info->width = static_cast<int>(c.image_width);
    info->height = static_cast<int>(c.image_height);
    info->components = c.num_components;
    info->cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    if (c.num_components >= 1 && c.comp_info != nullptr) {
        // Component 0 is the luma of a colour file. Its factors describe the subsampling as long
        // as the chroma factors are 1, as they are in the files EncodeInto writes.
        info->hSamp = c.comp_info[0].h_samp_factor;
        info->vSamp = c.comp_info[0].v_samp_factor;
    }
    // A file whose table slot 0 is empty gets quality 0, which lies outside the estimate's 1 to
    // 100 and so means unknown.
    const JQUANT_TBL *luma = c.quant_tbl_ptrs[0];
    const JQUANT_TBL *chroma = c.num_components >= 3 ? c.quant_tbl_ptrs[1] : nullptr;
    info->quality = luma != nullptr ? EstimateJpegQuality(luma->quantval, chroma ? chroma->quantval : nullptr) : 0;
}

// The decoding steps, apart from the objects that a jump back must not skip.
bool ReadHeaderInto(jpeg_decompress_struct *c, ErrorManager *err, const uint8_t *data, size_t size, JpegInfo *info)
{
    // The direct call returns 0 and goes on; a longjmp from a callback arrives here again with 1.
    // The caller destroys c in both cases.
    if (setjmp(err->jump)) return false;
    // The source keeps a pointer into data and copies nothing, so data must stay valid until
    // decoding ends. An empty buffer is already an error here, hence setjmp first.
    jpeg_mem_src(c, data, static_cast<unsigned long>(size));
    jpeg_read_header(c, TRUE);
    FillInfo(*c, info);
    return true;
}

bool DecodeInto(jpeg_decompress_struct *c, ErrorManager *err, const uint8_t *data, size_t size, cv::Mat *out)
{
    if (setjmp(err->jump)) return false;
    jpeg_mem_src(c, data, static_cast<unsigned long>(size));
    jpeg_read_header(c, TRUE);
    // This return is not a jump, so the reason is set by hand for DecodeJpeg to pass on.
    if (c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK) {
        err->message = "CMYK JPEG";
        return false;
    }
    const bool grey = c->num_components == 1;
    // The output colour space must be set between jpeg_read_header, which fills in a default, and
    // jpeg_start_decompress, which fixes the conversion.
    c->out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(c);
    out->create(static_cast<int>(c->output_height), static_cast<int>(c->output_width), grey ? CV_8UC1 : CV_8UC3);
    // jpeg_read_scanlines advances output_scanline, which ends the loop. Rows go straight into
    // out, so after a jump out holds the rows decoded so far.
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = out->ptr<uint8_t>(static_cast<int>(c->output_scanline));
        jpeg_read_scanlines(c, &row, 1);
    }
    // Reads on to the end-of-image marker, so warnings about the tail of the file can still arrive
    // here.
    jpeg_finish_decompress(c);
    return true;
}

// Owns the buffer that jpeg_mem_dest allocates with malloc, hence free and not delete. It is
// declared in EncodeWhole, outside the frame that the jump cuts short, so its destructor runs.
// libjpeg stores the final buf and size when compression finishes.
struct Destination {
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    ~Destination() { std::free(buf); }
};

bool EncodeInto(jpeg_compress_struct *c, ErrorManager *err, const cv::Mat &image, int quality, int hSamp, int vSamp,
                unsigned restartInterval, Destination *dst)
{
    if (setjmp(err->jump)) return false;
    jpeg_mem_dest(c, &dst->buf, &dst->size);
    c->image_width = static_cast<JDIMENSION>(image.cols);
    c->image_height = static_cast<JDIMENSION>(image.rows);
    const bool grey = image.channels() == 1;
    c->input_components = grey ? 1 : 3;
    c->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Derives its settings from in_color_space and input_components, so both come first. It also
    // resets the sampling factors and the restart interval, so those are set afterwards.
    jpeg_set_defaults(c);
    // TRUE keeps the table entries within 255, as baseline JPEG needs; FindScan relies on the SOF0
    // marker that follows from it.
    jpeg_set_quality(c, quality, TRUE);
    // The chroma components keep the default factor 1, so luma factors 2, 2 halve chroma both
    // ways. Grey keeps its single 8 x 8 block per MCU.
    if (!grey) {
        c->comp_info[0].h_samp_factor = hSamp;
        c->comp_info[0].v_samp_factor = vSamp;
    }
    c->restart_interval = restartInterval;
    // TRUE writes all tables into the file, so every band is a complete JPEG and the first band's
    // headers can serve the joined one.
    jpeg_start_compress(c, TRUE);
    while (c->next_scanline < c->image_height) {
        // libjpeg's row type is not const, though the compressor only reads the row. Fetching each
        // row by its number allows for padding between the rows of image.
        JSAMPROW row = const_cast<uint8_t *>(image.ptr<uint8_t>(static_cast<int>(c->next_scanline)));
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return true;
}

// One libjpeg encoding into bytes; false with libjpeg's reason.
bool EncodeWhole(const cv::Mat &image, int quality, int hSamp, int vSamp, unsigned restartInterval,
                 std::vector<uint8_t> *out, std::string *error)
{
    jpeg_compress_struct c;
    ErrorManager err;
    InitErrors(&err);
    c.err = &err.pub;
    jpeg_create_compress(&c);
    Destination dst;
    const bool ok = EncodeInto(&c, &err, image, quality, hSamp, vSamp, restartInterval, &dst);
    jpeg_destroy_compress(&c);
    if (!ok) {
        *error = err.message;
        return false;
    }
    // dst still owns its buffer and frees it on return, so the bytes are copied out.
    out->assign(dst.buf, dst.buf + dst.size);
    return true;
}

// Where the entropy-coded data of a baseline file from libjpeg starts (after its SOS segment), and where
// its SOF0 segment is; false when the markers are not laid out so.
bool FindScan(const std::vector<uint8_t> &j, size_t *scan, size_t *sof)
{
    // Skips the two-byte start-of-image marker. That also means no segment can start at 0, so sof
    // 0 can stand for not found.
    size_t p = 2;
    *sof = 0;
    while (p + 4 <= j.size() && j[p] == 0xFF) {
        const uint8_t marker = j[p + 1];
        // The length is big-endian and counts its own two bytes but not the marker. FF E0 00 10 at
        // p = 2 gives len 16, so the next segment is at 2 + 2 + 16 = 20.
        const size_t len = static_cast<size_t>(j[p + 2]) << 8 | j[p + 3];
        if (marker == 0xC0) *sof = p;
        if (marker == 0xDA) {
            *scan = p + 2 + len;
            // The closing FF D9 is checked because EncodeJpeg cuts the last two bytes off each
            // band.
            return *sof != 0 && *scan + 2 <= j.size() && j[j.size() - 2] == 0xFF && j[j.size() - 1] == 0xD9;
        }
        p += 2 + len;
    }
    return false;
}

}  // namespace

// An MCU is 8 rows high for grey or vSamp 1, else 16, so a band is 8 * 8 or 8 * 16 rows.
unsigned JpegBandRows(const cv::Mat &image, int vSamp) { return image.channels() == 1 || vSamp == 1 ? 64 : 128; }

// A partial MCU at the right edge counts as a whole one. A 4000 pixel wide colour picture with
// factors 2, 2 has (4000 + 15) / 16 = 250 MCUs a row and 128 / 16 = 8 rows of them: 2000.
unsigned JpegRestartInterval(const cv::Mat &image, int hSamp, int vSamp)
{
    const unsigned mcuWidth = image.channels() == 1 || hSamp == 1 ? 8 : 16;
    const unsigned mcuRows = JpegBandRows(image, vSamp) / (image.channels() == 1 || vSamp == 1 ? 8 : 16);
    return (static_cast<unsigned>(image.cols) + mcuWidth - 1) / mcuWidth * mcuRows;
}


// Builds libjpeg's tables for each quality and keeps the one with the smallest sum of absolute
// differences. The strict comparison going down from 100 gives a tie to the higher quality.
int EstimateJpegQuality(const uint16_t luma[64], const uint16_t *chroma)
{
    int best = 0;
    long bestErr = -1;
    for (int q = 100; q >= 1; --q) {
        // Quality 50 gives scale 100, the tables as they are; 25 gives 200 and 95 gives 10. At 95
        // the first luma entry becomes (16 * 10 + 50) / 100 = 2. At 100 the scale is 0 and the
        // lower clamp makes every entry 1.
        const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
        long e = 0;
        for (int i = 0; i < 64; ++i) {
            const long l = std::min(std::max((kStdLuma[i] * scale + 50) / 100, 1L), 255L);
            e += std::labs(l - luma[i]);
            if (chroma != nullptr) {
                const long c = std::min(std::max((kStdChroma[i] * scale + 50) / 100, 1L), 255L);
                e += std::labs(c - chroma[i]);
            }
        }
        if (bestErr < 0 || e < bestErr) {
            bestErr = e;
            best = q;
        }
    }
    return best;
}

// info is written only on success. Warnings are neither collected nor a reason to fail.
bool ReadJpegHeader(const uint8_t *data, size_t size, JpegInfo *info, std::string *error)
{
    jpeg_decompress_struct c;
    ErrorManager err;
    InitErrors(&err);
    c.err = &err.pub;
    jpeg_create_decompress(&c);
    const bool ok = ReadHeaderInto(&c, &err, data, size, info);
    jpeg_destroy_decompress(&c);
    if (!ok) *error = err.message;
    return ok;
}

bool DecodeJpeg(const uint8_t *data, size_t size, bool stopAtWarning, cv::Mat *out, std::vector<std::string> *warnings,
                std::string *error)
{
    jpeg_decompress_struct c;
    ErrorManager err;
    InitErrors(&err);
    err.warnings = warnings;
    err.stopAtWarning = stopAtWarning;
    c.err = &err.pub;
    jpeg_create_decompress(&c);
    const bool ok = DecodeInto(&c, &err, data, size, out);
    jpeg_destroy_decompress(&c);
    // Stopped by the first warning: the result is true with out incomplete, or empty if the
    // warning came before out was created. OnMessage stored the text in warnings before it jumped.
    if (!ok && err.warned) return true;  // the warning tells the caller
    if (!ok) {
        *error = err.message;
        // Drops the rows decoded before the error, so a failed call leaves no partial picture.
        out->release();
    }
    return ok;
}

bool EncodeJpeg(const cv::Mat &image, int quality, int hSamp, int vSamp, std::vector<uint8_t> *out, std::string *error,
                bool parallel)
{
    if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3)) {
        *error = "JPEG takes 8-bit RGB or grey";
        return false;
    }
    quality = std::min(std::max(quality, 1), 100);
    // Anything but 1 is taken as 2, so the interval and the encoder work from the same factors.
    hSamp = hSamp == 1 ? 1 : 2;
    vSamp = vSamp == 1 ? 1 : 2;
    // A restart marker after every band of MCU rows resets what the entropy coding carries from one MCU to
    // the next (the DC predictions, the bit buffer): each band is then encoded as a picture of its own with
    // the same tables and the bands' scans are joined between restart markers. The coefficients, and so the
    // decoded pixels, are those of a file without markers.
    const unsigned interval = JpegRestartInterval(image, hSamp, vSamp);
    const int bandRows = static_cast<int>(JpegBandRows(image, vSamp));
    // The restart interval is a 16-bit field. With 8 pixel MCUs a width of 65529 needs 8192 * 8 =
    // 65536, so such a picture goes to libjpeg whole and without markers.
    if (interval > 65535) return EncodeWhole(image, quality, hSamp, vSamp, 0, out, error);
    // Rounded up: 3000 rows in bands of 128 give 24, the last one with 3000 - 23 * 128 = 56 rows.
    // The other bands end on an MCU boundary, so padding occurs only at the bottom of the picture.
    const int n = (image.rows + bandRows - 1) / bandRows;
    std::vector<std::vector<uint8_t>> bands(static_cast<size_t>(n));
    std::vector<std::string> errors(static_cast<size_t>(n));
    // char and not bool: vector<bool> packs its elements into shared bytes, which threads must not
    // write at the same time.
    std::vector<char> ok(static_cast<size_t>(n), 0);
    // Writes only to the elements of index i. out and error are left alone until all bands are
    // done.
    auto work = [&](int i) {
        const int y0 = i * bandRows, y1 = std::min(image.rows, y0 + bandRows);
        const cv::Mat band = image.rowRange(y0, y1);
        const size_t k = static_cast<size_t>(i);
        // A band holds at most interval MCUs, so libjpeg puts no marker inside it, but the headers
        // do announce the interval that the joined file needs.
        ok[k] = EncodeWhole(band, quality, hSamp, vSamp, interval, &bands[k], &errors[k]) ? 1 : 0;
    };
    if (parallel && n > 1) {
        // Asking for n stripes lets the bands be handed out one by one.
        cv::parallel_for_(cv::Range(0, n), [&](const cv::Range &r) {
            for (int i = r.start; i < r.end; ++i) work(i);
        }, n);
    } else {
        for (int i = 0; i < n; ++i) work(i);
    }
    std::vector<size_t> scan(static_cast<size_t>(n));
    size_t total = 0;
    for (size_t k = 0; k < bands.size(); ++k) {
        size_t sof = 0;
        // The first failed band in picture order supplies the error, whichever thread finished
        // first. out may hold headers by then, so it counts only when the result is true.
        if (!ok[k]) {
            *error = errors[k];
            return false;
        }
        if (!FindScan(bands[k], &scan[k], &sof)) {
            *error = "libjpeg wrote markers in an unexpected order";
            return false;
        }
        // In SOF0 the height follows marker, length and precision (2 + 2 + 1 bytes), high byte
        // first. 3000 rows are stored as 0B B8 over the first band's own height.
        if (k == 0) {
            // The first band's headers, with the whole picture's height.
            out->assign(bands[0].begin(), bands[0].begin() + static_cast<long>(scan[0]));
            (*out)[sof + 5] = static_cast<uint8_t>(image.rows >> 8);
            (*out)[sof + 6] = static_cast<uint8_t>(image.rows);
        }
        total += bands[k].size() - scan[k];
    }
    // total still includes each band's end marker, so this is slightly more than needed and the
    // inserts do not reallocate.
    out->reserve(out->size() + total + 2 * bands.size());
    for (size_t k = 0; k < bands.size(); ++k) {
        if (k > 0) {
            out->push_back(0xFF);
            // Restart markers run from D0 to D7 and wrap: before band 1 comes D0, before band 8
            // D7, before band 9 D0 again.
            out->push_back(static_cast<uint8_t>(0xD0 + (k - 1) % 8));
        }
        // The scan without its end-of-image marker.
        out->insert(out->end(), bands[k].begin() + static_cast<long>(scan[k]), bands[k].end() - 2);
    }
    out->push_back(0xFF);
    out->push_back(0xD9);
    return true;
}

bool EncodeJpegWhole(const cv::Mat &image, int quality, int hSamp, int vSamp, unsigned restartInterval,
                     std::vector<uint8_t> *out, std::string *error)
{
    // EncodeWhole checks and clamps nothing itself, so the rules of EncodeJpeg are repeated here.
    // restartInterval is passed on as given.
    if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3)) {
        *error = "JPEG takes 8-bit RGB or grey";
        return false;
    }
    return EncodeWhole(image, std::min(std::max(quality, 1), 100), hSamp == 1 ? 1 : 2, vSamp == 1 ? 1 : 2,
                       restartInterval, out, error);
}

}  // namespace qrun
