// The host log, property and trace stand-ins behave as the library expects of the phone's.
#include <android/log.h>
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <sys/system_properties.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "quelon_host/android_host.h"
#include "util/log_capture.h"

namespace {

// Checks the host versions of the phone's property, log and trace calls by making those calls and
// inspecting what comes back. Both property tests work on one store shared by the process: one
// expects the values of the seed file, the other empties the store and loads that file again
// before it ends. Log text is caught by a capture object or on standard error. The trace test
// writes sections, flushes, then reads the trace file back as JSON.
std::string Get(const char *name)
{
    // The 'x' fill leaves no terminator in the buffer, so an empty result shows that the call
    // itself wrote one, as it must for a missing name too.
    char value[PROP_VALUE_MAX + 16];
    std::memset(value, 'x', sizeof(value));
    int n = __system_property_get(name, value);
    EXPECT_EQ(n, static_cast<int>(std::strlen(value)));
    return value;
}

// ctest names the seed file and the trace file; a program started by hand without them reports that.
const char *EnvOrNull(const char *name)
{
    // A variable set to an empty string counts as unset, so callers need only a null test.
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

TEST(Properties, FileSeedsTheStore)
{
    ASSERT_NE(EnvOrNull("QUELON_PROPERTIES"), nullptr) << "QUELON_PROPERTIES names no seed file";
    EXPECT_EQ(Get("vendor.pmu.enable"), "1");
    EXPECT_EQ(Get("vendor.quelon.dump_result"), "0");  // blanks around name and value dropped
    EXPECT_EQ(Get("vendor.debug_log.enable"), "10");
    EXPECT_EQ(Get("line without an equals sign"), "");
    EXPECT_EQ(Get("vendor.not.there"), "");
}

TEST(Properties, SetThenGetAndClear)
{
    ASSERT_EQ(quelon_host::SetProperty("vendor.quelon.enabel_gpu_profiling", "1"), 0);
    EXPECT_EQ(Get("vendor.quelon.enabel_gpu_profiling"), "1");
    ASSERT_EQ(quelon_host::SetProperty("vendor.quelon.enabel_gpu_profiling", "true"), 0);
    EXPECT_EQ(Get("vendor.quelon.enabel_gpu_profiling"), "true");
    // Storing an empty value makes the name read like one that was never set.
    ASSERT_EQ(quelon_host::SetProperty("vendor.quelon.enabel_gpu_profiling", ""), 0);
    EXPECT_EQ(Get("vendor.quelon.enabel_gpu_profiling"), "");
    // A value that would not fit the caller's PROP_VALUE_MAX buffer is refused.
    EXPECT_EQ(quelon_host::SetProperty("vendor.long", std::string(PROP_VALUE_MAX, 'a')), -1);
    // PROP_VALUE_MAX counts the terminator, so the longest value accepted is one character
    // shorter.
    EXPECT_EQ(quelon_host::SetProperty("vendor.long", std::string(PROP_VALUE_MAX - 1, 'a')), 0);
    EXPECT_EQ(Get("vendor.long").size(), static_cast<size_t>(PROP_VALUE_MAX - 1));
    // Clearing drops the seeded values as well, hence the reload below, which lets tests that run
    // later in this process find the seed again.
    quelon_host::ClearProperties();
    EXPECT_EQ(Get("vendor.pmu.enable"), "");
    const char *seed = EnvOrNull("QUELON_PROPERTIES");
    ASSERT_NE(seed, nullptr) << "QUELON_PROPERTIES names no seed file";
    const std::string file = seed;
    EXPECT_EQ(quelon_host::LoadPropertyFile(file), 3);
    EXPECT_EQ(Get("vendor.pmu.enable"), "1");
    EXPECT_EQ(quelon_host::LoadPropertyFile("/nonexistent/file.prop"), -1);
}

TEST(Log, SinkReceivesFormattedLinesAndLongMessages)
{
    quelon_test::LogCapture capture;
    __android_log_print(ANDROID_LOG_WARN, "Quelon_026", "value %d %s\n", 42, "x");
    // A message of 5001 characters has to reach the sink whole, as one line and not cut or split.
    std::string big(5000, 'q');
    __android_log_print(ANDROID_LOG_ERROR, "Quelon_026", "%s!", big.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].prio, ANDROID_LOG_WARN);
    EXPECT_EQ(lines[0].tag, "Quelon_026");
    EXPECT_EQ(lines[0].msg, "value 42 x\n");
    EXPECT_EQ(lines[1].msg, big + "!");
}

TEST(Log, BriefFormOnStandardError)
{
    testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_INFO, "Quelon_026", "hello %s\n", "there");
    __android_log_print(ANDROID_LOG_DEBUG, "Quelon_026", "dbg");
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("I/Quelon_026(", 0), 0u) << err;
    EXPECT_NE(err.find("): hello there\n"), std::string::npos) << err;
    EXPECT_NE(err.find("D/Quelon_026("), std::string::npos) << err;
    EXPECT_EQ(err.find("there\n\n"), std::string::npos) << "one newline per line";
}

TEST(Trace, SectionsAreChromeTraceJson)
{
    const char *traceFile = EnvOrNull("QUELON_TRACE_FILE");
    ASSERT_NE(traceFile, nullptr) << "QUELON_TRACE_FILE names no trace file";
    atrace_setup();
    ASSERT_TRUE(atrace_is_ready.load());
    ASSERT_EQ(atrace_enabled_tags & ATRACE_TAG_CAMERA, static_cast<uint64_t>(ATRACE_TAG_CAMERA));
    atrace_begin_body("outer \"quoted\"");
    // The worker's section opens and closes while the outer one is still open on the main thread;
    // join fixes the order of the events.
    std::thread([] {
        atrace_begin_body("worker");
        atrace_end_body();
    }).join();
    atrace_end_body();
    quelon_host::FlushTrace();

    std::ifstream in(traceFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is closed at exit; until then it is an array without its last element.
    ASSERT_GE(text.size(), 3u);
    // Each event ends in a comma and a newline. Dropping those two characters and adding the
    // bracket gives a complete array.
    ASSERT_EQ(text.substr(text.size() - 2), ",\n");
    nlohmann::json events = nlohmann::json::parse(text.substr(0, text.size() - 2) + "]");
    int begins = 0, ends = 0;
    std::set<long> tids;
    bool sawQuoted = false;
    for (const auto &e : events) {
        if (e["ph"] == "B") {
            ++begins;
            tids.insert(e["tid"].get<long>());
            if (e["name"] == "outer \"quoted\"") sawQuoted = true;
        }
        if (e["ph"] == "E") ++ends;
    }
    // The counts are exact, so a further section traced into this file earlier in the process
    // would break them.
    EXPECT_EQ(begins, 2);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(tids.size(), 2u) << "one track per thread";
    EXPECT_TRUE(sawQuoted);
}

}  // namespace
