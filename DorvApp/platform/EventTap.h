// A listen-only view of the keyboard (the stand-in for a Core Graphics event
// tap): every key press, release and modifier change, passed on unchanged to
// the focused application. Each tap is its own object; several may run.
// Events arrive on the main thread.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace dorv::platform {

struct KeyEvent {
  static constexpr int kKeyDown = 10;
  static constexpr int kKeyUp = 11;
  static constexpr int kFlagsChanged = 12;
  // Modifier flags in the macOS flag word.
  static constexpr uint64_t kShift = 0x20000;
  static constexpr uint64_t kControl = 0x40000;
  static constexpr uint64_t kOption = 0x80000;
  static constexpr uint64_t kCommand = 0x100000;

  // The flag a modifier key sets while held (the flags do not tell left from
  // right); 0 for every other key, fn included.
  static constexpr uint64_t modifierFlag(int keyCode) {
    switch (keyCode) {
      case 56:
      case 60:
        return kShift;
      case 58:
      case 61:
        return kOption;
      case 59:
      case 62:
        return kControl;
      case 54:
      case 55:
        return kCommand;
      default:
        return 0;
    }
  }

  int type = kKeyDown;
  int keyCode = 0;     // macOS virtual key code
  uint64_t flags = 0;  // modifier flags after the event
  bool autorepeat = false;
  bool operator==(const KeyEvent&) const = default;
};

class EventTap {
 public:
  using Sink = std::function<void(const KeyEvent&)>;

  virtual ~EventTap() = default;
  // Starts delivering events to `sink`; the error text when the tap cannot
  // be made (no X input extension, no permission).
  virtual std::optional<QString> start(Sink sink) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // False for a key this desktop never reports (fn on X11), so that a tap
  // watching it can say so instead of waiting forever.
  virtual bool seesKey(int keyCode) const {
    (void)keyCode;
    return true;
  }
};

}  // namespace dorv::platform
