// The version banner with the build's time and date.
#include "diag/version.h"

#include "diag/log.h"

namespace quelon {

void LogVersionBanner()
{
    LogPrint(kLogWarn, kLogTag, "Quelon version: 026, Compiled at %s %s\n", __TIME__, __DATE__);
}

}  // namespace quelon
