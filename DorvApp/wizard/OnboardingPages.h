// The bodies of the first-run wizard's five pages: model, microphone, probe,
// output and polish. The wizard's frame (OnboardingView) draws the title,
// the subtitle and the navigation around them, decides which page shows and
// starts or stops the meter and the probe; each body here only draws what
// the application model and the probe hold and calls their operations.
// Main thread only.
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

// --- the model page ---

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

// --- the microphone page ---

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

// --- the probe page ---

// A round talk button that reports one down at the press and one up at the
// release: also when the pointer left the circle before the release, and
// when the button goes away (hidden, page left, destroyed) while held.
class HoldToTalkButton final : public QWidget {
 public:
  explicit HoldToTalkButton(QWidget* parent = nullptr);
  ~HoldToTalkButton() override;

  std::function<void()> onDown;
  std::function<void()> onUp;

  // The recording look follows the probe's phase, not the press.
  void setActive(bool active);
  bool active() const { return active_; }
  bool held() const { return held_; }
  // Ends a press that is still held (the page goes away).
  void release();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  bool active_ = false;
  bool held_ = false;
};

class OnboardingProbePage final : public QWidget {
 public:
  // `newTap` answers which quick keys this desktop never reports.
  OnboardingProbePage(AppModel& model, OnboardingProbe& probe, std::function<void()> talkDown,
                      std::function<void()> talkUp, const KeyTap::NewTap& newTap = {}, QWidget* parent = nullptr);

  // The page goes away: a held talk button still sends its up.
  void left();

  // The quick choice of a push-to-talk key: registered first, then saved;
  // a key that cannot be registered is neither saved nor left without a
  // key (the page says why), and a refused save registers the stored key
  // again.
  void applyQuickHotkey(const QString& spec);

  HoldToTalkButton* talkButton() const { return talk_; }
  // One per quickHotkeyChoices row, in order; a key this desktop never
  // reports stays disabled with the reason as its tooltip.
  const std::vector<QPushButton*>& quickButtons() const { return quick_; }
  // Why the last quick choice did not take, or empty.
  QString hotkeyProblemText() const;
  QString hintText() const;       // "或按住 …"
  QString shownText() const;      // the result box's text, or empty
  QString statusText() const;     // the status line
  bool passedBadgeShown() const;  // "已成功识别"

 private:
  void refresh();

  AppModel& model_;
  OnboardingProbe& probe_;
  HoldToTalkButton* talk_ = nullptr;
  QLabel* hint_ = nullptr;
  std::vector<QPushButton*> quick_;
  std::vector<std::optional<QString>> unavailable_;  // per quick button
  QLabel* hotkeyProblem_ = nullptr;
  QWidget* passedBadge_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QScrollArea* resultScroll_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* status_ = nullptr;
};

// --- the output and polish pages ---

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
