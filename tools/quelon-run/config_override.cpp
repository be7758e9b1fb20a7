// The configuration of one run with some keys set from options.
#include "config_override.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "campool/records.h"

namespace qrun {

ConfigOverride::~ConfigOverride()
{
    if (!dir_.empty()) {
        // With an error code remove_all reports failure without throwing a filesystem error out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool ConfigOverride::Make(const std::string &configDir, const std::vector<std::pair<std::string, std::string>> &keys,
                          std::string *error)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quelon-run-config-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the folder's real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a temporary folder for the configuration in " + pattern;
        return false;
    }
    // Set before the copy is written, so that the destructor removes the folder even if
    // WriteConfig fails.
    dir_ = pattern;
    // The map keeps the first of duplicate keys: {"a","1"}, {"a","2"} sets a to 1.
    return campool::WriteConfig(configDir + "/quelon_config.xml", dir_ + "/quelon_config.xml",
                                std::map<std::string, std::string>(keys.begin(), keys.end()), error);
}

}  // namespace qrun
