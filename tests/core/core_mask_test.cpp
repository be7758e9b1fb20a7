// The fusion mask (design, rectangular stretch, warp onto the face, factor) and the final blend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "campool/campool.h"
#include "core/color_convert.h"
#include "core/fusion_mask.h"
#include "core/pixel_passes.h"
#include "core/quelon_core.h"
#include "core/warp_cpu.h"
#include "diag/dump_file.h"
#include "framework/wqt_session.h"
#include "base/kernel_path.h"
#include "util/log_capture.h"
#include "util/pool_check.h"
#include "util/vector_targets.h"

namespace {

// The fade for d = 121 ... 209; 0 from 210 on.
const int kFade[] = {239, 235, 231, 228, 224, 221, 217, 213, 210, 206, 202, 199, 195, 191, 188, 184, 180, 177,
                     173, 170, 167, 165, 163, 161, 159, 157, 155, 153, 150, 148, 146, 144, 142, 140, 138, 136,
                     133, 131, 129, 127, 125, 123, 121, 119, 116, 114, 112, 110, 108, 106, 104, 102, 99,  97,
                     95,  93,  91,  89,  87,  85,  82,  80,  78,  76,  74,  72,  70,  68,  65,  63,  61,  59,
                     57,  55,  53,  51,  48,  46,  44,  42,  38,  34,  29,  25,  21,  17,  12,  8,   4};

// The test's own copy of the fade, so the production values are checked against fixed numbers. d
// is a pixel's distance from the centre: up to 120 gives 255, and 121 to 209 index the table from
// 0, so Fade(126) is kFade[5] = 221. At 210 the index would be 89, one past the last entry, hence
// the 0.
int Fade(int d)
{
    if (d <= 120) return 255;
    if (d - 121 < static_cast<int>(sizeof(kFade) / sizeof(kFade[0]))) return kFade[d - 121];
    return 0;
}

TEST(FusionDesign, SquareFrame)
{
    // Starting at 0x77 (119) makes a pixel that the fill skips stand out where 255 or 0 is
    // expected.
    std::vector<uint8_t> m(512 * 512, 0x77);
    quelon::FillSquareFusionDesign(m.data(), 512, 512);
    for (int k = 0; k < 512; ++k) {
        for (int l = 0; l < 512; ++l) {
            const uint8_t v = m[k * 512 + l];
            // An even size has no middle pixel: rows above measure d = 256 - k, rows below d = k -
            // 255. Rows 136 and 375 are thus both at 120, the last full distance, and rows 46 and
            // 465 both at 210, the first zero one. That makes 240 full rows with 47 zero rows at
            // either end.
            const bool centre = k >= 136 && k <= 375 && l >= 136 && l <= 375;
            const bool outer = k < 47 || k >= 465 || l < 47 || l >= 465;
            if (centre) {
                ASSERT_EQ(v, 255) << k << "," << l;
            }
            if (outer) {
                ASSERT_EQ(v, 0) << k << "," << l;
            }
        }
    }
    // Along the centre column the rows fall with the fade on both sides.
    for (int d = 121; d <= 256; ++d) {
        // The other coordinate stays in the flat part (column 256 is at distance 1, column 300 at
        // 45, row 200 at 56), so the value depends on d alone. d = 256 reaches the first and the
        // last row, 0 and 511.
        EXPECT_EQ(m[(256 - d) * 512 + 256], Fade(d)) << "above, d=" << d;
        EXPECT_EQ(m[(255 + d) * 512 + 300], Fade(d)) << "below, d=" << d;
        EXPECT_EQ(m[200 * 512 + (256 - d)], Fade(d)) << "left, d=" << d;
    }
    // A corner pixel takes the larger of its two distances.
    EXPECT_EQ(m[130 * 512 + 140], Fade(126));
    // Row 100 is at distance 156 and column 90 at 166, so 166 decides and gives 114; taking the
    // smaller distance would give 136.
    EXPECT_EQ(m[100 * 512 + 90], Fade(166));
}

TEST(FusionDesign, FramesBeyondTheSquareStayZeroPastTheFade)
{
    // 1024 wide: distances reach 768, past the end of the fade.
    std::vector<uint8_t> m(1024 * 520, 0x77);
    // The design's centre does not move with the frame size: it stays at 256 although the frame is
    // 1024 wide. Column 512 is then at distance 257, so the whole right half is 0.
    quelon::FillSquareFusionDesign(m.data(), 1024, 520);
    for (int l = 512; l < 1024; ++l) ASSERT_EQ(m[256 * 1024 + l], 0) << l;
    EXPECT_EQ(m[256 * 1024 + 256], 255);
    for (int k = 512; k < 520; ++k) ASSERT_EQ(m[k * 1024 + 256], 0);
    // A distance beyond the table must give 0 instead of reading past its end; 209 is the last
    // nonzero step and 210 the first zero one.
    EXPECT_EQ(quelon::FusionFadeValue(257), 0);
    EXPECT_EQ(quelon::FusionFadeValue(100000), 0);
    EXPECT_EQ(quelon::FusionFadeValue(209), 4);
    EXPECT_EQ(quelon::FusionFadeValue(210), 0);
}

TEST(FusionDesign, RectangularStretchesTheSquareVertically)
{
    quelon_test::PoolLeakCheck leak;
    std::vector<uint8_t> scratch(512 * 512);
    std::vector<uint8_t> rect(512 * 768, 0x77);
    // The caller lends the 512 x 512 scratch buffer. Going from 512 to 768 rows is a factor of
    // 1.5, from which the row limits below follow: the flat rows 136 to 375 become about 204 to
    // 563, and the zero rows end near 70 and begin again near 697.
    ASSERT_EQ(quelon::Smooth2DSmallRecMask(rect.data(), 512, 768, scratch.data()), 0);
    std::vector<uint8_t> square(512 * 512);
    quelon::FillSquareFusionDesign(square.data(), 512, 512);
    // The width is unchanged, so a row in the flat middle equals the square's middle row exactly.
    for (int l = 0; l < 512; ++l) ASSERT_EQ(rect[384 * 512 + l], square[256 * 512 + l]) << l;
    // The 47 zero rows at the top and bottom become about 70; the 240 full rows about 360.
    for (int k = 0; k < 69; ++k) ASSERT_EQ(rect[k * 512 + 256], 0) << k;
    for (int k = 700; k < 768; ++k) ASSERT_EQ(rect[k * 512 + 256], 0) << k;
    // The range starts and ends a little inside the stretched flat part, because interpolating
    // between a full and a fading row gives values below 255 at its border.
    for (int k = 206; k <= 562; ++k) ASSERT_EQ(rect[k * 512 + 256], 255) << k;
    // Falling monotonically from the flat part to the edge.
    for (int k = 70; k < 206; ++k) ASSERT_LE(rect[k * 512 + 256], rect[(k + 1) * 512 + 256]) << k;

    quelon_test::LogCapture logs;
    // A null destination and a zero width both give -1, so the log text is what tells the two
    // exits apart: the width passes the pointer check and fails at the resize.
    EXPECT_EQ(quelon::Smooth2DSmallRecMask(nullptr, 512, 768, scratch.data()), -1);
    EXPECT_TRUE(logs.Contains("nullptr! dst = "));
    EXPECT_EQ(quelon::Smooth2DSmallRecMask(rect.data(), 0, 768, scratch.data()), -1);
    EXPECT_TRUE(logs.Contains("Smooth2DSmallRecMask::mask resize in fail")) << logs.Dump();
}

TEST(FusionFactor, ScalesTruncatesAndLimits)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The product is cut, not rounded (0.5 x 255 = 127.5 gives 127), and limited to 0 ... 255, so
    // 2 x 200 gives 255 and -1 x 50 gives 0. NaN has to come out as 0; converting it straight to
    // an integer would be undefined in C++.
    struct {
        float factor;
        uint8_t in, out;
    } cases[] = {
        {1.0f, 201, 201}, {0.5f, 255, 127}, {0.5f, 3, 1},   {0.0f, 255, 0},   {2.0f, 100, 200},
        {2.0f, 200, 255}, {1.5f, 255, 255}, {-1.0f, 50, 0}, {nan, 200, 0},
    };
    for (const auto &c : cases) {
        uint8_t v = c.in;
        quelon::ScaleFusionMask(&v, 1, c.factor);
        EXPECT_EQ(v, c.out) << c.factor << " x " << int(c.in);
    }
}

