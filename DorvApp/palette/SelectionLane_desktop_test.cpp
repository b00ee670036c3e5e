// test-labels: desktop
// The selection rewrite on the test desktop with the real backends (AT-SPI,
// X11 keys and clipboard) and the real core, whose chat service is the fake
// OpenAI-compatible one of the core's tests on the loopback interface: the
// palette opened over the test target in another process, key 3, and the
// answer written back into the target by the accessibility bus, by Ctrl+V,
// or left on the clipboard when the focus went elsewhere meanwhile.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include "CoreApi.h"
#include "palette/SelectionLane.h"
#include "platform/Desktop.h"
#include "platform/x11/X11.h"
#include "testing/Child.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xlib.h>

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TestTarget;
using testing::waitUntil;

const QStringList kHelloBrave{QStringLiteral("--text"), QStringLiteral("hello brave world"), QStringLiteral("--select"),
                              QStringLiteral("6,5")};

std::vector<std::string> args(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

bool key(const std::string& name) {
  Child c({"/usr/bin/xdotool", "key", name});
  return c.waitExit(10s) == 0;
}

class SelectionOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(config.isValid() && service.isValid());
    startService();
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write(QStringLiteral("[polish]\nendpoint = \"http://127.0.0.1:%1/v1\"\nmodel = \"fake-model\"\n"
                              "api_key = \"sk-test\"\n")
                   .arg(port_)
                   .toUtf8());
    toml.close();
    qputenv("DORV_CONFIG_DIR", config.path().toUtf8());
    x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    desktop = platform::makeSystemDesktop();
    core = Core::create(realCoreApi());
    ASSERT_NE(core, nullptr);
    lane = std::make_unique<SelectionLane>([this] { return core.get(); }, *desktop);
    lane->onStatus = [this](const QString& t) { statuses.push_back(t); };
    lane->onError = [this](const QString& t) { errors.push_back(t); };
  }
  void TearDown() override {
    lane.reset();
    core.reset();
    desktop.reset();
    if (x) XCloseDisplay(x);
    qunsetenv("DORV_CONFIG_DIR");
  }

  // testdata/polish/fake_llm.py of the core's tests, serving from its own
  // directory.
  void startService() {
    llm = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3",
        qEnvironmentVariable("DORV_TEST_SRC").toStdString() + "/core/src/testdata/polish/fake_llm.py",
        service.path().toStdString()});
    QFile port(service.filePath(QStringLiteral("port")));
    ASSERT_TRUE(waitUntil([&] { return port.exists(); }, 30000)) << llm->err();
    ASSERT_TRUE(port.open(QIODevice::ReadOnly));
    port_ = port.readAll().toInt();
  }
  void reply(const QJsonObject& spec) {
    QFile f(service.filePath(QStringLiteral("reply.tmp")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(spec).toJson(QJsonDocument::Compact));
    f.close();
    ASSERT_TRUE(QFile::rename(f.fileName(), service.filePath(QStringLiteral("reply.json"))));
  }
  QByteArray requests() {
    QFile f(service.filePath(QStringLiteral("requests.jsonl")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  std::optional<unsigned long> active() { return platform::x11::activeWindow(x); }
  std::optional<unsigned long> windowOf(TestTarget& target) {
    std::optional<unsigned long> found;
    waitUntil(
        [&] {
          for (unsigned long w : platform::x11::clientWindows(x)) {
            if (platform::x11::windowPid(x, w) == target.pid()) found = w;
          }
          return found.has_value();
        },
        5000);
    return found;
  }

  // Opens the palette over the focused target and waits until it has the
  // keyboard.
  void openPalette() {
    lane->start();
    ASSERT_NE(lane->palette(), nullptr) << errors.join(u'|').toStdString();
    QWidget* panel = lane->palette()->panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitUntil(
        [&] { return panel->windowHandle() && panel->windowHandle()->isExposed() && active() == panel->winId(); },
        10000))
        << "the palette takes the keyboard";
  }
  bool statusIs(const QString& text, int ms = 30000) {
    return waitUntil([&] { return !statuses.isEmpty() && statuses.back() == text; }, ms);
  }

  QTemporaryDir config, service;
  std::unique_ptr<Child> llm;
  ::Display* x = nullptr;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Core> core;
  std::unique_ptr<SelectionLane> lane;
  QStringList statuses, errors;

 private:
  int port_ = 0;
};

TEST_F(SelectionOnTheDesktop, KeyThreeRewritesTheSelectionInPlaceAndGivesTheTargetTheFocusBack) {
  reply({{"content", "BRAVE"}});
  TestTarget target(args(kHelloBrave));
  ASSERT_TRUE(target.ready()) << target.child().err();
  const std::optional<unsigned long> targetWindow = windowOf(target);
  ASSERT_TRUE(targetWindow);
  ASSERT_TRUE(waitUntil([&] { return active() == targetWindow; }, 5000));

  openPalette();
  EXPECT_EQ(lane->palette()->headerText(), "改写选中的 5 字");
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  EXPECT_TRUE(shot.save(QString::fromStdString(testing::artifactPath("selection-palette.png"))));

  ASSERT_TRUE(key("3"));
  EXPECT_TRUE(statusIs(QStringLiteral("已精炼：替换了 5 字"))) << statuses.join(u'|').toStdString();
  EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
  EXPECT_EQ(target.text(), "hello BRAVE world");
  // The selected text and the picked instruction went to the service.
  const QString sent = QString::fromUtf8(requests());
  EXPECT_TRUE(sent.contains(QStringLiteral("brave")) && sent.contains(QStringLiteral("精炼到原长度的七成以内")))
      << sent.toStdString();
  EXPECT_TRUE(waitUntil([&] { return active() == targetWindow && target.focused(); }, 5000))
      << "the target has the keyboard again";
}

// The field's text can be read but not written on the accessibility bus:
// the answer is pasted into it, which still has the focus.
TEST_F(SelectionOnTheDesktop, ATargetWithoutEditableTextGetsTheAnswerPasted) {
  reply({{"content", "BRAVE"}});
  TestTarget target(args(kHelloBrave + QStringList{QStringLiteral("--read-only-a11y")}));
  ASSERT_TRUE(target.ready()) << target.child().err();
  const std::optional<unsigned long> targetWindow = windowOf(target);
  ASSERT_TRUE(targetWindow);
  ASSERT_TRUE(waitUntil([&] { return active() == targetWindow; }, 5000));

  openPalette();
  ASSERT_TRUE(key("3"));
  EXPECT_TRUE(statusIs(QStringLiteral("已精炼：用粘贴替换（5 字）"))) << statuses.join(u'|').toStdString();
  EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
  EXPECT_TRUE(waitUntil([&] { return target.text() == "hello BRAVE world"; }, 5000)) << target.text().toStdString();
  EXPECT_EQ(active(), targetWindow);
}

// The user went to another window while the service thought: nothing is
// pasted there, the answer waits on the clipboard.
TEST_F(SelectionOnTheDesktop, AFocusMovedMeanwhileLeavesTheAnswerOnTheClipboard) {
  const QString release = service.filePath(QStringLiteral("release"));
  reply({{"content", "BRAVE"}, {"hold_until", release}});
  TestTarget first(args(kHelloBrave + QStringList{QStringLiteral("--read-only-a11y")}));
  ASSERT_TRUE(first.ready()) << first.child().err();
  const std::optional<unsigned long> firstWindow = windowOf(first);
  ASSERT_TRUE(waitUntil([&] { return active() == firstWindow; }, 5000));

  openPalette();
  ASSERT_TRUE(key("3"));
  ASSERT_TRUE(waitUntil([&] { return !requests().isEmpty(); }, 30000)) << statuses.join(u'|').toStdString();
  TestTarget other({"--title", "DorvOther"});
  ASSERT_TRUE(other.ready()) << other.child().err();
  const std::optional<unsigned long> otherWindow = windowOf(other);
  ASSERT_TRUE(waitUntil([&] { return active() == otherWindow && other.focused(); }, 5000));
  ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));

  ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }, 30000)) << statuses.join(u'|').toStdString();
  EXPECT_EQ(errors, QStringList{QStringLiteral("精炼好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可")});
  EXPECT_TRUE(other.command(QStringLiteral("clipboard")).contains(QStringLiteral("text/plain=BRAVE")))
      << other.command(QStringLiteral("clipboard")).toStdString();
  EXPECT_EQ(other.text(), "");
  EXPECT_EQ(first.text(), "hello brave world");
}

