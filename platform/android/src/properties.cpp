// Host system properties: an in-memory store seeded from the file named by QUELON_PROPERTIES.
#include <sys/system_properties.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "quelon_host/android_host.h"

namespace {

// Keeps name and value strings in one map that the setters, the file loader and the C reader share
// under its mutex. The first call to reach GetStore creates the map and seeds it from the
// environment's file, so a later load or set overrides seeded values. File lines are trimmed,
// split and checked before they are stored. Readers get a bounded copy in their own buffer, never
// a pointer into the map.
struct Store {
    std::mutex mutex;
    std::map<std::string, std::string> values;
};

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Merges the file into the store: names it doesn't mention keep their values, and a repeated name
// takes its last value. The caller holds the mutex, except during seeding, when no other thread
// can have the store yet.
int LoadFileLocked(Store &store, const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "properties: cannot read %s\n", path.c_str());
        return -1;
    }
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Only the first '=' splits, so "a = b=c" gives the name "a" and the value "b=c".
        size_t eq = t.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "properties: %s: skipping line without name=value: %s\n", path.c_str(), t.c_str());
            continue;
        }
        std::string name = Trim(t.substr(0, eq));
        std::string value = Trim(t.substr(eq + 1));
        // The limit counts the terminating NUL, so 91 bytes is the longest value accepted.
        if (value.size() >= PROP_VALUE_MAX) {
            std::fprintf(stderr, "properties: %s: value of %s too long, skipped\n", path.c_str(), name.c_str());
            continue;
        }
        store.values[name] = value;
        ++count;
    }
    return count;
}

Store &GetStore()
{
    static Store *store = [] {
        auto *s = new Store;  // never destroyed: readers may run during exit
        const char *path = std::getenv("QUELON_PROPERTIES");
        if (path != nullptr && *path != '\0') LoadFileLocked(*s, path);
        return s;
    }();
    return *store;
}

}  // namespace

namespace quelon_host {

int SetProperty(const std::string &name, const std::string &value)
{
    if (name.empty() || value.size() >= PROP_VALUE_MAX) return -1;
    Store &store = GetStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (value.empty()) {
        store.values.erase(name);
    } else {
        store.values[name] = value;
    }
    return 0;
}

void ClearProperties()
{
    Store &store = GetStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.values.clear();
}

int LoadPropertyFile(const std::string &path)
{
    Store &store = GetStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    return LoadFileLocked(store, path);
}

}  // namespace quelon_host

extern "C" int __system_property_get(const char *name, char *value)
{
    if (value == nullptr) return 0;
    // Set before the lookup, so an unset or null name leaves an empty string rather than the
    // caller's old bytes.
    value[0] = '\0';
    if (name == nullptr) return 0;
    Store &store = GetStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.values.find(name);
    if (it == store.values.end()) return 0;
    size_t n = it->second.size();
    if (n >= PROP_VALUE_MAX) n = PROP_VALUE_MAX - 1;
    std::memcpy(value, it->second.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}
