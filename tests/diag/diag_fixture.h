// Starts every diagnostics test with no properties set and all debug switches off.
#ifndef QUELON_TESTS_DIAG_DIAG_FIXTURE_H
#define QUELON_TESTS_DIAG_DIAG_FIXTURE_H

#include <gtest/gtest.h>
#include <regex.h>

#include <string>

#include "diag/debug_flags.h"
#include "quelon_host/android_host.h"

// Whole-text match against a POSIX extended regular expression (std::regex trips GCC 12's sanitizer builds).
inline bool MatchesEre(const std::string &text, const std::string &pattern)
{
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

class DiagTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        quelon_host::ClearProperties();
        quelon::LoadDebugFlags();
    }
    static void Switch(const std::string &property, bool on)
    {
        ASSERT_EQ(quelon_host::SetProperty(property, on ? "1" : ""), 0);
        quelon::LoadDebugFlags();
    }
};

#endif
