// The host adapter on its own: bad input gives a nonzero result, never a crash, and objects are counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nnadapter/nn_adapter_host.h"
#include "npu/npu_records.h"
#include "npu_test_util.h"

namespace {

using npu_test::AdapterLeakCheck;

// Drives the adapter's C interface directly, without the handle layer above it. The usual path is
// to create a manager, create tensors on it, load a model from memory, run it by name and then ask
// for the output quantisation. The fixture prepares the manager, the three tensors and the model
// bytes, and leaves the load to each test, since a manager refuses a second load while one is in
// place. The other tests build their own managers to try mismatched tensors, a corpus of models
// and the byte layout of the records. Most checks expect a nonzero result or a null pointer, often
// followed by a good call that shows the manager still works.
std::vector<char> ReadAll(const std::string &path)
{
    // A file that cannot be opened yields an empty vector and no error, so callers assert that the
    // result is not empty.
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A manager with the rectangular test model loaded and its three tensors.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NNModelManagerConfig config = quelon::MakeManagerConfig();
        // Starting from 0 means the check below can pass only if the create call itself writes the
        // version into the caller's record.
        config.sdkVersion = 0;
        manager_ = NNModelManagerCreateWithConfig(&config);
        ASSERT_NE(manager_, nullptr);
        EXPECT_EQ(config.sdkVersion, NN_SDK_VERSION);
        // Names and shapes have to match the model's own, including the spelling "lable", because
        // a load is refused when the manager's tensors disagree with the model. The output is
        // twice the input on each side, 16x24 to 32x48.
        input_ = Tensor("Placeholder", 16, 24, 3);
        out0_ = Tensor("output", 32, 48, 3);
        out1_ = Tensor("lable", 1, 1, 1);
        bytes_ = ReadAll(npu_test::ModelPath("test_rect_face.onnx"));
        ASSERT_FALSE(bytes_.empty());
    }
    void TearDown() override
    {
        // Tests may leave the model loaded. The manager is then destroyed without a separate
        // unload, after its tensors.
        for (NNTensorBuffer *t : {input_, out0_, out1_}) NNTensorBufferDestroy(t);
        NNModelManagerDestroy(manager_);
    }
    NNTensorBuffer *Tensor(const char *name, int w, int h, int c)
    {
        // Width comes before height in the dims, so Tensor(name, 16, 24, 3) describes {1, 3, 16,
        // 24}. Swapping the two makes a different shape that the model does not accept.
        const int32_t dims[4] = {1, c, w, h};
        NNTensorBufferDesc desc = quelon::MakeTensorDesc(dims, name);
        return NNTensorBufferCreateWithConfig(manager_, &desc);
    }
    int Load(const void *data, size_t size, const char *name = "m")
    {
        // The record carries a 32-bit size. The result is 0 on success, and the name given here is
        // the one Run must use later.
        NNModelLoadConfig c = quelon::MakeLoadConfig(name, data, static_cast<uint32_t>(size));
        return NNModelLoadFromBuffer(manager_, &c, 1);
    }
    int Run(NNTensorBuffer *in, NNTensorBuffer *o0, NNTensorBuffer *o1, const char *name = "m")
    {
        NNTensorBuffer *ins[1] = {in};
        NNTensorBuffer *outs[2] = {o0, o1};
        return NNModelRun(manager_, name, ins, 1, outs, 2, NN_RUN_TIMEOUT_MS);
    }

    // As the first member it is constructed before anything is created and destroyed after
    // TearDown has released the tensors and the manager.
    AdapterLeakCheck leaks_;
    NNModelManager *manager_ = nullptr;
    NNTensorBuffer *input_ = nullptr, *out0_ = nullptr, *out1_ = nullptr;
    std::vector<char> bytes_;
};

