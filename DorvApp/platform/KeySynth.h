// Synthesised keyboard input into the focused application (the stand-in for
// posted Core Graphics events): single keys with modifier flags, and typed
// Unicode text. Key codes and flags as in EventTap.h. Main thread only.
#pragma once

#include <QString>
#include <cstdint>

namespace dorv::platform {

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // Whether events can be posted at all.
  virtual bool canPost() = 0;
  // One key transition; false when it could not be posted. A Command flag
  // becomes Control on this desktop (paste is Ctrl+V).
  virtual bool postKey(int keyCode, bool down, uint64_t flags) = 0;
  // Types the text as key strokes; false when not all of it could be typed.
  virtual bool typeText(const QString& text) = 0;
};

}  // namespace dorv::platform
