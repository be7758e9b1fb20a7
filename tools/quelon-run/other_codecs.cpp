// The module of OpenCV's image codecs for the formats quelon-run does not handle itself.
#include "other_codecs.h"

#include <opencv2/imgcodecs.hpp>

// Runs OpenCV's decoder and encoder behind two C-linkage functions, so that dlsym finds them by
// their plain names. A cv::Exception from either call ends here as a false return.
extern "C" __attribute__((visibility("default"))) bool QuelonRunDecodeOther(const uint8_t *data, size_t size,
                                                                             cv::Mat *out)
{
    try {
        *out = cv::imdecode(cv::Mat(1, static_cast<int>(size), CV_8U, const_cast<uint8_t *>(data)), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception &) {
        // After a throw out must be empty: the return below tells success by that alone, as it
        // does when imdecode gives nothing.
        out->release();
    }
    return !out->empty();
}

extern "C" __attribute__((visibility("default"))) bool QuelonRunEncodeOther(const char *extension, const cv::Mat *image,
                                                                             std::vector<uint8_t> *out,
                                                                             std::string *error)
{
    try {
        if (cv::imencode(extension, *image, *out)) return true;
        *error = std::string("the ") + extension + " encoder failed";
    } catch (const cv::Exception &e) {
        *error = e.what();
    }
    return false;
}