TEST(FusionBlend, WeightsAddTo255OverA256Divisor)
{
    // The blend is (restored * mask + photo * (255 - mask)) >> 8. The weights add to 255 while the
    // shift divides by 256, so even a full weight loses a little: 200 becomes 199 and 255 becomes
    // 254, while 0 stays 0.
    const uint8_t restored[] = {100, 0, 255, 100, 0, 255, 10, 20, 30};
    const uint8_t photo[] = {200, 255, 0, 200, 255, 0, 250, 240, 230};
    const uint8_t mask[] = {0, 255, 128};
    uint8_t out[9] = {};
    quelon::BlendFaceRgb(out, restored, photo, mask, 3);
    // Mask 0 keeps photo * 255 / 256; mask 255 takes restored * 255 / 256.
    EXPECT_EQ(out[0], 199);
    EXPECT_EQ(out[1], 254);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 99);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 254);
    // Mask 128: (10 * 128 + 250 * 127) >> 8 = 129.
    EXPECT_EQ(out[6], (10 * 128 + 250 * 127) >> 8);
    // The other two channels also come to 129 (33040 >> 8 and 33050 >> 8), since the restored and
    // photo values of this pixel add to 260 in each channel.
    EXPECT_EQ(out[7], (20 * 128 + 240 * 127) >> 8);
    EXPECT_EQ(out[8], (30 * 128 + 230 * 127) >> 8);
}

