// Task framework: nested submit/wait chains, shared waits, runtime balance across handles, misuse answers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/wqt_task.h"
#include "wqt/wqt.h"

namespace {

using Task = WQT::CTask<void>;

int CountThreads()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// An exited thread can linger in /proc for a moment after join; wait (bounded) for the expected count.
int SettledThreadCount(int expected)
{
    int n = CountThreads();
    for (int i = 0; i < 200 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = CountThreads();
    }
    return n;
}

// A one-shot gate that blocks tasks until the test opens it.
class Gate {
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Runs a task body that waits on `entered`/`gate` so the only worker is known to be busy.
std::shared_ptr<Task> OccupyWorker(const std::shared_ptr<WQT::ISession> &s, Gate &entered, Gate &gate)
{
    auto t = std::make_shared<Task>(s, [&] {
        entered.Open();
        gate.Wait();
    });
    EXPECT_EQ(t->Submit(), 0);
    entered.Wait();
    return t;
}

class RuntimeTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        session_ = WQT::CreateSession();
        ASSERT_TRUE(session_);
        ASSERT_EQ(session_->SetThreadNum(GetParam()), 0);
        ASSERT_EQ(WQT::InitRuntime(session_), 0);
    }
    void TearDown() override { EXPECT_EQ(WQT::UninitRuntime(session_), 0); }

    std::shared_ptr<WQT::ISession> session_;
};

// Each link submits a leaf child and the next link, then waits for both.
struct Chain {
    std::shared_ptr<WQT::ISession> session;
    std::atomic<int> links{0};
    std::atomic<int> leaves{0};
    std::atomic<int> failures{0};
    std::mutex mu;
    std::vector<int> finishOrder;

    std::shared_ptr<Task> Link(int i, int total)
    {
        return std::make_shared<Task>(session, [this, i, total] {
            links.fetch_add(1);
            auto leaf = std::make_shared<Task>(session, [this] { leaves.fetch_add(1); });
            if (leaf->Submit() != 0) failures.fetch_add(1);
            std::shared_ptr<Task> next;
            if (i + 1 < total) {
                next = Link(i + 1, total);
                if (next->Submit() != 0) failures.fetch_add(1);
            }
            if (leaf->WaitFinish() != 0) failures.fetch_add(1);
            if (next && next->WaitFinish() != 0) failures.fetch_add(1);
            std::lock_guard<std::mutex> lock(mu);
            finishOrder.push_back(i);
        });
    }
};

TEST_P(RuntimeTest, NestedChainOfHundredTasksCompletes)
{
    constexpr int kLinks = 100;
    Chain chain;
    chain.session = session_;
    auto head = chain.Link(0, kLinks);
    ASSERT_EQ(head->Submit(), 0);
    ASSERT_EQ(head->WaitFinish(), 0);
    EXPECT_EQ(chain.links.load(), kLinks);
    EXPECT_EQ(chain.leaves.load(), kLinks);
    EXPECT_EQ(chain.failures.load(), 0);
    // Every link ends only after the link it started, so they finish deepest first.
    ASSERT_EQ(chain.finishOrder.size(), static_cast<size_t>(kLinks));
    for (int i = 0; i < kLinks; ++i) EXPECT_EQ(chain.finishOrder[i], kLinks - 1 - i);
    // A finished task answers at once, again and again.
    EXPECT_EQ(head->WaitFinish(), 0);
    EXPECT_EQ(head->WaitFinish(), 0);
}

TEST_P(RuntimeTest, ManyThreadsWaitForOneTask)
{
    Gate gate;
    std::atomic<bool> finished{false};
    auto task = std::make_shared<Task>(session_, [&] {
        gate.Wait();
        finished.store(true);
    });
    ASSERT_EQ(task->Submit(), 0);
    constexpr int kWaiters = 16;
    std::atomic<int> returned{0};
    std::atomic<int> early{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            int rc = task->WaitFinish();
            if (rc != 0 || !finished.load()) early.fetch_add(1);
            returned.fetch_add(1);
        });
    }
    EXPECT_EQ(returned.load(), 0);
    gate.Open();
    for (auto &t : waiters) t.join();
    EXPECT_EQ(returned.load(), kWaiters);
    EXPECT_EQ(early.load(), 0);
}

