/*
 * Implements the wizard's model, microphone, probe, output and polish pages, with the small
 * drawing helpers they share. Clicks call AppModel or a desktop service, and the model's or
 * probe's signals lead to a refresh from current state. The microphone page also depends on its
 * owner: entered() and left() bracket the time it watches the level, and repeated tick() calls are
 * what raise the quiet warning. The probe page passes the press and release of its round button to
 * callbacks, and its left() ends a press that is still held.
 */
#include "wizard/OnboardingPages.h"
#include "WidgetLook.h"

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
#include "wizard/Onboarding.h"

namespace dorv {

namespace {

const QColor kOrange(255, 149, 0);
const QColor kGreen(40, 167, 69);

using look::accent;
using look::secondary;
using look::sized;
// Read from the palette at each call, so the paint code that uses it follows a palette change.
QColor primary(const QWidget& w) { return w.palette().color(QPalette::WindowText); }

// Labels draw with WindowText and buttons with ButtonText, so both roles are set. Starting from
// the widget's own palette keeps its other colours.
void setTextColor(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, c);
  pal.setColor(QPalette::ButtonText, c);
  w->setPalette(pal);
}

// A label of plain text (what it shows may come from the core).
QLabel* label(const QString& text, double px, std::optional<QColor> color = std::nullopt, bool wrap = false,
              QFont::Weight weight = QFont::Normal) {
  auto* l = new QLabel(text);
  // Without this, Qt guesses the format, and a text such as <b>x</b> would appear as a bold x
  // instead of as written.
  l->setTextFormat(Qt::PlainText);
  l->setFont(sized(px, weight));
  l->setWordWrap(wrap);
  if (color) setTextColor(l, *color);
  return l;
}

// The page only lends its secondary colour, read once here; it does not become the label's parent.
QLabel* secondaryLabel(const QWidget& page, const QString& text, double px, bool wrap = false) {
  return label(text, px, secondary(page), wrap);
}

// A symbol drawn at `side` points, sharp at the screen's pixel ratio.
QPixmap symbolPixmap(const QWidget& w, const QString& name, int side, const QColor& color) {
  // The image is made in device pixels and then tagged with the ratio. At 1.5, a side of 11 gives
  // ceil(16.5) = 17 pixels, which are drawn about 11 wide; without the tag they would be drawn 17
  // wide.
  const qreal dpr = w.devicePixelRatioF();
  QPixmap pm = QPixmap::fromImage(platform::symbolImage(name, int(std::ceil(side * dpr)), color));
  pm.setDevicePixelRatio(dpr);
  return pm;
}

// A button drawn as a link: accent text, no chrome.
QPushButton* linkButton(const QString& text, double px) {
  auto* b = new QPushButton(text);
  b->setFlat(true);
  b->setFont(sized(px));
  b->setCursor(Qt::PointingHandCursor);
  // Tab can reach the link, but a click on it leaves the keyboard focus where it was.
  b->setFocusPolicy(Qt::TabFocus);
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: palette(highlight); }"));
  return b;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A faint rounded panel (corner radius 8, the text colour at 4 %) behind
// its children.
class Tile : public QWidget {
 public:
  explicit Tile(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  // Children are painted after their parent, so the panel ends up behind them.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = primary(*this);
    fill.setAlphaF(0.04);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }
};

// A label with a symbol before its text, in one colour.
class SymbolLabel final : public QWidget {
 public:
  SymbolLabel(const QString& symbol, const QString& text, double px, const QColor& color) : symbol_(symbol) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    icon_ = new QLabel;
    // The symbol is one larger than the text: text at 12 gets a symbol of 13.
    icon_->setPixmap(symbolPixmap(*this, symbol, int(px + 1), color));
    text_ = label(text, px, color, true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Level with the first line of a text that may wrap (Chinese glyphs
    // come from a fallback font with taller lines).
    QLabel oneLine(QStringLiteral("已"));
    // A throwaway label measures one line in the real font, so this must come after text_ has its
    // font. Fixing the icon to that height keeps it at the first line when the text wraps to more.
    oneLine.setFont(text_->font());
    icon_->setFixedHeight(oneLine.sizeHint().height());
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
  }
  void setText(const QString& text) { text_->setText(text); }
  QString text() const { return text_->text(); }

 private:
  QString symbol_;
  QLabel* icon_ = nullptr;
  QLabel* text_ = nullptr;
};

// The mirror field: Return only ends the edit; it never reaches the
// wizard's default button.
class MirrorField final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  // A dialog's default button reacts to Return through the keys its children leave alone.
  // Accepting the override marks the key as wanted here, and it then comes to keyPressEvent.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ShortcutOverride && isReturn(e)) {
      e->accept();
      return true;
    }
    return QLineEdit::event(e);
  }
  // Return drops the focus and goes no further; it saves nothing. Other keys are edited as usual.
  void keyPressEvent(QKeyEvent* e) override {
    if (isReturn(e)) {
      clearFocus();
      e->accept();
      return;
    }
    QLineEdit::keyPressEvent(e);
  }

 private:
  // Valid for key events only, because the cast is not checked; both callers make sure of that.
  static bool isReturn(QEvent* e) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
  }
};

}  // namespace

