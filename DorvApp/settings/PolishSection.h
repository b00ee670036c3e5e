// The polish tab (润色): the profiles (润色档), the switch with its
// one-time consent, the OpenAI-compatible service (provider presets, the
// address, the model with the models the service offers, the write-only
// key with 粘贴 from the clipboard, the probe and the test), and the
// request time-out. Every setting is a one-key patch with the toast; the
// key is never shown, only whether one is stored. Main thread only.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "platform/Clipboard.h"
#include "settings/SettingsSection.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSlider;
class QToolButton;

namespace dorv {

class ProfilesEditor;

namespace polish {

struct ProviderPreset {
  QString id;
  QString name;
  QString endpoint;
  QString model;
};
// The picker's entries, in order; the last is 自定义, with no address.
const std::vector<ProviderPreset>& providerPresets();
const ProviderPreset* presetById(const QString& id);
// The preset a stored address belongs to: the one with that address, else
// the first whose address begins with it (a base without its version path);
// none for an empty or unknown address.
std::optional<QString> presetFor(const QString& endpoint);
// The host of an address ("" when it has none), lower-cased.
QString hostOf(const QString& endpoint);
// Plain http to another machine: the key and the text travel unencrypted.
bool sendsInTheClear(const QString& endpoint);

}  // namespace polish

class PolishSection final : public SettingsSection {
 public:
  PolishSection(AppModel& model, platform::Clipboard& clipboard, QWidget* parent = nullptr);

  // Fills the service fields from the configuration and loads the
  // profiles; a consent request that waits is asked now.
  void shown() override;
  void hidden() override;

  // The operations behind the controls.
  void syncFromConfig();
  void applyPreset(const QString& id);
  void patchEndpoint();
  void patchModel();
  void chooseModel(const QString& id);
  void pasteKey();
  void saveKey();
  void patchTimeout(int ms);
  void setPolishEnabled(bool on);
  // Any way the consent dialog goes (also after its confirmation).
  void cancelConsent();

  // For the tests: the controls as the user meets them.
  ProfilesEditor* profiles() const { return profiles_; }
  QCheckBox* enableSwitch() const { return enable_; }
  QLabel* missingKeyWarning() const { return missingKey_; }
  QComboBox* presetPicker() const { return preset_; }
  const QString& presetId() const { return presetId_; }
  QLabel* presetNote() const { return presetNote_; }
  QLineEdit* endpointField() const { return endpoint_; }
  QLabel* clearTextWarning() const { return clearText_; }
  QLineEdit* modelField() const { return modelField_; }
  QToolButton* modelMenu() const { return modelMenu_; }
  QLineEdit* keyField() const { return key_; }
  QPushButton* pasteButton() const { return paste_; }
  QLabel* pasteHint() const { return pasteHint_; }
  QPushButton* saveKeyButton() const { return saveKey_; }
  QPushButton* detectButton() const { return detect_; }
  QPushButton* testButton() const { return test_; }
  QLabel* modelsLine() const { return modelsLine_; }
  QLabel* testResult() const { return testResult_; }
  QSlider* timeoutSlider() const { return timeout_; }
  QLabel* timeoutText() const { return timeoutText_; }
  QMessageBox* consentDialog() const { return consent_; }

 private:
  void redrawSwitch();
  void redrawKey();
  void redrawModels();
  void redrawTestResult();
  void redrawClearText();
  void redrawTimeout();
  void redrawConsent();

  AppModel& model_;
  platform::Clipboard& clipboard_;
  bool seen_ = false;
  QString presetId_ = QStringLiteral("custom");
  double timeoutMs_ = 3000;

  ProfilesEditor* profiles_ = nullptr;
  QCheckBox* enable_ = nullptr;
  QLabel* missingKey_ = nullptr;
  QComboBox* preset_ = nullptr;
  QLabel* presetNote_ = nullptr;
  QLineEdit* endpoint_ = nullptr;
  QLabel* clearText_ = nullptr;
  QLineEdit* modelField_ = nullptr;
  QToolButton* modelMenu_ = nullptr;
  QLineEdit* key_ = nullptr;
  QPushButton* paste_ = nullptr;
  QLabel* pasteHint_ = nullptr;
  QPushButton* saveKey_ = nullptr;
  QPushButton* detect_ = nullptr;
  QPushButton* test_ = nullptr;
  QLabel* modelsLine_ = nullptr;
  QLabel* testResult_ = nullptr;
  QSlider* timeout_ = nullptr;
  QLabel* timeoutText_ = nullptr;
  QMessageBox* consent_ = nullptr;
};

}  // namespace dorv
