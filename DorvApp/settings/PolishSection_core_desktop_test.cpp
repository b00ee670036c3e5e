// test-labels: desktop
// The polish tab over the real core on the test desktop, in a scratch
// configuration directory, against the fake chat service of the core's
// tests on 127.0.0.1: the consent dialog writes nothing until confirmed, a
// key put on the X clipboard by xclip is pasted and saved without ever
// showing, the service's models are probed and a test polish comes back
// with the key in the request. Pictures go to the build tree's artifacts/.
#include <cstdio>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <memory>

#include "AppModel.h"
#include "Core.h"
#include "platform/Desktop.h"
#include "settings/PolishSection.h"
#include "settings/ProfilesEditor.h"
#include "testing/Child.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::pump;
using testing::waitUntil;

QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The value of `key` in the [polish] table of a config.toml, as written.
QString polishValue(const QString& toml, const QString& key) {
  bool inPolish = false;
  for (const QString& line : toml.split(u'\n')) {
    const QString l = line.trimmed();
    if (l.startsWith(u'[')) inPolish = l == QLatin1String("[polish]");
    if (inPolish && l.startsWith(key + QStringLiteral(" = "))) return l.mid(key.size() + 3);
  }
  return QString();
}

class PolishOverTheCore : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(dir.isValid() && service.isValid());
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    desktop = platform::makeSystemDesktop();
    core = Core::create(realCoreApi());
    ASSERT_NE(core, nullptr);
    model = std::make_unique<AppModel>(*core, *desktop->scheduler);
    model->refreshAll();
    section = new PolishSection(*model, *desktop->clipboard);
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(section);
    window->resize(736, 700);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 5000));
    section->shown();
    pump(200);
  }
  void TearDown() override {
    window.reset();
    model.reset();
    if (core) core->freeCore();
    core.reset();
    desktop.reset();
    qunsetenv("DORV_CONFIG_DIR");
  }

  QString configText() { return readFile(dir.filePath(QStringLiteral("config.toml"))); }

  // testdata/polish/fake_llm.py of the core's tests, serving from its own
  // directory; its port.
  int startService() {
    llm = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3",
        qEnvironmentVariable("DORV_TEST_SRC").toStdString() + "/core/src/testdata/polish/fake_llm.py",
        service.path().toStdString()});
    QFile port(service.filePath(QStringLiteral("port")));
    if (!waitUntil([&] { return port.exists() && port.size() > 0; }, 30000)) return 0;
    if (!port.open(QIODevice::ReadOnly)) return 0;
    return port.readAll().trimmed().toInt();
  }
  // The whole tab, also what lies beyond the scrolled view.
  void shoot(const std::string& name) {
    QScrollArea* area = section->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(area->widget()->grab().save(QString::fromStdString(testing::artifactPath(name))));
  }
  void reply(const QJsonObject& spec) {
    QFile f(service.filePath(QStringLiteral("reply.tmp")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(spec).toJson(QJsonDocument::Compact));
    f.close();
    // Replaced at once: the service reads it at each request.
    ASSERT_EQ(::rename(f.fileName().toLocal8Bit().constData(),
                       service.filePath(QStringLiteral("reply.json")).toLocal8Bit().constData()),
              0);
  }

  QTemporaryDir dir, service;
  std::unique_ptr<Child> llm;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Core> core;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<QWidget> window;
  PolishSection* section = nullptr;
};

