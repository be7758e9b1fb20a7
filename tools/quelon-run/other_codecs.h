// WebP, TIFF and BMP through OpenCV's image codecs, in a module of their own that quelon-run loads only
// for such a photo: the codecs library brings a hundred more libraries with it, whose loading and set-up
// cost a run a tenth of a second even when it reads and writes only PNG and JPEG.
#ifndef QUELON_RUN_OTHER_CODECS_H
#define QUELON_RUN_OTHER_CODECS_H

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace qrun {

// The module's two entry points: cv::imdecode with IMREAD_UNCHANGED (false when it gives nothing or
// throws) and cv::imencode by extension (false with the reason).
using DecodeOtherFn = bool (*)(const uint8_t *data, size_t size, cv::Mat *out);
using EncodeOtherFn = bool (*)(const char *extension, const cv::Mat *image, std::vector<uint8_t> *out, std::string *error);

struct OtherCodecs {
    DecodeOtherFn decode = nullptr;
    EncodeOtherFn encode = nullptr;
};

// Loaded on first use from the tree quelon-run lies in; null with the reason when it cannot be.
const OtherCodecs *LoadOtherCodecs(std::string *error);

}  // namespace qrun

#endif
