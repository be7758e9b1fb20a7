// Helpers of the quelon-run tests: running the tool, reading its dumps, the face region the library works on.
#ifndef QUELON_TESTS_TOOLS_RUN_TOOL_H
#define QUELON_TESTS_TOOLS_RUN_TOOL_H

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quelon_run_test {

struct RunResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs quelon-run (the environment's QUELON_RUN) with the arguments, a shell command line; prefix goes
// before the tool (a time limit, say).
inline RunResult RunTool(const std::string &args, const std::string &prefix = "")
{
    const char *tool = std::getenv("QUELON_RUN");
    RunResult r;
    if (tool == nullptr) return r;
    std::string cmd = prefix + " '" + tool + "' " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::vector<uint8_t> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The face region the library works on: the box grown by half its size on every side, even start,
// sizes raised to multiples of 4, cut to the photo.
struct Region {
    int x, y, w, h;
};

inline Region ExpandedRegion(float x1, float y1, float x2, float y2, int width, int height)
{
    const int sx = static_cast<int>(x1), sy = static_cast<int>(y1);
    const int w = static_cast<int>(x2 - x1), h = static_cast<int>(y2 - y1);
    const float mx = w * 0.5f, my = h * 0.5f;
    Region r;
    r.x = (std::max(sx - static_cast<int>(mx), 0) & ~1) + 2;
    r.y = (std::max(sy - static_cast<int>(my), 0) & ~1) + 2;
    int fw = std::min(width, static_cast<int>(x2 + static_cast<float>(static_cast<int>(mx)))) - r.x;
    int fh = std::min(height, static_cast<int>(y2 + static_cast<float>(static_cast<int>(my)))) - r.y;
    fw = (fw + 4) & ~3;
    fh = (fh + 4) & ~3;
    if (r.x + fw > width) fw = (width - r.x) / 4 * 4;
    if (r.y + fh > height) fh = (height - r.y) / 4 * 4;
    r.w = fw;
    r.h = fh;
    return r;
}

inline bool Inside(const Region &r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// Compares two compact NV12 frames (width x height luma, then the chroma rows) byte for byte outside
// the regions; counts the changed bytes outside and the changed luma bytes inside.
struct Changes {
    size_t outside = 0, insideLuma = 0, insideLumaTotal = 0;
};

inline Changes CompareNv12(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int width, int height,
                           const std::vector<Region> &regions)
{
    Changes c;
    auto inAny = [&](int x, int y) {
        for (const Region &r : regions)
            if (Inside(r, x, y)) return true;
        return false;
    };
    const size_t luma = static_cast<size_t>(width) * height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const bool diff = a[i] != b[i];
            if (inAny(x, y)) {
                ++c.insideLumaTotal;
                c.insideLuma += diff;
            } else {
                c.outside += diff;
            }
        }
    }
    for (int y = 0; y < (height + 1) / 2; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = luma + static_cast<size_t>(y) * width + x;
            if (!inAny(x, 2 * y)) c.outside += a[i] != b[i];
        }
    }
    return c;
}

// The pixels of a compact NV12 pair (width x height, both even) where the frames differ: in their luma or
// in the chroma pair the pixel takes. 255 there, 0 elsewhere.
inline std::vector<uint8_t> ChangedPixels(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, int width,
                                          int height)
{
    std::vector<uint8_t> mask(static_cast<size_t>(width) * height, 0);
    if (a.size() != b.size() || a.size() != mask.size() * 3 / 2) return mask;
    const size_t luma = mask.size();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const size_t c = luma + static_cast<size_t>(y / 2) * width + (x & ~1);
            if (a[i] != b[i] || a[c] != b[c] || a[c + 1] != b[c + 1]) mask[i] = 255;
        }
    }
    return mask;
}

// Writes DIR/config/quelon_config.xml: the host configuration with the small test network (for runs
// whose restoration's looks do not matter) and the blur gate off; returns DIR/config, empty on failure.
inline std::string SmallModelConfig(const std::string &dir)
{
    const char *bin = std::getenv("QUELON_BINARY_DIR");
    if (bin == nullptr) return "";
    std::ifstream in(std::string(bin) + "/config/quelon_config.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string xml = ss.str();
    const std::pair<const char *, const char *> keys[] = {{"srModelName", "test_rect_face_256x384.onnx"},
                                                          {"nnQuantizedStepSize", "3.0517578125e-05"},
                                                          {"srFaceBlurringThresh", "-1.0"}};
    for (const auto &kv : keys) {
        const std::string open = std::string("<") + kv.first + ">", close = std::string("</") + kv.first + ">";
        const size_t a = xml.find(open), b = xml.find(close);
        if (a == std::string::npos || b == std::string::npos) return "";
        xml.replace(a + open.size(), b - a - open.size(), kv.second);
    }
    std::error_code ec;
    std::filesystem::create_directories(dir + "/config", ec);
    std::ofstream(dir + "/config/quelon_config.xml") << xml;
    return dir + "/config";
}

}  // namespace quelon_run_test

#endif
