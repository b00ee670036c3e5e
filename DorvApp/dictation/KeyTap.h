// One physical key watched system-wide through a listen-only keyboard tap:
// each press and each release reported once, the events themselves passed on
// untouched (a letter watched this way still types). Serves the single-key
// push-to-talk mode and the Esc key that cancels a recording. Main thread
// only; the closures run there too.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/KeyWatch.h"

namespace dorv {

class KeyTap {
 public:
  using NewTap = std::function<std::unique_ptr<platform::KeyWatch>()>;

  KeyTap(NewTap newTap, platform::KeyCode keyCode, bool isModifier);
  ~KeyTap();
  KeyTap(const KeyTap&) = delete;
  KeyTap& operator=(const KeyTap&) = delete;

  // Changed only while the tap is stopped.
  platform::KeyCode targetKeyCode;
  bool isModifier;
  std::function<void()> onDown;
  std::function<void()> onUp;

  // Nothing on success, else the text to show; the tap is then stopped. A
  // key held at the start is down from then on, without a press reported.
  std::optional<QString> start();
  // No release is reported, even while the key is held.
  void stop();
  bool running() const { return tap_ != nullptr; }
  bool isDown() const { return isDown_; }

  void handle(const platform::KeyEvent& event);

  // Why a tap on `key` would never report anything (Fn on X11).
  static QString unseenKeyText(platform::KeyCode key);
  // The same, asked of a tap made by `newTap` without starting it; nothing
  // when the desktop sees the key (or has no tap to ask).
  static std::optional<QString> refusal(const NewTap& newTap, platform::KeyCode key);
  void setDown(bool value);

 private:
  void handleKey(const platform::KeyEvent& event);

  NewTap newTap_;
  bool handling_ = false;
  std::unique_ptr<platform::KeyWatch> tap_;
  bool isDown_ = false;
};

}  // namespace dorv
