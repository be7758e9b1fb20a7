// Allocation faults for the tests: operator new calls made by this executable's own code (the library,
// linked statically, and the templates it instantiates) can be counted and made to fail. Calls from
// shared libraries (the C++ runtime, OpenCV, the OpenCL driver, the host stand-ins) are never touched.
#ifndef QUELON_TESTS_UTIL_NEW_FAULT_H
#define QUELON_TESTS_UTIL_NEW_FAULT_H

#include <cstddef>

#include "quelon_host/android_host.h"

namespace quelon_test {

// Counts new calls from now on (any thread) and makes the nth one fail, once (0: count only).
// A throwing new throws std::bad_alloc, a nothrow new returns null.
void FailNthNew(size_t n);
// Counts new calls from now on and makes every one of exactly `bytes` bytes fail.
void FailNewOfSize(size_t bytes);
// Stops counting and failing.
void ClearNewFaults();
// Calls counted and failed since the last FailNthNew or FailNewOfSize.
size_t CountedNews();
size_t FailedNews();

// While alive, this thread's allocations are neither counted nor failed.
class PauseNewFaults {
public:
    PauseNewFaults();
    ~PauseNewFaults();
    PauseNewFaults(const PauseNewFaults &) = delete;
    PauseNewFaults &operator=(const PauseNewFaults &) = delete;
};

// While alive, the installed log sink (a LogCapture, say) runs with faults paused, so log lines are
// still captured while the library's allocations fail.
class LogSinkWithoutFaults {
public:
    LogSinkWithoutFaults();
    ~LogSinkWithoutFaults();
    LogSinkWithoutFaults(const LogSinkWithoutFaults &) = delete;
    LogSinkWithoutFaults &operator=(const LogSinkWithoutFaults &) = delete;

private:
    quelon_host::LogSink inner_;
};

}  // namespace quelon_test

#endif
