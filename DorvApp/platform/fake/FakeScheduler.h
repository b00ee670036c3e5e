// The Scheduler on a virtual clock: nothing runs until a test advances the
// clock, and then every task falls due in time order (ties in the order they
// were scheduled). Background work runs at once on the calling thread; its
// continuation becomes due at the current time, as a queued call would.
#pragma once

#include <QPointer>
#include <map>
#include <optional>

#include "platform/Scheduler.h"

namespace dorv::platform {

class FakeScheduler final : public Scheduler {
 public:
  TimerId after(double seconds, QObject* owner, Task task) override;
  TimerId every(double seconds, QObject* owner, Task task) override;
  void cancel(TimerId id) override;
  bool isPending(TimerId id) const override;
  double now() const override { return now_; }
  void background(QObject* owner, std::function<Task()> work) override;
  void waitForBackground() override {}

  // Moves the clock forward, running every task that falls due on the way,
  // including tasks scheduled by those tasks.
  void advance(double seconds);
  // Number of timers still waiting.
  size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    double due;
    double interval;  // 0 for a one-shot (a repeat of 0 s runs once)
    bool hasOwner;
    QPointer<QObject> owner;
    Task task;
  };
  TimerId add(double seconds, QObject* owner, Task task, bool repeat);

  double now_ = 0;
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
};

}  // namespace dorv::platform
