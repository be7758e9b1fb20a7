// Host task framework: one process-wide worker pool shared by every session and task.
#include "wqt/wqt.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace WQT {

namespace {

// Tasks whose Do() threw (a test hook reads it).
std::atomic<int64_t> g_taskExceptions{0};

// Also keeps worker indexes at 63 or below, two digits at most, which the thread names in
// WorkerLoop count on.
constexpr int32_t kMaxThreads = 64;

// Lifecycle of one task; each value is entered once, in this order (Submitting may fall back to Idle).
enum TaskStatus : int { kIdle = 0, kSubmitting, kQueued, kRunning, kDone };

// Nesting depth of task bodies on this thread and whether it is one of the pool's workers.
thread_local int tlsTaskDepth = 0;
// The depth also rises on an outside thread that runs a task from WaitFinish, and reaches 2 when
// that task waits for a second one and runs it in turn. Init and Uninit test both variables.
thread_local bool tlsIsWorker = false;

// Settings only, guarded by their own mutex. Runtime::Init reads them when it starts the pool, so
// changes made while the pool is up do not reach the running workers. A refused thread number
// leaves the earlier one in place.
class Session : public ISession {
public:
    int32_t SetPriority(int32_t priority) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        priority_ = priority;  // kept for the caller; host threads run at the default priority
        return 0;
    }
    int32_t SetName(const std::string &name) override
    {
        std::lock_guard<std::mutex> lock(mu_);
        name_ = name;
        return 0;
    }
    int32_t SetThreadNum(int32_t threads) override
    {
        if (threads < 1 || threads > kMaxThreads) {
            std::fprintf(stderr, "WQT: thread number %d out of range [1, %d]\n", threads, kMaxThreads);
            return -1;
        }
        std::lock_guard<std::mutex> lock(mu_);
        threads_ = threads;
        return 0;
    }

    int32_t Threads() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }
    std::string Name() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return name_;
    }

private:
    mutable std::mutex mu_;
    int32_t priority_ = 0;
    int32_t threads_ = 0;  // 0: the default count
    std::string name_ = "WQT";
};

int32_t DefaultThreads()
{
    // hardware_concurrency may return 0 when the count is unknown. The clamp turns 0 into 2, keeps
    // 8 and cuts 128 to 64.
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<int32_t>(static_cast<int32_t>(hw), 2, kMaxThreads);
}

// The worker pool: started by the first InitRuntime, drained and joined by the last UninitRuntime.
class Runtime {
public:
    static Runtime &Get()
    {
        // Never destroyed: a process may exit with the runtime still up, and joinable threads must not be destroyed.
        static Runtime *rt = new Runtime();
        return *rt;
    }