// The user selected other words while the service thought: they stay, and
// the answer for the first ones waits on the clipboard.
TEST_F(SelectionOnTheDesktop, AnotherSelectionMadeMeanwhileIsLeftAlone) {
  const QString release = service.filePath(QStringLiteral("release"));
  reply({{"content", "BRAVE"}, {"hold_until", release}});
  TestTarget target(args(kHelloBrave));
  ASSERT_TRUE(target.ready()) << target.child().err();
  const std::optional<unsigned long> targetWindow = windowOf(target);
  ASSERT_TRUE(waitUntil([&] { return active() == targetWindow; }, 5000));

  openPalette();
  ASSERT_TRUE(key("1"));
  ASSERT_TRUE(waitUntil([&] { return !requests().isEmpty(); }, 30000)) << statuses.join(u'|').toStdString();
  ASSERT_TRUE(waitUntil([&] { return active() == targetWindow && target.focused(); }, 5000));
  ASSERT_EQ(target.command(QStringLiteral("select"), {QStringLiteral("0"), QStringLiteral("5")}), "OK");
  ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));

  ASSERT_TRUE(waitUntil([&] { return !errors.isEmpty(); }, 30000)) << statuses.join(u'|').toStdString();
  EXPECT_EQ(errors, QStringList{QStringLiteral("润色好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可")});
  EXPECT_EQ(target.text(), "hello brave world");
  EXPECT_TRUE(target.command(QStringLiteral("clipboard")).contains(QStringLiteral("text/plain=BRAVE")))
      << target.command(QStringLiteral("clipboard")).toStdString();
}

}  // namespace
}  // namespace dorv