// --- the model page ---

class OnboardingModelPage::Card final : public Tile {
 public:
  // Widgets made here without a parent get one when the layout takes them, so Qt deletes them with
  // the card. The closing set() call gives the empty state before rebuild() has run.
  Card(QString fallbackTitle, const QString& description, AppModel& model)
      : model_(model), fallbackTitle_(std::move(fallbackTitle)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);

    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = label(fallbackTitle_, 13, std::nullopt, false, QFont::DemiBold);
    titleRow->addWidget(title_);
    badge_ = label(QStringLiteral("使用中"), 10);
    // A 15 % tint of the accent, written with its alpha so the style sheet keeps the transparency.
    QColor badgeFill = accent(*this);
    badgeFill.setAlphaF(0.15);
    badge_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 6px; }")
                              .arg(badgeFill.name(QColor::HexArgb)));
    titleRow->addWidget(badge_);
    notInstalled_ = label(QStringLiteral("未安装"), 10, kOrange);
    titleRow->addWidget(notInstalled_);
    titleRow->addStretch(1);
    text->addLayout(titleRow);
    text->addWidget(secondaryLabel(*this, description, 11, true));
    // Why the last download failed, where the user started it.
    failure_ = label(QString(), 11, kOrange, true);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->addWidget(failure_);
    row->addLayout(text, 1);

    size_ = secondaryLabel(*this, QString(), 11);
    // One font is built from the size label's and reused for the percentage, so both columns of
    // digits match.
    QFont digits = size_->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    size_->setFont(digits);
    row->addWidget(size_, 0, Qt::AlignTop);
    progress_ = new QProgressBar;
    // The range is ten times finer than percent: set() turns a fraction of 0.5 into 500.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(70);
    progress_->setFixedHeight(8);
    row->addWidget(progress_, 0, Qt::AlignVCenter);
    percent_ = label(QString(), 11);
    percent_->setFont(digits);
    percent_->setFixedWidth(34);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_, 0, Qt::AlignTop);
    download_ = new QPushButton;
    row->addWidget(download_, 0, Qt::AlignTop);
    use_ = new QPushButton;
    row->addWidget(use_, 0, Qt::AlignTop);

    // The handlers read info_ when clicked rather than capturing an id, so they act on whatever
    // model the last set() brought.
    QObject::connect(download_, &QPushButton::clicked, this, [this] {
      if (info_) model_.pullModel(info_->id);
    });
    QObject::connect(use_, &QPushButton::clicked, this, [this] {
      if (info_) model_.setEngine(info_->id);
    });
    set(std::nullopt, std::nullopt, std::nullopt);
  }

  // The single place where the card's look changes. It sets each widget on every call, so a state
  // such as a finished pull needs no clean-up of its own. Button texts are changed only with info,
  // since the buttons are hidden otherwise.
  void set(std::optional<ModelInfo> info, std::optional<PullProgress> pull, std::optional<QString> failure) {
    info_ = std::move(info);
    title_->setText(info_ ? info_->name : fallbackTitle_);
    badge_->setVisible(info_ && info_->active);
    notInstalled_->setVisible(info_ && !info_->installed);
    size_->setVisible(bool(info_));
    if (info_) size_->setText(info_->sizeText());
    // Everything about downloading hangs on this: an installed or unknown model shows no bar, no
    // button and no failure, even if entries for it remain in the model's maps.
    const bool offer = info_ && !info_->installed;
    progress_->setVisible(offer && pull);
    percent_->setVisible(offer && pull);
    download_->setVisible(offer && !pull);
    failure_->setVisible(offer && !pull && failure);
    // The text is emptied when there is no failure, so no old message is left in the hidden label.
    failure_->setText(failure.value_or(QString()));
    if (offer && pull) {
      // The test avoids a division by zero and covers an unknown size, shown as an ellipsis beside
      // an empty bar. min() holds an overrun at 100%: 50 of 200 gives 0.25, so 250 and 25%, while
      // 210 of 200 gives 1000 and 100%.
      const double fraction = pull->total > 0 ? std::min(pull->received / pull->total, 1.0) : 0;
      progress_->setValue(int(std::lround(fraction * 1000)));
      percent_->setText(pull->total > 0 ? QString::asprintf("%.0f%%", fraction * 100) : QStringLiteral("…"));
    }
    // A negative size is shown as 0.
    if (info_) download_->setText(QStringLiteral("下载 %1MB").arg(std::max<int64_t>(info_->approx_mb, 0)));
    use_->setVisible(bool(info_));
    if (info_) {
      use_->setText(info_->active ? QStringLiteral("当前") : QStringLiteral("用它"));
      use_->setEnabled(info_->installed && !info_->active);
    }
  }

  QLabel* title_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* notInstalled_ = nullptr;
  QLabel* failure_ = nullptr;
  QLabel* size_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* percent_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* use_ = nullptr;

 private:
  // Kept by reference and used by the click handlers, so the model must outlive the card.
  AppModel& model_;
  QString fallbackTitle_;
  std::optional<ModelInfo> info_;
};

