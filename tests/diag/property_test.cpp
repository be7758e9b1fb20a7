// Debug properties: which values count as set, and how the four switches are loaded.
#include <gtest/gtest.h>

#include <string>

#include "diag/debug_flags.h"
#include "diag_fixture.h"
#include "quelon_host/android_host.h"
#include "util/log_capture.h"

namespace {

using PropertyTest = DiagTest;

// Runs every row against an emptied property store, so a value from the row before cannot decide
// the result. In this table a value counts as set exactly when its first character is '1': "10"
// and "1abc" do, while " 1" and "01" do not.
TEST_F(PropertyTest, ValueTable)
{
    struct Row {
        const char *value;  // nullptr: never set
        bool set;
    };
    const Row rows[] = {{"1", true}, {"10", true}, {"1abc", true}, {"0", false}, {"", false},
                        {"true", false}, {" 1", false}, {"01", false}, {nullptr, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? std::string("\"") + r.value + "\"" : "unset");
        quelon_host::ClearProperties();
        // The nullptr row leaves the property absent, a different case from the "" row, which does
        // store a value.
        if (r.value != nullptr) {
            ASSERT_EQ(quelon_host::SetProperty("vendor.quelon.printlandmark", r.value), 0);
        }
        EXPECT_EQ(quelon::HasSetProperty("vendor.quelon.printlandmark"), r.set);
    }
    EXPECT_FALSE(quelon::HasSetProperty(nullptr));
}

TEST_F(PropertyTest, EachSwitchFromItsProperty)
{
    struct Row {
        const char *property;
        // A pointer to member lets one loop read whichever switch a row names; the const matches
        // the read-only reference the flags are reached through.
        const std::atomic<bool> quelon::DebugFlags::*field;
    };
    const Row rows[] = {{"vendor.pmu.enable", &quelon::DebugFlags::pmuEnable},
                        {"vendor.pmu.with_trace", &quelon::DebugFlags::pmuWithTrace},
                        {"vendor.debug_log.enable", &quelon::DebugFlags::debugLogEnable},
                        {"vendor.quelon.dump_result", &quelon::DebugFlags::dumpResult}};
    // Taken once and read after each load, so the test relies on LoadDebugFlags updating this same
    // object in place.
    const quelon::DebugFlags &flags = quelon::GetDebugFlags();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.property);
        quelon_host::ClearProperties();
        ASSERT_EQ(quelon_host::SetProperty(r.property, "1"), 0);
        quelon::LoadDebugFlags();
        // Checks all four switches after each load, not just the one set: with only
        // vendor.pmu.with_trace at "1", pmuWithTrace must be true and the other three false. This
        // catches a property wired to the wrong switch.
        for (const Row &other : rows) {
            EXPECT_EQ((flags.*other.field).load(), other.field == r.field) << other.property;
        }
    }
    // Every Init re-reads them: clearing the property turns the switch off again.
    quelon_host::ClearProperties();
    quelon::LoadDebugFlags();
    for (const Row &r : rows) EXPECT_FALSE((flags.*r.field).load()) << r.property;
}

TEST_F(PropertyTest, DebugSwitchReadThirdDecidesWhichSetLinesAppear)
{
    ASSERT_EQ(quelon_host::SetProperty("vendor.pmu.enable", "1"), 0);
    ASSERT_EQ(quelon_host::SetProperty("vendor.debug_log.enable", "1"), 0);
    ASSERT_EQ(quelon_host::SetProperty("vendor.quelon.dump_result", "1"), 0);
    {
        quelon_test::LogCapture log;
        quelon::LoadDebugFlags();  // debug switch still off while the first two are read
        EXPECT_FALSE(log.Contains("vendor.pmu.enable = 1!")) << log.Dump();
        // The debug property's own line is missing as well, because its value takes effect only
        // after it has been read; dump_result, read later, is the first to show.
        EXPECT_FALSE(log.Contains("vendor.debug_log.enable = 1!")) << log.Dump();
        EXPECT_TRUE(log.Contains("vendor.quelon.dump_result = 1!")) << log.Dump();
    }
    {
        quelon_test::LogCapture log;
        quelon::LoadDebugFlags();  // on from the earlier load
        EXPECT_EQ(log.CountAt(3, "vendor.pmu.enable = 1!"), 1u) << log.Dump();
        EXPECT_EQ(log.CountAt(3, "vendor.debug_log.enable = 1!"), 1u) << log.Dump();
        // Three properties are set and each gives one line at debug priority;
        // vendor.pmu.with_trace was left unset and adds none.
        EXPECT_EQ(log.CountAt(3, "[ HasSetProperty           - "), 3u) << log.Dump();
    }
}

}  // namespace
