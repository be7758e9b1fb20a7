// Exceptions stop at the library's edges: the one being handled becomes a result code and a log line.
#ifndef QUELON_API_EXCEPTIONS_H
#define QUELON_API_EXCEPTIONS_H

#include <cstdint>

namespace quelon {

// Call only inside a catch block. RC_OutOfMemory for std::bad_alloc, RC_Error for anything else;
// logs at error priority under the name `where`.
int32_t CaughtResult(const char *where) noexcept;

}  // namespace quelon

#endif
