// test-labels: desktop
// A first run of the dorv executable on the test desktop: the wizard comes
// up on its own and takes the focus, the level bar moves while a recording
// plays into the pipe-source microphone, and a reading of the test sentence
// (the generated SenseVoice hears 你好世界, a hotword rule makes it the
// sentence) passes the probe, held by the push-to-talk key or by the round
// button, without anything being inserted anywhere. The wizard's texts and
// buttons are read through AT-SPI; a picture of every page is kept under
// the build tree's artifacts/.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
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
using testing::artifactPath;
using Node = testing::AccessibleNode;
using testing::Child;
using testing::SpokenIntoTheMicrophone;
using testing::TestTarget;
using testing::xdotool;

const std::string kStarted = testing::startedLine();
const QString kTitle = QStringLiteral("欢迎使用 Dorv");

std::optional<Node> shown(const std::vector<Node>& nodes, const QString& name, AtspiRole role = ATSPI_ROLE_INVALID) {
  for (const Node& n : nodes) {
    if (n.showing && n.name == name && (role == ATSPI_ROLE_INVALID || n.role == role)) return n;
  }
  return std::nullopt;
}

std::string names(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (n.showing && !n.name.isEmpty())
      out += (n.roleName + ": " + n.name + (n.enabled ? "" : " (disabled)") + "\n").toStdString();
  }
  return out;
}

