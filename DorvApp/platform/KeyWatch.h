// A listen-only watch of the keyboard (on X11 the XInput2 raw key events):
// every key press, release and modifier change, passed on unchanged to the
// focused application. Each watch is its own object; several may run. Events arrive on the main thread.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/Keys.h"

namespace dorv::platform {

struct KeyEvent {
  // The eight modifier keys change the held modifiers instead of pressing.
  enum class Kind : uint8_t { Press, Release, ModifiersChanged };
  using enum Kind;

  Kind kind = Press;
  KeyCode keyCode = KeyCode::A;
  Modifiers modifiers = 0;  // held after the event
  bool autorepeat = false;
  bool operator==(const KeyEvent&) const = default;
};

class KeyWatch {
 public:
  using Sink = std::function<void(const KeyEvent&)>;

  virtual ~KeyWatch() = default;
  // Starts delivering events to `sink`; the reason when the tap cannot be
  // made (no X display, no XInput2).
  virtual std::optional<QString> start(Sink sink) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // False for a key this desktop never reports (Fn on X11), so that a tap
  // watching it can say so instead of waiting forever.
  virtual bool seesKey(KeyCode key) const {
    (void)key;
    return true;
  }
  // Whether `key` is held down right now, asked of the desktop while the
  // tap runs: a tap started while its key is held must still report the
  // release. None when the desktop cannot tell.
  virtual std::optional<bool> keyIsDown(KeyCode key) const {
    (void)key;
    return std::nullopt;
  }
};

}  // namespace dorv::platform
