// Captures the library's log lines for the lifetime of the object.
#ifndef QUELON_TESTS_UTIL_LOG_CAPTURE_H
#define QUELON_TESTS_UTIL_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "quelon_host/android_host.h"

namespace quelon_test {

struct LogLine {
    int prio;
    std::string tag;
    std::string msg;
};

class LogCapture {
public:
    // echo: also print captured lines to standard error (helps when a test fails).
    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    bool Contains(const std::string &substr) const;
    size_t Count(const std::string &substr) const;
    // Lines whose message contains substr, at the given priority (or any priority for -1).
    size_t CountAt(int prio, const std::string &substr) const;
    void Clear();
    std::string Dump() const;

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    quelon_host::LogSink previous_;
    bool echo_;
};

}  // namespace quelon_test

#endif
