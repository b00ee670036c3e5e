// test-labels: desktop
// The diagnose tab in the settings window over the real core on the test
// desktop, in a scratch configuration directory: the core's report, the
// configuration text with the key left out, an edit saved without losing
// the key, a refused text leaving the file alone, the local network's
// requests after curl with and without the token; and the permission
// matrix showing the desktop's grants, a sound server that is not there and
// the accessibility switch turned on by its button. Pictures go to the
// build tree's artifacts/.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "AppModel.h"
#include "Core.h"
#include "Log.h"
#include "platform/Desktop.h"
#include "platform/atspi/A11yBus.h"
#include "settings/DiagnoseSection.h"
#include "settings/GeneralSection.h"
#include "settings/SettingsWindow.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/FreePort.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using platform::Permission;
using platform::PermissionStatus;
using testing::Child;
using testing::pump;
using testing::waitUntil;

// The comment line the core puts into the text in place of the key.
const QString kKeyLine = QStringLiteral("# api_key 已设置（不在此显示；保存时保留原值）");

// A file that cannot be opened reads as empty, so the checks that look for a line in it fail
// rather than crash.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sets up a real core, model and settings window over a scratch directory, opened on the diagnose
// tab. The window uses the model, and the model uses the core and the desktop's scheduler, so they
// are made in that order and taken down in reverse.
class DiagnoseOverTheCore : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so it has to be asked about
    // here. TearDown asks too, since nothing was made in that case.
    if (IsSkipped()) return;
    ASSERT_TRUE(dir.isValid());
    // Must be set before the core is created, so that it works in the scratch directory and not in
    // the user's own configuration.
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    port = testing::freePort();
    ASSERT_GT(port, 1024);
    QFile config(configPath());
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // arg() belongs to the literal alone, so %1 is replaced only there and a percent sign in the
    // generated part stays as it is.
    config.write((testing::generatedModelsConfig(dir.path()) +
                  QStringLiteral("[polish]\napi_key = \"sk-diagnose-secret\"\n"
                                 "[lan]\nenabled = true\nport = %1\ntoken = \"diag-token\"\n")
                      .arg(port))
                     .toUtf8());
    config.close();
    // The sink writes into this fixture, which is why TearDown removes it before anything else
    // goes.
    setLogSinkForTests([this](std::string_view line) { log.emplace_back(line); });
    desktop = platform::makeSystemDesktop();
    core = Core::create(realCoreApi());
    ASSERT_NE(core, nullptr);
    model = std::make_unique<AppModel>(*core, *desktop->scheduler);
    model->refreshAll();
    window = std::make_unique<SettingsWindow>(SettingsContext{model.get(), desktop.get()}, SettingsTab::diagnose);
    section = dynamic_cast<DiagnoseSection*>(window->section(SettingsTab::diagnose));
    ASSERT_NE(section, nullptr);
    window->show();
    window->activateWindow();
    // The window manager activates the window in its own time, so the test waits up to five
    // seconds for it.
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 5000));
    pump(200);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    setLogSinkForTests(nullptr);
    // The switch belongs to the whole desktop and one test turns it off. Restoring it here also
    // covers a test that stopped at a failed assertion.
    platform::atspi::setAccessibilityEnabled(true);
    window.reset();
    model.reset();
    // The core is still null if SetUp failed before creating it.
    if (core) core->freeCore();
    core.reset();
    desktop.reset();
    qunsetenv("DORV_CONFIG_DIR");
  }

  QString configPath() const { return dir.filePath(QStringLiteral("config.toml")); }
  void shoot(const std::string& name) {
    // Pending layout and painting get time to finish before the picture is taken.
    pump(200);
    EXPECT_TRUE(window->grab().save(QString::fromStdString(testing::artifactPath(name))));
  }
  QString toast() const { return model->toast().value_or(QStringLiteral("<none>")); }
  void save() {
    // The save button has no accessor, so it is found by its text and clicked as a user would.
    for (QPushButton* b : section->findChildren<QPushButton*>()) {
      if (b->text() == QStringLiteral("保存 TOML")) b->click();
    }
  }
  // The HTTP status of a request to the service, with the headers given.
  std::string request(const std::vector<std::string>& headers) {
    // The body is thrown away and curl writes only the status, so its output is just "200" or
    // "403". Five seconds limit each request.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5"};
    for (const std::string& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/health");
    Child c(argv);
    std::optional<int> status;
    // Polls with no wait of its own, so the program does not block while curl runs. The output is
    // read after the exit; it is a few characters and cannot fill the pipe.
    waitUntil([&] { return (status = c.waitExit(0ms)).has_value(); }, 20000);
    c.readAvailable();
    return c.out();
  }
  // The permission's number is used as the index, so the matrix must keep its rows in the order of
  // the enum.
  const PermissionMatrix::Row& row(Permission p) const { return section->matrix()->rows()[size_t(p)]; }

  QTemporaryDir dir;
  int port = 0;
  std::vector<std::string> log;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Core> core;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<SettingsWindow> window;
  DiagnoseSection* section = nullptr;
};

