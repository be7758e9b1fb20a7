// The first handles of a process, initialised on four threads at once: each finds the GPU. The test is
// alone in its process, so that it sees the OpenCL runtime before anything else has started it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gpu/quelon_gpu_rgb.h"
#include "pipeline_fixture.h"

namespace pipeline_test {
namespace {

using quelon_test::LogCapture;

TEST_F(PipelineTest, FourHandlesInitialisedAtOnceAllGetTheGpu)
{
    const std::string cfg = ConfigDir("firstinit", SmallModel());
    constexpr int kHandles = 4;
    QuelonParam params[kHandles];
    QuelonHandle *handles[kHandles] = {};
    int32_t results[kHandles] = {};
    for (QuelonParam &p : params) p = MakeParam(cfg, false);
    LogCapture log;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kHandles; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kHandles) std::this_thread::yield();
            results[i] = QuelonInit(&handles[i], &params[i], sizeof(params[i]));
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kHandles; ++i) {
        SCOPED_TRACE("handle " + std::to_string(i));
        ASSERT_EQ(results[i], 0);
        ASSERT_NE(handles[i], nullptr);
        ASSERT_TRUE(handles[i]->GetGPURGB());
        EXPECT_TRUE(handles[i]->GetGPURGB()->GetInit());
    }
    EXPECT_EQ(log.Count("facesrGPURGB Init OK!"), static_cast<size_t>(kHandles)) << log.Dump();
    EXPECT_EQ(log.Count("clGetDeviceIDs error"), 0u) << log.Dump();
    for (QuelonHandle *&h : handles) EXPECT_EQ(QuelonDestroy(&h), 0);
}

}  // namespace
}  // namespace pipeline_test
