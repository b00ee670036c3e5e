/*
 * Builds the general settings form once and then keeps it in step with the model. The constructor
 * creates the groups, connects the model's signals and runs the redraw methods, which fill the
 * widgets from the configuration, the model list and the running downloads. Edits go the other
 * way: a control's handler patches the configuration, and the display follows when the model
 * reports the change. The two recording limits differ: minMs_ and maxSecs_ are kept here, loaded
 * by shown() and changed by the sliders. Quick choices and recorded keys both end in saveHotkey().
 */
#include "settings/GeneralSection.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <algorithm>

#include "LaunchAtLogin.h"
#include "WidgetLook.h"
#include "dictation/HotkeyText.h"
#include "dictation/KeyTap.h"
#include "platform/qt/Symbols.h"

namespace dorv {

using settings::caption;
using settings::formGroup;
using settings::groupLayout;
using settings::plainLabel;

namespace {

// Each span must be a whole number of steps, or the slider could not reach the upper limit. 200 to
// 1500 by 50 gives positions 0 to 26; 30 to 300 by 10 gives 0 to 27.
constexpr int kMinMsLow = 200, kMinMsHigh = 1500, kMinMsStep = 50;
constexpr int kMaxSecsLow = 30, kMaxSecsHigh = 300, kMaxSecsStep = 10;

// These strings are what the configuration stores, for the general mode and for each application,
// and stored values are compared with them. Changing one would orphan settings already saved.
const QString kPaste = QStringLiteral("paste");
const QString kKeystroke = QStringLiteral("keystroke");

QHBoxLayout* row(int spacing = 6) {
  auto* r = new QHBoxLayout;
  r->setSpacing(spacing);
  return r;
}

// A layout cannot be hidden or deleted later as a unit, but a widget can, so rows that come and go
// are wrapped in one. The margins go to zero so that it lines up with the rows added as bare
// layouts.
QWidget* rowWidget(QHBoxLayout* layout) {
  auto* w = new QWidget;
  layout->setContentsMargins(0, 0, 0, 0);
  w->setLayout(layout);
  return w;
}

// Returns the label it was given, so a call can be wrapped around the label's creation.
QLabel* coloured(QLabel* label, const QColor& colour) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, colour);
  label->setPalette(p);
  return label;
}

// The slider counts steps rather than milliseconds or seconds, so it can only stop on whole steps.
// Position i stands for low + i * step, and sliderIndex() is the way back.
QSlider* stepSlider(int low, int high, int step) {
  auto* s = new QSlider(Qt::Horizontal);
  s->setRange(0, (high - low) / step);
  s->setSingleStep(1);
  s->setPageStep(1);
  return s;
}

// Adding half a step rounds to the nearest position: 430 ms gives (230 + 25) / 50 = 5, which is
// 450 ms. Clamping comes first, so a stored 5000 becomes 1500 and lands on the last position, 26,
// and no value can overflow the int.
int sliderIndex(int64_t value, int low, int high, int step) {
  const int64_t clamped = std::clamp<int64_t>(value, low, high);
  return static_cast<int>((clamped - low + step / 2) / step);
}

