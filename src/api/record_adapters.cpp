// The record-taking forms of the blur test, the core's construction and FaceSrInputParam, over plane views.
#include "api/record_adapters.h"

#include "core/quelon_core.h"
#include "diag/log.h"
#include "imgproc/blur_detection.h"

namespace quelon {

uint8_t *BufferAddress(vxa_ibuf *buf)
{
    // getAddr takes the buffer itself as its argument, so the buffer is tested before the slot.
    // The callers below read a null result as "no image".
    return (buf != nullptr && buf->getAddr != nullptr) ? static_cast<uint8_t *>(buf->getAddr(buf)) : nullptr;
}

Nv12View InputFrame(const QuelonParam &param)
{
    // The fifth value becomes chromaRow, so the chroma plane starts stride * sliceHeight bytes
    // after data, not stride * height: stride 4096 and sliceHeight 3072 put it at byte 12582912.
    return Nv12View{BufferAddress(param.yuvImg), param.width, param.height, param.stride, param.sliceHeight};
}

bool ImageBlurringDetection(const QuelonParam *param, const vxa_algo_mem_allocator_t *allocator, int32_t x, int32_t y,
                            int32_t w, int32_t h, int32_t workSize, bool halfSize, float threshold, float *score)
{
    vxa_ibuf *ibuf = param != nullptr ? param->yuvImg : nullptr;
    // A null record gives a default view, whose data is null, so the one test below covers a null
    // record, a missing buffer and a null address.
    const Nv12View frame = param != nullptr ? InputFrame(*param) : Nv12View{};
    if (frame.data == nullptr) {
        QLOGE("ImageBlurringDetection: no input image, param = %p, yuvImg = %p", static_cast<const void *>(param),
              static_cast<void *>(ibuf));
        // *score is left unwritten on this path.
        return false;
    }
    return ImageBlurringDetection(LumaPlane(frame), allocator, x, y, w, h, workSize, halfSize, threshold, score);
}

std::shared_ptr<QuelonCore> MakeQuelonCore(const QuelonParam &param, const vxa_algo_mem_allocator_t *allocator,
                                           int32_t index, float expandRatio)
{
    auto core = std::make_shared<QuelonCore>(allocator, index, expandRatio);
    // Geometry only: no image address is handed over here, the addresses follow per face through
    // FaceSrInputParam.
    core->SetFrameGeometry(param.width, param.height, param.stride, param.sliceHeight, 0, 0, 0);
    return core;
}

int32_t FaceSrInputParam(QuelonCore &core, const QuelonParam *param, int32_t a, int32_t b, int32_t netFaceSize)
{
    (void)a;
    (void)b;
    if (param == nullptr) {
        // A copy, so clearing data leaves the core's own frame and geometry as they were.
        Nv12View none = core.GetInputFrame();
        none.data = nullptr;
        return core.FaceSrInputParam(none, nullptr, netFaceSize);
    }
    const Nv12View in = InputFrame(*param);
    return core.FaceSrInputParam(in, BufferAddress(param->outImg), netFaceSize);
}

}  // namespace quelon
