// A log sink that keeps the lines while a test runs, with look-ups by text.
#include "util/log_capture.h"

#include <cstdio>

namespace quelon_test {

// Puts a sink in place that appends log lines to a vector under a mutex, and hands the previous
// sink back on destruction. The sink keeps a pointer to this object, so nested captures must end
// in reverse order of creation. Contains and Count end up in CountAt, which takes the
// non-recursive mutex, so they must not lock it themselves.
LogCapture::LogCapture(bool echo) : echo_(echo)
{
    previous_ = quelon_host::SetLogSink([this](int prio, const std::string &tag, const std::string &msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({prio, tag, msg});
        if (echo_) std::fprintf(stderr, "[captured %d/%s] %s\n", prio, tag.c_str(), msg.c_str());
    });
}

LogCapture::~LogCapture() { quelon_host::SetLogSink(std::move(previous_)); }

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::Contains(const std::string &substr) const { return Count(substr) > 0; }

size_t LogCapture::Count(const std::string &substr) const { return CountAt(-1, substr); }

size_t LogCapture::CountAt(int prio, const std::string &substr) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto &l : lines_) {
        if ((prio < 0 || l.prio == prio) && l.msg.find(substr) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string LogCapture::Dump() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto &l : lines_) {
        out += std::to_string(l.prio) + "/" + l.tag + ": " + l.msg;
        // A message that brings its own line end gets no second one, so "a\n" and "b" give two
        // lines without a blank between.
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    return out;
}

}  // namespace quelon_test
