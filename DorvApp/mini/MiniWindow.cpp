/*
 * Builds the card and keeps it in step with the dictation. The controller makes one frameless
 * top-level window on the first show and puts a single view in it. The view shows what the state
 * object and the model hold: a change there fires a signal, and the view rereads its texts. Clicks
 * go the other way through std::function hooks, from the view to the controller and on to whoever
 * set the controller's hooks, so nothing here records by itself. The close button and the window
 * manager's close both end in closed(), which hides the window for reuse; during a quit the close
 * goes through.
 */
#include "mini/MiniWindow.h"
#include "WidgetLook.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "dictation/HotkeyText.h"
#include "platform/qt/Symbols.h"

namespace dorv {

namespace mini {

// The y axis points up here, so maxY() is the top edge and the result is the card's bottom-left
// corner. For the frame (0, 25, 1440, 875): x = 1440 - 170 - 18 = 1252 and y = 900 - 230 - 12 =
// 658.
geometry::Point firstOrigin(const geometry::Rect& visibleFrame) {
  return {visibleFrame.maxX() - kWidth - 18, visibleFrame.maxY() - kHeight - 12};
}

int64_t savedMinutes(const std::optional<StatsInfo>& stats) {
  if (!stats || stats->today.chars < 1000) return 0;
  // The integer division must come first, so that a started thousand counts for nothing: 2500 /
  // 1000 * 40 is 2 * 40 = 80, not 100.
  return stats->today.chars / 1000 * 40;
}

}  // namespace mini

namespace {

const QColor kRed(255, 59, 48);

using look::accent;
using look::secondary;
using look::sized;

// A flat button that is only a symbol, optionally on a faint circle.
class SymbolButton final : public QAbstractButton {
 public:
  SymbolButton(QString symbol, QSize box, double symbolSide, bool disc, QWidget* parent)
      : QAbstractButton(parent), symbol_(std::move(symbol)), side_(symbolSide), disc_(disc) {
    setFixedSize(box);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    if (disc_) {
      // Read from the palette at each paint, so the disc follows a change of colour scheme.
      QColor fill = palette().color(QPalette::WindowText);
      fill.setAlphaF(0.06);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawEllipse(r);
    }
    QColor c = secondary(*this);
    if (isDown()) c = c.darker(140);
    // A square centred in the box: a symbol of side 9 in a box of 18 starts at (4.5, 4.5).
    platform::paintSymbol(p, symbol_, QRectF(r.center().x() - side_ / 2, r.center().y() - side_ / 2, side_, side_), c);
  }

