/*
 * Picks the lock file's path and turns the results of open, fstat and flock into one of three
 * outcomes, with a user-readable reason for `unlocked`. After `held` the open descriptor in fd is
 * the lock, so it must stay open until release() closes it.
 */
#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace dorv {
namespace {

QString reasonOf(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return QStringLiteral("没有权限");
    // ELOOP is what open() gives for a link at the last path component under O_NOFOLLOW.
    case ELOOP:
      return QStringLiteral("是一个符号链接");
    case ENOENT:
      return QStringLiteral("所在目录不存在");
    case EISDIR:
      return QStringLiteral("不是普通文件");
    default:
      return QString::fromLocal8Bit(std::strerror(error));
  }
}

}  // namespace

QString InstanceLock::defaultPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QDir(runtime).filePath(QStringLiteral("dorv.lock"));
  const QString config = qEnvironmentVariable("DORV_CONFIG_DIR");
  const QString dir = config.isEmpty() ? QDir::homePath() + QStringLiteral("/.dorv") : config;
  return QDir(dir).filePath(QStringLiteral("dorv.lock"));
}

InstanceLock::Outcome InstanceLock::acquire(const QString& path) {
  problem.clear();
  // The configuration directory does not exist before the first launch.
  const QString dir = QFileInfo(path).absolutePath();
  // Makes one level only and ignores the result: if a parent is missing too, the open below fails
  // with ENOENT and its reason is what the user gets.
  if (!QFileInfo::exists(dir)) ::mkdir(QFile::encodeName(dir).constData(), 0700);
  const QByteArray native = QFile::encodeName(path);
  fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    problem = reasonOf(errno);
    return Outcome::unlocked;
  }
  // Something other than a plain file in the lock's place is not ours to lock.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    release();
    problem = reasonOf(EISDIR);
    return Outcome::unlocked;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Outcome::held;
  if (errno == EWOULDBLOCK) return Outcome::refused;
  problem = reasonOf(errno);
  // Comes after reasonOf() has been given errno, which close() may overwrite.
  release();
  return Outcome::unlocked;
}

void InstanceLock::release() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace dorv
