/*
 * Builds the page where the user reads a test sentence and shows what the probe makes of it. A
 * press on the round button calls talkDown and its end calls talkUp; the reading comes back as
 * changes of the probe's fields, whose signals lead to refresh. That method redraws the page from
 * the probe and the stored config, so the page keeps no phase or text of its own. The quick key
 * buttons register a key through the model's callback, save it, and register the stored key again
 * if the save did not take.
 */
#include "wizard/OnboardingProbePage.h"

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
constexpr int kTalkSide = 64;
}

HoldToTalkButton::HoldToTalkButton(QWidget* parent) : QWidget(parent) {
  setFixedSize(kTalkSide, kTalkSide);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QStringLiteral("按住说话"));
  setCursor(Qt::PointingHandCursor);
}

// Sends the up for a press still held at destruction, so whatever onUp captures must still be
// alive then.
HoldToTalkButton::~HoldToTalkButton() { release(); }

// Changes only the look and leaves held_ alone, so a recording begun with the hot key lights the
// button without a later onUp.
void HoldToTalkButton::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  update();
}

// Each way a press can end meets here: mouse release, hiding, the page's left() and the
// destructor. The held_ test lets only the first of them call onUp. Clearing held_ before the call
// keeps that true even if onUp hides the page and so leads back here.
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
  // Centres the symbol: with a side of 64 and a symbol of 22, the box runs from 21 to 43 both
  // ways.
  const QRectF box(width() / 2.0 - kSymbol / 2, height() / 2.0 - kSymbol / 2, kSymbol, kSymbol);
  platform::paintSymbol(p, active_ ? QStringLiteral("waveform") : QStringLiteral("mic.fill"), box,
                        active_ ? QColor(Qt::white) : accent(*this));
}

void HoldToTalkButton::mousePressEvent(QMouseEvent* e) {
  // The widget is square but only its circle counts. From the centre at (32, 32), a press at (60,
  // 32) is 28 away and accepted, while one at (4, 4) is about 39.6 away and ignored.
  const QPointF d = e->position() - QRectF(rect()).center();
  const bool onCircle = std::hypot(d.x(), d.y()) <= kTalkSide / 2.0;
  if (e->button() != Qt::LeftButton || !onCircle) {
    e->ignore();
    return;
  }
  // Qt sends the release to this widget wherever the pointer is by then.
  if (!held_) {
    held_ = true;
    if (onDown) onDown();
  }
}

void HoldToTalkButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) release();
}

// Hiding the page or the window hides this child too, and a hidden widget cannot count on getting
// the mouse release that would end the press.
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

  // Both columns must exist before refresh runs, as it writes to widgets of each without null
  // checks.
  columns->addWidget(makeTalkColumn(std::move(talkDown), std::move(talkUp), newTap), 0, Qt::AlignTop);
  columns->addLayout(makeResultColumn(), 1);

  // The signals share one signature, so a loop can connect them all to refresh. activeChanged is
  // left out because refresh does not read active().
  for (auto signal :
       {&OnboardingProbe::phaseChanged, &OnboardingProbe::partialChanged, &OnboardingProbe::finalTextChanged,
        &OnboardingProbe::passedChanged, &OnboardingProbe::failureChanged}) {
    connect(&probe_, signal, this, &OnboardingProbePage::refresh);
  }
  connect(&model_, &AppModel::configChanged, this, &OnboardingProbePage::refresh);
  refresh();
}

QWidget* OnboardingProbePage::makeTalkColumn(std::function<void()> talkDown, std::function<void()> talkUp,
                                             const KeyTap::NewTap& newTap) {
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
  // quick_ and unavailable_ grow together, one entry per choice in table order. refresh walks both
  // by the same index as the choices, so an entry missing from one would disable the wrong button.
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
    // Only a single-key spec is checked; a combination gets no refusal text and stays selectable.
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
  return leftColumn;
}

