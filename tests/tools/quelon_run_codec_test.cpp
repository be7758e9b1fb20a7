// quelon-run's codecs: its PNG decoder gives what OpenCV's gives (in RGB order) for every kind of PNG; the
// PNG of bands compressed apart decodes to the picture with every filter, depth and channel count,
// whatever the bands; the JPEG of bands joined between restart markers is libjpeg's own file with that
// restart interval and decodes to the pixels of one without markers.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "jpeg_codec.h"
#include "png_codec.h"

namespace {

// Smooth colour with noise on it and a flat patch: runs for the run-length coding, and texture.
cv::Mat Picture(int w, int h, int type, uint64_t seed)
{
    // The work is done in float with the wanted channel count, and only the last step goes to 8 or
    // 16 bits. The same size, type and seed give the same picture.
    cv::Mat f(h, w, CV_MAKETYPE(CV_32F, CV_MAT_CN(type)));
    cv::RNG rng(seed);
    rng.fill(f, cv::RNG::UNIFORM, 0, 1);
    cv::GaussianBlur(f, f, cv::Size(0, 0), 3);
    cv::Mat noise(f.size(), f.type());
    rng.fill(noise, cv::RNG::NORMAL, 0, 0.02);
    f = f + noise;
    // Set after the noise, so the patch stays perfectly flat. At a width or height below 3 the
    // rectangle is empty and nothing is set.
    f(cv::Rect(0, 0, w / 3, h / 3)).setTo(cv::Scalar::all(0.5));
    cv::Mat m;
    const double scale = CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255;
    // Noise can push values outside 0 to 1. Stretching the range back makes the conversion use the
    // full sample range without cutting off peaks.
    cv::normalize(f, f, 0, 1, cv::NORM_MINMAX);
    f.convertTo(m, type, scale);
    return m;
}

// What OpenCV's decoder gives for PNG samples in PNG's channel order.
cv::Mat InDecoderOrder(const cv::Mat &m)
{
    cv::Mat out;
    if (m.channels() == 3) cv::cvtColor(m, out, cv::COLOR_RGB2BGR);
    else if (m.channels() == 4) cv::cvtColor(m, out, cv::COLOR_RGBA2BGRA);
    else out = m;
    return out;
}

// A PNG of the kind libpng writes from raw rows: colour type, bit depth, a palette and transparency.
struct PngKind {
    const char *name;
    int colour, depth;
    bool interlaced = false;
    int paletteSize = 0;    // entries, for a palette
    int transparent = -1;   // palette entries with alpha below 255, or a grey or RGB colour that is transparent
};

// Returns the file, or an empty vector if libpng fails. The generator is seeded from colour type
// and bit depth, so a kind always gives the same bytes at a given size.
std::vector<uint8_t> WriteKind(const PngKind &k, int w, int h)
{
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const int channels = k.colour == PNG_COLOR_TYPE_RGB ? 3 : k.colour == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : k.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    // Rows are packed and rounded up to whole bytes: 37 pixels of 1 bit take (37 + 7) / 8 = 5
    // bytes, 37 of 4 bits take 19.
    const size_t rowBytes = (static_cast<size_t>(w) * channels * k.depth + 7) / 8;
    std::vector<uint8_t> raw(rowBytes * static_cast<size_t>(h));
    cv::RNG rng(static_cast<uint64_t>(k.colour * 100 + k.depth));
    for (auto &b : raw) b = static_cast<uint8_t>(rng.uniform(0, 256));
    // Some pixels of the transparent colour.
    std::vector<png_bytep> rows(static_cast<size_t>(h));
    // The pointers stay valid because raw is never resized afterwards; the palette step rewrites
    // its bytes in place.
    for (int y = 0; y < h; ++y) rows[static_cast<size_t>(y)] = raw.data() + static_cast<size_t>(y) * rowBytes;
    // No error handler was given at creation, so libpng reports a failure by jumping back to here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // libpng hands over the file in pieces, and each is appended to out; nothing needs flushing in
    // memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto *o = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    // The header has to be set first, since the palette and transparency are interpreted by its
    // colour type and depth.
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), k.depth, k.colour,
                 k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(static_cast<size_t>(k.paletteSize));
    // The products wrap at 256: entry 7 has red 259 - 256 = 3. As 37 is odd, no two entries share
    // a red value, so a wrong index shows up as a wrong colour.
    for (int i = 0; i < k.paletteSize; ++i)
        palette[static_cast<size_t>(i)] = {static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11),
                                           static_cast<png_byte>(i * 5)};
    if (k.paletteSize > 0) png_set_PLTE(png, info, palette.data(), k.paletteSize);
    std::vector<png_byte> alphas;
    png_color_16 colour{};
    if (k.transparent >= 0 && k.colour == PNG_COLOR_TYPE_PALETTE) {
        // Alphas wrap too: 0, 60, 120, 180, 240, 44 and so on. They are all even, so none is 255,
        // and each listed entry really is transparent to some degree. Entries past the list are
        // opaque by the PNG standard.
        for (int i = 0; i < k.transparent; ++i) alphas.push_back(static_cast<png_byte>(i * 60));
        png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
    } else if (k.transparent >= 0) {
        // All fields get the same value, so one assignment serves grey, where libpng reads gray,
        // and RGB, where it reads the other three.
        colour.gray = colour.red = colour.green = colour.blue = static_cast<png_uint_16>(k.transparent);
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    png_write_info(png, info);
    // Random bytes could point past the end of the palette, so palette images get fresh indices
    // before the rows are written.
    if (k.colour == PNG_COLOR_TYPE_PALETTE) {
        // Indices within the palette.
        const int per = 8 / k.depth;
        for (auto &b : raw) {
            uint8_t v = 0;
            // Packs several indices into a byte with the leftmost pixel in the high bits: at 4
            // bits, indices 3 and 10 give 0x3A. At 8 bits the next line replaces the result with a
            // single index.
            for (int i = 0; i < per; ++i) v = static_cast<uint8_t>(v << k.depth | (rng.uniform(0, k.paletteSize) & ((1 << k.depth) - 1)));
            b = k.depth == 8 ? static_cast<uint8_t>(rng.uniform(0, k.paletteSize)) : v;
        }
    }
    // Takes whole rows even for interlaced files, as libpng makes the Adam7 passes itself.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(PngDecoder, GivesWhatOpenCvGivesInRgbOrderForEveryKind)
{
    // The damage checks below pick kinds[8], the plain 8-bit RGB entry, by position, so a new kind
    // inserted before it would change what they test.
    const PngKind kinds[] = {
        {"grey 1 bit", PNG_COLOR_TYPE_GRAY, 1},
        {"grey 2 bits", PNG_COLOR_TYPE_GRAY, 2},
        {"grey 4 bits", PNG_COLOR_TYPE_GRAY, 4},
        {"grey 8 bits", PNG_COLOR_TYPE_GRAY, 8},
        {"grey 16 bits", PNG_COLOR_TYPE_GRAY, 16},
        {"grey with a transparent value", PNG_COLOR_TYPE_GRAY, 8, false, 0, 7},
        {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
        {"grey and alpha, 16 bits", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
        {"RGB", PNG_COLOR_TYPE_RGB, 8},
        {"RGB, 16 bits", PNG_COLOR_TYPE_RGB, 16},
        {"RGB with a transparent colour", PNG_COLOR_TYPE_RGB, 8, false, 0, 9},
        {"RGB interlaced", PNG_COLOR_TYPE_RGB, 8, true},
        {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8},
        {"RGBA, 16 bits, interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, 200},
        {"palette of 4 bits", PNG_COLOR_TYPE_PALETTE, 4, false, 16},
        {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, false, 100, 20},
    };
    for (const PngKind &k : kinds) {
        SCOPED_TRACE(k.name);
        // A width of 37 leaves the last byte of a row partly used at 1, 2 and 4 bits, where a
        // decoder could misplace pixels.
        const std::vector<uint8_t> file = WriteKind(k, 37, 23);
        ASSERT_FALSE(file.empty());
        const cv::Mat theirs = cv::imdecode(file, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(theirs.empty());
        cv::Mat ours;
        std::string error;
        ASSERT_TRUE(qrun::DecodePng(file.data(), file.size(), &ours, &error)) << error;
        // Type and size are checked first, because cv::norm needs matching matrices. They also pin
        // down the expanded form: the channel count and depth must be the ones OpenCV chooses.
        ASSERT_EQ(ours.type(), theirs.type());
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(cv::norm(InDecoderOrder(ours), theirs, cv::NORM_INF), 0.0);
    }
    // Damaged files: a reason, no picture.
    std::vector<uint8_t> file = WriteKind(kinds[8], 64, 64);
    cv::Mat m;
    std::string error;
    // Half a file has a valid signature and header, so the failure must be noticed while reading
    // the image data.
    std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(file.size() / 2));
    EXPECT_FALSE(qrun::DecodePng(cut.data(), cut.size(), &m, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(m.empty());
    // Flips four bits of one byte and leaves the length alone, so this is a different failure from
    // the cut file.
    file[file.size() / 2] ^= 0x55;  // inside the image data: its CRC no longer matches
    EXPECT_FALSE(qrun::DecodePng(file.data(), file.size(), &m, &error));
    const uint8_t text[] = "not a PNG at all";
    EXPECT_FALSE(qrun::DecodePng(text, sizeof(text), &m, &error));
}

TEST(PngEncoder, DecodesToThePictureWithEveryFilterDepthAndChannelCount)
{
    const qrun::PngFilter filters[] = {qrun::PngFilter::kNone, qrun::PngFilter::kSub, qrun::PngFilter::kUp,
                                       qrun::PngFilter::kAverage, qrun::PngFilter::kPaeth};
    const int types[] = {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4};
    struct Size {
        int w, h;
        size_t bandBytes;  // small: many bands, and bands of one row
    } sizes[] = {{1, 1, 1 << 20}, {97, 61, 1000}, {300, 200, 1}, {640, 480, 1 << 20}};
    // The same band size means different splits by type: a row of 97 pixels takes 97 bytes in
    // CV_8UC1 but 776 in CV_16UC4, against bands of 1000.
    for (const Size &sz : sizes) {
        for (const int type : types) {
            // The seed depends on size and type but not on the filter, so all five filters are
            // tried on the same picture.
            const cv::Mat pic = Picture(sz.w, sz.h, type, static_cast<uint64_t>(sz.w * 31 + type));
            for (const qrun::PngFilter filter : filters) {
                SCOPED_TRACE(std::to_string(sz.w) + " x " + std::to_string(sz.h) + ", type " + std::to_string(type) +
                             ", filter " + std::to_string(static_cast<int>(filter)));
                qrun::PngSettings s;
                s.filter = filter;
                s.bandBytes = sz.bandBytes;
                std::vector<uint8_t> parallel, serial;
                std::string error;
                ASSERT_TRUE(qrun::EncodePng(pic, s, &parallel, &error)) << error;
                // Only this flag changes between the two runs, so equal bytes show that threading
                // has no influence on the file.
                s.parallel = false;
                ASSERT_TRUE(qrun::EncodePng(pic, s, &serial, &error)) << error;
                EXPECT_EQ(parallel, serial);
                // OpenCV reads the file before the tool's own decoder does. An error made alike in
                // our encoder and decoder would cancel out in a round trip through those two
                // alone.
                const cv::Mat back = cv::imdecode(parallel, cv::IMREAD_UNCHANGED);
                ASSERT_EQ(back.type(), pic.type());
                ASSERT_EQ(back.size(), pic.size());
                EXPECT_EQ(cv::norm(back, InDecoderOrder(pic), cv::NORM_INF), 0.0);
                // The tool's own decoder, on files of one IDAT or many, every filter.
                cv::Mat ours;
                ASSERT_TRUE(qrun::DecodePng(parallel.data(), parallel.size(), &ours, &error)) << error;
                ASSERT_EQ(ours.type(), pic.type());
                EXPECT_EQ(cv::norm(ours, pic, cv::NORM_INF), 0.0);
            }
        }
    }
    // The default level and strategy, and a higher level with a dictionary that counts.
    for (const int level : {1, 6}) {
        qrun::PngSettings s;
        s.level = level;
        s.rle = level == 1;
        s.bandBytes = 4096;
        const cv::Mat pic = Picture(513, 257, CV_8UC3, 5);
        std::vector<uint8_t> png;
        std::string error;
        ASSERT_TRUE(qrun::EncodePng(pic, s, &png, &error)) << error;
        EXPECT_EQ(cv::norm(cv::imdecode(png, cv::IMREAD_UNCHANGED), InDecoderOrder(pic), cv::NORM_INF), 0.0) << level;
    }
    std::vector<uint8_t> png;
    std::string error;
    // Refused inputs: float samples, two channels, and an empty picture.
    EXPECT_FALSE(qrun::EncodePng(cv::Mat(4, 4, CV_32FC3), qrun::PngSettings(), &png, &error));
    EXPECT_FALSE(qrun::EncodePng(cv::Mat(4, 4, CV_8UC2), qrun::PngSettings(), &png, &error));
    EXPECT_FALSE(qrun::EncodePng(cv::Mat(), qrun::PngSettings(), &png, &error));
}

TEST(JpegEncoder, BandsMakeLibjpegsFileWithRestartMarkersAndTheSamePixels)
{
    struct Case {
        // The sampling factors are those of the luminance. An MCU of a colour picture covers 8 *
        // hSamp by 8 * vSamp pixels, so at 2 x 2 a width of 333 needs 21 MCUs of 16, the last one
        // partly filled.
        int w, h, type, hSamp, vSamp, quality;
    } cases[] = {
        {1000, 700, CV_8UC3, 2, 2, 92},  // 4:2:0, the last band shorter
        {333, 251, CV_8UC3, 2, 2, 75},   // sizes of no whole MCU
        {640, 256, CV_8UC3, 1, 1, 95},   // 4:4:4, bands of 64 rows
        {321, 200, CV_8UC3, 2, 1, 85},   // 4:2:2
        {500, 333, CV_8UC1, 2, 2, 90},   // grey: one component, MCUs of one block
        {64, 40, CV_8UC3, 2, 2, 50},     // one band
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.hSamp) + "x" +
                     std::to_string(c.vSamp) + ", quality " + std::to_string(c.quality));
        const cv::Mat pic = Picture(c.w, c.h, c.type, static_cast<uint64_t>(c.w + c.h));
        // One picture encoded four ways: bands in parallel, the same bands serially, libjpeg in
        // one go with restart markers, and libjpeg without them.
        std::vector<uint8_t> banded, serial, whole, plain;
        std::string error;
        ASSERT_TRUE(qrun::EncodeJpeg(pic, c.quality, c.hSamp, c.vSamp, &banded, &error)) << error;
        ASSERT_TRUE(qrun::EncodeJpeg(pic, c.quality, c.hSamp, c.vSamp, &serial, &error, false)) << error;
        // The interval comes from the codec's own rule, so the whole-picture encoder places its
        // markers exactly where the bands are joined. Passing 0 below means no markers.
        const unsigned interval = qrun::JpegRestartInterval(pic, c.hSamp, c.vSamp);
        ASSERT_TRUE(qrun::EncodeJpegWhole(pic, c.quality, c.hSamp, c.vSamp, interval, &whole, &error)) << error;
        ASSERT_TRUE(qrun::EncodeJpegWhole(pic, c.quality, c.hSamp, c.vSamp, 0, &plain, &error)) << error;
        EXPECT_EQ(banded, serial);
        // Byte equality is the strictest check of the joins: header, marker numbering and padding
        // before each marker must all agree.
        EXPECT_EQ(banded, whole) << "not libjpeg's file with a restart interval of " << interval;
        const cv::Mat a = cv::imdecode(banded, cv::IMREAD_UNCHANGED), b = cv::imdecode(plain, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), pic.size());
        // JPEG is lossy, so the comparison is with the decoded plain file and not with pic.
        // Restart markers change only the entropy coding, not the coefficients, hence a difference
        // of exactly zero.
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
        // The estimate reads the same tables back.
        qrun::JpegInfo info;
        ASSERT_TRUE(qrun::ReadJpegHeader(banded.data(), banded.size(), &info, &error)) << error;
        // The file stores quantisation tables and no quality number, so the quality has to be
        // worked out from them and must come back exactly for each case here.
        EXPECT_EQ(info.quality, c.quality);
        EXPECT_EQ(info.height, c.h);
        // Sampling factors say nothing for a single grey component, so they are compared for
        // colour only.
        if (c.type == CV_8UC3) {
            EXPECT_EQ(info.hSamp, c.hSamp);
            EXPECT_EQ(info.vSamp, c.vSamp);
        }
    }
}

}  // namespace
