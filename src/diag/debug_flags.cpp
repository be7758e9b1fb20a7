// The debug switches and the property test every switch goes through.
#include "diag/debug_flags.h"

#include <strings.h>
#include <sys/system_properties.h>

#include "diag/log.h"
#include "diag/properties.h"

namespace quelon {

namespace {

// Room for any property value; the platform never writes more than PROP_VALUE_MAX.
constexpr size_t kPropertyBufferSize = 256;
static_assert(kPropertyBufferSize >= PROP_VALUE_MAX, "property buffer too small");

DebugFlags &MutableFlags()
{
    static DebugFlags flags;
    return flags;
}

}  // namespace

const DebugFlags &GetDebugFlags() { return MutableFlags(); }

void LoadDebugFlags()
{
    DebugFlags &flags = MutableFlags();
    // One at a time: debugLogEnable takes effect for the properties read after it.
    flags.pmuEnable.store(HasSetProperty(kPropPmuEnable), std::memory_order_relaxed);
    flags.pmuWithTrace.store(HasSetProperty(kPropPmuWithTrace), std::memory_order_relaxed);
    flags.debugLogEnable.store(HasSetProperty(kPropDebugLogEnable), std::memory_order_relaxed);
    flags.dumpResult.store(HasSetProperty(kPropDumpResult), std::memory_order_relaxed);
}

bool HasSetProperty(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    // Cleared by its initialiser: diag sits below memory and uses none of it.
    char value[kPropertyBufferSize] = {};
    int len = __system_property_get(name, value);
    if (len > 0 && strncasecmp(value, "1", 1) == 0) {
        QLOGD("%s = 1!", name);
        return true;
    }
    return false;
}

}  // namespace quelon