// The fixed width and the fixed-pitch font keep the slider beside it from changing size as the
// number gains or loses a digit.
QLabel* valueText() {
  QLabel* label = plainLabel(QString());
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(settings::kBodyPx);
  label->setFont(mono);
  label->setFixedWidth(70);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

// Leading and trailing spaces and tabs, not other white space.
QString trimHorizontal(const QString& text) {
  // Text made only of blanks ends with begin equal to end and yields an empty string, which both
  // the add button and addAppOverride() treat as no name.
  qsizetype begin = 0, end = text.size();
  const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

GeneralSection::GeneralSection(const SettingsContext& context, QWidget* parent)
    : SettingsSection(parent), model_(*context.model), desktop_(*context.desktop) {
  // Must exist before the first redraw, because redrawHotkey() asks it whether a recording is
  // running.
  recorder_ = new KeyRecorder(desktop_.keyEventOf, this);
  recorder_->onKey = [this](const platform::KeyEvent& e) { applyRecordedKey(e); };

  QVBoxLayout* form = settings::scrollingForm(*this, &scroll_);
  // Behind the form: it takes the keys but never a click.
  recorder_->lower();

  // The call order is the order on screen. These methods create the widgets that the redraw
  // methods and shown() dereference without a null check, so all of them have to run before the
  // first redraw.
  addWarningGroup(*form);
  addHotkeyGroup(*form);
  addLimitsGroup(*form);
  addInsertGroup(*form);
  addWhileRecordingGroup(*form);
  addPrivacyAndStartGroups(*form);
  form->addStretch(1);

  // The limits are left out on purpose of this list: a limit stored from elsewhere reaches the
  // sliders when shown() next runs. The switches are not redrawn here either, as none of these
  // methods touches them.
  connect(&model_, &AppModel::configChanged, this, [this] {
    redrawWarning();
    redrawHotkey();
    redrawInsertMode();
    redrawOverrides();
    redrawPunct();
  });
  connect(&model_, &AppModel::modelsChanged, this, [this] { redrawModels(); });
  // The punctuation row depends on two sources, the configuration for whether the model is ready
  // and the running downloads for the bar, so both signals redraw it.
  connect(&model_, &AppModel::pullingChanged, this, [this] { redrawPunct(); });
  // The signals report later changes only, so the first fill is done by hand.
  redrawWarning();
  redrawHotkey();
  redrawInsertMode();
  redrawOverrides();
  redrawModels();
  redrawPunct();
  shown();
}

void GeneralSection::addWarningGroup(QVBoxLayout& form) {
  // The configuration could not be read as stored.
  warningGroup_ = formGroup(form, QString());
  {
    auto* r = row(6);
    auto* icon = new QLabel;
    icon->setPixmap(QPixmap::fromImage(
        platform::symbolImage(QStringLiteral("exclamationmark.triangle.fill"), settings::kCalloutPx, look::kOrange)));
    r->addWidget(icon, 0, Qt::AlignTop);
    warningText_ = coloured(plainLabel(QString(), settings::kCalloutPx), look::kOrange);
    warningText_->setWordWrap(true);
    // Lets the user select the message and copy it.
    warningText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    r->addWidget(warningText_, 1);
    groupLayout(*warningGroup_)->addLayout(r);
  }
}

void GeneralSection::addHotkeyGroup(QVBoxLayout& form) {
  QGroupBox* keys = formGroup(form, QStringLiteral("快捷键"));
  {
    auto* r = row();
    r->addWidget(plainLabel(QStringLiteral("按住说话")));
    r->addStretch(1);
    hotkeyText_ = plainLabel(QString());
    hotkeyText_->setFont(look::sized(13, QFont::Medium));
    r->addWidget(hotkeyText_);
    hotkeySpec_ = plainLabel(QString(), settings::kCaption2Px);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(settings::kCaption2Px);
    hotkeySpec_->setFont(mono);
    coloured(hotkeySpec_, look::secondary(*hotkeySpec_));
    r->addWidget(hotkeySpec_);
    recordButton_ = new QPushButton;
    connect(recordButton_, &QPushButton::clicked, this, [this] { toggleRecording(); });
    r->addWidget(recordButton_);
    groupLayout(*keys)->addLayout(r);
  }
  {
    auto* r = row(8);
    r->addWidget(caption(QStringLiteral("快捷选择")));
    for (const QuickHotkeyChoice& choice : HotkeyText::quickHotkeyChoices()) {
      // Copied out of the choice because the click handler runs long after the loop; it captures
      // this string by value.
      const QString spec = QString::fromUtf8(choice.spec);
      auto* b = new QPushButton(QString::fromUtf8(choice.label));
      b->setFlat(true);
      b->setFont(look::sized(settings::kCaptionPx));
      b->setCursor(Qt::PointingHandCursor);
      connect(b, &QPushButton::clicked, this, [this, spec] { applyQuickHotkey(spec); });
      // A key this desktop never reports (Fn under X11) would leave no
      // push-to-talk key: offered disabled, with the reason.
      const ParsedHotkey parsed = HotkeyText::parse(spec);
      // Only a single key depends on the key watch, so combinations are never refused here. A
      // returned text is the reason the key cannot be watched; no text leaves the button enabled.
      if (const ParsedHotkey::SingleKey* single = parsed.asSingleKey()) {
        if (std::optional<QString> refused = KeyTap::refusal(desktop_.newKeyWatch, single->keyCode)) {
          b->setEnabled(false);
          b->setToolTip(*refused);
        }
      }
      quick_.push_back(b);
      r->addWidget(b);
    }
    r->addStretch(1);
    groupLayout(*keys)->addLayout(r);
  }
  {
    QLabel* note = caption(
        QStringLiteral("单键热键靠 X11 键盘监听（XInput2），不需要授权"),
        QStringLiteral(
            "右 Alt / F13 这类键不会输入到当前应用；A、; 这种键仍会打出来（只旁听不拦截）。组合键不会和打字冲突。"));
    groupLayout(*keys)->addWidget(note);
  }
}

void GeneralSection::addLimitsGroup(QVBoxLayout& form) {
  QGroupBox* limits = formGroup(form, QStringLiteral("录音判定"));
  {
    auto* r = row();
    r->addWidget(plainLabel(QStringLiteral("最短录音")));
    minSlider_ = stepSlider(kMinMsLow, kMinMsHigh, kMinMsStep);
    r->addWidget(minSlider_, 1);
    minText_ = valueText();
    r->addWidget(minText_);
    groupLayout(*limits)->addLayout(r);
    // valueChanged also fires when code moves the slider, which is why shown() blocks signals
    // around setValue(). minMs_ is set before setLimitsText(), which reads it. Position 4 gives
    // 200 + 4 * 50 = 400 ms.
    connect(minSlider_, &QSlider::valueChanged, this, [this](int i) {
      minMs_ = kMinMsLow + i * kMinMsStep;
      setLimitsText();
      settings::patch(model_, QStringLiteral("min_record_ms"), minMs_);
    });
  }
  {
    auto* r = row();
    r->addWidget(plainLabel(QStringLiteral("单次上限")));
    maxSlider_ = stepSlider(kMaxSecsLow, kMaxSecsHigh, kMaxSecsStep);
    r->addWidget(maxSlider_, 1);
    maxText_ = valueText();
    r->addWidget(maxText_);
    groupLayout(*limits)->addLayout(r);
    // Works like the handler above, in seconds: position 9 gives 30 + 9 * 10 = 120 s.
    connect(maxSlider_, &QSlider::valueChanged, this, [this](int i) {
      maxSecs_ = kMaxSecsLow + i * kMaxSecsStep;
      setLimitsText();
      settings::patch(model_, QStringLiteral("max_record_secs"), maxSecs_);
    });
  }
  groupLayout(*limits)->addWidget(caption(QStringLiteral("低于最短录音按「太短」丢弃"),
                                          QStringLiteral("超过单次上限会自动结束并识别（按段处理）。")));
}

void GeneralSection::addInsertGroup(QVBoxLayout& form) {
  QGroupBox* insert = formGroup(form, QStringLiteral("上屏方式"));
  {
    auto* r = row(12);
    r->addWidget(plainLabel(QStringLiteral("方式")));
    insertMode_ = new QButtonGroup(this);
    const std::pair<QString, QString> options[] = {{QStringLiteral("粘贴（快，默认）"), kPaste},
                                                   {QStringLiteral("逐字打字（慢，兼容性最好）"), kKeystroke}};
    // The ids follow the order of the options: 0 is paste and 1 is keystroke. The click handler
    // below and redrawInsertMode() both rely on that, so reordering the options means changing
    // them too.
    int id = 0;
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    for (const auto& [label, value] : options) {
      auto* radio = new QRadioButton(label);
      radio->setFont(look::sized(settings::kBodyPx));
      insertMode_->addButton(radio, id++);
      column->addWidget(radio);
    }
    r->addLayout(column);
    r->addStretch(1);
    groupLayout(*insert)->addLayout(r);
    // idClicked comes from a click and not from setChecked(), so redrawing the buttons never
    // writes the mode back.
    connect(insertMode_, &QButtonGroup::idClicked, this, [this](int picked) {
      settings::patch(model_, QStringLiteral("insert_mode"), picked == 0 ? kPaste : kKeystroke);
    });
  }
  groupLayout(*insert)->addWidget(
      caption(QStringLiteral("粘贴快；逐字打字适合终端和密码框"),
              QStringLiteral("粘贴：写剪贴板后合成 Ctrl+V，750ms "
                             "后恢复原剪贴板。逐字打字：不发剪贴板，慢一些；安全输入状态下会明确失败。")));
  // The container lives as long as the form while redrawOverrides() empties and refills it. That
  // method casts its layout to QVBoxLayout, so the layout type must stay the same.
  overrides_ = new QWidget;
  auto* overridesLayout = new QVBoxLayout(overrides_);
  overridesLayout->setContentsMargins(0, 0, 0, 0);
  overridesLayout->setSpacing(4);
  groupLayout(*insert)->addWidget(overrides_);
  {
    auto* r = row(8);
    newAppName_ = new QLineEdit;
    newAppName_->setFixedWidth(220);
    newAppName_->setPlaceholderText(QStringLiteral("应用名（如 Terminal、Konsole）"));
    r->addWidget(newAppName_);
    addOverride_ = new QPushButton(QStringLiteral("按应用覆盖"));
    // textChanged does not fire for the empty text the field starts with, so the initial state is
    // set here.
    addOverride_->setEnabled(false);
    r->addWidget(addOverride_);
    r->addWidget(caption(QStringLiteral("应用名按包含匹配，大小写不敏感")), 1);
    groupLayout(*insert)->addLayout(r);
    connect(newAppName_, &QLineEdit::textChanged, this,
            [this](const QString& text) { addOverride_->setEnabled(!trimHorizontal(text).isEmpty()); });
    connect(addOverride_, &QPushButton::clicked, this, [this] { addAppOverride(); });
    // Return acts as a press of the button and honours its disabled state, so a blank name does
    // nothing.
    connect(newAppName_, &QLineEdit::returnPressed, this, [this] {
      if (addOverride_->isEnabled()) addAppOverride();
    });
  }
}

void GeneralSection::addWhileRecordingGroup(QVBoxLayout& form) {
  QGroupBox* during = formGroup(form, QStringLiteral("录音时"));
  QVBoxLayout* d = groupLayout(*during);
  denoise_ = settings::configSwitch(
      model_, QStringLiteral("背景降噪"), [](const DorvConfig& c) { return c.denoise; },
      [this](bool on) { settings::patch(model_, QStringLiteral("denoise"), on); });
  d->addWidget(denoise_);
  d->addWidget(caption(QStringLiteral("压掉风扇、空调这类稳态噪声"),
                       QStringLiteral("用 GTCRN（1MB 流式模型）在采音阶段降噪；旁边有人说话时它会连人声一起压，"
                                      "那种场合关掉更准，或打开「音源锁定」。")));
  {
    auto* r = row(8);
    QLabel* missing = plainLabel(QStringLiteral("降噪模型还没装，开了也不生效"), settings::kCaptionPx);
    r->addWidget(coloured(missing, look::kOrange));
    auto* download = new QPushButton(QStringLiteral("下载 1MB"));
    // The id has to be the one redrawModels() looks up, or the row would not disappear once the
    // model is installed.
    connect(download, &QPushButton::clicked, this, [this] { model_.pullModel(QStringLiteral("gtcrn")); });
    r->addWidget(download);
    r->addStretch(1);
    // Wrapped in a widget so that redrawModels() can show or hide the notice and its button
    // together.
    denoiseModelRow_ = rowWidget(r);
    d->addWidget(denoiseModelRow_);
  }
  {
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(settings::configSwitch(
        model_, QStringLiteral("音源锁定（实验）"), [](const DorvConfig& c) { return c.source_lock; },
        [this](bool on) { settings::patch(model_, QStringLiteral("source_lock"), on); }));
    column->addWidget(
        caption(QStringLiteral("谁先说话就锁定谁"),
                QStringLiteral("不用注册声纹。两人同时说话分不开；连续 8 秒都不像他会解锁，以免吞掉你自己的话。")));
    d->addLayout(column);
  }
  d->addWidget(settings::configSwitch(
      model_, QStringLiteral("暂停正在播放的音乐"), [](const DorvConfig& c) { return c.pause_media; },
      [this](bool on) { settings::patch(model_, QStringLiteral("pause_media"), on); }));
  d->addWidget(
      caption(QStringLiteral("按住说话时暂停正在播放的播放器（MPRIS，如 Spotify、Rhythmbox），松手后恢复"
                             "（只恢复本来在播的）。不支持 MPRIS 的播放器不受影响。")));
  d->addWidget(settings::configSwitch(
      model_, QStringLiteral("补标点（需要 65MB 标点模型）"), [](const DorvConfig& c) { return c.punct; },
      [this](bool on) { settings::patch(model_, QStringLiteral("punct"), on); }));
  {
    auto* r = row(8);
    QLabel* note =
        caption(QStringLiteral("没装模型时只在句末补句号"),
                QStringLiteral("识别完先过一遍标点模型（常驻内存约多 90MB），把「文档请大家」变成「文档，请大家」。"));
    // One line beside the button, as short as it is.
    note->setWordWrap(false);
    r->addWidget(note);
    r->addStretch(1);
    // The bar and the button share this spot: redrawPunct() shows one or the other, or hides the
    // whole tail.
    auto* tail = row(0);
    punctProgress_ = new QProgressBar;
    punctProgress_->setFixedWidth(70);
    // The range is in thousandths, matching the fraction * 1000 that redrawPunct() sets.
    punctProgress_->setRange(0, 1000);
    punctProgress_->setTextVisible(false);
    tail->addWidget(punctProgress_);
    punctDownload_ = new QPushButton(QStringLiteral("下载标点模型 65MB"));
    connect(punctDownload_, &QPushButton::clicked, this, [this] { model_.pullModel(QStringLiteral("punct")); });
    tail->addWidget(punctDownload_);
    punctTail_ = rowWidget(tail);
    r->addWidget(punctTail_);
    d->addLayout(r);
  }
}

void GeneralSection::addPrivacyAndStartGroups(QVBoxLayout& form) {
  QGroupBox* privacy = formGroup(form, QStringLiteral("隐私"));
  privacy_ = settings::configSwitch(
      model_, QStringLiteral("隐私模式"), [](const DorvConfig& c) { return c.privacy_mode; },
      [this](bool on) { setPrivacyMode(on); });
  groupLayout(*privacy)->addWidget(privacy_);
  groupLayout(*privacy)->addWidget(caption(QStringLiteral(
      "开启后：不写转写历史、识别失败的音频只留内存（本次运行内可重试）、浮层不显示识别文本。上屏和热键照常。")));

  // 启动
  QGroupBox* start = formGroup(form, QStringLiteral("启动"));
  login_ = settings::configSwitch(
      model_, QStringLiteral("开机自动启动"), [](const DorvConfig& c) { return c.launch_at_login; },
      [this](bool on) { setLaunchAtLogin(on); });
  groupLayout(*start)->addWidget(login_);
  groupLayout(*start)->addWidget(
      caption(QStringLiteral("开机启动会在 ~/.config/autostart 放一个 dorv.desktop，关掉即删除。")));
}

void GeneralSection::resizeEvent(QResizeEvent* event) {
  SettingsSection::resizeEvent(event);
  // The recorder is in no layout, so nothing else would keep it the size of the section.
  recorder_->setGeometry(rect());
}

void GeneralSection::shown() {
  const DorvConfig& c = model_.config();
  // The text shows the stored value exactly while the slider goes to the nearest step: a stored
  // 430 reads "430 ms" with the slider at the 450 position, until the user moves it.
  minMs_ = static_cast<int>(c.min_record_ms);
  maxSecs_ = static_cast<int>(c.max_record_secs);
  {
    // Without the blocker setValue() would run the slider's handler, which would overwrite minMs_
    // with the rounded value and save it merely because the tab was opened.
    const QSignalBlocker quiet(minSlider_);
    minSlider_->setValue(sliderIndex(c.min_record_ms, kMinMsLow, kMinMsHigh, kMinMsStep));
  }
  {
    const QSignalBlocker quiet(maxSlider_);
    maxSlider_->setValue(sliderIndex(c.max_record_secs, kMaxSecsLow, kMaxSecsHigh, kMaxSecsStep));
  }
  setLimitsText();
}

void GeneralSection::setLimitsText() {
  minText_->setText(QString::number(minMs_) + QStringLiteral(" ms"));
  maxText_->setText(QString::number(maxSecs_) + QStringLiteral(" s"));
}

void GeneralSection::redrawWarning() {
  const std::optional<QString>& warning = model_.config().load_warning;
  warningText_->setText(warning.value_or(QString()));
  warningGroup_->setVisible(warning.has_value());
}

void GeneralSection::redrawHotkey() {
  const QString& spec = model_.config().hotkey;
  const bool on = recorder_->recording();
  hotkeyText_->setText(on ? QStringLiteral("按下任意键…") : HotkeyText::displayName(spec));
  // The label keeps whatever palette it was last given, so the normal colour has to be put back
  // explicitly once the recording ends.
  coloured(hotkeyText_, on ? look::kOrange : palette().color(QPalette::WindowText));
  hotkeySpec_->setText(spec);
  recordButton_->setText(on ? QStringLiteral("取消") : QStringLiteral("修改"));
}

void GeneralSection::redrawInsertMode() {
  const QString& mode = model_.config().insert_mode;
  const int id = mode == kPaste ? 0 : mode == kKeystroke ? 1 : -1;
  // A stored value that is neither selects neither.
  insertMode_->setExclusive(false);
  // An exclusive group does not let its checked button be unchecked, so exclusivity is off during
  // this loop. It has to be switched on again afterwards, or both modes could be picked at once.
  for (QAbstractButton* b : insertMode_->buttons()) {
    const QSignalBlocker quiet(b);
    b->setChecked(insertMode_->id(b) == id);
  }
  insertMode_->setExclusive(true);
}

void GeneralSection::redrawOverrides() {
  auto* layout = static_cast<QVBoxLayout*>(overrides_->layout());
  // Rows go later: this may run inside a signal of one of their controls.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // deleteLater() takes effect only when control returns to the event loop. Until then the old
      // row is still a child of overrides_, so it is hidden at once and loses its name, which
      // keeps a search by object name from finding it beside its replacement.
      w->hide();
      w->setObjectName(QString());
      w->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting the item leaves its widget alone.
    delete item;
  }
  const std::map<QString, QString>& map = model_.config().insert_per_app;
  // The map is sorted by name, so the rows are too, whatever order they were added in.
  for (const auto& [name, mode] : map) {
    auto* r = row(8);
    QLabel* label = plainLabel(name, settings::kCalloutPx);
    r->addWidget(label);
    r->addStretch(1);
    auto* picker = new QComboBox;
    picker->setFixedWidth(110);
    picker->addItem(QStringLiteral("粘贴"), kPaste);
    picker->addItem(QStringLiteral("打字"), kKeystroke);
    // Any stored mode other than keystroke is displayed as paste.
    picker->setCurrentIndex(mode == kKeystroke ? 1 : 0);
    // activated comes from the user's choice only, so setting the index above saves nothing. The
    // name is captured by value because the map entry it refers to may be gone when the handler
    // runs.
    connect(picker, &QComboBox::activated, this,
            [this, name, picker](int index) { setAppOverride(name, picker->itemData(index).toString()); });
    r->addWidget(picker);
    auto* remove = new QToolButton;
    remove->setAutoRaise(true);
    remove->setIcon(platform::symbolIcon(QStringLiteral("trash"), palette().color(QPalette::WindowText)));
    remove->setToolTip(QStringLiteral("删除"));
    connect(remove, &QToolButton::clicked, this, [this, name] { removeAppOverride(name); });
    r->addWidget(remove);
    QWidget* w = rowWidget(r);
    // The application name doubles as the object name; overrideNames() and overrideRow() identify
    // rows by it.
    w->setObjectName(name);
    layout->addWidget(w);
  }
  overrides_->setVisible(!map.empty());
}

QStringList GeneralSection::overrideNames() const {
  QStringList names;
  QLayout* layout = overrides_->layout();
  // Walks the layout and not the children, so rows already taken out but still awaiting deletion
  // are not reported.
  for (int i = 0; i < layout->count(); ++i) {
    if (QWidget* w = layout->itemAt(i)->widget()) names << w->objectName();
  }
  return names;
}

QWidget* GeneralSection::overrideRow(const QString& name) const {
  QLayout* layout = overrides_->layout();
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    if (w && w->objectName() == name) return w;
  }
  return nullptr;
}

