// The converted face detector and landmark network against a plain NHWC evaluation of the original
// TF.js weights, layer by layer as the package's source defines them, on fixed inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "face_finder.h"
#include "util/tfjs_weights.h"

namespace {

#ifdef QUELON_FACEAPI_MODEL_DIR

using quelon_test::Map;
using quelon_test::Weights;
using quelon_test::WeightMap;
using quelon_test::LoadWeights;

// Values lie row by row with the channels innermost, so channel i of pixel (y, x) sits at (y * w +
// x) * c + i. Conv and AddBias index the vector directly and rely on that order.
Map Make(int h, int w, int c, float fill = 0.0f)
{
    Map m;
    m.h = h;
    m.w = w;
    m.c = c;
    m.v.assign(static_cast<size_t>(h) * w * c, fill);
    return m;
}

// TensorFlow's padding of one axis: 'valid' none, 'same' the total split with the smaller half first.
struct Pad {
    // Only the leading padding and the output length are kept. Trailing padding needs no number,
    // because the loops skip every sample that falls outside the input.
    int before, out;
};

// For size 112, kernel 3, stride 2 and 'same', out is 113 / 2 = 56 and total is 55 * 2 + 3 - 112 =
// 1. So before is 0 and the single padding cell lies after the data. Splitting it the other way
// would shift the sampling grid by one pixel.
Pad PadOf(int size, int kernel, int stride, bool same)
{
    if (!same) return {0, (size - kernel) / stride + 1};
    const int out = (size + stride - 1) / stride;
    // The clamp matters when the stride exceeds the kernel: size 4, kernel 1, stride 2 gives 2 + 1
    // - 4 = -1, which must count as no padding.
    const int total = std::max((out - 1) * stride + kernel - size, 0);
    return {total / 2, out};
}

// conv2d with a kernel [kh][kw][in][out]; zero padding.
Map Conv(const Map &in, const Weights &k, int stride, bool same)
{
    const int kh = k.shape[0], kw = k.shape[1], ci = k.shape[2], co = k.shape[3];
    // EXPECT and not ASSERT, since gtest's fatal assertions return void and cannot stand in a
    // function that returns a Map.
    EXPECT_EQ(ci, in.c);
    const Pad py = PadOf(in.h, kh, stride, same), px = PadOf(in.w, kw, stride, same);
    Map out = Make(py.out, px.out, co);
    // Sums run in double and are rounded to float once per output, which keeps the reference's own
    // rounding error well below the tolerances of the tests.
    std::vector<double> acc(co);
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int dy = 0; dy < kh; ++dy) {
                const int sy = y * stride + dy - py.before;
                // Skipping a sample equals adding zero times the weight, so this is the zero
                // padding itself.
                if (sy < 0 || sy >= in.h) continue;
                for (int dx = 0; dx < kw; ++dx) {
                    const int sx = x * stride + dx - px.before;
                    if (sx < 0 || sx >= in.w) continue;
                    const float *p = &in.v[(static_cast<size_t>(sy) * in.w + sx) * ci];
                    // The kernel is [kh][kw][in][out], so one spatial position spans ci * co
                    // weights, and the weight from input i to output o is at i * co + o within it.
                    const float *kk = &k.v[(static_cast<size_t>(dy) * kw + dx) * ci * co];
                    for (int i = 0; i < ci; ++i)
                        for (int o = 0; o < co; ++o) acc[o] += static_cast<double>(p[i]) * kk[i * co + o];
                }
            }
            for (int o = 0; o < co; ++o) out.at(y, x, o) = static_cast<float>(acc[o]);
        }
    }
    return out;
}

