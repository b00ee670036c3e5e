// The single-instance lock: an exclusive, non-blocking flock on "dorv.lock"
// in the user's own runtime directory ($XDG_RUNTIME_DIR), or in the
// configuration directory where the session has none, held until the
// process ends. A lock in a directory other users share could be taken, or
// made unopenable, by any of them. The descriptor is close-on-exec, so
// children (downloads, a relaunched copy) never inherit the lock, and a
// symbolic link in the lock's place is never followed. Main thread only.
#pragma once

#include <QString>

namespace dorv {

class InstanceLock {
 public:
  enum class Outcome { held, refused, unlocked };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Like the lock itself, the descriptor lives until the process ends.
  ~InstanceLock() = default;

  // $XDG_RUNTIME_DIR/dorv.lock; without that variable, dorv.lock in the
  // configuration directory ($DORV_CONFIG_DIR, else ~/.dorv).
  static QString defaultPath();

  // Opens the file (created empty with mode 0600 when missing, its
  // directory with mode 0700) and takes the lock. `refused` when another
  // process holds it; `unlocked` when the file cannot be opened or locked,
  // which says nothing about another copy: `problem` then tells why.
  Outcome acquire(const QString& path);

  // Gives the lock up, for a relaunch that must be able to take it.
  void release();

  int fd = -1;
  // Why the last acquire() ended `unlocked`, for the user.
  QString problem;
};

}  // namespace dorv
