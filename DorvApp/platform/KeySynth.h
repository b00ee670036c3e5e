// Synthesised keyboard input into the focused application: single keys with
// held modifiers, and typed Unicode text. Paste on this desktop is Ctrl+V.
// Main thread only.
#pragma once

#include <QString>
#include <functional>

#include "platform/Keys.h"

namespace dorv::platform {

// How far typed text got.
enum class TypeOutcome {
  typed,       // every character was sent
  notStarted,  // nothing was sent: the desktop cannot synthesise keys now
  partial,     // some characters were sent, then a key could not be made
};

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // Whether events can be posted at all.
  virtual bool canPost() = 0;
  // One key transition with `modifiers` held; false when it could not be
  // posted.
  virtual bool postKey(KeyCode key, bool down, Modifiers modifiers) = 0;
  // The same, delivered only to the application with this process id (best
  // effort: its windows may ignore keys that do not come from the keyboard).
  virtual bool postKeyTo(qint64 pid, KeyCode key, bool down, Modifiers modifiers) = 0;
  // Another application has taken the whole keyboard (a password prompt,
  // say): typed keys would go to it, not to the focused field.
  virtual bool secureInputActive() = 0;
  // Types the text as key strokes, a little at a time with the event loop
  // free in between; `done` runs once on the main thread after the last key.
  virtual void typeText(const QString& text, std::function<void(TypeOutcome)> done) = 0;
};

}  // namespace dorv::platform
