// Views of image memory as the kernels take it: one 8-bit plane, and an NV12 frame's two planes.
#ifndef QUELON_BASE_IMAGE_VIEW_H
#define QUELON_BASE_IMAGE_VIEW_H

#include <cstdint>

namespace quelon {

// An 8-bit plane of width x height pixels whose rows lie stride bytes apart. It owns nothing.
struct ImagePlane {
    const uint8_t *data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
};

// An NV12 frame: the luma plane at data, the interleaved chroma plane chromaRow rows (of stride bytes) after it.
// It owns nothing.
struct Nv12View {
    uint8_t *data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    int32_t chromaRow = 0;
};

// The luma plane of a frame.
inline ImagePlane LumaPlane(const Nv12View &frame)
{
    return ImagePlane{frame.data, frame.width, frame.height, frame.stride};
}

}  // namespace quelon

#endif
