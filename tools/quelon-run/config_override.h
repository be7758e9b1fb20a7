// The configuration of one run with some keys set from options: a copy of quelon_config.xml in a
// temporary folder, so that the user's file is never edited.
#ifndef QUELON_RUN_CONFIG_OVERRIDE_H
#define QUELON_RUN_CONFIG_OVERRIDE_H

#include <string>
#include <utility>
#include <vector>

namespace qrun {

class ConfigOverride {
public:
    ConfigOverride() = default;
    ~ConfigOverride();  // removes the temporary folder
    ConfigOverride(const ConfigOverride &) = delete;
    ConfigOverride &operator=(const ConfigOverride &) = delete;

    // Copies configDir/quelon_config.xml with each key's text replaced; every key must be in the file.
    // False with the reason.
    bool Make(const std::string &configDir, const std::vector<std::pair<std::string, std::string>> &keys,
              std::string *error);
    // The folder to hand the library.
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace qrun

#endif
