// The configuration reader (tinyxml2) and the writer of a record as a file.
#include "config/config.h"

#include <cstdio>
#include <utility>

#include "diag/log.h"
#include "diag/result_names.h"
#include "quelon/quelon.h"

namespace quelon {

namespace {

// Index of the first key logged with the second failure text.
constexpr int kSecondMessageFrom = 8;

// A null root and an absent key end in the same null result and the same log line. The caller's
// name is a parameter because __func__ in here would name this helper. Only direct children are
// searched and the first match wins, so later duplicates of a key are ignored.
const tinyxml2::XMLElement *FindKey(const tinyxml2::XMLElement *root, const char *key, const char *caller)
{
    const tinyxml2::XMLElement *element = root != nullptr ? root->FirstChildElement(key) : nullptr;
    if (element == nullptr) {
        QLOG_AS(kLogError, caller, "param = %p", static_cast<const void *>(nullptr));
    }
    return element;
}

// These overloads let the generic lambda in Parse choose a reader from the entry's static type. An
// entry type added to ForEachFileKey needs one here and one in ValueText.
int32_t ReadValue(const tinyxml2::XMLElement *root, ConfigInt &entry) { return GetXMLIntValue(root, entry); }
int32_t ReadValue(const tinyxml2::XMLElement *root, ConfigFloat &entry) { return GetXMLFloatValue(root, entry); }
int32_t ReadValue(const tinyxml2::XMLElement *root, ConfigText &entry) { return GetXMLString(root, entry); }

// Text as XML element content: the reader resolves entities, so the three markup characters are escaped.
void AppendEscaped(std::string &out, const std::string &text)
{
    // Each input character is looked at once and the output is never rescanned, so the ampersand
    // that starts an entity is not escaped again.
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

std::string ValueText(const ConfigInt &entry) { return std::to_string(entry.value); }
std::string ValueText(const ConfigFloat &entry)
{
    char buf[32];
    // Nine significant digits are enough to identify any finite float: 0.1f is written as
    // 0.100000001 and converts back to the same bits.
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(entry.value));
    return buf;
}
std::string ValueText(const ConfigText &entry) { return entry.value; }

}  // namespace

std::string ConfigFileText(const AlgoConfig &config)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
    config.ForEachFileKey([&out](const auto &entry) {
        out += "    <";
        // The key goes out unescaped, so it has to be a valid XML element name.
        out += entry.key;
        out += ">";
        AppendEscaped(out, ValueText(entry));
        out += "</";
        out += entry.key;
        out += ">\n";
        return true;
    });
    out += "</config>\n";
    return out;
}

// Entity processing (true) undoes what AppendEscaped writes, and PRESERVE_WHITESPACE keeps leading
// and trailing blanks of text values.
Config::Config(std::string path) : path_(std::move(path)), doc_(true, tinyxml2::PRESERVE_WHITESPACE) {}

int32_t Config::ReadConfig()
{
    // A set root marks an earlier successful load, so the file is not read again. After a failure
    // the root is still null and the next call retries.
    if (root_ != nullptr) {
        return 0;
    }
    if (path_.empty()) {
        QLOGE("config path is empty");
        return RC_Error;
    }
    tinyxml2::XMLError err = doc_.LoadFile(path_.c_str());
    if (err != tinyxml2::XML_SUCCESS) {
        QLOGE("xml %s LoadFile failed! Error code %d", path_.c_str(), static_cast<int>(err));
        return RC_Error;
    }
    QLOGW("ReadXmlNormalMode run succeed!");
    // The element belongs to doc_, so root_ is valid only while doc_ lives and is not reloaded.
    root_ = doc_.FirstChildElement();
    if (root_ == nullptr) {
        QLOGE("xml find RootElement failed!");
        return RC_RWFailed;
    }
    return 0;
}

int32_t Config::Parse(AlgoConfig &config)
{
    int32_t ret = ReadConfig();
    if (ret != 0) {
        QLOGE("Config::ReadConfig failed! ret = %s", ResultName(ret));
        return ret;
    }
    // Counts the keys read so far, which makes it the zero-based position of the current key: a
    // failure at 7 logs the first text, one at 8 the second.
    int index = 0;
    config.ForEachFileKey([&](auto &entry) {
        ret = ReadValue(root_, entry);
        if (ret != 0) {
            if (index < kSecondMessageFrom) {
                QLOGE("read xml fail! ret = %s", ResultName(ret));
            } else {
                QLOGE("read xml fail! ret bb= %s", ResultName(ret));
            }
            // Ends the traversal with ret holding the failure code. Entries read before this one
            // keep their new values, so a failed Parse can leave config partly updated.
            return false;
        }
        ++index;
        return true;
    });
    return ret;
}

int32_t GetXMLFloatValue(const tinyxml2::XMLElement *root, ConfigFloat &entry)
{
    const tinyxml2::XMLElement *element = FindKey(root, entry.key, __func__);
    if (element == nullptr) {
        return RC_NullPointer;
    }
    // The current value serves as the fallback and the return is still 0, so callers get no sign
    // of a failed conversion.
    entry.value = element->FloatText(entry.value);
    QLOGD("%s = %f", entry.key, static_cast<double>(entry.value));
    return 0;
}

int32_t GetXMLIntValue(const tinyxml2::XMLElement *root, ConfigInt &entry)
{
    const tinyxml2::XMLElement *element = FindKey(root, entry.key, __func__);
    if (element == nullptr) {
        return RC_NullPointer;
    }
    entry.value = element->IntText(entry.value);
    QLOGD("%s = %d", entry.key, entry.value);
    return 0;
}

int32_t GetXMLString(const tinyxml2::XMLElement *root, ConfigText &entry)
{
    const tinyxml2::XMLElement *element = FindKey(root, entry.key, __func__);
    if (element == nullptr) {
        return RC_NullPointer;
    }
    const char *text = element->GetText();
    // GetText gives null for an empty element, and building a std::string from null is undefined.
    entry.value = text != nullptr ? text : "";
    QLOGD("%s = %s", entry.key, entry.value.c_str());
    return 0;
}

}  // namespace quelon
