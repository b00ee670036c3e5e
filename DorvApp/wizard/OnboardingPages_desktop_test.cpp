// test-labels: desktop
// The wizard's page bodies drawn on the test desktop with its fonts, each in
// the width the wizard gives a body (640 less 24 on either side): nothing
// needs more room than that, the probe page's quick keys fit its left
// column, and a picture of every page is kept under the build tree's
// artifacts/. The round talk button under the real pointer: a press dragged
// off the circle still ends in one release.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "Permissions.h"
#include "dictation/HotkeyText.h"
#include "platform/fake/Fakes.h"
#include "platform/qt/QtAlerts.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/ModelTestSupport.h"
#include "testing/QtTestSupport.h"
#include "wizard/Onboarding.h"
#include "wizard/OnboardingMicPage.h"
#include "wizard/OnboardingModelPage.h"
#include "wizard/OnboardingOutputPage.h"
#include "wizard/OnboardingPolishPage.h"
#include "wizard/OnboardingProbePage.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dorv {
namespace {

constexpr int kBodyWidth = 640 - 2 * 24;

class PagesOnTheDesktop : public testing::ModelTest {
 protected:
  void SetUp() override {
    if (!testing::onTestDesktop()) return;
    ModelTest::SetUp();
    fake.replies["get_config_json"] = testing::configJson({{"hotkey", "CTRL+ALT+SPACE"}});
    fake.replies["models_list"] =
        R"([{"id":"sense","name":"SenseVoice","engine":true,"installed":true,"active":true,"size_bytes":241172480,)"
        R"("approx_mb":230,"note":""},{"id":"qwen3","name":"Qwen3-ASR 0.6B","engine":true,"installed":false,)"
        R"("active":false,"size_bytes":0,"approx_mb":940,"note":""}])";
    fake.replies["list_devices"] =
        R"({"devices":[{"name":"Built-in Audio Analog Stereo","default":true}],"selected":"","default":null})";
    model->refreshConfig();
    model->refreshModels();
    model->refreshDevices();
  }

  // Shows the body at the wizard's width, keeps its picture, and checks it
  // asks for no more width than it gets.
  void shoot(QWidget* body, const std::string& name) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addWidget(body);
    layout->addStretch(1);
    window.resize(640, 420);
    window.show();
    testing::pump(200);
    EXPECT_LE(body->minimumSizeHint().width(), kBodyWidth) << name;
    EXPECT_EQ(body->width(), kBodyWidth) << name;
    EXPECT_TRUE(window.grab().save(QString::fromStdString(testing::artifactPath("onboarding-page-" + name + ".png"))));
    layout->removeWidget(body);
    body->setParent(nullptr);
  }

  platform::FakeDesktop d;
};

TEST_F(PagesOnTheDesktop, EveryBodyFitsTheWizard) {
  OnboardingModelPage modelPage(*model);
  modelPage.setMirrorDraft(QStringLiteral("https://mirror.example.org/dorv-models"));
  model->setPulling({{QStringLiteral("qwen3"), PullProgress{50, 200, QStringLiteral("downloading")}}});
  shoot(&modelPage, "model");

  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::notDetermined;
  OnboardingMicPage micPage(*model, d.desktop);
  model->setMeterActive(true);
  model->updateMeter(0.2, 0.3);
  shoot(&micPage, "mic");

  OnboardingProbe probe;
  probe.start();
  probe.finish(QStringLiteral("今天天气不错，我们开始吧"));
  OnboardingProbePage probePage(
      *model, probe, [] {}, [] {});
  shoot(&probePage, "probe");
  const QWidget* column = probePage.quickButtons().front()->parentWidget();
  for (QPushButton* b : probePage.quickButtons()) {
    EXPECT_LE(b->mapTo(column, QPoint(b->width(), 0)).x(), 248) << b->text().toStdString();
    EXPECT_GE(b->width(), b->minimumSizeHint().width()) << "never squeezed: " << b->text().toStdString();
  }

  OnboardingOutputPage outputPage(*model);
  shoot(&outputPage, "output");
  OnboardingPolishPage polishPage(*model, d.alerts);
  shoot(&polishPage, "polish");
}

