// The history tab: the usage statistics, the switch that keeps a history,
// clearing it and retrying the last failed recording, and the recent
// dictations with a search, copy and delete. The two confirmations are
// window-modal dialogs that do not block: their buttons act when pressed.
// Main thread only.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "AppModel.h"
#include "platform/Clipboard.h"
#include "settings/SettingsSection.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace dorv {

namespace history {

// "MM-dd HH:mm" of the core's local time with offset; a shorter text as it is.
QString shortTime(const QString& at);
QString metaLine(const HistoryItem& item);
// The entries whose text or application contains the query, ignoring case,
// once spaces and tabs are off its ends; all of them for an empty query.
std::vector<HistoryItem> filtered(const std::vector<HistoryItem>& items, const QString& query);
// Minutes of typing saved: 40 minutes per thousand characters, truncated.
int64_t savedMinutes(int64_t chars);
// The first `n` characters (as the user sees them) of a text.
QString firstCharacters(const QString& text, int n);

}  // namespace history

class HistorySection final : public SettingsSection {
 public:
  HistorySection(AppModel& model, platform::Clipboard& clipboard, QWidget* parent = nullptr);
  ~HistorySection() override;

  // The tab came on screen: statistics and history are read again.
  void shown() override;

  void retryFailed();
  void clearAll();
  void copyItem(const HistoryItem& item);
  // Opens the delete confirmation for the entry.
  void askDelete(const HistoryItem& item);
  void askClear();
  void confirmDelete();
  void setQuery(const QString& query);

  // The open confirmation, if any.
  QMessageBox* dialog() const { return dialog_; }
  const std::optional<HistoryItem>& pendingDelete() const { return pendingDelete_; }
  // The rows the list shows, in order: their item and their copy and delete
  // buttons.
  struct Row {
    HistoryItem item;
    QWidget* widget = nullptr;
    QLabel* text = nullptr;
    QLabel* meta = nullptr;
    QPushButton* copy = nullptr;
    QPushButton* remove = nullptr;
  };
  std::vector<const Row*> shownRows() const;
  QLineEdit* searchField() const { return search_; }
  QPushButton* clearSearchButton() const { return clearSearch_; }
  QPushButton* clearButton() const { return clearAll_; }
  QCheckBox* historySwitch() const { return enabled_; }
  // The text the list area shows instead of rows, or empty.
  QString emptyText() const;

 private:
  void showStats();
  void rebuildRows();
  void applyFilter();
  void openDialog(const QString& title, const QString& message, const QString& destructive);

  AppModel& model_;
  platform::Clipboard& clipboard_;
  std::optional<HistoryItem> pendingDelete_;
  QWidget* stats_ = nullptr;
  QVBoxLayout* statsBox_ = nullptr;
  QWidget* cells_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QPushButton* clearAll_ = nullptr;
  QLineEdit* search_ = nullptr;
  QPushButton* clearSearch_ = nullptr;
  QStackedWidget* listArea_ = nullptr;
  QLabel* empty_ = nullptr;
  QVBoxLayout* rowsBox_ = nullptr;
  std::vector<Row> rows_;
  QPointer<QMessageBox> dialog_;
};

}  // namespace dorv
