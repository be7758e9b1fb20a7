// The operations whose fixed signatures take the caller's frame record, as thin adapters over plane views.
#ifndef QUELON_API_RECORD_ADAPTERS_H
#define QUELON_API_RECORD_ADAPTERS_H

#include <cstdint>
#include <memory>

#include "base/image_view.h"
#include "quelon/quelon.h"

namespace quelon {

class QuelonCore;

// The address a camera buffer reports; null for a missing buffer or getAddr slot.
uint8_t *BufferAddress(vxa_ibuf *buf);

// The record's input frame: the input buffer's address with width, height, stride and sliceHeight.
Nv12View InputFrame(const QuelonParam &param);

// Blur test over the luma plane of the record's input image (the kernel of imgproc/blur_detection.h).
bool ImageBlurringDetection(const QuelonParam *param, const vxa_algo_mem_allocator_t *allocator, int32_t x, int32_t y,
                            int32_t w, int32_t h, int32_t workSize, bool halfSize, float threshold, float *score);

// A slot's core with the input geometry of the record of the frame that first uses the slot.
std::shared_ptr<QuelonCore> MakeQuelonCore(const QuelonParam &param, const vxa_algo_mem_allocator_t *allocator,
                                           int32_t index, float expandRatio);

// Binds the core to the record's frames: the input frame and the output image's address; a and b are read by
// nothing. A null record binds no image (the core then refuses the face).
int32_t FaceSrInputParam(QuelonCore &core, const QuelonParam *param, int32_t a, int32_t b, int32_t netFaceSize);

}  // namespace quelon

#endif
