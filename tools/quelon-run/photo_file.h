// The user's photo as a file: read with its header checked before decoding, its orientation applied and
// its metadata (EXIF, XMP, IPTC, ICC profile, through exiv2) kept; written back in its own format with
// that metadata, the orientation reset.
#ifndef QUELON_RUN_PHOTO_FILE_H
#define QUELON_RUN_PHOTO_FILE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace qrun {

enum class PhotoFormat { kUnknown, kJpeg, kPng, kWebp, kTiff, kBmp };

// The format named by a file name's extension (kUnknown for any other).
PhotoFormat FormatOfName(const std::string &path);
const char *FormatName(PhotoFormat f);
// Whether the format holds 16-bit samples and an alpha channel.
bool HoldsDeepSamples(PhotoFormat f);
bool HoldsAlpha(PhotoFormat f);

struct PhotoMetadata;  // what exiv2 read, kept for the writing

struct Photo {
    cv::Mat pixels;  // RGB, RGBA or grey, 8 or 16 bits, the orientation applied
    PhotoFormat format = PhotoFormat::kUnknown;
    int orientation = 1;  // the EXIF orientation applied
    int jpegQuality = 0;  // a JPEG's quality estimated from its quantisation tables
    int hSamp = 2, vSamp = 2;  // a JPEG's luma sampling factors
    std::vector<uint8_t> bytes;  // the file as read
    std::shared_ptr<const PhotoMetadata> meta;
};

struct ReadLimits {
    int maxSide = 16384;
    bool acceptDamaged = false;
    // Called once the header passed the checks, before the decoding, with the size of the photo upright
    // (its orientation applied): what depends on the size alone can start beside the decoding.
    std::function<void(int width, int height)> onSize;
};

// Reads a photo: a regular file only, its size from the header refused over the limit before any
// decoding, a decoder's warning refused unless damaged files are accepted. False with the reason.
bool ReadPhotoFile(const std::string &path, const ReadLimits &limits, Photo *photo, std::string *error);

struct EncodeSettings {
    int jpegQuality = 95;
    int hSamp = 2, vSamp = 2;
};

// Encodes pixels (RGB, RGBA or grey, 8 or 16 bits) in the format, converting what it cannot hold
// (depth, alpha). With metadata, carries it over with the orientation set to 1 and the pixel
// dimensions set to the picture's; kept receives the names of what was carried.
bool EncodePhoto(const cv::Mat &pixels, PhotoFormat format, const EncodeSettings &settings, const PhotoMetadata *meta,
                 std::vector<uint8_t> *out, std::vector<std::string> *kept, std::string *error);

// Once per process, before any other call: exiv2's XMP parser and its log.
void InitPhotoFiles(bool verbose);

}  // namespace qrun

#endif
