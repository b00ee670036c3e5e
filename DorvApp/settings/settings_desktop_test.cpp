// test-labels: desktop
// The settings window of the application on the test desktop
// (scripts/with-desktop), with the real core and a scratch configuration:
// the tab --show-settings= names, the window from the tray and the keyboard
// handed back when it closes, a push-to-talk key recorded from real X keys,
// and the general tab's controls landing in config.toml.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
using testing::AccessibleNode;
using testing::artifactPath;
using testing::Child;
using testing::screenshot;
using testing::xdotool;

// xdotool ends its output with a newline. Cutting the tail lets window ids be compared as strings,
// and lets an empty result mean that no window matched: "123\n" becomes "123", "\n" becomes "".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A test may replace the configuration, then calls start() and waits with shownOn() or another
// stderr line before it looks for widgets. The lookups read the process id through `app`, so they
// need start() to have run.
class SettingsOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip raised in the base class returns from that function alone, so it has to be checked
    // here before any more setting up.
    if (IsSkipped()) return;
    QDir().mkpath(home.path());
    // The instance lock lives in $XDG_RUNTIME_DIR and the autostart entry in
    // $XDG_CONFIG_HOME: the test's own.
    env = {{"TMPDIR", tmp.path().toStdString()},
           {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
           {"XDG_CONFIG_HOME", home.path().toStdString()},
           {"DORV_CONFIG_DIR", config.path().toStdString()},
           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    // The default for tests that need nothing special; the others overwrite it before start().
    writeConfig(kSetUp);
  }
  // Runs after a skip or a failed assertion too, when `app` may still be null. The exit code is
  // not checked here.
  void TearDown() override {
    if (app) {
      app->signal(SIGTERM);
      app->waitExit(10s);
    }
  }
  // Past the first-run wizard, without the mini window.
  static constexpr const char* kSetUp =
      "[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n";

  // Assigning to `app` builds the new Child before the old one is destroyed. A test that starts
  // twice must therefore end the first process itself, as both are given the same runtime
  // directory and its instance lock.
  void start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{testing::dorvBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    app = std::make_unique<Child>(argv, env);
  }
  // Replaces the whole file. The text is on disk once `f` closes at the end of the function, so a
  // start() after it reads the complete file. A failed ASSERT leaves this helper but not the
  // calling test.
  void writeConfig(const QByteArray& text) {
    QFile f(QDir(config.path()).filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  // A file that can't be opened reads as empty, so a polling caller simply tries again.
  QString readConfig() {
    QFile f(QDir(config.path()).filePath(QStringLiteral("config.toml")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Polls because another process writes the file. It looks for the text anywhere, whatever the
  // section, so `line` should be something the step before it brings in; text already there passes
  // at once.
  bool configSays(const QString& line, int ms = 10000) {
    return testing::waitUntil([&] { return readConfig().contains(line); }, ms);
  }
  // The anchored pattern keeps out windows that merely contain the title. The result is empty
  // while the window is hidden, which the closing test relies on.
  std::string settingsWindow() { return trimmed(xdotool({"search", "--onlyvisible", "--name", "^Dorv 设置$"})); }
  // The window's objects on the screen whose name is `name` (and role, when
  // given).
  std::optional<AccessibleNode> node(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID) {
    for (const AccessibleNode& n : testing::accessibleNodes(app->pid())) {
      if (n.name == name && (role == ATSPI_ROLE_INVALID || n.role == role) && n.extents.width() > 0) return n;
    }
    return std::nullopt;
  }
  // The predicate stores each reading in `found`, so the caller gets the very node that ended the
  // wait, or nothing after a timeout.
  std::optional<AccessibleNode> waitForNode(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID, int ms = 10000) {
    std::optional<AccessibleNode> found;
    testing::waitUntil([&] { return (found = node(name, role)).has_value(); }, ms);
    return found;
  }
  // For controls without a known name. It takes the first match in tree order, parents before
  // children, and does not wait.
  std::optional<AccessibleNode> firstOfRole(AtspiRole role) {
    for (const AccessibleNode& n : testing::accessibleNodes(app->pid())) {
      if (n.role == role && n.extents.width() > 0) return n;
    }
    return std::nullopt;
  }
  static void click(const QPoint& at) {
    xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
  }
  // Clicks the object once its place has settled: after a scroll or a
  // relayout it moves for as long as a loaded machine takes to repaint.
  bool clickNamed(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID) {
    std::optional<AccessibleNode> n = waitForNode(name, role);
    // Two equal readings 200 ms apart count as settled: tops at 400, 380, 380 end the loop on the
    // second pass. If the object disappears, `n` becomes empty and the result is false. After 50
    // passes, about ten seconds, the last known place is clicked anyway.
    for (int i = 0; n && i < 50; ++i) {
      testing::pump(200);
      const std::optional<AccessibleNode> again = node(name, role);
      if (again && again->extents == n->extents) break;
      n = again;
    }
    if (!n) return false;
    click(n->extents.center());
    return true;
  }
  // Scrolls the form with the mouse wheel over the window's middle.
  void scrollForm(bool down) {
    const std::string id = settingsWindow();
    xdotool({"mousemove", "--window", id, "380", "300"});
    // In X, button 4 is a wheel step up and button 5 one down.
    for (int i = 0; i < 15; ++i) xdotool({"click", down ? "5" : "4"});
    testing::pump(300);
  }
  // The newline after the title makes it match in full, not as the beginning of a longer one.
  bool shownOn(const char* title, std::chrono::milliseconds limit = 20s) {
    return app->waitForStderr(std::string("[dorv] settings shown tab=") + title + "\n", limit);
  }

  // Members are destroyed in reverse order, so `app` goes before the directories its process was
  // given.
  QTemporaryDir tmp, config, home;
  std::map<std::string, std::string> env;
  std::unique_ptr<Child> app;
};

TEST_F(SettingsOnTheDesktop, ShowSettingsOpensTheNamedTabAndTheWindowKeepsItsMinimum) {
  start({"--show-settings=History"});
  ASSERT_TRUE(shownOn("历史与统计")) << app->err();
  std::string id;
  ASSERT_TRUE(testing::waitUntil([&] { return !(id = settingsWindow()).empty(); }, 5000));
  EXPECT_NE(xdotool({"getwindowgeometry", id}).find("Geometry: 760x580"), std::string::npos);
  screenshot(artifactPath("settings-760x580.png"));
  // Asks for less than the minimum; the window has to stop at 700x520. The resize takes effect
  // some time after the command returns, hence the polling.
  xdotool({"windowsize", id, "300", "200"});
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        return xdotool({"getwindowgeometry", id}).find("Geometry: 700x520") != std::string::npos;
      },
      5000))
      << xdotool({"getwindowgeometry", id});
  screenshot(artifactPath("settings-700x520.png"));
  ASSERT_TRUE(clickNamed(QStringLiteral("通用"), ATSPI_ROLE_PAGE_TAB));
  testing::pump(500);
  screenshot(artifactPath("settings-general-700x520.png"));
  // The first instance has to be gone before the second start.
  app->signal(SIGTERM);
  app->waitExit(10s);

  // Part of a tab's title is not an accepted name, and the window falls back to the general tab.
  start({"--show-settings=历史"});
  EXPECT_TRUE(shownOn("通用")) << app->err();
}

TEST_F(SettingsOnTheDesktop, TheTrayOpensItAndClosingHandsTheKeyboardBack) {
  // Every model in place: the first run's download offer would be a modal
  // dialog in front.
  writeConfig(QByteArray(kSetUp) + testing::generatedModelsConfig(config.path()).toUtf8());
  // The target takes the keyboard before dorv starts; its window id is what the focus must return
  // to.
  testing::TestTarget target;
  ASSERT_TRUE(target.ready()) << target.child().err();
  const std::string targetWindow = trimmed(testing::activeWindow());
  ASSERT_FALSE(targetWindow.empty());

  start();
  ASSERT_TRUE(app->waitForStderr("Dorv 启动", 20s)) << app->err();
  const std::optional<QPoint> icon = testing::waitForTrayIcon(artifactPath("settings-tray.png"));
  ASSERT_TRUE(icon);
  // The menu's Ctrl+, once its window is up; a click while the icon is
  // being redrawn can go amiss.
  const auto openFromTray = [&] {
    // The menu shows itself as one more visible window than before the click, so the count is
    // taken first.
    const int windows = testing::visibleWindowsOf("dorv");
    for (int attempt = 0; attempt < 3; ++attempt) {
      xdotool({"mousemove", std::to_string(icon->x()), std::to_string(icon->y()), "click", "3"});
      if (testing::waitUntil([&] { return testing::visibleWindowsOf("dorv") > windows; }, 4000)) break;
    }
    testing::pump(300);
    xdotool({"key", "ctrl+comma"});
  };
  openFromTray();
  ASSERT_TRUE(shownOn("通用")) << app->err();
  std::string id;
  ASSERT_TRUE(testing::waitUntil([&] { return !(id = settingsWindow()).empty(); }, 5000));
  // Keys go to whichever window has the focus, so Alt+F4 must wait until the settings window is
  // active.
  ASSERT_TRUE(testing::waitUntil([&] { return trimmed(testing::activeWindow()) == id; }, 5000));
  ASSERT_TRUE(clickNamed(QStringLiteral("润色"), ATSPI_ROLE_PAGE_TAB));
  testing::pump(300);

  xdotool({"key", "alt+F4"});
  ASSERT_TRUE(testing::waitUntil([&] { return settingsWindow().empty(); }, 5000));
  EXPECT_TRUE(testing::waitUntil([&] { return trimmed(testing::activeWindow()) == targetWindow; }, 5000))
      << testing::activeWindow() << " instead of " << targetWindow;

  openFromTray();
  ASSERT_TRUE(shownOn("润色")) << app->err();
  // An unchanged id shows that closing hides the window and does not destroy it.
  EXPECT_EQ(settingsWindow(), id) << "the same window";
}

TEST_F(SettingsOnTheDesktop, AKeyRecordedFromRealKeysBecomesThePushToTalkKey) {
  writeConfig(QByteArray(kSetUp) + "[hotkey]\nkeys = \"F13\"\n");
  start({"--show-settings"});
  ASSERT_TRUE(shownOn("通用")) << app->err();
  screenshot(artifactPath("settings-general-idle.png"));

  ASSERT_TRUE(clickNamed(QStringLiteral("修改"), ATSPI_ROLE_PUSH_BUTTON));
  ASSERT_TRUE(waitForNode(QStringLiteral("按下任意键…")));
  screenshot(artifactPath("settings-general-recording.png"));
  xdotool({"keydown", "Alt_R"});
  xdotool({"keyup", "Alt_R"});
  EXPECT_TRUE(configSays(QStringLiteral("keys = \"ALT_R\""))) << readConfig().toStdString();
  EXPECT_TRUE(waitForNode(QStringLiteral("已保存"), ATSPI_ROLE_LABEL, 2000));
  EXPECT_TRUE(waitForNode(QStringLiteral("右 Alt"), ATSPI_ROLE_LABEL, 2000));
  screenshot(artifactPath("settings-general-toast.png"));

  // All keys are up: a later Return changes nothing.
  xdotool({"key", "Return"});
  // Leaves time for a recording still running to write Return into the file.
  testing::pump(500);
  EXPECT_TRUE(readConfig().contains(QStringLiteral("keys = \"ALT_R\"")));

  // The key registered at once: right Alt dictates.
  xdotool({"keydown", "Alt_R"});
  // The key stays down until recording is reported, then is released.
  EXPECT_TRUE(app->waitForStderr("采音开始", 10000ms)) << app->err();
  xdotool({"keyup", "Alt_R"});

  ASSERT_TRUE(clickNamed(QStringLiteral("修改"), ATSPI_ROLE_PUSH_BUTTON));
  ASSERT_TRUE(waitForNode(QStringLiteral("按下任意键…")));
  xdotool({"keydown", "Control_L"});
  xdotool({"keydown", "Alt_L"});
  xdotool({"keydown", "space"});
  xdotool({"keyup", "space"});
  xdotool({"keyup", "Alt_L"});
  xdotool({"keyup", "Control_L"});
  EXPECT_TRUE(configSays(QStringLiteral("keys = \"CTRL+ALT+SPACE\""))) << readConfig().toStdString();
  EXPECT_TRUE(waitForNode(QStringLiteral("Ctrl+Alt+Space"), ATSPI_ROLE_LABEL, 2000));
  testing::pump(500);
  EXPECT_EQ(app->err().find("热键注册失败"), std::string::npos) << app->err();
}

TEST_F(SettingsOnTheDesktop, TheGeneralTabsControlsLandInTheConfiguration) {
  start({"--show-settings=general"});
  ASSERT_TRUE(shownOn("通用")) << app->err();

  ASSERT_TRUE(clickNamed(QStringLiteral("F13"), ATSPI_ROLE_PUSH_BUTTON));
  EXPECT_TRUE(configSays(QStringLiteral("keys = \"F13\""))) << readConfig().toStdString();

  // The slider takes the keyboard with a click; each step is a patch.
  const std::optional<AccessibleNode> slider = firstOfRole(ATSPI_ROLE_SLIDER);
  ASSERT_TRUE(slider);
  click(QPoint(slider->extents.right() - 10, slider->extents.center().y()));
  // Home moves to the minimum wherever the click landed, so one step right gives 250 every time.
  xdotool({"key", "Home"});
  xdotool({"key", "Right"});
  EXPECT_TRUE(configSays(QStringLiteral("min_record_ms = 250"))) << readConfig().toStdString();
  EXPECT_TRUE(waitForNode(QStringLiteral("250 ms"), ATSPI_ROLE_LABEL, 2000));

  ASSERT_TRUE(clickNamed(QStringLiteral("逐字打字（慢，兼容性最好）"), ATSPI_ROLE_RADIO_BUTTON));
  EXPECT_TRUE(configSays(QStringLiteral("mode = \"keystroke\""))) << readConfig().toStdString();

  const std::optional<AccessibleNode> field = firstOfRole(ATSPI_ROLE_TEXT);
  ASSERT_TRUE(field);
  click(field->extents.center());
  xdotool({"type", "Konsole"});
  ASSERT_TRUE(clickNamed(QStringLiteral("按应用覆盖"), ATSPI_ROLE_PUSH_BUTTON));
  EXPECT_TRUE(configSays(QStringLiteral("\"Konsole\" = \"keystroke\""))) << readConfig().toStdString();

  scrollForm(true);
  ASSERT_TRUE(clickNamed(QStringLiteral("背景降噪"), ATSPI_ROLE_CHECK_BOX));
  EXPECT_TRUE(configSays(QStringLiteral("denoise = false"))) << readConfig().toStdString();

  const QString autostart = home.path() + QStringLiteral("/autostart/dorv.desktop");
  ASSERT_TRUE(clickNamed(QStringLiteral("开机自动启动"), ATSPI_ROLE_CHECK_BOX));
  EXPECT_TRUE(configSays(QStringLiteral("launch_at_login = true"))) << readConfig().toStdString();
  // Checked without waiting: the entry must exist by the time the configuration shows the change.
  EXPECT_TRUE(QFile::exists(autostart));
  screenshot(artifactPath("settings-general-bottom.png"));
  ASSERT_TRUE(clickNamed(QStringLiteral("开机自动启动"), ATSPI_ROLE_CHECK_BOX));
  EXPECT_TRUE(configSays(QStringLiteral("launch_at_login = false"))) << readConfig().toStdString();
  EXPECT_FALSE(QFile::exists(autostart));
}

TEST_F(SettingsOnTheDesktop, AConfigurationThatCouldNotBeReadIsShownFirst) {
  // The unclosed table header makes the file invalid TOML.
  writeConfig("[ui\nonboarding_done = true\n");
  start({"--show-settings=general"});
  ASSERT_TRUE(shownOn("通用")) << app->err();
  bool warned = false;
  testing::waitUntil(
      [&] {
        for (const AccessibleNode& n : testing::accessibleNodes(app->pid())) {
          // Matches the beginning alone, which node() can't do as it compares whole names.
          if (n.name.startsWith(QStringLiteral("config.toml 解析失败"))) warned = true;
        }
        return warned;
      },
      10000);
  EXPECT_TRUE(warned);
  screenshot(artifactPath("settings-general-load-warning.png"));
}

}  // namespace
}  // namespace dorv
