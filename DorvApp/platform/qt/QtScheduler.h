// The Scheduler on Qt: single-shot and repeating QTimers parented to their
// owner, and a private thread pool that is drained when the scheduler goes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <map>

#include "platform/Scheduler.h"

namespace dorv::platform {

class QtScheduler final : public QObject, public Scheduler {
 public:
  QtScheduler();
  ~QtScheduler() override;

  TimerId after(double seconds, QObject* owner, Task task) override;
  TimerId every(double seconds, QObject* owner, Task task) override;
  void cancel(TimerId id) override;
  bool isPending(TimerId id) const override;
  double now() const override;
  void background(QObject* owner, std::function<Task()> work) override;
  void waitForBackground() override { pool_.waitForDone(); }

 private:
  TimerId start(double seconds, QObject* owner, Task task, bool repeat);

  TimerId next_ = 1;
  std::map<TimerId, QPointer<QTimer>> timers_;
  QThreadPool pool_;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
};

}  // namespace dorv::platform