namespace {

struct ModelCard {
  const char* id;
  const char* fallbackTitle;
  const char* description;
};
// rebuild() pairs entry i with cards_[i]. The count of 2 is repeated in both loops and in the size
// of cards_, so these must change together.
constexpr ModelCard kModelCards[] = {
    {"sense", "SenseVoice", "默认。快、省内存，中英混合够用"},
    {"qwen3", "Qwen3-0.6B", "短句更准，长录音吃资源，按需下载"},
};

}  // namespace

OnboardingModelPage::OnboardingModelPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);
  for (int i = 0; i < 2; ++i) {
    cards_[i] = new Card(QString::fromUtf8(kModelCards[i].fallbackTitle), QString::fromUtf8(kModelCards[i].description),
                         model_);
    page->addWidget(cards_[i]);
  }

  auto* foldRow = new QHBoxLayout;
  foldRow->setSpacing(8);
  fold_ = linkButton(QString(), 12);
  foldRow->addWidget(fold_);
  foldRow->addStretch(1);
  page->addLayout(foldRow);
  connect(fold_, &QAbstractButton::clicked, this, &OnboardingModelPage::toggleMirror);

  // A container for the field, the save button and the note, which lets toggleMirror() fold them
  // with one call.
  mirrorRow_ = new QWidget;
  auto* mirror = new QVBoxLayout(mirrorRow_);
  mirror->setContentsMargins(0, 0, 0, 0);
  mirror->setSpacing(12);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(8);
  mirrorField_ = new MirrorField;
  QFont mono = sized(12);
  mono.setStyleHint(QFont::Monospace);
  mono.setFamily(QStringLiteral("monospace"));
  mirrorField_->setFont(mono);
  mirrorField_->setPlaceholderText(QStringLiteral("https://你的服务器/dorv-models"));
  fieldRow->addWidget(mirrorField_, 1);
  auto* save = new QPushButton(QStringLiteral("保存"));
  fieldRow->addWidget(save);
  mirror->addLayout(fieldRow);
  mirror->addWidget(secondaryLabel(
      *this, QStringLiteral("留空 = GitHub 官方发布。填自己的服务器后，下载会走「地址 + 文件名」。"), 11, true));
  page->addWidget(mirrorRow_);
  // The text is passed on as typed, and an empty field is passed on too.
  connect(save, &QPushButton::clicked, this, [this] { model_.setModelMirror(mirrorField_->text()); });

  connect(&model_, &AppModel::modelsChanged, this, &OnboardingModelPage::rebuild);
  connect(&model_, &AppModel::pullingChanged, this, &OnboardingModelPage::rebuild);
  connect(&model_, &AppModel::pullFailuresChanged, this, &OnboardingModelPage::rebuild);
  showMirror_ = true;  // toggled to the folded start
  toggleMirror();
  rebuild();
}

// Fills in a draft without saving it.
void OnboardingModelPage::setMirrorDraft(const QString& text) { mirrorField_->setText(text); }

QString OnboardingModelPage::mirrorDraft() const { return mirrorField_->text(); }

// The constructor presets the flag to true and calls this once, which both folds the row and gives
// the link its first text.
void OnboardingModelPage::toggleMirror() {
  showMirror_ = !showMirror_;
  fold_->setText(showMirror_ ? QStringLiteral("收起下载地址") : QStringLiteral("下载慢？换下载地址"));
  mirrorRow_->setVisible(showMirror_);
}

// Any of the three signals redraws both cards in full, so it doesn't matter which one came or in
// what order.
void OnboardingModelPage::rebuild() {
  for (int i = 0; i < 2; ++i) {
    const QString id = QString::fromUtf8(kModelCards[i].id);
    const auto& models = model_.models();
    const auto row = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.id == id; });
    std::optional<PullProgress> pull;
    // Absence from the map means that no pull is running. The entry is copied, so the card holds
    // nothing that points into the model's map.
    if (const auto p = model_.pulling().find(id); p != model_.pulling().end()) pull = p->second;
    std::optional<QString> failure;
    if (const auto f = model_.pullFailures().find(id); f != model_.pullFailures().end()) failure = f->second;
    cards_[i]->set(row == models.end() ? std::nullopt : std::optional<ModelInfo>(*row), pull, failure);
  }
}

// --- the microphone page ---

namespace {
// An rms of exactly 0.01 already counts as sound. The other value is compared with differences of
// scheduler->now(), so both must use the same unit.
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
  // activated comes only from a user's choice, not from an index set in code, so refilling the
  // list cannot save a device. The item data is stored instead of the visible text, which may
  // carry the default suffix.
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
  // One widget around both links, so updatePermission() can show or hide them together.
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
  connect(&model_, &AppModel::configChanged, this, &OnboardingMicPage::rebuildDevices);
  connect(&model_, &AppModel::meterRmsChanged, this, &OnboardingMicPage::rmsChanged);
  // A new peak just redraws the meter. A new rms goes through rmsChanged() instead, because it can
  // also end the quiet warning.
  connect(&model_, &AppModel::meterPeakChanged, this,
          [this] { meter_->setLevels(model_.meterRms(), model_.meterPeak()); });
  // The signals above report later changes only, so the first state is set by hand.
  rebuildDevices();
  setQuietWarn(false);
  updatePermission();
  lastLoudAt_ = desktop_.scheduler->now();
}

