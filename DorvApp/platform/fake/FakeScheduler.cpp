/*
 * Keeps one-shot and repeating timers in one map and runs them from `advance()`, which picks the
 * earliest due timer again after each task. Tasks can therefore add or cancel timers while the
 * clock moves. `background()` feeds its continuation into the same map with a delay of 0, so it
 * waits for the next `advance()`, even `advance(0)`.
 */
#include "platform/fake/FakeScheduler.h"

#include <algorithm>

namespace dorv::platform {

Scheduler::TimerId FakeScheduler::after(double seconds, QObject* owner, Task task) {
  return add(seconds, owner, std::move(task), false);
}

Scheduler::TimerId FakeScheduler::every(double seconds, QObject* owner, Task task) {
  return add(seconds, owner, std::move(task), true);
}

Scheduler::TimerId FakeScheduler::add(double seconds, QObject* owner, Task task, bool repeat) {
  const TimerId id = next_++;
  // A negative delay counts as 0, so a timer is never due before the current time.
  seconds = std::max(0.0, seconds);
  timers_[id] = Timer{now_ + seconds, repeat ? seconds : 0.0, owner != nullptr, owner, std::move(task)};
  return id;
}

void FakeScheduler::cancel(TimerId id) { timers_.erase(id); }

bool FakeScheduler::isPending(TimerId id) const { return timers_.count(id) != 0; }

void FakeScheduler::background(QObject* owner, std::function<Task()> work) {
  Task then = work();
  if (then) after(0, owner, std::move(then));
}

void FakeScheduler::advance(double seconds) {
  const double end = now_ + std::max(0.0, seconds);
  for (;;) {
    // The earliest due timer; ids break ties, so equal times keep their order.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= end && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    Timer& t = next->second;
    now_ = std::max(now_, t.due);
    // `hasOwner` tells an owner that has died from a timer that never had one.
    if (t.hasOwner && !t.owner) {
      timers_.erase(next);
      continue;
    }
    // Copied because the timer may be erased below, or cancelled by the task itself, while the
    // task runs.
    Task task = t.task;
    if (t.interval > 0) {
      // Counted from the due time and set before the task runs, so the task can cancel its own
      // repeat.
      t.due += t.interval;
    } else {
      timers_.erase(next);
    }
    task();
  }
  now_ = end;
}

}  // namespace dorv::platform
