/*
 * Checks the virtual clock by advancing it in known steps and comparing what ran, at which time,
 * and how many timers remain. The cases cover ordering, tasks that schedule tasks, timers that end
 * early and the two halves of background work.
 */
#include "platform/fake/FakeScheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

TEST(FakeScheduler, RunsDueTasksInTimeOrderAsTheClockAdvances) {
  FakeScheduler s;
  std::vector<std::string> ran;
  // Records the clock as well: inside a task `now()` is the task's due time.
  s.after(0.5, nullptr, [&] { ran.push_back("b@" + std::to_string(s.now())); });
  s.after(0.2, nullptr, [&] { ran.push_back("a"); });
  s.after(0.5, nullptr, [&] { ran.push_back("c"); });  // ties keep their order
  s.advance(0.1);
  EXPECT_TRUE(ran.empty());
  s.advance(0.4);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b@0.500000", "c"}));
  EXPECT_DOUBLE_EQ(s.now(), 0.5);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(FakeScheduler, TasksScheduledOnTheWayRunWhenTheyFallDue) {
  FakeScheduler s;
  std::vector<double> at;
  // Runs at 1 and schedules for 1.5 and 6. The advance ends at 2, so the first of these runs in
  // the same call and the second stays pending.
  s.after(1, nullptr, [&] {
    at.push_back(s.now());
    s.after(0.5, nullptr, [&] { at.push_back(s.now()); });
    s.after(5, nullptr, [&] { at.push_back(s.now()); });
  });
  s.advance(2);
  EXPECT_EQ(at, (std::vector<double>{1, 1.5}));
  EXPECT_EQ(s.pending(), 1u);
}

TEST(FakeScheduler, CancelRepeatAndGoneOwners) {
  testing::ensureApp();
  FakeScheduler s;
  int repeats = 0, cancelled = 0, orphaned = 0;
  Scheduler::TimerId every = 0;
  // The task needs its own id to cancel itself, so `every` is declared first and captured by
  // reference; it is filled in before the clock moves.
  every = s.every(1, nullptr, [&] {
    if (++repeats == 3) s.cancel(every);
  });
  const auto id = s.after(1, nullptr, [&] { ++cancelled; });
  EXPECT_TRUE(s.isPending(id));
  s.cancel(id);
  EXPECT_FALSE(s.isPending(id));
  auto owner = std::make_unique<QObject>();
  s.after(1, owner.get(), [&] { ++orphaned; });
  // The timer is still in the map after this. It is dropped without running when it falls due.
  owner.reset();
  s.advance(10);
  EXPECT_EQ(repeats, 3);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(orphaned, 0);
}

TEST(FakeScheduler, BackgroundContinuationComesOnTheNextTurn) {
  FakeScheduler s;
  int worked = 0, continued = 0;
  s.background(nullptr, [&] {
    ++worked;
    return [&] { ++continued; };
  });
  EXPECT_EQ(worked, 1);
  EXPECT_EQ(continued, 0);
  s.advance(0);
  EXPECT_EQ(continued, 1);
}

}  // namespace
}  // namespace dorv::platform