// Starts a fresh quiet period. Without the new time stamp, someone returning after a minute
// elsewhere would be warned on the first quiet tick.
void OnboardingMicPage::entered() {
  watching_ = true;
  lastLoudAt_ = desktop_.scheduler->now();
  setQuietWarn(false);
  updatePermission();
}

// Stops the watch but leaves a warning that is already up; the next entered() removes it.
void OnboardingMicPage::left() { watching_ = false; }

// Needed because silence may bring no level change and so no signal. With the last sound at 10, a
// quiet tick at 12.5 changes nothing and one at 13 raises the warning. A shorter pause leaves the
// current state as it is.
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

// Clears the warning as soon as sound arrives instead of at the next tick, but never raises it.
// The meter is redrawn even while the page is not watching.
void OnboardingMicPage::rmsChanged() {
  meter_->setLevels(model_.meterRms(), model_.meterPeak());
  if (!watching_ || model_.meterRms() < kLoudRms) return;
  lastLoudAt_ = desktop_.scheduler->now();
  setQuietWarn(false);
}

// The flag, the status word, its colour and the warning line change together here, so other code
// should not set quietWarn_ directly.
void OnboardingMicPage::setQuietWarn(bool on) {
  quietWarn_ = on;
  statusWord_->setText(on ? QStringLiteral("未检测到明显声音") : QStringLiteral("对着麦克风说句话"));
  setTextColor(statusWord_, on ? kOrange : secondary(*this));
  warning_->setVisible(on);
}

void OnboardingMicPage::rebuildDevices() {
  // clear() and the added items would emit index signals; the blocker mutes the picker until this
  // function returns.
  const QSignalBlocker quiet(picker_);
  picker_->clear();
  picker_->addItem(QStringLiteral("系统默认"), QString());
  // The data holds the bare name even where the text has a suffix, because findData() below
  // compares it with the stored device name.
  for (const DeviceInfo& d : model_.deviceList().devices) {
    picker_->addItem(d.isDefault ? d.name + QStringLiteral("（默认）") : d.name, d.name);
  }
  // For a stored device that is not in the list, findData() gives -1 and the picker shows no
  // selection rather than a wrong one.
  picker_->setCurrentIndex(picker_->findData(model_.config().device));
  // Judged by the device list, since the picker always has at least the system entry.
  noDevice_->setVisible(model_.deviceList().devices.empty());
}

// Any status other than granted keeps the two links visible.
void OnboardingMicPage::updatePermission() {
  const PermissionStatus status = desktop_.privacyGrants->status(Permission::microphone);
  permission_->setText(QStringLiteral("麦克风权限：") + statusWord(status));
  permissionButtons_->setVisible(status != PermissionStatus::granted);
}

// The permission can change outside the application, so it is read again each time the page is
// shown.
void OnboardingMicPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  updatePermission();
}

// Takes the first of the programs that is found in the search path and returns its full path with
// the matching arguments. Where pavucontrol is absent but gnome-control-center is installed, the
// result is the latter with "sound".
std::optional<SoundSettingsCommand> soundSettingsCommand() {
  const std::pair<const char*, QStringList> kPrograms[] = {
      {"pavucontrol", {}},
      {"gnome-control-center", {QStringLiteral("sound")}},
      {"systemsettings", {QStringLiteral("kcm_pulseaudio")}},
  };
  for (const auto& [name, args] : kPrograms) {
    const QString path = QStandardPaths::findExecutable(QString::fromUtf8(name));
    if (!path.isEmpty()) return SoundSettingsCommand{path, args};
  }
  return std::nullopt;
}

// problem carries the whole outcome: empty after a successful start, otherwise the reason, which
// is shown with advice on what to do by hand. Success hides an earlier hint.
void OnboardingMicPage::openSoundSettings() {
  std::optional<QString> problem;
  if (const std::optional<SoundSettingsCommand> command = soundSettingsCommand()) {
    problem = desktop_.workspace->launchDetached(command->program, command->args);
    if (problem) problem = QStringLiteral("声音设置没能打开（") + *problem + QStringLiteral("）");
  } else {
    problem = QStringLiteral("没找到声音设置程序");
  }
  soundHint_->setVisible(bool(problem));
  if (problem) {
    soundHint_->setText(
        *problem + QStringLiteral("：请在桌面的设置 → 声音里选好输入设备，或装 pavucontrol（PulseAudio 音量控制）。"));
  }
}

// A hidden hint may still hold its old text, so visibility decides. isHidden() tells whether this
// label itself was hidden, which also works while the page is off screen; isVisible() would be
// false then.
QString OnboardingMicPage::soundSettingsHint() const { return soundHint_->isHidden() ? QString() : soundHint_->text(); }