QVBoxLayout* OnboardingProbePage::makeResultColumn() {
  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(6);
  head->addWidget(secondaryLabel(*this, QStringLiteral("识别结果"), 11));
  head->addStretch(1);
  passedBadge_ = new SymbolLabel(QStringLiteral("checkmark.circle.fill"), QStringLiteral("已成功识别"), 11, kGreen);
  head->addWidget(passedBadge_);
  right->addLayout(head);

  auto* box = new Tile;
  // resultScroll_ and placeholder_ share this box and refresh shows just one of them. The fixed
  // height makes a long text scroll instead of stretching the page.
  box->setFixedHeight(132);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  resultScroll_ = new QScrollArea;
  resultScroll_->setWidgetResizable(true);
  resultScroll_->setFrameShape(QFrame::NoFrame);
  resultScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
  return right;
}

void OnboardingProbePage::left() { talk_->release(); }

// A failed choice leaves the stored key in place: a bad spec ends in a toast, a refused
// registration in the orange line. If A is stored and B registers but is not saved, config() still
// says A, so A is registered again.
void OnboardingProbePage::applyQuickHotkey(const QString& spec) {
  if (HotkeyText::parse(spec).isInvalid()) {
    model_.showToast(QStringLiteral("快捷键格式不对：例如 CTRL+ALT+SPACE"));
    return;
  }
  // Registered before it is saved: a key that cannot work must not become
  // the stored one, which every later launch would start without.
  if (model_.onHotkeyChanged) {
    if (std::optional<QString> refused = model_.onHotkeyChanged(spec)) {
      hotkeyProblem_->setText(QStringLiteral("没换成 ") + HotkeyText::displayName(spec) + QStringLiteral("：") +
                              *refused);
      hotkeyProblem_->setVisible(true);
      return;
    }
  }
  // A message from an earlier refused choice must not stay beside a key that did register.
  hotkeyProblem_->clear();
  hotkeyProblem_->setVisible(false);
  model_.setConfig({{QStringLiteral("hotkey"), spec}}, true);
  // A refused save: the page still names the stored key, and that key must
  // stay the one that works.
  const QString stored = model_.config().hotkey;
  if (stored != spec && model_.onHotkeyChanged) model_.onHotkeyChanged(stored);
}

QString OnboardingProbePage::hotkeyProblemText() const { return hotkeyProblem_->text(); }

QString OnboardingProbePage::hintText() const { return hint_->text(); }

// isHidden looks at the explicit hide done in refresh; isVisible would also be false whenever the
// whole page is off screen.
QString OnboardingProbePage::shownText() const { return resultScroll_->isHidden() ? QString() : result_->text(); }

QString OnboardingProbePage::statusText() const { return status_->text(); }

bool OnboardingProbePage::passedBadgeShown() const { return !passedBadge_->isHidden(); }

void OnboardingProbePage::refresh() {
  const DorvConfig& config = model_.config();
  talk_->setActive(isRecording(probe_.phase()));
  hint_->setText(QStringLiteral("或按住 ") + HotkeyText::displayName(config.hotkey));
  const auto choices = HotkeyText::quickHotkeyChoices();
  for (size_t i = 0; i < quick_.size(); ++i) {
    quick_[i]->setEnabled(QString::fromUtf8(choices[i].spec) != config.hotkey && !unavailable_[i]);
  }
  passedBadge_->setVisible(probe_.passed());

  // A final text replaces the partial one only when it is not empty, so an empty result keeps the
  // last partial in view.
  const QString shown = probe_.finalText().isEmpty() ? probe_.partial() : probe_.finalText();
  result_->setText(shown);
  resultScroll_->setVisible(!shown.isEmpty());
  placeholder_->setVisible(shown.isEmpty());

  QString status;
  QColor color = secondary(*this);
  // The first match wins, so the order matters: a failure hides an earlier pass, and a pass hides
  // the recording hints. During a second recording after a good reading, the green line stays
  // while the button and the result box follow the new one.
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
  statusIcon_->setVisible(bool(probe_.failure()));
  status_->setText(status);
  setTextColor(status_, color);
}

}  // namespace dorv
