// Timers and background work. Every delayed task runs on the main thread and
// does nothing once its owner object is gone; background work runs on a pool
// and its continuation comes back to the main thread the same way. The real
// scheduler uses Qt timers and a thread pool; the fake is a virtual clock.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>

namespace dorv::platform {

class Scheduler {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;  // 0 is never a timer

  virtual ~Scheduler() = default;

  // Runs `task` once after `seconds`, unless cancelled or `owner` (may be
  // null) was destroyed in the meantime.
  virtual TimerId after(double seconds, QObject* owner, Task task) = 0;
  // Runs `task` every `seconds` until cancelled or `owner` is gone.
  virtual TimerId every(double seconds, QObject* owner, Task task) = 0;
  // Stops a timer; unknown or finished ids are ignored.
  virtual void cancel(TimerId id) = 0;
  virtual bool isPending(TimerId id) const = 0;

  // Monotonic seconds.
  virtual double now() const = 0;

  // Runs `work` off the main thread; the task it returns (may be empty) runs
  // on the main thread afterwards unless `owner` is gone.
  virtual void background(QObject* owner, std::function<Task()> work) = 0;
  // Returns once no background work runs; continuations not yet run are
  // dropped later with the scheduler.
  virtual void waitForBackground() = 0;
};

}  // namespace dorv::platform