void OnboardingMicPage::requestMicrophone() {
  desktop_.privacyGrants->requestAll();
  // The devices and the permission are read again in the callback, not straight after
  // requestAll(), and only the permission display is updated by hand.
  onMainAfterRequest(*desktop_.scheduler, this, [this] {
    model_.refreshDevices();
    updatePermission();
  });
}

// --- the probe page ---

namespace {
// The circle's diameter, used for both the widget's size and the hit test, so the drawn and the
// clickable area stay the same.
constexpr int kTalkSide = 64;
}

HoldToTalkButton::HoldToTalkButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(kTalkSide, kTalkSide);
  // Pressing the button leaves the keyboard focus where it is.
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QStringLiteral("按住说话"));
  setCursor(Qt::PointingHandCursor);
}

// Destroying a held button still ends the press, so whatever onUp refers to must be alive at that
// moment.
HoldToTalkButton::~HoldToTalkButton() { release(); }

// Controls the look only and is independent of held_: the page sets it from the probe's phase, so
// a press lights the button once recording is reported.
void HoldToTalkButton::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  update();
}

// The one way a press ends, whether by mouse, hiding, leaving the page or destruction. held_ is
// cleared before the callback, so if onUp leads back here, the second call stops at the test and
// each onDown gets a single onUp.
void HoldToTalkButton::release() {
  if (!held_) return;
  held_ = false;
  if (onUp) onUp();
}

void HoldToTalkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor fill = accent(*this);
  if (!active_) {
    fill = primary(*this);
    fill.setAlphaF(0.08);
  }
  p.setBrush(fill);
  p.drawEllipse(QRectF(rect()));
  constexpr double kSymbol = 22;
  // Centres the symbol: with a side of 64, the box starts at 32 - 11 = 21 in both directions.
  const QRectF box(width() / 2.0 - kSymbol / 2, height() / 2.0 - kSymbol / 2, kSymbol, kSymbol);
  platform::paintSymbol(p, active_ ? QStringLiteral("waveform") : QStringLiteral("mic.fill"), box,
                        active_ ? QColor(Qt::white) : accent(*this));
}

void HoldToTalkButton::mousePressEvent(QMouseEvent* e) {
  // The widget is square but only the circle counts. Its corner lies about 45 from the centre,
  // beyond the radius of 32, so a press there is ignored and can go on to the parent.
  const QPointF d = e->position() - QRectF(rect()).center();
  const bool onCircle = std::hypot(d.x(), d.y()) <= kTalkSide / 2.0;
  if (e->button() != Qt::LeftButton || !onCircle) {
    e->ignore();
    return;
  }
  // Qt sends the release to this widget wherever the pointer is by then.
  if (!held_) {
    // Recorded before the callback, so that if onDown hides the widget, hideEvent() finds the
    // press and sends onUp.
    held_ = true;
    if (onDown) onDown();
  }
}

// Where the pointer is doesn't matter: letting go outside the circle ends the press as well.
void HoldToTalkButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) release();
}

// A button hidden during a press might get no mouse release, so hiding counts as one.
void HoldToTalkButton::hideEvent(QHideEvent* e) {
  release();
  QWidget::hideEvent(e);
}

