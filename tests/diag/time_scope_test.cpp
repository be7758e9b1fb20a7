// Timing lines: only with the timing switch on, exactly one per completed scope, none for a failed one.
#include <gtest/gtest.h>

#include <string>

#include "diag/time_scope.h"
#include "diag_fixture.h"
#include "util/log_capture.h"

namespace {

using TimeScopeTest = DiagTest;

// Stands in for a timed function with two exits: the failing one leaves before Done, so the scope
// is destroyed without having been completed.
int Operation(bool fail)
{
    quelon::AlgoTimeScope scope("GetSrNetProcessOutput");
    if (fail) return -1;
    scope.Done();
    return 0;
}

TEST_F(TimeScopeTest, NoLineWhileTimingIsOff)
{
    quelon_test::LogCapture log;
    Operation(false);
    EXPECT_FALSE(log.Contains("[ALGOTIME]")) << log.Dump();
}

TEST_F(TimeScopeTest, OneLinePerCompletedScope)
{
    Switch("vendor.pmu.enable", true);
    quelon_test::LogCapture log;
    Operation(false);
    Operation(true);
    Operation(false);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    // The label right-aligned in 36 columns, the time with two decimals, at info priority.
    const std::string line =
        "\\[ .{24} - [0-9 ]{4,} \\] \\[ALGOTIME\\] {16}GetSrNetProcessOutput cost: +[0-9]+\\.[0-9]{2} ms\n";
    // The 16 spaces in the pattern are one separator plus 15 of padding, as the label has 21
    // characters in its 36 columns.
    for (const auto &l : lines) {
        EXPECT_EQ(l.prio, 4);
        EXPECT_TRUE(MatchesEre(l.msg, line)) << l.msg;
    }
}

TEST_F(TimeScopeTest, DoneTwiceLogsOnce)
{
    Switch("vendor.pmu.enable", true);
    quelon_test::LogCapture log;
    {
        quelon::AlgoTimeScope scope("Twice");
        scope.Done();
        scope.Done();
    }
    // Counted after the inner block closes, so a line written by the destructor would be caught
    // too.
    EXPECT_EQ(log.Count("[ALGOTIME]"), 1u) << log.Dump();
}

TEST(TimeScopeElapsed, MillisecondsAcrossTheSecondBoundary)
{
    // One second less 999998 microseconds leaves 0.002 ms. Subtracting two float millisecond
    // values near 1000 would be too coarse for this comparison.
    EXPECT_FLOAT_EQ(quelon::AlgoTimeScope::ElapsedMs({10, 999999}, {11, 1}), 0.002f);
    EXPECT_FLOAT_EQ(quelon::AlgoTimeScope::ElapsedMs({10, 500000}, {12, 250000}), 1750.0f);
    EXPECT_FLOAT_EQ(quelon::AlgoTimeScope::ElapsedMs({5, 0}, {5, 0}), 0.0f);
}

}  // namespace
