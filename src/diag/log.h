// Log lines of the library: one function, the fixed tag and the function/line prefix.
#ifndef QUELON_DIAG_LOG_H
#define QUELON_DIAG_LOG_H

#include "diag/debug_flags.h"

namespace quelon {

constexpr const char *kLogTag = "Quelon_026";

enum LogPriority : int { kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6 };

// Formats and hands the line to the platform log with the given priority and tag; debug-priority lines
// only while the debug switch is on.
void LogPrint(int priority, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace quelon

#define QUELON_LOG_PREFIX "[ %-24.24s - %-4d ] "

// Logs with the prefix filled with the calling function's name and the source line.
#define QLOG(prio, fmt, ...) \
    ::quelon::LogPrint((prio), ::quelon::kLogTag, QUELON_LOG_PREFIX fmt, __func__, __LINE__, ##__VA_ARGS__)
// Same, with an explicit function name for the prefix.
#define QLOG_AS(prio, func, fmt, ...) \
    ::quelon::LogPrint((prio), ::quelon::kLogTag, QUELON_LOG_PREFIX fmt, (func), __LINE__, ##__VA_ARGS__)

#define QLOGD(fmt, ...)                                                    \
    do {                                                                   \
        if (::quelon::GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) \
            QLOG(::quelon::kLogDebug, fmt, ##__VA_ARGS__);                 \
    } while (0)
#define QLOGI(fmt, ...) QLOG(::quelon::kLogInfo, fmt, ##__VA_ARGS__)
#define QLOGW(fmt, ...) QLOG(::quelon::kLogWarn, fmt, ##__VA_ARGS__)
#define QLOGE(fmt, ...) QLOG(::quelon::kLogError, fmt, ##__VA_ARGS__)

// The four priorities with an explicit function name for the prefix: for steps split out of an operation
// whose lines carry the operation's name.
#define QLOGD_AS(func, fmt, ...)                                                       \
    do {                                                                               \
        if (::quelon::GetDebugFlags().debugLogEnable.load(std::memory_order_relaxed)) \
            QLOG_AS(::quelon::kLogDebug, (func), fmt, ##__VA_ARGS__);                  \
    } while (0)
#define QLOGI_AS(func, fmt, ...) QLOG_AS(::quelon::kLogInfo, (func), fmt, ##__VA_ARGS__)
#define QLOGW_AS(func, fmt, ...) QLOG_AS(::quelon::kLogWarn, (func), fmt, ##__VA_ARGS__)
#define QLOGE_AS(func, fmt, ...) QLOG_AS(::quelon::kLogError, (func), fmt, ##__VA_ARGS__)

#endif
