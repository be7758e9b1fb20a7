// Helpers of the end-to-end tests: configuration variants, textured pool frames, faces and their regions.
#ifndef QUELON_TESTS_PIPELINE_PIPELINE_FIXTURE_H
#define QUELON_TESTS_PIPELINE_PIPELINE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/quelon_handle.h"
#include "campool/campool.h"
#include "campool/records.h"
#include "core/quelon_core.h"
#include "quelon/quelon.h"
#include "quelon_host/android_host.h"
#include "util/cl_counts.h"
#include "util/log_capture.h"
#include "util/no_gpu.h"
#include "util/pool_check.h"

namespace pipeline_test {

inline std::string EnvOr(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : fallback;
}

inline std::string SourceDir() { return EnvOr("QUELON_SOURCE_DIR", QUELON_PIPELINE_SOURCE_DIR); }
inline std::string BinaryDir() { return EnvOr("QUELON_BINARY_DIR", QUELON_PIPELINE_BINARY_DIR); }
inline std::string ModelDir() { return BinaryDir() + "/models/"; }

using Overrides = std::map<std::string, std::string>;

// The settings that keep a run small: the test network at the default frame size (256 x 384 -> 512 x 768,
// a nearest 2x, a sharpening filter and a colour bias, classifier "face"; the alignment template is fixed
// to that frame, so a smaller network would only see a corner of it), its output step, small faces
// allowed and the blur gate off.
inline Overrides SmallModel()
{
    return {{"modelNamePath", ModelDir()},
            {"srModelName", "test_rect_face_256x384.onnx"},
            {"nnQuantizedStepSize", "3.0517578125e-05"},
            {"minFaceSizeThresh", "20"},
            {"srFaceBlurringThresh", "-1.0"}};
}

inline Overrides With(Overrides base, const Overrides &more)
{
    for (const auto &kv : more) base[kv.first] = kv.second;
    return base;
}

// A directory holding the shipped configuration with some keys replaced.
inline std::string ConfigDir(const std::string &name, const Overrides &overrides)
{
    const std::string dir = quelon_test::MakeTempDir(name);
    std::string error;
    EXPECT_TRUE(campool::WriteConfig(SourceDir() + "/config/quelon_config.xml", dir + "/quelon_config.xml", overrides,
                                     &error))
        << error;
    return dir;
}

// Deterministic bytes: mid-grey luma with a texture that the blur gate calls sharp, chroma near 128.
inline void FillTextured(uint8_t *data, size_t size, uint32_t seed)
{
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        s = s * 1664525u + 1013904223u;
        data[i] = static_cast<uint8_t>(100 + ((s >> 24) % 56));
    }
}

// A frame whose every byte (padding included) holds the textured pattern.
inline std::unique_ptr<campool::Nv12Frame> MakeFrame(int w, int h, int stride, int slice, uint32_t seed)
{
    auto f = std::make_unique<campool::Nv12Frame>(w, h, stride, slice);
    EXPECT_TRUE(*f) << "pool frame " << w << "x" << h;
    if (*f) FillTextured(f->y(), f->size(), seed);
    return f;
}

inline std::vector<uint8_t> Bytes(const campool::Nv12Frame &f) { return std::vector<uint8_t>(f.y(), f.y() + f.size()); }

// Faces of 40 x 40 on a 100-pixel grid: their expanded regions never overlap.
inline std::vector<QuelonFaceInfo> GridFaces(int count, int perRow)
{
    std::vector<QuelonFaceInfo> faces;
    for (int i = 0; i < count; ++i) {
        faces.push_back(campool::FaceRecord(30.0f + 100.0f * (i % perRow), 30.0f + 100.0f * (i / perRow), 40.0f, 40.0f));
    }
    return faces;
}

// The two entry points with a whole record, as the camera calls them.
inline int32_t Init(QuelonHandle **h, const QuelonParam &p) { return QuelonInit(h, &p, sizeof(p)); }
inline int32_t Process(QuelonHandle *h, const QuelonParam &p) { return QuelonProcess(h, &p, sizeof(p)); }

// Init record; the frame fields matter only for Process. configDir must outlive the record.
inline QuelonParam MakeParam(const std::string &configDir, bool resize)
{
    QuelonParam p;
    std::memset(&p, 0, sizeof(p));
    p.allocator = campool::Allocator();
    p.configPath = configDir.c_str();
    p.zoomRatio = 1.0f;
    p.faceNum = 1;
    p.faceRects.faceNum = 1;
    p.tinyWidth = 320;
    p.tinyHeight = 240;
    p.timeStamp = "pipeline_";
    p.ResizeMode = resize ? 1 : 0;
    return p;
}

// Puts the frames and faces into a record.
inline void SetFrame(QuelonParam &p, const campool::Nv12Frame &in, const campool::Nv12Frame &out,
                     std::vector<QuelonFaceInfo> &faces)
{
    campool::SetFrames(&p, in, out);
    campool::SetFaces(&p, faces.empty() ? nullptr : faces.data(), static_cast<int>(faces.size()));
}

// The region a face's write-back covers, in output pixels (even start and size).
struct Region {
    int x, y, w, h;
};

