// LogPrint: every line to the platform log, debug lines only while the debug switch is on.
#include "diag/log.h"

#include <android/log.h>

#include <cstdarg>

namespace quelon {

void LogPrint(int priority, const char *tag, const char *format, ...)
{
    // Debug lines exist only while the switch is on, whichever call site forgot to ask.
    if (priority == kLogDebug && !GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    __android_log_vprint(priority, tag, format, ap);
    va_end(ap);
}

}  // namespace quelon
