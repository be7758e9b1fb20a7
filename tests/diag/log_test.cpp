// Log lines: the fixed tag, the function/line prefix, debug lines only while switched on, the banner.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "diag/log.h"
#include "diag/version.h"
#include "diag_fixture.h"
#include "util/log_capture.h"

namespace {

// Checks tag, priority and text of log lines by making log calls and comparing what LogCapture
// recorded. Short and AFunctionWhoseNameIsLongerThanTwentyFour store the line number of their own
// log call in these two globals, and Prefix rebuilds the expected prefix from it, so no line
// number is written into the expectations. A test creates its capture before the first call it
// wants to see and reads lines() after the last.
int g_shortLine = 0;
int g_longLine = 0;

void Short()
{
    // The + 1 points at the log call directly below, so the two statements must stay on adjacent
    // lines.
    g_shortLine = __LINE__ + 1;
    QLOGI("value %d", 42);
}

void AFunctionWhoseNameIsLongerThanTwentyFour()
{
    g_longLine = __LINE__ + 1;
    QLOGE("%s", "long");
}

std::string Prefix(const std::string &name24, int line)
{
    std::string l = std::to_string(line);
    // Pads to at least four characters but never cuts: "57" gains two spaces, "12345" stays whole.
    l.resize(std::max<size_t>(l.size(), 4), ' ');
    return "[ " + name24 + " - " + l + " ] ";
}

using LogTest = DiagTest;

TEST_F(LogTest, PrefixPadsShortNamesAndCutsLongOnes)
{
    quelon_test::LogCapture log;
    Short();
    AFunctionWhoseNameIsLongerThanTwentyFour();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    EXPECT_EQ(lines[0].prio, 4);
    EXPECT_EQ(lines[0].tag, "Quelon_026");
    EXPECT_EQ(lines[0].msg, Prefix("Short                   ", g_shortLine) + "value 42");
    EXPECT_EQ(lines[1].prio, 6);
    EXPECT_EQ(lines[1].tag, "Quelon_026");
    EXPECT_EQ(lines[1].msg, Prefix("AFunctionWhoseNameIsLong", g_longLine) + "long");
}

TEST_F(LogTest, ExplicitFunctionNameAndPriorities)
{
    quelon_test::LogCapture log;
    QLOG_AS(quelon::kLogInfo, "CheckInitParam", "x");
    QLOGW("w");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 can match only at the start, which leaves the line number after the
    // name unchecked.
    EXPECT_EQ(lines[0].msg.rfind("[ CheckInitParam           - ", 0), 0u) << lines[0].msg;
    EXPECT_EQ(lines[1].prio, 5);
}

TEST_F(LogTest, DebugLinesOnlyWhileSwitchedOn)
{
    quelon_test::LogCapture log;
    QLOGD("hidden %d", 1);
    EXPECT_TRUE(log.lines().empty()) << log.Dump();
    Switch("vendor.debug_log.enable", true);
    QLOGD("shown %d", 2);
    Switch("vendor.debug_log.enable", false);
    QLOGD("hidden %d", 3);
    auto lines = log.lines();
    // The capture spans all three calls, so the one line left must come from the call made between
    // the two switches.
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].prio, 3);
    EXPECT_NE(lines[0].msg.find("shown 2"), std::string::npos);
}

TEST_F(LogTest, BannerHasNoPrefix)
{
    quelon_test::LogCapture log;
    quelon::LogVersionBanner();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 5);
    EXPECT_EQ(lines[0].tag, "Quelon_026");
    // Build time then build date, as the compiler writes them ("18:03:36", "Mar 25 2024").
    EXPECT_TRUE(MatchesEre(lines[0].msg, "Quelon version: 026, Compiled at [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                         "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\n"))
        << lines[0].msg;
}

}  // namespace
