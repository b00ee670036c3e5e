// test-labels: desktop;fixed-tmp
// The application on the test desktop (scripts/with-desktop): the tray icon
// of the first instance, the second instance that steps aside, options that
// run beside it, the two ways to end it, and the permission report.
#include <signal.h>

#include <gtest/gtest.h>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

#include "platform/atspi/A11yBus.h"
#include "platform/qt/TrayIcons.h"
#include "testing/AccessibleTree.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::artifactPath;
using testing::Child;
using testing::screenshot;
using testing::visibleWindowsOf;
using testing::waitForTrayIcon;

const std::string kStarted = testing::startedLine();
const std::string kRefused = "[dorv] 已有 Dorv 实例在运行，退出\n";

class DorvOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    // The instance lock lives in $XDG_RUNTIME_DIR: one of the test's own.
    env = {{"TMPDIR", tmp.path().toStdString()},
           {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
           {"DORV_CONFIG_DIR", config.path().toStdString()}};
    // A user past the first-run wizard: its window would take the focus and
    // close the tray menu under the test's keys. No mini window: its talk
    // button has the tray icon's blue, which finds the icon by colour.
    QFile toml(QDir(config.path()).filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write("[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n");
  }
  std::unique_ptr<Child> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), testing::dorvBinary());
    return std::make_unique<Child>(args, env);
  }

  QTemporaryDir tmp, config;
  std::map<std::string, std::string> env;
};

TEST_F(DorvOnTheDesktop, FirstInstanceSecondInstanceAndSigterm) {
  auto first = start();
  ASSERT_TRUE(first->waitForStderr(kStarted, 20s)) << first->err();
  ASSERT_TRUE(waitForTrayIcon(artifactPath("tray-first-instance.png"))) << "no tray icon on the screen";

  // A second launch steps aside at once and leaves the first alone: within
  // the time a loaded machine takes to start a Qt application.
  const auto t0 = std::chrono::steady_clock::now();
  auto second = start();
  EXPECT_EQ(second->waitExit(20s), 0) << second->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(second->err(), kStarted + kRefused);

  // A self-test that shares the desktop takes the lock and is refused too.
  auto permCheck = start({"--perm-check"});
  EXPECT_EQ(permCheck->waitExit(20s), 0);
  EXPECT_NE(permCheck->err().find(kRefused), std::string::npos);

  // A lock-free option runs beside the first instance.
  auto diagnose = start({"--diagnose"});
  EXPECT_EQ(diagnose->waitExit(30s), 0) << diagnose->err();
  EXPECT_EQ(diagnose->err().find("已有 Dorv 实例"), std::string::npos) << diagnose->err();
  EXPECT_NE(diagnose->out().find("\n引擎："), std::string::npos) << diagnose->out();

  EXPECT_EQ(first->waitExit(0ms), std::nullopt) << "the first instance is unaffected";
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(15s), 0);
  EXPECT_EQ(first->err().find("仍有线程"), std::string::npos) << first->err();

  // The lock went with the process: a new launch takes it again.
  auto again = start();
  ASSERT_TRUE(again->waitForStderr(kStarted, 20s));
  EXPECT_FALSE(again->waitForStderr("已有 Dorv 实例", 1s));
  again->signal(SIGTERM);
  EXPECT_EQ(again->waitExit(15s), 0);
}

// The lock is the user's own, in $XDG_RUNTIME_DIR. One that cannot be
// opened (here a directory in its place) is no proof that no other copy
// runs: the application starts and says so.
TEST_F(DorvOnTheDesktop, TheLockIsInTheRuntimeDirectoryAndOneThatCannotBeOpenedIsReported) {
  const QString lockPath = QDir(tmp.path()).filePath(QStringLiteral("dorv.lock"));
  {
    auto app = start();
    ASSERT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();
    EXPECT_TRUE(testing::waitUntil([&] { return QFileInfo(lockPath).isFile(); }, 5000));
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitExit(15s), 0) << app->err();
  }
  ASSERT_TRUE(QFile::remove(lockPath));
  ASSERT_TRUE(QDir(tmp.path()).mkdir(QStringLiteral("dorv.lock")));
  auto app = start();
  const std::string report =
      "[dorv] 单实例锁 " + lockPath.toStdString() + " 打不开（不是普通文件），无法确认是否已有 Dorv 在运行；照常启动\n";
  ASSERT_TRUE(app->waitForStderr(report, 20s)) << app->err();
  EXPECT_TRUE(waitForTrayIcon(artifactPath("tray-lock-unopened.png"))) << "the application runs all the same";
  EXPECT_EQ(app->waitExit(0ms), std::nullopt) << app->err();
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

