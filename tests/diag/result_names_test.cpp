// Code names in log lines: the general lookup and the per-face core's, which differ at four places.
#include <gtest/gtest.h>

#include <cstdint>

#include "diag/result_names.h"
#include "quelon/quelon.h"

namespace {

// Looks up each code of one table through both ResultName and CoreResultName and compares the text
// with the row's two columns. In this table the columns part only at RC_Error; the codes without a
// name, 0 among them, give the same fallback text from both.
TEST(ResultNames, BothLookups)
{
    struct Row {
        int32_t code;
        const char *general;
        const char *core;
    };
    // The casts are needed because 0x8000000b does not fit int32_t as a positive number, and brace
    // initialization rejects such a narrowing. The fallback text must match letter for letter as
    // spelled here.
    const Row rows[] = {
        {RC_NG, "RC_NG", "RC_NG"},
        {RC_Error, "RC_Error", "RC_UnknownError"},
        {RC_NoImplementation, "RC_NoImplementation", "RC_NoImplementation"},
        {RC_NullPointer, "RC_NullPointer", "RC_NullPointer"},
        {RC_OutOfMemory, "RC_OutOfMemory", "RC_OutOfMemory"},
        {RC_NoEntity, "RC_NoEntity", "RC_NoEntity"},
        {RC_NoInterface, "RC_NoInterface", "RC_NoInterface"},
        {RC_Busy, "RC_Busy", "RC_Busy"},
        {RC_InvalidArgument, "RC_InvalidArgument", "RC_InvalidArgument"},
        {RC_IndexOutOfRange, "RC_IndexOutOfRange", "RC_IndexOutOfRange"},
        {RC_OutOfTime, "RC_OutOfTime", "RC_OutOfTime"},
        {RC_Retry, "RC_Retry", "RC_Retry"},
        {static_cast<int32_t>(0x8000000b), "unknow error code", "unknow error code"},
        {RC_OpenFailed, "RC_OpenFailed", "RC_OpenFailed"},
        {RC_RWFailed, "RC_RWFailed", "RC_RWFailed"},
        {RC_InitFailed, "RC_InitFailed", "RC_InitFailed"},
        {static_cast<int32_t>(0x8000000f), "unknow error code", "unknow error code"},
        {2, "unknow error code", "unknow error code"},
        {-1, "unknow error code", "unknow error code"},
        {0, "unknow error code", "unknow error code"},
    };
    for (const Row &r : rows) {
        // Prints the code in signed decimal, so a failure in the 0x8000000b row is reported as
        // -2147483637.
        SCOPED_TRACE(r.code);
        // Compares characters, not pointers, and a null result fails the check instead of
        // crashing.
        EXPECT_STREQ(quelon::ResultName(r.code), r.general);
        EXPECT_STREQ(quelon::CoreResultName(r.code), r.core);
    }
}

}  // namespace
