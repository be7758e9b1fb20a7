// The version banner logged at every Init.
#ifndef QUELON_DIAG_VERSION_H
#define QUELON_DIAG_VERSION_H

namespace quelon {

// Logs the library version with the build time and date, at warning priority, without the line prefix.
void LogVersionBanner();

}  // namespace quelon

#endif
