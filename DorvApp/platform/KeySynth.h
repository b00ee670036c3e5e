// Synthesised keyboard input into the focused application: single keys with
// held modifiers, and typed Unicode text. Paste on this desktop is Ctrl+V.
// Main thread only.
#pragma once

#include <QString>

#include "platform/Keys.h"

namespace dorv::platform {

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // Whether events can be posted at all.
  virtual bool canPost() = 0;
  // One key transition with `modifiers` held; false when it could not be
  // posted.
  virtual bool postKey(KeyCode key, bool down, Modifiers modifiers) = 0;
  // Types the text as key strokes; false when not all of it could be typed.
  virtual bool typeText(const QString& text) = 0;
};

}  // namespace dorv::platform
