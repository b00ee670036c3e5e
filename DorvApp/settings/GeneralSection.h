// The general tab (通用): one scrolling grouped form with the push-to-talk
// key (shown, recorded with the key recorder behind the form, or chosen
// from the quick choices), the two recording limits, the insert mode and
// its per-application overrides, the switches that act while recording
// with the downloads of the denoiser and the punctuation model, privacy
// mode and launch at login. Everything it shows comes from the model;
// every change is a one-key patch with the confirmation toast. Main thread
// only.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <vector>

#include "settings/KeyRecorder.h"
#include "settings/SettingsSection.h"

class QGroupBox;
class QVBoxLayout;
class QScrollArea;

namespace dorv {

class GeneralSection final : public SettingsSection {
 public:
  explicit GeneralSection(const SettingsContext& context, QWidget* parent = nullptr);

  // The sliders load the stored limits, without a patch.
  void shown() override;

  // The operations behind the controls.
  void applyQuickHotkey(const QString& spec);
  void applyRecordedKey(const platform::KeyEvent& event);
  void toggleRecording();
  void setAppOverride(const QString& name, const QString& mode);
  void removeAppOverride(const QString& name);
  void addAppOverride();
  void setPrivacyMode(bool on);
  void setLaunchAtLogin(bool on);

  // For the tests: the controls as the user meets them.
  KeyRecorder* recorder() const { return recorder_; }
  bool recording() const { return recorder_->recording(); }
  QLabel* hotkeyText() const { return hotkeyText_; }
  QLabel* hotkeySpec() const { return hotkeySpec_; }
  QPushButton* recordButton() const { return recordButton_; }
  const std::vector<QPushButton*>& quickButtons() const { return quick_; }
  QSlider* minSlider() const { return minSlider_; }
  QSlider* maxSlider() const { return maxSlider_; }
  QLabel* minText() const { return minText_; }
  QLabel* maxText() const { return maxText_; }
  QButtonGroup* insertMode() const { return insertMode_; }
  QLineEdit* newAppName() const { return newAppName_; }
  QPushButton* addOverrideButton() const { return addOverride_; }
  // The override rows' names, in order.
  QStringList overrideNames() const;
  QWidget* overrideRow(const QString& name) const;
  QCheckBox* denoiseSwitch() const { return denoise_; }
  QCheckBox* privacySwitch() const { return privacy_; }
  QCheckBox* loginSwitch() const { return login_; }
  QWidget* denoiseModelRow() const { return denoiseModelRow_; }
  QPushButton* punctDownload() const { return punctDownload_; }
  QProgressBar* punctProgress() const { return punctProgress_; }
  QGroupBox* loadWarning() const { return warningGroup_; }
  QLabel* loadWarningText() const { return warningText_; }
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The form's groups, top to bottom.
  void addWarningGroup(QVBoxLayout& form);
  void addHotkeyGroup(QVBoxLayout& form);
  void addLimitsGroup(QVBoxLayout& form);
  void addInsertGroup(QVBoxLayout& form);
  void addWhileRecordingGroup(QVBoxLayout& form);
  void addPrivacyAndStartGroups(QVBoxLayout& form);

  void saveHotkey(const QString& spec);
  void redrawHotkey();
  void redrawInsertMode();
  void redrawOverrides();
  void redrawModels();
  void redrawPunct();
  void redrawWarning();
  void setLimitsText();

  AppModel& model_;
  platform::Desktop& desktop_;
  KeyRecorder* recorder_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QGroupBox* warningGroup_ = nullptr;
  QLabel* warningText_ = nullptr;
  QLabel* hotkeyText_ = nullptr;
  QLabel* hotkeySpec_ = nullptr;
  QPushButton* recordButton_ = nullptr;
  std::vector<QPushButton*> quick_;
  QSlider* minSlider_ = nullptr;
  QSlider* maxSlider_ = nullptr;
  QLabel* minText_ = nullptr;
  QLabel* maxText_ = nullptr;
  int minMs_ = 400;
  int maxSecs_ = 120;
  QButtonGroup* insertMode_ = nullptr;
  QWidget* overrides_ = nullptr;
  QLineEdit* newAppName_ = nullptr;
  QPushButton* addOverride_ = nullptr;
  QCheckBox* denoise_ = nullptr;
  QWidget* denoiseModelRow_ = nullptr;
  QWidget* punctTail_ = nullptr;
  QPushButton* punctDownload_ = nullptr;
  QProgressBar* punctProgress_ = nullptr;
  QCheckBox* privacy_ = nullptr;
  QCheckBox* login_ = nullptr;
};

}  // namespace dorv
