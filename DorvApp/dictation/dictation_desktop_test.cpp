// test-labels: desktop
// One dictation end to end: the dorv executable on the test desktop with
// the generated models, the push-to-talk key held through XTest while a
// recording plays in real time into the pipe-source microphone, and the
// text landing in another application, by paste (the other client's
// clipboard comes back) or typed when the application is mapped to
// keystroke: the Qt test target, a GTK entry and xterm. GTK windows coming
// and going never stop the application.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>

#include <QDBusConnection>
#include <QDBusMessage>

#include <QGuiApplication>
#include <QScreen>

#include "testing/AccessibleTree.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/FakeMprisPlayer.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xlib.h>
#include "testing/HeldKeys.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::activeWindow;
using testing::Child;
using testing::SpokenIntoTheMicrophone;
using testing::TargetKind;
using testing::TestTarget;
using testing::TextTarget;
using testing::xdotool;

const QString kTwoFormats = QStringLiteral("CLIPBOARD application/x-dorv-test=第二种格式 text/plain=用户的剪贴板");
const QString kSpoken = QStringLiteral("你好，世界你好，世界。");
const std::string kStarted = testing::startedLine();

QString fixtures() { return qEnvironmentVariable("DORV_TEST_FIXTURES"); }

// The visible window of process `pid` that is `size` large, in screen
// coordinates; empty when there is none.
QRect visibleWindowOf(pid_t pid, QSize size) {
  const QStringList windows = QString::fromStdString(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}))
                                  .split(u'\n', Qt::SkipEmptyParts);
  for (const QString& w : windows) {
    QRect r;
    for (const QString& line :
         QString::fromStdString(xdotool({"getwindowgeometry", "--shell", w.toStdString()})).split(u'\n')) {
      const QString value = line.section(u'=', 1);
      if (line.startsWith(QLatin1String("X="))) r.moveLeft(value.toInt());
      if (line.startsWith(QLatin1String("Y="))) r.moveTop(value.toInt());
      if (line.startsWith(QLatin1String("WIDTH="))) r.setWidth(value.toInt());
      if (line.startsWith(QLatin1String("HEIGHT="))) r.setHeight(value.toInt());
    }
    if (r.size() == size) return r;
  }
  return {};
}

// Some client holds the CLIPBOARD_MANAGER selection.
bool clipboardManagerRuns() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != None;
  XCloseDisplay(d);
  return owned;
}

class DictationOnTheDesktop : public testing::DesktopTest {
 protected:
  DictationOnTheDesktop() : DesktopTest(true) {}

  // A configuration directory as a set-up user has it: the generated
  // SenseVoice, VAD, punctuation and denoiser models, a placeholder for the
  // other engine, onboarding done (so that no window takes the focus).
  void writeConfig(const QString& hotkey, const QString& perApp, bool pauseMedia = false, bool miniWindow = false) {
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write((testing::generatedModelsConfig(config.path()) +
                QStringLiteral("[audio]\ndenoise = true\npunct = true\npause_media = %3\n"
                               "[insert]\nmode = \"paste\"\nper_app = { %1 }\n"
                               "[hotkey]\nkeys = \"%2\"\n"
                               "[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = %4\n")
                    .arg(perApp, hotkey, pauseMedia ? QStringLiteral("true") : QStringLiteral("false"),
                         miniWindow ? QStringLiteral("true") : QStringLiteral("false")))
                   .toUtf8());
  }

  // Starts dorv and waits until its launch is through.
  std::unique_ptr<Child> startDorv(std::map<std::string, std::string> env = {}) {
    env["TMPDIR"] = tmp.path().toStdString();
    env["XDG_RUNTIME_DIR"] = tmp.path().toStdString();
    env["DORV_CONFIG_DIR"] = config.path().toStdString();
    auto app = std::make_unique<Child>(std::vector<std::string>{testing::dorvBinary()}, env);
    EXPECT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();
    // The rest of the launch follows the start line at once; the key's grab
    // and the tray icon take a moment on a loaded machine.
    testing::waitUntil(
        [&] {
          app->readAvailable();
          return false;
        },
        1500);
    return app;
  }