OnboardingProbePage::OnboardingProbePage(AppModel& model, OnboardingProbe& probe, std::function<void()> talkDown,
                                         std::function<void()> talkUp, const KeyTap::NewTap& newTap, QWidget* parent)
    : QWidget(parent), model_(model), probe_(probe) {
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(18);

  auto* leftColumn = new QWidget;
  leftColumn->setFixedWidth(248);
  auto* left = new QVBoxLayout(leftColumn);
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(10);
  left->addWidget(secondaryLabel(*this, QStringLiteral("请朗读这句话"), 11));
  left->addWidget(label(OnboardingProbe::expectedSentence, 19, std::nullopt, true, QFont::DemiBold));
  auto* talkRow = new QHBoxLayout;
  talkRow->setSpacing(10);
  talk_ = new HoldToTalkButton;
  // The callbacks move into the button, which becomes their only holder; the page itself just
  // calls release().
  talk_->onDown = std::move(talkDown);
  talk_->onUp = std::move(talkUp);
  talkRow->addWidget(talk_);
  auto* talkText = new QVBoxLayout;
  talkText->setSpacing(2);
  talkText->addStretch(1);
  talkText->addWidget(label(QStringLiteral("按住说话"), 12, std::nullopt, false, QFont::Medium));
  hint_ = secondaryLabel(*this, QString(), 11, true);
  talkText->addWidget(hint_);
  talkText->addStretch(1);
  talkRow->addLayout(talkText, 1);
  left->addLayout(talkRow);
  left->addWidget(divider());
  left->addWidget(secondaryLabel(*this, QStringLiteral("换一个按住键"), 11));
  auto* quickRow = new QHBoxLayout;
  quickRow->setSpacing(6);
  // Each pass adds one entry to quick_ and one to unavailable_, in the order of
  // quickHotkeyChoices(). refresh() uses one index for all three, so no pass may skip either.
  for (const QuickHotkeyChoice& choice : HotkeyText::quickHotkeyChoices()) {
    auto* b = new QPushButton(QString::fromUtf8(choice.label));
    b->setFont(sized(11));
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 6px; }"));
    const QString spec = QString::fromUtf8(choice.spec);
    connect(b, &QPushButton::clicked, this, [this, spec] { applyQuickHotkey(spec); });
    quickRow->addWidget(b);
    quick_.push_back(b);
    std::optional<QString> unavailable;
    const ParsedHotkey parsed = HotkeyText::parse(spec);
    // Only a choice made of a single key is tried out. A combination keeps unavailable empty and
    // is never disabled for this reason. The test runs once, so its answer lasts as long as the
    // page.
    if (const ParsedHotkey::SingleKey* single = parsed.asSingleKey()) {
      unavailable = KeyTap::refusal(newTap, single->keyCode);
    }
    if (unavailable) b->setToolTip(*unavailable);
    unavailable_.push_back(std::move(unavailable));
  }
  quickRow->addStretch(1);
  left->addLayout(quickRow);
  hotkeyProblem_ = label(QString(), 11, kOrange, true);
  hotkeyProblem_->setVisible(false);
  left->addWidget(hotkeyProblem_);
  left->addWidget(secondaryLabel(*this, QStringLiteral("装好之后想换别的键：设置 → 通用 → 快捷键。"), 10, true));
  left->addStretch(1);
  columns->addWidget(leftColumn, 0, Qt::AlignTop);

  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  head->addWidget(secondaryLabel(*this, QStringLiteral("识别结果"), 11));
  head->addStretch(1);
  passedBadge_ = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("已成功识别"), 11, kGreen);
  head->addWidget(passedBadge_);
  right->addLayout(head);

  // The fixed height keeps the page from jumping as the text grows. The box holds both the result
  // and the placeholder, and refresh() shows one of them at a time.
  auto* box = new Tile;
  box->setFixedHeight(132);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  resultScroll_ = new QScrollArea;
  // The label takes the width of the scroll area, so the text wraps there and overflow scrolls
  // vertically only.
  resultScroll_->setWidgetResizable(true);
  resultScroll_->setFrameShape(QFrame::NoFrame);
  resultScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area and the label inside it must not paint a background, or the faint tile behind
  // them would be covered.
  resultScroll_->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  result_ = label(QString(), 14, std::nullopt, true);
  result_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  result_->setContentsMargins(10, 10, 10, 10);
  result_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  resultScroll_->setWidget(result_);
  boxLayout->addWidget(resultScroll_);
  placeholder_ = label(QStringLiteral("按住说话，松手后文字会出现在这里"), 12);
  QColor tertiary = primary(*this);
  tertiary.setAlphaF(0.3);
  setTextColor(placeholder_, tertiary);
  placeholder_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  placeholder_->setContentsMargins(10, 10, 10, 10);
  boxLayout->addWidget(placeholder_);
  right->addWidget(box);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(4);
  statusIcon_ = new QLabel;
  statusIcon_->setPixmap(symbolPixmap(*this, QStringLiteral("exclamationmark.triangle.fill"), 12, kOrange));
  statusRow->addWidget(statusIcon_, 0, Qt::AlignTop);
  status_ = label(QString(), 11, std::nullopt, true);
  statusRow->addWidget(status_, 1);
  right->addLayout(statusRow);
  right->addStretch(1);
  columns->addLayout(right, 1);

  // All five signals lead to the same full refresh, so the page is right whatever order they
  // arrive in.
  for (auto signal :
       {&OnboardingProbe::phaseChanged, &OnboardingProbe::partialChanged, &OnboardingProbe::finalTextChanged,
        &OnboardingProbe::passedChanged, &OnboardingProbe::failureChanged}) {
    connect(&probe_, signal, this, &OnboardingProbePage::refresh);
  }
  connect(&model_, &AppModel::configChanged, this, &OnboardingProbePage::refresh);
  refresh();
}

// Ends a press that is still held when the wizard moves on, so the talkUp callback runs; without a
// press it does nothing.
void OnboardingProbePage::left() { talk_->release(); }

// Three steps, each able to stop the change: parse the spec, register the key, save it. An invalid
// spec ends in a toast before anything has been touched.
void OnboardingProbePage::applyQuickHotkey(const QString& spec) {
  if (HotkeyText::parse(spec).isInvalid()) {
    model_.showToast(QStringLiteral("快捷键格式不对：例如 CTRL+ALT+SPACE"));
    return;
  }
  // Registered before it is saved: a key that cannot work must not become
  // the stored one, which every later launch would start without.
  if (model_.onHotkeyChanged) {
    // A returned text means refusal and is shown as the reason. The early return leaves the
    // configuration as it was. When no handler is set, the key goes straight to being saved.
    if (std::optional<QString> refused = model_.onHotkeyChanged(spec)) {
      hotkeyProblem_->setText(QStringLiteral("没换成 ") + HotkeyText::displayName(spec) + QStringLiteral("：") +
                              *refused);
      hotkeyProblem_->setVisible(true);
      return;
    }
  }
  // The text is cleared as well as hidden, because hotkeyProblemText() returns it without looking
  // at visibility.
  hotkeyProblem_->clear();
  hotkeyProblem_->setVisible(false);
  model_.setConfig({{QStringLiteral("hotkey"), spec}}, true);
  // A refused save: the page still names the stored key, and that key must
  // stay the one that works.
  const QString stored = model_.config().hotkey;
  // Say A is stored and B was clicked: B is registered by now, so if the configuration still reads
  // A, A is registered again. This depends on config() being up to date when setConfig() returns.
  if (stored != spec && model_.onHotkeyChanged) model_.onHotkeyChanged(stored);
}

