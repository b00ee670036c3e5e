// test-labels: desktop
// The application on the test desktop (scripts/with-desktop): the tray icon
// of the first instance, the second instance that steps aside, options that
// run beside it, and the two ways to end it.
#include <signal.h>

#include <gtest/gtest.h>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

#include "platform/qt/TrayIcons.h"
#include "testing/Child.h"
#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

const std::string kStarted = "[dorv] Dorv 启动，core ABI v1.14\n";
const std::string kRefused = "[dorv] 已有 Dorv 实例在运行，退出\n";

std::string artifactPath(const std::string& name) {
  const QString dir = qEnvironmentVariable("DORV_TEST_BIN") + QStringLiteral("/artifacts");
  QDir().mkpath(dir);
  return (dir + QLatin1Char('/')).toStdString() + name;
}

QImage screenshot(const std::string& path) {
  Child shot({"/usr/bin/import", "-window", "root", path});
  if (shot.waitExit(30s) != 0) return {};
  return QImage(QString::fromStdString(path));
}

// Pixels of the tray icon's colour; their centre, or none below `enough`.
std::optional<QPoint> findIcon(const QImage& image, int enough = 30) {
  const QColor blue = platform::kDorvBlue;
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - blue.red()) + std::abs(c.green() - blue.green()) + std::abs(c.blue() - blue.blue()) < 24) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  if (n < enough) return std::nullopt;
  return QPoint(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

// Polls screenshots until the icon shows; keeps the last one as an artefact.
std::optional<QPoint> waitForTrayIcon(const std::string& artifact) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto at = findIcon(screenshot(artifact))) return at;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

int visibleWindowsOf(const char* cls) {
  Child search({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", cls});
  if (!search.waitExit(10s)) return -1;
  return static_cast<int>(std::count(search.out().begin(), search.out().end(), '\n'));
}

class DorvOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
      GTEST_SKIP() << "needs the test desktop: run inside scripts/with-desktop";
    testing::ensureApp(true);
    env = {{"TMPDIR", tmp.path().toStdString()}, {"DORV_CONFIG_DIR", config.path().toStdString()}};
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

  // A second launch steps aside at once and leaves the first alone.
  const auto t0 = std::chrono::steady_clock::now();
  auto second = start();
  EXPECT_EQ(second->waitExit(2s), 0) << second->err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(second->err(), kStarted + kRefused);

  // A self-test that shares the desktop takes the lock and is refused too.
  auto permCheck = start({"--perm-check"});
  EXPECT_EQ(permCheck->waitExit(2s), 0);
  EXPECT_NE(permCheck->err().find(kRefused), std::string::npos);

  // A lock-free option runs beside the first instance.
  auto diagnose = start({"--diagnose"});
  ASSERT_TRUE(diagnose->waitForStderr(kStarted, 20s));
  EXPECT_FALSE(diagnose->waitForStderr("已有 Dorv 实例", 2s));
  EXPECT_EQ(diagnose->waitExit(0ms), std::nullopt) << diagnose->err();
  diagnose->signal(SIGTERM);
  EXPECT_EQ(diagnose->waitExit(15s), 0);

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

TEST_F(DorvOnTheDesktop, TheQuitItemOfTheTrayMenuEndsTheApplication) {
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

}  // namespace
}  // namespace dorv
