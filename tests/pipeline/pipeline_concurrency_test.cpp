// The frame's parallel work: a chain of faces in groups, two handles on two threads, and many
// Init/Process/Destroy cycles that must leave no pool block, thread or descriptor behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;
using quelon_test::PoolLeakCheck;

class PipelineConcurrency : public PipelineTest {};

// Eight faces in two groups of four: each face starts the next, and all eight are restored in their
// own regions with nothing written elsewhere.
TEST_F(PipelineConcurrency, EightFacesInGroupsOfFour)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("eight", With(SmallModel(), {{"AGroupFaceNum", "4"}}));
    QuelonParam p = MakeParam(cfg, false);
    QuelonHandle *h = nullptr;
    ASSERT_EQ(Init(&h, p), 0);
    auto in = MakeFrame(440, 200, 448, 202, 31);
    std::vector<QuelonFaceInfo> faces = GridFaces(8, 4);
    const std::vector<uint8_t> ref = Bytes(*in);
    SetFrame(p, *in, *in, faces);
    LogCapture log;
    EXPECT_EQ(Process(h, p), 0) << log.Dump();
    EXPECT_EQ(log.CountAt(4, "divied into 2 group, A group include 4 face"), 1u);
    EXPECT_EQ(log.Count("OneFaceProcess::quelonNext->GetResizeMode"), 6u);
    EXPECT_EQ(Outcomes(log, 8), std::vector<std::string>(8, "ok")) << log.Dump();
    std::vector<Region> regions;
    for (const QuelonFaceInfo &f : faces) regions.push_back(FaceRegion(p, f, false));
    EXPECT_EQ(ChangedOutside(*in, ref, regions, 202), 0u);
    for (const Region &r : regions) EXPECT_GT(ChangedInside(*in, ref, r), static_cast<size_t>(r.w * r.h / 4));
    EXPECT_EQ(QuelonDestroy(&h), 0);
}

// Faces whose regions overlap, a large one first and small ones after it that finish their own work sooner:
// every frame comes out as when each face is a group of its own, which runs the faces strictly one after
// another, in both modes (the later face's write wins where regions overlap; in resize mode the later face
// also reads back what the earlier one wrote).
TEST_F(PipelineConcurrency, OverlappingFacesAreWrittenInIndexOrder)
{
    for (const bool resize : {false, true}) {
        SCOPED_TRACE(resize ? "resize mode" : "normal mode");
        PoolLeakCheck leak;
        std::vector<QuelonFaceInfo> faces = {campool::FaceRecord(60, 40, 120, 120)};
        for (int i = 0; i < 5; ++i) faces.push_back(campool::FaceRecord(40.0f + 36 * i, 30.0f + 20 * (i % 2), 40, 40));
        const int w = 320, h = 224;
        auto in = MakeFrame(w, h, w, h, 61);
        std::vector<uint8_t> sequentialOut;
        for (const char *group : {"1", "6"}) {
            const std::string cfg = ConfigDir(std::string("overlap") + group, With(SmallModel(), {{"AGroupFaceNum", group}}));
            QuelonParam p = MakeParam(cfg, resize);
            QuelonHandle *handle = nullptr;
            ASSERT_EQ(Init(&handle, p), 0);
            auto out = resize ? MakeFrame(2 * w, 2 * h, 2 * w, 2 * h, 62) : MakeFrame(w, h, w, h, 62);
            const std::vector<uint8_t> outRef = Bytes(*out);
            SetFrame(p, *in, *out, faces);
            const bool sequential = group[0] == '1';
            for (int frame = 0; frame < (sequential ? 1 : 6); ++frame) {
                std::memcpy(out->y(), outRef.data(), outRef.size());
                LogCapture log;
                ASSERT_EQ(Process(handle, p), 0) << log.Dump();
                ASSERT_EQ(Outcomes(log, 6), std::vector<std::string>(6, "ok")) << log.Dump();
                if (sequential) {
                    sequentialOut = Bytes(*out);
                } else {
                    EXPECT_TRUE(Bytes(*out) == sequentialOut) << "frame " << frame;
                }
            }
            EXPECT_EQ(QuelonDestroy(&handle), 0);
        }
    }
}