std::vector<uint8_t> Random(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. The
        // top byte is used because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

// The vector rows of every instruction set this machine runs and their C twins give the same bytes, tails
// included.
TEST(PixelPasses, VectorRowsMatchCTwins)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The lengths are picked for their tails: 1 and 7 pixels are fewer than 16, 31 and 33 lie on
    // either side of 32, and the larger ones leave a remainder after many whole vectors of 16.
    for (size_t n : {size_t{1}, size_t{7}, size_t{31}, size_t{33}, size_t{100}, size_t{1001}, size_t{4099}}) {
        const auto rgb = Random(n * 3, 1 + n), rgba = Random(n * 4, 2 + n), photo = Random(n * 3, 3 + n);
        const auto mask = Random(n, 4 + n);
        // Runs the five passes on the same inputs with whichever kernels are in force at the time
        // of the call, so the reference and the vector results come from identical calls.
        auto runAll = [&](std::vector<uint8_t> (&o)[5]) {
            o[0].assign(n * 4, 0);
            quelon::RgbToRgba(o[0].data(), rgb.data(), n, 128);
            o[1].assign(n * 3, 0);
            quelon::RgbaToRgb(o[1].data(), rgba.data(), n);
            o[2].assign(n * 3, 0);
            quelon::BlendFaceRgb(o[2].data(), rgb.data(), photo.data(), mask.data(), n);
            o[3].clear();
            // Scaling works in place, so each factor gets a fresh copy of the mask, and the six
            // results are joined into one vector of 6 * n bytes. Negative and infinite factors
            // test the conversion back to bytes at its limits; infinity times a zero mask byte is
            // NaN, so that case can occur here too.
            for (float f : {0.5f, 0.3f, 1.7f, 2.0f, -0.5f, inf}) {
                std::vector<uint8_t> m = mask;
                quelon::ScaleFusionMask(m.data(), n, f);
                o[3].insert(o[3].end(), m.begin(), m.end());
            }
            o[4].assign(n, 0);
            quelon::MinBytes(o[4].data(), mask.data(), n, 100);
        };
        std::vector<uint8_t> c[5];
        quelon::ForceScalarKernels(true);
        runAll(c);
        // The switch has to be undone before the vector targets run; otherwise the C twins would
        // be compared with themselves.
        quelon::ForceScalarKernels(false);
        quelon_test::ForEachVectorTarget([&](const char *target) {
            std::vector<uint8_t> v[5];
            runAll(v);
            for (int k = 0; k < 5; ++k) EXPECT_EQ(v[k], c[k]) << target << ": pass " << k << ", " << n << " pixels";
        });
        // Two equal results could still both be wrong, so the C result is also tied to its input:
        // byte 3 is the alpha of 128 passed in, byte 0 the first source byte.
        EXPECT_EQ(c[0][3], 128);
        EXPECT_EQ(c[0][0], rgb[0]);
    }
}