  // Holds the key while `during` runs with the recording playing, lets go
  // and checks that nothing was inserted.
  void dictateAndInterrupt(const std::string& key, TestTarget& target, Child& app,
                           const std::function<void()>& during) {
    xdotool({"keydown", key});
    testing::waitUntil([] { return false; }, 400);
    {
      SpokenIntoTheMicrophone voice(fixtures() + QStringLiteral("/wav/two_phrases.wav"));
      ASSERT_TRUE(voice.started());
      testing::waitUntil([] { return false; }, 2000);
      during();
      testing::waitUntil([] { return false; }, 500);
    }
    xdotool({"keyup", key});
    testing::waitUntil(
        [&] {
          app.readAvailable();
          return false;
        },
        4000);
    EXPECT_EQ(target.text(), "");
    EXPECT_EQ(app.err().find("submit_request"), std::string::npos) << app.err();
  }

  QJsonArray history() {
    QFile f(config.filePath(QStringLiteral("history.json")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
  }

  // Plays the two phrases into the microphone to their end and a moment
  // after, reading the application's output meanwhile.
  bool speak(Child& app) {
    SpokenIntoTheMicrophone voice(fixtures() + QStringLiteral("/wav/two_phrases.wav"));
    if (!voice.started()) return false;
    const bool done = testing::waitUntil(
        [&] {
          app.readAvailable();
          return voice.done();
        },
        30000);
    testing::waitUntil([] { return false; }, 300);
    return done;
  }

  // Holds the key (xdotool key names) while the recording plays, then lets
  // go; the target's window stays the active one all along.
  void dictate(const std::string& key, TextTarget& target, Child& app) {
    const std::string window = activeWindow();
    ASSERT_FALSE(window.empty());
    xdotool({"keydown", key});
    // The recording starts with the press; give the sound server a moment.
    testing::waitUntil([] { return false; }, 400);
    ASSERT_TRUE(speak(app));
    xdotool({"keyup", key});
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          app.readAvailable();
          EXPECT_EQ(activeWindow(), window) << "the target keeps the focus";
          return target.text() == kSpoken;
        },
        10000))
        << target.text().toStdString() << "\n"
        << app.err();
    EXPECT_EQ(activeWindow(), window);
  }

  QTemporaryDir tmp, config;
};

TEST_F(DictationOnTheDesktop, HoldingCtrlAltSpacePastesTheTextAndGivesTheClipboardBack) {
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString());
  TestTarget target;
  ASSERT_TRUE(target.ready());
  ASSERT_EQ(target.command("own-clipboard", {"text/plain=用户的剪贴板", "application/x-dorv-test=第二种格式"}),
            "OWNED");
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");

  dictate("ctrl+alt+space", target, *app);
  EXPECT_TRUE(app->waitForStderr(" mode=paste len=11\n", 5s)) << app->err();
  EXPECT_NE(app->err().find("[dorv] submit_request task=t"), std::string::npos) << app->err();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        const QJsonArray h = history();
        return !h.isEmpty() && h.first()[QStringLiteral("text")] == kSpoken &&
               h.first()[QStringLiteral("status")] == QStringLiteral("inserted");
      },
      10000))
      << QJsonDocument(history()).toJson().toStdString();
  EXPECT_TRUE(testing::waitUntil([&] { return target.command("clipboard") == kTwoFormats; }, 5000))
      << target.command("clipboard").toStdString();

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

// The text is on the screen while its paste is still being checked: a press
// 100 ms after it appears starts the next recording, whose text lands after
// the first; both are inserted in the history and the user's clipboard
// comes back.
TEST_F(DictationOnTheDesktop, APressRightAfterTheTextAppearsStartsTheNextRecording) {
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString());
  TestTarget target;
  ASSERT_TRUE(target.ready());
  ASSERT_EQ(target.command("own-clipboard", {"text/plain=用户的剪贴板"}), "OWNED");
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");
  const auto recordings = [&] {
    app->readAvailable();
    size_t n = 0;
    for (size_t at = app->err().find("[dorv] 采音开始"); at != std::string::npos;
         at = app->err().find("[dorv] 采音开始", at + 1))
      ++n;
    return n;
  };

  dictate("ctrl+alt+space", target, *app);
  testing::pump(100);
  xdotool({"keydown", "ctrl+alt+space"});
  EXPECT_TRUE(testing::waitUntil([&] { return recordings() == 2; }, 5000)) << app->err();
  ASSERT_TRUE(speak(*app));
  xdotool({"keyup", "ctrl+alt+space"});
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        return target.text() == kSpoken + kSpoken;
      },
      10000))
      << target.text().toStdString() << "\n"
      << app->err();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        const QJsonArray h = history();
        return h.size() == 2 && h[0][QStringLiteral("status")] == QStringLiteral("inserted") &&
               h[1][QStringLiteral("status")] == QStringLiteral("inserted");
      },
      10000))
      << QJsonDocument(history()).toJson().toStdString();
  EXPECT_TRUE(testing::waitUntil(
      [&] { return target.command("clipboard") == QStringLiteral("CLIPBOARD text/plain=用户的剪贴板"); }, 5000))
      << target.command("clipboard").toStdString();
  EXPECT_EQ(app->err().find("stale_submit"), std::string::npos) << app->err();

  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

