// Photos and NV12 frames for quelon-run: reading and writing pictures, the full-range conversions that
// match the library's own, and the compact NV12 dumps.
#ifndef QUELON_RUN_FRAME_IO_H
#define QUELON_RUN_FRAME_IO_H

#include <opencv2/core.hpp>
#include <string>

#include "campool/campool.h"

namespace qrun {

// The photo as RGB; empty when the file is missing or not a PNG or JPEG.
cv::Mat ReadPhoto(const std::string &path);
// Writes an RGB picture (format by extension), creating the folder; false with a message on failure.
bool WriteImage(const std::string &path, const cv::Mat &rgb);

// RGB into the frame's planes (width and height of the picture, both even) and back.
void RgbToNv12(const cv::Mat &rgb, const campool::Nv12Frame &f);
cv::Mat Nv12ToRgb(const campool::Nv12Frame &f);

// Compact NV12: the frame's rows without their padding.
bool WriteNv12(const std::string &path, const campool::Nv12Frame &f);

}  // namespace qrun

#endif