QString OnboardingProbePage::hotkeyProblemText() const { return hotkeyProblem_->text(); }

QString OnboardingProbePage::hintText() const { return hint_->text(); }

// Empty while the placeholder is up, whatever the result label holds.
QString OnboardingProbePage::shownText() const { return resultScroll_->isHidden() ? QString() : result_->text(); }

QString OnboardingProbePage::statusText() const { return status_->text(); }

bool OnboardingProbePage::passedBadgeShown() const { return !passedBadge_->isHidden(); }

// Recomputes the whole page from the probe and the configuration and keeps no state of its own, so
// it can be called at any time after construction.
void OnboardingProbePage::refresh() {
  const DorvConfig& config = model_.config();
  talk_->setActive(isRecording(probe_.phase()));
  hint_->setText(QStringLiteral("或按住 ") + HotkeyText::displayName(config.hotkey));
  const auto choices = HotkeyText::quickHotkeyChoices();
  for (size_t i = 0; i < quick_.size(); ++i) {
    // Disabled for two reasons: the key is already the stored one, or it was refused when the page
    // was built.
    quick_[i]->setEnabled(QString::fromUtf8(choices[i].spec) != config.hotkey && !unavailable_[i]);
  }
  passedBadge_->setVisible(probe_.passed());

  // The final text replaces the partial one as soon as it exists; until then the partial text
  // serves as a preview.
  const QString shown = probe_.finalText().isEmpty() ? probe_.partial() : probe_.finalText();
  result_->setText(shown);
  resultScroll_->setVisible(!shown.isEmpty());
  placeholder_->setVisible(shown.isEmpty());

  QString status;
  QColor color = secondary(*this);
  // The first match wins, so the order is a ranking: a failure hides a pass, and a pass hides the
  // recording and recognising messages. While passed() holds, a further recording therefore keeps
  // the green line.
  if (probe_.failure()) {
    status = *probe_.failure();
    color = kOrange;
  } else if (probe_.passed()) {
    status = QStringLiteral("读到了，点「下一步」继续。");
    color = kGreen;
  } else if (isRecording(probe_.phase())) {
    status = QStringLiteral("正在听…松开后出字");
  } else if (!probe_.partial().isEmpty()) {
    status = QStringLiteral("听到了，正在识别…");
  } else {
    status = QStringLiteral("成功识别一次之前不能点「下一步」；也可以「稍后再说」，下次启动会回到这里。");
  }
  // The warning triangle belongs to failures alone; the other states differ by text and colour.
  statusIcon_->setVisible(bool(probe_.failure()));
  status_->setText(status);
  setTextColor(status_, color);
}

// --- the output and polish pages ---

std::span<const InsertModeChoice> insertModeChoices() {
  // Static storage keeps the span usable by callers for as long as they like.
  static constexpr InsertModeChoice kChoices[] = {
      {"paste", "粘贴（推荐）", "写剪贴板再合成 Ctrl+V，最快最稳；原剪贴板会被恢复"},
      {"keystroke", "逐字打字", "一个字一个字打，慢一点，但在终端/安全输入里更可靠"},
  };
  return kChoices;
}

namespace {

// One insert mode as a clickable row: the radio mark, the title over the
// detail, all on a faint panel.
class InsertModeRow final : public QAbstractButton {
 public:
  InsertModeRow(const InsertModeChoice& choice, QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    mark_ = new QLabel;
    row->addWidget(mark_, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(label(QString::fromUtf8(choice.title), 13, std::nullopt, false, QFont::Medium));
    text->addWidget(label(QString::fromUtf8(choice.detail), 11, secondary(*this), true));
    row->addLayout(text, 1);
    // The labels let the mouse through, so a click anywhere on the row reaches the button. At this
    // point both layouts are attached, so all three labels are found as children.
    for (QLabel* l : findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    setChosen(false);
  }
  // The state must change before the pixmap is made, since symbol() depends on it. A chosen mark
  // takes the accent colour, the other the secondary one.
  void setChosen(bool chosen) {
    chosen_ = chosen;
    mark_->setPixmap(symbolPixmap(*this, symbol(), 16, chosen ? accent(*this) : secondary(*this)));
  }
  QString symbol() const { return chosen_ ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"); }
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }

 protected:
  // The fill is twice as strong while the row is held down, 8 % against 4 %.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = primary(*this);
    fill.setAlphaF(isDown() ? 0.08 : 0.04);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }

 private:
  QLabel* mark_ = nullptr;
  bool chosen_ = false;
};

}  // namespace

OnboardingOutputPage::OnboardingOutputPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(10);
  for (const InsertModeChoice& choice : insertModeChoices()) {
    auto* row = new InsertModeRow(choice);
    // Each handler captures its own copy of the mode, so it doesn't depend on the loop variable.
    const QString mode = QString::fromUtf8(choice.mode);
    connect(row, &QAbstractButton::clicked, this, [this, mode] { chooseInsertMode(mode); });
    page->addWidget(row);
    rows_.push_back(row);
  }
  // Runs once now and again after each configuration change. The mark follows the stored mode, not
  // the click, and neither row is marked if the stored value is not among the choices.
  const auto follow = [this] {
    const auto choices = insertModeChoices();
    for (size_t i = 0; i < rows_.size(); ++i) {
      static_cast<InsertModeRow*>(rows_[i])->setChosen(QString::fromUtf8(choices[i].mode) ==
                                                       model_.config().insert_mode);
    }
  };
  connect(&model_, &AppModel::configChanged, this, follow);
  follow();
}

