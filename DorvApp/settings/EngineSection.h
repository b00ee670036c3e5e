// The engine tab: the recognition engines of the model catalogue with their
// state, size, downloads and the switch between them, where the models
// live, and the two download settings (mirror address and proxy), edited
// as drafts that follow the stored values. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>

#include "AppModel.h"
#include "settings/SettingsSection.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace dorv {

class EngineSection final : public SettingsSection {
 public:
  explicit EngineSection(AppModel& model, QWidget* parent = nullptr);

  // The tab came on screen: the drafts load the stored values.
  void shown() override;

  // The catalogue ids this tab lists, in the order they are looked for.
  static const QStringList& engineIds();

  QLineEdit* mirrorField() const { return mirrorField_; }
  QLineEdit* proxyField() const { return proxyField_; }
  QPushButton* mirrorSave() const { return mirrorSave_; }
  QPushButton* proxySave() const { return proxySave_; }

 private:
  class Row;
  void rebuildRows();
  void followConfig();
  void updateSaveButtons();

  AppModel& model_;
  QVBoxLayout* rowsBox_ = nullptr;
  std::map<QString, Row*> rows_;
  QStringList rowOrder_;
  QLineEdit* mirrorField_ = nullptr;
  QLineEdit* proxyField_ = nullptr;
  QPushButton* mirrorSave_ = nullptr;
  QPushButton* proxySave_ = nullptr;
  // The stored values last seen: a change replaces the draft.
  QString storedMirror_;
  QString storedProxy_;
};

}  // namespace dorv