TEST_F(DorvOnTheDesktop, TheQuitItemOfTheTrayMenuEndsTheApplication) {
  // The models in place: the offer to download them, a modal alert a
  // moment after the launch, would take the click and the keys meant for
  // the menu.
  QFile toml(QDir(config.path()).filePath(QStringLiteral("config.toml")));
  ASSERT_TRUE(toml.open(QIODevice::Append));
  toml.write(testing::generatedModelsConfig(config.path()).toUtf8());
  toml.close();
  auto app = start();
  ASSERT_TRUE(app->waitForStderr(kStarted, 20s));
  const std::optional<QPoint> icon = waitForTrayIcon(artifactPath("tray-quit.png"));
  ASSERT_TRUE(icon);
  const int windows = visibleWindowsOf("dorv");
  Child click({"/usr/bin/xdotool", "mousemove", std::to_string(icon->x()), std::to_string(icon->y()), "click", "3"});
  ASSERT_EQ(click.waitExit(10s), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return visibleWindowsOf("dorv") > windows; }, 10000)) << "no menu";
  screenshot(artifactPath("tray-menu.png"));
  Child keys({"/usr/bin/xdotool", "key", "Up", "Return"});  // the last item: 退出 Dorv
  ASSERT_EQ(keys.waitExit(10s), 0);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
  EXPECT_EQ(app->err().find("仍有线程"), std::string::npos);
}

// An empty models directory: the first-run offer on standard output and in
// an alert, which "稍后" chosen by keyboard closes; the permission report
// follows the launch by 1.2 s as one line, while the alert is open.
TEST_F(DorvOnTheDesktop, AnEmptyModelsDirectoryOffersTheModelsAndLaterClosesTheOffer) {
  ASSERT_TRUE(QDir(config.path()).mkpath(QStringLiteral("models")));
  auto app = start();
  ASSERT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();
  const auto started = std::chrono::steady_clock::now();
  const std::string reportLine = "[dorv] 权限报告：";
  ASSERT_TRUE(app->waitForStderr(reportLine, 30s)) << app->err();
  const auto reported = std::chrono::steady_clock::now();
  // The start line comes before the core is made and the launch's timer
  // never fires early: the span is 1.2 s and the core's start (a start
  // line read late here could only shorten it).
  EXPECT_GE(reported - started, 1200ms);
  EXPECT_LT(reported - started, 15s);
  const size_t at = app->err().find(reportLine) + reportLine.size();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        return app->err().find('\n', at) != std::string::npos;
      },
      5000));
  const std::string report = app->err().substr(at, app->err().find('\n', at) - at);
  QJsonParseError parsed;
  const QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString(report), &parsed).object();
  EXPECT_EQ(parsed.error, QJsonParseError::NoError) << "the whole report on one line: " << report;
  EXPECT_EQ(r.size(), 10) << report;

  ASSERT_TRUE(app->waitForStdout("[dorv] 首次运行缺模型：[\"sense\", \"qwen3\", \"punct\", \"gtcrn\"]\n", 20s))
      << app->out() << app->err();
  // The alert, read on the accessibility bus.
  const auto alertShows = [&] {
    for (const testing::AccessibleNode& n : testing::accessibleNodes(app->pid())) {
      if (n.name == QStringLiteral("还需要下载语音模型")) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::waitUntil(alertShows, 10000)) << "no alert";
  bool sized = false;
  for (const testing::AccessibleNode& n : testing::accessibleNodes(app->pid()))
    sized = sized || n.name.contains(QStringLiteral("（约 1152MB）"));
  EXPECT_TRUE(sized);
  screenshot(artifactPath("first-run-models.png"));

  // Tab to "稍后", then Space.
  const QString later = QStringLiteral("稍后（在设置 → 引擎里下载）");
  const auto laterFocused = [&] {
    for (const testing::AccessibleNode& n : testing::accessibleNodes(app->pid())) {
      if (n.role == ATSPI_ROLE_PUSH_BUTTON && n.focused) return n.name == later;
    }
    return false;
  };
  for (int tabs = 0; tabs < 4 && !testing::waitUntil(laterFocused, 1000); ++tabs) {
    Child tab({"/usr/bin/xdotool", "key", "Tab"});
    ASSERT_EQ(tab.waitExit(10s), 0);
  }
  ASSERT_TRUE(laterFocused()) << "稍后 never got the keyboard focus";
  Child space({"/usr/bin/xdotool", "key", "space"});
  ASSERT_EQ(space.waitExit(10s), 0);
  EXPECT_TRUE(testing::waitUntil([&] { return !alertShows(); }, 10000)) << "the alert stays";

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
  EXPECT_EQ(app->out().find("MODELPROGRESS"), std::string::npos) << "nothing downloads: " << app->out();
}

