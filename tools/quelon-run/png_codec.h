// PNG for quelon-run: a decoder through libpng that gives what OpenCV's gives, in RGB order; and an encoder
// that compresses bands of rows on several threads into one zlib stream (each band's deflate starts with
// the previous band's last 32 KiB as its dictionary), so a 12 MP photo is written in tens of milliseconds;
// any PNG decoder reads it.
#ifndef QUELON_RUN_PNG_CODEC_H
#define QUELON_RUN_PNG_CODEC_H

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace qrun {

// The row filter of every row (PNG's filter types).
enum class PngFilter { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The defaults were chosen by speed: on a 12 MP photo (15 threads) the average filter with zlib's level 1
// and run-length strategy takes as long as the sub filter (about 40 ms) and makes the smallest file of the
// fast choices, 5 to 10 % under OpenCV's (sub, level 1, run-length: 0.46 s on one thread); Paeth takes 1.7
// times as long, higher levels 2 to 5 times.
struct PngSettings {
    PngFilter filter = PngFilter::kAverage;
    int level = 1;          // zlib's compression level
    bool rle = true;        // zlib's run-length strategy (else its default one)
    size_t bandBytes = 1 << 20;  // raw bytes a band holds (whole rows, at least one)
    bool parallel = true;   // false: the bands one after the other (the same file)
};

// Decodes a PNG as OpenCV's decoder does with IMREAD_UNCHANGED, but in RGB order: grey (1, 2 and 4 bits
// widened to 8), RGB, or RGBA when the file has alpha (grey with alpha as RGBA, a palette or RGB with a
// transparent colour as RGBA), 8 or 16 bits; interlaced files too. False with libpng's reason.
bool DecodePng(const uint8_t *data, size_t size, cv::Mat *out, std::string *error);

// Encodes 8- or 16-bit grey, RGB or RGBA (in that channel order) as a non-interlaced PNG: signature,
// IHDR, one IDAT a band, IEND. False with a reason for another kind of matrix.
bool EncodePng(const cv::Mat &image, const PngSettings &settings, std::vector<uint8_t> *out, std::string *error);

}  // namespace qrun

#endif
