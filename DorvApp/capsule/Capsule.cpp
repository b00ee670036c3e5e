/*
 * Shows the dictation status capsule: it fits the text, draws the view, and sizes, places and
 * times the window. The controller writes phase, text and message into the view and asks for a
 * layout; the view gathers such requests into one posted event, then picks the label and repaints.
 * Window and view are created on the first show, so before that just the phase and width are
 * remembered. Frames are kept with y upwards and turned into Qt coordinates when applied. The
 * locked origin holds the capsule in place while it is up and is dropped on hiding.
 */
#include "capsule/Capsule.h"

#include <QApplication>
#include <QBitmap>
#include <QDebug>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTextBoundaryFinder>
#include <cmath>
#include <vector>

#include "Log.h"
#include "platform/qt/Symbols.h"

namespace dorv {
namespace {

using capsule::Flip;
using capsule::Point;
using capsule::Rect;

// The hint under a recording: how it ends.
const QString kKeyHint = QStringLiteral("松开上屏 · Esc 取消");
const QString kClickHint = QStringLiteral("再点一次上屏 · Esc 取消");
const QString kEllipsis = QStringLiteral("…");
const QColor kCapsuleFill = QColor::fromRgbF(0.22f, 0.22f, 0.24f, 0.94f);
const QColor kCapsuleBorder = QColor::fromRgbF(1, 1, 1, 0.14f);
const QColor kBarColour = QColor::fromRgbF(1.0f, 0.82f, 0.5f);
const QColor kIconColour = QColor::fromRgbF(1, 1, 1, 0.95f);
// The hint sits outside the capsule, on whatever the desktop shows there: a
// middle grey reads on light and dark backgrounds alike.
const QColor kHintColour(0x8e, 0x8e, 0x93);

// Starts from the application's font, so a QApplication must exist before the first call. The
// callers keep their fonts in function statics for this reason, and a later change of the
// application font does not reach them.
QFont pixelFont(int px, QFont::Weight weight = QFont::Normal) {
  QFont f = QApplication::font();
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

// Measures with the very font `paintEvent` draws the label in; a different font here would make
// fitted labels overflow or fall short.
const QFontMetricsF& textMetrics() {
  static const QFontMetricsF metrics(capsuleTextFont());
  return metrics;
}

const QFont& caretFont() {
  static const QFont f = pixelFont(15, QFont::DemiBold);
  return f;
}

// `solid` selects letters without antialiasing, for a window cut to a mask. `shapeRegion` and
// `paintEvent` must use the same variant there, or the drawn letters would not match the mask.
const QFont& hintFont(bool solid) {
  static const QFont smooth = pixelFont(10);
  static const QFont aliased = [] {
    QFont f = pixelFont(10);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
  }();
  return solid ? aliased : smooth;
}

// Where each user-perceived character starts.
std::vector<qsizetype> characterStarts(const QString& text) {
  std::vector<qsizetype> starts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // The boundary at the end of the text is not a start and is left out. For an "e", a combining
  // accent and an "a" the starts are 0 and 2. Empty text gives an empty list.
  for (qsizetype at = 0; at >= 0 && at < text.size(); at = finder.toNextBoundary()) starts.push_back(at);
  return starts;
}

qsizetype characterCount(const QString& text) { return static_cast<qsizetype>(characterStarts(text).size()); }

QString firstCharacters(const QString& text, size_t n) {
  const std::vector<qsizetype> starts = characterStarts(text);
  // With n = 2 and "abcd", starts[2] is 2 and the result is "ab". Cutting at a start keeps accents
  // and surrogate pairs whole.
  return n < starts.size() ? text.left(starts[n]) : text;
}

bool debugOn() { return qEnvironmentVariableIsSet("DORV_OVERLAY_DEBUG"); }

template <typename T>
QString printed(const T& value) {
  QString s;
  // The temporary QDebug ends with this statement, so its output has reached `s` before the
  // return.
  QDebug(&s).nospace() << value;
  return s;
}

QRectF printable(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

QString heights(const std::array<capsule::Bar, capsule::kBarCount>& bars) {
  QStringList parts;
  for (const capsule::Bar& b : bars) parts.push_back(QString::number(static_cast<int>(b.height)));
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<capsule::Screen> screenFor(platform::Workspace& workspace, std::optional<Point> caret) {
  // One snapshot serves both the flip and the list, so the index found below belongs to the same
  // screens.
  const std::vector<platform::ScreenInfo> screens = workspace.screens();
  const Flip flip = Flip::forScreens(screens);
  std::vector<capsule::Screen> flipped;
  for (const platform::ScreenInfo& s : screens) flipped.push_back(flip.fromQt(s));
  // The mouse position goes along with the optional caret, both in bottom-left coordinates like
  // the screens.
  const std::optional<size_t> i = capsule::screenFor(flipped, caret, flip.fromQt(QPointF(workspace.mouseLocation())));
  if (!i) return std::nullopt;
  return flipped[*i];
}

}  // namespace

const QFont& capsuleTextFont() {
  static const QFont f = pixelFont(14);
  return f;
}

// Keeps the end of the text behind an ellipsis. Suppose the ellipsis and three characters of
// "abcdef" fit: lo = 1 and hi = 5 give mid 3, "…def" fits and hi becomes 3; then mid 2 gives
// "…cdef", too wide, so lo becomes 3 and the result is "…def". A single character is returned as
// it is, even if too wide.
QString tailFitting(const QString& text, double width) {
  if (text.isEmpty() || textMetrics().horizontalAdvance(text) <= width) return text;
  const std::vector<qsizetype> starts = characterStarts(text);
  if (starts.size() < 2) return text;
  // Shorter tails are never wider: find the first start whose tail fits.
  size_t lo = 1;
  size_t hi = starts.size() - 1;  // the last character, shown even when it does not fit
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (textMetrics().horizontalAdvance(kEllipsis + text.mid(starts[mid])) <= width) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return kEllipsis + text.mid(starts[lo]);
}

// The mirror image of `tailFitting`: keeps the beginning and puts the ellipsis at the end.
QString headFitting(const QString& text, double width) {
  if (text.isEmpty() || textMetrics().horizontalAdvance(text) <= width) return text;
  const std::vector<qsizetype> starts = characterStarts(text);
  if (starts.size() < 2) return text;
  // The head of n characters ends at starts[n]; find the longest that fits.
  size_t lo = 1;  // the first character, shown even when it does not fit
  // At least the last character is dropped, as the whole text has just proved too wide.
  size_t hi = starts.size() - 1;
  while (lo < hi) {
    // Rounds up because `lo = mid` keeps the middle. With lo = 4 and hi = 5, rounding down would
    // give mid 4 again and the loop would not end.
    const size_t mid = (lo + hi + 1) / 2;
    if (textMetrics().horizontalAdvance(text.left(starts[mid]) + kEllipsis) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  QString head = text.left(starts[lo]);
  while (head.size() > 1 && head.back().isSpace()) head.chop(1);
  return head + kEllipsis;
}

// --- the view ---

CapsuleView::CapsuleView(platform::Scheduler& scheduler, QWidget* parent) : QWidget(parent), scheduler_(scheduler) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

// The repeating job calls into this object, so it must be cancelled first. The scheduler therefore
// has to outlive the view.
CapsuleView::~CapsuleView() { stopTimer(); }

// Several changes in a row cost one layout: the flag stays set until the layout runs, and further
// calls return at once. Qt's event queue owns the posted event.
void CapsuleView::setNeedsLayout() {
  if (needsLayout_) return;
  needsLayout_ = true;
  QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

// Lets painting and shaping force a layout that is still pending. The posted event then finds the
// flag cleared and does nothing.
void CapsuleView::layoutIfNeeded() {
  if (needsLayout_) layoutContent();
}

bool CapsuleView::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) layoutIfNeeded();
  return QWidget::event(e);
}

void CapsuleView::resizeEvent(QResizeEvent*) { setNeedsLayout(); }

void CapsuleView::layoutContent() {
  needsLayout_ = false;
  const double w = width();
  const double cw = textMetrics().horizontalAdvance(QLatin1Char('_'));
  const double avail = capsule::availableTextWidth(w, cw);
  // A message goes before a redacted line, and that before the partial text. What counts is
  // whether the optional is set, so an empty message still hides the others. Whoever wants the
  // partial text seen must reset both.
  const QString text = message ? *message : redacted ? *redacted : partial;
  std::optional<double> fitted;
  // Words being dictated matter at their end, a message or a status line
  // at its beginning.
  if (text.isEmpty()) {
    label_.clear();
  } else if (message || redacted) {
    label_ = headFitting(text, avail);
  } else {
    label_ = tailFitting(text, avail);
  }
  // Rounded up with 2 to spare so that fractional glyph widths are not clipped: 50.3 becomes 53.
  // Without text `fitted` stays unset.
  if (!text.isEmpty()) fitted = std::ceil(textMetrics().horizontalAdvance(label_)) + 2;
  layout_ = capsule::contentLayout(w, cw, fitted);
  if (debugOn()) {
    systemLog(QStringLiteral("[ov2] full=%1字 fitted=%2字 avail=%3 label=%4")
                  .arg(characterCount(text))
                  .arg(characterCount(label_))
                  .arg(avail)
                  .arg(firstCharacters(label_, 14)));
  }
  // Comes after the new layout because the repaint area of the bars is computed from it.
  updateBars();
  if (debugOn()) {
    systemLog(QStringLiteral("[ov] bars=%1 levels=%2 bounds=%3 capsule=%4 hint=%5 text='%6' textFrame=%7 dots=%8")
                  .arg(heights(bars_), QString::number(level), printed(QSizeF(size())),
                       printed(printable(layout_.capsule)), printed(printable(layout_.hint)), label_,
                       printed(printable(layout_.text)), printed(printable(layout_.caret))));
  }
  update();
}

// An empty icon name falls back to "sparkles". A name the symbol set does not know leaves the
// symbol empty, and `paintEvent` then draws no icon.
void CapsuleView::setBadge(const QString& icon, const QString& name) {
  const QString symbol = icon.isEmpty() ? QStringLiteral("sparkles") : icon;
  badgeSymbol_ = platform::hasSymbol(symbol) ? symbol : QString();
  badgeName_ = name;
  setAccessibleDescription(name);
  setNeedsLayout();
}

// May be called on every show: a running timer is kept. Zero in `timer_` means that none runs.
void CapsuleView::startTimer() {
  if (timer_) return;
  timer_ = scheduler_.every(1.0 / 30, this, [this] { step(); });
}

void CapsuleView::stopTimer() {
  if (!timer_) return;
  scheduler_.cancel(timer_);
  timer_ = 0;
}

void CapsuleView::step() {
  // The bars' time advances by a fixed step per call, so late ticks slow the movement instead of
  // making it jump. The blink below follows the scheduler's clock.
  tick_ += 1.0 / 30;
  const double now = scheduler_.now();
  // The caret flips on the first tick more than half a second after the last flip.
  if (now - lastBlinkAt_ > 0.5) {
    lastBlinkAt_ = now;
    blinkOn_ = !blinkOn_;
  }
  updateBars();
  updateCaret();
}

void CapsuleView::updateBars() {
  const std::array<capsule::Bar, capsule::kBarCount> bars = capsule::barsFor(moving(), level, tick_);
  // At 30 steps a second this logs about twice a second.
  if (debugOn() && static_cast<long>(std::floor(tick_ * 30)) % 15 == 0) {
    systemLog(QStringLiteral("[ov3] level=%1 bars=%2").arg(QString::number(level), heights(bars)));
  }
  if (bars == bars_) return;
  bars_ = bars;
  // Only the bars' strip changes.
  const double right = layout_.barX.back() + 3.5;
  update(inCapsule({0, 0, right + 1, 40}).toAlignedRect());
}

// Compares with what was last requested for drawing and repaints just the caret's box on a change.
// `paintEvent` reads `caretVisible_`, so the caret appears or goes with the next tick, not at the
// moment the phase changes.
void CapsuleView::updateCaret() {
  const bool visible = moving();
  if (visible == caretVisible_ && blinkOn_ == caretDrawnOn_) return;
  caretVisible_ = visible;
  caretDrawnOn_ = blinkOn_;
  update(inCapsule(layout_.caret).toAlignedRect());
}

void CapsuleView::setShaped(bool shaped) {
  if (shaped_ == shaped) return;
  shaped_ = shaped;
  update();
}

// The window's outline when there is no compositor: the rounded capsule joined with the letters of
// the hint. It reads the layout, so a pending one is done first.
QRegion CapsuleView::shapeRegion() {
  layoutIfNeeded();
  QPainterPath capsule;
  capsule.addRoundedRect(inView(layout_.capsule), 20, 20);
  QRegion region(capsule.toFillPolygon().toPolygon());
  const QRect box = inView(layout_.hint).toAlignedRect();
  if (box.isEmpty() || hint.isEmpty()) return region;
  // The hint is drawn into a transparent image of its own box, using the font and alignment of
  // `paintEvent`, so both put the letters in the same place.
  QImage letters(box.size(), QImage::Format_ARGB32_Premultiplied);
  letters.fill(Qt::transparent);
  {
    QPainter p(&letters);
    p.setFont(hintFont(true));
    p.setPen(kHintColour);
    p.drawText(QRectF(QPointF(0, 0), QSizeF(box.size())), Qt::AlignCenter, hint);
  }
  // The threshold makes each pixel belong to the mask or not, without dithering. The region starts
  // at the image's corner and is then moved to the hint's place in the view.
  const QRegion glyphs(QBitmap::fromImage(letters.createAlphaMask(Qt::ThresholdAlphaDither)));
  return region | glyphs.translated(box.topLeft());
}

// Turns a rectangle with y upwards into widget coordinates. In a view 64 high, one at y 24 and 40
// high has its top edge at 64 - 64 = 0.
QRectF CapsuleView::inView(const Rect& r) const { return {r.x, height() - r.maxY(), r.width, r.height}; }

// The same for parts given relative to the capsule's bottom left corner. In a capsule 40 high, a
// part at y 10 and 20 high starts 40 - 30 = 10 below the top.
QRectF CapsuleView::inCapsule(const Rect& r) const {
  const QRectF capsule = inView(layout_.capsule);
  return {capsule.x() + r.x, capsule.y() + layout_.capsule.height - r.maxY(), r.width, r.height};
}

void CapsuleView::paintEvent(QPaintEvent*) {
  // A paint can arrive before the posted layout event, and drawing would then use an old label and
  // old boxes.
  layoutIfNeeded();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF capsule = inView(layout_.capsule);
  QPainterPath shape;
  shape.addRoundedRect(capsule, 20, 20);
  p.fillPath(shape, kCapsuleFill);

  p.setPen(Qt::NoPen);
  for (size_t i = 0; i < bars_.size(); ++i) {
    const double h = bars_[i].height;
    QColor c = kBarColour;
    c.setAlphaF(static_cast<float>(bars_[i].opacity));
    p.setBrush(c);
    // Centres the bar in the 40 high strip: a bar of height 20 sits at 10. The radius is half the
    // width, which makes the ends round.
    p.drawRoundedRect(inCapsule({layout_.barX[i], (40 - h) / 2, 3.5, h}), 1.75, 1.75);
  }

  if (!badgeSymbol_.isEmpty()) {
    const QRectF box = inCapsule(layout_.icon);
    platform::paintSymbol(p, badgeSymbol_, box.adjusted(1.5, 1.5, -1.5, -1.5), kIconColour);
  }

  p.setPen(Qt::white);
  p.setFont(capsuleTextFont());
  p.drawText(inCapsule(layout_.text), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label_);

  if (caretVisible_) {
    QColor c(255, 255, 255);
    c.setAlphaF(static_cast<float>(0.9 * caretAlpha()));
    p.setPen(c);
    p.setFont(caretFont());
    // The caret's box is sized from the 14 px text font but the glyph is 15 px and bolder, so
    // clipping to the box could cut it.
    p.drawText(inCapsule(layout_.caret), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, QStringLiteral("_"));
  }

  // The border lies inside the capsule's bounds.
  p.setPen(QPen(kCapsuleBorder, 0.5));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(capsule.adjusted(0.25, 0.25, -0.25, -0.25), 19.75, 19.75);

  if (hint.isEmpty()) return;
  p.setPen(kHintColour);
  // With a mask the letters must be the solid ones from `shapeRegion`; otherwise the smooth ones
  // are used.
  p.setFont(hintFont(shaped_));
  p.drawText(inView(layout_.hint), Qt::AlignCenter, hint);
}

// --- the window ---

class CapsuleController::CapsuleWindow final : public QWidget {
 public:
  explicit CapsuleWindow(platform::Panels& panels)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                             Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint |
                             // Window managers put a full-screen window above
                             // every "above" window: only a window they do not
                             // manage stays above it, and is never given the
                             // focus or a taskbar entry.
                             Qt::BypassWindowManagerHint),
        panels_(panels) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Dorv"));
  }

  // Set by `ensureView` after construction, so resizing and shaping have to cope with null. The
  // view is a child of this window and is destroyed with it.
  CapsuleView* view = nullptr;

  // Asked each time the window comes on screen: a compositor may have
  // started or ended meanwhile.
  void refreshShape() {
    // Without a compositor the translucent background is not blended with the desktop, so the
    // window is cut to its visible parts.
    shaped_ = !panels_.compositing();
    applyShape();
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The view takes its new size first, because the shape is computed from the view's layout.
    if (view) view->setGeometry(rect());
    applyShape();
  }

 private:
  void applyShape() {
    if (!view) return;
    // Told before the region is taken, so that the next paint uses the letters the mask was made
    // from.
    view->setShaped(shaped_);
    if (shaped_) {
      setMask(view->shapeRegion());
    } else {
      clearMask();
    }
  }

  platform::Panels& panels_;
  bool shaped_ = false;
};

// --- the controller ---

CapsuleController::CapsuleController(platform::Desktop& desktop, QObject* parent)
    : QObject(parent), desktop_(desktop) {}

// The pending hide calls into this object and is cancelled first. The animation has no parent and
// works on the panel, so it is deleted before it; the view goes with the panel.
CapsuleController::~CapsuleController() {
  desktop_.scheduler->cancel(hideWork_);
  delete animation_;
  delete panel_;
}

// Null until the capsule is first shown, as is `growth()`.
QWidget* CapsuleController::panel() const { return panel_; }

QAbstractAnimation* CapsuleController::growth() const { return animation_; }

// Recording and working phases bring the capsule up; otherwise it hides after a short delay. The
// previous phase decides whether a recording is new, in which case the old text, position and
// width are dropped.
void CapsuleController::setPhase(Phase phase) {
  const Phase previous = currentPhase_;
  currentPhase_ = phase;
  const bool recording = isRecording(phase);
  // A new recording starts on an empty line: nothing of the last one's text
  // or message shows in front of it.
  if (recording && !isRecording(previous) && view_) {
    view_->partial.clear();
    view_->redacted.reset();
    view_->message.reset();
  }
  // A message keeps its own time through the phases that follow it.
  if (!messageOn()) {
    desktop_.scheduler->cancel(hideWork_);
    hideWork_ = 0;
  }
  if (profileProvider) {
    const Badge badge = profileProvider();
    if (view_) view_->setBadge(badge.icon, badge.name);
  }
  if (recording) {
    if (previous == Phase::Idle) {
      lockedOrigin_.reset();
      width_ = capsule::kMinWidth;
      applyLook(phase);
      // Forced because `width_` already holds the minimum: the difference is 0 and `resize` would
      // return without touching the frame.
      resize(capsule::kMinWidth, true);
    }
    applyLook(phase);
    show();
  } else if (isWorking(phase)) {
    applyLook(phase);
    if (view_) view_->level = 0;
    show();
  } else {
    applyLook(phase);
    if (view_) view_->level = 0;
    if (!messageOn()) {
      hideWork_ = desktop_.scheduler->after(0.6, this, [this] {
        hideWork_ = 0;
        // Checked again when the time is up: the capsule stays if the view shows another phase or
        // a message by then.
        if (view_ && view_->phase == Phase::Idle && !view_->message) hide();
      });
    }
  }
}

// While a message is set this does nothing, so phase changes cannot alter how it looks.
// `messageExpired` applies the current phase afterwards. Outside a recording the hint is empty.
void CapsuleController::applyLook(Phase phase) {
  if (!view_ || view_->message) return;
  view_->phase = phase;
  const QString hint = isRecording(phase) ? (startedByKey_ ? kKeyHint : kClickHint) : QString();
  if (view_->hint != hint) {
    view_->hint = hint;
    // Without a compositor the window's shape holds the hint's letters.
    if (panel_ && panel_->isVisible()) panel_->refreshShape();
  }
  view_->setNeedsLayout();
}

// Empty text is ignored, so the last words stay visible. Without a view the text is dropped, but
// `grow` still updates the width with which the window will be created.
void CapsuleController::showPartial(const QString& text) {
  if (text.isEmpty()) return;
  if (view_) {
    view_->partial = text;
    // A redacted line goes before the partial text in the layout and would hide it.
    view_->redacted.reset();
    applyLook(currentPhase_);
    view_->setNeedsLayout();
  }
  grow(text);
}

void CapsuleController::showResult(const QString& text) {
  if (view_) {
    // The processing look removes the recording hint. Empty text is accepted here, unlike in
    // `showPartial`, and clears the line.
    applyLook(Phase::Processing);
    view_->partial = text;
    view_->redacted.reset();
    view_->setNeedsLayout();
  }
  grow(text);
}

void CapsuleController::showRedactedResult(int chars) {
  if (view_) {
    // The spoken words are removed from the view as well, so that they cannot reappear once the
    // redacted line is reset.
    view_->partial.clear();
    view_->redacted = QStringLiteral("已上屏 %1 字 · 隐私模式不显示内容").arg(chars);
    applyLook(Phase::Processing);
    view_->setNeedsLayout();
  }
  // Measured with three digits in place of the count, so the width does not depend on the number:
  // 7 and 123 characters ask for the same capsule.
  grow(QStringLiteral("已上屏 000 字 · 隐私模式不显示内容"));
}

void CapsuleController::showRedactedPartial() {
  if (!view_) return;
  const QString text = QStringLiteral("识别中…（隐私模式）");
  view_->redacted = text;
  view_->setNeedsLayout();
  // Wide enough for the whole line, as for a plain partial text.
  grow(text);
}

void CapsuleController::showError(const QString& message) {
  // An error may be the first thing shown, so the window is created here; `panel_` and `view_` are
  // set from this point on.
  ensureView();
  view_->message = message;
  if (!view_->hint.isEmpty()) {
    view_->hint.clear();
    if (panel_->isVisible()) panel_->refreshShape();
  }
  view_->setNeedsLayout();
  // Done before showing: a hidden panel takes its new width at once, and `show` then places it
  // with that width.
  grow(message);
  show();
  // Its own 3 s: a hide already pending (after idle, or for an earlier
  // message) gives way.
  desktop_.scheduler->cancel(hideWork_);
  hideWork_ = desktop_.scheduler->after(3.0, this, [this] {
    hideWork_ = 0;
    messageExpired();
  });
}

void CapsuleController::messageExpired() {
  if (!view_) return;
  // Reset first, because `applyLook` returns early while a message is set.
  view_->message.reset();
  view_->setNeedsLayout();
  const Phase p = currentPhase_;
  if (p != Phase::Idle) {
    // The core still works: the capsule goes back to what this phase shows.
    applyLook(p);
    return;
  }
  applyLook(Phase::Idle);
  // Idle hides at once: the message has already had its 3 s, so the 0.6 s delay of `setPhase` is
  // not added.
  hide();
}

// Creates panel, view and animation together, once. The other methods rely on this: where `panel_`
// is set, `view_` and `animation_` are too.
void CapsuleController::ensureView() {
  if (panel_) return;
  panel_ = new CapsuleWindow(*desktop_.panels);
  view_ = new CapsuleView(*desktop_.scheduler, panel_);
  panel_->view = view_;
  // The phase that brought the capsule up, which the view was not there
  // to take: the first recording shows moving bars and the caret too.
  if (currentPhase_ != Phase::Idle) {
    applyLook(currentPhase_);
  }
  // The width may have grown before the window existed. The origin is provisional until `place`
  // runs.
  frame_ = {0, 0, width_, capsule::kHeight};
  const QRect geometry = Flip::forScreens(desktop_.workspace->screens()).toQt(frame_);
  panel_->setGeometry(geometry);
  // Set directly, since a hidden window gets its resize event only when it is shown.
  view_->setGeometry(0, 0, geometry.width(), geometry.height());
  animation_ = new QPropertyAnimation(panel_, "geometry");
  animation_->setDuration(160);
  // Ease-out: the curve (0, 0), (0.58, 1), (1, 1).
  QEasingCurve easeOut(QEasingCurve::BezierSpline);
  easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
  animation_->setEasingCurve(easeOut);
  desktop_.panels->prepare(panel_);
}

void CapsuleController::show() {
  ensureView();
  // A capsule already on screen keeps its place. When it appears, it is placed and shaped before
  // it becomes visible, so it does not show up in the wrong spot or with an old outline.
  if (!panel_->isVisible()) {
    place();
    panel_->refreshShape();
    panel_->show();
    panel_->raise();
  }
  view_->startTimer();
}

void CapsuleController::hide() {
  if (view_) view_->stopTimer();
  if (panel_) {
    // A growth still running is ended at its target, so that it does not go on moving a hidden
    // window.
    if (animation_->state() == QAbstractAnimation::Running) setFrame(frame_, false);
    panel_->hide();
  }
  // The next show looks for the caret again.
  lockedOrigin_.reset();
}

bool CapsuleController::isVisible() const { return panel_ && panel_->isVisible() && panel_->windowOpacity() > 0; }

double CapsuleController::estimatedWidth(const QString& text) const {
  return capsule::estimatedWidth(textMetrics().horizontalAdvance(text));
}

// Takes the width from two steps, the estimate for the text and then the width needed to show it;
// an empty result keeps the current value. Both are settled before the single resize, so the
// window moves once.
void CapsuleController::grow(const QString& text) {
  double width = width_;
  if (std::optional<double> w = capsule::grownWidth(width_, estimatedWidth(text), maxWidth)) width = *w;
  const double needed =
      capsule::widthForText(textMetrics().horizontalAdvance(text), textMetrics().horizontalAdvance(QLatin1Char('_')));
  if (std::optional<double> w = capsule::widthToShow(width, needed, maxWidth)) width = *w;
  if (width != width_) resize(width, false);
}

void CapsuleController::resize(double width, bool force) {
  // Differences of up to half a pixel are ignored, as they would restart the animation for nothing
  // visible.
  if (std::abs(width - width_) <= 0.5 && !force) return;
  width_ = width;
  if (!panel_) return;
  // Half the change goes to each side: the centre stays.
  const double old = frame_.width;
  // For example, growing from 200 to 300 at x = 100 moves x to 50.
  Point origin{capsule::centredX(frame_.x, old, width), frame_.y};
  // The locked origin has to move along with the width, or the next placement would put the wider
  // capsule off centre.
  if (!force && lockedOrigin_) {
    origin = {capsule::centredX(lockedOrigin_->x, old, width), lockedOrigin_->y};
    lockedOrigin_ = origin;
  }
  const Rect target{origin.x, origin.y, width, capsule::kHeight};
  // A hidden panel is resized without animation, and the view is sized and laid out here because
  // its resize event would come later. A visible one grows step by step, and each step asks the
  // view for a new layout.
  if (force || !panel_->isVisible()) {
    setFrame(target, false);
    view_->setGeometry(0, 0, static_cast<int>(std::lround(width)), static_cast<int>(capsule::kHeight));
    view_->layoutContent();
  } else {
    view_->setNeedsLayout();
    setFrame(target, true);
  }
}

// `frame_` holds the target, not the position halfway through an animation, so a growth that
// starts meanwhile is computed from the final place.
void CapsuleController::setFrame(const Rect& r, bool animated) {
  frame_ = r;
  const QRect geometry = Flip::forScreens(desktop_.workspace->screens()).toQt(r);
  // A running animation would overwrite the geometry set below.
  animation_->stop();
  if (!animated) {
    panel_->setGeometry(geometry);
    return;
  }
  // Starts from where the panel is now, so a growth redirected midway continues without a jump.
  animation_->setStartValue(panel_->geometry());
  animation_->setEndValue(geometry);
  animation_->start();
}

// Keeps the locked origin if there is one. Otherwise the caret selects the screen and the spot,
// and the result is locked. Without a screen the frame stays as it is.
void CapsuleController::place() {
  if (lockedOrigin_) {
    setFrame({lockedOrigin_->x, lockedOrigin_->y, width_, capsule::kHeight}, false);
    return;
  }
  const std::optional<Point> caret = caretScreenPoint(*desktop_.workspace, *desktop_.accessibility);
  const std::optional<capsule::Screen> screen = screenFor(*desktop_.workspace, caret);
  if (!screen) return;
  const Point origin = capsule::placedOrigin(screen->visibleFrame, caret, width_);
  lockedOrigin_ = origin;
  setFrame({origin.x, origin.y, width_, capsule::kHeight}, false);
}

// --- the caret ---

std::optional<Point> caretScreenPoint(platform::Workspace& workspace, platform::Accessibility& accessibility) {
  // Goes from the precise to the coarse: the bounds of the selected range, then the frame of the
  // focused element, then nothing.
  const std::optional<platform::FrontApp> front = workspace.frontmostApplication();
  if (!front) return std::nullopt;
  const std::shared_ptr<platform::AccessibleElement> element = accessibility.focusedElement().element;
  if (!element) return std::nullopt;
  // A field of another application (the bus's last focus while the front
  // window is not accessible) says nothing about where the user types.
  const qint64 pid = element->pid();
  // A pid of 0 or below counts as unknown and does not rule the element out.
  if (front->pid > 0 && pid > 0 && pid != front->pid) return std::nullopt;
  const Flip flip = Flip::forScreens(workspace.screens());
  // An element may report a range but no bounds for it; its frame is then used below.
  if (std::optional<platform::TextRange> range = element->selectedRange()) {
    if (std::optional<QRect> r = element->boundsForRange(*range))
      return capsule::caretOfBounds(flip.fromQt(QRectF(*r)));
  }
  if (std::optional<QRect> f = element->frame()) return capsule::caretOfFrame(flip.fromQt(QRectF(*f)));
  return std::nullopt;
}

// Makes the same choice of screen as `place`, without moving or locking the capsule.
std::optional<capsule::Screen> screenForCaret(platform::Workspace& workspace, platform::Accessibility& accessibility) {
  return screenFor(workspace, caretScreenPoint(workspace, accessibility));
}

}  // namespace dorv
