// Host stand-in of the task and session framework: a session, a shared worker runtime and tasks.
#ifndef WQT_WQT_H
#define WQT_WQT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Exported whatever the visibility default of the code that includes this.
#pragma GCC visibility push(default)

namespace WQT {

// Process-wide scheduling context; the three setup operations are declared in this order.
// On the host: the priority is only stored, the name prefixes the worker threads' names, and the
// thread number (1..64, else nonzero) is the worker count the runtime starts with at its next first
// InitRuntime; without it the count is the hardware thread count, at least 2 and at most 64.
class ISession {
public:
    virtual ~ISession() = default;
    virtual int32_t SetPriority(int32_t priority) = 0;
    virtual int32_t SetName(const std::string &name) = 0;
    virtual int32_t SetThreadNum(int32_t threads) = 0;
};

std::shared_ptr<ISession> CreateSession();

// Host test hook: the next n calls of Submit are refused as if the runtime were stopped (0 turns it off).
void HostRefuseSubmits(int32_t n);
// Host test hook: tasks whose Do() has thrown so far. The host runtime catches them; the phone's need not.
int64_t HostTaskExceptions();

// Starts the workers with the first call of the process, stops them with the matching last call,
// which runs what is still queued and joins them. Nonzero for a null session, an unmatched Uninit,
// or a call from inside a task.
int32_t InitRuntime(const std::shared_ptr<ISession> &session);
int32_t UninitRuntime(const std::shared_ptr<ISession> &session);

struct TaskState;

// Unit of work run once by a worker, or by the first thread that waits for it before it starts.
class CTaskBase : public std::enable_shared_from_this<CTaskBase> {
public:
    explicit CTaskBase(std::shared_ptr<ISession> session);
    virtual ~CTaskBase();
    CTaskBase(const CTaskBase &) = delete;
    CTaskBase &operator=(const CTaskBase &) = delete;

    // Derived tasks call the base Do() first and OnFinish() last.
    virtual void Do();
    void OnFinish();

    // 0 when queued; nonzero when already submitted, the runtime is not running, or the task is not
    // held by a shared_ptr (the queue keeps one, so a task dropped by its owner still runs).
    int32_t Submit();
    // Returns after Do() has finished, running a task that has not started on this thread; nonzero at
    // once for a task that was never (successfully) submitted or one waiting for itself.
    int32_t WaitFinish();

private:
    friend struct TaskAccess;
    std::shared_ptr<ISession> session_;
    std::unique_ptr<TaskState> state_;
};

template <typename R>
class CTask;

// Task that runs a function object without arguments or result.
template <>
class CTask<void> : public CTaskBase {
public:
    CTask(std::shared_ptr<ISession> session, std::function<void()> fn)
        : CTaskBase(std::move(session)), fn_(std::move(fn)) {}
    ~CTask() override { fn_ = nullptr; }

    void Do() override {
        CTaskBase::Do();
        if (fn_) fn_();
        CTaskBase::OnFinish();
    }

private:
    std::function<void()> fn_;
};

}  // namespace WQT

#pragma GCC visibility pop

#endif
