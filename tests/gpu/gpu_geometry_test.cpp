// Launch geometry of the GPU pipeline: work-group shapes fitted to the device's limits at Init, and results
// that do not depend on the shape or on where an image ends inside a group.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "campool/campool.h"
#include "gpu/quelon_gpu_rgb.h"
#include "gpu_test_util.h"
#include "util/pool_check.h"
#include "util/no_gpu.h"

namespace quelon {
namespace {

using quelon_test::ScopedEnv;

struct Limits {
    const char *name;
    const char *itemCap;
    const char *groupCap;
};

// Upscaled frame and warped face of one device setting; every byte of both buffers, padding included.
struct Results {
    std::vector<uint8_t> frame, face;
};

Results RunBoth(QuelonGPURGB &gpu, int sw, int sh, int ss, int dw, int dh, int ds)
{
    Results r;
    campool::Nv12Frame src(sw, sh, ss, sh), dst(dw, dh, ds, dh);
    EXPECT_TRUE(src && dst);
    const std::vector<uint8_t> noise = quelon_test::RandomBytes(src.size(), 7);
    std::memcpy(src.y(), noise.data(), src.size());
    std::memset(dst.y(), 0x5A, dst.size());
    EXPECT_EQ(gpu.LanzcosGPU(src.y(), dst.y(), sw, sh, ss, static_cast<int64_t>(ss) * sh, dw, dh, ds,
                             static_cast<int64_t>(ds) * dh, campool::Allocator()),
              0);
    r.frame.assign(dst.y(), dst.y() + dst.size());

    // A face warp whose destination ends inside a group on both axes.
    const int fw = 61, fh = 37, ow = 75, oh = 43;
    campool::PoolBuffer face(static_cast<size_t>(fw) * fh * 4, "GeometryTest"),
        out(static_cast<size_t>(ow) * oh * 4, "GeometryTest"), matrix(9 * sizeof(float), "GeometryTest");
    const std::vector<uint8_t> pixels = quelon_test::RandomBytes(face.size(), 9);
    std::memcpy(face.data(), pixels.data(), face.size());
    std::memset(out.data(), 0x3C, out.size());
    const float m[9] = {0.75f, -0.2f, 4.0f, 0.2f, 0.75f, -3.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(matrix.data(), m, sizeof(m));
    const GpuProcessParam p =
        CompactWarpParam(campool::Allocator(), face.data(), fw, fh, out.data(), ow, oh, matrix.data());
    EXPECT_EQ(gpu.Process(p, false), 0);
    r.face.assign(out.data(), out.data() + out.size());
    return r;
}

// Shapes within every limit of the device, and the same bytes whatever the shape: on a GPU whose groups take
// at most 32 or 256 items, or at most 4 along each axis, nothing fails and nothing changes.
TEST(GpuGeometry, ShapesFitTheDeviceAndResultsDoNotDependOnThem)
{
    QUELON_SKIP_WITHOUT_GPU();
    const Limits limits[] = {
        {"host", nullptr, nullptr},
        {"groups of 32", nullptr, "32"},
        {"groups of 256", nullptr, "256"},
        {"4 per axis", "4", nullptr},
        {"1 per axis", "1", nullptr},
    };
    // Sizes that end inside an item and inside a group, the 2x path and another ratio.
    const struct {
        int sw, sh, ss, dw, dh, ds;
    } frames[] = {{129, 51, 144, 258, 102, 272}, {50, 38, 50, 76, 58, 80}};
    for (const auto &f : frames) {
        SCOPED_TRACE(::testing::Message() << f.sw << "x" << f.sh << " -> " << f.dw << "x" << f.dh);
        Results reference;
        for (const Limits &l : limits) {
            SCOPED_TRACE(l.name);
            quelon_test::PoolLeakCheck leaks;
            ScopedEnv items("QUELON_CL_MAX_ITEM_SIZE", l.itemCap);
            ScopedEnv groups("QUELON_CL_MAX_GROUP_SIZE", l.groupCap);
            QuelonGPURGB gpu(quelon_test::KernelDir(), campool::Allocator());
            ASSERT_EQ(gpu.Init(), 0);
            const size_t groupCap = l.groupCap != nullptr ? std::strtoul(l.groupCap, nullptr, 10) : 4096;
            const size_t itemCap = l.itemCap != nullptr ? std::strtoul(l.itemCap, nullptr, 10) : 4096;
            for (const ClGroupShape &s : {gpu.warpGroup(), gpu.resizeGroup(false), gpu.resizeGroup(true)}) {
                EXPECT_GE(s.x, 1u);
                EXPECT_GE(s.y, 1u);
                EXPECT_LE(s.x, itemCap);
                EXPECT_LE(s.y, itemCap);
                EXPECT_LE(s.x * s.y, groupCap);
            }
            Results r = RunBoth(gpu, f.sw, f.sh, f.ss, f.dw, f.dh, f.ds);
            gpu.Deinit();
            if (reference.frame.empty()) {
                reference = std::move(r);
                continue;
            }
            EXPECT_TRUE(r.frame == reference.frame);
            EXPECT_TRUE(r.face == reference.face);
        }
    }
}

}  // namespace
}  // namespace quelon
