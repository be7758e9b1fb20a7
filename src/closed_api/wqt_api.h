// The task and session framework (libWQT.so) as the library uses it: every call it makes, nothing else.
#ifndef QUELON_CLOSED_API_WQT_API_H
#define QUELON_CLOSED_API_WQT_API_H

#include <cstdint>
#include <memory>
#include <string>

// Exported whatever the visibility default of the code that includes this.
#pragma GCC visibility push(default)

namespace WQT {

// Process-wide scheduling context. The library relies on the order of the three setup operations
// in the table of virtual functions, which is their declaration order here.
class ISession {
public:
    virtual ~ISession() = default;
    virtual int32_t SetPriority(int32_t priority) = 0;
    virtual int32_t SetName(const std::string &name) = 0;
    virtual int32_t SetThreadNum(int32_t threads) = 0;
};

std::shared_ptr<ISession> CreateSession();

// Balanced across handles: the first Init of the process starts the workers, the matching last Uninit
// stops them. 0 on success.
int32_t InitRuntime(const std::shared_ptr<ISession> &session);
int32_t UninitRuntime(const std::shared_ptr<ISession> &session);

struct TaskState;

// Unit of work run once by a worker, or by the first thread that waits for it before it starts.
// The private part is the host framework's layout; a phone build needs the vendor's to have the same
// size, alignment and virtual functions.
class CTaskBase : public std::enable_shared_from_this<CTaskBase> {
public:
    explicit CTaskBase(std::shared_ptr<ISession> session);
    virtual ~CTaskBase();
    CTaskBase(const CTaskBase &) = delete;
    CTaskBase &operator=(const CTaskBase &) = delete;

    // Derived tasks call the base Do() first and OnFinish() last.
    virtual void Do();
    void OnFinish();

    // Queues the task, which must be held by a shared_ptr; 0 when queued. Returns at once.
    int32_t Submit();
    // Returns after Do() has finished (no time-out); at once for a finished task; any thread, any
    // number of times.
    int32_t WaitFinish();

private:
    friend struct TaskAccess;
    std::shared_ptr<ISession> session_;
    std::unique_ptr<TaskState> state_;
};

// The library defines the one instance it uses, CTask<void> (framework/wqt_task.h).
template <typename R>
class CTask;

}  // namespace WQT

#pragma GCC visibility pop

#endif