 private:
  QString symbol_;
  double side_;
  bool disc_;
};

// Diameter of the circle, shared by the painting and the hit test so that what is seen is what can
// be clicked. The widget is 16 larger, which leaves 8 free on each side.
constexpr int kTalkSide = 76;

}  // namespace

// --- the state ---

void MiniWindowState::setPhase(Phase phase) {
  // Stored before the signal, because the connected view reads the phase back from this object.
  phase_ = phase;
  emit phaseChanged();
}

void MiniWindowState::setHotkeyName(const QString& name) {
  hotkeyName_ = name;
  emit hotkeyNameChanged();
}

// Phases that are neither recording nor processing, Inserting among them, share the last text,
// since a click starts a recording there too.
QString MiniWindowState::hint() const {
  if (isListening()) return QStringLiteral("正在听，点击停止");
  if (isBusy()) return QStringLiteral("识别中…");
  return QStringLiteral("按 ") + hotkeyName_ + QStringLiteral(" 或点击开始");
}

// --- the talk button ---

MiniTalkButton::MiniTalkButton(QWidget* parent) : QAbstractButton(parent) {
  // Room for the shadow below the circle.
  setFixedSize(kTalkSide + 16, kTalkSide + 16);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setToolTip(QStringLiteral("开始录音"));
}

void MiniTalkButton::setListening(bool listening) {
  listening_ = listening;
  setToolTip(listening ? QStringLiteral("停止并识别") : QStringLiteral("开始录音"));
  // The colour and the symbol are chosen from listening_ while painting, so a change needs a
  // repaint.
  update();
}

QString MiniTalkButton::symbol() const { return listening_ ? QStringLiteral("stop.fill") : QStringLiteral("mic.fill"); }

// Compares squared distances, with the centre at (46, 46) and a radius of 38. The point (2, 2)
// gives 44² + 44² = 3872, more than 38² = 1444, and misses. A press that misses is ignored by the
// button and passes to the view behind it, where it can start a drag.
bool MiniTalkButton::hitButton(const QPoint& pos) const {
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  const double r = kTalkSide / 2.0;
  return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void MiniTalkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  const QRectF circle(c.x() - kTalkSide / 2.0, c.y() - kTalkSide / 2.0, kTalkSide, kTalkSide);
  QColor fill = listening_ ? kRed : accent(*this);
  // Copied before the fill's alpha is lowered and then given its own alpha, so the shadow is
  // equally strong while listening or disabled.
  QColor shadow = fill;
  shadow.setAlphaF(0.28);
  if (listening_) fill.setAlphaF(0.92);
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
  // A soft shadow 3 below: a few widening rings of falling opacity.
  p.setPen(Qt::NoPen);
  // The widest ring comes first and the narrower ones add up over it, so the shadow darkens
  // towards the circle: alpha is about 0.016 for i = 8 and 0.109 for i = 2. The widest reaches 3 +
  // 4 = 7 below the circle, within the 8 free there.
  for (int i = 8; i >= 1; i -= 2) {
    QColor ring = shadow;
    ring.setAlphaF(shadow.alphaF() * (1.0 - i / 9.0) / 2);
    p.setBrush(ring);
    p.drawEllipse(circle.translated(0, 3).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0));
  }
  p.setBrush(isDown() ? fill.darker(115) : fill);
  p.drawEllipse(circle);
  const double s = 28;
  platform::paintSymbol(p, symbol(), QRectF(c.x() - s / 2, c.y() - s / 2, s, s), Qt::white);
}

// --- the view ---

MiniWindowView::MiniWindowView(AppModel& model, MiniWindowState& state, QWidget* parent)
    : QWidget(parent), model_(model), state_(state) {
  setFixedSize(static_cast<int>(mini::kWidth), static_cast<int>(mini::kHeight));
  setFocusPolicy(Qt::NoFocus);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 8, 8, 0);
  top->addStretch();
  close_ = new SymbolButton(QStringLiteral("xmark"), QSize(18, 18), 9, true, this);
  close_->setToolTip(QStringLiteral("关闭主窗（菜单栏「显示主窗」可再打开）"));
  top->addWidget(close_);
  column->addLayout(top);
  // This stretch and the one after the hint share the spare height, which holds the button and its
  // hint between the fixed rows at the top and bottom.
  column->addStretch();
  column->addSpacing(4);

  talk_ = new MiniTalkButton(this);
  column->addWidget(talk_, 0, Qt::AlignHCenter);
  column->addSpacing(2);

  hint_ = new QLabel(this);
  // The hint contains a key name from the configuration; plain text keeps QLabel from guessing
  // that it is markup.
  hint_->setTextFormat(Qt::PlainText);
  hint_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  hint_->setWordWrap(true);
  hint_->setFont(sized(11, QFont::Medium));
  // A fixed height keeps the button from moving when the hint wraps to a different number of
  // lines.
  hint_->setFixedHeight(30);
  hint_->setContentsMargins(10, 0, 10, 0);
  QPalette hp = hint_->palette();
  hp.setColor(QPalette::WindowText, secondary(*this));
  hint_->setPalette(hp);
  column->addWidget(hint_);
  column->addStretch();
  column->addSpacing(4);

  auto* savedRow = new QHBoxLayout;
  savedRow->setSpacing(4);
  savedRow->setContentsMargins(0, 0, 0, 8);
  savedRow->addStretch();
  auto* caption = new QLabel(QStringLiteral("今日已节省"), this);
  caption->setTextFormat(Qt::PlainText);
  caption->setFont(sized(11));
  caption->setPalette(hp);
  saved_ = new QLabel(this);
  saved_->setTextFormat(Qt::PlainText);
  // The system fonts' digits are of equal width already (Qt 6.4 cannot ask
  // for the feature).
  saved_->setFont(sized(12, QFont::DemiBold));
  savedRow->addWidget(caption);
  savedRow->addWidget(saved_);
  savedRow->addStretch();
  column->addLayout(savedRow);

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(12, 0, 12, 8);
  bottom->addStretch();
  settings_ = new SymbolButton(QStringLiteral("gearshape"), QSize(16, 16), 12, false, this);
  settings_->setToolTip(QStringLiteral("设置"));
  bottom->addWidget(settings_);
  column->addLayout(bottom);

  // The hooks are looked up at the click, so they may be set after construction; an unset one does
  // nothing.
  connect(close_, &QAbstractButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  connect(talk_, &QAbstractButton::clicked, this, [this] {
    if (onToggle) onToggle();
  });
  connect(settings_, &QAbstractButton::clicked, this, [this] {
    if (onSettings) onSettings();
  });
  connect(&state_, &MiniWindowState::phaseChanged, this, &MiniWindowView::updatePhase);
  connect(&state_, &MiniWindowState::hotkeyNameChanged, this, &MiniWindowView::updatePhase);
  connect(&model_, &AppModel::statsChanged, this, &MiniWindowView::updateSaved);
  // The state and the model may have changed before this view existed, when no signal could reach
  // it, so both texts are filled once here.
  updatePhase();
  updateSaved();
}

