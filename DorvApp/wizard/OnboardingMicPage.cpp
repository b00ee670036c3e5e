/*
 * Builds the wizard's microphone page and keeps it in step with the model and the desktop. Changes
 * of the device list or the configuration refill the picker, and level changes move the meter. The
 * quiet warning rests on lastLoudAt_, which loud levels push forward and tick() compares with the
 * scheduler's clock. It works just between entered() and left(), whereas the meter, the picker and
 * the permission row are updated regardless.
 */
#include "wizard/OnboardingMicPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "MeterBar.h"
#include "Permissions.h"
#include "dictation/HotkeyText.h"
#include "platform/qt/Symbols.h"
#include "wizard/OnboardingProbe.h"
#include "wizard/PageParts.h"

namespace dorv {

using namespace wizard;

namespace {
// Compared with meterRms(); a level equal to it already counts as loud.
constexpr double kLoudRms = 0.01;
constexpr double kQuietSeconds = 3;
}  // namespace

OnboardingMicPage::OnboardingMicPage(AppModel& model, platform::Desktop& desktop, QWidget* parent)
    : QWidget(parent), model_(model), desktop_(desktop) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(14);

  auto* deviceRow = new QHBoxLayout;
  deviceRow->setSpacing(8);
  deviceRow->addWidget(secondaryLabel(*this, QStringLiteral("输入设备"), 12));
  picker_ = new QComboBox;
  picker_->setFixedWidth(250);
  deviceRow->addWidget(picker_);
  auto* refresh = linkButton(QStringLiteral("刷新"), 12);
  deviceRow->addWidget(refresh);
  deviceRow->addStretch(1);
  page->addLayout(deviceRow);
  // activated comes from a choice by the user, not from index changes in code, so refilling the
  // picker does not write the device back to the configuration.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    model_.setConfig({{QStringLiteral("device"), picker_->itemData(index).toString()}}, true);
  });
  connect(refresh, &QAbstractButton::clicked, this, [this] {
    model_.refreshDevices();
    model_.refreshConfig();
  });

  auto* levelBox = new Tile;
  auto* level = new QVBoxLayout(levelBox);
  level->setContentsMargins(12, 12, 12, 12);
  level->setSpacing(6);
  auto* levelHead = new QHBoxLayout;
  levelHead->setSpacing(8);
  levelHead->addWidget(secondaryLabel(*this, QStringLiteral("输入电平"), 12));
  levelHead->addStretch(1);
  statusWord_ = label(QString(), 11);
  levelHead->addWidget(statusWord_);
  level->addLayout(levelHead);
  meter_ = new MeterBar;
  meter_->setFixedHeight(14);
  level->addWidget(meter_);
  page->addWidget(levelBox);

  warning_ = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"),
                             QStringLiteral("未检测到明显声音，换个麦克风或靠近一点"), 12, kOrange);
  page->addWidget(warning_);
  noDevice_ = label(QStringLiteral("没有检测到麦克风。插上麦克风后点「刷新」。"), 12, kOrange, true);
  page->addWidget(noDevice_);

  auto* permissionRow = new QHBoxLayout;
  permissionRow->setSpacing(8);
  permission_ = secondaryLabel(*this, QString(), 11);
  permissionRow->addWidget(permission_);
  // One widget around both buttons, so that updatePermission() can show or hide them together.
  permissionButtons_ = new QWidget;
  auto* buttons = new QHBoxLayout(permissionButtons_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  auto* settings = linkButton(QStringLiteral("打开声音设置"), 11);
  auto* request = linkButton(QStringLiteral("请求权限"), 11);
  buttons->addWidget(settings);
  buttons->addWidget(request);
  permissionRow->addWidget(permissionButtons_);
  permissionRow->addStretch(1);
  page->addLayout(permissionRow);
  soundHint_ = secondaryLabel(*this, QString(), 11, true);
  soundHint_->setVisible(false);
  page->addWidget(soundHint_);
  connect(settings, &QAbstractButton::clicked, this, &OnboardingMicPage::openSoundSettings);
  connect(request, &QAbstractButton::clicked, this, &OnboardingMicPage::requestMicrophone);

  page->addWidget(secondaryLabel(
      *this, QStringLiteral("这条电平只算音量，不保存音频；离开这一步会自动停止占用麦克风。"), 11, true));

  connect(&model_, &AppModel::deviceListChanged, this, &OnboardingMicPage::rebuildDevices);
  // The configuration matters here too, because it names the device that the picker must show as
  // selected.
  connect(&model_, &AppModel::configChanged, this, &OnboardingMicPage::rebuildDevices);
  connect(&model_, &AppModel::meterRmsChanged, this, &OnboardingMicPage::rmsChanged);
  connect(&model_, &AppModel::meterPeakChanged, this,
          [this] { meter_->setLevels(model_.meterRms(), model_.meterPeak()); });
  // The signals above report later changes alone, so the first state is set by hand. Starting
  // lastLoudAt_ at the present time keeps the quiet period from being counted from 0.
  rebuildDevices();
  setQuietWarn(false);
  updatePermission();
  lastLoudAt_ = desktop_.scheduler->now();
}

