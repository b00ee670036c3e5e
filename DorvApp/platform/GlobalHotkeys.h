// System-wide key combinations (the stand-in for Carbon hot keys): each is
// registered under a four-character signature and an id, and every press
// and release goes to the handlers in turn until one takes it. Key codes are
// the macOS virtual key codes, modifiers the Carbon mask (control 0x1000,
// option 0x0800, shift 0x0200, command 0x0100). Main thread only.
#pragma once

#include <cstdint>
#include <functional>

namespace dorv::platform {

struct HotkeyId {
  uint32_t signature = 0;  // 'DORV', 'DORS'
  uint32_t id = 0;
  bool operator==(const HotkeyId&) const = default;
};

constexpr uint32_t fourCharCode(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

class GlobalHotkeys {
 public:
  // Status codes of a registration, as the Carbon functions give them.
  static constexpr int kOk = 0;
  static constexpr int kTaken = -9878;    // another client holds the combination
  static constexpr int kNoKeyCode = -50;  // the key has no code in this keymap

  // True when the handler took the event; false passes it on.
  using Handler = std::function<bool(HotkeyId, bool pressed)>;

  virtual ~GlobalHotkeys() = default;
  virtual int registerHotkey(HotkeyId id, uint32_t keyCode, uint32_t carbonModifiers) = 0;
  virtual void unregisterHotkey(HotkeyId id) = 0;
  // Returns a token for removeHandler; later handlers are asked first.
  virtual int addHandler(Handler handler) = 0;
  virtual void removeHandler(int token) = 0;
};

}  // namespace dorv::platform
