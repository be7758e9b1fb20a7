// Camera buffers as OpenCL memory: the per-context cache of imported pools, sub-buffers and images.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "campool/campool.h"
#include "gpu/cl_mem_cache.h"
#include "gpu/opencl_handle.h"
#include "gpu_test_util.h"
#include "util/log_capture.h"
#include "util/no_gpu.h"

namespace quelon {
namespace {

using quelon_test::LogCapture;
using quelon_test::ScopedEnv;

// fd and poolSize describe the whole pool, while offset, size and addr describe one buffer's part
// of it. The pool's own start address is therefore addr - offset, which the tests use for imports
// by descriptor.
struct IbufGeometry {
    int32_t fd;
    uint32_t offset;
    uint32_t size;
    uint32_t poolSize;
    uint8_t *addr;
};

IbufGeometry Geometry(vxa_ibuf *ib)
{
    // The values fill the fields by position. Several have the same type, so a swapped pair would
    // still compile.
    return {ib->getShareFD(ib), ib->getOffset(ib), ib->getSize(ib), ib->getPoolSize(ib),
            static_cast<uint8_t *>(ib->getAddr(ib))};
}

// A device handle, a cache of the test's own and a create function that counts its calls.
class ClMemCacheTest : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion here leaves SetUp early, and the test body does not run.
        QUELON_SKIP_WITHOUT_GPU();
        // The vendor is set before Init, so that the handle comes up under the test's parameter.
        vendor_ = std::make_unique<ScopedEnv>("QUELON_CL_VENDOR", GetParam());
        ASSERT_EQ(cl_.Init(false), 0);
        // The real import runs behind a counter, so creates_ tells a cache miss, which calls this
        // function, from a hit, which does not.
        create_ = [this](cl_context c, void *p, int32_t fd, size_t n) {
            ++creates_;
            return cl_.createClMem(c, p, fd, n);
        };
        // Two buffers of one pool, both past its start.
        for (int i = 0; i < 8 && (!a_ || !b_); ++i) {
            // At most eight buffers are tried. The first one past its pool's start becomes a_ and
            // a later one with the same descriptor becomes b_. Rejected buffers stay in spare_,
            // because freeing them could make the allocator hand out the same place again.
            campool::PoolBuffer buf(8192, "CacheTest");
            IbufGeometry g = Geometry(buf.ibuf());
            // At offset 0 a sub-buffer could not be told from its pool by its start, so such a
            // buffer is of no use for the offset checks.
            if (g.offset == 0) {
                spare_.push_back(std::move(buf));
            } else if (!a_) {
                a_ = std::move(buf);
            } else if (Geometry(a_.ibuf()).fd == g.fd) {
                b_ = std::move(buf);
            } else {
                spare_.push_back(std::move(buf));
            }
        }
        ASSERT_TRUE(a_ && b_);
    }
    // The entries are dropped while the handle and the pool buffers still exist. Members are
    // destroyed in reverse order, so without this the buffers would go before the cache that
    // refers to their pool. GoogleTest also calls TearDown after a SetUp that skipped.
    void TearDown() override { ClearContext(&cache_, cl_.context()); }

    std::unique_ptr<ScopedEnv> vendor_;
    OpenCLHandle cl_;
    clMemCache cache_;
    CreateClMemFn create_;
    std::atomic<int> creates_{0};
    campool::PoolBuffer a_, b_;
    std::vector<campool::PoolBuffer> spare_;
};