void GeneralSection::redrawModels() {
  const std::vector<ModelInfo>& models = model_.models();
  const auto gtcrn = std::find_if(models.begin(), models.end(), [](const ModelInfo& m) { return m.id == "gtcrn"; });
  // A catalogue that does not list the model, such as one still empty, hides the notice; it
  // appears only when the model is known to be missing.
  denoiseModelRow_->setVisible(gtcrn != models.end() && !gtcrn->installed);
}

void GeneralSection::redrawPunct() {
  // Once the model is ready neither the bar nor the button has a purpose, so the tail is hidden
  // even if a download is still listed.
  if (model_.config().punct_ready) {
    punctTail_->setVisible(false);
    return;
  }
  punctTail_->setVisible(true);
  // Being listed is what counts as downloading, so the bar replaces the button even before a total
  // is known.
  const auto pulling = model_.pulling().find(QStringLiteral("punct"));
  const bool downloading = pulling != model_.pulling().end();
  punctProgress_->setVisible(downloading);
  punctDownload_->setVisible(!downloading);
  if (downloading) {
    const PullProgress& p = pulling->second;
    // A total of 0 gives an empty bar instead of a division by zero, and more bytes than announced
    // are held at full. 30 of 60 gives 0.5, set as 500.
    const double fraction = p.total > 0 ? std::min(p.received / p.total, 1.0) : 0.0;
    punctProgress_->setValue(static_cast<int>(fraction * 1000));
  }
}