// Dorv ends right after a paste, before it would have given the clipboard
// back (the clipboard's content would end with it): the user's text is
// given back at once and left with the clipboard manager.
TEST_F(DictationOnTheDesktop, QuittingRightAfterAPasteLeavesTheUsersTextWithTheClipboardManager) {
  Child manager({"/usr/bin/xfce4-clipman"});
  ASSERT_TRUE(testing::waitUntil([] { return clipboardManagerRuns(); }, 10000)) << "no clipboard manager";
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString());
  TestTarget target;
  ASSERT_TRUE(target.ready());
  ASSERT_EQ(target.command("own-clipboard", {"text/plain=用户的文字"}), "OWNED");
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");

  dictate("ctrl+alt+space", target, *app);
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
  // The manager takes the clipboard over once it sees its owner gone.
  QString kept;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        kept = target.command("clipboard");
        return kept.contains(QStringLiteral("text/plain=用户的文字"));
      },
      5000))
      << kept.toStdString();
  EXPECT_FALSE(kept.contains(kSpoken)) << kept.toStdString();
}

TEST_F(DictationOnTheDesktop, HoldingRightAltTypesTheTextIntoAnApplicationMappedToKeystroke) {
  writeConfig(QStringLiteral("ALT_R"), QStringLiteral("\"dorv_test_target\" = \"keystroke\""));
  TestTarget target;
  ASSERT_TRUE(target.ready());
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");

  dictate("Alt_R", target, *app);
  EXPECT_TRUE(app->waitForStderr(" mode=keystroke len=11\n", 5s)) << app->err();
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

// Killed between its Ctrl+V's down and up (DORV_PASTE_HOLD_MS keeps them
// down), dorv leaves Ctrl and V held in the server, and every key the user
// types next would come with Ctrl; started again, it lets go of them.
TEST_F(DictationOnTheDesktop, KeysLeftDownByAKilledDorvAreLetGoWhenItStartsAgain) {
  struct LetGo {
    ~LetGo() { xdotool({"keyup", "ctrl+v"}); }  // whatever happens, the next tests start clean
  } letGo;
  writeConfig(QStringLiteral("ALT_R"), QString());
  TestTarget target;
  ASSERT_TRUE(target.ready());
  auto app = startDorv({{"DORV_PASTE_HOLD_MS", "60000"}});
  ASSERT_EQ(target.command("focus"), "OK");
  xdotool({"keydown", "Alt_R"});
  testing::waitUntil([] { return false; }, 400);
  ASSERT_TRUE(speak(*app));
  xdotool({"keyup", "Alt_R"});
  const std::vector<std::string> ctrlV{"Control_L", "v"};
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        return testing::keysDown() == ctrlV;
      },
      15000))
      << app->err();
  app->signal(SIGKILL);
  app->waitExit(10s);
  EXPECT_EQ(testing::keysDown(), ctrlV) << "the server keeps them down after the process is gone";

  auto again = startDorv();
  EXPECT_EQ(testing::keysDown(), std::vector<std::string>{});
  // V was held with its repeat off: it repeats again for the user.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const unsigned int v = XKeysymToKeycode(d, XK_v);
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  XCloseDisplay(d);
  EXPECT_TRUE((state.auto_repeats[v / 8] >> (v % 8)) & 1);
  again->signal(SIGTERM);
  EXPECT_EQ(again->waitExit(15s), 0) << again->err();
}

TEST_F(DictationOnTheDesktop, EscWhileListeningInsertsNothing) {
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString());
  TestTarget target;
  ASSERT_TRUE(target.ready());
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");
  // Esc arrives while the combination's own grab holds the keyboard.
  dictateAndInterrupt("ctrl+alt+space", target, *app, [] { xdotool({"key", "Escape"}); });
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