TEST_P(ClMemCacheTest, BuffersOfOnePoolShareOneImport)
{
    // The first call misses and imports the whole pool. The second asks for another buffer of that
    // pool and finds the import, so the counter stays at 1.
    SharedClMem ma = GetSharedPtrClMem(&cache_, a_.ibuf(), cl_.context(), create_);
    SharedClMem mb = GetSharedPtrClMem(&cache_, b_.ibuf(), cl_.context(), create_);
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(creates_, 1);
    EXPECT_EQ(cache_.CachedCount(cl_.context()), 1u);
    // For a sub-buffer OpenCL reports the buffer it was cut from, so equal parents show that both
    // results lie in one import. Offset and size are then checked against the buffer's own place
    // in the pool.
    cl_mem parentA = nullptr, parentB = nullptr;
    size_t offA = 0, sizeA = 0;
    ASSERT_EQ(clGetMemObjectInfo(ma.get(), CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parentA), &parentA, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetMemObjectInfo(mb.get(), CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parentB), &parentB, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetMemObjectInfo(ma.get(), CL_MEM_OFFSET, sizeof(offA), &offA, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetMemObjectInfo(ma.get(), CL_MEM_SIZE, sizeof(sizeA), &sizeA, nullptr), CL_SUCCESS);
    EXPECT_EQ(parentA, parentB);
    EXPECT_EQ(offA, Geometry(a_.ibuf()).offset);
    EXPECT_EQ(sizeA, Geometry(a_.ibuf()).size);
    size_t poolSize = 0;
    ASSERT_EQ(clGetMemObjectInfo(parentA, CL_MEM_SIZE, sizeof(poolSize), &poolSize, nullptr), CL_SUCCESS);
    EXPECT_EQ(poolSize, Geometry(a_.ibuf()).poolSize);
}

TEST_P(ClMemCacheTest, OffsetZeroGivesTheBase)
{
    IbufGeometry g = Geometry(a_.ibuf());
    // Stepping back by the offset gives the pool's start, the address that belongs to offset 0 and
    // the full pool size.
    uint8_t *base = g.addr - g.offset;
    // Not cached yet: a fresh import that stays out of the cache.
    SharedClMem fresh = GetSharedPtrClMemFromFD(&cache_, cl_.context(), create_, g.fd, base, g.poolSize, 0, g.poolSize);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(creates_, 1);
    EXPECT_EQ(cache_.CachedCount(cl_.context()), 0u);
    // Cached: the very base object, no import.
    SharedClMem sub = GetSharedPtrClMem(&cache_, a_.ibuf(), cl_.context(), create_);
    ASSERT_TRUE(sub);
    // The fresh import above was not stored, so this request had to import again: one call for
    // each, two in all.
    EXPECT_EQ(creates_, 2);
    cl_mem parent = nullptr;
    ASSERT_EQ(clGetMemObjectInfo(sub.get(), CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr), CL_SUCCESS);
    SharedClMem cachedBase = GetSharedPtrClMemFromFD(&cache_, cl_.context(), create_, g.fd, base, g.poolSize, 0, g.poolSize);
    EXPECT_EQ(creates_, 2);
    // The count staying at 2 shows a hit, and the equal handle shows that offset 0 returns the
    // cached parent itself and not a sub-buffer over it.
    EXPECT_EQ(cachedBase.get(), parent);
}

TEST_P(ClMemCacheTest, ContextsAreSeparateAndClearForcesImport)
{
    OpenCLHandle other;
    ASSERT_EQ(other.Init(false), 0);
    // The entries are kept per context, so the counts below would mean nothing if both handles had
    // the same one.
    ASSERT_NE(other.context(), cl_.context());
    // An import belongs to the handle whose context it is made in, so the second handle needs its
    // own function. Both add to the same counter.
    CreateClMemFn otherCreate = [&](cl_context c, void *p, int32_t fd, size_t n) {
        ++creates_;
        return other.createClMem(c, p, fd, n);
    };
    SharedClMem m1 = GetSharedPtrClMem(&cache_, a_.ibuf(), cl_.context(), create_);
    SharedClMem m2 = GetSharedPtrClMem(&cache_, a_.ibuf(), other.context(), otherCreate);
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(creates_, 2);
    EXPECT_EQ(cache_.CachedCount(cl_.context()), 1u);
    EXPECT_EQ(cache_.CachedCount(other.context()), 1u);

    ClearContext(&cache_, other.context());
    EXPECT_EQ(cache_.CachedCount(other.context()), 0u);
    EXPECT_EQ(cache_.CachedCount(cl_.context()), 1u);
    SharedClMem m3 = GetSharedPtrClMem(&cache_, b_.ibuf(), other.context(), otherCreate);
    ASSERT_TRUE(m3);
    // b_ lies in the same pool as a_, yet its import is made anew because the clear emptied this
    // context's entries, even though m2 is still held. The next request, in the first context,
    // hits the entry that the clear left alone, and the count stays at 3.
    EXPECT_EQ(creates_, 3);
    SharedClMem m4 = GetSharedPtrClMem(&cache_, b_.ibuf(), cl_.context(), create_);
    EXPECT_EQ(creates_, 3);
    // TearDown clears only the fixture's context, and this handle is destroyed at the end of the
    // test, so its entries have to go here.
    ClearContext(&cache_, other.context());
}

TEST_P(ClMemCacheTest, MisalignedSubBufferFailsAndCachesNothing)
{
    IbufGeometry g = Geometry(a_.ibuf());
    LogCapture log;
    // The pool imports normally, which is the one counted call. The sub-buffer is then refused
    // because its offset is 4 bytes past a_'s, and the import made for it must not stay in the
    // cache.
    SharedClMem m = GetSharedPtrClMemFromFD(&cache_, cl_.context(), create_, g.fd, g.addr - g.offset, g.poolSize,
                                            g.offset + 4, 64);
    EXPECT_FALSE(m);
    EXPECT_EQ(creates_, 1);
    EXPECT_TRUE(log.Contains("clImportMemoryARM failed! subClMem = ")) << log.Dump();
    EXPECT_TRUE(log.Contains("status = CL_MISALIGNED_SUB_BUFFER_OFFSET")) << log.Dump();
    EXPECT_EQ(cache_.CachedCount(cl_.context()), 0u);
}

TEST_P(ClMemCacheTest, FailedImportReturnsEmpty)
{
    // A create function that returns null brings about the failure without needing a driver error.
    CreateClMemFn failing = [this](cl_context, void *, int32_t, size_t) {
        ++creates_;
        return static_cast<cl_mem>(nullptr);
    };
    LogCapture log;
    SharedClMem m = GetSharedPtrClMem(&cache_, a_.ibuf(), cl_.context(), failing);
    EXPECT_FALSE(m);
    EXPECT_TRUE(log.Contains("create cl_mem failed! baseClMem = ")) << log.Dump();
    EXPECT_EQ(cache_.CachedCount(cl_.context()), 0u);
}

TEST_P(ClMemCacheTest, VendorImportOfABadDescriptorFails)
{
    LogCapture log;
    // Address and size are usable, so the descriptor -1 is the reason for the refusal.
    cl_mem m = cl_.createClMem(cl_.context(), a_.data(), -1, 4096);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.Contains("create cl_mem failed! baseClMem = ")) << log.Dump();
    EXPECT_TRUE(log.Contains("fd = -1")) << log.Dump();
}

