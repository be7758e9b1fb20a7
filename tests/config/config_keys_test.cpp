// The configuration keys as the product defines them (name, type, default, reading order), written out
// here by hand: the record's defaults and the shipped file are both held against this table, so they
// cannot drift together.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "config/algo_config.h"

namespace {

enum class Type { kInt, kFloat, kText };

struct Key {
    const char *name;
    Type type;
    const char *value;  // the default, as text
};

constexpr Type I = Type::kInt, F = Type::kFloat, T = Type::kText;

// Reading order of the file.
const Key kKeys[] = {
    {"modelNamePath", T, "/odm/etc/camera/cnnmodel/"},
    {"minFaceSizeThresh", I, "100"},
    {"maxFaceSizeThresh", I, "1200"},
    {"maxFacePitchAngleThresh", F, "180.0"},
    {"maxFaceYawAngleThresh", F, "180.0"},
    {"maxFaceRollAngleThresh", F, "180.0"},
    {"bitwidth", I, "16"},
    {"saveInputFacesInfoEnabled", I, "0"},
    {"nnEquivalentTo0_1", I, "32767"},
    {"nnQuantizedStepSize", F, "0.000015259"},
    {"srModelName", T, "gfpgan_512.bin"},
    {"srModelInputTensorName", T, "Placeholder"},
    {"srModelInputSize", I, "512"},
    {"srModelInputBatch", I, "1"},
    {"srModelInputChannel", I, "3"},
    {"srModelInput2TensorName", T, "scale"},
    {"srModelInput2Size", I, "1"},
    {"srModelInput2Batch", I, "1"},
    {"srModelInput2Channel", I, "1"},
    {"srModelInputPixelShuffle", I, "1"},
    {"srModelOutput0TensorName", T, "output"},
    {"srModelOutput0Batch", I, "1"},
    {"srModelOutput0Channel", I, "3"},
    {"srModelOutput0Size", I, "512"},
    {"srModelOutput1TensorName", T, "lable"},
    {"srModelOutput1Batch", I, "1"},
    {"srModelOutput1Channel", I, "1"},
    {"srModelOutput1Size", I, "1"},
    {"srFaceBlurringThresh", F, "0.15"},
    {"srFaceFusionFactor", F, "1.0"},
    {"srRectangularControl", I, "1"},
    {"srRectangularWidth", I, "512"},
    {"srRectangularHeight", I, "768"},
    {"srSefa_0_5_1", F, "85"},
    {"srSefa_0_5_2", F, "110"},
    {"srSefa_3_5_1", F, "140"},
    {"srSefa_3_5_2", F, "230"},
    {"srSefa_5_1", F, "170"},
    {"srSefa_5_2", F, "280"},
    {"srSefa_6_1", F, "180"},
    {"srSefa_6_2", F, "280"},
    {"srSefa_10_1", F, "250"},
    {"srSefa_10_2", F, "300"},
    {"srSefa_15_1", F, "300"},
    {"srSefa_15_2", F, "360"},
    {"srRuvo_0_5_1", F, "1.0"},
    {"srRuvo_0_5_2", F, "1.0"},
    {"srRuvo_2_5_1", F, "1.0"},
    {"srRuvo_2_5_2", F, "1.0"},
    {"srRuvo_5_1", F, "1.0"},
    {"srRuvo_5_2", F, "1.0"},
    {"srRuvo_6_1", F, "1.0"},
    {"srRuvo_6_2", F, "1.0"},
    {"srRuvo_10_1", F, "1.0"},
    {"srRuvo_10_2", F, "1.0"},
    {"srRuvo_15_1", F, "1.0"},
    {"srRuvo_15_2", F, "1.0"},
    {"srTaki10_0_5_1", F, "1.0"},
    {"srTaki10_0_5_2", F, "1.0"},
    {"srTaki10_1_1", F, "1.0"},
    {"srTaki10_1_2", F, "1.0"},
    {"srTaki10_2_5_1", F, "1.0"},
    {"srTaki10_2_5_2", F, "1.0"},
    {"srTaki10_5_1", F, "1.0"},
    {"srTaki10_5_2", F, "1.0"},
    {"srTaki10_6_1", F, "1.0"},
    {"srTaki10_6_2", F, "1.0"},
    {"srTaki10_10_1", F, "1.0"},
    {"srTaki10_10_2", F, "1.0"},
    {"isBlur", I, "1"},
    {"blur_sigmax", F, "0.7"},
    {"blur_sigmin", F, "0.2"},
    {"AGroupFaceNum", I, "0"},
};

// One entry of the record, seen as the table sees it.
struct Seen {
    std::string name;
    Type type;
    std::string text;  // text entries
    double number;     // numeric entries, exactly as held
};

template <typename E>
Seen Describe(const E &e)
{
    using V = std::decay_t<decltype(e.value)>;
    if constexpr (std::is_same_v<V, std::string>) {
        return {e.key, Type::kText, e.value, 0.0};
    } else if constexpr (std::is_same_v<V, float>) {
        return {e.key, Type::kFloat, "", static_cast<double>(e.value)};
    } else {
        static_assert(std::is_same_v<V, int32_t>, "three kinds of entries");
        return {e.key, Type::kInt, "", static_cast<double>(e.value)};
    }
}

// The default as the entry holds it: an int, the float nearest the decimal text, or the text.
double Number(const Key &k)
{
    return k.type == Type::kInt ? static_cast<double>(std::strtol(k.value, nullptr, 10))
                                : static_cast<double>(std::strtof(k.value, nullptr));
}

TEST(ConfigKeys, RecordHoldsEveryKeyWithItsTypeAndDefaultInReadingOrder)
{
    std::vector<Seen> seen;
    quelon::AlgoConfig c;
    c.ForEachFileKey([&](const auto &e) {
        seen.push_back(Describe(e));
        return true;
    });
    ASSERT_EQ(seen.size(), std::size(kKeys));
    for (size_t i = 0; i < seen.size(); ++i) {
        const Key &k = kKeys[i];
        SCOPED_TRACE(std::to_string(i + 1) + " " + k.name);
        EXPECT_EQ(seen[i].name, k.name);
        EXPECT_EQ(static_cast<int>(seen[i].type), static_cast<int>(k.type));
        if (k.type == Type::kText) {
            EXPECT_EQ(seen[i].text, k.value);
        } else {
            EXPECT_EQ(seen[i].number, Number(k));
        }
    }
    // Not a file key: always 250.
    EXPECT_EQ(c.resizedFaceSize.value, 250);
    EXPECT_STREQ(c.resizedFaceSize.key, "resizedFaceSize");
}

TEST(ConfigKeys, ShippedFileHoldsEveryDefault)
{
    const char *dir = std::getenv("QUELON_SOURCE_DIR");
    const std::string path = std::string(dir != nullptr ? dir : ".") + "/config/quelon_config.xml";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
    const tinyxml2::XMLElement *root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    for (const Key &k : kKeys) {
        SCOPED_TRACE(k.name);
        const tinyxml2::XMLElement *e = root->FirstChildElement(k.name);
        ASSERT_NE(e, nullptr);
        const char *text = e->GetText() != nullptr ? e->GetText() : "";
        if (k.type == Type::kText) {
            EXPECT_STREQ(text, k.value);
        } else if (k.type == Type::kInt) {
            int v = 0;
            ASSERT_EQ(e->QueryIntText(&v), tinyxml2::XML_SUCCESS) << text;
            EXPECT_EQ(static_cast<double>(v), Number(k)) << text;
        } else {
            float v = 0.0f;
            ASSERT_EQ(e->QueryFloatText(&v), tinyxml2::XML_SUCCESS) << text;
            EXPECT_EQ(static_cast<double>(v), Number(k)) << text;
        }
    }
}

}  // namespace
