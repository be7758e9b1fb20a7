// The process-wide set of live handles, under its own lock.
#include "api/handle_registry.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quelon {

namespace {

std::mutex &RegistryMutex()
{
    static std::mutex m;
    return m;
}

// A camera opens a handful of handles at most: a plain list serves.
std::vector<const QuelonHandle *> &Registry()
{
    static std::vector<const QuelonHandle *> handles;
    return handles;
}

}  // namespace

void RegisterHandle(const QuelonHandle *handle)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(handle);
}

void UnregisterHandle(const QuelonHandle *handle)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::vector<const QuelonHandle *> &r = Registry();
    r.erase(std::remove(r.begin(), r.end(), handle), r.end());
}

bool IsLiveHandle(const QuelonHandle *handle)
{
    if (handle == nullptr) return false;
    std::lock_guard<std::mutex> lock(RegistryMutex());
    const std::vector<const QuelonHandle *> &r = Registry();
    return std::find(r.begin(), r.end(), handle) != r.end();
}

}  // namespace quelon