TEST_F(AdapterTest, RunsAndReportsTheModelsQuantisation)
{
    ASSERT_EQ(Load(bytes_.data(), bytes_.size()), 0);
    bytes_.assign(bytes_.size(), 0);  // the adapter keeps no reference to the bytes
    auto *in = static_cast<uint16_t *>(NNTensorBufferGetData(input_));
    ASSERT_NE(in, nullptr);
    for (int i = 0; i < 16 * 24 * 3; ++i) in[i] = 32768;  // about one half everywhere
    ASSERT_EQ(Run(input_, out0_, out1_), 0);
    NNQuantParam p{};
    // The request names the tensor to ask about, and the answer comes back in the same record, so
    // p has to outlive the call.
    p.tensor = out0_;
    NNQuantParamRequest req = quelon::MakeQuantRequest(&p);
    ASSERT_EQ(NNSendRequestCmd(manager_, NN_CMD_QUANT_PARAM, nullptr, &req), 0);
    EXPECT_EQ(p.equivalentTo0, npu_test::kTestZeroPoint);
    EXPECT_EQ(p.quantizedStepSize, npu_test::kTestStep);
    const auto *o1 = static_cast<const uint16_t *>(NNTensorBufferGetData(out1_));
    EXPECT_EQ(o1[0], npu_test::kTestZeroPoint + 28672);  // 0.875 / 2^-15
    // An inner pixel of a flat image: 2x - x + bias, channel 1 has bias 1/16.
    const auto *o0 = static_cast<const uint16_t *>(NNTensorBufferGetData(out0_));
    // Pixel (10, 10) lies well inside the 32 pixel wide output, away from the borders where
    // padding could change a flat picture. Channel 1 should be about 0.5 + 0.0625 = 0.5625, and
    // the tolerance of 1e-4 is a little over three output steps of 2^-15.
    const size_t inner = (static_cast<size_t>(10) * 32 + 10) * 3;
    EXPECT_NEAR((o0[inner + 1] - npu_test::kTestZeroPoint) * npu_test::kTestStep, 32768.0 / 65535 + 0.0625, 1e-4);
}

TEST_F(AdapterTest, BadCallsFailWithoutHarm)
{
    const std::string text = "not a model at all";
    // Before a model is loaded.
    EXPECT_NE(Run(input_, out0_, out1_), 0);
    NNQuantParam p{};
    p.tensor = out0_;
    NNQuantParamRequest req = quelon::MakeQuantRequest(&p);
    // The request itself is well formed, so the missing model is the only reason for it to fail.
    // The same record is reused and altered further down.
    EXPECT_NE(NNSendRequestCmd(manager_, NN_CMD_QUANT_PARAM, nullptr, &req), 0);
    EXPECT_NE(NNModelUnload(manager_), 0);
    // Loads that must fail.
    EXPECT_NE(Load(text.data(), text.size()), 0);
    // A model cut in half and a null pointer with a nonzero size are both refused by a return
    // code.
    EXPECT_NE(Load(bytes_.data(), bytes_.size() / 2), 0);
    EXPECT_NE(Load(nullptr, 10), 0);
    {
        // Each attempt has one thing wrong: first the magic, then the count of 2. The record is
        // rebuilt in between so that the second failure cannot come from the magic.
        NNModelLoadConfig c = quelon::MakeLoadConfig("m", bytes_.data(), static_cast<uint32_t>(bytes_.size()));
        c.magic = 0;
        EXPECT_NE(NNModelLoadFromBuffer(manager_, &c, 1), 0);
        c = quelon::MakeLoadConfig("m", bytes_.data(), static_cast<uint32_t>(bytes_.size()));
        EXPECT_NE(NNModelLoadFromBuffer(manager_, &c, 2), 0);
    }
    // This load has to succeed on the same manager, which shows that the refused ones left nothing
    // loaded.
    ASSERT_EQ(Load(bytes_.data(), bytes_.size()), 0);
    EXPECT_NE(Load(bytes_.data(), bytes_.size()), 0) << "second load into one manager";
    // Runs that must fail.
    NNTensorBuffer *wrongName = Tensor("image", 16, 24, 3);
    NNTensorBuffer *wrongShape = Tensor("Placeholder", 24, 16, 3);  // width and height swapped
    // One row short of the model's 48, to show that a near match is refused as well.
    NNTensorBuffer *wrongOut = Tensor("output", 32, 47, 3);
    EXPECT_NE(Run(wrongName, out0_, out1_), 0);
    EXPECT_NE(Run(wrongShape, out0_, out1_), 0);
    EXPECT_NE(Run(input_, wrongOut, out1_), 0);
    // A run is matched by model name too, and only "m" is loaded.
    EXPECT_NE(Run(input_, out0_, out1_, "another"), 0);
    EXPECT_NE(Run(input_, out0_, nullptr), 0);
    EXPECT_EQ(Run(input_, out0_, out1_), 0) << "a good run after the bad ones";
    // Requests that must fail.
    EXPECT_NE(NNSendRequestCmd(manager_, 3, nullptr, &req), 0);
    EXPECT_NE(NNSendRequestCmd(manager_, NN_CMD_QUANT_PARAM, nullptr, nullptr), 0);
    p.tensor = wrongName;
    EXPECT_NE(NNSendRequestCmd(manager_, NN_CMD_QUANT_PARAM, nullptr, &req), 0);
    req.entrySize = 32;
    // The right tensor is put back so that the entry size is the only thing wrong with this last
    // request.
    p.tensor = out0_;
    EXPECT_NE(NNSendRequestCmd(manager_, NN_CMD_QUANT_PARAM, nullptr, &req), 0);
    // These three do not belong to the fixture, so TearDown would not release them.
    for (NNTensorBuffer *t : {wrongName, wrongShape, wrongOut}) NNTensorBufferDestroy(t);
    EXPECT_EQ(NNModelUnload(manager_), 0);
    EXPECT_NE(Run(input_, out0_, out1_), 0) << "run after unload";
}

