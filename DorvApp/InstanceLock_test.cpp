#include "InstanceLock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "testing/QtTestSupport.h"

extern char** environ;

namespace dorv {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString path() const { return dir.filePath(QStringLiteral("dorv.lock")); }
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  InstanceLock first, second, third;
  ASSERT_EQ(first.acquire(path()), InstanceLock::Outcome::held);
  EXPECT_GE(first.fd, 0);
  // flock belongs to the open file: a second open in this process conflicts
  // as a second instance would.
  EXPECT_EQ(second.acquire(path()), InstanceLock::Outcome::refused);
  first.release();
  EXPECT_EQ(third.acquire(path()), InstanceLock::Outcome::held);
}

TEST_F(InstanceLockTest, OwnerOnlyAndCloseOnExec) {
  const mode_t old = ::umask(0);
  InstanceLock lock;
  const auto outcome = lock.acquire(path());
  ::umask(old);
  ASSERT_EQ(outcome, InstanceLock::Outcome::held);
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(::fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(InstanceLockTest, AChildProcessDoesNotInheritTheLock) {
  InstanceLock lock;
  ASSERT_EQ(lock.acquire(path()), InstanceLock::Outcome::held);
  // A long-lived child (a download, a relaunched copy) started while we hold it.
  char sleep[] = "/bin/sleep", secs[] = "60";
  char* args[] = {sleep, secs, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, args[0], nullptr, nullptr, args, environ), 0);
  lock.release();
  InstanceLock next;
  EXPECT_EQ(next.acquire(path()), InstanceLock::Outcome::held);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Nothing here says whether another copy runs: the outcome is `unlocked`
// with the reason, never `refused`.
TEST_F(InstanceLockTest, ALinkOrDirectoryInItsPlaceIsNotFollowedAndSaysWhy) {
  const QString target = dir.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QFile::link(target, path()));
  InstanceLock lock;
  EXPECT_EQ(lock.acquire(path()), InstanceLock::Outcome::unlocked);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_EQ(lock.problem, "是一个符号链接");
  EXPECT_FALSE(QFile::exists(target));  // nothing was created through the link

  QFile::remove(path());
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dorv.lock")));
  InstanceLock again;
  EXPECT_EQ(again.acquire(path()), InstanceLock::Outcome::unlocked);
  EXPECT_EQ(again.problem, "不是普通文件");
}

TEST_F(InstanceLockTest, AMissingDirectoryIsMadeForTheOwnerOnly) {
  const QString inMissing = dir.filePath(QStringLiteral("config/dorv.lock"));
  InstanceLock lock;
  ASSERT_EQ(lock.acquire(inMissing), InstanceLock::Outcome::held) << lock.problem.toStdString();
  EXPECT_TRUE(lock.problem.isEmpty());
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("config"))).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where the directory should be: no lock, and why.
  QFile blocker(dir.filePath(QStringLiteral("file")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  InstanceLock none;
  EXPECT_EQ(none.acquire(dir.filePath(QStringLiteral("file/dorv.lock"))), InstanceLock::Outcome::unlocked);
  EXPECT_EQ(none.fd, -1);
  EXPECT_FALSE(none.problem.isEmpty());
}

// Each user has a lock of their own: the session's runtime directory, else
// the configuration directory, never a directory all users share.
TEST(InstanceLockPath, LivesInTheUsersOwnDirectory) {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR"), config = qgetenv("DORV_CONFIG_DIR"), home = qgetenv("HOME");
  qputenv("HOME", "/home/someone");
  qputenv("XDG_RUNTIME_DIR", "/run/user/1000");
  qputenv("DORV_CONFIG_DIR", "/srv/dorv-config");
  EXPECT_EQ(InstanceLock::defaultPath(), QStringLiteral("/run/user/1000/dorv.lock"));
  qunsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(InstanceLock::defaultPath(), QStringLiteral("/srv/dorv-config/dorv.lock"));
  qputenv("XDG_RUNTIME_DIR", "");
  qunsetenv("DORV_CONFIG_DIR");
  EXPECT_EQ(InstanceLock::defaultPath(), QStringLiteral("/home/someone/.dorv/dorv.lock"));
  runtime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", runtime);
  config.isNull() ? qunsetenv("DORV_CONFIG_DIR") : qputenv("DORV_CONFIG_DIR", config);
  qputenv("HOME", home);
}

}  // namespace
}  // namespace dorv
