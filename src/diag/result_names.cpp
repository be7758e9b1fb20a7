// The name tables of the result codes.
#include "diag/result_names.h"

#include "quelon/quelon.h"

namespace quelon {

namespace {

// Turns a result code into a constant string for logging. Each public lookup answers RC_Error and
// RC_NG itself and passes other codes to one shared table; the two differ only in their text for
// RC_Error.
constexpr const char *kUnknown = "unknow error code";

// Names of 0x80000001 .. 0x8000000e; null marks the unnamed reserved value.
constexpr const char *kNegativeNames[] = {
    "RC_NoImplementation", "RC_NullPointer", "RC_OutOfMemory", "RC_NoEntity", "RC_NoInterface",
    "RC_Busy",             "RC_InvalidArgument", "RC_IndexOutOfRange", "RC_OutOfTime", "RC_Retry",
    nullptr,               "RC_OpenFailed", "RC_RWFailed", "RC_InitFailed",
};
static_assert(sizeof(kNegativeNames) / sizeof(kNegativeNames[0]) == RC_InitFailed - RC_Error, "one name a code");

const char *NegativeName(int32_t code)
{
    // Bounds come first because the index is the distance past RC_Error less one: 0x80000002 gives
    // index 1, "RC_NullPointer". Zero falls outside and gets the unknown text.
    if (code > RC_Error && code <= RC_InitFailed) {
        const char *name = kNegativeNames[code - RC_Error - 1];
        return name != nullptr ? name : kUnknown;
    }
    return kUnknown;
}

}  // namespace

const char *ResultName(int32_t code)
{
    if (code == RC_Error) return "RC_Error";
    if (code == RC_NG) return "RC_NG";
    return NegativeName(code);
}

const char *CoreResultName(int32_t code)
{
    if (code == RC_Error) return "RC_UnknownError";
    if (code == RC_NG) return "RC_NG";
    return NegativeName(code);
}

}  // namespace quelon