// Matrices are stored row by row and lead from face pixels to network pixels: x comes from entries
// 0 to 2 and y from entries 3 to 5, with the offsets in entries 2 and 5.
const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

std::vector<uint8_t> Design(int w, int h)
{
    std::vector<uint8_t> d(static_cast<size_t>(w) * h);
    quelon::FillSquareFusionDesign(d.data(), w, h);
    return d;
}

struct MaskRun {
    int32_t rc;
    std::vector<uint8_t> mask;
};

// The mask has the face's size, not the network's. It starts at 0x77, so a pixel that should be 0
// cannot pass just because the buffer was clear beforehand.
MaskRun RunMask(const float *matrix, int netW, int netH, int faceW, int faceH, float factor, int rect)
{
    MaskRun r{0, std::vector<uint8_t>(static_cast<size_t>(faceW) * faceH, 0x77)};
    r.rc = quelon::GetFusionMsk(r.mask.data(), matrix, campool::Allocator(), netW, netH, faceW, faceH, 0, factor,
                                rect);
    return r;
}

TEST(FusionMask, IdentityGivesTheDesign)
{
    quelon_test::PoolLeakCheck leak;
    MaskRun r = RunMask(kIdentity, 512, 512, 512, 512, 1.0f, 0);
    ASSERT_EQ(r.rc, 0);
    // Under the identity a face pixel samples the design at whole coordinates, so interpolation
    // has to return that byte unchanged and an exact comparison is possible.
    EXPECT_EQ(r.mask, Design(512, 512));
}

TEST(FusionMask, ScaledMatrixSamplesTheDesign)
{
    quelon_test::PoolLeakCheck leak;
    // Face pixel (x, y) reads network pixel (2x, 2y).
    const float half[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};
    MaskRun r = RunMask(half, 512, 512, 256, 256, 1.0f, 0);
    ASSERT_EQ(r.rc, 0);
    const std::vector<uint8_t> d = Design(512, 512);
    for (int y = 0; y < 256; ++y) {
        // Doubled coordinates are whole numbers up to 510, still inside the frame of 512, so no
        // blending between neighbouring design pixels enters the expected value.
        for (int x = 0; x < 256; ++x) ASSERT_EQ(r.mask[y * 256 + x], d[(2 * y) * 512 + 2 * x]) << x << "," << y;
    }
}

TEST(FusionMask, PixelsMappingOutsideStayZero)
{
    quelon_test::PoolLeakCheck leak;
    // The offset sends face columns 0 to 299 to 1000 to 1299, beyond the 512 wide frame.
    const float away[9] = {1, 0, 1000, 0, 1, 0, 0, 0, 1};
    MaskRun r = RunMask(away, 512, 512, 300, 200, 1.0f, 0);
    ASSERT_EQ(r.rc, 0);
    for (uint8_t v : r.mask) ASSERT_EQ(v, 0);
}

TEST(FusionMask, FactorHalvesOrLimits)
{
    quelon_test::PoolLeakCheck leak;
    const std::vector<uint8_t> d = Design(512, 512);
    MaskRun half = RunMask(kIdentity, 512, 512, 512, 512, 0.5f, 0);
    MaskRun twice = RunMask(kIdentity, 512, 512, 512, 512, 2.0f, 0);
    ASSERT_EQ(half.rc, 0);
    ASSERT_EQ(twice.rc, 0);
    EXPECT_EQ(half.mask[256 * 512 + 256], 127);
    for (size_t i = 0; i < d.size(); ++i) {
        // Integer division matches the truncation of the 0.5 factor. For the factor 2, 2 * d[i] is
        // computed as int, so 200 gives 400 and is then limited to 255 instead of wrapping to 144.
        ASSERT_EQ(half.mask[i], d[i] / 2) << i;
        ASSERT_EQ(twice.mask[i], std::min(2 * d[i], 255)) << i;
    }
}

