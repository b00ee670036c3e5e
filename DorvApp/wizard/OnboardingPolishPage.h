// The first-run wizard's polish page: the switch, asked for consent the first
// time, and whether a key is set. Main thread only.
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

// The question before the first switch-on of polish in a run: the first
// button consents, the other cancels.
platform::Alert polishConsentAlert();

class OnboardingPolishPage final : public QWidget {
 public:
  // Asks for consent through `alerts` (none: never given).
  OnboardingPolishPage(AppModel& model, platform::Alerts* alerts, QWidget* parent = nullptr);

  QCheckBox* toggle() const { return toggle_; }
  QString keyStateText() const;

 private:
  void refresh();
  // The switch-on waits for consent: confirmed, it is saved; cancelled,
  // nothing is and the switch shows the stored value again.
  void askConsent();

  AppModel& model_;
  platform::Alerts* alerts_ = nullptr;
  QCheckBox* toggle_ = nullptr;
  QLabel* keyState_ = nullptr;
};

}  // namespace dorv
