// Text names of result codes for log lines: the general lookup and the per-face core's lookup.
#ifndef QUELON_DIAG_RESULT_NAMES_H
#define QUELON_DIAG_RESULT_NAMES_H

#include <cstdint>

namespace quelon {

// Named codes give their name, 0x8000000b "unknow error code"; 1 is "RC_NG", anything else "unknow error code".
const char *ResultName(int32_t code);

// Per-face core's names: 1 "RC_NG", 0x80000000 "RC_UnknownError", 0x80000001..0x8000000e their names
// (0x8000000b excepted), everything else "unknow error code".
const char *CoreResultName(int32_t code);

}  // namespace quelon

#endif