TEST_P(RuntimeTest, WaitRunsAQueuedTaskOnTheWaitingThread)
{
    // With every worker blocked, the task can only run if the waiter takes it.
    Gate gate;
    std::vector<Gate> entered(static_cast<size_t>(GetParam()));
    std::vector<std::shared_ptr<Task>> blockers;
    for (auto &e : entered) blockers.push_back(OccupyWorker(session_, e, gate));
    std::thread::id ranOn;
    auto task = std::make_shared<Task>(session_, [&] { ranOn = std::this_thread::get_id(); });
    ASSERT_EQ(task->Submit(), 0);
    ASSERT_EQ(task->WaitFinish(), 0);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    gate.Open();
    for (auto &b : blockers) EXPECT_EQ(b->WaitFinish(), 0);
}

TEST_P(RuntimeTest, TaskHeldOnlyByTheQueueStillRunsAndIsReleased)
{
    Gate gate;
    std::vector<Gate> entered(static_cast<size_t>(GetParam()));
    std::vector<std::shared_ptr<Task>> blockers;
    for (auto &e : entered) blockers.push_back(OccupyWorker(session_, e, gate));
    std::atomic<bool> ran{false};
    std::weak_ptr<Task> weak;
    {
        auto task = std::make_shared<Task>(session_, [&] { ran.store(true); });
        ASSERT_EQ(task->Submit(), 0);
        weak = task;
    }
    EXPECT_FALSE(weak.expired());  // the queue keeps it
    gate.Open();
    for (auto &b : blockers) EXPECT_EQ(b->WaitFinish(), 0);
    // Nobody waits for it, so look (bounded) until a worker has run and dropped it.
    for (int i = 0; i < 2500 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(ran.load());
    for (int i = 0; i < 2500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(weak.expired());
}

TEST_P(RuntimeTest, TwoTasksRunAtTheSameTime)
{
    if (GetParam() < 2) GTEST_SKIP() << "needs two workers";
    Gate aIn, bIn;
    auto a = std::make_shared<Task>(session_, [&] {
        aIn.Open();
        bIn.Wait();
    });
    auto b = std::make_shared<Task>(session_, [&] {
        bIn.Open();
        aIn.Wait();
    });
    ASSERT_EQ(a->Submit(), 0);
    ASSERT_EQ(b->Submit(), 0);
    EXPECT_EQ(a->WaitFinish(), 0);
    EXPECT_EQ(b->WaitFinish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, RuntimeTest, ::testing::Values(1, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param) + "w"; });

TEST(WqtRuntime, InitAndUninitBalanceAcrossHandles)
{
    auto session = WQT::CreateSession();
    ASSERT_EQ(session->SetThreadNum(4), 0);
    // A sanitizer may start a helper thread with the process's first thread; let that happen first. The joined
    // thread itself can linger in /proc for a while (long under an emulator), so the base is not read at once.
    const int before = CountThreads();
    std::thread([] {}).join();
    const int base = SettledThreadCount(before);
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(WQT::InitRuntime(session), 0);  // first handle
        EXPECT_EQ(SettledThreadCount(base + 4), base + 4);
        ASSERT_EQ(WQT::InitRuntime(session), 0);  // second handle: no new workers
        EXPECT_EQ(CountThreads(), base + 4);
        ASSERT_EQ(WQT::UninitRuntime(session), 0);  // first handle gone: still running
        auto t = std::make_shared<Task>(session, [] {});
        EXPECT_EQ(t->Submit(), 0);
        EXPECT_EQ(t->WaitFinish(), 0);
        EXPECT_EQ(CountThreads(), base + 4);
        ASSERT_EQ(WQT::UninitRuntime(session), 0);  // last handle: workers joined
        EXPECT_EQ(SettledThreadCount(base), base);
        auto late = std::make_shared<Task>(session, [] {});
        EXPECT_NE(late->Submit(), 0);
    }
    EXPECT_NE(WQT::UninitRuntime(session), 0);  // one Uninit too many
}

TEST(WqtRuntime, LastUninitRunsWhatIsStillQueued)
{
    auto session = WQT::CreateSession();
    ASSERT_EQ(session->SetThreadNum(1), 0);
    ASSERT_EQ(WQT::InitRuntime(session), 0);
    Gate entered, gate;
    auto blocker = OccupyWorker(session, entered, gate);
    std::atomic<int> ran{0};
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < 20; ++i) {
        tasks.push_back(std::make_shared<Task>(session, [&, i] {
            ran.fetch_add(1);
            // A task still draining may hand on work of its own.
            if (i == 19) {
                auto child = std::make_shared<Task>(session, [&] { ran.fetch_add(1); });
                if (child->Submit() == 0) child->WaitFinish();
            }
        }));
        ASSERT_EQ(tasks.back()->Submit(), 0);
    }
    std::thread stopper([&] { EXPECT_EQ(WQT::UninitRuntime(session), 0); });
    gate.Open();
    stopper.join();
    EXPECT_EQ(ran.load(), 21);
    for (auto &t : tasks) EXPECT_EQ(t->WaitFinish(), 0);
}

