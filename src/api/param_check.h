// Checks of the caller's record at the top of the entry points.
#ifndef QUELON_API_PARAM_CHECK_H
#define QUELON_API_PARAM_CHECK_H

#include <cstddef>
#include <cstdint>

#include "quelon/quelon.h"

namespace quelon {

// The only record size the entry points accept.
constexpr size_t kQuelonParamSize = sizeof(QuelonParam);
static_assert(kQuelonParamSize == 329, "QuelonParam is 329 bytes");

// Init's record check: allocator, its three entries and configPath present. 0 (the record is then
// logged) or RC_NullPointer; the failure is logged here, the caller adds "CheckInitParam failed".
int32_t CheckInitParam(const QuelonParam &param);

// Process's record check: image type, input camera buffer and its slots, geometry, face list and
// allocator table.
// 0, RC_Error, RC_InvalidArgument, RC_InitFailed or RC_NullPointer, the failure logged here.
int32_t CheckProcessParam(const QuelonParam &param);

// What a bypassed Process answers: RC_Error in resize mode (the output would stay empty), else 0.
int32_t BypassedProcessResult(bool resizeMode);

}  // namespace quelon

#endif