TEST_F(PolishOverTheCore, TheSwitchWritesOnlyAfterTheConsent) {
  QCheckBox* on = section->enableSwitch();
  on->click();
  QMessageBox* box = section->consentDialog();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(waitUntil([&] { return box->windowHandle() && box->windowHandle()->isExposed(); }, 5000));
  pump(300);
  testing::screenshot(testing::artifactPath("settings-polish-consent.png"));
  EXPECT_FALSE(on->isChecked());
  EXPECT_NE(polishValue(configText(), QStringLiteral("enabled")), "true");

  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == QStringLiteral("取消")) b->click();
  }
  pump(100);
  EXPECT_EQ(section->consentDialog(), nullptr);
  EXPECT_FALSE(model->config().polish_enabled);
  EXPECT_NE(polishValue(configText(), QStringLiteral("enabled")), "true") << configText().toStdString();

  on->click();
  box = section->consentDialog();
  ASSERT_NE(box, nullptr);
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == QStringLiteral("我明白，开启润色")) b->click();
  }
  pump(100);
  EXPECT_TRUE(waitUntil([&] { return polishValue(configText(), QStringLiteral("enabled")) == "true"; }, 10000))
      << configText().toStdString();
  EXPECT_TRUE(on->isChecked());
  EXPECT_FALSE(section->missingKeyWarning()->isHidden()) << "no key yet";
}

TEST_F(PolishOverTheCore, APastedKeyProbesAndTestsTheServiceWithoutShowing) {
  const int port = startService();
  ASSERT_GT(port, 0) << llm->err();
  QLineEdit* endpoint = section->endpointField();
  endpoint->setText(QStringLiteral("http://127.0.0.1:%1/v1").arg(port));
  emit endpoint->returnPressed();
  EXPECT_TRUE(section->clearTextWarning()->isHidden()) << "loopback";
  EXPECT_EQ(model->config().polish_endpoint, endpoint->text());
  section->modelField()->setText(QStringLiteral("fake-model"));
  emit section->modelField()->returnPressed();

  // The key reaches the X clipboard from another client.
  const QString key = QStringLiteral("sk-test-4711");
  Child xclip({"/bin/sh", "-c", "printf %s " + key.toStdString() + " | /usr/bin/xclip -selection clipboard"});
  ASSERT_EQ(xclip.waitExit(10s), 0) << xclip.err();
  ASSERT_TRUE(
      waitUntil([&] { return !desktop->clipboard->ownsClipboard() && desktop->clipboard->text() == key; }, 5000));
  section->pasteButton()->click();
  EXPECT_EQ(section->keyField()->text(), key);
  EXPECT_EQ(section->keyField()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(section->pasteHint()->text(), "已从剪贴板读入 12 个字符，点「保存 Key」生效");
  section->saveKeyButton()->click();
  // The core writes the file from its own thread.
  EXPECT_TRUE(
      waitUntil([&] { return polishValue(configText(), QStringLiteral("api_key")) == "\"" + key + "\""; }, 10000))
      << configText().toStdString();
  EXPECT_EQ(section->keyField()->text(), "");
  EXPECT_EQ(section->keyField()->placeholderText(), "已保存（留空则不修改）");
  EXPECT_TRUE(model->config().polish_has_key);

  reply({{"models", QJsonArray{"zeta-1", "alpha-2", "mid-3"}}});
  section->detectButton()->click();
  ASSERT_TRUE(waitUntil([&] { return section->modelsLine()->text() == QStringLiteral("检测到 3 个模型"); }, 20000))
      << section->modelsLine()->text().toStdString();
  QStringList menu;
  for (QAction* a : section->modelMenu()->menu()->actions()) menu << a->text();
  EXPECT_EQ(menu, (QStringList{"alpha-2", "mid-3", "zeta-1"}));
  EXPECT_FALSE(section->modelMenu()->isHidden());

  reply({{"content", QStringLiteral("明天下午三点开会。")}});
  section->testButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !section->testResult()->text().isEmpty(); }, 20000));
  EXPECT_EQ(section->testResult()->text(), "润色后：明天下午三点开会。");
  EXPECT_TRUE(readFile(service.filePath(QStringLiteral("requests.jsonl"))).contains("Bearer " + key));

  // The window shows no key anywhere.
  for (QLabel* l : window->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(key)) << l->text().toStdString();
  section->profiles()->loadProfiles();
  pump(300);
  shoot("settings-polish.png");

  endpoint->setText(QStringLiteral("http://192.0.2.1/v1"));
  EXPECT_FALSE(section->clearTextWarning()->isHidden());
  pump(100);
  shoot("settings-polish-plain-http.png");
}

}  // namespace
}  // namespace dorv
