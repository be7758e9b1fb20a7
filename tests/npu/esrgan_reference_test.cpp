// The converted 2x super-resolution model against a plain NHWC evaluation of the original layers model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "npu/npu_run.h"
#include "npu_test_util.h"
#include "util/pool_check.h"
#include "util/tfjs_weights.h"

namespace {

#ifdef QUELON_ESRGAN_MODEL_JSON

using quelon_test::LoadWeights;
using quelon_test::Map;
using quelon_test::Weights;

// Keras Conv2D, stride 1: kernel [kh][kw][in][out], "same" or "valid" padding.
Map Conv(const Map &in, const Weights &k, const Weights *b, bool same)
{
    // Kernel values lie in [dy][dx][input][output] order, so the tap at (dy, dx) starts at (dy *
    // kw + dx) * ci * co and the weight from input i to output o sits i * co + o further on.
    const int kh = k.shape[0], kw = k.shape[1], ci = k.shape[2], co = k.shape[3];
    EXPECT_EQ(ci, in.c);
    // Half an odd kernel puts its centre on the output pixel: a 3x3 kernel gives an offset of 1,
    // so output (0, 0) reads rows and columns -1 to 1. With valid padding the offset is 0 and the
    // output shrinks instead, 12 rows to 10.
    const int ph = same ? kh / 2 : 0, pw = same ? kw / 2 : 0;
    Map out;
    out.h = same ? in.h : in.h - kh + 1;
    out.w = same ? in.w : in.w - kw + 1;
    out.c = co;
    out.v.assign(static_cast<size_t>(out.h) * out.w * co, 0.0f);
    // Sums run in double and are rounded to float once per output value, which keeps the
    // reference's own rounding error far below the one level the comparison allows.
    std::vector<double> acc(co);
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            for (int o = 0; o < co; ++o) acc[o] = b != nullptr ? b->v[o] : 0.0;
            for (int dy = 0; dy < kh; ++dy) {
                const int sy = y + dy - ph;
                // A row outside the picture adds nothing, which equals padding with zeros. With
                // valid padding the output size already keeps each tap inside.
                if (sy < 0 || sy >= in.h) continue;
                for (int dx = 0; dx < kw; ++dx) {
                    const int sx = x + dx - pw;
                    if (sx < 0 || sx >= in.w) continue;
                    const float *px = &in.v[(static_cast<size_t>(sy) * in.w + sx) * ci];
                    const float *kk = &k.v[(static_cast<size_t>(dy) * kw + dx) * ci * co];
                    for (int i = 0; i < ci; ++i) {
                        for (int o = 0; o < co; ++o) acc[o] += static_cast<double>(px[i]) * kk[i * co + o];
                    }
                }
            }
            for (int o = 0; o < co; ++o) out.at(y, x, o) = static_cast<float>(acc[o]);
        }
    }
    return out;
}

void Relu(Map *m)
{
    for (float &f : m->v) f = std::max(f, 0.0f);
}

