// The first-run wizard's microphone page: the input device, its level, the
// quiet warning and the microphone grant. Main thread only.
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

// The desktop's sound settings: the first of pavucontrol, GNOME's and KDE's
// settings found on PATH, with its arguments; none when none is there.
struct SoundSettingsCommand {
  QString program;  // the full path found
  QStringList args;
  bool operator==(const SoundSettingsCommand&) const = default;
};
std::optional<SoundSettingsCommand> soundSettingsCommand();

class OnboardingMicPage final : public QWidget {
 public:
  // Uses the desktop's scheduler (clock and main-thread hand-over), privacy
  // grants and workspace.
  OnboardingMicPage(AppModel& model, platform::Desktop& desktop, QWidget* parent = nullptr);

  // The frame entered the page: the quiet rule starts over.
  void entered();
  // The frame left for another page: the rule goes idle.
  void left();
  // The frame's 0.25 s tick, forwarded while the page shows.
  void tick();

  bool quietWarn() const { return quietWarn_; }
  // The first entry of the picker is the system default (value empty).
  QComboBox* devicePicker() const { return picker_; }
  MeterBar* meterBar() const { return meter_; }

  // "打开声音设置" (started detached, no shell; without a program the page
  // says where to look) and "请求权限".
  void openSoundSettings();
  void requestMicrophone();
  // What the page says after "打开声音设置" found nothing to start, or empty.
  QString soundSettingsHint() const;

 protected:
  // The grant is read again whenever the page comes on screen.
  void showEvent(QShowEvent* e) override;

 private:
  void rebuildDevices();
  void rmsChanged();
  void setQuietWarn(bool on);
  void updatePermission();

  AppModel& model_;
  platform::Desktop& desktop_;
  bool watching_ = false;  // between entered() and left()
  bool quietWarn_ = false;
  double lastLoudAt_ = 0;
  QComboBox* picker_ = nullptr;
  MeterBar* meter_ = nullptr;
  QLabel* statusWord_ = nullptr;
  QWidget* warning_ = nullptr;
  QLabel* noDevice_ = nullptr;
  QLabel* permission_ = nullptr;
  QWidget* permissionButtons_ = nullptr;
  QLabel* soundHint_ = nullptr;
};

}  // namespace dorv