QString MiniWindowView::hintText() const { return hint_->text(); }

QString MiniWindowView::savedText() const { return saved_->text(); }

void MiniWindowView::updatePhase() {
  talk_->setListening(state_.isListening());
  // A disabled button sends no clicked(), so no toggle can happen while the text is being
  // recognised.
  talk_->setEnabled(!state_.isBusy());
  hint_->setText(state_.hint());
}

void MiniWindowView::updateSaved() { saved_->setText(QString::number(mini::savedMinutes(model_.stats())) + " 分"); }

// The corners outside the rounded rectangle stay unpainted: they are transparent under a
// compositor and cut off by the window's mask without one.
void MiniWindowView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(palette().color(QPalette::Window));
  p.drawRoundedRect(QRectF(rect()), mini::kRadius, mini::kRadius);
}

// Dragging the background moves the card; the buttons take their own
// presses, the labels pass theirs on to here.
void MiniWindowView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // Kept in global coordinates, because the view's own coordinates move along with the window. A
  // card at (1252, 12) grabbed at global (1312, 72) gives (60, 60); with the pointer at (1272, 92)
  // the card goes to (1212, 32).
  dragOffset_ = e->globalPosition().toPoint() - window()->pos();
  e->accept();
}

void MiniWindowView::mouseMoveEvent(QMouseEvent* e) {
  // Needs a grab that began here and a button that is still down.
  if (!dragOffset_ || !(e->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(e);
  window()->move(e->globalPosition().toPoint() - *dragOffset_);
  e->accept();
}

void MiniWindowView::mouseReleaseEvent(QMouseEvent* e) {
  dragOffset_.reset();
  QWidget::mouseReleaseEvent(e);
}

// --- the window ---

class MiniWindowController::CardWindow final : public QWidget {
 public:
  CardWindow(std::function<void()> closeRequested, std::function<bool()> quitting)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus),
        closeRequested_(std::move(closeRequested)),
        quitting_(std::move(quitting)) {
    // This covers the moment of showing; the window flag above covers later clicks.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Dorv"));
    setFixedSize(static_cast<int>(mini::kWidth), static_cast<int>(mini::kHeight));
  }

  // Without a compositor transparent corners show black: cut the window to
  // its rounded shape instead.
  void shape(bool compositing) {
    // Drops a mask left from an earlier show without a compositor, which would keep the edges
    // hard.
    if (compositing) {
      clearMask();
      return;
    }
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), mini::kRadius, mini::kRadius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }

 protected:
  // The window manager's close hides the card; it is kept for the next show.
  // The application quitting closes every window first: that close must go
  // through (a refused one cancels the quit) and leaves the setting alone.
  void closeEvent(QCloseEvent* e) override {
    if (quitting_ && quitting_()) return QWidget::closeEvent(e);
    // Ignoring the event makes close() return false and leaves the hiding to the callback.
    e->ignore();
    if (closeRequested_) closeRequested_();
  }

 private:
  std::function<void()> closeRequested_;
  std::function<bool()> quitting_;
};

