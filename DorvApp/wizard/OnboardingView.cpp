/*
 * Frames the five wizard pages and moves between them. The pages are built once and stay alive;
 * go() swaps the visible one, updates title, dots and buttons, then starts or stops the level
 * meter and the probe to suit. The first show picks the opening page through appear(), a later
 * show repeats go() for the same page, and a hide runs leave(), which stops both. All of this
 * shares step_, which the buttons and the Return key change through back() and next().
 */
#include "wizard/OnboardingView.h"
#include "WidgetLook.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "CommandLine.h"
#include "wizard/OnboardingMicPage.h"
#include "wizard/OnboardingModelPage.h"
#include "wizard/OnboardingOutputPage.h"
#include "wizard/OnboardingPolishPage.h"
#include "wizard/OnboardingProbe.h"
#include "wizard/OnboardingProbePage.h"

namespace dorv {

namespace onboarding {

namespace {

// Takes 64 bits so that a parsed number is range-checked before it is narrowed to Step; -1 and 5
// both fail.
bool isPage(int64_t n) { return n >= 0 && n < kStepCount; }

}  // namespace

// A source that names no page falls through to the next. An env of 3 gives Step::output; 7 with a
// startStep of 1 gives Step::mic; 7 with a startStep of 9 gives Step::model.
Step firstStep(const std::optional<QByteArray>& env, int startStep) {
  if (env && !env->isEmpty()) {
    const std::optional<int64_t> n = cli::parseInteger(QString::fromUtf8(*env));
    if (n && isPage(*n)) return static_cast<Step>(*n);
  }
  return isPage(startStep) ? static_cast<Step>(startStep) : Step::model;
}

PageTexts pageTexts(Step step) {
  switch (step) {
    case Step::model:
      return {"选一个识别模型", "语音只在本机识别。默认 SenseVoice 体积小、速度快；Qwen3 短句更准但吃内存。"};
    case Step::mic:
      return {"先确认麦克风有声音", "这一步只是确认能收到声音，不保存也不上传。没反应就换个设备或检查系统权限。"};
    case Step::probe:
      return {"说一句，看到字上屏", "按住说话键（页面里的话筒按钮也行）读完这句话，松开后文字会出现在右边。"};
    case Step::output:
      return {"选上屏方式", "粘贴最快最稳；逐字打字慢一点，但在终端、安全输入框里更可靠。"};
    case Step::polish:
      return {"要不要润色", "润色会把这段文字发到你填的服务（默认关）。不开也完全能用。"};
  }
  return {"", ""};
}

}  // namespace onboarding

namespace {

using look::secondary;
using look::sized;

QLabel* label(const QString& text, int px, QFont::Weight weight, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(sized(px, weight));
  return l;
}

void makeSecondary(QLabel* l) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, secondary(*l));
  l->setPalette(p);
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

// One dot per page: filled with the accent colour up to the current page,
// faint after it.
class OnboardingView::Dots final : public QWidget {
 public:
  explicit Dots(QWidget* parent) : QWidget(parent) {
    // Five dots of 7 and four gaps of 6 make 59 pixels. paintEvent fills that exactly: the last
    // dot starts at 4 * 13 = 52.
    setFixedSize(kStepCount * kSide + (kStepCount - 1) * kGap, kSide);
  }
  void setCurrent(int current) {
    current_ = current;
    update();
  }
  int filled() const { return current_ + 1; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor faint = secondary(*this);
    faint.setAlphaF(0.25);
    for (int i = 0; i < kStepCount; ++i) {
      p.setBrush(i <= current_ ? palette().color(QPalette::Highlight) : faint);
      p.drawEllipse(QRectF(i * (kSide + kGap), 0, kSide, kSide));
    }
  }

