// Host log: logcat's brief form on standard error, or a sink installed by a test.
#include <android/log.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "quelon_host/android_host.h"

namespace {

std::mutex &LogMutex()
{
    static std::mutex m;
    return m;
}

quelon_host::LogSink &Sink()
{
    static quelon_host::LogSink sink;
    return sink;
}

char PriorityLetter(int prio)
{
    static const char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

}  // namespace

namespace quelon_host {

LogSink SetLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(LogMutex());
    LogSink old = std::move(Sink());
    Sink() = std::move(sink);
    return old;
}

}  // namespace quelon_host

namespace {

int LogVprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    if (tag == nullptr) tag = "";
    if (fmt == nullptr) return -1;
    va_list copy;
    va_copy(copy, ap);
    char small[1024];
    int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    std::string msg;
    if (static_cast<size_t>(n) < sizeof(small)) {
        msg.assign(small, static_cast<size_t>(n));
    } else {
        msg.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&msg[0], msg.size(), fmt, ap);
        msg.resize(static_cast<size_t>(n));
    }

    std::lock_guard<std::mutex> lock(LogMutex());
    if (Sink()) {
        Sink()(prio, tag, msg);
        return n;
    }
    // One line per message, as logcat shows it; the message's own trailing newline is dropped.
    size_t len = msg.size();
    while (len > 0 && msg[len - 1] == '\n') --len;
    std::fprintf(stderr, "%c/%s(%5d): %.*s\n", PriorityLetter(prio), tag, static_cast<int>(getpid()),
                 static_cast<int>(len), msg.c_str());
    return n;
}

}  // namespace

// A C function, as on the phone: a line that cannot be stored (no memory, a sink that throws) is dropped.
extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    try {
        return LogVprint(prio, tag, fmt, ap);
    } catch (...) {
        return -1;
    }
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}