class WizardOnTheDesktop : public testing::DesktopTest {
 protected:
  WizardOnTheDesktop() : DesktopTest(true) {}
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    atspi_init();
    atspi_set_timeout(3000, 10000);
  }

  // A user with the generated models and the rule that turns what the
  // recording says into the test sentence; the wizard not finished.
  void writeConfig(bool onboardingDone) {
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write((testing::generatedModelsConfig(config.path()) +
                QStringLiteral("[audio]\ndenoise = true\npunct = true\n"
                               "[insert]\nmode = \"paste\"\n"
                               "[hotkey]\nkeys = \"CTRL+ALT+SPACE\"\n"
                               "[ui]\nonboarding_done = %1\nonboarding_probe_done = false\nmini_window = false\n")
                    .arg(onboardingDone ? QStringLiteral("true") : QStringLiteral("false")))
                   .toUtf8());
    QFile rules(config.filePath(QStringLiteral("hotwords.toml")));
    ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
    rules.write("\"你好世界\" = \"今天天气不错，我们开始吧\"\n");
  }

  void startDorv() {
    app = std::make_unique<Child>(std::vector<std::string>{testing::dorvBinary()},
                                  std::map<std::string, std::string>{
                                      {"TMPDIR", tmp.path().toStdString()},
                                      {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
                                      {"DORV_CONFIG_DIR", config.path().toStdString()},
                                      {"DORV_ONBOARDING_STEP", ""},
                                      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                  });
    ASSERT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();
  }

  // The wizard's window id once it is visible.
  std::string waitForWizard() {
    std::string id;
    testing::waitUntil(
        [&] {
          app->readAvailable();
          id = xdotool({"search", "--onlyvisible", "--name", kTitle.toStdString()});
          return !id.empty();
        },
        20000);
    if (const auto end = id.find('\n'); end != std::string::npos) id.resize(end);
    return id;
  }

  // Waits until `done` holds for the application's accessible objects.
  std::vector<Node> waitForNodes(const std::function<bool(const std::vector<Node>&)>& done, int ms = 15000) {
    std::vector<Node> nodes;
    testing::waitUntil(
        [&] {
          app->readAvailable();
          nodes = testing::accessibleNodes(app->pid());
          return done(nodes);
        },
        ms);
    return nodes;
  }
  std::vector<Node> waitForPage(const QString& title) {
    return waitForNodes([&](const std::vector<Node>& n) { return shown(n, title).has_value(); });
  }

  // The window's picture, kept as an artefact.
  QImage windowShot(const std::string& window, const std::string& name) {
    const std::string path = artifactPath(name);
    Child shot({"/usr/bin/import", "-window", window, path});
    if (shot.waitExit(30s) != 0) return {};
    return QImage(QString::fromStdString(path));
  }

  // The wizard gets the keys: Return is its next button.
  void pressReturn(const std::string& window) {
    xdotool({"windowactivate", "--sync", window});
    xdotool({"key", "--clearmodifiers", "Return"});
  }

  QString configText() {
    QFile f(config.filePath(QStringLiteral("config.toml")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  bool configHas(const char* line) { return configText().contains(QLatin1String(line)); }

  QJsonArray history() {
    QFile f(config.filePath(QStringLiteral("history.json")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
  }

  // Holds something down while the recording plays, then lets go.
  void readTheSentence(const std::function<void()>& down, const std::function<void()>& up) {
    down();
    testing::waitUntil([] { return false; }, 400);
    {
      SpokenIntoTheMicrophone voice(qEnvironmentVariable("DORV_TEST_FIXTURES") +
                                    QStringLiteral("/wav/two_phrases.wav"));
      ASSERT_TRUE(voice.started());
      ASSERT_TRUE(testing::waitUntil(
          [&] {
            app->readAvailable();
            return voice.done();
          },
          30000));
      testing::waitUntil([] { return false; }, 300);
    }
    up();
  }

  // The probe passed: the page says so, "下一步" is enabled, the pass is
  // stored, the history has the reading as inserted, and the target (which
  // had the focus) got nothing.
  void expectPassed(TestTarget& target, const std::string& shotName, const std::string& window) {
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          app->readAvailable();
          return configHas("onboarding_probe_done = true");
        },
        20000))
        << configText().toStdString() << app->err();
    const std::vector<Node> nodes = waitForNodes([](const std::vector<Node>& n) {
      const auto next = shown(n, QStringLiteral("下一步"), ATSPI_ROLE_PUSH_BUTTON);
      return shown(n, QStringLiteral("已成功识别")) && shown(n, QStringLiteral("读到了，点「下一步」继续。")) && next &&
             next->enabled;
    });
    EXPECT_TRUE(shown(nodes, QStringLiteral("已成功识别"))) << names(nodes);
    EXPECT_TRUE(shown(nodes, QStringLiteral("读到了，点「下一步」继续。"))) << names(nodes);
    const auto next = shown(nodes, QStringLiteral("下一步"), ATSPI_ROLE_PUSH_BUTTON);
    ASSERT_TRUE(next) << names(nodes);
    EXPECT_TRUE(next->enabled);
    windowShot(window, shotName);

    EXPECT_TRUE(testing::waitUntil(
        [&] {
          const QJsonArray h = history();
          return !h.isEmpty() && h.first()[QStringLiteral("status")] == QStringLiteral("inserted");
        },
        10000))
        << QJsonDocument(history()).toJson().toStdString();
    EXPECT_TRUE(history().first()[QStringLiteral("text")].toString().startsWith(QStringLiteral("今天天气不错")));
    EXPECT_EQ(target.text(), "") << "nothing is pasted";
    EXPECT_NE(app->err().find("[dorv] submit_request task="), std::string::npos) << app->err();
  }

  void quit() {
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitExit(15s), 0) << app->err();
  }

  QTemporaryDir tmp, config;
  std::unique_ptr<Child> app;
};

TEST_F(WizardOnTheDesktop, AFirstRunWalksThePagesAndThePushToTalkKeyPassesTheProbe) {
  writeConfig(false);
  TestTarget target;
  ASSERT_TRUE(target.ready());
  startDorv();

  // The wizard comes up on its own, in front and with the focus.
  const std::string window = waitForWizard();
  ASSERT_FALSE(window.empty()) << app->err();
  EXPECT_TRUE(testing::waitUntil([&] { return testing::activeWindow().find(window) == 0; }, 5000))
      << testing::activeWindow() << " is not " << window;
  std::vector<Node> nodes = waitForPage(QStringLiteral("选一个识别模型"));
  ASSERT_TRUE(shown(nodes, QStringLiteral("选一个识别模型"))) << names(nodes);
  EXPECT_FALSE(shown(nodes, QStringLiteral("上一步"), ATSPI_ROLE_PUSH_BUTTON));
  windowShot(window, "onboarding-0-model.png");

  // The microphone page: still without sound, moving while the recording
  // plays.
  pressReturn(window);
  nodes = waitForPage(QStringLiteral("先确认麦克风有声音"));
  ASSERT_TRUE(shown(nodes, QStringLiteral("先确认麦克风有声音"))) << names(nodes);
  testing::waitUntil([] { return false; }, 3500);  // the quiet warning has come
  const QImage quiet = windowShot(window, "onboarding-1-mic-quiet.png");
  testing::waitUntil([] { return false; }, 400);
  EXPECT_EQ(windowShot(window, "onboarding-1-mic-quiet.png"), quiet) << "nothing moves without sound";
  {
    SpokenIntoTheMicrophone voice(qEnvironmentVariable("DORV_TEST_FIXTURES") + QStringLiteral("/wav/two_phrases.wav"));
    ASSERT_TRUE(voice.started());
    testing::waitUntil([] { return false; }, 300);
    std::set<QByteArray> pictures;
    for (int i = 0; i < 8 && !voice.done(); ++i) {
      const QImage shot = windowShot(window, "onboarding-1-mic.png");
      pictures.insert(QCryptographicHash::hash(
          QByteArray::fromRawData(reinterpret_cast<const char*>(shot.constBits()), shot.sizeInBytes()),
          QCryptographicHash::Sha1));
      testing::waitUntil([] { return false; }, 150);
    }
    EXPECT_GE(pictures.size(), 3u) << "the level bar follows the recording";
  }

  // The probe page: "下一步" waits for a pass.
  pressReturn(window);
  nodes = waitForPage(QStringLiteral("说一句，看到字上屏"));
  const auto next = shown(nodes, QStringLiteral("下一步"), ATSPI_ROLE_PUSH_BUTTON);
  ASSERT_TRUE(next) << names(nodes);
  EXPECT_FALSE(next->enabled);
  windowShot(window, "onboarding-2-probe-before.png");

  // Read by the push-to-talk key while the target has the focus: a text that
  // escaped the probe would land there.
  ASSERT_EQ(target.command("focus"), "OK");
  readTheSentence([] { xdotool({"keydown", "ctrl+alt+space"}); }, [] { xdotool({"keyup", "ctrl+alt+space"}); });
  expectPassed(target, "onboarding-2-probe.png", window);

  pressReturn(window);
  nodes = waitForPage(QStringLiteral("选上屏方式"));
  ASSERT_TRUE(shown(nodes, QStringLiteral("选上屏方式"))) << names(nodes);
  windowShot(window, "onboarding-3-output.png");
  pressReturn(window);
  nodes = waitForPage(QStringLiteral("要不要润色"));
  ASSERT_TRUE(shown(nodes, QStringLiteral("开始使用"), ATSPI_ROLE_PUSH_BUTTON)) << names(nodes);
  windowShot(window, "onboarding-4-polish.png");

  // "开始使用": the wizard goes, the mini window comes and both are stored.
  pressReturn(window);
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return xdotool({"search", "--onlyvisible", "--name", kTitle.toStdString()}).empty();
      },
      10000));
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        app->readAvailable();
        return configHas("onboarding_done = true") && configHas("mini_window = true");
      },
      10000))
      << configText().toStdString();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return !xdotool({"search", "--onlyvisible", "--name", "^Dorv$"}).empty();
      },
      10000));
  EXPECT_EQ(target.text(), "");
  quit();
}

