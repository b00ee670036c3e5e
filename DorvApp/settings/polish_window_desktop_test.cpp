// test-labels: desktop
// The dorv executable's polish tab on the test desktop, with the real core
// in a scratch configuration directory, driven with real keys and clicks:
// a new profile named and bound to a slot reaches profiles.toml with
// Ctrl+S and its slot switches to it at once; a slot without a modifier is
// saved and reported in the tray menu's detail line. Widgets are found
// through AT-SPI; pictures go to the build tree's artifacts/.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testing/AccessibleTree.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::AccessibleNode;
using testing::Child;
using testing::waitUntil;
using testing::xdotool;

class PolishWindowOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tmp.isValid() && config.isValid());
  }
  void TearDown() override {
    if (app) {
      app->signal(SIGTERM);
      app->waitExit(10s);
    }
  }

  QString profilesToml() {
    QFile f(QDir(config.path()).filePath(QStringLiteral("profiles.toml")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // The object on the screen named `name` that is not a caption.
  std::optional<AccessibleNode> find(const QString& name) {
    for (const AccessibleNode& n : testing::accessibleNodes(app->pid())) {
      if (n.name == name && n.role != ATSPI_ROLE_LABEL && !n.extents.isEmpty()) return n;
    }
    return std::nullopt;
  }
  // Clicks it once its place has settled (a scroll or a relayout moves it
  // for as long as a loaded machine takes to repaint).
  bool click(const QString& name) {
    std::optional<AccessibleNode> n;
    waitUntil([&] { return (n = find(name)).has_value(); }, 20000);
    for (int i = 0; n && i < 50; ++i) {
      testing::pump(200);
      const std::optional<AccessibleNode> again = find(name);
      if (again && again->extents == n->extents) break;
      n = again;
    }
    if (!n) return false;
    const QPoint c = n->extents.center();
    xdotool({"mousemove", std::to_string(c.x()), std::to_string(c.y()), "click", "1"});
    testing::pump(300);
    return true;
  }
  void typeOver(const std::string& text) {
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "40", text});
  }

  QTemporaryDir tmp, config;
  std::unique_ptr<Child> app;
};

TEST_F(PolishWindowOnTheDesktop, ANewProfileIsSavedWithCtrlSAndItsSlotRegisters) {
  QFile toml(QDir(config.path()).filePath(QStringLiteral("config.toml")));
  ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
  toml.write(testing::generatedModelsConfig(config.path()).toUtf8() +
             "[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n");
  toml.close();
  app = std::make_unique<Child>(std::vector<std::string>{testing::dorvBinary(), "--show-settings=polish"},
                                std::map<std::string, std::string>{{"TMPDIR", tmp.path().toStdString()},
                                                                   {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
                                                                   {"DORV_CONFIG_DIR", config.path().toStdString()},
                                                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
  ASSERT_TRUE(app->waitForStderr(testing::startedLine(), 20s)) << app->err();

  // 新建一档 leaves the new row's name selected for typing.
  ASSERT_TRUE(click(QStringLiteral("新建一档"))) << app->err();
  ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("名称")).has_value(); }, 10000));
  testing::pump(500);
  xdotool({"type", "--delay", "40", "Report"});
  ASSERT_TRUE(click(QStringLiteral("快捷键")));
  typeOver("CTRL+ALT+4");
  testing::screenshot(testing::artifactPath("settings-polish-new-profile.png"));
  xdotool({"key", "--clearmodifiers", "ctrl+s"});
  ASSERT_TRUE(waitUntil(
      [&] {
        const QString t = profilesToml();
        return t.contains(QStringLiteral("name = \"Report\"")) && t.contains(QStringLiteral("slot = \"CTRL+ALT+4\""));
      },
      10000))
      << profilesToml().toStdString() << app->err();

  // The slot was registered by the save: pressing it makes Report active.
  xdotool({"key", "ctrl+alt+4"});
  EXPECT_TRUE(waitUntil([&] { return profilesToml().contains(QStringLiteral("active = \"Report\"")); }, 10000))
      << profilesToml().toStdString() << app->err();

  // A key without a modifier is stored, and skipped with a word in the
  // tray menu's detail line.
  ASSERT_TRUE(click(QStringLiteral("快捷键")));
  typeOver("F5");
  xdotool({"key", "--clearmodifiers", "ctrl+s"});
  EXPECT_TRUE(waitUntil([&] { return profilesToml().contains(QStringLiteral("slot = \"F5\"")); }, 10000))
      << profilesToml().toStdString();
  const std::string line = "「Report」的槽位 F5 不是带修饰键的组合，已跳过";
  EXPECT_TRUE(app->waitForStderr("[dorv] " + line + "\n", 10s)) << app->err();
  // The tray sits along the screen's bottom edge; the window's icon and
  // check marks above it share its blue.
  const QImage screen = testing::screenshot(testing::artifactPath("settings-polish-tray.png"));
  const QRect strip(0, screen.height() - 40, screen.width(), 40);
  const std::optional<QPoint> icon = testing::findIcon(screen.copy(strip), 10);
  ASSERT_TRUE(icon);
  xdotool({"mousemove", std::to_string(icon->x()), std::to_string(strip.top() + icon->y()), "click", "3"});
  testing::pump(1500);
  testing::screenshot(testing::artifactPath("settings-polish-slot-detail.png"));
  xdotool({"key", "Escape"});
}

}  // namespace
}  // namespace dorv
