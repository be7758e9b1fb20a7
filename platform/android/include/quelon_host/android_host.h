// Test and tool hooks of the host log, property and trace stand-ins.
#ifndef QUELON_HOST_ANDROID_HOST_H
#define QUELON_HOST_ANDROID_HOST_H

#include <functional>
#include <string>

namespace quelon_host {

// Receives every log line instead of standard error while installed.
using LogSink = std::function<void(int prio, const std::string &tag, const std::string &msg)>;

// Installs a sink; an empty function restores standard error. Returns the previous sink.
LogSink SetLogSink(LogSink sink);

// Sets a property in the in-memory store (empty value clears it). Returns 0, or -1 for a name or value too long.
int SetProperty(const std::string &name, const std::string &value);

// Removes every property, including those seeded from QUELON_PROPERTIES.
void ClearProperties();

// Re-reads a name=value file into the store (what QUELON_PROPERTIES does at load). Returns lines read or -1.
int LoadPropertyFile(const std::string &path);

// Writes the pending trace events to QUELON_TRACE_FILE (also done at exit).
void FlushTrace();

// Ends the trace file: 1 when it was written and closed without error, 0 when none was open (no
// section yet, or it could not be opened), minus the error number when a write, the flush or the close
// failed. Sections after it are dropped.
int FinishTrace();

}  // namespace quelon_host

#endif