// logind on a private system bus announces the sleep mid-recording.
TEST_F(DictationOnTheDesktop, ASleepAnnouncedByLogindCancelsTheRecording) {
  Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStdout("\n", 10s));
  const std::string address = bus.out().substr(0, bus.out().find('\n'));
  QDBusConnection logind =
      QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("fake-logind"));
  ASSERT_TRUE(logind.isConnected());
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString());
  TestTarget target;
  ASSERT_TRUE(target.ready());
  auto app = startDorv({{"DBUS_SYSTEM_BUS_ADDRESS", address}});
  ASSERT_EQ(target.command("focus"), "OK");
  dictateAndInterrupt("ctrl+alt+space", target, *app, [&] {
    QDBusMessage sleep =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    sleep << true;
    ASSERT_TRUE(logind.send(sleep));
  });
  EXPECT_TRUE(app->waitForStderr("[dorv] 系统要睡眠了：取消本次录音并保住已录内容\n", 5s)) << app->err();
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
}

// A player that plays is paused while the user speaks and plays again once
// the text is in, while another player never answers at all.
TEST_F(DictationOnTheDesktop, MusicPausesForTheDictationAndPlaysAgainAfterIt) {
  testing::PlayerHost host(QStringLiteral("dorvtest_music"), QStringLiteral("Playing"));
  testing::PlayerHost hung(QStringLiteral("dorvtest_hung"), QStringLiteral("Playing"));
  ASSERT_TRUE(host.ok() && hung.ok());
  hung.player().hang = true;
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString(), true);
  TestTarget target;
  ASSERT_TRUE(target.ready());
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");

  xdotool({"keydown", "ctrl+alt+space"});
  EXPECT_TRUE(testing::waitUntil([&] { return host.player().status() == "Paused"; }, 5000)) << "paused at starting";
  {
    SpokenIntoTheMicrophone voice(fixtures() + QStringLiteral("/wav/two_phrases.wav"));
    ASSERT_TRUE(voice.started());
    ASSERT_TRUE(testing::waitUntil([&] { return voice.done(); }, 30000));
    testing::waitUntil([] { return false; }, 300);
  }
  EXPECT_EQ(host.player().status(), "Paused");
  xdotool({"keyup", "ctrl+alt+space"});
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        return target.text() == kSpoken;
      },
      10000))
      << target.text().toStdString() << "\n"
      << app->err();
  EXPECT_TRUE(testing::waitUntil([&] { return host.player().status() == "Playing"; }, 5000));
  EXPECT_EQ(host.player().pauses, 1);
  EXPECT_EQ(host.player().plays, 1);
  EXPECT_EQ(hung.player().pauses + hung.player().plays, 0);
  // Pasted once: nothing more arrived while the player came back.
  EXPECT_EQ(target.text(), kSpoken);
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

// The mini window of the executable, shown by the configuration: two
// XTest clicks on its talk button record and request the insertion while
// the target keeps the keyboard focus and stays the active window.
TEST_F(DictationOnTheDesktop, TwoClicksOnTheMiniWindowsTalkButtonDictateWhileTheTargetKeepsTheFocus) {
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString(), false, true);
  TestTarget target;
  ASSERT_TRUE(target.ready());
  auto app = startDorv();
  ASSERT_EQ(target.command("focus"), "OK");
  ASSERT_TRUE(testing::waitUntil([&] { return target.focused(); }, 5000));
  const std::string window = activeWindow();

  QRect card;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        card = visibleWindowOf(app->pid(), QSize(170, 230));
        return card.isValid();
      },
      20000))
      << app->err();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(card.topLeft(), QPoint(available.right() + 1 - 18 - 170, available.top() + 12)) << "top right";
  // The talk button: the card's largest button, as the accessibility bus
  // shows it.
  QPoint button;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        int area = 0;
        for (const testing::AccessibleNode& n : testing::accessibleNodes(app->pid())) {
          const int a = n.extents.width() * n.extents.height();
          if (n.role == ATSPI_ROLE_PUSH_BUTTON && card.contains(n.extents) && a > area) {
            area = a;
            button = n.extents.center();
          }
        }
        return area >= 40 * 40;
      },
      10000))
      << "no talk button on the accessibility bus";
  EXPECT_EQ(activeWindow(), window) << "showing the card takes nothing from the target";
  testing::screenshot(testing::artifactPath("mini-window-app-idle.png"));

  const auto click = [&] {
    xdotool({"mousemove", std::to_string(button.x()), std::to_string(button.y()), "click", "1"});
  };
  click();
  ASSERT_TRUE(app->waitForStderr("采音开始", 10s)) << app->err();
  ASSERT_TRUE(speak(*app));
  testing::screenshot(testing::artifactPath("mini-window-app-listening.png"));
  EXPECT_EQ(activeWindow(), window) << "the first click leaves the target active";
  EXPECT_TRUE(target.focused());
  click();
  // The text lands in the target, which kept the focus.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        EXPECT_EQ(activeWindow(), window) << "the target keeps the focus";
        return target.text() == kSpoken;
      },
      10000))
      << target.text().toStdString() << "\n"
      << app->err();
  EXPECT_NE(app->err().find(" mode=paste len=11\n"), std::string::npos) << app->err();
  EXPECT_EQ(activeWindow(), window);
  EXPECT_TRUE(target.focused());
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

