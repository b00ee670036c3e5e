// The diagnose tab (诊断): the permission matrix, a row of buttons (refresh
// and copy the core's report, the desktop's sound settings and its
// accessibility switch, and the switch "编辑 config.toml"), then either the
// report or an editor of the whole config.toml with the local network's
// last requests under it. The report and the request log are the model's;
// the section owns only the edit buffer, which survives hiding the editor.
// Main thread only; the core's text calls are quick and made on it.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <vector>

#include "settings/PermissionMatrix.h"
#include "settings/SettingsSection.h"

class QVBoxLayout;

namespace dorv {

namespace diagnose {

// The status colour of a request: green for 200, orange for 503, red for
// every other code.
QColor statusColor(int64_t code);
// The entries the panel shows: the last six, newest first.
std::vector<LanLogEntry> newestSix(const std::vector<LanLogEntry>& log);

}  // namespace diagnose

class DiagnoseSection final : public SettingsSection {
 public:
  DiagnoseSection(const SettingsContext& context, QWidget* parent = nullptr);

  // The report and the request log are read again, and the grants.
  void shown() override;

  // The operations behind the controls.
  void refresh();
  void copyDiagnosis();
  void setShowToml(bool on);
  void saveToml();
  void reloadToml();
  void bumpPermissionTick();

  // The editor's text: the edit buffer once edited, else the core's
  // configuration text ("" without a core).
  QString tomlText() const;
  // An edit: the buffer becomes `text`; erasing it all shows the core's
  // text again.
  void setTomlText(const QString& text);
  const QString& tomlBuffer() const { return toml_; }
  int permissionTick() const { return permissionTick_; }

  // For the tests: the controls as the user meets them.
  PermissionMatrix* matrix() const { return matrix_; }
  QCheckBox* tomlSwitch() const { return tomlSwitch_; }
  QPlainTextEdit* report() const { return report_; }
  QPlainTextEdit* editor() const { return editor_; }
  // The request panel; shown only with the editor and a non-empty log.
  QWidget* lanPanel() const { return lanPanel_; }
  struct LanRow {
    LanLogEntry entry;
    QWidget* widget = nullptr;
    QLabel* time = nullptr;
    QLabel* src = nullptr;
    QLabel* path = nullptr;
    QLabel* code = nullptr;
    QLabel* ms = nullptr;
  };
  const std::vector<LanRow>& lanRows() const { return lanRows_; }

 private:
  void showReport();
  void showEditorText();
  void rebuildLanRows();
  void placeLanPanel();

  AppModel& model_;
  platform::Desktop& desktop_;
  QString toml_;
  bool showToml_ = false;
  int permissionTick_ = 0;
  PermissionMatrix* matrix_ = nullptr;
  QCheckBox* tomlSwitch_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QPlainTextEdit* report_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QWidget* lanPanel_ = nullptr;
  QVBoxLayout* lanBox_ = nullptr;
  std::vector<LanRow> lanRows_;
};

}  // namespace dorv
