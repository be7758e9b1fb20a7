// Photos and NV12 frames for quelon-run.
#include "frame_io.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace qrun {

namespace {

void MakeParent(const std::string &path)
{
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
}

}  // namespace

cv::Mat ReadPhoto(const std::string &path)
{
    cv::Mat bgr;
    try {
        bgr = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
        bgr.release();
    }
    if (bgr.empty()) return bgr;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

bool WriteImage(const std::string &path, const cv::Mat &rgb)
{
    MakeParent(path);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    try {
        return cv::imwrite(path, bgr);
    } catch (const cv::Exception &e) {
        std::fprintf(stderr, "quelon-run: cannot write %s: %s\n", path.c_str(), e.what());
        return false;
    }
}

void RgbToNv12(const cv::Mat &rgb, const campool::Nv12Frame &f)
{
    for (int y = 0; y < rgb.rows; ++y) {
        const uint8_t *s = rgb.ptr<uint8_t>(y);
        uint8_t *yr = f.y() + static_cast<size_t>(y) * f.stride();
        for (int x = 0; x < rgb.cols; ++x) {
            int r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
            yr[x] = static_cast<uint8_t>(std::min((77 * r + 151 * g + 30 * b + 128) >> 8, 255));
        }
    }
    for (int y = 0; y < rgb.rows; y += 2) {
        const uint8_t *s = rgb.ptr<uint8_t>(y);
        uint8_t *c = f.uv() + static_cast<size_t>(y / 2) * f.stride();
        for (int x = 0; x < rgb.cols; x += 2) {
            int r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
            c[x] = static_cast<uint8_t>(std::min((-43 * r - 85 * g + 128 * b + 128) >> 8, 127) + 128);
            c[x + 1] = static_cast<uint8_t>(std::min((128 * r - 107 * g - 21 * b + 128) >> 8, 127) + 128);
        }
    }
}

cv::Mat Nv12ToRgb(const campool::Nv12Frame &f)
{
    cv::Mat rgb(f.height(), f.width(), CV_8UC3);
    auto clamp = [](int v) { return static_cast<uint8_t>(std::min(std::max(v, 0), 255)); };
    for (int y = 0; y < f.height(); ++y) {
        const uint8_t *yr = f.y() + static_cast<size_t>(y) * f.stride();
        const uint8_t *c = f.uv() + static_cast<size_t>(y / 2) * f.stride();
        uint8_t *d = rgb.ptr<uint8_t>(y);
        for (int x = 0; x < f.width(); ++x) {
            int Y = yr[x], u = c[x & ~1] - 128, v = c[(x & ~1) + 1] - 128;
            d[3 * x] = clamp((256 * Y + 360 * v + 128) >> 8);
            d[3 * x + 1] = clamp((256 * Y - 88 * u - 183 * v + 128) >> 8);
            d[3 * x + 2] = clamp((256 * Y + 454 * u + 128) >> 8);
        }
    }
    return rgb;
}

bool WriteNv12(const std::string &path, const campool::Nv12Frame &f)
{
    MakeParent(path);
    std::ofstream out(path, std::ios::binary);
    for (int y = 0; y < f.height() && out; ++y)
        out.write(reinterpret_cast<const char *>(f.y() + static_cast<size_t>(y) * f.stride()), f.width());
    for (int y = 0; y < (f.height() + 1) / 2 && out; ++y)
        out.write(reinterpret_cast<const char *>(f.uv() + static_cast<size_t>(y) * f.stride()), f.width());
    return static_cast<bool>(out);
}

}  // namespace qrun
