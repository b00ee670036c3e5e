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

TEST_F(InstanceLockTest, ALinkOrDirectoryInItsPlaceIsNotFollowed) {
  const QString target = dir.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QFile::link(target, path()));
  InstanceLock lock;
  EXPECT_EQ(lock.acquire(path()), InstanceLock::Outcome::unlocked);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_FALSE(QFile::exists(target));  // nothing was created through the link

  QFile::remove(path());
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dorv.lock")));
  InstanceLock again;
  EXPECT_EQ(again.acquire(path()), InstanceLock::Outcome::unlocked);
}

TEST_F(InstanceLockTest, AnUnwritableDirectoryMeansNoLock) {
  InstanceLock lock;
  EXPECT_EQ(lock.acquire(dir.filePath(QStringLiteral("missing/dorv.lock"))), InstanceLock::Outcome::unlocked);
  EXPECT_EQ(lock.fd, -1);
}

TEST(InstanceLockPath, LivesInTheTemporaryDirectory) {
  QTemporaryDir dir;
  qputenv("TMPDIR", QFile::encodeName(dir.path()));
  EXPECT_EQ(InstanceLock::defaultPath(), QDir(dir.path()).canonicalPath() + QStringLiteral("/dorv.lock"));
  qputenv("TMPDIR", "/nonexistent/dorv-tmp");
  EXPECT_EQ(InstanceLock::defaultPath(), QStringLiteral("/tmp/dorv.lock"));
  qunsetenv("TMPDIR");
  EXPECT_EQ(InstanceLock::defaultPath(), QStringLiteral("/tmp/dorv.lock"));
}

}  // namespace
}  // namespace dorv
