// Reader of the XML configuration file into an AlgoConfig.
#ifndef QUELON_CONFIG_CONFIG_H
#define QUELON_CONFIG_CONFIG_H

#include <tinyxml2.h>

#include <cstdint>
#include <string>

#include "config/algo_config.h"

namespace quelon {

// Appended to the Init record's configPath to name the file.
inline constexpr char kConfigFileName[] = "/quelon_config.xml";

// One configuration file: loads it once and reads the required keys.
class Config {
public:
    explicit Config(std::string path);
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;

    // Loads the document and finds its root element (any name): 0, RC_Error or RC_RWFailed.
    int32_t ReadConfig();
    // ReadConfig, then every file key in order; stops at the first key that fails and returns its code.
    int32_t Parse(AlgoConfig &config);

private:
    std::string path_;
    tinyxml2::XMLDocument doc_;
    tinyxml2::XMLElement *root_ = nullptr;
};

// A configuration file holding every file key of `config` at its value, in reading order; Parse reads it back
// as the same record (floats are written with the digits that give them back exactly).
std::string ConfigFileText(const AlgoConfig &config);

// Read the root's first child element named by the entry's key into the entry: 0 or RC_NullPointer.
// A number that does not convert leaves the value as it was; text is kept exactly, an empty element is "".
int32_t GetXMLFloatValue(const tinyxml2::XMLElement *root, ConfigFloat &entry);
int32_t GetXMLIntValue(const tinyxml2::XMLElement *root, ConfigInt &entry);
int32_t GetXMLString(const tinyxml2::XMLElement *root, ConfigText &entry);

}  // namespace quelon

#endif
