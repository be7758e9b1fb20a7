// The process-wide framework session: created once, its runtime initialised per handle.
#include "framework/wqt_session.h"

#include <new>
#include <utility>

#include "diag/log.h"

std::shared_ptr<WQT::ISession> &GetMySession()
{
    try {
        // Lives until process exit; every handle of the process shares it. A creation that throws is
        // tried again by the next call.
        static std::shared_ptr<WQT::ISession> session = WQT::CreateSession();
        return session;
    } catch (...) {
        // Exported: nothing crosses it. Callers see no session and fail their step.
        static std::shared_ptr<WQT::ISession> none;
        return none;
    }
}

namespace quelon {

namespace {

// Settings of the session: the framework reads them as its thread count and priority.
constexpr int32_t kSessionThreads = 6;
constexpr int32_t kSessionPriority = 3;

}  // namespace

int32_t InitWQTSession(const char *name)
{
    std::shared_ptr<WQT::ISession> &session = GetMySession();
    if (!session) {
        QLOGE("WQT session is nullptr!");
        return -1;
    }
    session->SetName(name != nullptr ? name : "");
    session->SetThreadNum(kSessionThreads);
    session->SetPriority(kSessionPriority);
    if (WQT::InitRuntime(session) != 0) {
        QLOGE("runtime init failed!\n");
        return -1;
    }
    return 0;
}

void UninitWQTSession()
{
    std::shared_ptr<WQT::ISession> &session = GetMySession();
    if (session) {
        WQT::UninitRuntime(session);
    }
}

WqtTaskPtr MakeWqtTask(std::function<void()> fn)
{
    std::shared_ptr<WQT::ISession> &session = GetMySession();
    if (!session || !fn) {
        return nullptr;
    }
    // std::bad_alloc goes on to the caller's edge, which answers RC_OutOfMemory.
    // What fn holds goes when its run ends, before a waiter returns: the framework may keep the task object
    // (a worker drops its reference after the finish), and a face task holds a core whose allocator table
    // lives in the handle that Destroy releases.
    return std::make_shared<WqtTask>(session, [fn = std::move(fn)]() mutable {
        std::function<void()> run;
        run.swap(fn);
        run();
    });
}

WqtTaskPtr SubmitWqtTask(const char *label, std::function<void()> fn)
{
    WqtTaskPtr task = MakeWqtTask(std::move(fn));
    if (!task) {
        QLOGE("%s: create task failed!", label != nullptr ? label : "");
        return nullptr;
    }
    if (task->Submit() != 0) {
        QLOGE("%s: submit task failed!", label != nullptr ? label : "");
        return nullptr;
    }
    return task;
}

void WaitWqtTask(const WqtTaskPtr &task)
{
    if (task) {
        task->WaitFinish();
    }
}

}  // namespace quelon