// Evaluates the layers model on an image of 0..255 values.
Map Evaluate(const nlohmann::json &model, const std::map<std::string, Weights> &weights, const Map &input)
{
    const auto &cfg = model["modelTopology"]["model_config"]["config"];
    std::map<std::string, Map> maps;
    // Layers are evaluated in the order the JSON lists them, and each result is kept under its
    // layer name. A layer must therefore come after its sources, otherwise maps.at throws.
    // Pointers into the std::map stay valid while later results are inserted.
    for (const auto &layer : cfg["layers"]) {
        const std::string kind = layer["class_name"], name = layer["name"];
        const auto &c = layer["config"];
        std::vector<const Map *> srcs;
        if (!layer["inbound_nodes"].empty()) {
            // Only the first inbound node is read, so each layer is evaluated for a single use. An
            // entry's first element is the name of the source layer.
            for (const auto &n : layer["inbound_nodes"][0]) srcs.push_back(&maps.at(n[0].get<std::string>()));
        }
        Map out;
        if (kind == "InputLayer") {
            out = input;
        } else if (kind == "Conv2D") {
            const Weights *bias = c["use_bias"].get<bool>() ? &weights.at(name + "/bias") : nullptr;
            out = Conv(*srcs[0], weights.at(name + "/kernel"), bias, c["padding"] == "same");
            if (c["activation"] == "relu") Relu(&out);
        } else if (kind == "Activation") {
            out = *srcs[0];
            Relu(&out);
        } else if (kind == "Concatenate") {
            out.h = srcs[0]->h;
            out.w = srcs[0]->w;
            for (const Map *s : srcs) out.c += s->c;
            out.v.resize(static_cast<size_t>(out.h) * out.w * out.c);
            for (int y = 0; y < out.h; ++y) {
                for (int x = 0; x < out.w; ++x) {
                    // k0 is the channel where the current source starts: sources of 3 and 5
                    // channels fill channels 0 to 2 and 3 to 7. The sources must share the height
                    // and width taken from the first one.
                    int k0 = 0;
                    for (const Map *s : srcs) {
                        for (int k = 0; k < s->c; ++k) out.at(y, x, k0 + k) = s->at(y, x, k);
                        k0 += s->c;
                    }
                }
            }
        } else if (kind == "Add") {
            out = *srcs[0];
            // Adds two sources element by element, which relies on both having the same shape.
            for (size_t i = 0; i < out.v.size(); ++i) out.v[i] += srcs[1]->v[i];
        } else if (kind == "UpSampling2D") {
            const int sy = c["size"][0], sx = c["size"][1];
            const Map &s = *srcs[0];
            out.h = s.h * sy;
            out.w = s.w * sx;
            out.c = s.c;
            out.v.resize(static_cast<size_t>(out.h) * out.w * out.c);
            for (int y = 0; y < out.h; ++y) {
                for (int x = 0; x < out.w; ++x) {
                    // Integer division repeats the nearest source pixel: with a factor of 2,
                    // output rows 0 and 1 read row 0, and rows 2 and 3 read row 1.
                    for (int k = 0; k < out.c; ++k) out.at(y, x, k) = s.at(y / sy, x / sx, k);
                }
            }
        } else {
            // An unknown kind fails the test without stopping it, and an unfilled map is stored
            // under the layer's name.
            ADD_FAILURE() << "layer kind " << kind;
        }
        maps[name] = std::move(out);
    }
    return maps.at(cfg["output_layers"][0][0].get<std::string>());
}