// Tensors made before the load must be the model's own, at its shapes: otherwise the load is refused.
TEST(AdapterLoad, TensorsThatDisagreeWithTheModelAreRefused)
{
    AdapterLeakCheck leaks;
    const std::vector<char> bytes = ReadAll(npu_test::ModelPath("test_rect_face.onnx"));
    ASSERT_FALSE(bytes.empty());
    // Only the middle tensor varies, with dims in the order batch, channels, width, height. The
    // first row is the control: it loads, so the other rows are refused for the one thing they
    // change.
    struct Case {
        const char *what;
        const char *name;
        int32_t dims[4];
        bool loads;
    } cases[] = {
        {"the model's own tensors", "output", {1, 3, 32, 48}, true},
        {"width and height swapped", "output", {1, 3, 48, 32}, false},
        {"one channel", "output", {1, 1, 32, 48}, false},
        {"batch of two", "output", {2, 3, 32, 48}, false},
        {"no such tensor", "scale", {1, 1, 1, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own manager, since the tensors made on it take part in the load
        // check.
        NNModelManagerConfig config = quelon::MakeManagerConfig();
        NNModelManager *m = NNModelManagerCreateWithConfig(&config);
        ASSERT_NE(m, nullptr);
        const int32_t in[4] = {1, 3, 16, 24}, one[4] = {1, 1, 1, 1};
        NNTensorBufferDesc descs[3] = {quelon::MakeTensorDesc(in, "Placeholder"),
                                       quelon::MakeTensorDesc(c.dims, c.name), quelon::MakeTensorDesc(one, "lable")};
        NNTensorBuffer *tensors[3];
        for (int i = 0; i < 3; ++i) {
            tensors[i] = NNTensorBufferCreateWithConfig(m, &descs[i]);
            // Creation succeeds even for the wrong shapes and the unknown name. The disagreement
            // is found only when the model is loaded.
            ASSERT_NE(tensors[i], nullptr);
        }
        NNModelLoadConfig load = quelon::MakeLoadConfig("m", bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(NNModelLoadFromBuffer(m, &load, 1) == 0, c.loads);
        if (c.loads) {
            EXPECT_EQ(NNModelUnload(m), 0);
        }
        // A tensor may also outlive its manager.
        NNTensorBufferDestroy(tensors[0]);
        NNTensorBufferDestroy(tensors[1]);
        NNModelManagerDestroy(m);
        NNTensorBufferDestroy(tensors[2]);
    }
}

// Models outside the subset the adapter checks before OpenCV's importer sees them (the fuzz corpus keeps each
// one; the first was a crash of that importer): refused, and nothing stays loaded.
TEST(AdapterLoad, ModelsOutsideTheCheckedSubsetAreRefused)
{
    AdapterLeakCheck leaks;
    const char *src = std::getenv("QUELON_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const std::filesystem::path dir = std::filesystem::path(src) / "tests/fuzz/corpus/onnx";
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // Searching at position 0 only makes this a prefix test: "regress_a.onnx" counts,
        // "old_regress_a.onnx" does not. The prefix decides whether the file must be refused or
        // must load.
        const bool regression = name.rfind("regress_", 0) == 0;
        SCOPED_TRACE(name);
        const std::vector<char> bytes = ReadAll(entry.path().string());
        ASSERT_FALSE(bytes.empty());
        NNModelManagerConfig config = quelon::MakeManagerConfig();
        NNModelManager *m = NNModelManagerCreateWithConfig(&config);
        ASSERT_NE(m, nullptr);
        NNModelLoadConfig load = quelon::MakeLoadConfig("m", bytes.data(), static_cast<uint32_t>(bytes.size()));
        const int rc = NNModelLoadFromBuffer(m, &load, 1);
        if (regression) {
            EXPECT_NE(rc, 0);
            ++seen;
        } else {
            EXPECT_EQ(rc, 0) << "a seed model of the corpus must load";
            // A successful unload confirms that the seed model was really loaded. For a refused
            // model there is nothing to unload, and the manager is destroyed directly.
            EXPECT_EQ(NNModelUnload(m), 0);
        }
        NNModelManagerDestroy(m);
    }
    // Without this count the test would pass on a folder that holds no regression models.
    EXPECT_GT(seen, 0) << "no regression model in " << dir;
}

TEST_F(AdapterTest, EveryTruncationOfAModelIsRefused)
{
    // Any cut loses part of the graph or of the quantisation metadata.
    for (size_t len = 1; len < bytes_.size(); len += 7) {
        // Lengths go 1, 8, 15 and so on, a sample that keeps the test short. They all go to one
        // manager, so a single accepted prefix would stop the test here.
        ASSERT_NE(Load(bytes_.data(), len), 0) << len;
    }
    std::vector<char> flipped = bytes_;
    // Changes bytes 0, 97, 194 and so on with a fixed pattern, so the same corruption is tried in
    // each run.
    for (size_t i = 0; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    if (Load(flipped.data(), flipped.size()) == 0) {
        // A corruption that still parses must still run or fail cleanly.
        (void)Run(input_, out0_, out1_);
        EXPECT_EQ(NNModelUnload(manager_), 0);
    }
}

TEST_F(AdapterTest, TensorDescriptionsAreChecked)
{
    const int32_t good[4] = {1, 3, 4, 4};
    // Each row spoils one property: a zero or negative dimension, a size too large, the element
    // type, or the name. The large one has 2^20 * 2^20 * 16 = 2^44 elements, more than a 32-bit
    // product can hold.
    struct Case {
        int32_t dims[4];
        uint32_t type;
        const char *name;
    } cases[] = {{{1, 3, 0, 4}, NN_TENSOR_TYPE_U16, "t"},
                 {{1, -3, 4, 4}, NN_TENSOR_TYPE_U16, "t"},
                 {{1 << 20, 1 << 20, 4, 4}, NN_TENSOR_TYPE_U16, "t"},
                 {{1, 3, 4, 4}, 2, "t"},
                 {{1, 3, 4, 4}, NN_TENSOR_TYPE_U16, nullptr},
                 {{1, 3, 4, 4}, NN_TENSOR_TYPE_U16, ""}};
    for (const Case &c : cases) {
        NNTensorBufferDesc d = quelon::MakeTensorDesc(c.dims, c.name);
        d.dataType = c.type;
        EXPECT_EQ(NNTensorBufferCreateWithConfig(manager_, &d), nullptr);
    }
    NNTensorBufferDesc d = quelon::MakeTensorDesc(good, "t");
    // The description is valid here, so the null manager alone causes the refusal. The next line
    // turns this round.
    EXPECT_EQ(NNTensorBufferCreateWithConfig(nullptr, &d), nullptr);
    EXPECT_EQ(NNTensorBufferCreateWithConfig(manager_, nullptr), nullptr);
    EXPECT_EQ(NNTensorBufferGetData(nullptr), nullptr);
    EXPECT_EQ(NNModelManagerCreateWithConfig(nullptr), nullptr);
}

TEST(AdapterRecords, FixedValuesSitAtTheirOffsets)
{
    // Reads four bytes at a byte offset, whatever field lives there, so a moved or resized field
    // is noticed even if the code using its name still compiles. memcpy avoids alignment and
    // aliasing trouble.
    auto word = [](const void *rec, size_t offset) {
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t *>(rec) + offset, 4);
        return v;
    };
    NNModelManagerConfig m = quelon::MakeManagerConfig();
    EXPECT_EQ(word(&m, 32), 1u);
    EXPECT_EQ(word(&m, 36), 0u);
    EXPECT_EQ(word(&m, 40), 1u);
    // Width and height differ so that the words at offsets 8 and 12 also prove their order.
    const int32_t dims[4] = {1, 3, 256, 384};
    NNTensorBufferDesc d = quelon::MakeTensorDesc(dims, "x");
    EXPECT_EQ(word(&d, 8), 256u);
    EXPECT_EQ(word(&d, 12), 384u);
    EXPECT_EQ(word(&d, 16), 0u);
    EXPECT_EQ(word(&d, 20), 6u);
    EXPECT_EQ(word(&d, 24), 1u);
    // The record is only inspected and never loaded, so any pointer will do as data. 77 is just an
    // easily recognised size to find again at offset 16.
    NNModelLoadConfig l = quelon::MakeLoadConfig("n", &d, 77);
    EXPECT_EQ(word(&l, 16), 77u);
    EXPECT_EQ(word(&l, 24), 0x43414645u);
    EXPECT_EQ(word(&l, 28), 1u);
    EXPECT_EQ(word(&l, 32), 4u);
    NNQuantParam p{};
    NNQuantParamRequest r = quelon::MakeQuantRequest(&p);
    EXPECT_EQ(word(&r, 0), 1u);
    EXPECT_EQ(word(&r, 4), 64u);
}

}  // namespace
