// The key recorder of the general tab: a widget behind the form that takes
// the keyboard while the user records a push-to-talk key and hands every
// key press that counts to onKey, in Dorv's key numbers.
//
// While recording, every press goes on: keys, auto-repeats and modifier
// keys (a modifier key's press alone is a complete key); Tab and Shift+Tab
// too, instead of moving the focus. Caps Lock never goes on, releases never
// do. Once a key ended the recording, presses still go on while a key that
// was pressed since 修改 stays down, so that a combination typed modifier
// first ends with the whole combination; once all are up nothing goes on
// until the next recording, and a later Tab, Esc or Return changes nothing.
// Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <set>

#include "platform/KeyWatch.h"

class QKeyEvent;

namespace dorv {

// A key the desktop reports that has no number among Dorv's keys (and so
// no name in any key table).
inline constexpr platform::KeyCode kUnnumberedKey{0xFFFF};

class KeyRecorder final : public QWidget {
 public:
  // Turns one of Qt's key events into Dorv's (none for a key without a
  // number); the desktop's own translation in the application.
  using Translate = std::function<std::optional<platform::KeyEvent>(const QKeyEvent&)>;

  explicit KeyRecorder(Translate translate, QWidget* parent = nullptr);

  // Called with each press that counts.
  std::function<void(const platform::KeyEvent&)> onKey;

  // Recording on, and the keyboard taken.
  void start();
  // Recording off, keys still down forgotten (取消).
  void cancel();
  // Recording off after a key was taken: keys still down keep counting.
  void finish();
  bool recording() const { return recording_; }

  // One key event as the desktop reports it (the path of every Qt key
  // event, after the translation).
  void take(const platform::KeyEvent& event);

 protected:
  bool event(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool taking() const { return recording_ || !held_.empty(); }
  void keyEvent(const QKeyEvent& event);

  Translate translate_;
  bool recording_ = false;
  std::set<platform::KeyCode> held_;  // pressed since the recording began, still down
};

}  // namespace dorv