void GeneralSection::saveHotkey(const QString& spec) {
  // Quick choices and recorded keys both pass this check. A spec that does not parse stops here:
  // nothing is stored and onHotkeyChanged is not called.
  if (HotkeyText::parse(spec).isInvalid()) {
    model_.showToast(QStringLiteral("快捷键格式不对：例如 CTRL+ALT+SPACE"));
    return;
  }
  model_.setConfig({{QStringLiteral("hotkey"), spec}}, true);
  // Whatever the save's outcome: the key registered follows what is stored.
  if (model_.onHotkeyChanged) model_.onHotkeyChanged(spec);
}

void GeneralSection::applyQuickHotkey(const QString& spec) { saveHotkey(spec); }

void GeneralSection::applyRecordedKey(const platform::KeyEvent& e) {
  QString spec;
  // The order of the tests decides the result. A modifier pressed by itself is its own key, then a
  // key held with modifiers is tried as a combination, and what remains is looked up as a plain
  // key. The mask drops flags outside Modifier::All so that they cannot take part in the
  // combination.
  if (HotkeyText::isModifierKeyCode(e.keyCode)) {
    spec = HotkeyText::modifierKeySpec(e.keyCode);
  } else if (std::optional<QString> combo = HotkeyText::comboSpec(e.keyCode, e.modifiers & Modifier::All)) {
    spec = *combo;
  } else if (std::optional<QString> name = HotkeyText::keyName(e.keyCode)) {
    spec = *name;
  } else {
    model_.showToast(QStringLiteral("这个键不认识，换一个试试"));
    // Returns without finishing the recorder, so the recording goes on and the user can press
    // another key straight away.
    return;
  }
  saveHotkey(spec);
  // The redraw has to follow finish(): while the recorder is still recording, redrawHotkey() shows
  // the prompt instead of the key.
  recorder_->finish();
  redrawHotkey();
}