// What the user is told where something did not work: a download without
// network on its card, a recognition without a model and a key this
// desktop never reports on the probe page.
TEST_F(PagesOnTheDesktop, FailuresShowWhereTheyHappened) {
  OnboardingModelPage modelPage(*model);
  model->setPullFailure(QStringLiteral("qwen3"),
                        QStringLiteral("下载失败（curl 退出码 6）：curl: (6) Could not resolve host: github.com"
                                       "（DNS 解析失败）；没有检测到系统代理"));
  shoot(&modelPage, "model-failed");

  d.keyboard.unseenKeys = {platform::KeyCode::Fn};
  model->onHotkeyChanged = [](const QString&) -> std::optional<QString> {
    return HotkeyText::registrationErrorText(platform::HotkeyStatus::Taken);
  };
  OnboardingProbe probe;
  probe.start();
  probe.setPartial(QStringLiteral("测试文本：你好，Dorv。"));
  probe.fail(QStringLiteral("还没有语音模型：回到第一步「选一个识别模型」下载一个，装好后再来试。"));
  OnboardingProbePage probePage(
      *model, probe, [] {}, [] {}, [this] { return d.keyboard.newTap(); });
  probePage.applyQuickHotkey(QStringLiteral("F13"));
  EXPECT_EQ(probePage.shownText(), QString());
  shoot(&probePage, "probe-failed");
}

// "权限状态…" as the desktop's alert shows it: lines, no JSON.
TEST_F(PagesOnTheDesktop, ThePermissionReportReadsAsLines) {
  d.accessChecks->statuses[Permission::accessibility] = PermissionStatus::denied;
  QTemporaryDir tmp;
  const QString path = tmp.filePath(QStringLiteral("perm.json"));
  const QString lines = permissionReportLines(
      writePermissionReport(d.desktop, {QStringLiteral("1.14.0"), QStringLiteral("/usr/bin/dorv")}, path), path);
  EXPECT_FALSE(lines.contains(QLatin1Char('{')));
  EXPECT_FALSE(lines.contains(QStringLiteral("\\/")));
  bool grabbed = false;
  QTimer::singleShot(500, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box) return;
    grabbed = box->grab().save(QString::fromStdString(testing::artifactPath("permission-report.png")));
    box->close();
  });
  platform::QtAlerts().run({QStringLiteral("权限状态"), lines, {QStringLiteral("复制"), QStringLiteral("知道了")}});
  EXPECT_TRUE(grabbed);
}

TEST_F(PagesOnTheDesktop, TalkButtonReleasedOffTheCircleSendsItsUp) {
  ::Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  OnboardingProbe probe;
  std::vector<std::string> talk;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* page = new OnboardingProbePage(
      *model, probe, [&] { talk.push_back("down"); }, [&] { talk.push_back("up"); });
  layout->addWidget(page);
  window.resize(640, 420);
  window.show();
  ASSERT_TRUE(testing::waitUntil([&] { return window.isActiveWindow(); }, 5000));
  testing::pump(200);

  const auto at = [&](QPoint p) {
    XTestFakeMotionEvent(x, -1, p.x(), p.y(), CurrentTime);
    XSync(x, False);
    testing::pump(50);
  };
  const auto button = [&](bool down) {
    XTestFakeButtonEvent(x, 1, down ? True : False, CurrentTime);
    XSync(x, False);
  };
  HoldToTalkButton* b = page->talkButton();
  const QPoint centre = b->mapToGlobal(b->rect().center());
  at(centre);
  button(true);
  ASSERT_TRUE(testing::waitUntil([&] { return talk.size() == 1; }, 5000));
  at(centre + QPoint(250, 120));  // off the circle, over the result box
  button(false);
  EXPECT_TRUE(testing::waitUntil([&] { return talk.size() == 2; }, 5000));
  testing::pump(100);
  EXPECT_EQ(talk, (std::vector<std::string>{"down", "up"}));
  EXPECT_FALSE(b->held());
  XCloseDisplay(x);
}

}  // namespace
}  // namespace dorv
