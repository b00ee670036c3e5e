// test-labels: desktop;fixed-tmp
// The report modes that need the desktop, run as the executable on the test
// desktop (scripts/with-desktop): the grants checked and asked for, one
// pass through sleep and wake, and the start-up baseline, with the lines
// they leave in the test log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <regex>

#include "selftest/SelfTestHarness.h"
#include "testing/Child.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/ModeRun.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

using Outcome = testing::ModeOutcome;

class MaintenanceModes : public testing::ModeRunTest {
 protected:
  void SetUp() override {
    ModeRunTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    writeFile(QStringLiteral("config.toml"), testing::kSetUpDone);
  }
  // The test log's last line; it must be this user's file, owner-only.
  static std::string lastLogLine() {
    const QByteArray path(selftest::kTestLogPath);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link there fails the regular-file check below
    // instead of being followed to its target.
    if (::lstat(path.constData(), &st) != 0) return "<no log>";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile log(QString::fromUtf8(path));
    if (!log.open(QIODevice::ReadOnly)) return "<unreadable>";
    QList<QByteArray> lines = log.readAll().split('\n');
    // A log that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". Dropping it leaves the last real line at the back.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines.isEmpty() ? "" : lines.back().toStdString();
  }
};

TEST_F(MaintenanceModes, PermissionCheckEverythingGranted) {
  const Outcome r = run({"--perm-check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✅ 麦克风：已授权（桌面的声音设置 → 输入设备）\n"
            "✅ 辅助功能：已授权（桌面的辅助功能开关（AT-SPI）：核对上屏和选区改写要用）\n"
            "✅ 输入监控：已授权（单键热键（监听键盘））\n"
            "  （辅助功能/输入监控改动后需要重启 Dorv 才生效）\n");
  EXPECT_EQ(lastLogLine(), "PERMCHECK 完");
}

TEST_F(MaintenanceModes, PermissionCheckWithoutASoundServer) {
  // The sound server is pointed at a socket that does not exist, so the microphone alone should
  // turn up as not granted. The exit status stays 0, because a missing grant is a finding and not
  // a failure of the mode.
  const Outcome r = run({"--perm-check"}, {{"PULSE_SERVER", "unix:/nonexistent/dorv-no-pulse"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 is a prefix test: it can match only at the very start of the output.
  EXPECT_EQ(r.out.rfind("❌ 麦克风：未授权（桌面的声音设置 → 输入设备）\n✅ 辅助功能：已授权", 0), 0u) << r.out;
  EXPECT_EQ(lastLogLine(), "PERMCHECK 完");
}

TEST_F(MaintenanceModes, AskingForThePermissionsReportsTheirStates) {
  const Outcome r = run({"--ask-permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = "PERMCHECK 麦克风=已授权 辅助功能=已授权 输入监控=已授权";
  EXPECT_EQ(r.out, line + "\n");
  // Stdout and log must carry the same line, the log's without anything appended after it.
  EXPECT_EQ(lastLogLine(), line);
}

TEST_F(MaintenanceModes, SleepAndWakeOnce) {
  const Outcome r = run({"--sleep-test"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line = "SLEEPTEST OK 睡眠收尾=已取消 唤醒重挂=true 原因=";
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(lastLogLine(), line);
}

TEST_F(MaintenanceModes, TheStartUpBaseline) {
  const Outcome r = run({"--baseline"}, {{"DORV_ENGINE", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // regex_match has to cover the whole output, newline included, so an extra line would fail it.
  // ASSERT stops the test here, because the numbers below are read from the groups of a successful
  // match.
  ASSERT_TRUE(
      std::regex_match(r.out, m, std::regex("BASELINE 冷启动=(\\d+)ms RSS=(\\d+)MB 模型=sense 屏幕=(\\d+)x(\\d+)\n")))
      << r.out;
  EXPECT_GT(std::stol(m[1]), 0);
  // Time and memory differ from run to run, so they are only held to plausible bounds; the start
  // must stay under a minute.
  EXPECT_LT(std::stol(m[1]), 60000);
  EXPECT_GT(std::stol(m[2]), 0);
  EXPECT_GT(std::stol(m[3]), 0);
  EXPECT_GT(std::stol(m[4]), 0);
}

}  // namespace
}  // namespace dorv
