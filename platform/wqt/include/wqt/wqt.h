// Host stand-in of the task and session framework: implements the library's closed_api/wqt_api.h, plus a test hook.
//
// On the host the session's priority is only stored, its name prefixes the worker threads' names, and its
// thread number (1..64, else nonzero) is the worker count the runtime starts with at its next first
// InitRuntime; without it the count is the hardware thread count, at least 2 and at most 64. InitRuntime and
// UninitRuntime answer nonzero for a null session, an unmatched Uninit or a call from inside a task; the last
// Uninit runs what is still queued and joins the workers. Submit answers nonzero when the task is already
// submitted, the runtime is not running, or the task is not held by a shared_ptr (the queue keeps one, so a
// task dropped by its owner still runs). WaitFinish runs a task that has not started on the waiting thread
// and answers nonzero at once for a task never (successfully) submitted or one waiting for itself.
#ifndef WQT_WQT_H
#define WQT_WQT_H

#include "wqt_api.h"

#pragma GCC visibility push(default)

namespace WQT {

// Host test hook: the next n calls of Submit are refused as if the runtime were stopped (0 turns it off).
void HostRefuseSubmits(int32_t n);
// Host test hook: tasks whose Do() has thrown so far. The host runtime catches them; the phone's need not.
int64_t HostTaskExceptions();

}  // namespace WQT

#pragma GCC visibility pop

#endif