TEST(FusionMask, RectangularNetworkUsesTheStretchedDesign)
{
    quelon_test::PoolLeakCheck leak;
    MaskRun r = RunMask(kIdentity, 512, 768, 512, 768, 1.0f, 1);
    ASSERT_EQ(r.rc, 0);
    std::vector<uint8_t> scratch(512 * 512), stretched(512 * 768);
    ASSERT_EQ(quelon::Smooth2DSmallRecMask(stretched.data(), 512, 768, scratch.data()), 0);
    EXPECT_EQ(r.mask, stretched);
    // These two pixels show that the compared masks are not simply blank: row 384 lies in the flat
    // middle, row 10 in the zero border.
    EXPECT_EQ(r.mask[384 * 512 + 256], 255);
    EXPECT_EQ(r.mask[10 * 512 + 256], 0);
}

// Face-to-network matrices as the pipeline makes them: a face of `face` pixels held by the network frame at
// `scale` frame pixels per face pixel, turned by `deg` degrees, its centre at the frame's centre shifted by
// (dx, dy); `w` is the matrix's last entry (1 but for the division test). `partial`: the frame's design covers
// well under the face, as for the pipeline's expanded faces.
struct FaceWarp {
    const char *name;
    int face, netW, netH;
    float scale, deg, dx, dy, w;
    bool partial;
};

std::vector<float> WarpMatrix(const FaceWarp &c)
{
    // Rotation and scale are set first, then the offset that puts the face's centre where it
    // belongs. For the face partly beyond the frame (scale 0.8, no turn, centre 350), tx = 256 +
    // 300 - 280 = 276 and ty = 384 - 280 = 104, so face columns from 295 on map to 512 or more and
    // leave the frame.
    const float a = c.deg * 3.14159265f / 180.0f;
    const float m0 = std::cos(a) * c.scale, m1 = -std::sin(a) * c.scale;
    const float cx = c.face / 2.0f, cy = c.face / 2.0f;
    const float tx = c.netW / 2.0f + c.dx - (m0 * cx + m1 * cy), ty = c.netH / 2.0f + c.dy - (-m1 * cx + m0 * cy);
    // Multiplying the matrix by w changes nothing once the result is divided by its last
    // coordinate, so an entry of 2 shows whether that division takes place.
    return {m0 * c.w, m1 * c.w, tx * c.w, -m1 * c.w, m0 * c.w, ty * c.w, 0, 0, c.w};
}

const FaceWarp kFaceWarps[] = {
    {"normal face, rectangular frame", 1200, 512, 768, 0.62f, 3.0f, 0, 0, 1, true},
    {"resize face, rectangular frame", 2400, 512, 768, 0.31f, -12.0f, 20, -15, 1, true},
    {"small face, frame larger than the face", 244, 512, 768, 2.6f, 25.0f, 0, 0, 1, false},
    {"square frame, shifted", 900, 512, 512, 0.55f, 40.0f, 60, 80, 1, false},
    {"square frame of 1024", 800, 1024, 1024, 0.9f, -30.0f, -200, 100, 1, false},
    {"face partly beyond the frame", 700, 512, 768, 0.8f, 0.0f, 300, 0, 1, false},
    {"last entry 2", 600, 512, 768, 1.2f, 7.0f, 0, 0, 2, true},
};

// The design of the mask task for a frame, built as it builds it.
std::vector<uint8_t> FrameDesign(int netW, int netH, int rect)
{
    std::vector<uint8_t> d(static_cast<size_t>(netW) * netH);
    if (rect == 1) {
        std::vector<uint8_t> scratch(512 * 512);
        // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile
        // in a function that returns one.
        EXPECT_EQ(quelon::Smooth2DSmallRecMask(d.data(), netW, netH, scratch.data()), 0);
    } else {
        quelon::FillSquareFusionDesign(d.data(), netW, netH);
    }
    return d;
}

// The mask task warps only the face pixels that can be nonzero: its mask is the whole warp's, byte for byte.
TEST(FusionMask, PartWarpMatchesTheWholeWarp)
{
    quelon_test::PoolLeakCheck leak;
    for (const FaceWarp &c : kFaceWarps) {
        for (int rect : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (rect ? ", rectangular design" : ", square design"));
            const std::vector<float> m = WarpMatrix(c);
            const std::vector<uint8_t> design = FrameDesign(c.netW, c.netH, rect);
            // The reference starts at 0 but RunMask's buffer at 0x77, so the masks match only if
            // the task also clears the face pixels it does not warp.
            std::vector<uint8_t> whole(static_cast<size_t>(c.face) * c.face, 0);
            ASSERT_EQ(quelon::WarpImgDstWh(whole.data(), design.data(), c.face, c.face, c.netW, c.netH, m.data()), 0);
            // RunMask takes the network size before the face size, the whole warp above the other
            // way round. Factor 1 leaves the warped values unscaled.
            MaskRun r = RunMask(m.data(), c.netW, c.netH, c.face, c.face, 1.0f, rect);
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.mask, whole);
        }
    }
}

