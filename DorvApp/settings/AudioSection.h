// The audio tab: advice on which settings suit which situation, the local
// network service (switches, port, token), the voice lock with its voice
// print, the input device and a level test with a live bar. Every setting
// is a one-key patch through the model. The level test runs only while the
// tab is on screen. Main thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "AppModel.h"
#include "settings/SettingsSection.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dorv {

class MeterBar;

class AudioSection final : public SettingsSection {
 public:
  explicit AudioSection(AppModel& model, QWidget* parent = nullptr);
  ~AudioSection() override;

  // The tab came on screen: the device list is read again.
  void shown() override;
  // The tab left the screen (another tab, the window hidden): the level
  // test stops.
  void hidden() override;

  // "开始测试" / "停止测试".
  void toggleMeter();

  // What the voice-print row says, from the configuration and the print.
  static QString voiceStatusText(const DorvConfig& config, int64_t dim, const QString& created);
  // The level line under the bar.
  static QString levelText(bool active, double rms);

  QCheckBox* lanSwitch() const { return lanEnabled_; }
  QCheckBox* lanAllowSwitch() const { return lanAllow_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* tokenField() const { return token_; }
  QPushButton* tokenSave() const { return tokenSave_; }
  QCheckBox* voiceLockSwitch() const { return voiceLock_; }
  QComboBox* devicePicker() const { return picker_; }
  MeterBar* meterBar() const { return meter_; }
  QPushButton* meterButton() const { return meterButton_; }
  QLabel* levelLine() const { return levelLine_; }
  QLabel* voiceStatus() const { return voiceStatus_; }

 private:
  QWidget* scenarios();
  QWidget* lanGroup();
  QWidget* voiceGroup();
  QWidget* deviceGroup();
  QWidget* levelGroup();
  void showConfig();
  void showVoice();
  void showDevices();
  void showMeter();
  void commitPort();
  void saveToken();

  AppModel& model_;
  QCheckBox* lanEnabled_ = nullptr;
  QLineEdit* port_ = nullptr;
  QCheckBox* lanAllow_ = nullptr;
  QLineEdit* token_ = nullptr;
  QPushButton* tokenSave_ = nullptr;
  QCheckBox* voiceLock_ = nullptr;
  QPushButton* pullSpeaker_ = nullptr;
  QPushButton* record_ = nullptr;
  QPushButton* clearPrint_ = nullptr;
  QLabel* voiceStatus_ = nullptr;
  QLabel* printPlace_ = nullptr;
  QLabel* threshold_ = nullptr;
  QComboBox* picker_ = nullptr;
  MeterBar* meter_ = nullptr;
  QPushButton* meterButton_ = nullptr;
  QLabel* levelLine_ = nullptr;
};

}  // namespace dorv
