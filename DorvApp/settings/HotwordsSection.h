// The hotwords tab: the replacement rules as an editable table (a working
// copy that reaches the core only when saved), the corrections learned
// from the user's edits with adopt and dismiss, and the core's report on
// the rules file. Main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

#include "AppModel.h"
#include "settings/SettingsSection.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace dorv {

class HotwordsSection final : public SettingsSection {
 public:
  explicit HotwordsSection(AppModel& model, QWidget* parent = nullptr);

  // The tab came on screen: the table loads the stored rules (an unsaved
  // mark stays).
  void shown() override { loadDraft(); }

  void addRule();
  // Removes every row with the same pair as `rule`.
  void deleteRule(const HotwordRule& rule);
  // Saves the table; it stays as typed, and unsaved, when the core refused.
  void save();
  void loadDraft();
  // Removes every learned pair equal to this one and rewrites the file.
  void ignoreSuggestion(const QString& from, const QString& to);

  const std::vector<HotwordRule>& draft() const { return draft_; }
  bool dirty() const { return dirty_; }

  // The table's fields, row by row: from, to.
  std::vector<std::pair<QLineEdit*, QLineEdit*>> fields() const;
  QPushButton* saveButton() const { return save_; }

 private:
  struct Row {
    QWidget* widget = nullptr;
    QLineEdit* from = nullptr;
    QLineEdit* to = nullptr;
  };
  void syncDraft();
  void rebuildRows();
  void rebuildSuggestions();
  void setDirty(bool on);
  void edited(QWidget* row, bool from, const QString& text);
  void showReport();

  AppModel& model_;
  std::vector<HotwordRule> draft_;
  bool dirty_ = false;
  QWidget* suggestionsBlock_ = nullptr;
  QVBoxLayout* suggestionRows_ = nullptr;
  std::vector<QWidget*> suggestionWidgets_;
  QVBoxLayout* ruleRows_ = nullptr;
  std::vector<Row> rows_;
  QLabel* unsaved_ = nullptr;
  QPushButton* save_ = nullptr;
  QWidget* error_ = nullptr;
  QLabel* errorText_ = nullptr;
  QLabel* path_ = nullptr;
};

}  // namespace dorv