    int32_t Init(const std::shared_ptr<ISession> &session)
    {
        if (!session) {
            std::fprintf(stderr, "WQT: InitRuntime with a null session\n");
            return -1;
        }
        if (tlsTaskDepth > 0 || tlsIsWorker) {
            std::fprintf(stderr, "WQT: InitRuntime from inside a task is refused\n");
            return -1;
        }
        std::lock_guard<std::mutex> life(lifeMu_);
        // Later users only raise the count; the name and thread number of their session have no
        // effect on the pool already running.
        if (users_ > 0) {
            ++users_;
            return 0;
        }
        int32_t threads = DefaultThreads();
        std::string name = "WQT";
        // Another implementation of ISession is accepted as well and gets the default count and
        // name.
        if (auto *s = dynamic_cast<Session *>(session.get())) {
            if (s->Threads() > 0) threads = s->Threads();
            name = s->Name();
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Must precede the first thread: a worker that found the queue empty and the state
            // still kStopped would leave at once.
            state_ = kRunningState;
            liveWorkers_ = threads;
        }
        for (int32_t i = 0; i < threads; ++i) {
            try {
                // The name and index are copied because the thread may read them after this call
                // has returned.
                workers_.emplace_back([this, name, i] { WorkerLoop(name, i); });
            } catch (const std::exception &e) {
                std::fprintf(stderr, "WQT: cannot start worker %d: %s\n", i, e.what());
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    // Only i workers exist at this point. With 8 wanted and a failure at i = 3 the
                    // count drops by 5 to 3, and the pool goes on with those. At i = 0 there is no
                    // pool and users_ stays 0, so a later Init can try again.
                    liveWorkers_ -= threads - i;
                }
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    state_ = kStopped;
                    return -1;
                }
                break;
            }
        }
        users_ = 1;
        return 0;
    }

    int32_t Uninit(const std::shared_ptr<ISession> &session)
    {
        if (!session) {
            std::fprintf(stderr, "WQT: UninitRuntime with a null session\n");
            return -1;
        }
        // A worker that came through here would have to join itself, and a task run by a waiting
        // thread could tear down the pool it depends on.
        if (tlsTaskDepth > 0 || tlsIsWorker) {
            std::fprintf(stderr, "WQT: UninitRuntime from inside a task is refused\n");
            return -1;
        }
        std::lock_guard<std::mutex> life(lifeMu_);
        if (users_ == 0) {
            std::fprintf(stderr, "WQT: UninitRuntime without a matching InitRuntime\n");
            return -1;
        }
        if (--users_ > 0) return 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Changed under mu_ so that a worker between testing its wait condition and falling
            // asleep cannot miss the notification below.
            state_ = kDraining;
        }
        cv_.notify_all();
        // mu_ must be free during the join, since the workers need it to empty the queue. lifeMu_
        // stays held, so an Init on another thread waits until the old pool is gone.
        for (auto &t : workers_) t.join();
        workers_.clear();
        std::lock_guard<std::mutex> lock(mu_);
        state_ = kStopped;
        queue_.clear();
        return 0;
    }

    // Queues the task and marks it queued; false when no worker is left to run it.
    bool Push(const std::shared_ptr<CTaskBase> &task, std::atomic<int> &status)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Tasks still running during the drain may submit more. One live worker is enough to
            // accept them, because a worker leaves only after finding the queue empty under this
            // same mutex.
            bool accepting = state_ == kRunningState || (state_ == kDraining && liveWorkers_ > 0);
            if (!accepting) return false;
            // Has to happen before a worker can pop the entry: RunQueued drops a task whose status
            // is not kQueued, so one still at kSubmitting would never run.
            status.store(kQueued, std::memory_order_release);
            queue_.push_back(task);
        }
        cv_.notify_one();
        return true;
    }

    static void Run(CTaskBase &task, TaskState &state);

private:
    enum State { kStopped, kRunningState, kDraining };

    void WorkerLoop(const std::string &name, int32_t index);

    // Also guards users_ and workers_. Where both mutexes are needed it is taken before mu_; the
    // reverse order could deadlock.
    std::mutex lifeMu_;  // serialises Init and Uninit
    int users_ = 0;
    std::vector<std::thread> workers_;

    // Guards queue_, state_ and liveWorkers_.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<CTaskBase>> queue_;
    State state_ = kStopped;
    int32_t liveWorkers_ = 0;
};

}  // namespace

// The status is claimed by compare-and-swap without mu. The mutex and condition variable serve
// threads that sleep until kDone, and the check for a task waiting for itself.
struct TaskState {
    std::atomic<int> status{kIdle};
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id runner;  // written before Do() starts, under mu
};

namespace {

// The caller must already have moved the status from kQueued to kRunning. RunQueued and WaitFinish
// compete for that step and only the winner gets here, so Do() runs once.
void Runtime::Run(CTaskBase &task, TaskState &state)
{
    {
        std::lock_guard<std::mutex> lock(state.mu);
        state.runner = std::this_thread::get_id();
    }
    ++tlsTaskDepth;
    // An exception leaving a worker's thread function would end the process. It is caught here and
    // the task still becomes kDone, so WaitFinish answers 0 for a task that threw.
    try {
        task.Do();
    } catch (const std::exception &e) {
        g_taskExceptions.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "WQT: task threw: %s\n", e.what());
    } catch (...) {
        g_taskExceptions.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "WQT: task threw an unknown exception\n");
    }
    --tlsTaskDepth;
    {
        // The lock closes the gap in which a waiter has seen the task unfinished but is not yet
        // asleep; without it the notification could be lost.
        std::lock_guard<std::mutex> lock(state.mu);
        state.status.store(kDone, std::memory_order_release);
    }
    state.cv.notify_all();
}

}  // namespace

// What the workers need of a task's private state.
struct TaskAccess {
    static void RunQueued(CTaskBase &task)
    {
        int expected = kQueued;
        // A waiter may have claimed and run the task already; its queue entry is then dropped.
        if (task.state_->status.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
            Runtime::Run(task, *task.state_);
        }
    }
};