TEST(WqtMisuse, DefinedAnswers)
{
    auto session = WQT::CreateSession();
    EXPECT_NE(session->SetThreadNum(0), 0);
    EXPECT_NE(session->SetThreadNum(-3), 0);
    EXPECT_EQ(session->SetName("Quelon"), 0);
    EXPECT_EQ(session->SetPriority(3), 0);
    EXPECT_NE(WQT::InitRuntime(nullptr), 0);
    EXPECT_NE(WQT::UninitRuntime(nullptr), 0);

    // Runtime not running: Submit refuses and the task stays waitable with an answer at once.
    std::atomic<int> ran{0};
    auto early = std::make_shared<Task>(session, [&] { ran.fetch_add(1); });
    EXPECT_NE(early->Submit(), 0);
    EXPECT_NE(early->WaitFinish(), 0);

    ASSERT_EQ(WQT::InitRuntime(session), 0);
    // The refused task may be submitted once the runtime is up.
    EXPECT_EQ(early->Submit(), 0);
    EXPECT_EQ(early->WaitFinish(), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NE(early->Submit(), 0);  // twice
    EXPECT_EQ(early->WaitFinish(), 0);
    EXPECT_EQ(ran.load(), 1);

    auto never = std::make_shared<Task>(session, [] {});
    EXPECT_NE(never->WaitFinish(), 0);

    Task onStack(session, [] {});  // not held by a shared pointer: cannot be queued safely
    EXPECT_NE(onStack.Submit(), 0);

    // A body that throws still finishes, and the runtime keeps working.
    auto thrower = std::make_shared<Task>(session, [] { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrower->Submit(), 0);
    EXPECT_EQ(thrower->WaitFinish(), 0);

    // Inside a task: waiting for itself and stopping the runtime are refused, not deadlocks.
    std::shared_ptr<Task> self;
    std::atomic<int> selfWait{0}, innerInit{0}, innerUninit{0};
    self = std::make_shared<Task>(session, [&] {
        selfWait = self->WaitFinish();
        innerInit = WQT::InitRuntime(session);
        innerUninit = WQT::UninitRuntime(session);
    });
    ASSERT_EQ(self->Submit(), 0);
    EXPECT_EQ(self->WaitFinish(), 0);
    EXPECT_NE(selfWait.load(), 0);
    EXPECT_NE(innerInit.load(), 0);
    EXPECT_NE(innerUninit.load(), 0);
    self.reset();

    auto nullFn = std::make_shared<Task>(session, std::function<void()>());
    EXPECT_EQ(nullFn->Submit(), 0);
    EXPECT_EQ(nullFn->WaitFinish(), 0);

    ASSERT_EQ(WQT::UninitRuntime(session), 0);
    auto after = std::make_shared<Task>(session, [] {});
    EXPECT_NE(after->Submit(), 0);
    EXPECT_NE(after->WaitFinish(), 0);
}

}  // namespace
