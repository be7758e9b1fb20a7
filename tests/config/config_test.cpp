// The configuration file: the shipped defaults, required keys, values that do not convert, any root name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "config/algo_config.h"
#include "config/config.h"
#include "quelon/quelon.h"
#include "util/log_capture.h"
#include "util/pool_check.h"

namespace {

std::string SourceDir()
{
    const char *dir = std::getenv("QUELON_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

std::string ShippedText()
{
    std::ifstream in(SourceDir() + "/config/quelon_config.xml");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes text as quelon_config.xml in a fresh directory; returns the file's path.
std::string WriteVariant(const std::string &name, const std::string &text)
{
    std::string path = quelon_test::MakeTempDir(name) + quelon::kConfigFileName;
    std::ofstream(path) << text;
    return path;
}

// The shipped file with one key's element replaced (or removed when element is empty).
std::string WithElement(std::string text, const std::string &key, const std::string &element)
{
    const std::string open = "<" + key + ">", close = "</" + key + ">";
    size_t from = text.find(open);
    size_t to = from == std::string::npos ? from : text.find(close, from);
    EXPECT_NE(to, std::string::npos) << key;
    if (to == std::string::npos) return text;
    return text.replace(from, to + close.size() - from, element);
}

std::string WithValue(const std::string &text, const std::string &key, const std::string &value)
{
    return WithElement(text, key, "<" + key + ">" + value + "</" + key + ">");
}

// key=value for every file key, in reading order.
std::vector<std::string> Values(const quelon::AlgoConfig &c)
{
    std::vector<std::string> out;
    c.ForEachFileKey([&](const auto &e) {
        std::ostringstream s;
        s << e.key << "=" << e.value;
        out.push_back(s.str());
        return true;
    });
    return out;
}

std::vector<std::string> FileKeys()
{
    std::vector<std::string> keys;
    quelon::AlgoConfig c;
    c.ForEachFileKey([&](const auto &e) {
        keys.push_back(e.key);
        return true;
    });
    return keys;
}

TEST(Config, ShippedFileHoldsEveryKeyOnceAtItsDefault)
{
    std::string text = ShippedText();
    ASSERT_FALSE(text.empty());
    std::vector<std::string> keys = FileKeys();
    ASSERT_EQ(keys.size(), static_cast<size_t>(quelon::kConfigFileKeyCount));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    std::vector<std::string> inFile;
    for (auto *e = doc.RootElement()->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        inFile.push_back(e->Name());
    }
    EXPECT_EQ(inFile, keys) << "the file lists the keys once each, in reading order";

    quelon::AlgoConfig parsed;
    quelon::Config config(SourceDir() + "/config/quelon_config.xml");
    quelon_test::LogCapture log;
    ASSERT_EQ(config.Parse(parsed), 0) << log.Dump();
    EXPECT_EQ(Values(parsed), Values(quelon::AlgoConfig()));
    EXPECT_TRUE(log.Contains("ReadXmlNormalMode run succeed!"));
}

// Every key at a value of its own (text with blanks and markup characters, floats that need nine digits):
// what the writer writes, the reader reads back as the same record, each key into its own entry.
TEST(Config, WrittenRecordReadsBackTheSame)
{
    quelon::AlgoConfig written;
    int i = 0;
    written.ForEachFileKey([&](auto &e) {
        using V = std::decay_t<decltype(e.value)>;
        ++i;
        if constexpr (std::is_same_v<V, std::string>) {
            e.value = " <dir " + std::to_string(i) + "> & more ";
        } else if constexpr (std::is_same_v<V, float>) {
            e.value = static_cast<float>(i) + 0.1234567f;
        } else {
            e.value = 1000 + i;
        }
        return true;
    });
    const std::string path = WriteVariant("config-written", quelon::ConfigFileText(written));
    quelon::AlgoConfig read;
    quelon::Config config(path);
    quelon_test::LogCapture log;
    ASSERT_EQ(config.Parse(read), 0) << log.Dump();
    // Floats by their bits: a writer that rounds to fewer digits shows here.
    auto exact = [](const quelon::AlgoConfig &c) {
        std::vector<std::string> v;
        c.ForEachFileKey([&](const auto &e) {
            using V = std::decay_t<decltype(e.value)>;
            if constexpr (std::is_same_v<V, float>) {
                char buf[32];
                std::snprintf(buf, sizeof(buf), "%a", static_cast<double>(e.value));
                v.push_back(std::string(e.key) + "=" + buf);
            } else {
                std::ostringstream o;
                o << e.key << "=" << e.value;
                v.push_back(o.str());
            }
            return true;
        });
        return v;
    };
    EXPECT_EQ(exact(read), exact(written));
    EXPECT_EQ(read.resizedFaceSize.value, 250);
}

TEST(Config, DefaultsOfAFreshRecord)
{
    quelon::AlgoConfig c;
    EXPECT_EQ(c.modelNamePath.value, "/odm/etc/camera/cnnmodel/");
    EXPECT_EQ(c.srModelName.value, "gfpgan_512.bin");
    EXPECT_EQ(c.resizedFaceSize.value, 250);
    EXPECT_EQ(c.nnQuantizedStepSize.value, 0.000015259f);
    EXPECT_LT(c.nnQuantizedStepSize.value, 1.0f / 65535.0f);
    EXPECT_EQ(c.srRectangularHeight.value, 768);
    EXPECT_EQ(c.srSefa_15_2.value, 360.0f);
    EXPECT_EQ(c.AGroupFaceNum.value, 0);
}

TEST(Config, OnlyTheRootFailsAtTheFirstKey)
{
    std::string path = WriteVariant("config-root-only", "<config/>\n");
    quelon::AlgoConfig c;
    quelon::Config config(path);
    quelon_test::LogCapture log;
    EXPECT_EQ(config.Parse(c), RC_NullPointer);
    EXPECT_TRUE(log.Contains("[ GetXMLString             - ")) << log.Dump();
    EXPECT_TRUE(log.Contains("param = (nil)")) << log.Dump();
    EXPECT_EQ(log.Count("read xml fail! ret = RC_NullPointer"), 1u) << log.Dump();
    EXPECT_EQ(log.Count("param = "), 1u) << "no key after the first is read\n" << log.Dump();
}

TEST(Config, MissingKeyStopsTheRead)
{
    struct Row {
        const char *missing;
        const char *message;
    };
    const Row rows[] = {{"saveInputFacesInfoEnabled", "read xml fail! ret = RC_NullPointer"},
                        {"nnEquivalentTo0_1", "read xml fail! ret bb= RC_NullPointer"},
                        {"srFaceFusionFactor", "read xml fail! ret bb= RC_NullPointer"},
                        {"AGroupFaceNum", "read xml fail! ret bb= RC_NullPointer"}};
    // A key before every missing one and one after most of them carry values that differ from the defaults.
    std::string base = WithValue(ShippedText(), "minFaceSizeThresh", "64");
    base = WithValue(base, "blur_sigmin", "0.5");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.missing);
        std::string path = WriteVariant("config-missing", WithElement(base, r.missing, ""));
        quelon::AlgoConfig c;
        quelon::Config config(path);
        quelon_test::LogCapture log;
        EXPECT_EQ(config.Parse(c), RC_NullPointer);
        EXPECT_EQ(log.Count(r.message), 1u) << log.Dump();
        EXPECT_EQ(log.Count("read xml fail!"), 1u) << log.Dump();
        EXPECT_EQ(c.minFaceSizeThresh.value, 64) << "keys before the missing one were read";
        if (std::string(r.missing) != "AGroupFaceNum") {
            EXPECT_EQ(c.blur_sigmin.value, 0.2f) << "keys after the missing one are not read";
        } else {
            EXPECT_EQ(c.blur_sigmin.value, 0.5f);
        }
    }
}

TEST(Config, ValuesThatDoNotConvertKeepTheCurrentValue)
{
    std::string text = WithValue(ShippedText(), "srFaceFusionFactor", "abc");
    text = WithValue(text, "bitwidth", "eight");
    text = WithValue(text, "srRectangularWidth", "0x100");  // hexadecimal is a number
    text = WithValue(text, "srModelInputSize", " 256 ");
    std::string path = WriteVariant("config-noconvert", text);
    quelon::AlgoConfig c;
    c.bitwidth.value = 8;  // not the default: the value held before the read stays
    quelon::Config config(path);
    ASSERT_EQ(config.Parse(c), 0);
    EXPECT_EQ(c.srFaceFusionFactor.value, 1.0f);
    EXPECT_EQ(c.bitwidth.value, 8);
    EXPECT_EQ(c.srRectangularWidth.value, 256);
    EXPECT_EQ(c.srModelInputSize.value, 256);
}

TEST(Config, ResizedFaceSizeIsNeverRead)
{
    std::string text = ShippedText();
    text.insert(text.find("<modelNamePath>"), "<resizedFaceSize>100</resizedFaceSize>\n");
    quelon::AlgoConfig c;
    quelon::Config config(WriteVariant("config-resized", text));
    ASSERT_EQ(config.Parse(c), 0);
    EXPECT_EQ(c.resizedFaceSize.value, 250);
}

TEST(Config, AnyRootNameAttributesIgnoredFirstDuplicateCounts)
{
    std::string body = ShippedText();
    body = WithElement(body, "maxFaceSizeThresh", "<maxFaceSizeThresh unit=\"px\">900</maxFaceSizeThresh>");
    body.insert(body.find("<bitwidth>"), "<maxFaceSizeThresh>1</maxFaceSizeThresh>\n");
    for (const char *root : {"config", "anything_else"}) {
        SCOPED_TRACE(root);
        std::string text = body;
        text.replace(text.find("<config>"), 8, std::string("<") + root + " a=\"1\">");
        text.replace(text.find("</config>"), 9, std::string("</") + root + ">");
        quelon::AlgoConfig c;
        quelon::Config config(WriteVariant("config-root", text));
        ASSERT_EQ(config.Parse(c), 0);
        EXPECT_EQ(c.maxFaceSizeThresh.value, 900);
    }
}

TEST(Config, TextKeptExactly)
{
    std::string text = WithValue(ShippedText(), "modelNamePath", "  /models dir/ ");
    text = WithValue(text, "srModelInputTensorName", "a&amp;b&#x41;");
    text = WithElement(text, "srModelOutput1TensorName", "<srModelOutput1TensorName/>");
    text = WithElement(text, "srModelName", "<srModelName></srModelName>");
    quelon::AlgoConfig c;
    quelon::Config config(WriteVariant("config-text", text));
    ASSERT_EQ(config.Parse(c), 0);
    EXPECT_EQ(c.modelNamePath.value, "  /models dir/ ");
    EXPECT_EQ(c.srModelInputTensorName.value, "a&bA");
    EXPECT_EQ(c.srModelOutput1TensorName.value, "");
    EXPECT_EQ(c.srModelName.value, "");
}

TEST(Config, FilesThatDoNotLoad)
{
    struct Row {
        const char *name;
        const char *text;  // nullptr: no file at all
        int32_t expected;
        const char *message;
        const char *codeName;
    };
    const Row rows[] = {
        {"malformed", "<config><modelNamePath>x</config>", RC_Error, "LoadFile failed! Error code ", "RC_Error"},
        {"empty", "", RC_Error, "LoadFile failed! Error code ", "RC_Error"},
        {"missing", nullptr, RC_Error, "LoadFile failed! Error code ", "RC_Error"},
        {"no element", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", RC_RWFailed, "xml find RootElement failed!",
         "RC_RWFailed"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = r.text != nullptr ? WriteVariant("config-bad", r.text)
                                             : quelon_test::MakeTempDir("config-none") + "/quelon_config.xml";
        quelon::AlgoConfig c;
        quelon::Config config(path);
        quelon_test::LogCapture log;
        EXPECT_EQ(config.Parse(c), r.expected);
        EXPECT_TRUE(log.Contains(r.message)) << log.Dump();
        EXPECT_TRUE(log.Contains(std::string("Config::ReadConfig failed! ret = ") + r.codeName)) << log.Dump();
        if (r.expected == RC_Error) {
            EXPECT_TRUE(log.Contains("xml " + path + " LoadFile failed!")) << log.Dump();
        }
        EXPECT_EQ(Values(c), Values(quelon::AlgoConfig()));
    }

    quelon_test::LogCapture log;
    quelon::Config noPath("");
    EXPECT_EQ(noPath.ReadConfig(), RC_Error);
    EXPECT_TRUE(log.Contains("config path is empty"));
}

TEST(Config, LoadedOnce)
{
    std::string path = WriteVariant("config-once", ShippedText());
    quelon::Config config(path);
    ASSERT_EQ(config.ReadConfig(), 0);
    std::ofstream(path, std::ios::trunc) << "<broken";
    EXPECT_EQ(config.ReadConfig(), 0);
    quelon::AlgoConfig c;
    EXPECT_EQ(config.Parse(c), 0);
}

TEST(Config, GettersWithoutRoot)
{
    quelon::AlgoConfig c;
    quelon_test::LogCapture log;
    EXPECT_EQ(quelon::GetXMLIntValue(nullptr, c.bitwidth), RC_NullPointer);
    EXPECT_EQ(quelon::GetXMLFloatValue(nullptr, c.blur_sigmax), RC_NullPointer);
    EXPECT_EQ(quelon::GetXMLString(nullptr, c.srModelName), RC_NullPointer);
    EXPECT_EQ(log.Count("param = (nil)"), 3u) << log.Dump();
}

}  // namespace
