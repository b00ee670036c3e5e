#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace dorv {

QString InstanceLock::defaultPath() {
  // Qt answers "" for a $TMPDIR that does not exist.
  QString dir = QDir::tempPath();
  if (dir.isEmpty()) dir = QStringLiteral("/tmp");
  return dir + QStringLiteral("/dorv.lock");
}

InstanceLock::Outcome InstanceLock::acquire(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::unlocked;
  // Something other than a plain file in the lock's place is not ours to lock.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    release();
    return Outcome::unlocked;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Outcome::held : Outcome::refused;
}

void InstanceLock::release() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace dorv