// Two handles, one in each mode, process frames on two threads at once; every frame comes out exactly
// as when the handle ran alone.
TEST_F(PipelineConcurrency, TwoHandlesOnTwoThreads)
{
    PoolLeakCheck leak;
    const std::string cfg = ConfigDir("twohandles", With(SmallModel(), {{"AGroupFaceNum", "2"}}));
    struct Job {
        bool resize;
        QuelonHandle *h = nullptr;
        QuelonParam p{};
        std::unique_ptr<campool::Nv12Frame> in, out;
        std::vector<QuelonFaceInfo> faces;
        std::vector<uint8_t> expected;
        std::vector<int32_t> results;
    };
    Job jobs[2];
    jobs[0].resize = false;
    jobs[1].resize = true;
    for (int j = 0; j < 2; ++j) {
        Job &job = jobs[j];
        job.p = MakeParam(cfg, job.resize);
        ASSERT_EQ(Init(&job.h, job.p), 0);
        job.in = MakeFrame(240, 120, 256, 124, 40 + j);
        job.out = job.resize ? MakeFrame(480, 240, 480, 240, 50) : MakeFrame(240, 120, 256, 124, 50);
        job.faces = GridFaces(3, 2);
        job.faces.resize(2 + j);  // three faces for the resize handle: the second group has one
        if (j == 1) job.faces[2] = campool::FaceRecord(140, 60, 40, 40);
        SetFrame(job.p, *job.in, *job.out, job.faces);
        ASSERT_EQ(Process(job.h, job.p), 0);
        job.expected = Bytes(*job.out);
    }
    constexpr int kFrames = 3;
    auto run = [](Job *job) {
        for (int f = 0; f < kFrames; ++f) {
            FillTextured(job->out->y(), job->out->size(), 50);
            job->results.push_back(Process(job->h, job->p));
            if (Bytes(*job->out) != job->expected) job->results.back() = -12345;
        }
    };
    std::thread a(run, &jobs[0]), b(run, &jobs[1]);
    a.join();
    b.join();
    for (Job &job : jobs) {
        EXPECT_EQ(job.results, std::vector<int32_t>(kFrames, 0)) << (job.resize ? "resize" : "normal")
                                                                  << " (-12345: output differs)";
        EXPECT_EQ(QuelonDestroy(&job.h), 0);
    }
}

// Under ThreadSanitizer a cycle costs about 0.4 s: fewer cycles still start and stop the runtime's workers
// many times over. The thread count is left to the other builds there: filling OpenCV's pool hands work
// over in TBB, which ThreadSanitizer cannot see.
#if defined(__SANITIZE_THREAD__)
constexpr int kCycles = 25;
constexpr bool kCountThreads = false;
#else
constexpr int kCycles = 200;
constexpr bool kCountThreads = true;
#endif

// The host NPU runs its networks on OpenCV's thread pool, which starts its workers lazily, one by one,
// as load asks for them (the library does not own them). Bring it to full size first, so that a late
// worker of that pool is not taken for a thread left behind: tasks that wait until all have started.
void FillOpenCvThreadPool()
{
    static std::atomic<int> arrived{0}, target{0};
    const int n = cv::getNumThreads();
    target.store(arrived.load() + n);
    cv::parallel_for_(cv::Range(0, n), [](const cv::Range &r) {
        arrived.fetch_add(r.end - r.start);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (arrived.load() < target.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
}

// 200 cycles of Init, one frame and Destroy: no pool block stays behind, and once the first cycle has
// started what the host OpenCL keeps for the process, threads and descriptors stop growing.
TEST_F(PipelineConcurrency, ManyCyclesLeaveNothingBehind)
{
    if (kCountThreads) FillOpenCvThreadPool();
    const std::string cfg = ConfigDir("cycles", SmallModel());
    auto in = MakeFrame(240, 120, 256, 124, 60);
    std::vector<QuelonFaceInfo> faces = GridFaces(1, 1);
    PoolLeakCheck leak;
    int threadsAfterFirst = 0, fdsAfterFirst = 0, maxThreads = 0, maxFds = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        QuelonParam p = MakeParam(cfg, false);
        SetFrame(p, *in, *in, faces);
        QuelonHandle *h = nullptr;
        ASSERT_EQ(Init(&h, p), 0) << "cycle " << cycle;
        ASSERT_EQ(Process(h, p), 0) << "cycle " << cycle;
        ASSERT_EQ(QuelonDestroy(&h), 0) << "cycle " << cycle;
        int threads = CountEntries("/proc/self/task");
        // A thread that Destroy has just joined can still be listed for a moment, until the kernel has reaped
        // it; a thread left behind stays.
        for (int wait = 0; cycle > 0 && threads > threadsAfterFirst && wait < 100; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            threads = CountEntries("/proc/self/task");
        }
        const int fds = CountEntries("/proc/self/fd");
        if (cycle == 0) {
            threadsAfterFirst = threads;
            fdsAfterFirst = fds;
        }
        maxThreads = std::max(maxThreads, threads);
        maxFds = std::max(maxFds, fds);
    }
    if (kCountThreads) {
        EXPECT_LE(maxThreads, threadsAfterFirst);
    }
    EXPECT_LE(maxFds, fdsAfterFirst);
}

}  // namespace
}  // namespace pipeline_test
