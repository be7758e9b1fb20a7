// Process-wide debug switches read from system properties at every Init.
#ifndef QUELON_DIAG_DEBUG_FLAGS_H
#define QUELON_DIAG_DEBUG_FLAGS_H

#include <atomic>

namespace quelon {

struct DebugFlags {
    std::atomic<bool> pmuEnable{false};
    std::atomic<bool> pmuWithTrace{false};
    std::atomic<bool> debugLogEnable{false};
    std::atomic<bool> dumpResult{false};
};

// Read-only view of the switches.
const DebugFlags &GetDebugFlags();

// Re-reads the four switch properties, in table order.
void LoadDebugFlags();

// Whether the property holds a value starting with "1".
bool HasSetProperty(const char *name);

}  // namespace quelon

#endif
