// Trace sections: opened and closed around every scope while the trace switch is on, failures included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "diag/time_scope.h"
#include "diag/debug_flags.h"
#include "quelon_host/android_host.h"

namespace {

struct Events {
    std::vector<std::string> begins;  // names, in order
    size_t ends = 0;
};

Events ReadTrace()
{
    quelon_host::FlushTrace();
    Events ev;
    const char *path = std::getenv("QUELON_TRACE_FILE");
    std::ifstream in(path != nullptr ? path : "");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"ph\":\"B\"") != std::string::npos) {
            size_t at = line.find("\"name\":\"");
            size_t from = at + 8;
            ev.begins.push_back(at == std::string::npos ? "" : line.substr(from, line.find('"', from) - from));
        } else if (line.find("\"ph\":\"E\"") != std::string::npos) {
            ++ev.ends;
        }
    }
    return ev;
}

TEST(TraceSections, BalancedOnEveryExit)
{
    ASSERT_NE(std::getenv("QUELON_TRACE_FILE"), nullptr);
    std::remove(std::getenv("QUELON_TRACE_FILE"));  // the trace file opens with the first section; drop an old run's
    quelon_host::ClearProperties();
    quelon::LoadDebugFlags();
    { quelon::AlgoTimeScope off("WhileOff"); off.Done(); }
    Events before = ReadTrace();
    EXPECT_EQ(before.begins.size(), 0u);

    ASSERT_EQ(quelon_host::SetProperty("vendor.pmu.with_trace", "1"), 0);
    quelon::LoadDebugFlags();
    {
        quelon::AlgoTimeScope outer("QuelonProcess");
        { quelon::AlgoTimeScope failed("HandleProcessNPURGB"); }  // left without Done: a failure return
        outer.Done();
    }
    quelon_host::ClearProperties();
    quelon::LoadDebugFlags();
    { quelon::AlgoTimeScope off("OffAgain"); off.Done(); }

    Events ev = ReadTrace();
    ASSERT_EQ(ev.begins.size(), 2u);
    EXPECT_EQ(ev.begins[0], "QuelonProcess");
    EXPECT_EQ(ev.begins[1], "HandleProcessNPURGB");
    EXPECT_EQ(ev.ends, 2u);
}

}  // namespace
