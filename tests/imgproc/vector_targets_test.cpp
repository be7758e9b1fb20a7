// The instruction sets whose vector rows the comparison tests run are the ones this CPU is known to have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "hwy/targets.h"

namespace {

std::vector<std::string> Split(const std::string &list)
{
    std::vector<std::string> names;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// A target the dispatch does not see on the emulated CPU would leave its rows untested without a word;
// QUELON_EXPECT_HWY_TARGETS (set where the CPU is known) names what must be there.
TEST(VectorTargets, TheExpectedSetsAreCompared)
{
    std::vector<std::string> seen;
    std::string list;
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        seen.push_back(hwy::TargetName(target));
        list += (list.empty() ? "" : ",") + seen.back();
    }
    std::printf("vector rows compared with the C rows on: %s\n", list.c_str());
    const char *want = std::getenv("QUELON_EXPECT_HWY_TARGETS");
    if (want == nullptr || *want == '\0') GTEST_SKIP() << "no expected list for this CPU; compared: " << list;
    std::vector<std::string> expected = Split(want);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << "compared: " << list << "; expected: " << want;
}

}  // namespace