void GeneralSection::toggleRecording() {
  if (recorder_->recording()) {
    recorder_->cancel();
  } else {
    recorder_->start();
  }
  // Starting or cancelling changes no configuration, so no signal would update the text and the
  // button.
  redrawHotkey();
}

void GeneralSection::setAppOverride(const QString& name, const QString& mode) {
  // Works on a copy and sends the whole map, because the overrides are stored under a single
  // configuration key; the entries of the other applications have to go along unchanged.
  std::map<QString, QString> map = model_.config().insert_per_app;
  map[name] = mode;
  QJsonObject o;
  for (const auto& [k, v] : map) o.insert(k, v);
  settings::patch(model_, QStringLiteral("insert_per_app"), o);
}

void GeneralSection::removeAppOverride(const QString& name) {
  std::map<QString, QString> map = model_.config().insert_per_app;
  // Erasing a name that is not listed does nothing, and the same map is then saved again.
  map.erase(name);
  QJsonObject o;
  for (const auto& [k, v] : map) o.insert(k, v);
  settings::patch(model_, QStringLiteral("insert_per_app"), o);
}

void GeneralSection::addAppOverride() {
  const QString name = trimHorizontal(newAppName_->text());
  if (name.isEmpty()) return;
  const std::map<QString, QString>& map = model_.config().insert_per_app;
  // The lookup is exact and case-sensitive, so "konsole" and "Konsole" are separate entries. A new
  // name starts as keystroke; adding it again gives paste, and a third time keystroke.
  const auto it = map.find(name);
  // Adding a listed name again switches it between the two modes.
  const QString mode = it != map.end() && it->second == kKeystroke ? kPaste : kKeystroke;
  setAppOverride(name, mode);
  // Clearing fires textChanged, which disables the add button again.
  newAppName_->clear();
}

void GeneralSection::setPrivacyMode(bool on) {
  // The patch comes first so that both refreshes run after the new mode has been sent, and the
  // toast comes last, after the patch's own confirmation.
  settings::patch(model_, QStringLiteral("privacy_mode"), on);
  model_.refreshHistory();
  model_.refreshStats();
  model_.showToast(on ? QStringLiteral("隐私模式已开启：不写历史、不落盘、浮层不显示文本")
                      : QStringLiteral("隐私模式已关闭"));
}

void GeneralSection::setLaunchAtLogin(bool on) {
  // The autostart entry is changed before anything is stored, so the stored value can follow the
  // outcome. A desktop without autostart support counts as a failure, and the && keeps the missing
  // object from being dereferenced.
  const bool ok = desktop_.autostart && setAutostartEnabled(*desktop_.autostart, on);
  // Refused: the stored value and the switch go back to what they were.
  settings::patch(model_, QStringLiteral("launch_at_login"), ok ? on : !on);
  // Shown after the patch, whose confirmation toast would otherwise be the last word on a change
  // that failed.
  if (!ok) model_.showToast(QStringLiteral("开机启动设置失败：自启动文件（autostart/dorv.desktop）写不进去"));
}

}  // namespace dorv
