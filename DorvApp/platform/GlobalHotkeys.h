// System-wide key combinations: each is registered under its owner and an
// id, and every press and release goes to the handlers in
// turn until one takes it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Keys.h"

namespace dorv::platform {

// Who registered a combination: handlers pass on the others' presses.
enum class HotkeyOwner : uint8_t { pushToTalk, profileSlots };

struct HotkeyId {
  HotkeyOwner owner = HotkeyOwner::pushToTalk;
  uint32_t id = 0;
  bool operator==(const HotkeyId&) const = default;
};

// What a registration gives. Any other value is the X protocol error code
// (1 to 255) of a grab the server refused for another reason.
enum class HotkeyStatus : int {
  Ok = 0,
  Taken = -1,      // another client holds the combination
  NoKeyCode = -2,  // the key has no keycode in this keymap
  NoDisplay = -3,  // no X display to register with
};

class GlobalHotkeys {
 public:
  // True when the handler took the event; false passes it on.
  using Handler = std::function<bool(HotkeyId, bool pressed)>;

  virtual ~GlobalHotkeys() = default;
  // `keyCode` is a key number of Keys.h, or any larger number a spec names
  // (which then has no keycode).
  virtual HotkeyStatus registerHotkey(HotkeyId id, uint32_t keyCode, Modifiers modifiers) = 0;
  virtual void unregisterHotkey(HotkeyId id) = 0;
  // Returns a token for removeHandler; later handlers are asked first.
  virtual int addHandler(Handler handler) = 0;
  virtual void removeHandler(int token) = 0;
};

}  // namespace dorv::platform