// The expanded face rectangle of the per-face core, scaled to the output in resize mode.
inline Region FaceRegion(const QuelonParam &p, const QuelonFaceInfo &face, bool resize)
{
    quelon::QuelonCore core(campool::Allocator(), 0, 0.5f);
    core.SetFrameGeometry(p.width, p.height, p.stride, p.sliceHeight, p.outWidth, p.outHeight, p.outStride);
    EXPECT_EQ(core.GetFaceRectOriAndExpd(face), 0);
    const int k = resize ? 2 : 1;
    const quelon::FaceRect &e = core.GetExpandedRect();
    return Region{e.x * k, e.y * k, e.w * k, e.h * k};
}

// Marks the luma and chroma bytes of the regions in a frame-sized map.
inline std::vector<bool> RegionMask(const campool::Nv12Frame &f, const std::vector<Region> &regions, int chromaRow)
{
    std::vector<bool> in(f.size(), false);
    for (const Region &r : regions) {
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) in[static_cast<size_t>(y) * f.stride() + x] = true;
        for (int y = r.y / 2; y < (r.y + r.h) / 2; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                in[static_cast<size_t>(chromaRow + y) * f.stride() + x] = true;
    }
    return in;
}

// Bytes outside the regions that differ from the reference (0 when nothing outside was written).
inline size_t ChangedOutside(const campool::Nv12Frame &f, const std::vector<uint8_t> &ref,
                             const std::vector<Region> &regions, int chromaRow)
{
    // Quick answer for large frames: the reference with the regions taken from the frame.
    std::vector<uint8_t> masked = ref;
    for (const Region &r : regions) {
        for (int y = r.y; y < r.y + r.h; ++y) {
            const size_t at = static_cast<size_t>(y) * f.stride() + r.x;
            std::memcpy(masked.data() + at, f.y() + at, static_cast<size_t>(r.w));
        }
        for (int y = r.y / 2; y < (r.y + r.h) / 2; ++y) {
            const size_t at = static_cast<size_t>(chromaRow + y) * f.stride() + r.x;
            std::memcpy(masked.data() + at, f.y() + at, static_cast<size_t>(r.w));
        }
    }
    if (masked.size() == f.size() && std::memcmp(masked.data(), f.y(), f.size()) == 0) return 0;
    const std::vector<bool> in = RegionMask(f, regions, chromaRow);
    size_t n = 0;
    for (size_t i = 0; i < f.size(); ++i) n += (!in[i] && f.y()[i] != ref[i]) ? 1 : 0;
    return n;
}

// Luma bytes of a region that differ from the reference.
inline size_t ChangedInside(const campool::Nv12Frame &f, const std::vector<uint8_t> &ref, const Region &r)
{
    size_t n = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            const size_t i = static_cast<size_t>(y) * f.stride() + x;
            n += f.y()[i] != ref[i] ? 1 : 0;
        }
    return n;
}

// Mean luma difference (frame minus reference) over the middle half of a region.
inline double MeanLumaShift(const campool::Nv12Frame &f, const std::vector<uint8_t> &ref, const Region &r)
{
    double sum = 0;
    int n = 0;
    for (int y = r.y + r.h / 4; y < r.y + 3 * r.h / 4; ++y)
        for (int x = r.x + r.w / 4; x < r.x + 3 * r.w / 4; ++x) {
            const size_t i = static_cast<size_t>(y) * f.stride() + x;
            sum += static_cast<int>(f.y()[i]) - static_cast<int>(ref[i]);
            ++n;
        }
    return n > 0 ? sum / n : 0.0;
}

// The outcome the driver logged for face i: "ok", "bypass", "fail", or "" when none was logged.
inline std::string Outcome(const quelon_test::LogCapture &log, int i)
{
    const std::string lead = "i = " + std::to_string(i) + ", OneFaceProcess ";
    if (log.Count(lead + "run ok!") > 0) return "ok";
    if (log.Count(lead + "will bypass!") > 0) return "bypass";
    if (log.Count(lead + "run fail!") > 0) return "fail";
    return "";
}

inline std::vector<std::string> Outcomes(const quelon_test::LogCapture &log, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(Outcome(log, i));
    return v;
}

// Entries of a /proc directory (threads or open descriptors of this process).
inline int CountEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
}

// Clears the properties and the pool's fault injection around every test; at its end no OpenCL object
// may be left (every handle destroyed releases all it made).
// Whole frames need the GPU for the face warp. In a run without one by design (QUELON_NO_GPU) the tests of this
// fixture skip, but for these, which check what happens before the GPU is needed or when it fails to start.
inline bool RunsWithoutGpu()
{
    static const char *const kNames[] = {
        "Pipeline.AFailedUpscaleFailsTheFrameAndLeavesTheOutput", "Pipeline.FrameGeometryIsCheckedBeforeAnyPixel",
        "Pipeline.NoFaceChosenLeavesTheOutputAlone",             "Pipeline.SixtyFacesFiftyChosen",
        "Pipeline.GroupsAndHandOns",                             "Pipeline.GpuThatRefusesToInitialise",
        "Hardening.DebugLogOfAFaceListLongerThanItsRecords",     "NetworkConfig.BadDescriptionsAreRefusedAtInit",
    };
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(t->test_suite_name()) + "." + t->name();
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RunsWithoutGpu()) QUELON_SKIP_WITHOUT_GPU();
        quelon_host::ClearProperties();
        campool::ClearFaults();
    }
    void TearDown() override
    {
        quelon_host::ClearProperties();
        campool::ClearFaults();
        QuelonClCounts counts;
        if (quelon_test::ReadClCounts(&counts)) {
            EXPECT_TRUE(quelon_test::NoLiveClObjects(counts)) << quelon_test::ClCountsText(counts);
        }
    }
};

}  // namespace pipeline_test

#endif