// depthwise conv2d with a kernel [kh][kw][channels][1].
Map Depthwise(const Map &in, const Weights &k, int stride, bool same)
{
    const int kh = k.shape[0], kw = k.shape[1];
    EXPECT_EQ(k.shape[2], in.c);
    const Pad py = PadOf(in.h, kh, stride, same), px = PadOf(in.w, kw, stride, same);
    Map out = Make(py.out, px.out, in.c);
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            for (int c = 0; c < in.c; ++c) {
                double acc = 0;
                for (int dy = 0; dy < kh; ++dy) {
                    const int sy = y * stride + dy - py.before;
                    if (sy < 0 || sy >= in.h) continue;
                    for (int dx = 0; dx < kw; ++dx) {
                        const int sx = x * stride + dx - px.before;
                        if (sx < 0 || sx >= in.w) continue;
                        // With one output per channel the last kernel axis has length 1, so the
                        // weight index ends in the channel alone.
                        acc += static_cast<double>(in.at(sy, sx, c)) * k.v[(static_cast<size_t>(dy) * kw + dx) * in.c + c];
                    }
                }
                out.at(y, x, c) = static_cast<float>(acc);
            }
        }
    }
    return out;
}

Map AddBias(Map m, const Weights &b)
{
    EXPECT_EQ(static_cast<int>(b.v.size()), m.c);
    // Channels are innermost, so i % m.c is the channel of element i and picks its bias.
    for (size_t i = 0; i < m.v.size(); ++i) m.v[i] += b.v[i % m.c];
    return m;
}

// Both maps must have the same shape; the loop runs over a's length and nothing broadcasts.
Map Add(Map a, const Map &b)
{
    for (size_t i = 0; i < a.v.size(); ++i) a.v[i] += b.v[i];
    return a;
}

Map Relu(Map m)
{
    for (float &f : m.v) f = std::max(f, 0.0f);
    return m;
}

// The package's leaky: relu(x - 0.1 x) + 0.1 x.
Map Leaky(Map m)
{
    // A positive x comes back as 0.9x + 0.1x, a negative one as 0.1x: -2 gives max(-1.8, 0) - 0.2
    // = -0.2.
    for (float &f : m.v) f = std::max(f - 0.1f * f, 0.0f) + 0.1f * f;
    return m;
}

// maxPool 2x2 'same'; padding never wins.
Map MaxPool2(const Map &in, int stride)
{
    // At stride 1 the output keeps its size with one padding cell at the far end, so the last row
    // and column take the maximum over fewer samples.
    const Pad py = PadOf(in.h, 2, stride, true), px = PadOf(in.w, 2, stride, true);
    Map out = Make(py.out, px.out, in.c);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
            for (int c = 0; c < in.c; ++c) {
                // Starting from minus infinity lets a window of negative values, common after
                // Leaky, keep its true maximum. Starting from 0 would lose it.
                float m = -std::numeric_limits<float>::infinity();
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const int sy = y * stride + dy - py.before, sx = x * stride + dx - px.before;
                        if (sy >= 0 && sy < in.h && sx >= 0 && sx < in.w) m = std::max(m, in.at(sy, sx, c));
                    }
                out.at(y, x, c) = m;
            }
    return out;
}

Map Normalised(const std::vector<uint8_t> &rgb, int size, const float mean[3])
{
    Map m = Make(size, size, 3);
    // The mean is subtracted in pixel units, before the division: 255 with a mean of 117.001
    // becomes about 0.541. RunOnnx feeds unscaled bytes, so a match also covers the normalisation
    // done inside the converted network.
    for (size_t i = 0; i < m.v.size(); ++i) m.v[i] = (rgb[i] - mean[i % 3]) / 255.0f;
    return m;
}