// The same dictation into a GTK entry and into xterm, pasted and typed (the
// Qt target has its own tests above).
struct IntoTarget {
  TargetKind kind;
  bool typed;
};

void PrintTo(const IntoTarget& into, std::ostream* os) {
  *os << testing::targetName(into.kind) << (into.typed ? " typed" : " pasted");
}

class DictationIntoEachTarget : public DictationOnTheDesktop, public ::testing::WithParamInterface<IntoTarget> {};

TEST_P(DictationIntoEachTarget, TheTextLandsExactly) {
  const IntoTarget into = GetParam();
  writeConfig(into.typed ? QStringLiteral("ALT_R") : QStringLiteral("CTRL+ALT+SPACE"),
              into.typed ? QStringLiteral("\"%1\" = \"keystroke\"").arg(testing::targetAppName(into.kind)) : QString());
  std::unique_ptr<TextTarget> target = testing::startTarget(into.kind);
  ASSERT_TRUE(target->ready()) << target->child().err();
  auto app = startDorv();
  ASSERT_TRUE(target->focus());

  dictate(into.typed ? "Alt_R" : "ctrl+alt+space", *target, *app);
  EXPECT_TRUE(app->waitForStderr(into.typed ? " mode=keystroke len=11\n" : " mode=paste len=11\n", 5s)) << app->err();
  testing::pump(500);
  EXPECT_EQ(target->text(), kSpoken) << "nothing more arrived";
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

INSTANTIATE_TEST_SUITE_P(GtkAndXterm, DictationIntoEachTarget,
                         ::testing::Values(IntoTarget{TargetKind::gtk, false}, IntoTarget{TargetKind::gtk, true},
                                           IntoTarget{TargetKind::terminal, false},
                                           IntoTarget{TargetKind::terminal, true}),
                         [](const ::testing::TestParamInfo<IntoTarget>& param) {
                           return std::string(testing::targetName(param.param.kind)) +
                                  (param.param.typed ? "_keystroke" : "_paste");
                         });

// GTK applications opened and closed for half a minute while dorv runs: its
// tray menu opens all along, and a dictation lands after.
TEST_F(DictationOnTheDesktop, GtkWindowsComingAndGoingNeverStopTheApplication) {
  writeConfig(QStringLiteral("CTRL+ALT+SPACE"), QString());
  std::unique_ptr<TestTarget> target = TestTarget::gtk({"--text", ""});
  ASSERT_TRUE(target->ready()) << target->child().err();
  auto app = startDorv();
  const std::optional<QPoint> icon = testing::waitForTrayIcon(testing::artifactPath("gtk-windows-tray.png"));
  ASSERT_TRUE(icon) << "no tray icon";

  const auto menuOpens = [&] {
    const int before = testing::visibleWindowsOf("dorv");
    // A click while the icon is being redrawn can go amiss: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      xdotool({"mousemove", std::to_string(icon->x()), std::to_string(icon->y()), "click", "3"});
      if (testing::waitUntil([&] { return testing::visibleWindowsOf("dorv") > before; }, 4000)) {
        xdotool({"key", "Escape"});
        testing::waitUntil([&] { return testing::visibleWindowsOf("dorv") <= before; }, 4000);
        return true;
      }
    }
    return false;
  };

  const auto end = std::chrono::steady_clock::now() + 30s;
  int windows = 0;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::unique_ptr<TestTarget> other = TestTarget::gtk({"--title", "GTK " + std::to_string(windows)});
      ASSERT_TRUE(other->ready()) << other->child().err();
      testing::pump(300);
    }
    ++windows;
    ASSERT_TRUE(menuOpens()) << "the menu did not open after " << windows << " GTK windows\n" << app->err();
  }
  ASSERT_FALSE(app->waitExit(0ms)) << app->err();

  ASSERT_TRUE(target->focus());
  dictate("ctrl+alt+space", *target, *app);
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(15s), 0) << app->err();
}

}  // namespace
}  // namespace dorv
