// The status capsule: a small floating window under the text caret of the
// focused application that shows the dictation phase, a level meter, the
// partial or final text and short messages. `CapsuleController` owns the
// window and shows, hides, grows and places it; `CapsuleView` draws
// it. The window never takes the keyboard focus and lets clicks through,
// or a paste would land in the wrong window. Main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "CoreEvent.h"
#include "capsule/CapsuleGeometry.h"
#include "platform/Desktop.h"

class QPropertyAnimation;
class QAbstractAnimation;

namespace dorv {

// The active polish profile on the capsule: a symbol name and the
// profile's name.
struct Badge {
  QString icon;
  QString name;
  bool operator==(const Badge&) const = default;
};

// The font of the capsule's text and of the width estimates: the system
// family at 14 px.
const QFont& capsuleTextFont();

// `text` when it is at most `width` wide in the 14 px font; else "…" and
// its longest tail (whole characters dropped from the front) that fit
// together, and at least the last character.
QString tailFitting(const QString& text, double width);
// The same from the other end: the longest head and "…", at least the
// first character.
QString headFitting(const QString& text, double width);

class CapsuleView final : public QWidget {
 public:
  explicit CapsuleView(platform::Scheduler& scheduler, QWidget* parent = nullptr);
  ~CapsuleView() override;

  // Set by the controller; `level` also by the event routing for every
  // meter event (it shows at the next timer step).
  Phase phase = Phase::Idle;
  float level = 0;                  // microphone RMS, linear 0…1
  QString partial;                  // the plain text
  std::optional<QString> redacted;  // the privacy-mode text, shown instead of `partial`
  std::optional<QString> message;   // a message, shown instead of both while it lasts (the error look)
  QString hint;                     // the line under the capsule; empty: none

  // A recording on show without a message: the bars move and the caret
  // blinks.
  bool moving() const { return !message && isRecording(phase); }

  // Layout happens once for any number of requests, before the next paint,
  // or at once through layoutIfNeeded().
  void setNeedsLayout();
  void layoutIfNeeded();
  // Places the text, caret and bars for the current width and texts.
  void layoutContent();

  // The symbol `icon` ("sparkles" when empty) described as `name`; a
  // symbol that is not drawn leaves no image.
  void setBadge(const QString& icon, const QString& name);

  // The 30 Hz step that moves the bars and blinks the caret; starting a
  // running timer changes nothing.
  void startTimer();
  void stopTimer();
  bool timerRunning() const { return timer_ != 0; }
  void updateBars();
  void updateCaret();

  // Without a compositor the window is cut to the capsule and the hint's
  // letters (shapeRegion()); the letters are then drawn solid and without
  // smoothing, so that no pixel inside the shape is half transparent.
  void setShaped(bool shaped);
  QRegion shapeRegion();

  // What is on show, in the bottom-left convention of the capsule.
  const capsule::ContentLayout& frames() const { return layout_; }
  const QString& labelText() const { return label_; }
  const std::array<capsule::Bar, capsule::kBarCount>& bars() const { return bars_; }
  bool caretVisible() const { return caretVisible_; }
  double caretAlpha() const { return blinkOn_ ? 1.0 : 0.25; }
  const QString& badgeSymbol() const { return badgeSymbol_; }  // empty: no image
  const QString& badgeName() const { return badgeName_; }
  double tick() const { return tick_; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void step();
  QRectF inView(const capsule::Rect& r) const;
  QRectF inCapsule(const capsule::Rect& r) const;

  platform::Scheduler& scheduler_;
  platform::Scheduler::TimerId timer_ = 0;
  double tick_ = 0;
  bool blinkOn_ = true;
  double lastBlinkAt_ = 0;
  bool needsLayout_ = true;
  bool shaped_ = false;
  bool caretVisible_ = false;
  bool caretDrawnOn_ = true;  // the blink state the caret was last drawn in
  capsule::ContentLayout layout_;
  QString label_;
  std::array<capsule::Bar, capsule::kBarCount> bars_{};
  QString badgeSymbol_;
  QString badgeName_;
};

class CapsuleController final : public QObject {
 public:
  using ProfileProvider = std::function<Badge()>;

  explicit CapsuleController(platform::Desktop& desktop, QObject* parent = nullptr);
  ~CapsuleController() override;

  // Follows the core's dictation phase.
  void setPhase(Phase phase);
  void showPartial(const QString& text);
  // The final text; neither shows nor hides the capsule.
  void showResult(const QString& text);
  // Privacy mode: only the number of characters of the result.
  void showRedactedResult(int chars);
  void showRedactedPartial();
  // A message for 3 s, whatever the phases and texts meanwhile; a new
  // recording ends it.
  void showError(const QString& message);
  // How the recordings from now on end: by letting go of the held hot key
  // (the default), or by another click (the mini window's button). The hint
  // under a recording says which.
  void setStartedByKey(bool byKey) { startedByKey_ = byKey; }
  void show();
  void hide();
  bool isVisible() const;

  void resize(double width, bool force);
  double estimatedWidth(const QString& text) const;

  // The badge of the active polish profile, asked at every phase change.
  ProfileProvider profileProvider;
  double maxWidth = capsule::kMaxWidth;

  // Made by the first show() and kept.
  QWidget* panel() const;
  CapsuleView* view() const { return view_; }
  Phase currentPhase() const { return currentPhase_; }
  double width() const { return width_; }
  std::optional<capsule::Point> lockedOrigin() const { return lockedOrigin_; }
  // The window's frame, or where a growth animation running now ends.
  capsule::Rect frame() const { return frame_; }
  // The growth animation (for screenshots in the middle of one).
  QAbstractAnimation* growth() const;

 private:
  class CapsuleWindow;  // the frameless window on top that never takes the focus
  void ensureView();
  // The view's phase and hint for a phase, unless a message is on show.
  void applyLook(Phase phase);
  bool messageOn() const { return view_ && view_->message; }
  void messageExpired();
  void place();
  void setFrame(const capsule::Rect& r, bool animated);
  void grow(const QString& text);

  platform::Desktop& desktop_;
  CapsuleWindow* panel_ = nullptr;  // a top-level window: deleted with the controller
  CapsuleView* view_ = nullptr;
  QPropertyAnimation* animation_ = nullptr;
  platform::Scheduler::TimerId hideWork_ = 0;
  double width_ = capsule::kStartWidth;
  Phase currentPhase_ = Phase::Idle;
  bool startedByKey_ = true;
  std::optional<capsule::Point> lockedOrigin_;
  capsule::Rect frame_;
};

// The caret of the front application's focused element in the bottom-left
// convention: the right end of its selection (the caret when nothing is
// selected) at the bottom edge, else the middle of the element's bottom
// edge; none without a front application or a readable element.
std::optional<capsule::Point> caretScreenPoint(platform::Workspace& workspace, platform::Accessibility& accessibility);
// The screen holding the caret, else the one under the mouse, else the
// primary screen; none without screens.
std::optional<capsule::Screen> screenForCaret(platform::Workspace& workspace, platform::Accessibility& accessibility);

}  // namespace dorv