// tinyYolov2 with separable convolutions, as the tiny face detector configures it.
Map EvaluateDetector(const WeightMap &w, const std::vector<uint8_t> &rgb, int size)
{
    const float mean[3] = {117.001f, 114.697f, 97.404f};
    Map x = Leaky(AddBias(Conv(Normalised(rgb, size, mean), w.at("conv0/filters"), 1, false), w.at("conv0/bias")));
    x = MaxPool2(x, 2);
    // Pooling after conv0 and after blocks 1 to 4 halves the side, rounding up, and the last pool
    // keeps it. With a kernel of 3, a side of 416 would go 414, 207, 104, 52, 26, 13, which is the
    // size / 32 the test asserts.
    for (int i = 1; i <= 5; ++i) {
        const std::string p = "conv" + std::to_string(i);
        x = Depthwise(x, w.at(p + "/depthwise_filter"), 1, true);
        x = Leaky(AddBias(Conv(x, w.at(p + "/pointwise_filter"), 1, false), w.at(p + "/bias")));
        x = MaxPool2(x, i < 5 ? 2 : 1);
    }
    // The last layer has no activation: its 25 channels are raw values, and the sigmoid and
    // exponential belong to the decoding.
    return AddBias(Conv(x, w.at("conv8/filters"), 1, false), w.at("conv8/bias"));
}

// The stride belongs to the depthwise step; the pointwise one keeps the size. No activation is
// applied here, because the dense blocks add these raw outputs together before their Relu.
Map Separable(const Map &x, const WeightMap &w, const std::string &p, int stride)
{
    return AddBias(Conv(Depthwise(x, w.at(p + "/depthwise_filter"), stride, true), w.at(p + "/pointwise_filter"), 1, false),
                   w.at(p + "/bias"));
}

// The face feature extractor (four dense blocks, average pool) and the fully connected layer.
std::vector<float> EvaluateLandmarks(const WeightMap &w, const std::vector<uint8_t> &rgb)
{
    const float mean[3] = {122.782f, 117.001f, 104.298f};
    Map x = Normalised(rgb, 112, mean);
    // The first convolution of each block has stride 2, so the side goes 112, 56, 28, 14, 7. Only
    // the very first is a plain convolution, with its weights under "filters".
    for (int d = 0; d < 4; ++d) {
        const std::string p = "dense" + std::to_string(d);
        const Map out1 = Relu(d == 0 ? AddBias(Conv(x, w.at(p + "/conv0/filters"), 2, true), w.at(p + "/conv0/bias"))
                                     : Separable(x, w, p + "/conv0", 2));
        const Map out2 = Separable(out1, w, p + "/conv1", 1);
        // Relu acts on the sum, not on out2, which is added again unrectified in the later sums.
        // Rectifying it earlier would change every following layer.
        const Map in3 = Relu(Add(out1, out2));
        const Map out3 = Separable(in3, w, p + "/conv2", 1);
        const Map in4 = Relu(Add(out1, Add(out2, out3)));
        const Map out4 = Separable(in4, w, p + "/conv3", 1);
        x = Relu(Add(out1, Add(out2, Add(out3, out4))));
    }
    EXPECT_EQ(x.h, 7);
    EXPECT_EQ(x.w, 7);
    std::vector<double> pooled(x.c, 0.0);
    // The pool covers the whole 7 x 7 map, leaving one mean per channel; 49 is the number of
    // cells.
    for (int y = 0; y < 7; ++y)
        for (int xx = 0; xx < 7; ++xx)
            for (int c = 0; c < x.c; ++c) pooled[c] += x.at(y, xx, c) / 49.0;
    const Weights &fw = w.at("fc/weights"), &fb = w.at("fc/bias");
    const int co = fw.shape[1];
    std::vector<float> out(co);
    // The weights are [in][out], so input c's weight for output o is at c * co + o, and the sum
    // starts from the bias.
    for (int o = 0; o < co; ++o) {
        double acc = fb.v[o];
        for (int c = 0; c < x.c; ++c) acc += pooled[c] * fw.v[static_cast<size_t>(c) * co + o];
        out[o] = static_cast<float>(acc);
    }
    return out;
}