TEST_F(DiagnoseOverTheCore, ReportEditorAndTheRequestLog) {
  // Opening the tab made the report.
  ASSERT_TRUE(section->report()->toPlainText().contains(QStringLiteral("引擎：")))
      << section->report()->toPlainText().toStdString();
  shoot("settings-diagnose-report.png");

  // Switching on the editor loads the core's text, as nothing has been edited yet.
  section->tomlSwitch()->click();
  QString text = section->editor()->toPlainText();
  EXPECT_TRUE(text.contains(kKeyLine)) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("sk-diagnose-secret")));
  EXPECT_FALSE(section->lanPanel()->isVisible()) << "no request yet";

  // An edit of one value saves, and the key stays in the file.
  const QRegularExpression minLine(QStringLiteral("(?m)^min_record_ms = \\d+$"));
  // Checked first because a replace without a match changes nothing and raises no error. With (?m)
  // the anchors match at each line, so the setting is found in the middle of the file.
  ASSERT_TRUE(text.contains(minLine));
  text.replace(minLine, QStringLiteral("min_record_ms = 800"));
  // textChanged carries this into the section's buffer, so it counts as an edit and is what the
  // save sends.
  section->editor()->setPlainText(text);
  save();
  EXPECT_EQ(toast(), QStringLiteral("已保存"));
  QByteArray file = readFile(configPath());
  EXPECT_TRUE(file.contains("\nmin_record_ms = 800\n")) << file.toStdString();
  // The text sent held only the comment line for the key, so the core must have put the stored key
  // back itself.
  EXPECT_TRUE(file.contains("api_key = \"sk-diagnose-secret\"")) << "the key is kept";
  EXPECT_EQ(model->config().min_record_ms, 800);
  // Another tab must show the saved value as well, not just the model; then the test returns to
  // the editor.
  window->tabs()->setCurrentIndex(int(SettingsTab::general));
  auto* general = dynamic_cast<GeneralSection*>(window->section(SettingsTab::general));
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->minText()->text(), QStringLiteral("800 ms"));
  window->tabs()->setCurrentIndex(int(SettingsTab::diagnose));

  // A text the parser refuses leaves the file as it was.
  file = readFile(configPath());
  // An equals sign without a value is not valid TOML, so the parser has to refuse the text.
  const QString broken = QStringLiteral("[audio]\nmin_record_ms = \n");
  section->editor()->setPlainText(broken);
  save();
  EXPECT_TRUE(toast().startsWith(QStringLiteral("保存失败："))) << toast().toStdString();
  EXPECT_TRUE(toast().endsWith(QStringLiteral("（旧配置保留）")));
  EXPECT_EQ(readFile(configPath()), file);
  // The refused text stays in the editor, ready to be corrected.
  EXPECT_EQ(section->editor()->toPlainText(), broken);
  shoot("settings-diagnose-editor.png");

  // One request with the token, one without, then the panel's 刷新.
  std::string withToken;
  // Repeated until it succeeds, because the service may not be listening yet. More than one
  // request can therefore be in the log.
  ASSERT_TRUE(waitUntil([&] { return (withToken = request({"x-dorv-token: diag-token"})) == "200"; }, 20000))
      << withToken;
  // Sent after the accepted request, so it is the newest entry and must take the first row.
  ASSERT_EQ(request({}), "403");
  // Replaces the refused text still in the buffer with the core's own.
  section->reloadToml();
  ASSERT_TRUE(waitUntil(
      [&] {
        // The entry may reach the log after curl has its answer, so the log is read again until
        // the 403 is on top.
        model->refreshLanLog();
        return !section->lanRows().empty() && section->lanRows().front().code->text() == QStringLiteral("403");
      },
      5000));
  ASSERT_TRUE(section->lanPanel()->isVisible());
  const auto& rows = section->lanRows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].code->palette().color(QPalette::WindowText), diagnose::statusColor(403));
  EXPECT_EQ(rows[1].code->text(), QStringLiteral("200"));
  EXPECT_EQ(rows[1].code->palette().color(QPalette::WindowText), diagnose::statusColor(200));
  EXPECT_EQ(rows[0].src->text(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(rows[0].path->text(), QStringLiteral("/health"));
  // At the window's smallest the tab scrolls up and down only.
  window->resize(settings::kMinWidth, settings::kMinHeight);
  pump(200);
  auto* area = section->findChild<QScrollArea*>();
  // If the content's smallest width fits the viewport, no sideways scrolling is needed.
  EXPECT_LE(area->widget()->minimumSizeHint().width(), area->viewport()->width());
  area->ensureWidgetVisible(section->lanPanel());
  pump(200);
  // Repeated after events have run, since the layout can still move after the resize and the first
  // scroll.
  area->ensureWidgetVisible(section->lanPanel());
  shoot("settings-diagnose-lan.png");
}

TEST_F(DiagnoseOverTheCore, TheMatrixShowsTheDesktopsGrants) {
  // Relies on a test desktop that grants every permission; the changes below start from that
  // state.
  for (const PermissionMatrix::Row& r : section->matrix()->rows()) {
    EXPECT_EQ(r.word->text(), QStringLiteral("已授权")) << r.name->text().toStdString();
    EXPECT_EQ(r.symbolName, QStringLiteral("checkmark.circle.fill"));
    EXPECT_FALSE(r.consequence->isVisible());
  }

  // A sound server that is not there: no microphone.
  const bool hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
  // The flag is kept beside the value because qgetenv gives an empty result for an unset variable
  // and for an empty one alike.
  const QByteArray server = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
  // The check is done within the click, so the variable can be put back right after it. The row
  // keeps the denied status until the next recheck.
  section->matrix()->recheckButton()->click();
  if (hadServer) {
    qputenv("PULSE_SERVER", server);
  } else {
    qunsetenv("PULSE_SERVER");
  }
  EXPECT_EQ(row(Permission::microphone).status, PermissionStatus::denied);
  EXPECT_EQ(row(Permission::microphone).symbolName, QStringLiteral("exclamationmark.triangle.fill"));
  EXPECT_TRUE(row(Permission::microphone).consequence->isVisible());
  EXPECT_EQ(row(Permission::microphone).consequence->text(),
            QStringLiteral("收不到声音，按快捷键会提示「麦克风没有收到声音」"));
  EXPECT_TRUE(row(Permission::microphone).settings->isVisible());
  // A denied microphone offers the way to the settings but no request button.
  EXPECT_FALSE(row(Permission::microphone).request->isVisible());
  shoot("settings-diagnose-matrix-microphone.png");

  // The accessibility switch off, then turned on by the tab's button.
  ASSERT_TRUE(platform::atspi::setAccessibilityEnabled(false));
  // This recheck reads both permissions: the microphone is back with the restored server, while
  // accessibility is now off.
  section->matrix()->recheckButton()->click();
  EXPECT_EQ(row(Permission::microphone).status, PermissionStatus::granted);
  EXPECT_EQ(row(Permission::accessibility).status, PermissionStatus::denied);
  // Emptied so that the first line found afterwards comes from the click.
  log.clear();
  for (QPushButton* b : section->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("辅助功能开关")) b->click();
  }
  // Asks the desktop itself rather than the matrix, so a row that merely changed its text would
  // not pass.
  EXPECT_EQ(platform::atspi::accessibilityEnabled(), true);
  // No recheck was clicked, so the button's own path must have updated the row.
  EXPECT_EQ(row(Permission::accessibility).status, PermissionStatus::granted);
  EXPECT_EQ(row(Permission::accessibility).symbolName, QStringLiteral("checkmark.circle.fill"));
  EXPECT_EQ(toast(), QStringLiteral("已打开桌面的辅助功能开关（AT-SPI）"));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("辅助功能"), std::string::npos) << log.front();
  shoot("settings-diagnose-matrix.png");
}

}  // namespace
}  // namespace dorv
