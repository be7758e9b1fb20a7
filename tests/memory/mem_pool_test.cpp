// Pool buffers: what reaches the caller's allocator, and that every block goes back exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "campool/campool.h"
#include "memory/mem_pool.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

// An allocator that records every call and serves blocks from the heap (or refuses on request).
struct Recorder {
    // One allocator call as it arrived. A refused malloc is kept with a null addr, and frees store
    // 0 for bytes because no size is passed to them.
    struct Call {
        size_t bytes;
        const char *tag;
        malloc_param_v1 *param;
        void *addr;
    };
    std::mutex mutex;
    std::vector<Call> mallocs;
    std::vector<Call> frees;
    bool refuse = false;
};

// The allocator table holds plain functions with no slot for a recorder, so they find it here. It
// must be set before the first allocation and stay set until the last block is freed.
Recorder *g_rec = nullptr;

void *RecMalloc(size_t bytes, const char *tag, malloc_param_v1 *param)
{
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    // A refusal is still recorded below, which lets a test tell a refused request from one that
    // never got this far.
    void *addr = g_rec->refuse ? nullptr : ::operator new(bytes);
    g_rec->mallocs.push_back({bytes, tag, param, addr});
    return addr;
}

void RecFree(void *addr, const char *tag, malloc_param_v1 *param)
{
    std::lock_guard<std::mutex> lock(g_rec->mutex);
    g_rec->frees.push_back({0, tag, param, addr});
    ::operator delete(addr);
}

vxa_ibuf *RecGetIbuf(void *) { return nullptr; }

// GoogleTest builds a new fixture for each test, so the recorder starts empty. Owners are locals
// of the test body and are destroyed before TearDown clears the pointer that RecFree needs.
class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override { g_rec = &rec_; }
    void TearDown() override { g_rec = nullptr; }
    Recorder rec_;
    vxa_algo_mem_allocator_t table_{RecMalloc, RecFree, RecGetIbuf};
    malloc_param_v1 param_{0, 1};
};

TEST_F(MemPoolTest, RejectedRequestsLogAndNeverCallMalloc)
{
    quelon_test::LogCapture log;
    auto zero = quelon::MakeMemPoolUniquePtr<uint8_t>(0, &table_, "ZeroTag", &param_);
    auto noTable = quelon::MakeMemPoolUniquePtr<float>(16, nullptr, "NoTableTag", &param_);
    // This many floats needs more bytes than size_t can express, so the request must be turned
    // down before a wrapped size reaches malloc.
    auto huge = quelon::MakeMemPoolUniquePtr<float>(SIZE_MAX / 2, &table_, "HugeTag", &param_);
    EXPECT_EQ(zero, nullptr);
    EXPECT_EQ(noTable, nullptr);
    EXPECT_EQ(huge, nullptr);
    EXPECT_TRUE(rec_.mallocs.empty());
    EXPECT_EQ(log.CountAt(6, "[ MakeMemPoolUniquePtr     - "), 3u) << log.Dump();
    EXPECT_TRUE(log.Contains("size = 0, param = ")) << log.Dump();
    EXPECT_TRUE(log.Contains("size = 16, param = ")) << log.Dump();
    // "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_TRUE(log.Contains("allocator = (nil), tag = NoTableTag")) << log.Dump();
}