// A smooth picture with an edge and some texture: what a face crop roughly looks like.
std::vector<uint8_t> Picture(int w, int h)
{
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The sum stays between about 20 and 250, so the clamp below does not flatten any
                // part of the picture. Adding c shifts the sine per channel, which makes swapped
                // channels visible, and the step of 30 gives the edge at mid width.
                double v = 60 + 120.0 * x / w + 40.0 * std::sin(0.7 * y + c) + (x > w / 2 ? 30 : 0);
                img[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return img;
}

TEST(EsrganModel, ConvertedNetworkMatchesTheLayersModel)
{
    // The leak checks are declared first and so are destroyed last, after the other locals of the
    // test.
    npu_test::AdapterLeakCheck adapter;
    quelon_test::PoolLeakCheck pool;
    const std::string json = QUELON_ESRGAN_MODEL_JSON;
    std::ifstream f(json);
    const nlohmann::json model = nlohmann::json::parse(f);
    const auto weights = LoadWeights(model["weightsManifest"], json.substr(0, json.rfind('/')));
    size_t params = 0;
    for (const auto &w : weights) params += w.second.v.size();
    // Pins the total number of weights, so an incomplete or different weight set shows up here and
    // not only as wrong pixels later.
    EXPECT_EQ(params, 222075u);

    const int w = 20, h = 12;
    const auto image = Picture(w, h);
    Map in;
    in.h = h;
    in.w = w;
    in.c = 3;
    in.v.assign(image.begin(), image.end());
    const Map ref = Evaluate(model, weights, in);
    // These must stop the test, because the loop below indexes ref.v by the size of the run's
    // output, 40 * 24 * 3 = 2880 values.
    ASSERT_EQ(ref.h, 2 * h);
    ASSERT_EQ(ref.w, 2 * w);
    ASSERT_EQ(ref.c, 3);

    auto m = npu_test::RectInfo("esrgan_slim_x2_20x12.onnx", w, h);
    m.info.nnQuantizedStepSize = 1.5259e-05f;
    quelon::NpuModelHandle *handle = nullptr;
    ASSERT_EQ(quelon::HandleCreateNPU(&handle, m.path.c_str(), m.Get(), true), 0);
    std::vector<uint8_t> out(static_cast<size_t>(4) * w * h * 3, 0);
    std::vector<int8_t> diff(1);
    ASSERT_EQ(quelon::HandleProcessNPURGBRectangular(handle, out.data(), diff.data(), image.data(), m.Get(), w, h,
                                                     1.0f, image.size(), out.size()),
              0);
    EXPECT_EQ(quelon::HandleDestroyNPU(handle), 0);

    int worst = 0;
    double meanChange = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double v = std::clamp(ref.v[i] / 255.0, 0.0, 1.0);
        // Truncates instead of rounding, the rule the output dequantisation is tested for: 0.5
        // gives 127, not 128.
        const int expected = static_cast<int>(v * 255.0);
        worst = std::max(worst, std::abs(out[i] - expected));
        const size_t px = i / 3, k = i % 3;
        // Finds the source pixel under an output pixel. For i = 245, px is 81 and k is 2, which is
        // output row 2, column 1, so the source is row 1, column 0, at index 62.
        const size_t y = px / (2 * w), x = px % (2 * w);
        meanChange += std::abs(out[i] - image[((y / 2) * w + x / 2) * 3 + k]);
    }
    // Both sides truncate, so a tiny numeric difference across a whole number costs a full level:
    // 127.999 gives 127 while 128.001 gives 128.
    EXPECT_LE(worst, 1);
    // A learned upscaler changes the picture, but not beyond recognition.
    meanChange /= out.size();
    // Plain pixel doubling would give a mean change of exactly 0, so the lower bound shows that
    // the network did some work.
    EXPECT_GT(meanChange, 0.5);
    EXPECT_LT(meanChange, 20.0);
}

TEST(EsrganModel, DefaultModelRunsAtTheConfiguredSize)
{
    // Minutes under an emulator, and all of it in the host adapter's network: once per run is enough.
    if (const char *cpu = std::getenv("QUELON_VECTOR_CPU")) {
        GTEST_SKIP() << "runs on the main emulated CPU only, not again on " << cpu;
    }
    npu_test::AdapterLeakCheck adapter;
    // This size has no reference evaluation: the test checks only the return codes and that the
    // result resembles its input.
    auto m = npu_test::RectInfo("esrgan_slim_x2.onnx", 256, 384);
    m.info.nnQuantizedStepSize = 1.5259e-05f;
    quelon::NpuModelHandle *handle = nullptr;
    ASSERT_EQ(quelon::HandleCreateNPU(&handle, m.path.c_str(), m.Get(), true), 0);
    const auto image = Picture(256, 384);
    // The fill value of 165 makes an unwritten buffer fail the resemblance check. The left half of
    // the picture averages about 90, which is 75 levels away, so the mean over the whole picture
    // would exceed the limit of 20.
    std::vector<uint8_t> out(512 * 768 * 3, 0xA5);
    std::vector<int8_t> diff(1);
    ASSERT_EQ(quelon::HandleProcessNPURGBRectangular(handle, out.data(), diff.data(), image.data(), m.Get(), 256,
                                                     384, 1.0f, image.size(), out.size()),
              0);
    EXPECT_EQ(quelon::HandleDestroyNPU(handle), 0);
    double meanChange = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t px = i / 3, k = i % 3, y = px / 512, x = px % 512;
        meanChange += std::abs(out[i] - image[((y / 2) * 256 + x / 2) * 3 + k]);
    }
    meanChange /= out.size();
    EXPECT_LT(meanChange, 20.0) << "the output does not resemble the input";
}

#else

// Keeps the test name present in builds without the model, so it is reported as skipped and does
// not vanish from the list.
TEST(EsrganModel, ConvertedNetworkMatchesTheLayersModel)
{
    GTEST_SKIP() << "the npm package @upscalerjs/esrgan-slim is not installed (scripts/setup installs it)";
}

#endif

}  // namespace
