// Face crops out of NV12 frames and the write-back of a compact NV12 face.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/color_convert.h"
#include "core/pixel_passes.h"
#include "core/quelon_core.h"
#include "diag/log.h"
#include "diag/result_names.h"
#include "diag/time_scope.h"
#include "memory/mem_pool.h"
#include "memory/safe_mem.h"

namespace quelon {

namespace {

// A face region of a frame: start, size, and the frame's planes.
struct FrameRegion {
    // In luma pixels, which in NV12 are also bytes along a row; x and w serve the chroma rows
    // unchanged, while y and h are halved there.
    int32_t x, y, w, h;            // region
    int32_t frameW, frameH;        // frame size in pixels
    // The chroma plane is located by pitch * chromaRow, so a frame may have padding columns right
    // of the image and padding rows below the luma.
    int32_t pitch, chromaRow;      // row pitch in bytes; chroma plane starts chromaRow rows after the luma
};

// The region must lie inside the frame, with an even start and size so that the chroma rows follow the
// luma rows; the planes must not overlap. Anything else would read or write past the frame.
bool RegionFits(const FrameRegion &r, const char *what)
{
    // The bounds are tested as x <= frameW - w rather than x + w <= frameW: with both sizes
    // already known to be positive, the subtraction cannot overflow, while the sum could. For a
    // 1920 wide frame and a 200 wide face the largest accepted x is 1720. The order of the terms
    // matters, since the sign tests must come before the subtractions.
    const bool ok = r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && (r.x % 2) == 0 && (r.y % 2) == 0 &&
                    (r.w % 2) == 0 && (r.h % 2) == 0 && r.frameW > 0 && r.frameH > 0 && r.x <= r.frameW - r.w &&
                    r.y <= r.frameH - r.h && r.pitch >= r.frameW && r.chromaRow >= r.frameH;
    if (!ok) {
        QLOGE("%s face region outside the frame: start=(%d, %d) size=%dx%d frame=%dx%d pitch=%d chromaRow=%d", what,
              r.x, r.y, r.w, r.h, r.frameW, r.frameH, r.pitch, r.chromaRow);
    }
    return ok;
}

// The region of a face rectangle in a frame's planes.
FrameRegion Region(const FaceRect &face, const Nv12View &frame)
{
    // Only pairs the numbers and tests nothing; each caller passes the result to RegionFits before
    // it computes an address from it.
    return FrameRegion{face.x, face.y, face.w, face.h, frame.width, frame.height, frame.stride, frame.chromaRow};
}

// Copies the region of a frame into a compact NV12 buffer.
int32_t CropRegion(uint8_t *dst, const uint8_t *frame, const FrameRegion &r, const char *func)
{
    // Widened to size_t before the multiplications below, so that row offsets are not computed in
    // 32-bit int. The region must already have passed RegionFits, as negative values would turn
    // into huge offsets here.
    const size_t pitch = static_cast<size_t>(r.pitch);
    const size_t rowBytes = static_cast<size_t>(r.w);
    for (int32_t i = 0; i < r.h; ++i) {
        const uint8_t *src = frame + static_cast<size_t>(r.x) + pitch * static_cast<size_t>(r.y + i);
        int err = memcpy_s(dst + static_cast<size_t>(i) * rowBytes, rowBytes, src, rowBytes);
        if (err != 0) {
            QLOG_AS(kLogError, func, "memcpy_s Y value fail in  cropFaceRegion, err = %d", err);
            return RC_Error;
        }
    }
    // The compact buffer has no padding: h luma rows of w bytes, then h / 2 chroma rows of w
    // bytes, w * h * 3 / 2 in all. A chroma row holds w / 2 interleaved pairs and is therefore as
    // long as a luma row.
    uint8_t *dstUv = dst + static_cast<size_t>(r.h) * rowBytes;
    const uint8_t *frameUv = frame + pitch * static_cast<size_t>(r.chromaRow);
    // Chroma rows are counted in the frame and rebased to 0 for the destination. With y = 10 and h
    // = 4 the loop reads frame chroma rows 5 and 6 and writes compact rows 0 and 1.
    for (int32_t row = r.y / 2; row < (r.y + r.h) / 2; ++row) {
        const uint8_t *src = frameUv + static_cast<size_t>(r.x) + pitch * static_cast<size_t>(row);
        int err = memcpy_s(dstUv + static_cast<size_t>(row - r.y / 2) * rowBytes, rowBytes, src, rowBytes);
        if (err != 0) {
            QLOG_AS(kLogError, func, "memcpy_s UV value fail in  cropFaceRegion, err = %d", err);
            return RC_Error;
        }
    }
    return 0;
}

// Float position divided by a scale, truncated; false when the result has no int32 value.
// The zeroed pool parameters of the crop buffers.
malloc_param_v1 g_cropParam{0, 0};

// Crop into a pool buffer, then convert to RGB; the converters take 16-bit sizes.
template <typename Crop>
int32_t CropToRgb(uint8_t *rgb, const vxa_algo_mem_allocator_t *allocator, int32_t w, int32_t h, const char *tag,
                  Crop crop)
{
    if (rgb == nullptr) {
        QLOG_AS(kLogError, tag, "nullptr! faceImgRgb = %p\n", static_cast<void *>(rgb));
        return RC_NullPointer;
    }
    // 65535 is the largest size that survives the uint16_t casts at the conversion; a larger one
    // would wrap there and convert the wrong number of pixels.
    const bool sizeOk = w > 0 && h > 0 && w <= 65535 && h <= 65535;
    MemPoolUniquePtr<uint8_t> nv12;
    if (sizeOk) {
        // One luma byte per pixel plus half as many chroma bytes: a 4x2 face takes 12. The
        // temporary goes back when the pointer leaves scope, on the error paths too.
        nv12 = MakeMemPoolUniquePtr<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2, allocator, tag,
                                             &g_cropParam);
    }
    // A refused size ends up here as well, because the pointer was left null; both cases return
    // RC_NullPointer with the same message.
    if (!nv12) {
        QLOG_AS(kLogError, tag, "quelon: GetFaceRgb malloc buffer failed!");
        return RC_NullPointer;
    }
    // The crop callback fills the NV12 buffer and returns 0 on success. Whatever code it fails
    // with is logged by name, and the caller sees RC_Error.
    int32_t rc = crop(nv12.get());
    if (rc != 0) {
        QLOG_AS(kLogError, tag, "cropFaceRegion fail in GetFaceRgb, ret = %s", CoreResultName(rc));
        return RC_Error;
    }
    AlgoTimeScope scope("NV12ToRGB");
    NV12ToRGB(rgb, nv12.get(), static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    scope.Done();
    return 0;
}

// Maps an input-frame coordinate to the output frame by dividing and truncating toward zero: 101
// at scale 2 gives 50. On failure the target of out is left as it was.
bool ScaledStart(int32_t v, float scale, int32_t *out)
{
    const float s = static_cast<float>(v) / scale;
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // refused too, as is the infinity from a zero scale. The cast below would be undefined for
    // such values.
    if (!(s > -2147483648.0f && s < 2147483648.0f)) {
        return false;
    }
    *out = static_cast<int32_t>(s);
    return true;
}

}  // namespace

// Both coordinates must be representable. The result may still be unusable: a start of 30 at scale
// 2 gives 15, which is odd and which RegionFits later refuses. It reads expanded_ as an
// input-frame position, so it must run before CopyFaceRegionYuv or BlendFaceIntoFrame replaces
// that position in resize mode 1.
bool QuelonCore::DstFaceStart(int32_t *x, int32_t *y) const
{
    return ScaledStart(expanded_.x, scaleX_, x) && ScaledStart(expanded_.y, scaleY_, y);
}

// Crops the expanded face from the input frame; dst must hold expanded_.w * expanded_.h * 3 / 2
// bytes, which is what GetFaceRgb allocates through CropToRgb.
int32_t QuelonCore::CropFaceRegion(uint8_t *dst) const
{
    const FrameRegion r = Region(expanded_, in_);
    if (dst == nullptr || in_.data == nullptr) {
        QLOGE("nullptr! dst = %p, yuvImg = %p", static_cast<void *>(dst), static_cast<void *>(in_.data));
        return RC_NullPointer;
    }
    if (!RegionFits(r, "input")) {
        return RC_Error;
    }
    return CropRegion(dst, in_.data, r, "CropFaceRegion");
}

// The output-frame counterpart of CropFaceRegion: the start is derived from the expanded face by
// scaling, but the size comes from dstFaceW_ and dstFaceH_, not from a scaled width and height.
int32_t QuelonCore::CropDstFaceRegion(uint8_t *dst) const
{
    if (dst == nullptr || out_.data == nullptr) {
        QLOGE("nullptr! dst = %p, yuvOutImg = %p", static_cast<void *>(dst), static_cast<void *>(out_.data));
        return RC_NullPointer;
    }
    int32_t x = 0, y = 0;
    if (!DstFaceStart(&x, &y)) {
        QLOGE("output face start not representable: startX=%d startY=%d scale=(%f, %f)", expanded_.x, expanded_.y,
              static_cast<double>(scaleX_), static_cast<double>(scaleY_));
        return RC_Error;
    }
    const FrameRegion r = Region(FaceRect{x, y, dstFaceW_, dstFaceH_}, out_);
    if (!RegionFits(r, "output")) {
        return RC_Error;
    }
    return CropRegion(dst, out_.data, r, "CropDstFaceRegion");
}

// Inverse of CropRegion: spreads the compact NV12 face over the frame's rows. Only the destination
// pointer comes from the caller; pitch, chroma position and size are those of out_ in resize mode
// 1 and of in_ otherwise, so frame must have that layout.
int32_t QuelonCore::CopyFaceRegionYuv(uint8_t *frame, const uint8_t *src)
{
    if (frame == nullptr || src == nullptr) {
        QLOGE("nullptr! frame = %p, src = %p", static_cast<void *>(frame), static_cast<const void *>(src));
        return RC_NullPointer;
    }
    FrameRegion r{};
    if (resizeMode_ == 1) {
        int32_t x = 0, y = 0;
        if (!DstFaceStart(&x, &y)) {
            QLOGE("output face start not representable: startX=%d startY=%d scale=(%f, %f)", expanded_.x,
                  expanded_.y, static_cast<double>(scaleX_), static_cast<double>(scaleY_));
            return RC_Error;
        }
        r = Region(FaceRect{x, y, dstFaceW_, dstFaceH_}, out_);
    } else {
        r = Region(expanded_, in_);
    }
    // Checked before the first row: a region that does not fit writes nothing.
    if (!RegionFits(r, "write-back")) {
        return RC_Error;
    }
    // Stored after the region check, so a refused region leaves the face position unchanged. From
    // here on expanded_ holds output coordinates, and scaling again would move the face: 100 at
    // scale 0.5 becomes 200, and a second pass would give 400.
    if (resizeMode_ == 1) {
        // Later steps of the face read the output-frame start from here.
        expanded_.x = r.x;
        expanded_.y = r.y;
    }

    const size_t pitch = static_cast<size_t>(r.pitch);
    const size_t rowBytes = static_cast<size_t>(r.w);
    for (int32_t i = 0; i < r.h; ++i) {
        uint8_t *dst = frame + static_cast<size_t>(r.x) + pitch * static_cast<size_t>(r.y + i);
        int err = memcpy_s(dst, rowBytes, src + static_cast<size_t>(i) * rowBytes, rowBytes);
        if (err != 0) {
            QLOGE("memcpy_s Y value fail in  copyFaceRegion, err = %d", err);
            return RC_Error;
        }
    }
    const uint8_t *srcUv = src + static_cast<size_t>(r.h) * rowBytes;
    uint8_t *frameUv = frame + pitch * static_cast<size_t>(r.chromaRow);
    for (int32_t row = r.y / 2; row < (r.y + r.h) / 2; ++row) {
        uint8_t *dst = frameUv + static_cast<size_t>(r.x) + pitch * static_cast<size_t>(row);
        int err = memcpy_s(dst, rowBytes, srcUv + static_cast<size_t>(row - r.y / 2) * rowBytes, rowBytes);
        if (err != 0) {
            QLOGE("memcpy_s UV value fail in  copyFaceRegion, err = %d", err);
            return RC_Error;
        }
    }
    return 0;
}

// Chooses the frame and region that the blend works on, by the same resize mode rule as
// CopyFaceRegionYuv, but without changing expanded_. The returned frame pointer may be null, which
// BlendFaceIntoFrame tests only when it needs to read the photo from it. The outputs may be used
// only after a true result.
bool QuelonCore::BlendSource(const uint8_t **frame, int32_t *x, int32_t *y, int32_t *w, int32_t *h, int32_t *pitch,
                             int32_t *chromaRow) const
{
    FrameRegion r{};
    if (resizeMode_ == 1) {
        int32_t ox = 0, oy = 0;
        if (!DstFaceStart(&ox, &oy)) {
            QLOGE("output face start not representable: startX=%d startY=%d scale=(%f, %f)", expanded_.x,
                  expanded_.y, static_cast<double>(scaleX_), static_cast<double>(scaleY_));
            return false;
        }
        r = Region(FaceRect{ox, oy, dstFaceW_, dstFaceH_}, out_);
        *frame = out_.data;
    } else {
        r = Region(expanded_, in_);
        *frame = in_.data;
    }
    if (!RegionFits(r, resizeMode_ == 1 ? "output" : "input")) return false;
    *x = r.x;
    *y = r.y;
    *w = r.w;
    *h = r.h;
    *pitch = r.pitch;
    *chromaRow = r.chromaRow;
    return true;
}

// Runs the region test of BlendFaceIntoFrame ahead of time and drops the values; nothing is
// written and the face position stays as it is.
bool QuelonCore::BlendRegionFits() const
{
    const uint8_t *frame = nullptr;
    int32_t x = 0, y = 0, w = 0, h = 0, pitch = 0, chromaRow = 0;
    return BlendSource(&frame, &x, &y, &w, &h, &pitch, &chromaRow);
}

// Tells whether a frame to be written shares bytes with the input frame, assuming it has the
// input's geometry. A null pointer on either side counts as no overlap.
bool QuelonCore::WritesReachInput(const uint8_t *frame) const
{
    if (frame == nullptr || in_.data == nullptr) return false;
    // The bytes of a frame at the input's geometry: the luma rows, then height / 2 chroma rows from chromaRow on.
    const auto span = [this](const uint8_t *p) {
        // Negative fields are raised to 0 before the cast, which would otherwise make them huge. A
        // stride of 1920 with chromaRow and height 1080 spans 1920 * (1080 + 540) = 3110400 bytes;
        // an odd height rounds its chroma rows up.
        const uint64_t bytes = static_cast<uint64_t>(std::max(in_.stride, 0)) *
                               (static_cast<uint64_t>(std::max(in_.chromaRow, 0)) +
                                (static_cast<uint64_t>(std::max(in_.height, 0)) + 1) / 2);
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return std::pair<uintptr_t, uintptr_t>(a, a + bytes);
    };
    const auto in = span(in_.data), out = span(frame);
    // Half-open ranges, so frames that merely touch end to end do not count as overlapping.
    return in.first < out.second && out.first < in.second;
}

// Blends and converts the face two rows at a time straight into the frame, instead of building a
// whole RGB face and a compact NV12 face first. The restored face, the photo and the mask are
// compact, at the size BlendSource returns. A null photo is allowed and means that the photo is
// read from the source frame.
int32_t QuelonCore::BlendFaceIntoFrame(uint8_t *frame, const uint8_t *restored, const uint8_t *photo,
                                       const uint8_t *mask)
{
    if (frame == nullptr || restored == nullptr || mask == nullptr) {
        QLOGE("nullptr! frame = %p, srOutInvWarp = %p, faceImgRGB = %p, mskGuass = %p\n", static_cast<void *>(frame),
              static_cast<const void *>(restored), static_cast<const void *>(photo), static_cast<const void *>(mask));
        return RC_NullPointer;
    }
    const uint8_t *source = nullptr;
    int32_t x = 0, y = 0, w = 0, h = 0, pitch = 0, chromaRow = 0;
    if (!BlendSource(&source, &x, &y, &w, &h, &pitch, &chromaRow)) return RC_Error;
    if (photo == nullptr && source == nullptr) {
        QLOGE("nullptr! photo frame");
        return RC_NullPointer;
    }
    // Two rows of the blend, and two of the photo when it is read from the frame.
    MemPoolUniquePtr<uint8_t> rows;
    const size_t rowBytes = static_cast<size_t>(w) * 3;
    // The row converters take a 16-bit width; a wider face leaves rows null and leaves through the
    // allocation error below.
    if (w <= 65535) {
        rows = MakeMemPoolUniquePtr<uint8_t>(rowBytes * (photo != nullptr ? 2 : 4), allocator_, "GetFinalFaceYuv",
                                             &g_cropParam);
    }
    if (!rows) {
        QLOGE("quelon: GetFinalFaceYuv malloc buffer failed!");
        return RC_NullPointer;
    }
    // Reached only after every check and the allocation have succeeded, so a failed call leaves
    // the face position for the caller to use again.
    if (resizeMode_ == 1) {
        // As CopyFaceRegionYuv leaves it: later steps of the face read the output-frame start from here.
        expanded_.x = x;
        expanded_.y = y;
    }
    const auto width = static_cast<uint16_t>(w);
    const size_t p = static_cast<size_t>(pitch);
    uint8_t *blend = rows.get();
    // With a photo given only two rows were allocated, and this points just past their end; it is
    // dereferenced only when the photo is null.
    uint8_t *read = blend + 2 * rowBytes;
    // Steps by two because a pair of luma rows shares one chroma row. RegionFits has made y and h
    // even, so row i + 1 exists and (y + i) / 2 is exact: y = 10, i = 2 gives chroma row 6.
    for (int32_t i = 0; i < h; i += 2) {
        const size_t luma = static_cast<size_t>(x) + p * static_cast<size_t>(y + i);
        const size_t chroma = static_cast<size_t>(x) + p * (static_cast<size_t>(chromaRow) + static_cast<size_t>(y + i) / 2);
        const uint8_t *photoRows = photo != nullptr ? photo + static_cast<size_t>(i) * rowBytes : read;
        if (photo == nullptr) {
            // Both luma rows and their chroma are read before any of them is written below, so
            // frame may be the source frame itself.
            NV12RowsToRGB(source + luma, source + luma + p, source + chroma, read, read + rowBytes, width);
        }
        BlendFaceRgb(blend, restored + static_cast<size_t>(i) * rowBytes, photoRows,
                     mask + static_cast<size_t>(i) * static_cast<size_t>(w), 2 * static_cast<size_t>(w));
        RGBRowToNV12(blend, frame + luma, frame + chroma, width);
        // The shared chroma row went out with the first row; the null pointer here keeps the
        // second row from supplying one.
        RGBRowToNV12(blend + rowBytes, frame + luma + p, nullptr, width);
    }
    return 0;
}

// Gives the input face as compact RGB, the source that WarpSrNetInRGB expects at expanded_ size.
int32_t QuelonCore::GetFaceRgb(uint8_t *rgb) const
{
    return CropToRgb(rgb, allocator_, expanded_.w, expanded_.h, "GetFaceRgb",
                     [this](uint8_t *nv12) { return CropFaceRegion(nv12); });
}

// Reads the face from out_, so the output frame must already hold the picture when this is called.
int32_t QuelonCore::GetDstFaceRgb(uint8_t *rgb) const
{
    return CropToRgb(rgb, allocator_, dstFaceW_, dstFaceH_, "GetDstFaceRgb",
                     [this](uint8_t *nv12) { return CropDstFaceRegion(nv12); });
}

}  // namespace quelon
