// The diagnose tab and its permission matrix over the fake core and
// desktop: the edit buffer's rule, saving and reloading the configuration
// text, the request panel, and every row of the matrix at every status
// with what its buttons do.
#include "settings/DiagnoseSection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "PermissionWatch.h"
#include "platform/fake/Fakes.h"
#include "settings/SectionTestSupport.h"

namespace dorv {
namespace {

using testing::buttonNamed;
using testing::visibleIn;

// The Chinese comment in this text makes the tests that compare it exact only if UTF-8 survives
// the trip from the core's std::string to the editor's QString.
const std::string kCoreToml = "# Dorv 配置\n[record]\nmin_record_ms = 400\n";

std::string lanEntry(int i, int code) {
  return R"({"at":)" + std::to_string(1766000000 + i) + R"(,"src":"192.168.1.)" + std::to_string(i) +
         R"(","path":"/p)" + std::to_string(i) + R"(","code":)" + std::to_string(code) + R"(,"ms":)" +
         std::to_string(10 + i) + R"(,"bytes":5})";
}

// The section keeps a pointer to the desktop, so it is declared after it and destroyed first. The
// model belongs to the base class and outlives both.
class DiagnoseSectionTest : public testing::SectionTest {
 protected:
  // Called by each test rather than during set-up, so a reply that the constructor may read can be
  // set beforehand. The configuration text is the exception: it is overwritten here, and a test
  // that wants another sets it afterwards. The closing mark() keeps the constructor's calls out of
  // calledSinceMark().
  void make() {
    fake.replies["get_config_toml"] = kCoreToml;
    section = std::make_unique<DiagnoseSection>(SettingsContext{model.get(), &desktop.desktop});
    mark();
  }
  // What the user does to the editor's text.
  void type(const QString& text) { section->editor()->setPlainText(text); }
  QString editorText() const { return section->editor()->toPlainText(); }
  // Visibility is judged up to the section only, because these tests never put it on screen, and
  // QWidget::isVisible() is false below a hidden ancestor.
  bool shown(const QWidget* w) const { return visibleIn(w, section.get()); }
  // The core was called so since the last mark().
  bool calledSinceMark(const std::string& call) {
    // The whole string must match, with the argument in parentheses where the call records one:
    // saving an empty text is "set_config_toml()". The local copy makes both iterators come from
    // one container.
    const auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

  platform::FakeDesktop desktop;
  std::unique_ptr<DiagnoseSection> section;
};

TEST_F(DiagnoseSectionTest, TheReportAndItsPlaceholder) {
  make();
  // Building the section does not produce a report; that waits for shown() or the refresh button.
  EXPECT_EQ(section->report()->toPlainText(), QStringLiteral("（点「刷新」生成）"));
  EXPECT_TRUE(section->report()->isReadOnly());

  // The tags in the reply must come out literally, in the view and on the clipboard. A view that
  // took the text as HTML would lose them from toPlainText().
  fake.replies["diagnose"] = "引擎：sense <b>x</b>";
  section->shown();
  EXPECT_EQ(section->report()->toPlainText(), QStringLiteral("引擎：sense <b>x</b>"));
  EXPECT_TRUE(calledSinceMark("lan_log")) << "showing the tab reads the request log too";
  EXPECT_FALSE(shown(section->editor()));

  section->copyDiagnosis();
  EXPECT_EQ(desktop.clipboard->text(), std::optional<QString>(QStringLiteral("引擎：sense <b>x</b>")));
  EXPECT_EQ(toast(), QStringLiteral("已复制"));

  // 刷新 reads everything again, the report with it.
  fake.replies["diagnose"] = "引擎：qwen3";
  // Without a fresh mark the configuration read could be one made before the click.
  mark();
  buttonNamed(*section, QStringLiteral("刷新"))->click();
  EXPECT_TRUE(calledSinceMark("get_config_json"));
  EXPECT_EQ(section->report()->toPlainText(), QStringLiteral("引擎：qwen3"));
}

TEST_F(DiagnoseSectionTest, TheEditorShowsTheCoreTextUntilTheFirstEditAndKeepsEdits) {
  make();
  section->tomlSwitch()->click();
  ASSERT_TRUE(shown(section->editor()));
  EXPECT_FALSE(shown(section->report()));
  EXPECT_EQ(editorText(), QString::fromStdString(kCoreToml)) << "no edit: the core's text";
  // An empty buffer is what stands for "not edited", even though the editor itself shows text.
  EXPECT_TRUE(section->tomlBuffer().isEmpty());

  // The core's text changes while nothing was edited: the editor follows.
  fake.replies["get_config_toml"] = "# 新的\n";
  model->refreshConfig();
  EXPECT_EQ(editorText(), QStringLiteral("# 新的\n"));

  type(QStringLiteral("[record]\nmin_record_ms = 800\n"));
  EXPECT_EQ(section->tomlBuffer(), QStringLiteral("[record]\nmin_record_ms = 800\n"));
  // The fake still answers with the other text, so an editor that followed the core here would
  // visibly lose the edit.
  model->refreshConfig();
  EXPECT_EQ(editorText(), QStringLiteral("[record]\nmin_record_ms = 800\n")) << "an edit is not overwritten";

  // Hidden and shown again, the edit is still there.
  section->tomlSwitch()->click();
  EXPECT_FALSE(shown(section->editor()));
  section->tomlSwitch()->click();
  EXPECT_EQ(editorText(), QStringLiteral("[record]\nmin_record_ms = 800\n"));

  // Erasing everything shows the core's text again at once.
  type(QString());
  // Refilling the editor from code must not count as typing, or the buffer would now hold the
  // core's text instead of being empty.
  EXPECT_TRUE(section->tomlBuffer().isEmpty());
  EXPECT_EQ(editorText(), QStringLiteral("# 新的\n"));

  // 重新载入 drops an edit for the core's text.
  type(QStringLiteral("junk = "));
  buttonNamed(*section, QStringLiteral("重新载入"))->click();
  EXPECT_EQ(editorText(), QStringLiteral("# 新的\n"));
  // Unlike erasing, reloading leaves the core's text in the buffer itself, so the buffer is not
  // empty afterwards.
  EXPECT_EQ(section->tomlBuffer(), QStringLiteral("# 新的\n"));
}

TEST_F(DiagnoseSectionTest, SavingSendsTheBufferAndKeepsItWhateverTheAnswer) {
  make();
  section->tomlSwitch()->click();

  // Nothing edited: the empty buffer goes, which changes nothing.
  buttonNamed(*section, QStringLiteral("保存 TOML"))->click();
  EXPECT_TRUE(calledSinceMark("set_config_toml()"));
  EXPECT_EQ(toast(), QStringLiteral("已保存"));
  EXPECT_TRUE(calledSinceMark("get_config_json")) << "a save reads every view again";

  type(QStringLiteral("[record]\nmin_record_ms = \n"));
  fake.status = DORV_ERR_FAILED;
  fake.error = "第 2 行：缺少值";
  // The successful save above already read the configuration. Without this mark that read would
  // make the last check of this step fail.
  mark();
  buttonNamed(*section, QStringLiteral("保存 TOML"))->click();
  EXPECT_TRUE(calledSinceMark("set_config_toml([record]\nmin_record_ms = \n)"));
  EXPECT_EQ(toast(), QStringLiteral("保存失败：第 2 行：缺少值（旧配置保留）"));
  EXPECT_EQ(editorText(), QStringLiteral("[record]\nmin_record_ms = \n")) << "kept for correction";
  EXPECT_FALSE(calledSinceMark("get_config_json")) << "nothing changed: nothing read";

  // A failure without an error text still needs a readable toast, so the message falls back to a
  // fixed wording.
  fake.error.reset();
  buttonNamed(*section, QStringLiteral("保存 TOML"))->click();
  EXPECT_EQ(toast(), QStringLiteral("保存失败：未知错误（旧配置保留）"));

  fake.status = DORV_OK;
  type(QStringLiteral("[record]\nmin_record_ms = 800\n"));
  buttonNamed(*section, QStringLiteral("保存 TOML"))->click();
  EXPECT_EQ(toast(), QStringLiteral("已保存"));
  // The fake goes on answering get_config_toml with kCoreToml, so the typed text can only come
  // from the buffer, even after the save has read everything again.
  EXPECT_EQ(editorText(), QStringLiteral("[record]\nmin_record_ms = 800\n"))
      << "the buffer stays as typed, not as the core writes it";
}

// This stands outside the fixture because it needs a model over a core without a handle. The
// application object comes first, since widgets cannot be built without one, and the section is
// declared last so that it goes before the model and desktop it points to.
TEST(DiagnoseSectionWithoutCore, ShowsNothingAndRefusesToSave) {
  testing::ensureApp();
  testing::FakeCore fake;
  platform::FakeDesktop desktop;
  std::unique_ptr<Core> core = Core::withoutHandle(testing::FakeCore::api());
  AppModel model(*core, *desktop.scheduler);
  DiagnoseSection section(SettingsContext{&model, &desktop.desktop});
  section.shown();
  EXPECT_EQ(section.report()->toPlainText(), QStringLiteral("（点「刷新」生成）"));
  section.setShowToml(true);
  EXPECT_EQ(section.editor()->toPlainText(), QString());
  section.saveToml();
  EXPECT_EQ(model.toast(), std::optional<QString>(QStringLiteral("保存失败：核心未初始化（旧配置保留）")));
  // The refusal comes before the core's interface is reached: the fake saw no call, not even one
  // with an empty text.
  EXPECT_FALSE(fake.called("set_config_toml()"));
}

TEST_F(DiagnoseSectionTest, TheRequestPanelShowsTheNewestSixInTheirColours) {
  // Set before make(), so the section has an empty log from its very first read.
  fake.replies["lan_log"] = "[]";
  make();
  section->setShowToml(true);
  EXPECT_FALSE(shown(section->lanPanel())) << "no request, no panel";

  // Ten entries, oldest first. The panel takes the last six in reverse, i = 9 down to 4, and the
  // codes are laid out so that those six cover every colour: 200 is green, 401, 403 and 404 are
  // red, 503 is orange.
  const int codes[] = {200, 200, 200, 200, 401, 200, 503, 404, 200, 403};
  std::string log = "[";
  for (int i = 0; i < 10; ++i) log += (i ? "," : "") + lanEntry(i, codes[i]);
  fake.replies["lan_log"] = log + "]";
  buttonNamed(*section, QStringLiteral("刷新"))->click();  // the tab's: the panel's own is the second
  ASSERT_TRUE(shown(section->lanPanel()));
  const auto& rows = section->lanRows();
  // Asserted rather than expected, because the loop below uses the row index on the six wanted
  // entries.
  ASSERT_EQ(rows.size(), 6u);
  const QColor green(40, 167, 69), orange(255, 149, 0), red(255, 59, 48);
  const struct {
    const char* src;
    const char* code;
    QColor color;
  } want[] = {{"192.168.1.9", "403", red},    {"192.168.1.8", "200", green}, {"192.168.1.7", "404", red},
              {"192.168.1.6", "503", orange}, {"192.168.1.5", "200", green}, {"192.168.1.4", "401", red}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].src->text(), QString::fromUtf8(want[i].src)) << i;
    EXPECT_EQ(rows[i].code->text(), QString::fromUtf8(want[i].code)) << i;
    EXPECT_EQ(rows[i].code->palette().color(QPalette::WindowText), want[i].color) << i;
    // Compared with the entry's own formatting, so this checks that the label shows its entry's
    // time, not how a time is written.
    EXPECT_EQ(rows[i].time->text(), rows[i].entry.timeText());
  }
  EXPECT_EQ(rows[0].ms->text(), QStringLiteral("19ms"));
  EXPECT_EQ(rows[0].path->text(), QStringLiteral("/p9"));

  section->setShowToml(false);
  EXPECT_FALSE(shown(section->lanPanel())) << "never beside the report";

  // A later answer with fewer entries leaves no stale rows.
  section->setShowToml(true);
  fake.replies["lan_log"] = "[" + lanEntry(1, 200) + "]";
  // Refreshed through the model, not a button: the panel has to follow the model by itself.
  model->refreshLanLog();
  ASSERT_EQ(section->lanRows().size(), 1u);
  // A row has five labels: time, source, code, duration and path. The count covers hidden children
  // too, so old rows must have left the panel by now, not merely be invisible.
  EXPECT_EQ(section->lanPanel()->findChildren<QLabel*>().size(), 2u + 5u) << "the header's two and one row";
}

