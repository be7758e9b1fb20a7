// The OpenCL objects the application holds, as the host device profile counts them.
#ifndef QUELON_TESTS_UTIL_CL_COUNTS_H
#define QUELON_TESTS_UTIL_CL_COUNTS_H

#include <string>

#include "quelon_clprofile/counts.h"

namespace quelon_test {

// False when the profile is not loaded (no OpenCL platform, or OPENCL_LAYERS unset); counts then zero.
bool ReadClCounts(QuelonClCounts *counts);

// "contexts=0 queues=0 ..." for failure messages.
std::string ClCountsText(const QuelonClCounts &c);

// True when every count is zero.
bool NoLiveClObjects(const QuelonClCounts &c);

}  // namespace quelon_test

#endif