// Worker body; needs TaskState complete, hence defined here.
void Runtime::WorkerLoop(const std::string &name, int32_t index)
{
    tlsIsWorker = true;
    // Linux allows 15 characters plus the terminator. Eleven of the prefix, a dash and up to two
    // digits make 14, so a long session name never cuts off the index.
    std::string tname = name.substr(0, 11) + "-" + std::to_string(index);
    pthread_setname_np(pthread_self(), tname.substr(0, 15).c_str());
    for (;;) {
        std::shared_ptr<CTaskBase> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !queue_.empty() || state_ != kRunningState; });
            // The queue decides, not the state: while draining, workers keep taking tasks and
            // leave only when none is left. The count falls under the same lock, so Push never
            // relies on a worker that has gone.
            if (queue_.empty()) {
                --liveWorkers_;
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without mu_ held, which lets the task body submit other tasks.
        TaskAccess::RunQueued(*task);
    }
}

std::shared_ptr<ISession> CreateSession()
{
    return std::make_shared<Session>();
}

int32_t InitRuntime(const std::shared_ptr<ISession> &session)
{
    return Runtime::Get().Init(session);
}

int32_t UninitRuntime(const std::shared_ptr<ISession> &session)
{
    return Runtime::Get().Uninit(session);
}

CTaskBase::CTaskBase(std::shared_ptr<ISession> session)
    : session_(std::move(session)), state_(std::make_unique<TaskState>())
{
}

CTaskBase::~CTaskBase() = default;

void CTaskBase::Do() {}

void CTaskBase::OnFinish() {}


namespace {
std::atomic<int32_t> g_refuseSubmits{0};
}  // namespace

void HostRefuseSubmits(int32_t n) { g_refuseSubmits.store(n > 0 ? n : 0, std::memory_order_relaxed); }

int64_t HostTaskExceptions() { return g_taskExceptions.load(std::memory_order_relaxed); }

int32_t CTaskBase::Submit()
{
    for (int32_t left = g_refuseSubmits.load(std::memory_order_relaxed); left > 0;) {
        // A failed exchange reloads left, so concurrent calls each use up one refusal: after a
        // hook value of 2 exactly two calls are refused.
        if (g_refuseSubmits.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            std::fprintf(stderr, "WQT: Submit refused (test hook)\n");
            return -1;
        }
    }
    std::shared_ptr<CTaskBase> self = weak_from_this().lock();
    if (!self) {
        std::fprintf(stderr, "WQT: Submit of a task not held by a shared pointer\n");
        return -1;
    }
    int expected = kIdle;
    // kSubmitting reserves the task before it is queued, so of two racing calls one fails. No path
    // leads from kDone back to kIdle, so a finished task cannot be submitted again.
    if (!state_->status.compare_exchange_strong(expected, kSubmitting, std::memory_order_acq_rel)) {
        std::fprintf(stderr, "WQT: task submitted twice\n");
        return -1;
    }
    if (!Runtime::Get().Push(self, state_->status)) {
        // Returning to kIdle lets the same task be submitted later, once the runtime is up.
        state_->status.store(kIdle, std::memory_order_release);
        std::fprintf(stderr, "WQT: Submit while the runtime is not running\n");
        return -1;
    }
    return 0;
}

int32_t CTaskBase::WaitFinish()
{
    // Keeps the task alive while this thread may run it.
    std::shared_ptr<CTaskBase> self = weak_from_this().lock();
    for (;;) {
        int s = state_->status.load(std::memory_order_acquire);
        switch (s) {
            case kDone:
                return 0;
            case kIdle:
                std::fprintf(stderr, "WQT: WaitFinish on a task that was never submitted\n");
                return -1;
            // Another thread is between claiming the task and queueing it, and the outcome may be
            // kQueued or kIdle. That step is short, so this loop polls instead of sleeping.
            case kSubmitting:
                std::this_thread::yield();
                continue;
            case kQueued: {
                int expected = kQueued;
                // Running the task here keeps the pool from locking up when all workers wait for
                // queued tasks. Its queue entry stays behind and is dropped when a worker pops it.
                // If the exchange fails, a worker was faster and the loop reads the new status.
                if (state_->status.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
                    Runtime::Run(*this, *state_);
                    return 0;
                }
                continue;
            }
            default: {
                std::unique_lock<std::mutex> lock(state_->mu);
                // The runner's id remains after the task has ended, so a match alone proves
                // nothing. The status is read again under the lock: only an unfinished task on
                // this same thread would wait forever.
                if (state_->runner == std::this_thread::get_id() &&
                    state_->status.load(std::memory_order_acquire) != kDone) {
                    std::fprintf(stderr, "WQT: a task waits for itself\n");
                    return -1;
                }
                state_->cv.wait(lock, [this] { return state_->status.load(std::memory_order_acquire) == kDone; });
                return 0;
            }
        }
    }
}

}  // namespace WQT
