/*
 * Builds the diagnose tab and connects its controls to the model, the desktop and the core.
 * Signals from the model redraw the report and the request rows, while setShowToml switches
 * between the report and the editor. The edit buffer ties the editor's methods together: while it
 * is empty the editor shows the core's text, and once it holds text that text wins. Typing reaches
 * the buffer through textChanged, so text placed by showEditorText is set with signals blocked.
 */
#include "settings/DiagnoseSection.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "WidgetLook.h"
#include "settings/SectionParts.h"

namespace dorv {

using namespace settings;

namespace diagnose {

// Only exactly 200 is green: 403 is red, and so would be another success code such as 204.
QColor statusColor(int64_t code) {
  if (code == 200) return QColor(40, 167, 69);
  if (code == 503) return kOrange;
  return QColor(255, 59, 48);
}

// The log is kept oldest first, so it is read from its end. With eight entries the result is those
// at index 7 down to 2. The minimum keeps the end iterator inside a shorter log, and an empty log
// gives an empty result.
std::vector<LanLogEntry> newestSix(const std::vector<LanLogEntry>& log) {
  const size_t n = std::min<size_t>(log.size(), 6);
  return {log.rbegin(), log.rbegin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace diagnose

namespace {

const QString kNoReport = QStringLiteral("（点「刷新」生成）");

}  // namespace

DiagnoseSection::DiagnoseSection(const SettingsContext& context, QWidget* parent)
    : SettingsSection(parent), model_(*context.model), desktop_(*context.desktop) {
  // The editor and the request panel do not fit a small window beside the
  // matrix: the whole tab scrolls when it has to.
  QVBoxLayout* column = scrollingForm(*this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(10);

  matrix_ = new PermissionMatrix(model_, desktop_);
  // A change reported by the matrix raises the tick, which goes back to the matrix through
  // setTick.
  matrix_->onChange = [this] { bumpPermissionTick(); };
  column->addWidget(matrix_);

  auto* buttons = new QHBoxLayout;
  auto* refreshButton = new QPushButton(QStringLiteral("刷新"));
  auto* copy = new QPushButton(QStringLiteral("复制诊断信息"));
  auto* sound = new QPushButton(QStringLiteral("声音设置"));
  auto* a11y = new QPushButton(QStringLiteral("辅助功能开关"));
  for (QPushButton* b : {refreshButton, copy, sound, a11y}) buttons->addWidget(b);
  buttons->addStretch(1);
  tomlSwitch_ = new QCheckBox(QStringLiteral("编辑 config.toml"));
  buttons->addWidget(tomlSwitch_);
  column->addLayout(buttons);
  connect(refreshButton, &QPushButton::clicked, this, &DiagnoseSection::refresh);
  connect(copy, &QPushButton::clicked, this, &DiagnoseSection::copyDiagnosis);
  // The sound button has no page of its own to open: it uses the settings behind the microphone
  // permission, as the next button does for accessibility.
  connect(sound, &QPushButton::clicked, this, [this] { matrix_->openSettings(Permission::microphone); });
  connect(a11y, &QPushButton::clicked, this, [this] { matrix_->openSettings(Permission::accessibility); });
  connect(tomlSwitch_, &QCheckBox::toggled, this, &DiagnoseSection::setShowToml);

  // The report.
  auto* reportTile = new Tile(8, 0.04);
  // setShowToml finds this tile and the editor page by their object names and uses the result
  // unchecked, so a name must be changed in both places.
  reportTile->setObjectName(QStringLiteral("reportTile"));
  auto* reportBox = new QVBoxLayout(reportTile);
  reportBox->setContentsMargins(8, 8, 8, 8);
  // A read-only text view: selectable with mouse and keyboard, and long
  // paths wrap anywhere instead of widening the tab.
  report_ = new QPlainTextEdit;
  report_->setReadOnly(true);
  report_->setFrameShape(QFrame::NoFrame);
  report_->setFont(monospaced(11.5));
  report_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  report_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  report_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport paints its own background by default; with this and the style sheet the tile
  // shows through.
  report_->viewport()->setAutoFillBackground(false);
  report_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  reportBox->addWidget(report_);
  reportTile->setMinimumHeight(160);
  // The report and the editor page both stretch, but only one of them is visible at a time, and it
  // gets the spare height.
  column->addWidget(reportTile, 1);

  // The editor, its buttons and the request panel.
  auto* editorPage = new QWidget;
  editorPage->setObjectName(QStringLiteral("editorPage"));
  auto* editorBox = new QVBoxLayout(editorPage);
  editorBox->setContentsMargins(0, 0, 0, 0);
  editorBox->setSpacing(10);
  editor_ = new QPlainTextEdit;
  editor_->setFont(monospaced(11));
  editor_->setMinimumHeight(220);
  editorBox->addWidget(editor_, 1);
  auto* saveRow = new QHBoxLayout;
  auto* save = new QPushButton(QStringLiteral("保存 TOML"));
  auto* reload = new QPushButton(QStringLiteral("重新载入"));
  saveRow->addWidget(save);
  saveRow->addWidget(reload);
  saveRow->addStretch(1);
  editorBox->addLayout(saveRow);
  // Runs for typing and also for a setPlainText made from outside, which therefore counts as an
  // edit.
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { setTomlText(editor_->toPlainText()); });
  connect(save, &QPushButton::clicked, this, &DiagnoseSection::saveToml);
  connect(reload, &QPushButton::clicked, this, &DiagnoseSection::reloadToml);

  lanPanel_ = new Tile(8, 0.04);
  auto* lanColumn = new QVBoxLayout(lanPanel_);
  lanColumn->setContentsMargins(8, 8, 8, 8);
  lanColumn->setSpacing(4);
  auto* lanHeader = new QHBoxLayout;
  lanHeader->addWidget(label(QStringLiteral("最近的局域网请求"), 11, QFont::DemiBold));
  lanHeader->addWidget(caption(*this, QStringLiteral("（不记内容，只看状态码排查）"), kCaption2));
  lanHeader->addStretch(1);
  auto* lanRefresh = new QPushButton(QStringLiteral("刷新"));
  lanRefresh->setFont(look::sized(kCaption));
  lanHeader->addWidget(lanRefresh);
  lanColumn->addLayout(lanHeader);
  // Holds the request rows alone, so a rebuild can throw them away without touching the header
  // above.
  lanBox_ = new QVBoxLayout;
  lanBox_->setSpacing(4);
  lanColumn->addLayout(lanBox_);
  editorBox->addWidget(lanPanel_);
  connect(lanRefresh, &QPushButton::clicked, this, [this] { model_.refreshLanLog(); });
  column->addWidget(editorPage, 1);

  connect(&model_, &AppModel::diagnoseChanged, this, &DiagnoseSection::showReport);
  connect(&model_, &AppModel::lanLogChanged, this, &DiagnoseSection::rebuildLanRows);
  // Until the first edit the editor follows the core's text.
  connect(&model_, &AppModel::configChanged, this, [this] {
    // A non-empty buffer is left alone, so a configuration change elsewhere does not wipe out an
    // edit. A hidden editor needs nothing now, as setShowToml fills it when it appears.
    if (showToml_ && toml_.isEmpty()) showEditorText();
  });

  // The signals announce later changes only, so what the model already holds is shown by hand.
  // setShowToml comes last because it needs both pages and the request panel to exist.
  showReport();
  rebuildLanRows();
  setShowToml(false);
}

void DiagnoseSection::shown() {
  model_.refreshDiagnose();
  model_.refreshLanLog();
  // Hands over the current tick without raising it; bumpPermissionTick is what counts up.
  matrix_->setTick(permissionTick_);
  if (showToml_ && toml_.isEmpty()) showEditorText();
}

void DiagnoseSection::refresh() { model_.refreshAll(); }

void DiagnoseSection::copyDiagnosis() {
  desktop_.clipboard->setText(
      model_.diagnose(), {}, [model = &model_, guard = QPointer<DiagnoseSection>(this)](bool ok) {
        // The clipboard may answer after the section is gone. The guard is tested before the model
        // pointer is used, because the model is known to be alive only as long as the section is.
        if (!guard) return;
        model->showToast(ok ? QStringLiteral("已复制") : QStringLiteral("没能复制：剪贴板不可用"));
      });
}

void DiagnoseSection::setShowToml(bool on) {
  showToml_ = on;
  {
    // When the call does not come from the switch, setChecked would emit toggled and enter this
    // method a second time.
    const QSignalBlocker quiet(tomlSwitch_);
    tomlSwitch_->setChecked(on);
  }
  findChild<QWidget*>(QStringLiteral("reportTile"))->setVisible(!on);
  findChild<QWidget*>(QStringLiteral("editorPage"))->setVisible(on);
  // The buffer is kept while the editor is hidden; shown again, the editor
  // has it, or the core's text now.
  if (on && toml_.isEmpty()) showEditorText();
  placeLanPanel();
}

QString DiagnoseSection::tomlText() const {
  if (!toml_.isEmpty()) return toml_;
  // Without a core there is no text, and the editor is then empty.
  return model_.core().configToml().value_or(QString());
}

void DiagnoseSection::setTomlText(const QString& text) {
  toml_ = text;
  // The core's text goes back into the editor with signals blocked, so the buffer stays empty and
  // the editor follows the core again.
  if (toml_.isEmpty()) showEditorText();
}

void DiagnoseSection::showEditorText() {
  const QString text = tomlText();
  // setPlainText resets the cursor and the undo history, so equal text is left untouched.
  if (editor_->toPlainText() == text) return;
  // Unblocked, textChanged would copy the core's text into the buffer, and the editor would stop
  // following later configuration changes.
  const QSignalBlocker quiet(editor_);
  editor_->setPlainText(text);
}

void DiagnoseSection::saveToml() {
  std::optional<QString> message;
  if (!model_.core().handle()) {
    message = QStringLiteral("核心未初始化");
  } else {
    // An unedited buffer is sent empty: the core then changes nothing.
    Core::Outcome outcome = model_.core().setConfigToml(toml_);
    if (outcome.status == DORV_OK) {
      model_.showToast(QStringLiteral("已保存"));
      // Everything is read again, so the other tabs see the values just saved.
      model_.refreshAll();
      return;
    }
    // The error may be absent; the toast then says 未知错误.
    message = std::move(outcome.error);
  }
  // The text stays in the editor to be corrected.
  model_.showToast(QStringLiteral("保存失败：") + message.value_or(QStringLiteral("未知错误")) +
                   QStringLiteral("（旧配置保留）"));
}

void DiagnoseSection::reloadToml() {
  // Unsaved edits are dropped here. The core's text becomes the buffer itself, or the buffer
  // becomes empty without a core.
  toml_ = model_.core().configToml().value_or(QString());
  showEditorText();
}

void DiagnoseSection::bumpPermissionTick() {
  ++permissionTick_;
  matrix_->setTick(permissionTick_);
}

void DiagnoseSection::showReport() {
  report_->setPlainText(model_.diagnose().isEmpty() ? kNoReport : model_.diagnose());
}

void DiagnoseSection::rebuildLanRows() {
  // The rows hold plain pointers into these widgets, so the list is cleared together with them
  // before new rows are made.
  for (LanRow& r : lanRows_) discard(r.widget);
  lanRows_.clear();
  for (const LanLogEntry& e : diagnose::newestSix(model_.lanLog())) {
    LanRow r;
    r.entry = e;
    const auto text = [](const QString& s) {
      QLabel* l = label(s, kCaption2);
      l->setFont(monospaced(kCaption2));
      return l;
    };
    r.time = text(e.timeText());
    r.src = text(e.src);
    r.path = text(e.path);
    r.code = text(QString::number(e.code));
    QFont bold = monospaced(kCaption2);
    bold.setWeight(QFont::DemiBold);
    r.code->setFont(bold);
    r.ms = text(QString::number(e.ms) + QStringLiteral("ms"));
    // The source keeps the normal text colour, and the code gets its own from its status.
    for (QLabel* l : {r.time, r.path, r.ms}) setTextColor(l, look::secondary(*this));
    setTextColor(r.code, diagnose::statusColor(e.code));
    r.widget = new QWidget;
    auto* line = new QHBoxLayout(r.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    for (QLabel* l : {r.time, r.src, r.path, r.code, r.ms}) line->addWidget(l);
    line->addStretch(1);
    lanBox_->addWidget(r.widget);
    lanRows_.push_back(r);
  }
  // The log may just have become empty or gained its first entry, which decides whether the panel
  // shows.
  placeLanPanel();
}

void DiagnoseSection::placeLanPanel() { lanPanel_->setVisible(showToml_ && !model_.lanLog().empty()); }

}  // namespace dorv