void OnboardingOutputPage::chooseInsertMode(const QString& mode) {
  model_.setConfig({{QStringLiteral("insert_mode"), mode}}, true);
}

// An index outside rows_ makes at() throw instead of reading past the end.
QString OnboardingOutputPage::markSymbol(size_t row) const {
  return static_cast<const InsertModeRow*>(rows_.at(row))->symbol();
}

// The order of the buttons matters: askConsent() takes 0, the first button, as agreement.
platform::Alert polishConsentAlert() {
  return {QStringLiteral("这段文字会离开本机"),
          QStringLiteral("开启后每段文字会发到你配置的服务端\n\n"
                         "语音和模型仍然只在本机；只有原文和整理后的文字会经过网络（比如 DeepSeek）。可以随时关掉。"),
          {QStringLiteral("我明白，开启润色"), QStringLiteral("取消")}};
}

// alerts may be null; askConsent() then counts as refused, so polish needing consent can't be
// turned on from here.
OnboardingPolishPage::OnboardingPolishPage(AppModel& model, platform::Alerts* alerts, QWidget* parent)
    : QWidget(parent), model_(model), alerts_(alerts) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);
  toggle_ = new QCheckBox(QStringLiteral("开启润色"));
  page->addWidget(toggle_);
  keyState_ = secondaryLabel(*this, QString(), 11, true);
  page->addWidget(keyState_);
  page->addWidget(secondaryLabel(
      *this,
      QStringLiteral("润色会把识别到的文字发到你配置的服务（默认 DeepSeek）。在意隐私就别开——不开也能正常听写。"), 11,
      true));
  page->addWidget(secondaryLabel(
      *this, QStringLiteral("服务地址 / Key / 力度档位都在「设置 → 润色」里改，随时可以关掉。"), 11, true));
  // The switch shows only what the core stored: a change the model did not
  // save (consent refused, a refused patch) springs back.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    // The model may hold the change back as pending instead of storing it, and consent is asked
    // only in that case. refresh() comes last to undo the tick that Qt has already drawn if
    // nothing was stored. Its setChecked() does not emit clicked, so this handler isn't entered
    // again.
    model_.setPolishEnabled(on);
    if (on && model_.pendingPolishEnabled()) askConsent();
    refresh();
  });
  connect(&model_, &AppModel::configChanged, this, &OnboardingPolishPage::refresh);
  refresh();
}

QString OnboardingPolishPage::keyStateText() const { return keyState_->text(); }

// Only an explicit 0 confirms. A missing alert service, the cancel button or any other result
// takes the refusal path.
void OnboardingPolishPage::askConsent() {
  if (alerts_ && alerts_->run(polishConsentAlert()) == 0) {
    model_.confirmPolishConsent();
    return;
  }
  // The pending request is dropped first, so it cannot be confirmed later, and then the
  // configuration is read again.
  model_.setPendingPolishEnabled(false);
  model_.refreshConfig();
}

void OnboardingPolishPage::refresh() {
  const DorvConfig& config = model_.config();
  toggle_->setChecked(config.polish_enabled);
  // On without a key: polish does nothing yet, and the page says so.
  const bool idle = config.polish_enabled && !config.polish_has_key;
  // A saved key gives the same text whether polish is on or off. Without one, the switch decides
  // between the warning that polish is on but idle and the plain note; only the idle case is
  // orange.
  if (config.polish_has_key) {
    keyState_->setText(QStringLiteral("已保存 API Key，开启即可用。"));
  } else if (idle) {
    keyState_->setText(QStringLiteral("已开启，但还没填 API Key：填好并保存之前，润色不会生效（照常出原文）。"));
  } else {
    keyState_->setText(QStringLiteral("还没填 API Key：到「设置 → 润色」里填服务地址和 Key 之后才生效。"));
  }
  setTextColor(keyState_, idle ? kOrange : secondary(*this));
}

}  // namespace dorv