// ---- The permission matrix ----

using platform::Permission;
using platform::PermissionStatus;

// Twelve cases, three permissions by four statuses. One status is changed at a time and put back
// to granted afterwards, so a row's check does not depend on what an earlier row was left with.
TEST_F(DiagnoseSectionTest, EveryRowAtEveryStatus) {
  make();
  const PermissionStatus statuses[] = {PermissionStatus::granted, PermissionStatus::denied,
                                       PermissionStatus::notDetermined, PermissionStatus::unknown};
  // Runs parallel to statuses: index 0 is granted and index 2 is not yet asked, which the checks
  // below rely on.
  const char* words[] = {"已授权", "被拒绝", "还没请求", "未知"};
  for (size_t row = 0; row < 3; ++row) {
    for (size_t s = 0; s < 4; ++s) {
      const Permission p = platform::kAllPermissions[row];
      desktop.accessChecks->statuses[p] = statuses[s];
      // Changing the fake's status redraws nothing; the click makes the matrix read it.
      section->matrix()->recheckButton()->click();
      const PermissionMatrix::Row& r = section->matrix()->rows()[row];
      const bool granted = s == 0;
      const std::string what = permissionName(p).toStdString() + " " + words[s];
      EXPECT_EQ(r.name->text(), permissionDisplayName(p)) << what;
      EXPECT_EQ(r.word->text(), QString::fromUtf8(words[s])) << what;
      EXPECT_EQ(r.symbolName, granted ? "checkmark.circle.fill" : "exclamationmark.triangle.fill") << what;
      // The name alone would pass even if no picture were drawn for it.
      EXPECT_FALSE(r.symbol->pixmap().isNull()) << what;
      EXPECT_EQ(shown(r.consequence), !granted) << what;
      EXPECT_EQ(r.consequence->text(), permissionConsequence(p)) << what;
      EXPECT_EQ(shown(r.settings), !granted) << what;
      // Only a microphone that was not yet asked for can be requested. Every other pair, a denied
      // microphone included, offers at most the settings button.
      EXPECT_EQ(shown(r.request), p == Permission::microphone && s == 2) << what;
      desktop.accessChecks->statuses[p] = PermissionStatus::granted;
    }
  }
  // The last reset in the loop was not drawn yet. This click shows all three granted, when no row
  // may keep an explanation or a button.
  section->matrix()->recheckButton()->click();
  for (const PermissionMatrix::Row& r : section->matrix()->rows()) {
    EXPECT_FALSE(shown(r.consequence) || shown(r.settings) || shown(r.request));
  }
}