TEST_P(ClMemCacheTest, ImageOverBuffer)
{
    // Two rows of 1088 pixels at 4 bytes each, 8704 bytes.
    campool::PoolBuffer big(1088 * 4 * 2, "CacheTest");
    SharedClMem buf = GetSharedPtrClMem(&cache_, big.ibuf(), cl_.context(), create_);
    ASSERT_TRUE(buf);
    // The image is 1000 pixels wide in rows of 1088, so its pitch must be 1088 * 4 = 4352 bytes
    // and not 1000 * 4 = 4000.
    SharedClMem img = GetImage2DSharedPtrClMem(buf, 1000, 2, 1088, CL_RGBA, CL_UNORM_INT8, cl_.context());
    ASSERT_TRUE(img);
    size_t pitch = 0, width = 0;
    ASSERT_EQ(clGetImageInfo(img.get(), CL_IMAGE_ROW_PITCH, sizeof(pitch), &pitch, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetImageInfo(img.get(), CL_IMAGE_WIDTH, sizeof(width), &width, nullptr), CL_SUCCESS);
    EXPECT_EQ(pitch, 4352u);
    EXPECT_EQ(width, 1000u);
    // The image keeps its buffer alive.
    buf.reset();
    EXPECT_EQ(clGetImageInfo(img.get(), CL_IMAGE_ROW_PITCH, sizeof(pitch), &pitch, nullptr), CL_SUCCESS);

    LogCapture log;
    EXPECT_FALSE(GetImage2DSharedPtrClMem(SharedClMem(), 4, 4, 4, CL_RGBA, CL_UNORM_INT8, cl_.context()));
    EXPECT_TRUE(log.Contains("shardPtrClMem is NULL"));
    SharedClMem buf2 = GetSharedPtrClMem(&cache_, big.ibuf(), cl_.context(), create_);
    EXPECT_FALSE(GetImage2DSharedPtrClMem(buf2, 4, 4, 4, CL_RGBA, CL_UNORM_INT8, nullptr));
    EXPECT_TRUE(log.Contains("context is NULL"));
    // Rows that do not fit the buffer are refused.
    EXPECT_FALSE(GetImage2DSharedPtrClMem(buf2, 1000, 3, 1088, CL_RGBA, CL_UNORM_INT8, cl_.context()));
    // Three rows of 4352 bytes need 13056, more than the 8704 asked for above.
    EXPECT_TRUE(log.Contains("clCreateImage failed! status = ")) << log.Dump();
    EXPECT_TRUE(log.Contains("row_pitch = 4352, slice_pitch = 0 ")) << log.Dump();
}

TEST(ClImagePixelBytes, Formats)
{
    // The size is channels times bytes per channel: 4 * 1 = 4, 4 * 4 = 16 for floats, 1 * 2 = 2.
    // The 565 format packs its three channels into one 16-bit value, and an unknown type gives 0.
    EXPECT_EQ(ClImagePixelBytes(CL_RGBA, CL_UNORM_INT8), 4u);
    EXPECT_EQ(ClImagePixelBytes(CL_RGBA, CL_SNORM_INT8), 4u);
    EXPECT_EQ(ClImagePixelBytes(CL_RGBA, CL_FLOAT), 16u);
    EXPECT_EQ(ClImagePixelBytes(CL_R, CL_UNSIGNED_INT16), 2u);
    EXPECT_EQ(ClImagePixelBytes(CL_RGB, CL_UNORM_SHORT_565), 2u);
    EXPECT_EQ(ClImagePixelBytes(CL_RGBA, 0), 0u);
}

// Each TEST_P above runs once per value, and SetUp passes the value on as the vendor.
INSTANTIATE_TEST_SUITE_P(Vendors, ClMemCacheTest, ::testing::Values("ARM", "QUALCOMM"));

}  // namespace
}  // namespace quelon