// Set up before but never past the probe: the wizard opens on the probe
// page, and the round button held with the real pointer passes it.
TEST_F(WizardOnTheDesktop, TheRoundButtonHeldWithThePointerPassesTheProbe) {
  writeConfig(true);
  TestTarget target;
  ASSERT_TRUE(target.ready());
  startDorv();
  const std::string window = waitForWizard();
  ASSERT_FALSE(window.empty()) << app->err();
  std::vector<Node> nodes = waitForPage(QStringLiteral("说一句，看到字上屏"));
  ASSERT_TRUE(shown(nodes, QStringLiteral("说一句，看到字上屏"))) << names(nodes);

  std::optional<Node> button;
  for (const Node& n : nodes) {
    if (n.showing && n.name == QStringLiteral("按住说话") && n.role != ATSPI_ROLE_LABEL) button = n;
  }
  ASSERT_TRUE(button) << names(nodes);
  ASSERT_GE(button->extents.width(), 40) << button->roleName.toStdString();
  const QPoint centre = button->extents.center();

  xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y())});
  readTheSentence([] { xdotool({"mousedown", "1"}); }, [] { xdotool({"mouseup", "1"}); });
  expectPassed(target, "onboarding-2-probe-button.png", window);
  EXPECT_TRUE(configHas("onboarding_done = true"));
  quit();
}

}  // namespace
}  // namespace dorv
