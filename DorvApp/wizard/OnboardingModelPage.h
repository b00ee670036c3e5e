// The first-run wizard's model page: the recognition models to download or
// use, and the download address. Main thread only.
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

class OnboardingModelPage final : public QWidget {
 public:
  OnboardingModelPage(AppModel& model, QWidget* parent = nullptr);

  // The download-address field; the frame fills it from the configuration
  // when the wizard is shown.
  void setMirrorDraft(const QString& text);
  QString mirrorDraft() const;
  bool showMirror() const { return showMirror_; }

 private:
  class Card;
  void rebuild();
  void toggleMirror();

  AppModel& model_;
  bool showMirror_ = false;
  Card* cards_[2] = {};
  QAbstractButton* fold_ = nullptr;
  QWidget* mirrorRow_ = nullptr;
  QLineEdit* mirrorField_ = nullptr;
};

}  // namespace dorv
