// Camera pool: concurrent use, address look-up, shared-fd views, counters, fault injection, frame helpers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "campool/campool.h"
#include "util/pool_check.h"

namespace {

// Drives the campool allocator through its C-style function table and through its C++ wrappers,
// comparing what it hands out with address look-ups and counters. Most tests take raw blocks
// through the helpers below, look up the vxa_ibuf that describes an address, then give the blocks
// back by hand. The counters belong to the whole process, so tests take a snapshot first and
// compare differences. Armed faults, the peak and idle pools also outlive a single test, so tests
// that depend on them reset them explicitly.
malloc_param_v1 gParam = {0, 0};

// A plain value with no ownership: copies alias the same memory and leaving scope releases
// nothing, so a successful Take needs exactly one Give. The size is the one requested, and p is
// null when the malloc failed.
struct Block {
    uint8_t *p;
    size_t n;
};

// The default tag is the same as Give's, because a free under a different tag is counted in
// mismatchedFrees.
Block Take(size_t n, const char *tag = "campool_test")
{
    return {static_cast<uint8_t *>(campool::Allocator()->malloc(n, tag, &gParam)), n};
}

void Give(const Block &b, const char *tag = "campool_test")
{
    campool::Allocator()->free(b.p, tag, &gParam);
}

// Accepts any address, not just the start of a block. The tests rely on null coming back for
// addresses no live block owns.
vxa_ibuf *Ibuf(const void *p)
{
    return campool::Allocator()->get_ibuf(const_cast<void *>(p));
}

TEST(CamPool, EightThreadsAllocateAndFreeAtOnce)
{
    quelon_test::PoolLeakCheck leaks;
    // Other tests make bad frees on purpose, so only the change since this point means anything.
    const size_t badBefore = campool::GetStats().badFrees;
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    // Workers only count problems here; the main thread makes the one assertion after the join.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            std::mt19937 rng(1234u + static_cast<unsigned>(t));
            std::uniform_int_distribution<size_t> size(1, 300 * 1024);
            std::vector<std::pair<Block, uint32_t>> live;
            // The top byte holds the thread number and the lower 24 bits count allocations, so no
            // two blocks share a stamp: thread 3 starts at 0x03000001, and 1500 rounds cannot
            // carry into the top byte.
            uint32_t stamp = static_cast<uint32_t>(t) << 24;
            auto stampOf = [](const Block &b, uint32_t v) {
                std::memcpy(b.p, &v, 1);
                std::memcpy(b.p + b.n / 2, &v, std::min<size_t>(4, b.n - b.n / 2));
                b.p[b.n - 1] = static_cast<uint8_t>(v);
            };
            auto intact = [](const Block &b, uint32_t v) {
                uint32_t mid = 0;
                size_t len = std::min<size_t>(4, b.n - b.n / 2);
                std::memcpy(&mid, b.p + b.n / 2, len);
                uint32_t want = 0;
                std::memcpy(&want, &v, len);
                return b.p[0] == static_cast<uint8_t>(v) && mid == want && b.p[b.n - 1] == static_cast<uint8_t>(v);
            };
            for (int r = 0; r < kRounds; ++r) {
                // An empty list forces an allocation and eight live blocks force a free; in
                // between, about two rounds in three allocate. That bounds the test at 64 live
                // blocks of up to 300 KiB each, while keeping frees and mallocs interleaved.
                if (live.size() < 8 && (live.empty() || rng() % 3 != 0)) {
                    Block b = Take(size(rng));
                    if (b.p == nullptr || reinterpret_cast<uintptr_t>(b.p) % 4096 != 0) {
                        faults.fetch_add(1);
                        continue;
                    }
                    ++stamp;
                    stampOf(b, stamp);
                    live.emplace_back(b, stamp);
                } else {
                    size_t i = rng() % live.size();
                    auto [b, v] = live[i];
                    // Another thread's block overlapping this one would have overwritten a stamp.
                    if (!intact(b, v)) faults.fetch_add(1);
                    // Looks up by the last byte rather than the base, so the range search is
                    // exercised while other threads add and remove blocks. The size must be the
                    // requested one, not rounded up to pages.
                    vxa_ibuf *ib = Ibuf(b.p + b.n - 1);
                    if (ib == nullptr || ib->getAddr(ib) != b.p || ib->getSize(ib) != b.n) faults.fetch_add(1);
                    Give(b);
                    live.erase(live.begin() + static_cast<long>(i));
                }
            }
            // Blocks still held after the last round are verified and returned too, so the thread
            // ends owning nothing.
            for (auto &[b, v] : live) {
                if (!intact(b, v)) faults.fetch_add(1);
                Give(b);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(campool::GetStats().badFrees, badBefore);
}

TEST(CamPool, GetIbufFindsEveryByteOfABlockAndNothingElse)
{
    quelon_test::PoolLeakCheck leaks;
    constexpr size_t kSize = 10000;  // not a page multiple: the tail of the last page is not the block's
    Block b = Take(kSize);
    ASSERT_NE(b.p, nullptr);
    vxa_ibuf *ib = Ibuf(b.p);
    ASSERT_NE(ib, nullptr);
    struct Case {
        const char *what;
        const void *addr;
        bool owned;
    };
    int onStack = 0;
    std::vector<int> onHeap(4);
    const Case cases[] = {
        {"first byte", b.p, true},
        {"interior byte", b.p + 4321, true},
        {"last byte", b.p + kSize - 1, true},
        {"one past the end", b.p + kSize, false},
        {"stack", &onStack, false},
        {"C heap", onHeap.data(), false},
        {"null", nullptr, false},
    };
    for (const Case &c : cases) {
        vxa_ibuf *got = Ibuf(c.addr);
        if (c.owned) {
            EXPECT_EQ(got, ib) << c.what;
        } else {
            EXPECT_EQ(got, nullptr) << c.what;
        }
    }
    // The byte before may belong to a neighbouring block, so the test can only demand that it
    // isn't this one, not that it is null.
    EXPECT_NE(Ibuf(b.p - 1), ib);

    // All thirteen slots are present and describe the block.
    const void *const *slots = reinterpret_cast<const void *const *>(ib);
    // Reads the start of the struct as 13 pointer-sized words, so this depends on vxa_ibuf
    // beginning with a plain table of function pointers.
    for (int i = 0; i < 13; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    EXPECT_EQ(ib->getAddr(ib), b.p);
    EXPECT_EQ(ib->getSize(ib), kSize);
    EXPECT_GE(ib->getShareFD(ib), 0);
    EXPECT_EQ(ib->getOffset(ib) % 4096, 0u);
    // The offset counts from the start of the pool, so the whole block must fit behind it: at
    // offset 8192, a pool needs at least 18192 bytes.
    EXPECT_GE(ib->getPoolSize(ib), ib->getOffset(ib) + kSize);
    EXPECT_TRUE(ib->flushCache(ib));
    EXPECT_TRUE(ib->invalidateCache(ib));
    // Device 0's address cut to 32 bits is what getIOVA reports, while device 1 must see the same
    // block at a different address.
    EXPECT_EQ(static_cast<uint32_t>(ib->getDevIOVA(ib, 0)), ib->getIOVA(ib));
    EXPECT_NE(ib->getDevIOVA(ib, 1), ib->getDevIOVA(ib, 0));

    // A second block in the same pool shares the base address getAddr - getOffset, and has its own id.
    Block c = Take(5000);
    ASSERT_NE(c.p, nullptr);
    vxa_ibuf *ic = Ibuf(c.p);
    ASSERT_NE(ic, nullptr);
    EXPECT_NE(ic, ib);
    EXPECT_NE(ic->getBufId(ic), ib->getBufId(ib));
    // Sharing a pool is likely but not required, so the base and pool size are compared only when
    // both blocks report the same fd.
    if (ic->getShareFD(ic) == ib->getShareFD(ib)) {
        EXPECT_EQ(static_cast<uint8_t *>(ic->getAddr(ic)) - ic->getOffset(ic),
                  static_cast<uint8_t *>(ib->getAddr(ib)) - ib->getOffset(ib));
        EXPECT_EQ(ic->getPoolSize(ic), ib->getPoolSize(ib));
    }
    Give(c);
    Give(b);
    // b.p is used here purely as a number; the memory behind it has already been given back.
    EXPECT_EQ(Ibuf(b.p), nullptr);
    EXPECT_EQ(Ibuf(b.p + kSize - 1), nullptr);
}

TEST(CamPool, ShareFdMappedAgainShowsTheSameBytes)
{
    quelon_test::PoolLeakCheck leaks;
    for (size_t size : {size_t{3} * 4096 + 17, size_t{40} << 20}) {  // a shared chunk, and a pool of its own
        Block b = Take(size);
        ASSERT_NE(b.p, nullptr);
        // The step of 997 is not a divisor of the page size, so samples fall at shifting offsets
        // within pages. Values wrap at 8 bits: i = 997 gives 30914, stored as 194.
        for (size_t i = 0; i < size; i += 997) b.p[i] = static_cast<uint8_t>(i * 31 + 7);
        vxa_ibuf *ib = Ibuf(b.p);
        ASSERT_NE(ib, nullptr);
        // mmap accepts only page-aligned offsets, so this works because blocks start on page
        // boundaries within their pool. The size itself need not be a page multiple.
        void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, ib->getShareFD(ib),
                          static_cast<off_t>(ib->getOffset(ib)));
        ASSERT_NE(view, MAP_FAILED) << "size " << size;
        auto *v = static_cast<uint8_t *>(view);
        // Mismatches are summed and asserted once, since the 40 MiB block has about 42,000 sample
        // points that could each print a failure.
        size_t mismatches = 0;
        for (size_t i = 0; i < size; i += 997) mismatches += v[i] != static_cast<uint8_t>(i * 31 + 7);
        EXPECT_EQ(mismatches, 0u) << "size " << size;
        v[size - 1] = 0x5a;  // and the other way round
        EXPECT_EQ(b.p[size - 1], 0x5a);
        munmap(view, size);
        if (size > (size_t{32} << 20)) {
            EXPECT_GE(ib->getPoolSize(ib), size);
        }
        Give(b);
    }
}

TEST(CamPool, CountersFollowBlocksAndReturnToZero)
{
    quelon_test::PoolLeakCheck leaks;
    campool::Stats s0 = campool::GetStats();
    // Must come before the mallocs: it drops the peak to the current live bytes, so a higher peak
    // from an earlier test can't hide this one's.
    campool::ResetPeak();
    std::vector<Block> blocks;
    // 4096 and 4097 sit on either side of a page boundary, which shows that liveBytes adds
    // requested sizes (73830 here) rather than whole pages.
    for (size_t n : {100, 4096, 4097, 65536, 1}) blocks.push_back(Take(n));
    campool::Stats s1 = campool::GetStats();
    EXPECT_EQ(s1.liveBlocks - s0.liveBlocks, 5u);
    EXPECT_EQ(s1.liveBytes - s0.liveBytes, 100u + 4096 + 4097 + 65536 + 1);
    EXPECT_EQ(s1.peakBytes, s1.liveBytes);
    EXPECT_EQ(s1.mallocCalls - s0.mallocCalls, 5u);
    for (auto &b : blocks) Give(b);
    campool::Stats s2 = campool::GetStats();
    EXPECT_EQ(s2.liveBlocks, s0.liveBlocks);
    EXPECT_EQ(s2.liveBytes, s0.liveBytes);
    // Freeing lowers the live bytes but not the peak, which stays until ResetPeak.
    EXPECT_EQ(s2.peakBytes, s1.liveBytes);
    campool::ResetPeak();
    EXPECT_EQ(campool::GetStats().peakBytes, s0.liveBytes);
}

TEST(CamPool, InjectedFailuresReturnNullAndLeakNothing)
{
    quelon_test::PoolLeakCheck leaks;
    struct Case {
        const char *what;
        void (*arm)();
        std::vector<bool> expectOk;  // outcome of consecutive mallocs
    };
    // Counting starts when the fault is armed and is one-based: FailNth(3) lets two mallocs
    // through, fails the third and then disarms itself. FailAfter(2) also lets two through but
    // keeps failing after that. Zero turns FailNth off, while FailAfter(0) fails from the very
    // next call.
    const Case cases[] = {
        {"third fails once", [] { campool::FailNth(3); }, {true, true, false, true, true}},
        {"next fails", [] { campool::FailNth(1); }, {false, true}},
        {"all after two", [] { campool::FailAfter(2); }, {true, true, false, false, false}},
        {"all from now", [] { campool::FailAfter(0); }, {false, false}},
        {"off", [] { campool::FailNth(0); }, {true, true}},
    };
    for (const Case &c : cases) {
        campool::Stats before = campool::GetStats();
        c.arm();
        std::vector<Block> got;
        for (bool ok : c.expectOk) {
            Block b = Take(8192);
            EXPECT_EQ(b.p != nullptr, ok) << c.what << " at malloc " << got.size() + 1;
            // Failed blocks are kept as well, so that the failure count and the null frees below
            // cover them.
            got.push_back(b);
        }
        // FailAfter stays armed until cleared, and would otherwise fail mallocs in later cases and
        // tests.
        campool::ClearFaults();
        size_t failed = 0;
        for (auto &b : got) {
            if (b.p == nullptr) ++failed;
            Give(b);  // free(null) is a no-op
        }
        campool::Stats after = campool::GetStats();
        EXPECT_EQ(after.failedCalls - before.failedCalls, failed) << c.what;
        EXPECT_EQ(after.liveBlocks, before.liveBlocks) << c.what;
        EXPECT_EQ(after.badFrees, before.badFrees) << c.what;
    }
    Block b = Take(100);  // cleared: works again
    EXPECT_NE(b.p, nullptr);
    Give(b);
}

TEST(CamPool, BadRequestsAndBadFreesAreRefusedWithoutHarm)
{
    quelon_test::PoolLeakCheck leaks;
    campool::Stats s0 = campool::GetStats();
    EXPECT_EQ(Take(0).p, nullptr);
    // 5 GiB is 5368709120, above the 32-bit limit of 4294967295. This and the zero-size request
    // make up the two failedCalls expected below.
    EXPECT_EQ(Take(size_t{5} << 30).p, nullptr);  // beyond what a 32-bit size can describe

    Block b = Take(20000);
    ASSERT_NE(b.p, nullptr);
    int local = 0;
    campool::Allocator()->free(&local, "campool_test", &gParam);   // foreign
    campool::Allocator()->free(b.p + 100, "campool_test", &gParam);  // interior
    EXPECT_EQ(Ibuf(b.p + 100), Ibuf(b.p));                           // block still alive
    // The equality above would also hold if both look-ups returned null, so this check is what
    // proves the block survived.
    EXPECT_NE(Ibuf(b.p), nullptr);
    campool::Allocator()->free(b.p, "another tag", nullptr);  // released, but the mismatch is counted
    campool::Allocator()->free(b.p, "campool_test", &gParam);  // double free
    campool::Stats s1 = campool::GetStats();
    // The three are the stack address, the interior pointer and the double free. The free under
    // another tag did release the block, so it counts only as a mismatch.
    EXPECT_EQ(s1.badFrees - s0.badFrees, 3u);
    EXPECT_EQ(s1.mismatchedFrees - s0.mismatchedFrees, 1u);
    EXPECT_EQ(s1.failedCalls - s0.failedCalls, 2u);
    EXPECT_EQ(Ibuf(b.p), nullptr);
}

TEST(CamPool, BlocksArePageAlignedAndFreedSpaceIsReused)
{
    quelon_test::PoolLeakCheck leaks;
    std::vector<Block> blocks;
    // Runs through 11 sizes: 1, 4, 13, 40, 121, 364, 1093, 3280, 9841, 29524 and 88573. The middle
    // one, 364 bytes, is freed while its neighbours stay live, which leaves a hole.
    for (size_t n = 1; n < 200000; n = n * 3 + 1) {
        blocks.push_back(Take(n));
        ASSERT_NE(blocks.back().p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().p) % 4096, 0u) << n;
    }
    Block middle = blocks[blocks.size() / 2];
    Give(middle);
    Block again = Take(middle.n);
    EXPECT_EQ(again.p, middle.p);  // best fit lands in the hole just freed
    blocks[blocks.size() / 2] = again;
    for (auto &b : blocks) Give(b);
}

TEST(CamPool, IdlePagesBeyondTheBoundAreGivenBackWithoutMovingPools)
{
    quelon_test::PoolLeakCheck leaks;
    constexpr size_t kBig = size_t{60} << 20;  // each gets a pool of its own; five exceed what idle pools keep
    std::vector<Block> blocks;
    std::vector<std::pair<int32_t, uint8_t *>> pools;
    // Idle pages left by earlier tests would count towards the bound and could trigger the release
    // before the fifth free.
    campool::Trim();  // start from no idle pages, whatever earlier tests left
    for (int i = 0; i < 5; ++i) {
        blocks.push_back(Take(kBig));
        ASSERT_NE(blocks.back().p, nullptr);
        vxa_ibuf *ib = Ibuf(blocks.back().p);
        pools.emplace_back(ib->getShareFD(ib), static_cast<uint8_t *>(ib->getAddr(ib)) - ib->getOffset(ib));
        // Touching the first and last page makes them resident, so finding them absent later shows
        // they were given back rather than never used.
        blocks.back().p[0] = 0xab;
        blocks.back().p[kBig - 1] = 0xcd;
    }
    for (auto &b : blocks) Give(b);
    // The fifth free passed the bound and emptied every idle pool: none of their pages is resident.
    const long page = sysconf(_SC_PAGESIZE);
    for (const auto &pool : pools) {
        for (size_t at : {size_t{0}, kBig - static_cast<size_t>(page)}) {
            // Starts at 1 so that an unwritten result would read as resident. mincore also fails
            // on an unmapped range, so its return of 0 shows that the pool's mapping is still in
            // place.
            unsigned char resident = 1;
            ASSERT_EQ(mincore(pool.second + at, static_cast<size_t>(page), &resident), 0);
            EXPECT_EQ(resident & 1, 0) << "page at " << at << " kept";
        }
    }
    // All five are taken before any is freed, so one returned pool can't serve several requests.
    // Pools may come back in any order, hence the search through the whole list.
    for (int i = 0; i < 5; ++i) {
        Block b = Take(kBig);
        ASSERT_NE(b.p, nullptr);
        vxa_ibuf *ib = Ibuf(b.p);
        // The pool is one of those made before, at its old place: views cached by fd stay valid.
        std::pair<int32_t, uint8_t *> pool(ib->getShareFD(ib), static_cast<uint8_t *>(ib->getAddr(ib)) - ib->getOffset(ib));
        EXPECT_NE(std::find(pools.begin(), pools.end(), pool), pools.end());
        blocks[static_cast<size_t>(i)] = b;
    }
    for (auto &b : blocks) Give(b);
}

// A block comes filled with a pattern of its own, never zeros and never what its last user wrote, so a
// read of bytes nobody wrote changes results.
TEST(CamPool, BlocksComeFilledWithAPatternOfTheirOwn)
{
    quelon_test::PoolLeakCheck leaks;
    constexpr size_t kSize = 10000;  // not a whole number of words or pages
    Block first = Take(kSize);
    ASSERT_NE(first.p, nullptr);
    for (size_t i = 0; i < kSize; ++i) ASSERT_NE(first.p[i], 0) << i;
    // The original pattern has to be copied out before the memset destroys it, as it is compared
    // with the second fill of the same memory.
    std::vector<uint8_t> seen(first.p, first.p + kSize);
    std::memset(first.p, 0x5a, kSize);
    Give(first);
    Block again = Take(kSize);
    ASSERT_EQ(again.p, first.p) << "the same hole is reused";
    size_t same = 0, old = 0;
    for (size_t i = 0; i < kSize; ++i) {
        EXPECT_NE(again.p[i], 0) << i;
        same += again.p[i] == seen[i] ? 1 : 0;
        old += again.p[i] == 0x5a ? 1 : 0;
    }
    // The limit of 2500 bytes leaves room for positions where the two fills happen to agree by
    // chance.
    EXPECT_LT(same, kSize / 4) << "a reused block gets another pattern";
    EXPECT_LT(old, kSize / 4) << "a reused block does not keep what its last user wrote";
    Give(again);
}

TEST(CamPool, Nv12FrameGeometry)
{
    quelon_test::PoolLeakCheck leaks;
    struct Case {
        int w, h, stride, slice;
        size_t size;  // 0: refused
    };
    // Luma takes stride times slice, and chroma takes stride times half the picture height rounded
    // up, not half the slice. For 100x75 that is 128 * 80 + 128 * 38 = 15104 bytes. At width 101 a
    // chroma row holds 51 byte pairs, so stride 102 is accepted and 101 refused.
    const Case cases[] = {
        {64, 48, 64, 48, 64 * 48 + 64 * 24},
        {100, 75, 128, 80, 128 * 80 + 128 * 38},  // odd height: one more chroma row
        {101, 10, 102, 10, 102 * 10 + 102 * 5},
        {101, 10, 101, 10, 0},  // odd width: the chroma row needs 102 bytes
        {64, 48, 63, 48, 0},
        {64, 48, 64, 47, 0},
        {0, 48, 64, 48, 0},
        {64, -1, 64, 48, 0},
    };
    for (const Case &c : cases) {
        campool::Nv12Frame f(c.w, c.h, c.stride, c.slice);
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " stride " << c.stride << " slice " << c.slice);
        if (c.size == 0) {
            EXPECT_FALSE(f);
            EXPECT_EQ(f.ibuf(), nullptr);
            continue;
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f.size(), c.size);
        EXPECT_EQ(f.uv(), f.y() + static_cast<size_t>(c.stride) * c.slice);
        // Raw blocks arrive filled with non-zero bytes, so a frame reads as zeros only if it was
        // cleared after allocation.
        size_t nonzero = 0;
        for (size_t i = 0; i < f.size(); ++i) nonzero += f.y()[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        vxa_ibuf *ib = f.ibuf();
        ASSERT_NE(ib, nullptr);
        EXPECT_EQ(ib->getAddr(ib), f.y());
        EXPECT_EQ(ib->getSize(ib), c.size);
        // The last byte of the last chroma row must still belong to the frame: for 100x75 it is
        // uv() + 4863, byte 15103 of the block.
        EXPECT_EQ(Ibuf(f.uv() + c.stride * ((c.h + 1) / 2) - 1), ib);
    }
}

TEST(CamPool, PoolBufferMovesOwnership)
{
    // Declared first and therefore destroyed last, after the buffers below have gone out of scope.
    quelon_test::PoolLeakCheck leaks;
    campool::Stats s0 = campool::GetStats();
    campool::PoolBuffer a(5000, "move");
    ASSERT_TRUE(a);
    uint8_t *p = a.data();
    campool::PoolBuffer b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.data(), p);
    campool::PoolBuffer c(100, "move");
    c = std::move(b);  // c's own block goes back, it takes b's
    EXPECT_EQ(c.data(), p);
    // Only the 5000-byte block is left: the move assignment returned c's 100-byte block, and a and
    // b own nothing.
    EXPECT_EQ(campool::GetStats().liveBlocks - s0.liveBlocks, 1u);
    EXPECT_EQ(c.ibuf(), Ibuf(p));
    EXPECT_EQ(campool::GetStats().mismatchedFrees, s0.mismatchedFrees);
}

}  // namespace
