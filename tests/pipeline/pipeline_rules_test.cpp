// Frame rules that need a whole frame to show: the sigma ramp of the output smoothing, read from its
// configuration, and the cache calls around the GPU upscaling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;

class Rules : public PipelineTest {};

struct SmoothingLine {
    double faceMaxWH, sigma, minface, maxface, sigmax, sigmin;
};

// The values of the smoothing's log line, one per face.
std::vector<SmoothingLine> SmoothingLines(const LogCapture &log)
{
    std::vector<SmoothingLine> out;
    for (const quelon_test::LogLine &l : log.lines()) {
        const size_t at = l.msg.find("GuassBlur: faceMaxWH = ");
        if (at == std::string::npos) continue;
        SmoothingLine s{};
        if (std::sscanf(l.msg.c_str() + at,
                        "GuassBlur: faceMaxWH = %lf sigma = %lf minface = %lf  maxface = %lf sigmax = %lf sigmin = %lf",
                        &s.faceMaxWH, &s.sigma, &s.minface, &s.maxface, &s.sigmax, &s.sigmin) == 6) {
            out.push_back(s);
        }
    }
    return out;
}

// The smoothing limits come from srTaki10_0_5_1 and srTaki10_10_2 and the sigmas from blur_sigmax and
// blur_sigmin; the other ten srTaki10_ values are set apart so that reading any of them shows. Three faces:
// one below the ramp, one on it, one above it.
TEST_F(Rules, SmoothingSigmaRampFromItsConfiguration)
{
    PoolLeakCheck leak;
    Overrides zoom = {{"srTaki10_0_5_1", "30.0"}, {"srTaki10_10_2", "110.0"}, {"blur_sigmax", "0.9"},
                      {"blur_sigmin", "0.3"}};
    const char *others[] = {"srTaki10_0_5_2", "srTaki10_1_1", "srTaki10_1_2", "srTaki10_2_5_1", "srTaki10_2_5_2",
                            "srTaki10_5_1",   "srTaki10_5_2", "srTaki10_6_1", "srTaki10_6_2",   "srTaki10_10_1"};
    for (int i = 0; i < 10; ++i) zoom[others[i]] = std::to_string(1000 + 10 * i) + ".0";
    const std::string cfg = ConfigDir("ramp", With(SmallModel(), zoom));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(480, 240, 480, 240, 61);
    auto out = MakeFrame(480, 240, 480, 240, 62);
    // Expanded output faces of about 48, 80 and 240 pixels a side: faceMaxWH about 24, 40 and 120.
    std::vector<QuelonFaceInfo> faces = {campool::FaceRecord(20, 100, 24, 24), campool::FaceRecord(90, 80, 40, 40),
                                         campool::FaceRecord(260, 60, 120, 120)};
    SetFrame(p, *in, *out, faces);
    LogCapture log;
    EXPECT_EQ(Process(h, p), 0) << log.Dump();
    EXPECT_EQ(QuelonDestroy(&h), 0);
    const std::vector<SmoothingLine> lines = SmoothingLines(log);
    ASSERT_EQ(lines.size(), 3u) << log.Dump();
    int below = 0, on = 0, above = 0;
    for (const SmoothingLine &s : lines) {
        SCOPED_TRACE("faceMaxWH " + std::to_string(s.faceMaxWH));
        EXPECT_EQ(s.minface, 30.0);
        EXPECT_EQ(s.maxface, 110.0);
        EXPECT_NEAR(s.sigmax, 0.9, 1e-6);
        EXPECT_NEAR(s.sigmin, 0.3, 1e-6);
        if (s.faceMaxWH < 30.0) {
            ++below;
            EXPECT_NEAR(s.sigma, 0.9, 1e-6);
        } else if (s.faceMaxWH > 110.0) {
            ++above;
            EXPECT_NEAR(s.sigma, 0.3, 1e-6);
        } else {
            ++on;
            // From the largest sigma at the smaller limit down to the smallest at the larger, gamma 1/2.2.
            const double want = 0.9 - 0.6 * std::pow((s.faceMaxWH - 30.0) / 80.0, 1.0 / 2.2);
            EXPECT_NEAR(s.sigma, want, 2e-6);
            EXPECT_LT(s.sigma, 0.9);
            EXPECT_GT(s.sigma, 0.3);
        }
    }
    EXPECT_EQ(below, 1);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(above, 1);
}

// The upscaling hands the frame to the GPU with a flush of the input (and of its coefficient table) and
// takes the output back with one invalidate; a frame that skips the upscaling makes no cache call.
TEST_F(Rules, UpscalingFlushesTheInputAndInvalidatesTheOutput)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("cachecalls", SmallModel());
    QuelonParam p = MakeParam(cfg, true);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    for (int skip = 0; skip < 2; ++skip) {
        SCOPED_TRACE(skip ? "skipLanczos" : "upscaling");
        auto in = MakeFrame(240, 120, 256, 124, 63);
        auto out = MakeFrame(480, 240, 496, 240, 64);
        std::vector<QuelonFaceInfo> faces = GridFaces(1, 1);
        SetFrame(p, *in, *out, faces);
        p.skipLanczos = static_cast<uint8_t>(skip);
        const campool::Stats before = campool::GetStats();
        EXPECT_EQ(Process(h, p), 0);
        const campool::Stats after = campool::GetStats();
        const campool::CacheCalls src = campool::BufferCacheCalls(in->y());
        const campool::CacheCalls dst = campool::BufferCacheCalls(out->y());
        EXPECT_EQ(src.flushes, skip ? 0u : 1u);
        EXPECT_EQ(src.invalidates, 0u);
        EXPECT_EQ(dst.flushes, 0u);
        EXPECT_EQ(dst.invalidates, skip ? 0u : 1u);
        EXPECT_EQ(after.flushCalls - before.flushCalls, skip ? 0u : 2u) << "the input and the table";
        EXPECT_EQ(after.invalidateCalls - before.invalidateCalls, skip ? 0u : 1u);
    }
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

}  // namespace
}  // namespace pipeline_test