// The time is reset along with the warning; with an old lastLoudAt_ the next tick could warn at
// once.
void OnboardingMicPage::entered() {
  watching_ = true;
  lastLoudAt_ = desktop_.scheduler->now();
  setQuietWarn(false);
  updatePermission();
}

void OnboardingMicPage::left() { watching_ = false; }

// Raises the warning, which rmsChanged() cannot do, as it takes passing time and not a new level.
// With the last loud level at 10.0 s, a quiet tick at 12.75 s changes nothing and one at 13.0 s
// warns.
void OnboardingMicPage::tick() {
  if (!watching_) return;
  const double t = desktop_.scheduler->now();
  if (model_.meterRms() >= kLoudRms) {
    lastLoudAt_ = t;
    setQuietWarn(false);
  } else if (t - lastLoudAt_ >= kQuietSeconds) {
    setQuietWarn(true);
  }
}

void OnboardingMicPage::rmsChanged() {
  meter_->setLevels(model_.meterRms(), model_.meterPeak());
  // The meter has been updated by now even when the page is not watched; the quiet rule alone
  // stops here. A loud level clears the warning at once, without waiting for the next tick.
  if (!watching_ || model_.meterRms() < kLoudRms) return;
  lastLoudAt_ = desktop_.scheduler->now();
  setQuietWarn(false);
}

// The flag, the status word with its colour and the warning line change together here, so they
// cannot disagree.
void OnboardingMicPage::setQuietWarn(bool on) {
  quietWarn_ = on;
  statusWord_->setText(on ? QStringLiteral("未检测到明显声音") : QStringLiteral("对着麦克风说句话"));
  setTextColor(statusWord_, on ? kOrange : secondary(*this));
  warning_->setVisible(on);
}

void OnboardingMicPage::rebuildDevices() {
  // Clearing and refilling changes the current index several times; the blocker keeps the picker's
  // signals for these steps from going out.
  const QSignalBlocker quiet(picker_);
  picker_->clear();
  picker_->addItem(QStringLiteral("系统默认"), QString());
  for (const DeviceInfo& d : model_.deviceList().devices) {
    // The label may carry a suffix, but the data is the plain name, which is what gets stored and
    // looked up. A default device "USB Mic" reads "USB Mic（默认）" and is saved as "USB Mic".
    picker_->addItem(d.isDefault ? d.name + QStringLiteral("（默认）") : d.name, d.name);
  }
  // findData() gives -1 for a configured device that is not in the list, for example after
  // unplugging. The picker then shows no selection and the configuration stays as it is.
  picker_->setCurrentIndex(picker_->findData(model_.config().device));
  // Looks at the device list and not at the picker, which always holds the system default entry.
  noDevice_->setVisible(model_.deviceList().devices.empty());
}

void OnboardingMicPage::updatePermission() {
  const PermissionStatus status = desktop_.accessChecks->status(Permission::microphone);
  permission_->setText(QStringLiteral("麦克风权限：") + statusWord(status));
  // Any status other than granted shows both buttons.
  permissionButtons_->setVisible(status != PermissionStatus::granted);
}

void OnboardingMicPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  updatePermission();
}

std::optional<SoundSettingsCommand> soundSettingsCommand() {
  const std::pair<const char*, QStringList> kPrograms[] = {
      {"pavucontrol", {}},
      {"gnome-control-center", {QStringLiteral("sound")}},
      {"systemsettings", {QStringLiteral("kcm_pulseaudio")}},
  };
  // The order is the preference: with several programs installed, the first one found wins. The
  // arguments lead the two general settings programs to their sound page.
  for (const auto& [name, args] : kPrograms) {
    const QString path = QStandardPaths::findExecutable(QString::fromUtf8(name));
    if (!path.isEmpty()) return SoundSettingsCommand{path, args};
  }
  return std::nullopt;
}

// Both kinds of failure, no program found and a program that did not start, end up in problem and
// share the same closing advice.
void OnboardingMicPage::openSoundSettings() {
  std::optional<QString> problem;
  if (const std::optional<SoundSettingsCommand> command = soundSettingsCommand()) {
    problem = desktop_.workspace->launchDetached(command->program, command->args);
    if (problem) problem = QStringLiteral("声音设置没能打开（") + *problem + QStringLiteral("）");
  } else {
    problem = QStringLiteral("没找到声音设置程序");
  }
  // Also hides the hint of an earlier failed try once a start succeeds. The old text stays in the
  // label, which is why soundSettingsHint() checks for hiding first.
  soundHint_->setVisible(bool(problem));
  if (problem) {
    soundHint_->setText(
        *problem + QStringLiteral("：请在桌面的设置 → 声音里选好输入设备，或装 pavucontrol（PulseAudio 音量控制）。"));
  }
}

// isHidden() tells whether the label itself was hidden. isVisible() would also be false while the
// whole page is off screen, and the hint would seem empty.
QString OnboardingMicPage::soundSettingsHint() const { return soundHint_->isHidden() ? QString() : soundHint_->text(); }

void OnboardingMicPage::requestMicrophone() {
  desktop_.accessChecks->requestAll();
  // The device list and the grant are read in this follow-up and not straight after requestAll(),
  // when the request may still be open.
  onMainAfterRequest(*desktop_.scheduler, this, [this] {
    model_.refreshDevices();
    updatePermission();
  });
}

}  // namespace dorv
