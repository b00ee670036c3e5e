// The polish tab's first section (润色档): the profile rows with the
// active one's check mark, the editor under the open row and the bar that
// adds, reverts and saves. Edits change a copy only; 保存 sends the whole
// copy to the core and registers the slot hot keys again. Choosing the
// active profile is the exception: it goes to the core at once. Rows are
// found by name, so rows that share a name open, delete and activate as
// one. Main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "AppModel.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace dorv {

namespace profiles {

struct IconChoice {
  const char* symbol;
  const char* label;
};
// The icons a profile can show on the capsule, in menu order.
const std::vector<IconChoice>& iconChoices();

// The badge's short name of a level: 轻度, 中度, 重度, and 关闭 for any
// other text.
QString levelShortName(const QString& level);

// A row's second line: the slot's label (or "未绑快捷键"), then " · " and
// the trimmed prompt when there is one.
QString subtitle(const PolishProfile& p);

// The row 新建一档 appends.
PolishProfile newProfile();

}  // namespace profiles

class ProfilesEditor final : public QWidget {
 public:
  explicit ProfilesEditor(AppModel& model, QWidget* parent = nullptr);

  // The tab came on screen: the copy becomes the stored list (an unsaved
  // mark stays) and, when no row is open, the active row opens.
  void loadProfiles();

  int indexOfProfile(const PolishProfile& p) const;
  void beginEditing(int index);
  void toggleEditing(const PolishProfile& p);
  PolishProfile editedProfile(int index) const;
  bool editHasChanges() const;
  void applyEdit();
  void addProfile();
  void deleteProfile(const PolishProfile& p);
  void revertEdit();
  void saveDraft();

  const std::vector<PolishProfile>& draft() const { return draft_; }
  bool dirty() const { return dirty_; }
  std::optional<int> editingIndex() const { return editing_; }

  // What the tests press and read. The row widgets are made again whenever
  // the list or the open row changes.
  struct RowView {
    QWidget* header = nullptr;
    QPushButton* check = nullptr;
    QLabel* name = nullptr;
    QLabel* badge = nullptr;
    QLabel* subtitle = nullptr;
    QPushButton* remove = nullptr;
    QWidget* editor = nullptr;  // null while the row is closed
  };
  const std::vector<RowView>& rows() const { return rows_; }
  // The fields of the first open row's editor (null while none is open).
  QLineEdit* nameField() const;
  QLineEdit* slotField() const;
  QPlainTextEdit* promptField() const;
  QToolButton* iconMenu() const;
  QLabel* iconImage() const;
  // The level control's three buttons: 轻度, 中度, 重度.
  std::vector<QPushButton*> levelButtons() const;
  QPushButton* addButton() const { return add_; }
  QPushButton* revertButton() const { return revert_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* unsavedMark() const { return unsaved_; }

  // The edit fields as the editor holds them.
  const QString& nameText() const { return nameText_; }
  const QString& slotText() const { return slotText_; }
  const QString& promptText() const { return promptText_; }
  const QString& levelText() const { return levelText_; }
  const QString& iconText() const { return iconText_; }
  void setNameText(const QString& t);
  void setSlotText(const QString& t);
  void setPromptText(const QString& t);
  void setLevelText(const QString& t);
  void setIconText(const QString& t);

 private:
  struct Editor {
    QWidget* widget = nullptr;
    QLabel* icon = nullptr;
    QToolButton* iconMenu = nullptr;
    QLineEdit* name = nullptr;
    QButtonGroup* level = nullptr;
    QLineEdit* slot = nullptr;
    QPlainTextEdit* prompt = nullptr;
  };
  void profilesChanged();
  void rebuildRows();
  QWidget* makeRow(const PolishProfile& p, bool open, RowView& view);
  QWidget* makeEditor();
  // Shows the fields in every open editor, without a signal.
  void redrawEditors();
  void redrawBar();

  AppModel& model_;
  std::vector<PolishProfile> draft_;
  bool dirty_ = false;
  std::optional<int> editing_;
  QString nameText_, slotText_, promptText_;
  QString levelText_ = QStringLiteral("light");
  QString iconText_ = QStringLiteral("sparkles");

  QVBoxLayout* rowsLayout_ = nullptr;
  std::vector<QWidget*> rowWidgets_;
  std::vector<RowView> rows_;
  std::vector<Editor> editors_;
  QPushButton* add_ = nullptr;
  QLabel* unsaved_ = nullptr;
  QPushButton* revert_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace dorv
