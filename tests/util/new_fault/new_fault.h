// Allocation faults for the tests: operator new calls made by the library's own code (linked statically
// into the test executable), the C++ runtime it calls included, can be counted and made to fail. Calls
// made inside the host stand-ins, OpenCV or the OpenCL driver are never touched.
#ifndef QUELON_TESTS_UTIL_NEW_FAULT_H
#define QUELON_TESTS_UTIL_NEW_FAULT_H

#include <cstddef>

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

}  // namespace quelon_test

#endif
