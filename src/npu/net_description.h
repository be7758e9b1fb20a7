// Checks the configured network description before anything is built from it, and sizes the network buffers.
#ifndef QUELON_NPU_NET_DESCRIPTION_H
#define QUELON_NPU_NET_DESCRIPTION_H

#include <cstddef>
#include <cstdint>

#include "config/algo_config.h"

namespace quelon {

// Largest configured network side; with it every buffer of a face (RGBA of a doubled frame included)
// stays below 2^31 bytes.
constexpr int32_t kMaxNetSide = 8192;
// Largest element count of one tensor.
constexpr int64_t kMaxNetTensorElements = int64_t{1} << 28;

// The frames and byte counts of one face's network buffers, computed from a checked description.
struct NetBufferSizes {
    int32_t squareSide = 0;  // S: srModelInputSize, doubled when srModelInputPixelShuffle is 1
    int32_t inW = 0;         // network input frame the face is warped into
    int32_t inH = 0;
    int32_t outW = 0;  // frame of the output buffer: the large rectangular frame, or S x S
    int32_t outH = 0;
    size_t inBytes = 0;   // packed RGB, inW x inH x 3
    size_t outBytes = 0;  // packed RGB, outW x outH x 3
};

// Every dimension key positive and at most kMaxNetSide, image tensors of one RGB face (batch 1, channel 3),
// a square network that gives its input size back, every tensor at most kMaxNetTensorElements. The first
// fault logs the key with its value and the value it must have, and returns false.
bool CheckNetDescription(const AlgoConfig &config, NetBufferSizes *sizes);

}  // namespace quelon

#endif
