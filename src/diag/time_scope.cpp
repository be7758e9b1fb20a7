// Time scopes: the trace section on entry, the timing line on completion.
#include "diag/time_scope.h"

#include <cutils/trace.h>

#include "diag/debug_flags.h"
#include "diag/log.h"

// The trace library's section calls. Android's cutils/trace.h declares them only inside its inline
// helpers, so the library states them itself.
extern "C" {
void atrace_begin_body(const char *name);
void atrace_end_body();
}

namespace quelon {

namespace {

bool CameraTraceEnabled()
{
    if (!atrace_is_ready.load(std::memory_order_acquire)) {
        atrace_setup();
    }
    return (atrace_enabled_tags & ATRACE_TAG_CAMERA) != 0;
}

}  // namespace

AlgoTimeScope::AlgoTimeScope(const char *label) : label_(label != nullptr ? label : "")
{
    gettimeofday(&start_, nullptr);
    if (GetDebugFlags().pmuWithTrace.load(std::memory_order_relaxed) && CameraTraceEnabled()) {
        atrace_begin_body(label_);
        traceOpen_ = true;
    }
}

AlgoTimeScope::~AlgoTimeScope() { EndTrace(); }

float AlgoTimeScope::ElapsedMs(const timeval &start, const timeval &end)
{
    long long us = static_cast<long long>(end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_usec - start.tv_usec);
    return static_cast<float>(us) * 0.001f;
}

void AlgoTimeScope::Done()
{
    if (done_) {
        return;
    }
    done_ = true;
    if (GetDebugFlags().pmuEnable.load(std::memory_order_relaxed)) {
        timeval end{};
        gettimeofday(&end, nullptr);
        QLOG_AS(kLogInfo, label_, "[ALGOTIME] %36s cost: %8.2f ms\n", label_, static_cast<double>(ElapsedMs(start_, end)));
    }
    EndTrace();
}

void AlgoTimeScope::EndTrace()
{
    // Only a section this scope opened is closed, so a switch flipped meanwhile by another Init
    // cannot unbalance the trace.
    if (traceOpen_) {
        traceOpen_ = false;
        if (CameraTraceEnabled()) {
            atrace_end_body();
        }
    }
}

}  // namespace quelon
