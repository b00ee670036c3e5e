/*
 * Runs tasks from QTimers, and work on a private pool whose result is queued back to the
 * scheduler's own thread. after() and every() share start(), which files each timer under an id
 * for cancel() and isPending() to find. The map holds guarded pointers, since an owner may delete
 * its timer first.
 */
#include "platform/qt/QtScheduler.h"

#include <QMetaObject>
#include <cmath>
#include <optional>

namespace dorv::platform {

QtScheduler::QtScheduler() = default;

QtScheduler::~QtScheduler() {
  // Work still running would post back to a scheduler that is gone.
  pool_.waitForDone();
  for (auto& [id, timer] : timers_) delete timer.data();
}

Scheduler::TimerId QtScheduler::after(double seconds, QObject* owner, Task task) {
  return start(seconds, owner, std::move(task), false);
}

Scheduler::TimerId QtScheduler::every(double seconds, QObject* owner, Task task) {
  return start(seconds, owner, std::move(task), true);
}

Scheduler::TimerId QtScheduler::start(double seconds, QObject* owner, Task task, bool repeat) {
  const TimerId id = next_++;
  // Parented to the owner: the timer dies with it and never fires after.
  auto* timer = new QTimer(owner ? owner : this);
  timer->setSingleShot(!repeat);
  timer->setTimerType(Qt::PreciseTimer);
  // Negative delays count as 0; 0.0126 s rounds to 13 ms.
  timer->setInterval(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000)));
  connect(timer, &QTimer::timeout, this, [this, id, repeat, timer, task = std::move(task)] {
    // A one-shot leaves the map before its task runs, so isPending() is already false inside the
    // task.
    if (!repeat) {
      timers_.erase(id);
      timer->deleteLater();
    }
    task();
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

void QtScheduler::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (QTimer* t = it->second.data()) {
    t->stop();
    // Deferred, because a repeating task may cancel its own timer while this timer's signal is
    // still being delivered.
    t->deleteLater();
  }
  timers_.erase(it);
}

bool QtScheduler::isPending(TimerId id) const {
  auto it = timers_.find(id);
  return it != timers_.end() && it->second && it->second->isActive();
}

double QtScheduler::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void QtScheduler::background(QObject* owner, std::function<Task()> work) {
  // The guard is made and read on the main thread only.
  std::optional<QPointer<QObject>> guard;
  if (owner) guard = QPointer<QObject>(owner);
  pool_.start([this, guard, work = std::move(work)] {
    Task then = work();
    if (!then) return;
    QMetaObject::invokeMethod(
        this,
        [guard, then = std::move(then)] {
          // Without an owner the task runs; only an owner that was given and has died drops it.
          if (guard && !*guard) return;
          then();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace dorv::platform
