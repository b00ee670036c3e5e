// test-labels: desktop
// The status menu and the profile hot keys of the application on the test
// desktop (scripts/with-desktop): the menu while a recording listens, a
// profile's hot key making it the active one, and the menu's relaunch, whose
// new copy keeps history.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"

#include <atspi/atspi.h>

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::artifactPath;
using testing::Child;
using testing::screenshot;
using testing::visibleWindowsOf;
using testing::waitForTrayIcon;

const std::string kStarted = testing::startedLine();

bool run(const std::vector<std::string>& argv) {
  Child c(argv);
  return c.waitExit(10s) == 0;
}

// The open menu of a process, caught through AT-SPI: Qt lists no popup
// among an application's windows, so the menu is the parent of the item
// that takes the focus when the menu is entered. The listener only keeps
// the focused items: libatspi runs it inside its handling of the bus, where
// a call of its own can wait for ever; caught() asks about them.
class MenuWatch {
 public:
  explicit MenuWatch(pid_t pid) : pid_(pid) {
    atspi_init();
    listener_ = atspi_event_listener_new(&MenuWatch::onEvent, this, nullptr);
    GError* error = nullptr;
    atspi_event_listener_register(listener_, "object:state-changed:focused", &error);
    g_clear_error(&error);
  }
  ~MenuWatch() {
    GError* error = nullptr;
    atspi_event_listener_deregister(listener_, "object:state-changed:focused", &error);
    g_clear_error(&error);
    g_object_unref(listener_);
    for (AtspiAccessible* item : focused_) g_object_unref(item);
    if (menu_) g_object_unref(menu_);
  }
  bool caught() {
    while (!menu_ && !focused_.empty()) {
      AtspiAccessible* item = focused_.front();
      focused_.erase(focused_.begin());
      GError* error = nullptr;
      if (pid_t(atspi_accessible_get_process_id(item, &error)) == pid_)
        menu_ = atspi_accessible_get_parent(item, &error);
      g_clear_error(&error);
      g_object_unref(item);
    }
    return menu_ != nullptr;
  }
  // The names of the menu's items as they are now.
  QStringList titles() const {
    QStringList names;
    if (!menu_) return names;
    GError* error = nullptr;
    const gint n = std::min(atspi_accessible_get_child_count(menu_, &error), 100);
    g_clear_error(&error);
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* item = atspi_accessible_get_child_at_index(menu_, i, &error);
      g_clear_error(&error);
      if (!item) continue;
      gchar* name = atspi_accessible_get_name(item, &error);
      g_clear_error(&error);
      names << QString::fromUtf8(name ? name : "");
      g_free(name);
      g_object_unref(item);
    }
    return names;
  }

 private:
  static void onEvent(AtspiEvent* event, void* data) {
    auto* self = static_cast<MenuWatch*>(data);
    if (event->source && event->detail1 == 1)
      self->focused_.push_back(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  pid_t pid_;
  AtspiEventListener* listener_ = nullptr;
  std::vector<AtspiAccessible*> focused_;
  AtspiAccessible* menu_ = nullptr;
};

// The processes of the dorv executable that run with this configuration
// directory, but `except`.
std::vector<pid_t> dorvProcesses(const QString& configDir, pid_t except) {
  std::vector<pid_t> found;
  const QString binary = QFileInfo(QString::fromStdString(testing::dorvBinary())).canonicalFilePath();
  const QByteArray marker = "DORV_CONFIG_DIR=" + configDir.toUtf8();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const pid_t pid = entry.toInt(&ok);
    if (!ok || pid == except) continue;
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != binary) continue;
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly)) continue;
    if (environ.readAll().split('\0').contains(marker)) found.push_back(pid);
  }
  return found;
}

class StatusMenuOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    // The instance lock lives in $XDG_RUNTIME_DIR: one of the test's own.
    env = {{"TMPDIR", tmp.path().toStdString()},
           {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
           {"DORV_CONFIG_DIR", config.path().toStdString()}};
    writeConfig(QStringLiteral("config.toml"), kSetUp);
  }
  // A user past the first-run wizard: its window would take the focus and
  // close the menu under the test's keys. No mini window: its talk button
  // has the tray icon's blue, which finds the icon by colour.
  static constexpr const char* kSetUp =
      "[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n";
  std::unique_ptr<Child> start() { return std::make_unique<Child>(std::vector{testing::dorvBinary()}, env); }
  void writeConfig(const QString& name, const QByteArray& text) {
    QFile f(QDir(config.path()).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  QByteArray readConfig(const QString& name) {
    QFile f(QDir(config.path()).filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Right-clicks the tray icon and waits for the menu's window. The icon
  // is found once: the capsule shows the same blue.
  bool openMenu(const std::string& artifact) {
    if (!icon) icon = waitForTrayIcon(artifact);
    if (!icon) return false;
    // A click while the icon is being redrawn can go amiss: a few tries.
    const int windows = visibleWindowsOf("dorv");
    windowsWithoutMenu = windows;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!run({"/usr/bin/xdotool", "mousemove", std::to_string(icon->x()), std::to_string(icon->y()), "click", "3"}))
        return false;
      if (testing::waitUntil([&] { return visibleWindowsOf("dorv") > windows; }, 4000)) return true;
    }
    return false;
  }
  // Escape, and the menu's window gone: until then the menu holds the
  // keyboard and takes the keys that follow.
  bool closeMenu() {
    return run({"/usr/bin/xdotool", "key", "Escape"}) &&
           testing::waitUntil([&] { return visibleWindowsOf("dorv") <= windowsWithoutMenu; }, 10000);
  }

  QTemporaryDir tmp, config;
  std::map<std::string, std::string> env;
  std::optional<QPoint> icon;
  int windowsWithoutMenu = 0;
};

TEST_F(StatusMenuOnTheDesktop, TheMenuFollowsARecordingWhileItIsOpen) {
  // A push-to-talk key that is no modifier, so that the click that opens
  // the menu while it is held carries none, and one the test desktop's
  // keymap carries: for a key it lacks xdotool lends a keycode only for the
  // moment of the press, and a loaded machine reads the press after that.
  // The models in place: the offer to download them, a modal alert, would
  // take the keys meant for the menu.
  writeConfig(QStringLiteral("config.toml"),
              testing::generatedModelsConfig(config.path()).toUtf8() + kSetUp + "[hotkey]\nkeys = \"F12\"\n");
  auto app = start();
  ASSERT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();
  MenuWatch watch(app->pid());
  ASSERT_TRUE(openMenu(artifactPath("status-menu-idle.png"))) << "no menu";
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "Down"}));
  ASSERT_TRUE(testing::waitUntil([&] { return watch.caught(); }, 10000)) << "the menu is not accessible";
  ASSERT_TRUE(testing::waitUntil([&] { return watch.titles().value(0) == "就绪"; }, 10000))
      << watch.titles().join(u'|').toStdString();
  ASSERT_TRUE(closeMenu()) << "the menu stays open";

  // The key held, then the menu opened while the recording listens: an
  // open menu holds the keyboard, so the key goes first and is let go after
  // the menu closed.
  ASSERT_TRUE(run({"/usr/bin/xdotool", "keydown", "F12"}));
  ASSERT_TRUE(app->waitForStderr("采音开始", 10000ms)) << app->err();
  ASSERT_TRUE(openMenu("")) << "no menu";
  const bool listening = testing::waitUntil([&] { return watch.titles().value(0) == "在听…（松开结束）"; }, 15000);
  screenshot(artifactPath("status-menu-listening.png"));
  EXPECT_TRUE(listening) << watch.titles().join(u'|').toStdString() << app->err();
  run({"/usr/bin/xdotool", "key", "Escape"});
  run({"/usr/bin/xdotool", "keyup", "F12"});
  run({"/usr/bin/xdotool", "key", "Escape"});

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

