// Adapter to the task and session framework: the process-wide session and CTask<void> helpers.
#ifndef QUELON_FRAMEWORK_WQT_SESSION_H
#define QUELON_FRAMEWORK_WQT_SESSION_H

#include <cstdint>
#include <functional>
#include <memory>

#include "wqt_api.h"
#include "framework/wqt_task.h"

// The process-wide framework session shared by all handles; created on the first call (exported).
__attribute__((visibility("default"))) std::shared_ptr<WQT::ISession> &GetMySession();

namespace quelon {

using WqtTask = WQT::CTask<void>;
using WqtTaskPtr = std::shared_ptr<WqtTask>;

// Names the session, sets its two numeric settings and starts the runtime: 0, or -1 on failure.
int32_t InitWQTSession(const char *name);

// Stops the runtime started by a successful InitWQTSession.
void UninitWQTSession();

// A task on the process session running fn; empty when there is no session or fn is empty. Throws
// std::bad_alloc when there is no memory for it.
WqtTaskPtr MakeWqtTask(std::function<void()> fn);

// MakeWqtTask and submit; empty when either fails (a failed submit is logged with label).
WqtTaskPtr SubmitWqtTask(const char *label, std::function<void()> fn);

// Waits for a task when there is one (no time-out).
void WaitWqtTask(const WqtTaskPtr &task);

}  // namespace quelon

#endif
