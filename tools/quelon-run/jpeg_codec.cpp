// JPEG through libjpeg. The error manager jumps back on a fatal error and collects the warnings, so
// that a truncated or corrupt file is told apart from a sound one.
#include "jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace qrun {

namespace {

// The example tables of the JPEG standard (its annex K), in natural order: what libjpeg scales by quality.
const uint16_t kStdLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint16_t kStdChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

struct ErrorManager {
    jpeg_error_mgr pub;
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

void OnError(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    err->message = MessageOf(cinfo);
    std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0) return;  // trace messages
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    err->pub.num_warnings++;
    if (err->warnings != nullptr && err->warnings->size() < 8) err->warnings->push_back(MessageOf(cinfo));
    if (err->stopAtWarning) {
        // The rest of a damaged photo is not worth decoding: a lying header can ask for a gigabyte.
        err->warned = true;
        err->message = MessageOf(cinfo);
        std::longjmp(err->jump, 1);
    }
}

void InitErrors(ErrorManager *err)
{
    jpeg_std_error(&err->pub);
    err->pub.error_exit = OnError;
    err->pub.emit_message = OnMessage;
}

void FillInfo(const jpeg_decompress_struct &c, JpegInfo *info)
{
    info->width = static_cast<int>(c.image_width);
    info->height = static_cast<int>(c.image_height);
    info->components = c.num_components;
    info->cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
    if (c.num_components >= 1 && c.comp_info != nullptr) {
        info->hSamp = c.comp_info[0].h_samp_factor;
        info->vSamp = c.comp_info[0].v_samp_factor;
    }
    const JQUANT_TBL *luma = c.quant_tbl_ptrs[0];
    const JQUANT_TBL *chroma = c.num_components >= 3 ? c.quant_tbl_ptrs[1] : nullptr;
    info->quality = luma != nullptr ? EstimateJpegQuality(luma->quantval, chroma ? chroma->quantval : nullptr) : 0;
}

// The decoding steps, apart from the objects that a jump back must not skip.
bool ReadHeaderInto(jpeg_decompress_struct *c, ErrorManager *err, const uint8_t *data, size_t size, JpegInfo *info)
{
    if (setjmp(err->jump)) return false;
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
    if (c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK) {
        err->message = "CMYK JPEG";
        return false;
    }
    const bool grey = c->num_components == 1;
    c->out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(c);
    out->create(static_cast<int>(c->output_height), static_cast<int>(c->output_width), grey ? CV_8UC1 : CV_8UC3);
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = out->ptr<uint8_t>(static_cast<int>(c->output_scanline));
        jpeg_read_scanlines(c, &row, 1);
    }
    jpeg_finish_decompress(c);
    return true;
}

struct Destination {
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    ~Destination() { std::free(buf); }
};

bool EncodeInto(jpeg_compress_struct *c, ErrorManager *err, const cv::Mat &image, int quality, int hSamp, int vSamp,
                Destination *dst)
{
    if (setjmp(err->jump)) return false;
    jpeg_mem_dest(c, &dst->buf, &dst->size);
    c->image_width = static_cast<JDIMENSION>(image.cols);
    c->image_height = static_cast<JDIMENSION>(image.rows);
    const bool grey = image.channels() == 1;
    c->input_components = grey ? 1 : 3;
    c->in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    if (!grey) {
        c->comp_info[0].h_samp_factor = hSamp;
        c->comp_info[0].v_samp_factor = vSamp;
    }
    jpeg_start_compress(c, TRUE);
    while (c->next_scanline < c->image_height) {
        JSAMPROW row = const_cast<uint8_t *>(image.ptr<uint8_t>(static_cast<int>(c->next_scanline)));
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return true;
}

}  // namespace

int EstimateJpegQuality(const uint16_t luma[64], const uint16_t *chroma)
{
    int best = 0;
    long bestErr = -1;
    for (int q = 100; q >= 1; --q) {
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
    if (!ok && err.warned) return true;  // the warning tells the caller
    if (!ok) {
        *error = err.message;
        out->release();
    }
    return ok;
}

bool EncodeJpeg(const cv::Mat &image, int quality, int hSamp, int vSamp, std::vector<uint8_t> *out, std::string *error)
{
    if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3)) {
        *error = "JPEG takes 8-bit RGB or grey";
        return false;
    }
    jpeg_compress_struct c;
    ErrorManager err;
    InitErrors(&err);
    c.err = &err.pub;
    jpeg_create_compress(&c);
    Destination dst;
    const bool ok = EncodeInto(&c, &err, image, std::min(std::max(quality, 1), 100), hSamp == 1 ? 1 : 2,
                               vSamp == 1 ? 1 : 2, &dst);
    jpeg_destroy_compress(&c);
    if (!ok) {
        *error = err.message;
        return false;
    }
    out->assign(dst.buf, dst.buf + dst.size);
    return true;
}

}  // namespace qrun