TEST_F(MemPoolTest, ByteCountsAndOneFreeWithTheSameTagAndParam)
{
    quelon_test::LogCapture log;
    void *floatAddr = nullptr;
    {
        auto f = quelon::MakeMemPoolUniquePtr<float>(10, &table_, "FloatTag", &param_);
        auto u = quelon::MakeMemPoolUniquePtr<unsigned short>(10, &table_, "ShortTag", &param_);
        auto s = quelon::MakeMemPoolUniquePtr<signed char>(10, &table_, "CharTag", &param_);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(u, nullptr);
        ASSERT_NE(s, nullptr);
        // Kept as a raw address because the owner is gone by the time the records are checked.
        floatAddr = f.get();
        f[9] = 1.5f;  // the whole count is usable
        auto moved = std::move(f);  // ownership moves; still one free
        EXPECT_EQ(f, nullptr);
        // Moving must not free: the block now belongs to the new owner, and the emptied one has
        // nothing to return when the scope ends.
        EXPECT_TRUE(rec_.frees.empty());
    }
    ASSERT_EQ(rec_.mallocs.size(), 3u);
    // Bytes are count times element size: 10 * 4, 10 * 2 and 10 * 1.
    EXPECT_EQ(rec_.mallocs[0].bytes, 40u);
    EXPECT_EQ(rec_.mallocs[1].bytes, 20u);
    EXPECT_EQ(rec_.mallocs[2].bytes, 10u);
    ASSERT_EQ(rec_.frees.size(), 3u);
    // Locals are destroyed in reverse order, so the frees are matched by address and not by
    // position. All three blocks were alive together, which makes their addresses distinct.
    for (const auto &m : rec_.mallocs) {
        int found = 0;
        for (const auto &fr : rec_.frees) {
            if (fr.addr == m.addr) {
                ++found;
                EXPECT_STREQ(fr.tag, m.tag);
                EXPECT_EQ(fr.tag, m.tag);  // the very same text, not a copy
                EXPECT_EQ(fr.param, &param_);
            }
        }
        EXPECT_EQ(found, 1) << m.tag;
    }
    EXPECT_EQ(rec_.mallocs[0].addr, floatAddr);
    EXPECT_FALSE(log.Contains("MakeMemPoolUniquePtr")) << log.Dump();
}

TEST_F(MemPoolTest, RefusedMallocGivesEmptyOwnerWithoutLogOrFree)
{
    quelon_test::LogCapture log;
    rec_.refuse = true;
    {
        auto p = quelon::MakeMemPoolUniquePtr<uint8_t>(64, &table_, "RefusedTag", &param_);
        EXPECT_EQ(p, nullptr);
    }
    // The caller sees the same empty owner as for a rejected request; the difference is that
    // malloc was reached once and nothing was logged.
    EXPECT_EQ(rec_.mallocs.size(), 1u);
    EXPECT_TRUE(rec_.frees.empty());
    EXPECT_TRUE(log.lines().empty()) << log.Dump();
}

TEST_F(MemPoolTest, ResetReturnsTheBlockOnce)
{
    auto p = quelon::MakeMemPoolUniquePtr<uint8_t>(8, &table_, "ResetTag", &param_);
    ASSERT_NE(p, nullptr);
    p.reset();
    // The first reset leaves the owner empty, so this one must not free again. The count is read
    // while p is still in scope, so its destructor plays no part.
    p.reset();
    EXPECT_EQ(rec_.frees.size(), 1u);
}

// Many threads taking and returning camera-pool blocks at once: every block comes back.
TEST(MemPoolCampool, ConcurrentUseReturnsEveryBlock)
{
    // Declared before the threads and destroyed after them, so its scope covers every block taken
    // below.
    quelon_test::PoolLeakCheck leaks;
    // Static, so the lambda can use it without capturing it.
    static malloc_param_v1 param{0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Sizes run from 64 to 225 elements and the ranges of neighbouring threads
                // overlap. Each block is returned at the end of its iteration, so a thread holds
                // at most one at a time.
                auto p = quelon::MakeMemPoolUniquePtr<uint16_t>(static_cast<size_t>(64 + t * 16 + i), campool::Allocator(),
                                                                "ConcurrentUse", &param);
                // A fatal assertion returns only from this lambda; the other threads carry on and
                // are still joined.
                ASSERT_NE(p, nullptr);
                p[0] = static_cast<uint16_t>(i);
                EXPECT_NE(campool::Allocator()->get_ibuf(p.get()), nullptr);
            }
        });
    }
    for (auto &th : threads) th.join();
}

}  // namespace
