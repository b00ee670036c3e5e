// test-labels: desktop
// The dorv executable's settings window on the test desktop, opened on its
// engine tab with SenseVoice and Qwen3 missing: 下载 fetches the SenseVoice
// archive (built from the generated model at test time) from a local slow
// mirror while the official address answers 404, shows the bar and its
// percentage, refuses a second download meanwhile, and ends with the model
// installed and the row ready to switch to. Then a picture of each of the
// engine, audio, hotwords and history tabs. Widgets are read and pressed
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

#include "dorv.h"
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

const std::string kStarted =
    "[dorv] Dorv 启动，core ABI v" + std::to_string(DORV_ABI_MAJOR) + "." + std::to_string(DORV_ABI_MINOR) + "\n";
const QString kSenseDir = QStringLiteral("sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");

class SettingsWindowOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tmp.isValid() && config.isValid() && served.isValid());
  }

  // The mirror: the local file server in front of `served`; its port.
  int startServer() {
    const std::string script =
        qEnvironmentVariable("DORV_TEST_SRC").toStdString() + "/core/src/testdata/models/file_server.py";
    server = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", script, served.path().toStdString(),
                                                              tmp.filePath("requests.log").toStdString()});
    if (!server->waitForStdout("\n", 30s)) return 0;
    return std::atoi(server->out().c_str());
  }

  std::vector<AccessibleNode> nodes() { return testing::accessibleNodes(app->pid()); }
  std::optional<AccessibleNode> find(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID) {
    for (const AccessibleNode& n : nodes()) {
      if (n.name == name && (role == ATSPI_ROLE_INVALID || n.role == role) && !n.extents.isEmpty()) return n;
    }
    return std::nullopt;
  }
  std::optional<AccessibleNode> waitFor(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID, int ms = 20000) {
    std::optional<AccessibleNode> n;
    waitUntil([&] { return (n = find(name, role)).has_value(); }, ms);
    return n;
  }
  int count(const QString& name) {
    int n = 0;
    for (const AccessibleNode& node : nodes()) n += node.name == name && !node.extents.isEmpty();
    return n;
  }
  void click(const AccessibleNode& n) {
    const QPoint c = n.extents.center();
    testing::xdotool({"mousemove", std::to_string(c.x()), std::to_string(c.y()), "click", "1"});
  }
  QString requests() {
    QFile f(tmp.filePath(QStringLiteral("requests.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  void shoot(const std::string& name) { testing::screenshot(testing::artifactPath(name)); }

  QTemporaryDir tmp, config, served;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> app;
};

TEST_F(SettingsWindowOnTheDesktop, AMissingModelDownloadsFromTheMirrorAndBecomesSelectable) {
  const QString fixtures = qEnvironmentVariable("DORV_TEST_FIXTURES") + QStringLiteral("/models");
  Child tar({"/usr/bin/tar", "-cjf", served.filePath(kSenseDir + QStringLiteral(".tar.bz2")).toStdString(), "-C",
             fixtures.toStdString(), kSenseDir.toStdString()});
  ASSERT_EQ(tar.waitExit(60s), 0) << tar.err();
  const int port = startServer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  QFile toml(QDir(config.path()).filePath(QStringLiteral("config.toml")));
  ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
  toml.write(QByteArray("[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n"
                        "[models]\nmirror = \"") +
             QByteArray::fromStdString(base) + "/slow\"\n");
  toml.close();
  app = std::make_unique<Child>(std::vector<std::string>{testing::dorvBinary(), "--show-settings=engine"},
                                std::map<std::string, std::string>{{"TMPDIR", tmp.path().toStdString()},
                                                                   {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
                                                                   {"DORV_CONFIG_DIR", config.path().toStdString()},
                                                                   {"DORV_MODELS_OFFICIAL_BASE", base + "/404"},
                                                                   {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
  ASSERT_TRUE(app->waitForStderr(kStarted, 20s)) << app->err();

  std::optional<AccessibleNode> download = waitFor(QStringLiteral("下载 233MB"), ATSPI_ROLE_PUSH_BUTTON);
  ASSERT_TRUE(download) << app->err();
  EXPECT_EQ(count(QStringLiteral("未安装")), 2);
  std::optional<AccessibleNode> other = find(QStringLiteral("下载 879MB"), ATSPI_ROLE_PUSH_BUTTON);
  ASSERT_TRUE(other);
  // The mirror sends the archive in a second or so: the second download is
  // asked for at once, while the first runs, and the core refuses it.
  click(*download);
  click(*other);
  shoot("settings-window-engine-download.png");
  // (The toast shows the refusal, see the picture; the core asked for
  // nothing of the second model.)
  ASSERT_TRUE(waitUntil([&] { return count(QStringLiteral("未安装")) == 1; }, 60000))
      << "SenseVoice lost its tag\n"
      << app->err() << requests().toStdString();
  EXPECT_FALSE(requests().contains(QStringLiteral("qwen3"))) << requests().toStdString();
  EXPECT_FALSE(find(QStringLiteral("下载 233MB")));
  EXPECT_TRUE(QFile::exists(
      QDir(config.path()).filePath(QStringLiteral("models/") + kSenseDir + QStringLiteral("/model.int8.onnx"))));
  shoot("settings-window-engine.png");

  for (auto [tab, file] :
       {std::pair<const char*, const char*>{"音频", "audio"}, {"热词", "hotwords"}, {"历史与统计", "history"}}) {
    std::optional<AccessibleNode> t = waitFor(QString::fromUtf8(tab), ATSPI_ROLE_PAGE_TAB);
    ASSERT_TRUE(t) << tab;
    click(*t);
    testing::pump(800);
    shoot(std::string("settings-window-") + file + ".png");
  }
  // The window open on a tab that has rows: a terminate still ends the
  // application.
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(20s), 0) << app->err();
}

}  // namespace
}  // namespace dorv
