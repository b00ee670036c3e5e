// The single-instance lock: an exclusive, non-blocking flock on "dorv.lock"
// in the temporary directory, held until the process ends. The descriptor is
// close-on-exec, so children (downloads, a relaunched copy) never inherit
// the lock, and a symbolic link in the lock's place is never followed.
// Main thread only.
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

  // The temporary directory followed by "dorv.lock".
  static QString defaultPath();

  // Opens the file (created empty with mode 0600 when missing) and takes the
  // lock. `unlocked` when the file cannot be opened (the launch then goes on
  // without the guarantee), `refused` when another process holds it.
  Outcome acquire(const QString& path);

  // Gives the lock up, for a relaunch that must be able to take it.
  void release();

  int fd = -1;
};

}  // namespace dorv