// The box the warp back keeps holds every nonzero mask pixel of either design, and is smaller than the face
// where the frame covers only part of it.
TEST(FusionMask, BoundsHoldEveryNonzeroPixel)
{
    for (const FaceWarp &c : kFaceWarps) {
        SCOPED_TRACE(c.name);
        const std::vector<float> m = WarpMatrix(c);
        // These bounds come from the frame size alone, with no design built, so they have to
        // enclose both designs; the loop below checks each one.
        const quelon::PixelRect any = quelon::AnyFusionDesignBounds(c.netW, c.netH);
        const quelon::PixelRect box = quelon::FusionMaskBounds(m.data(), any, c.face, c.face, 0);
        for (int rect : {0, 1}) {
            const std::vector<uint8_t> design = FrameDesign(c.netW, c.netH, rect);
            const quelon::PixelRect own = quelon::NonzeroBounds(design.data(), c.netW, c.netH);
            // The boxes are half-open, with x1 and y1 one past the last pixel, so equal edges are
            // allowed here.
            EXPECT_TRUE(own.x0 >= any.x0 && own.y0 >= any.y0 && own.x1 <= any.x1 && own.y1 <= any.y1) << rect;
            std::vector<uint8_t> mask(static_cast<size_t>(c.face) * c.face, 0);
            ASSERT_EQ(quelon::WarpImgDstWh(mask.data(), design.data(), c.face, c.face, c.netW, c.netH, m.data()), 0);
            for (int y = 0; y < c.face; ++y) {
                for (int x = 0; x < c.face; ++x) {
                    // The box may be larger than needed but must not lose a nonzero pixel. For the
                    // partial warps, the area check after the loop keeps a box that simply covers
                    // the whole face from passing.
                    if (mask[static_cast<size_t>(y) * c.face + x] == 0) continue;
                    ASSERT_TRUE(x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1)
                        << "design " << rect << " pixel " << x << "," << y << " outside [" << box.x0 << ", "
                        << box.x1 << ") x [" << box.y0 << ", " << box.y1 << ")";
                }
            }
        }
        if (c.partial) {
            EXPECT_LT(static_cast<int64_t>(box.x1 - box.x0) * (box.y1 - box.y0), int64_t{c.face} * c.face * 3 / 4);
        }
    }
    // A matrix that is not affine, not finite or singular keeps the whole face; an all-zero design nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In order: a perspective term in the third row, a NaN offset, a NaN last entry, and a scale
    // of 1e-7, whose determinant of 1e-14 has to count as singular.
    const float odd[][9] = {{1, 0, 0, 0, 1, 0, 0.001f, 0, 1},
                            {1, 0, nan, 0, 1, 0, 0, 0, 1},
                            {1, 0, 0, 0, 1, 0, 0, 0, nan},
                            {1e-7f, 0, 0, 0, 1e-7f, 0, 0, 0, 1}};
    for (const float *m : odd) {
        // The design box spans only 10 to 20, so a full 64 x 48 result shows that the fallback was
        // taken.
        const quelon::PixelRect all = quelon::FusionMaskBounds(m, quelon::PixelRect{10, 10, 20, 20}, 64, 48, 0);
        EXPECT_TRUE(all.x0 == 0 && all.y0 == 0 && all.x1 == 64 && all.y1 == 48) << m[0] << " " << m[2] << " " << m[8];
    }
    EXPECT_TRUE(quelon::FusionMaskBounds(kIdentity, quelon::PixelRect{}, 64, 48, 0).empty());
    const std::vector<uint8_t> zeros(32 * 16, 0);
    EXPECT_TRUE(quelon::NonzeroBounds(zeros.data(), 32, 16).empty());
}

