#include "SharedTmpFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace dorv {

int openSharedTmpFile(const QString& path, SharedTmpOpen how) {
  const QByteArray native = QFile::encodeName(path);
  // Non-blocking: a pipe planted under the name would hold a write-only
  // open until someone read it.
  int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  flags |= how == SharedTmpOpen::append ? (O_WRONLY | O_APPEND) : O_RDWR;
  int fd;
  do {
    fd = ::open(native.constData(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  ::fchmod(fd, 0600);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (how == SharedTmpOpen::truncate && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void appendLineToSharedTmpFile(const QString& path, const QString& line) {
  const int fd = openSharedTmpFile(path, SharedTmpOpen::append);
  if (fd < 0) return;
  // One write: lines of two processes appending at once stay whole.
  const QByteArray bytes = line.toUtf8() + '\n';
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  ::close(fd);
}

}  // namespace dorv