TEST_F(StatusMenuOnTheDesktop, AProfileHotKeyMakesItsProfileActive) {
  writeConfig(
      QStringLiteral("profiles.toml"),
      "active = \"日常\"\n\n"
      "[[profile]]\nname = \"日常\"\nicon = \"message\"\nlevel = \"light\"\nprompt = \"\"\nslot = \"CTRL+ALT+1\"\n\n"
      "[[profile]]\nname = \"邮件\"\nicon = \"envelope\"\nlevel = \"strong\"\nprompt = \"\"\n"
      "slot = \"CTRL+ALT+2\"\n");
  auto app = start();
  ASSERT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();
  ASSERT_TRUE(waitForTrayIcon(artifactPath("profile-slots.png")));
  ASSERT_TRUE(readConfig(QStringLiteral("profiles.toml")).contains("active = \"日常\""));

  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "ctrl+alt+2"}));
  EXPECT_TRUE(testing::waitUntil(
      [&] { return readConfig(QStringLiteral("profiles.toml")).contains("active = \"邮件\""); }, 10000))
      << readConfig(QStringLiteral("profiles.toml")).toStdString() << app->err();

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

TEST_F(StatusMenuOnTheDesktop, TheMenusRelaunchLeavesANewInstanceRunningThatWritesHistory) {
  // The models in place: the first-run offer's alert would take the
  // keyboard from the menus the test opens.
  writeConfig(QStringLiteral("config.toml"), testing::generatedModelsConfig(config.path()).toUtf8() + kSetUp);
  auto old = start();
  ASSERT_TRUE(old->waitForStderr(kStarted, 20s)) << old->err();
  ASSERT_TRUE(openMenu(artifactPath("relaunch-before.png"))) << "no menu";
  // The item's shortcut, taken by the open menu.
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "ctrl+shift+r"}));
  EXPECT_EQ(old->waitExit(10s), 0) << old->err();

  // The new copy writes to the same standard error: its own start line,
  // then nothing that says it gave up or lost its keys.
  const auto starts = [&] {
    old->readAvailable();
    size_t n = 0;
    for (size_t at = old->err().find(kStarted); at != std::string::npos; at = old->err().find(kStarted, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(testing::waitUntil([&] { return starts() == 2; }, 20000)) << old->err();
  std::vector<pid_t> copies;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        copies = dorvProcesses(config.path(), old->pid());
        return !copies.empty();
      },
      10000));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(waitForTrayIcon(artifactPath("relaunch-after.png"))) << "no tray icon of the new copy";
  std::this_thread::sleep_for(3s);
  old->readAvailable();
  EXPECT_EQ(::kill(copies[0], 0), 0) << "the new copy is gone 3 s later: " << old->err();
  EXPECT_EQ(old->err().find("已有 Dorv 实例在运行"), std::string::npos) << old->err();
  EXPECT_EQ(old->err().find("热键冲突"), std::string::npos) << old->err();
  // The old core let go of the configuration directory before the copy
  // started: the copy's core writes history, as the menu's self-test shows.
  EXPECT_EQ(old->err().find("另一个 Dorv 正在使用配置目录"), std::string::npos) << old->err();
  ASSERT_TRUE(openMenu(artifactPath("relaunch-after-menu.png"))) << "no menu of the new copy";
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "ctrl+t"}));  // 自测：上屏一段文字
  EXPECT_TRUE(testing::waitUntil(
      [&] { return QString::fromUtf8(readConfig(QStringLiteral("history.json"))).contains("Dorv 自测文本"); }, 15000))
      << readConfig(QStringLiteral("history.json")).toStdString() << old->err();

  ::kill(copies[0], SIGTERM);
  EXPECT_TRUE(testing::waitUntil([&] { return dorvProcesses(config.path(), old->pid()).empty(); }, 15000));
}

}  // namespace
}  // namespace dorv
