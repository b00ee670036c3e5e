/*
 * Checks the scheduler under a running event loop: order and thread of one-shots, timers that are
 * cancelled or lose their owner, and background work with its continuation. The callbacks set
 * local flags and counters that waitUntil() polls. Where a callback has to stay silent, a later
 * sentinel timer marks the moment by which it would have run.
 */
#include "platform/qt/QtScheduler.h"

#include <gtest/gtest.h>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

using testing::ensureApp;
using testing::waitUntil;

class QtSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApp(); }
  QtScheduler s;
};

TEST_F(QtSchedulerTest, OneShotsFireOnTheMainThreadInOrder) {
  std::vector<int> order;
  bool onMain = true;
  // The longer delay is set first, so the expected order comes from the delays and not from the
  // order of the calls.
  s.after(0.06, nullptr, [&] { order.push_back(2); });
  s.after(0.01, nullptr, [&] {
    onMain = onMain && QThread::currentThread() == qApp->thread();
    order.push_back(1);
  });
  const double start = s.now();
  ASSERT_TRUE(waitUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(onMain);
  EXPECT_GE(s.now() - start, 0.05);
}

TEST_F(QtSchedulerTest, CancelledAndOrphanedTimersNeverRun) {
  int cancelled = 0, orphaned = 0, repeats = 0;
  bool sentinel = false;
  const auto id = s.after(0.02, nullptr, [&] { ++cancelled; });
  EXPECT_TRUE(s.isPending(id));
  s.cancel(id);
  EXPECT_FALSE(s.isPending(id));
  auto owner = std::make_unique<QObject>();
  s.after(0.02, owner.get(), [&] { ++orphaned; });
  owner.reset();
  Scheduler::TimerId every = 0;
  every = s.every(0.01, nullptr, [&] {
    // The third tick cancels its own timer; at 10 ms a tick, the 150 ms sentinel leaves time for
    // extra ticks to show.
    if (++repeats == 3) s.cancel(every);
  });
  s.after(0.15, nullptr, [&] { sentinel = true; });
  ASSERT_TRUE(waitUntil([&] { return sentinel; }));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(orphaned, 0);
  EXPECT_EQ(repeats, 3);
}

TEST_F(QtSchedulerTest, BackgroundWorkRunsOffTheMainThreadAndReturnsToIt) {
  // Starts as true so that work which never ran would fail the check below.
  std::atomic<bool> workOnMain{true};
  bool thenOnMain = false, skipped = true;
  int done = 0;
  s.background(nullptr, [&] {
    workOnMain = QThread::currentThread() == qApp->thread();
    return [&] {
      thenOnMain = QThread::currentThread() == qApp->thread();
      ++done;
    };
  });
  auto owner = std::make_unique<QObject>();
  std::atomic<bool> release{false}, finished{false};
  s.background(owner.get(), [&] {
    while (!release) QThread::msleep(1);
    finished = true;
    return [&] { skipped = false; };
  });
  // The owner dies while the work is still held in its loop, so the continuation meets a cleared
  // guard.
  owner.reset();
  release = true;
  ASSERT_TRUE(waitUntil([&] { return done == 1; }));
  EXPECT_FALSE(workOnMain);
  EXPECT_TRUE(thenOnMain);
  // The second continuation is posted right after its work, for an owner
  // that is gone; a timer set after that has long passed it in the queue.
  ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
  bool sentinel = false;
  s.after(0.05, nullptr, [&] { sentinel = true; });
  ASSERT_TRUE(waitUntil([&] { return sentinel; }));
  EXPECT_TRUE(skipped);
}

}  // namespace
}  // namespace dorv::platform
