// The first-run wizard's output page: paste or keystroke. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "AppModel.h"
#include "dictation/KeyTap.h"
#include "platform/Desktop.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dorv {

class MeterBar;
class OnboardingProbe;

struct InsertModeChoice {
  const char* mode;  // the insert_mode value
  const char* title;
  const char* detail;
};
// "paste" and "keystroke", in this order.
std::span<const InsertModeChoice> insertModeChoices();

class OnboardingOutputPage final : public QWidget {
 public:
  OnboardingOutputPage(AppModel& model, QWidget* parent = nullptr);

  // Saves the mode on every click, also the current one.
  void chooseInsertMode(const QString& mode);
  // One clickable row per insertModeChoices entry, in order.
  const std::vector<QAbstractButton*>& rows() const { return rows_; }
  // The radio mark a row shows: "largecircle.fill.circle" or "circle".
  QString markSymbol(size_t row) const;

 private:
  AppModel& model_;
  std::vector<QAbstractButton*> rows_;
};

}  // namespace dorv