 private:
  static constexpr int kSide = 7;
  static constexpr int kGap = 6;
  int current_ = 0;
};

// Builds the frame and starts the tick, but the opening page, and with it the meter or the probe,
// waits for the first show event. The desktop's scheduler is kept by reference and the destructor
// still calls it, so it must outlive the view.
OnboardingView::OnboardingView(AppModel& model, OnboardingProbe& probe, platform::Desktop& desktop, int startStep,
                               Actions actions, QWidget* parent)
    : QWidget(parent),
      model_(model),
      probe_(probe),
      scheduler_(*desktop.scheduler),
      startStep_(startStep),
      actions_(std::move(actions)) {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(24, 22, 24, 16);
  auto* greeting = new QVBoxLayout;
  greeting->setSpacing(4);
  greeting->addWidget(label(QStringLiteral("欢迎使用 Dorv"), 20, QFont::DemiBold, this));
  QLabel* line =
      label(QStringLiteral("按住一个键说话，松手上屏。全部在本机识别，不上传音频。"), 12, QFont::Normal, this);
  makeSecondary(line);
  greeting->addWidget(line);
  header->addLayout(greeting);
  header->addStretch(1);
  dots_ = new Dots(this);
  header->addWidget(dots_, 0, Qt::AlignVCenter);
  root->addLayout(header);
  root->addWidget(divider(this));

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll_);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  title_ = label(QString(), 15, QFont::DemiBold, content);
  subtitle_ = label(QString(), 12, QFont::Normal, content);
  subtitle_->setWordWrap(true);
  makeSecondary(subtitle_);
  column->addWidget(title_);
  column->addWidget(subtitle_);
  bodyBox_ = new QVBoxLayout;
  bodyBox_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(bodyBox_);
  column->addStretch(1);
  scroll_->setWidget(content);
  root->addWidget(scroll_, 1);
  root->addWidget(divider(this));

  auto* nav = new QHBoxLayout;
  nav->setContentsMargins(24, 14, 24, 14);
  cancel_ = new QPushButton(QStringLiteral("稍后再说"), this);
  cancel_->setFlat(true);
  cancel_->setCursor(Qt::PointingHandCursor);
  {
    QPalette p = cancel_->palette();
    p.setColor(QPalette::ButtonText, p.color(QPalette::Link));
    cancel_->setPalette(p);
  }
  back_ = new QPushButton(QStringLiteral("上一步"), this);
  next_ = new QPushButton(QStringLiteral("下一步"), this);
  nav->addWidget(cancel_);
  nav->addStretch(1);
  nav->addWidget(back_);
  nav->addWidget(next_);
  root->addLayout(nav);

  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (actions_.cancel) actions_.cancel();
  });
  connect(back_, &QPushButton::clicked, this, [this] { back(); });
  connect(next_, &QPushButton::clicked, this, [this] { next(); });

  modelPage_ = new OnboardingModelPage(model_, content);
  micPage_ = new OnboardingMicPage(model_, desktop, content);
  probePage_ =
      new OnboardingProbePage(model_, probe_, actions_.talkDown, actions_.talkUp, desktop.newKeyWatch, content);
  outputPage_ = new OnboardingOutputPage(model_, content);
  polishPage_ = new OnboardingPolishPage(model_, desktop.alerts.get(), content);
  // body() returns null for a page not yet created, so this loop has to follow the constructions
  // above. All pages are hidden first, then only the one of step_ is shown.
  for (int i = 0; i < kStepCount; ++i) {
    QWidget* page = body(static_cast<Step>(i));
    page->setVisible(false);
    bodyBox_->addWidget(page);
  }
  body(step_)->setVisible(true);

  connect(&probe_, &OnboardingProbe::passedChanged, this, [this] { updateNavigation(); });
  updateNavigation();

  // The microphone page's quiet rule runs on this tick.
  tick_ = scheduler_.every(0.25, this, [this] {
    // The timer runs for the view's whole life, so page and visibility are tested on each tick
    // instead of stopping and restarting it.
    if (step_ == Step::mic && isVisible()) micPage_->tick();
  });
}

OnboardingView::~OnboardingView() { scheduler_.cancel(tick_); }

// go() shows and hides pages through this mapping, so a new Step needs a case here as well as in
// pageTexts, and a larger kStepCount.
QWidget* OnboardingView::body(Step step) const {
  switch (step) {
    case Step::model:
      return modelPage_;
    case Step::mic:
      return micPage_;
    case Step::probe:
      return probePage_;
    case Step::output:
      return outputPage_;
    case Step::polish:
      return polishPage_;
  }
  return modelPage_;
}

QAbstractButton* OnboardingView::cancelButton() const { return cancel_; }
QAbstractButton* OnboardingView::backButton() const { return back_; }
QAbstractButton* OnboardingView::nextButton() const { return next_; }
QString OnboardingView::titleText() const { return title_->text(); }
QString OnboardingView::subtitleText() const { return subtitle_->text(); }
int OnboardingView::filledDots() const { return dots_->filled(); }

