// The network description check: shapes, sides and buffer sizes that the run paths can hold.
#include "npu/net_description.h"

#include "diag/log.h"

namespace quelon {

namespace {

bool InRange(const ConfigInt &key, int32_t lo, int32_t hi)
{
    if (key.value >= lo && key.value <= hi) return true;
    QLOG_AS(kLogError, "CheckNetDescription", "network description: %s = %d, must be %d to %d", key.key, key.value,
            lo, hi);
    return false;
}

// The face image tensors hold one packed RGB face.
bool Is(const ConfigInt &key, int32_t want)
{
    if (key.value == want) return true;
    QLOG_AS(kLogError, "CheckNetDescription", "network description: %s = %d, must be %d", key.key, key.value, want);
    return false;
}

// Element count of a batch x channel x size x size tensor whose dimensions are in range.
bool TensorFits(const ConfigInt &batch, const ConfigInt &channel, const ConfigInt &size)
{
    const int64_t n = int64_t{batch.value} * channel.value * size.value * size.value;
    if (n <= kMaxNetTensorElements) return true;
    QLOG_AS(kLogError, "CheckNetDescription",
            "network description: %s x %s x %s^2 = %lld elements, must be at most %lld", batch.key, channel.key,
            size.key, static_cast<long long>(n), static_cast<long long>(kMaxNetTensorElements));
    return false;
}

}  // namespace

bool CheckNetDescription(const AlgoConfig &c, NetBufferSizes *sizes)
{
    const ConfigInt *sides[] = {&c.srModelInputSize,  &c.srModelInputBatch,    &c.srModelInputChannel,
                                &c.srModelInput2Size, &c.srModelInput2Batch,   &c.srModelInput2Channel,
                                &c.srModelOutput0Batch, &c.srModelOutput0Channel, &c.srModelOutput0Size,
                                &c.srModelOutput1Batch, &c.srModelOutput1Channel, &c.srModelOutput1Size};
    for (const ConfigInt *k : sides) {
        if (!InRange(*k, 1, kMaxNetSide)) return false;
    }
    // The rectangular input is half the output, so each side needs at least 2.
    if (!InRange(c.srRectangularWidth, 2, kMaxNetSide) || !InRange(c.srRectangularHeight, 2, kMaxNetSide)) {
        return false;
    }
    if (!Is(c.srModelInputBatch, 1) || !Is(c.srModelInputChannel, 3) || !Is(c.srModelOutput0Batch, 1) ||
        !Is(c.srModelOutput0Channel, 3)) {
        return false;
    }
    if (!TensorFits(c.srModelInput2Batch, c.srModelInput2Channel, c.srModelInput2Size) ||
        !TensorFits(c.srModelOutput1Batch, c.srModelOutput1Channel, c.srModelOutput1Size)) {
        return false;
    }
    const bool rectangular = c.srRectangularControl.value == 1;
    if (!rectangular && c.srModelOutput0Size.value != c.srModelInputSize.value) {
        // The square output is read back at the input's size (no-face copy, unwarp source).
        QLOG_AS(kLogError, "CheckNetDescription", "network description: %s = %d, must be %s = %d",
                c.srModelOutput0Size.key, c.srModelOutput0Size.value, c.srModelInputSize.key,
                c.srModelInputSize.value);
        return false;
    }

    NetBufferSizes s;
    s.squareSide = c.srModelInputPixelShuffle.value == 1 ? 2 * c.srModelInputSize.value : c.srModelInputSize.value;
    if (rectangular) {
        s.inW = c.srRectangularWidth.value / 2;
        s.inH = c.srRectangularHeight.value / 2;
        s.outW = c.srRectangularWidth.value;
        s.outH = c.srRectangularHeight.value;
    } else {
        s.inW = s.inH = s.outW = s.outH = s.squareSide;
    }
    s.inBytes = static_cast<size_t>(s.inW) * static_cast<size_t>(s.inH) * 3;
    s.outBytes = static_cast<size_t>(s.outW) * static_cast<size_t>(s.outH) * 3;
    if (sizes != nullptr) *sizes = s;
    return true;
}

}  // namespace quelon