// Runs `dorv --perm-report` to its end and returns its output.
std::string permissionReport(const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(testing::dorvBinary());
  argv.push_back("--perm-report");
  Child report(argv);
  std::string out;
  // The report asks the target's window through AT-SPI: keep serving.
  testing::waitUntil([&] {
    report.readAvailable();
    return report.waitExit(0ms).has_value();
  });
  EXPECT_EQ(report.waitExit(0ms), 0) << report.err();
  return report.out();
}

class PermissionReportOnTheDesktop : public testing::DesktopTest {
 protected:
  void TearDown() override { platform::atspi::setAccessibilityEnabled(true); }
};

TEST_F(PermissionReportOnTheDesktop, EverythingGrantedWithTheTargetFocused) {
  testing::TestTarget target;
  ASSERT_TRUE(target.ready());
  const std::string out = permissionReport();
  const QJsonObject r = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
  // Pretty-printed, keys in sorted order.
  ASSERT_EQ(out.rfind("{\n  \"ax_probe\" : \"ok:", 0), 0u) << out;
  size_t last = 0;
  for (const QString& key : r.keys()) {
    const size_t at = out.find("\n  \"" + key.toStdString() + "\" : ");
    ASSERT_NE(at, std::string::npos) << key.toStdString();
    EXPECT_GT(at, last) << key.toStdString();
    last = at;
  }
  EXPECT_EQ(r.size(), 10);
  const QString role = r["ax_probe"].toString().mid(3);
  EXPECT_TRUE(role == "text" || role == "entry") << out;
  const QJsonObject p = r["permissions"].toObject();
  EXPECT_EQ(p["microphone"].toString(), "已授权") << out;
  EXPECT_EQ(p["accessibility"].toString(), "已授权");
  EXPECT_EQ(p["inputMonitoring"].toString(), "已授权");
  EXPECT_EQ(r["missing"].toString(), "");
  EXPECT_EQ(r["event_tap"].toString(), "ok");
  EXPECT_EQ(r["can_post_events"].toBool(), true);

  // The desktop's accessibility switch off.
  ASSERT_TRUE(platform::atspi::setAccessibilityEnabled(false));
  const QJsonObject off = QJsonDocument::fromJson(QByteArray::fromStdString(permissionReport())).object();
  EXPECT_EQ(off["permissions"].toObject()["accessibility"].toString(), "被拒绝");
  EXPECT_EQ(off["missing"].toString(), "缺少权限：辅助功能。设置 → 诊断 里有逐项说明和跳转按钮");
  EXPECT_EQ(off["permissions"].toObject()["microphone"].toString(), "已授权");
}

// /tmp/dorv-perm.json belongs to someone else: the report shows "{}" and
// leaves it alone. Run in a private /tmp so that no real file is touched.
TEST_F(PermissionReportOnTheDesktop, AnotherUsersReportFileGivesAnEmptyObject) {
  Child probe({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"});
  if (probe.waitExit(10s) != 0) GTEST_SKIP() << "no private mount namespace here (needs root)";
  // The private /tmp would hide a build tree that lives under /tmp.
  if (QString::fromStdString(testing::dorvBinary()).startsWith(QLatin1String("/tmp/")))
    GTEST_SKIP() << "the build tree is under /tmp, which the test replaces";
  const std::string script =
      "mount -t tmpfs dorvtmp /tmp && printf 别人的 > /tmp/dorv-perm.json && chown 65534:65534 /tmp/dorv-perm.json "
      "&& \"$0\" --perm-report && cat /tmp/dorv-perm.json";
  Child report({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, testing::dorvBinary()});
  EXPECT_EQ(report.waitExit(60s), 0) << report.err();
  EXPECT_EQ(report.out(), "{}\n别人的");
}

}  // namespace
}  // namespace dorv
