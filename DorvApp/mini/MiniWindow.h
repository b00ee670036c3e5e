// The mini window: a small card (170 × 230) that offers dictation without
// the hot key: a round talk button, a hint with the state and the hot key,
// today's saved typing time, a close and a settings button. It never takes
// the keyboard focus, or a click on the talk button would take the focus
// away from the application that is to receive the text. The user moves it
// by dragging its background; it sits on every desktop at the normal
// level. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "AppModel.h"
#include "ScreenGeometry.h"
#include "platform/Desktop.h"

class QLabel;

namespace dorv {

namespace mini {

inline constexpr double kWidth = 170;
inline constexpr double kHeight = 230;
inline constexpr double kRadius = 12;

// Where the first show puts the card: 18 from the right and 12 from the top
// of the visible frame (bottom-left points).
geometry::Point firstOrigin(const geometry::Rect& visibleFrame);

// Minutes of typing saved today: 40 per whole thousand characters; 0
// without statistics.
int64_t savedMinutes(const std::optional<StatsInfo>& stats);

}  // namespace mini

// What the card shows besides the model: the dictation phase and the hot
// key's display name.
class MiniWindowState final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Phase phase() const { return phase_; }
  const QString& hotkeyName() const { return hotkeyName_; }
  // Each assignment notifies, also of an equal value.
  void setPhase(Phase phase);
  void setHotkeyName(const QString& name);

  bool isListening() const { return isRecording(phase_); }
  // Processing only: while the last text is inserted a click already
  // starts the next recording.
  bool isBusy() const { return phase_ == Phase::Processing; }
  QString hint() const;

 signals:
  void phaseChanged();
  void hotkeyNameChanged();

 private:
  Phase phase_ = Phase::Idle;
  QString hotkeyName_ = QStringLiteral("F2");
};

// A round button with a symbol; only the circle takes clicks.
class MiniTalkButton final : public QAbstractButton {
 public:
  explicit MiniTalkButton(QWidget* parent = nullptr);
  void setListening(bool listening);
  bool listening() const { return listening_; }
  // The symbol on show: "stop.fill" or "mic.fill".
  QString symbol() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  bool listening_ = false;
};

class MiniWindowView final : public QWidget {
 public:
  MiniWindowView(AppModel& model, MiniWindowState& state, QWidget* parent = nullptr);

  std::function<void()> onToggle;
  std::function<void()> onSettings;
  std::function<void()> onClose;

  MiniTalkButton* talkButton() const { return talk_; }
  QAbstractButton* closeButton() const { return close_; }
  QAbstractButton* settingsButton() const { return settings_; }
  QString hintText() const;
  QString savedText() const;  // "40 分"

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void updatePhase();
  void updateSaved();

  AppModel& model_;
  MiniWindowState& state_;
  MiniTalkButton* talk_ = nullptr;
  QAbstractButton* close_ = nullptr;
  QAbstractButton* settings_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* saved_ = nullptr;
  // Where the pointer grabbed the card, from the card's top left.
  std::optional<QPoint> dragOffset_;
};

class MiniWindowController final : public QObject {
 public:
  MiniWindowController(AppModel& model, platform::Desktop& desktop, QObject* parent = nullptr);
  ~MiniWindowController() override;

  // Makes the card on first use, places it on the first show, brings it up.
  void show();
  bool isVisible() const;

  // Set by the application delegate: start or stop a recording, open the
  // settings window, clear the setting that shows the card at launch.
  std::function<void()> onToggleTalk;
  std::function<void()> onSettings;
  std::function<void()> onClose;

  MiniWindowState& state() { return state_; }
  // None before the first show.
  QWidget* panel() const;
  MiniWindowView* view() const;
  bool positioned() const { return positioned_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  class CardWindow;  // the card's frameless window
  void makePanel();
  // The close button and the window manager's close: hide, then tell.
  void closed();

  AppModel& model_;
  platform::Desktop& desktop_;
  MiniWindowState state_;
  QPointer<CardWindow> panel_;  // a top-level window: deleted with the controller
  bool positioned_ = false;
  bool quitting_ = false;
};

}  // namespace dorv
