// The configuration of one run with some keys set from options.
#include "config_override.h"

#include "atomic_file.h"

#include <tinyxml2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qrun {

ConfigOverride::~ConfigOverride()
{
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool ConfigOverride::Make(const std::string &configDir, const std::vector<std::pair<std::string, std::string>> &keys,
                          std::string *error)
{
    const std::string source = configDir + "/quelon_config.xml";
    // Read as the library reads it, so that the copy says the same for every other key.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.LoadFile(source.c_str()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr) {
        *error = "cannot read the configuration " + source + " to set " + keys.front().first;
        return false;
    }
    for (const auto &kv : keys) {
        tinyxml2::XMLElement *e = doc.RootElement()->FirstChildElement(kv.first.c_str());
        if (e == nullptr) {
            *error = "the configuration " + source + " has no key " + kv.first;
            return false;
        }
        e->SetText(kv.second.c_str());
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quelon-run-config-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a temporary folder for the configuration in " + pattern;
        return false;
    }
    dir_ = pattern;
    const std::string copy = dir_ + "/quelon_config.xml";
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return WriteFileAtomic(copy, printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1), false, error);
}

}  // namespace qrun