TEST(FusionMask, Failures)
{
    quelon_test::PoolLeakCheck leak;
    quelon_test::LogCapture logs;
    // Makes the next pool allocation fail. RunMask's own vector comes from the heap and does not
    // count. The fault is cleared straight after the call so that it cannot hit a later step.
    campool::FailNth(1);
    EXPECT_EQ(RunMask(kIdentity, 512, 512, 64, 64, 1.0f, 0).rc, RC_NullPointer);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: GetFusionMsk malloc buffer failed!"));

    // Here the first allocation succeeds and the second fails, with the rectangular design asked
    // for. The first buffer must still go back to the pool on this exit, which is what the leak
    // check is there for.
    campool::FailNth(2);
    EXPECT_EQ(RunMask(kIdentity, 512, 768, 64, 64, 1.0f, 1).rc, RC_NullPointer);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: GetFusionMsk::facesrcMskUptrLocal malloc buffer failed!"));

    uint8_t small[64] = {};
    // A negative width would turn into a huge byte count once converted to an unsigned size, so
    // sizes are refused before use; the second call does the same with a network width of 0.
    EXPECT_EQ(quelon::GetFusionMsk(small, kIdentity, campool::Allocator(), 512, 512, -4, 16, 0, 1.0f, 0), RC_Error);
    EXPECT_EQ(quelon::GetFusionMsk(small, kIdentity, campool::Allocator(), 0, 512, 8, 8, 0, 1.0f, 0), RC_Error);
    EXPECT_TRUE(logs.Contains("quelon: GetFusionMsk bad sizes"));

    EXPECT_EQ(quelon::TheadGetFusionMsk(nullptr), RC_Error);
    EXPECT_TRUE(logs.Contains("Please check the input pointer"));
    std::vector<uint8_t> mask(64 * 64);
    float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    quelon::FusionMskParam p{mask.data(), matrix, campool::Allocator(), 512, 512, 64, 64, 1.0f, 0, 0};
    campool::FailNth(1);
    // The task wrapper reports RC_Error for the failed allocation that GetFusionMsk itself reports
    // as RC_NullPointer, so the cause is found in the log, not in the code.
    EXPECT_EQ(quelon::TheadGetFusionMsk(&p), RC_Error);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: TheadGetFusionMsk::GetFusionMsk failed!")) << logs.Dump();
    // The same parameter block works once the fault is cleared: a failed run leaves it usable.
    EXPECT_EQ(quelon::TheadGetFusionMsk(&p), 0);
}

TEST(FusionMask, CoreWaitsForItsMaskTaskWhenReleased)
{
    quelon_test::PoolLeakCheck leak;
    ASSERT_EQ(quelon::InitWQTSession("core_mask_test"), 0);
    // The task captures these by reference and may still be running when the block below ends, so
    // they are declared outside it.
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{RC_Error};
    quelon::FusionMskParam p{};
    {
        auto core = std::make_shared<quelon::QuelonCore>(campool::Allocator(), 0, 0.5f);
        core->SetFusionMask(quelon::MakeMemPoolUniquePtr<uint8_t>(256 * 256, campool::Allocator(), "test", nullptr));
        core->SetInverseHomography(quelon::MakeMemPoolUniquePtr<float>(9, campool::Allocator(), "test", nullptr));
        ASSERT_TRUE(core->GetFusionMask() && core->GetInverseHomography());
        std::copy(kIdentity, kIdentity + 9, core->GetInverseHomography());
        // The block points into the mask and matrix owned by the core. It is filled before the
        // task is submitted, because the task reads it from another thread.
        p = quelon::FusionMskParam{core->GetFusionMask(), core->GetInverseHomography(), campool::Allocator(),
                                   512, 512, 256, 256, 1.0f, 0, 0};
        core->SetFusionMaskTask(quelon::SubmitWqtTask("mask", [&] {
            // The pause makes it very likely that the block ends before the task has written. A
            // core that freed its mask without waiting would leave the task writing into released
            // memory.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            result = quelon::TheadGetFusionMsk(&p);
            done = true;
        }));
        ASSERT_TRUE(core->GetFusionMaskTask());
    }  // the core goes here, with the mask the task writes into
    // Nothing waits here, so the flag is reliably set only if releasing the core waited for the
    // task.
    EXPECT_TRUE(done.load());
    EXPECT_EQ(result.load(), 0);
    quelon::UninitWQTSession();
}