// Leaves the old page before anything is switched, so a held talk button sends its up while the
// probe is still active. From mic to probe the order is micPage_->left(), the swap, stopMeter(),
// probe_.start(); from probe to output it is probePage_->left(), the swap, stopMeter(),
// setActive(false).
void OnboardingView::go(Step to, bool initial) {
  const Step from = step_;
  if (from == Step::mic && to != Step::mic) micPage_->left();
  if (from == Step::probe && to != Step::probe) probePage_->left();
  if (from != to) {
    body(from)->setVisible(false);
    body(to)->setVisible(true);
    // The pages share one scroll area, so without this a new page would open at the old one's
    // scroll position.
    scroll_->ensureVisible(0, 0);
  }
  step_ = to;
  const onboarding::PageTexts texts = onboarding::pageTexts(to);
  title_->setText(QString::fromUtf8(texts.title));
  subtitle_->setText(QString::fromUtf8(texts.subtitle));
  dots_->setCurrent(static_cast<int>(to));
  updateNavigation();

  if (to == Step::mic) {
    micPage_->entered();
    // Keeps a meter already marked active from being started a second time.
    if (!model_.meterActive()) {
      model_.setMeterActive(true);
      model_.core().meterStart();
    }
    model_.refreshDevices();
  } else {
    // Skipped on an initial show: either no page came before, or leave() has already stopped the
    // meter.
    if (!initial) model_.stopMeter();
    if (to == Step::probe) {
      probe_.start();
      // Leaves before the setActive(false) at the end, which would undo this start.
      return;
    }
  }
  if (initial) return;
  probe_.setActive(false);
}

void OnboardingView::back() {
  if (step_ == Step::model) return;
  go(static_cast<Step>(static_cast<int>(step_) - 1), false);
}

void OnboardingView::next() {
  // The Return key gets here without a click, so the button's state is checked again; otherwise
  // the keyboard could skip a probe page that has not passed.
  if (!next_->isEnabled()) return;
  // The last page hands over to the callback and keeps step_, since 4 + 1 is no page.
  if (step_ == Step::polish) {
    if (actions_.finish) actions_.finish();
    return;
  }
  go(static_cast<Step>(static_cast<int>(step_) + 1), false);
}

void OnboardingView::updateNavigation() {
  back_->setVisible(step_ != Step::model);
  next_->setText(step_ == Step::polish ? QStringLiteral("开始使用") : QStringLiteral("下一步"));
  // Only the probe page can block. A pass survives later runs, so coming back to that page does
  // not block again.
  next_->setEnabled(step_ != Step::probe || probe_.passed());
}

void OnboardingView::appear() {
  go(onboarding::firstStep(qEnvironmentVariableIsSet("DORV_ONBOARDING_STEP")
                               ? std::optional<QByteArray>(qgetenv("DORV_ONBOARDING_STEP"))
                               : std::nullopt,
                           startStep_),
     true);
  modelPage_->setMirrorDraft(model_.config().model_mirror);
  model_.refreshModels();
  model_.refreshConfig();
  model_.refreshDevices();
}

// Keeps step_, so the next show returns to the same page. As in go(), the talk button is released
// before the probe goes inactive.
void OnboardingView::leave() {
  micPage_->left();
  probePage_->left();
  probe_.setActive(false);
  model_.stopMeter();
}

void OnboardingView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!appeared_) {
    // Set before the call, so a show event arriving during appear() cannot choose the opening page
    // again.
    appeared_ = true;
    appear();
    return;
  }
  // The same window back after its close button hid it: the page it shows
  // starts its meter or probe again.
  go(step_, true);
}

void OnboardingView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  leave();
}

// Gets the keys the focused child did not accept. Since next() checks the button itself, Return
// does nothing on the probe page before a pass, and on the last page it finishes the wizard.
void OnboardingView::keyPressEvent(QKeyEvent* e) {
  if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter) {
    QWidget::keyPressEvent(e);
    return;
  }
  // Return in a text field only ends the edit.
  if (qobject_cast<QLineEdit*>(focusWidget())) return;
  // Return is the next button's shortcut while the button is enabled.
  next();
}

}  // namespace dorv