MiniWindowController::MiniWindowController(AppModel& model, platform::Desktop& desktop, QObject* parent)
    : QObject(parent), model_(model), desktop_(desktop) {
  // configChanged tells only of later changes, so the present key is taken over here.
  state_.setHotkeyName(HotkeyText::displayName(model_.config().hotkey));
  // A filter on the application object sees the events of other objects too, hence the check of
  // watched in eventFilter().
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  connect(&model_, &AppModel::configChanged, this,
          [this] { state_.setHotkeyName(HotkeyText::displayName(model_.config().hotkey)); });
}

// The card has no parent, so it is deleted here, while the state_ its view refers to is still
// alive. The QPointer is null if the card is already gone.
MiniWindowController::~MiniWindowController() { delete panel_.data(); }

bool MiniWindowController::eventFilter(QObject* watched, QEvent* e) {
  // Seen before the application closes its windows for a quit; a quit that
  // another window refuses is over by the next turn of the event loop.
  if (e->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
    quitting_ = true;
    QTimer::singleShot(0, this, [this] { quitting_ = false; });
  }
  // True would swallow the event, and with it the quit.
  return false;
}

QWidget* MiniWindowController::panel() const { return panel_.data(); }

MiniWindowView* MiniWindowController::view() const {
  // MiniWindowView has no Q_OBJECT, so this lookup matches any QWidget: the view must stay the
  // first direct child widget of the card.
  return panel_ ? panel_->findChild<MiniWindowView*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

bool MiniWindowController::isVisible() const { return panel_ && panel_->isVisible(); }

void MiniWindowController::makePanel() {
  // The callbacks live in the card and the view; the QPointer turns them into no-ops once the
  // controller is gone.
  QPointer<MiniWindowController> self(this);
  panel_ = new CardWindow(
      [self] {
        if (self) self->closed();
      },
      [self] { return self && self->quitting_; });
  auto* view = new MiniWindowView(model_, state_, panel_);
  view->move(0, 0);
  view->onToggle = [self] {
    if (self && self->onToggleTalk) self->onToggleTalk();
  };
  view->onSettings = [self] {
    if (self && self->onSettings) self->onSettings();
  };
  view->onClose = [self] {
    if (self) self->closed();
  };
  if (desktop_.panels) desktop_.panels->prepareCard(panel_);
}

void MiniWindowController::show() {
  if (!panel_) makePanel();
  if (!positioned_) {
    // Set even when there is no screen, so only the first show ever places the card and later ones
    // respect where it is.
    positioned_ = true;
    const std::vector<platform::ScreenInfo> screens = desktop_.workspace->screens();
    if (!screens.empty()) {
      // The origin is worked out with y up, while Qt counts down from the top. On a screen 900
      // high, (1252, 658) becomes 900 - 658 - 230 = 12 from the top.
      const geometry::Flip flip = geometry::Flip::forScreens(screens);
      const geometry::Point o = mini::firstOrigin(flip.fromQt(QRectF(screens.front().visibleFrame)));
      panel_->move(flip.toQt({o.x, o.y, mini::kWidth, mini::kHeight}).topLeft());
    }
  }
  // Asked at every show, as a compositor may have started or stopped since the last one.
  panel_->shape(desktop_.panels && desktop_.panels->compositing());
  panel_->show();
  panel_->raise();
}

void MiniWindowController::closed() {
  // hide() and not close(), which would come back here through closeEvent().
  if (panel_) panel_->hide();
  if (onClose) onClose();
}

}  // namespace dorv
