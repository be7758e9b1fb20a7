// JPEG through libjpeg: decoding that reports the decoder's warnings (truncated or corrupt data), the
// quality estimated from the quantisation tables, and encoding at a given quality and subsampling.
#ifndef QUELON_RUN_JPEG_CODEC_H
#define QUELON_RUN_JPEG_CODEC_H

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace qrun {

struct JpegInfo {
    int width = 0, height = 0, components = 0;
    int quality = 0;           // estimated from the quantisation tables, 1 to 100
    int hSamp = 2, vSamp = 2;  // the luma sampling factors (2, 2: chroma halved both ways)
    bool cmyk = false;         // four components: not decoded here
};

// Reads the header only: size, components, sampling and quality. False with the decoder's reason.
bool ReadJpegHeader(const uint8_t *data, size_t size, JpegInfo *info, std::string *error);

// Decodes into 8-bit RGB or grey. Warnings of the decoder (damaged data it worked around) are added
// to warnings; with stopAtWarning the decoding ends at the first (out is then incomplete). False with
// the decoder's reason when it gave up.
bool DecodeJpeg(const uint8_t *data, size_t size, bool stopAtWarning, cv::Mat *out, std::vector<std::string> *warnings,
                std::string *error);

// Encodes 8-bit RGB or grey at quality 1 to 100 with the given luma sampling factors (1 or 2), libjpeg's
// tables for that quality and its standard Huffman tables, with a restart marker every
// JpegRestartInterval MCUs (JpegBandRows pixel rows): the bands between markers are encoded on several
// threads (parallel false: one after the other). The file is byte for byte libjpeg's own with that
// restart interval, and decodes to the pixels of one without markers.
bool EncodeJpeg(const cv::Mat &image, int quality, int hSamp, int vSamp, std::vector<uint8_t> *out,
                std::string *error, bool parallel = true);
// The rows between restart markers (eight MCU rows) and the restart interval in MCUs.
unsigned JpegBandRows(const cv::Mat &image, int vSamp);
unsigned JpegRestartInterval(const cv::Mat &image, int hSamp, int vSamp);
// One libjpeg encoding of the whole picture, with that restart interval (0: no markers).
bool EncodeJpegWhole(const cv::Mat &image, int quality, int hSamp, int vSamp, unsigned restartInterval,
                     std::vector<uint8_t> *out, std::string *error);

// The quality of libjpeg's scaling of the standard tables nearest to the given ones (natural order);
// chroma may be null.
int EstimateJpegQuality(const uint16_t luma[64], const uint16_t *chroma);

}  // namespace qrun

#endif
