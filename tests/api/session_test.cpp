// The process-wide framework session and the task helpers of the adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "framework/wqt_session.h"

namespace {

TEST(Session, OneSessionForTheProcess)
{
    std::shared_ptr<WQT::ISession> &first = GetMySession();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(&GetMySession(), &first);
    EXPECT_EQ(GetMySession().get(), first.get());
}

TEST(Session, TasksRunAfterInitAndCanSubmitAndWaitFromInside)
{
    ASSERT_EQ(quelon::InitWQTSession("Quelon"), 0);
    std::atomic<int> ran{0};
    std::vector<quelon::WqtTaskPtr> tasks;
    for (int i = 0; i < 8; ++i) {
        tasks.push_back(quelon::SubmitWqtTask("outer", [&ran] {
            // A task that hands work on to another and waits for it, as the face chain does.
            quelon::WqtTaskPtr inner = quelon::SubmitWqtTask("inner", [&ran] { ran.fetch_add(1); });
            quelon::WaitWqtTask(inner);
            ran.fetch_add(1);
        }));
        ASSERT_NE(tasks.back(), nullptr);
    }
    for (auto &t : tasks) quelon::WaitWqtTask(t);
    EXPECT_EQ(ran.load(), 16);
    quelon::WaitWqtTask(nullptr);  // no task: returns at once
    EXPECT_EQ(quelon::MakeWqtTask(nullptr), nullptr);
    quelon::UninitWQTSession();
}

// What a task's function holds is released when the run ends, before its waiter returns: the framework may
// keep the task object itself longer (a worker drops its reference after the finish), and a face task holds the
// slot's core, which must not be released after the handle that owns its allocator table is gone.
TEST(Session, TaskReleasesWhatItHoldsWhenItsRunEnds)
{
    ASSERT_EQ(quelon::InitWQTSession("Quelon"), 0);
    auto held = std::make_shared<int>(7);
    std::atomic<int> seen{0};
    quelon::WqtTaskPtr task = quelon::MakeWqtTask([held, &seen] { seen.store(*held); });
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(held.use_count(), 2);
    ASSERT_EQ(task->Submit(), 0);
    quelon::WaitWqtTask(task);
    EXPECT_EQ(seen.load(), 7);
    EXPECT_EQ(held.use_count(), 1) << "the task still holds its captures";
    quelon::UninitWQTSession();
}

}  // namespace
