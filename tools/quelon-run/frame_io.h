// Photos and NV12 frames for quelon-run: the full-range conversions that match the library's own, the
// regions where two frames differ, the change of a frame added to the photo's own pixels, and the
// compact NV12 dumps.
#ifndef QUELON_RUN_FRAME_IO_H
#define QUELON_RUN_FRAME_IO_H

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "campool/campool.h"

namespace qrun {

// The planes of an NV12 picture wherever they are: luma rows and chroma rows stride bytes apart.
struct Nv12View {
    const uint8_t *y = nullptr, *uv = nullptr;
    int width = 0, height = 0, stride = 0;
};
Nv12View View(const campool::Nv12Frame &f);

// memcpy in bands on several threads (a whole frame).
void CopyInBands(uint8_t *dst, const uint8_t *src, size_t bytes);

// RGB into the frame's planes (width and height of the picture, both even) and back.
void RgbToNv12(const cv::Mat &rgb, const campool::Nv12Frame &f);
cv::Mat Nv12ToRgb(const campool::Nv12Frame &f);
// A grey picture (8-bit, even sizes) as luma with neutral chroma.
void GreyToNv12(const cv::Mat &grey, const campool::Nv12Frame &f);

// The rectangles (even origins and sizes) outside which the two pictures of one geometry are equal.
std::vector<cv::Rect> ChangedRegions(const Nv12View &a, const Nv12View &b);

// Whether an RGB or RGBA picture (8 or 16 bits) is grey: red, green and blue equal everywhere.
bool ColoursAreGrey(const cv::Mat &pixels);

// photo += rgb(after) - rgb(before) over the rectangle (cut to the photo), rounded and clamped at the
// photo's depth (8 or 16 bits); with lumaOnly (a grey photo, one channel or three equal ones) the change
// of luma only; an alpha channel stays.
void AddFrameChange(cv::Mat *photo, const Nv12View &before, const Nv12View &after, const cv::Rect &rect, bool lumaOnly);

// Compact NV12: the frame's rows without their padding.
bool WriteNv12(const std::string &path, const campool::Nv12Frame &f, bool overwrite, std::string *error);

}  // namespace qrun

#endif