// A fixed picture: smooth shading, an edge, a bright disc (roughly what a face crop holds).
std::vector<uint8_t> Picture(int size)
{
    std::vector<uint8_t> img(static_cast<size_t>(size) * size * 3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            for (int c = 0; c < 3; ++c) {
                const double r = std::hypot(x - 0.55 * size, y - 0.45 * size);
                // Values stay between 20 and 240, so the clamp cuts nothing off. Adding c shifts
                // the sine's phase per channel, which makes the three channels differ, so swapped
                // colours would show up in the comparison.
                double v = 50 + 100.0 * x / size + 30.0 * std::sin(0.3 * y + c) + (r < 0.25 * size ? 80 : 0);
                img[(static_cast<size_t>(y) * size + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return img;
}

cv::Mat RunOnnx(const std::string &path, const std::vector<uint8_t> &rgb, int size)
{
    cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
    const int dims[4] = {1, 3, size, size};
    cv::Mat blob(4, dims, CV_32F);
    float *p = blob.ptr<float>();
    // Interleaved RGB becomes three planes, still 0 to 255 and in RGB order.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < size * size; ++i) p[static_cast<size_t>(c) * size * size + i] = rgb[static_cast<size_t>(i) * 3 + c];
    net.setInput(blob);
    // The clone gives the caller its own values, independent of the buffers of the net, which is
    // destroyed on return.
    return net.forward().clone();
}

TEST(FaceApiModels, ConvertedDetectorMatchesTheOriginalWeights)
{
    const WeightMap w = LoadWeights(std::string(QUELON_FACEAPI_MODEL_DIR) + "/tiny_face_detector_model-weights_manifest.json");
    // Fatal, because the evaluation looks up each layer with at(), which throws on a missing name.
    ASSERT_FALSE(w.empty());
    const int size = qrun::FaceFinder::kDetectorInput;
    const auto image = Picture(size);
    const Map ref = EvaluateDetector(w, image, size);
    ASSERT_EQ(ref.h, size / 32);
    ASSERT_EQ(ref.c, 25);
    const cv::Mat out = RunOnnx(QUELON_FACE_DETECTOR_MODEL, image, size);
    // These checks come before any indexing: the raw pointer below trusts the shape completely.
    ASSERT_EQ(out.dims, 4);
    ASSERT_EQ(out.size[1], 25);
    ASSERT_EQ(out.size[2], ref.h);
    ASSERT_EQ(out.size[3], ref.w);
    // NHWC reference [cell][cell][anchor * 5 + k] against the NCHW output.
    const float *o = out.ptr<float>();
    // One channel's size in the NCHW output. On a 13 x 13 grid, channel 4 at y = 2, x = 3 is at 4
    // * 169 + 2 * 13 + 3 = 705.
    const size_t plane = static_cast<size_t>(ref.h) * ref.w;
    double worst = 0, range = 0;
    for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x)
            for (int k = 0; k < 25; ++k) {
                const float r = ref.at(y, x, k);
                worst = std::max(worst, static_cast<double>(std::fabs(o[k * plane + static_cast<size_t>(y) * ref.w + x] - r)));
                range = std::max(range, static_cast<double>(std::fabs(r)));
            }
    // Two outputs near zero would agree trivially, so the reference must have some magnitude for
    // the match to mean anything.
    EXPECT_GT(range, 0.5) << "the reference is degenerate";
    // The tolerance grows with the largest reference value but never falls below 1e-3: a range of
    // 20 allows 0.02.
    EXPECT_LT(worst, 1e-3 * std::max(1.0, range));

    // The same boxes come out of both, decoded by the face-api rule on the reference (reshape to
    // [cells][cells][anchors][5]) and by our decoder on the converted network's output.
    const float side = static_cast<float>(size);
    // The boxes are later compared index by index, so this nesting of row, column and anchor has
    // to be the order in which DecodeDetector emits them.
    std::vector<qrun::Detection> fromRef;
    for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x)
            for (int a = 0; a < 5; ++a) {
                auto sig = [](float v) { return 1.0 / (1.0 + std::exp(-v)); };
                const double score = sig(ref.at(y, x, 5 * a + 4));
                // Written as a negation so that a NaN score is dropped too.
                if (!(score > 0.01)) continue;
                // The offset lies within the cell: a raw 0 in column 6 of 13 gives (6 + 0.5) / 13
                // = 0.5, the middle of the picture.
                const double cx = (x + sig(ref.at(y, x, 5 * a))) / ref.w, cy = (y + sig(ref.at(y, x, 5 * a + 1))) / ref.h;
                // Anchor sizes are in cells, hence the division by the grid width; a raw 0 gives
                // exactly the anchor's size.
                const double bw = std::exp(ref.at(y, x, 5 * a + 2)) * qrun::kDetectorAnchors[a].w / ref.w;
                const double bh = std::exp(ref.at(y, x, 5 * a + 3)) * qrun::kDetectorAnchors[a].h / ref.h;
                qrun::Detection d;
                // Corners are in input pixels and not clipped, so a box may reach beyond the
                // picture.
                d.box = {static_cast<float>((cx - bw / 2) * side), static_cast<float>((cy - bh / 2) * side),
                         static_cast<float>((cx + bw / 2) * side), static_cast<float>((cy + bh / 2) * side)};
                d.score = static_cast<float>(score);
                fromRef.push_back(d);
            }
    const auto decoded = qrun::DecodeDetector(o, ref.h, qrun::kDetectorAnchors, qrun::kDetectorAnchorCount, side, 0.01f);
    ASSERT_FALSE(fromRef.empty()) << "no candidate above 0.01 on the test picture";
    // A candidate within rounding of 0.01 on one side only would already fail here, before the
    // pairs could slip out of step.
    ASSERT_EQ(decoded.size(), fromRef.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_NEAR(decoded[i].score, fromRef[i].score, 1e-3);
        EXPECT_NEAR(decoded[i].box.x1, fromRef[i].box.x1, 0.05);
        EXPECT_NEAR(decoded[i].box.y1, fromRef[i].box.y1, 0.05);
        EXPECT_NEAR(decoded[i].box.x2, fromRef[i].box.x2, 0.05);
        EXPECT_NEAR(decoded[i].box.y2, fromRef[i].box.y2, 0.05);
    }
}

TEST(FaceApiModels, ConvertedLandmarkNetworkMatchesTheOriginalWeights)
{
    const WeightMap w = LoadWeights(std::string(QUELON_FACEAPI_MODEL_DIR) + "/face_landmark_68_model-weights_manifest.json");
    ASSERT_FALSE(w.empty());
    const auto image = Picture(qrun::FaceFinder::kLandmarkInput);
    const std::vector<float> ref = EvaluateLandmarks(w, image);
    // 68 points with two coordinates each.
    ASSERT_EQ(ref.size(), 136u);
    const cv::Mat out = RunOnnx(QUELON_FACE_LANDMARK_MODEL, image, qrun::FaceFinder::kLandmarkInput);
    ASSERT_EQ(out.total(), 136u);
    const float *o = out.ptr<float>();
    double worst = 0, spread = 0;
    for (size_t i = 0; i < 136; ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(o[i] - ref[i])));
        // i % 2 compares each value with the first one of its own axis, so the spread measures how
        // far the points lie apart and not the gap between x and y.
        spread = std::max(spread, static_cast<double>(std::fabs(ref[i] - ref[i % 2])));
    }
    // Positions are fractions of the crop: 1e-4 is a hundredth of a pixel on a 100-pixel face.
    EXPECT_LT(worst, 1e-4);
    // A network that put all points in one place could pass the comparison above without proving
    // much.
    EXPECT_GT(spread, 0.05) << "the reference is degenerate";
}

#else

TEST(FaceApiModels, ConvertedDetectorMatchesTheOriginalWeights)
{
    GTEST_SKIP() << "the npm package @vladmandic/face-api is not installed (scripts/setup installs it)";
}

#endif

}  // namespace