TEST_F(DiagnoseSectionTest, EveryActionLogsTellsAndReadsTheGrantsAgain) {
  make();
  platform::FakeAccessChecks& grants = *desktop.accessChecks;
  for (Permission p : platform::kAllPermissions) grants.statuses[p] = PermissionStatus::denied;
  // The microphone is left unasked so that its row has a request button for the last step; the
  // denied rows offer their settings button.
  grants.statuses[Permission::microphone] = PermissionStatus::notDetermined;
  section->shown();
  EXPECT_EQ(grants.asked, 3) << "showing the tab reads the three grants";

  int tick = section->permissionTick();
  // Requires exactly one redraw since the last check, then moves the baseline. An action that
  // redraws twice fails as surely as one that does not redraw.
  const auto bumped = [&](const char* what) {
    EXPECT_EQ(section->permissionTick(), tick + 1) << what;
    tick = section->permissionTick();
  };
  PermissionMatrix& m = *section->matrix();
  // Indexing by the enumerator's value relies on the rows being in the enumeration's order. The
  // lambda returns a copy of the row, whose pointers still lead to the live widgets.
  const auto rowOf = [&](Permission p) { return m.rows()[size_t(p)]; };

  m.recheckButton()->click();
  bumped("重新检查");

  rowOf(Permission::microphone).settings->click();
  bumped("microphone 去设置");
  EXPECT_EQ(toast(), QStringLiteral("请在桌面的声音设置里选好输入设备"));
  buttonNamed(*section, QStringLiteral("声音设置"))->click();
  bumped("声音设置");

  // The switch comes on: the row is green with the toast saying so.
  grants.asked = 0;
  // Set before the click, because the toast and the redrawn row both depend on what the grants
  // answer during it.
  grants.statuses[Permission::accessibility] = PermissionStatus::granted;
  buttonNamed(*section, QStringLiteral("辅助功能开关"))->click();
  bumped("辅助功能开关");
  EXPECT_EQ(grants.requests, 1);
  EXPECT_EQ(toast(), QStringLiteral("已打开桌面的辅助功能开关（AT-SPI）"));
  EXPECT_EQ(rowOf(Permission::accessibility).word->text(), QStringLiteral("已授权"));
  EXPECT_GE(grants.asked, 3) << "the matrix is read again";
  // No accessibility service answers.
  grants.statuses[Permission::accessibility] = PermissionStatus::denied;
  // The row's own button takes the same path as the named button above: it makes a request too,
  // and the toast reports the outcome.
  rowOf(Permission::accessibility).settings->click();
  bumped("accessibility 去设置");
  EXPECT_EQ(grants.requests, 2);
  EXPECT_EQ(toast(), QStringLiteral("打不开桌面的辅助功能开关：会话总线上没有 AT-SPI 服务应答"));

  rowOf(Permission::inputMonitoring).settings->click();
  bumped("inputMonitoring 去设置");
  EXPECT_EQ(toast(), QStringLiteral("X 服务器缺少 XInput2 或 XTEST 扩展（X11 下无需授权）"));
  EXPECT_EQ(grants.panesOpened,
            (std::vector<Permission>{Permission::microphone, Permission::microphone, Permission::accessibility,
                                     Permission::accessibility, Permission::inputMonitoring}))
      << "each logs through the grants";

  // 请求 asks, then redraws once the request is answered.
  rowOf(Permission::microphone).request->click();
  // The third request, after the two for accessibility. The tick stands still because the answer
  // is only delivered when the scheduler runs, so the status set before advance(0) is the one the
  // redraw finds.
  EXPECT_EQ(grants.requests, 3);
  EXPECT_EQ(section->permissionTick(), tick);
  grants.statuses[Permission::microphone] = PermissionStatus::granted;
  desktop.scheduler->advance(0);
  bumped("请求");
  EXPECT_EQ(rowOf(Permission::microphone).word->text(), QStringLiteral("已授权"));
}

}  // namespace
}  // namespace dorv
