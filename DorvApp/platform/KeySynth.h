// Synthesised keyboard input into the focused application: single keys with
// held modifiers, and typed Unicode text. Paste on this desktop is Ctrl+V.
// Main thread only.
#pragma once

#include <QString>
#include <functional>
#include <optional>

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
  virtual bool keyboardGrabbedElsewhere() = 0;
  // The text of the field the keys go to, read on the main thread; none
  // when it cannot be read.
  using FieldReader = std::function<std::optional<QString>()>;
  // Types the text as key strokes without holding the main thread up;
  // `done` runs once on the main thread after the last key. `readField`
  // (may be empty) lets the typing see the target take the keys.
  virtual void typeText(const QString& text, FieldReader readField, std::function<void(TypeOutcome)> done) = 0;
  // The modifiers whose keys are down now, the user's and synthesised ones.
  virtual Modifiers heldModifiers() = 0;
  // Typing's round trip through the keymap without a key sent: each
  // character of `text` bound in turn to a spare key as typing binds it,
  // read back from the keymap and decoded, the key then given back as it
  // was. The text read back; none when no key can be bound (no display, no
  // spare key).
  virtual std::optional<QString> keymapRoundTrip(const QString& text) = 0;
};

}  // namespace dorv::platform