class FinalBlend : public ::testing::Test {
protected:
    FinalBlend() : core_(campool::Allocator(), 2, 0.5f)
    {
        // A face of 4 x 2 pixels: 8 mask bytes, 24 RGB bytes and 12 NV12 bytes (8 luma, 4 chroma).
        // The rectangle is set first, as SetDstFaceSize takes no arguments and relies on what the
        // core already holds.
        core_.SetExpandedRect(quelon::FaceRect{0, 0, 4, 2});
        core_.SetDstFaceSize();
        // The process id keeps parallel runs from reading or deleting each other's dumps.
        dir_ = std::string(quelon::DumpDir()) + "core_mask_test_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(dir_);
    }
    ~FinalBlend() override { std::filesystem::remove_all(dir_); }

    std::vector<uint8_t> ReadDump(const char *stage, size_t expectBytes)
    {
        std::ifstream f(dir_ + "face_2_" + stage + "_width_4_height_2.nv12", std::ios::binary);
        // The extra parentheses keep this line from being parsed as a function declaration. A file
        // that is missing reads as empty and then fails the size check. The extension is .nv12 for
        // RGB and mask dumps too, so the byte count is what tells them apart.
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(data.size(), expectBytes) << stage;
        return data;
    }

    // Declared before core_ and so destroyed after it, which lets the core release its buffers
    // while the check still exists.
    quelon_test::PoolLeakCheck leak_;
    quelon::QuelonCore core_;
    std::string dir_;
};

TEST_F(FinalBlend, BlendsThroughTheMaskThenConverts)
{
    // Left half mask 255 (restored), right half mask 0 (photo).
    const uint8_t mask[8] = {255, 255, 0, 0, 255, 255, 0, 0};
    std::vector<uint8_t> restored(24), photo(24);
    for (int i = 0; i < 24; ++i) {
        // The ranges 100 to 123 and 200 to 223 do not overlap, so a byte taken from the wrong
        // image shows.
        restored[i] = static_cast<uint8_t>(100 + i);
        photo[i] = static_cast<uint8_t>(200 + i);
    }
    std::vector<uint8_t> expected(24);
    for (int px = 0; px < 8; ++px) {
        for (int c = 0; c < 3; ++c) {
            const int i = px * 3 + c;
            // Pixel 0 takes 100 * 255 / 256 = 99 from the restored face, pixel 2 takes 206 * 255 /
            // 256 = 205 from the photo.
            expected[i] = static_cast<uint8_t>(mask[px] == 255 ? restored[i] * 255 / 256 : photo[i] * 255 / 256);
        }
    }
    // The prefix is relative to the dump directory, so that leading part is cut from dir_.
    core_.SetDumpInfo(true, dir_.substr(std::string(quelon::DumpDir()).size()));  // + "face_2_"
    std::vector<uint8_t> yuv(12, 0);
    ASSERT_EQ(core_.GetFinalFaceYuv(yuv.data(), restored.data(), photo.data(), mask), 0);
    EXPECT_EQ(ReadDump("Dravik_06saveFusionFinalOutput", 24), expected);
    EXPECT_EQ(ReadDump("Dravik_05saveFusionMaskInput", 8), std::vector<uint8_t>(mask, mask + 8));
    std::vector<uint8_t> expectedYuv(12);
    // The expected frame uses the same converter on the expected blend, so this checks that the
    // blended image is what gets converted, not the converter's own arithmetic.
    quelon::RGBToNV12(expectedYuv.data(), expected.data(), 4, 2);
    EXPECT_EQ(yuv, expectedYuv);
}

TEST_F(FinalBlend, Failures)
{
    quelon_test::LogCapture logs;
    uint8_t buf[24] = {};
    // One null input is enough for a refusal. The later call passes four valid pointers, so the
    // same code there comes from the failed allocation, as the log text confirms.
    EXPECT_EQ(core_.GetFinalFaceYuv(buf, buf, nullptr, buf), RC_NullPointer);
    EXPECT_TRUE(logs.Contains("nullptr! faceYUV = "));
    campool::FailNth(1);
    EXPECT_EQ(core_.GetFinalFaceYuv(buf, buf, buf, buf), RC_NullPointer);
    campool::ClearFaults();
    EXPECT_TRUE(logs.Contains("quelon: GetFinalFaceYuv malloc buffer failed!")) << logs.Dump();
}

}  // namespace
