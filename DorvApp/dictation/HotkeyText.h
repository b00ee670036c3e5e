// Hot-key specs as text: the written form of a hot key ("CTRL+ALT+SPACE",
// "ALT_R", "F13"), the key tables behind it, the parser, the way back from a
// key number or a recorded key event to a spec and to a label, and the texts
// shown about hot keys. Keys are Dorv's key numbers and held modifiers
// (platform/Keys.h). Tables and functions only: no display, no timers; the
// two name maps are built once, safely from any thread. The live key is
// Hotkey (dictation/Hotkey.h).
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "platform/GlobalHotkeys.h"
#include "platform/Keys.h"

namespace dorv {

using platform::KeyCode;
using platform::Modifier;
using platform::Modifiers;

// What a spec names: a combination (modifier words and a key), one key held
// alone, or nothing valid.
struct ParsedHotkey {
  struct Combination {
    uint32_t keyCode = 0;  // a key number, or any larger number the spec names
    Modifiers modifiers = 0;
    bool operator==(const Combination&) const = default;
  };
  struct SingleKey {
    KeyCode keyCode = KeyCode::A;
    bool isModifier = false;  // one of the nine modifier keys: modifiers-changed events
    bool operator==(const SingleKey&) const = default;
  };
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };

  std::variant<Invalid, Combination, SingleKey> value;

  static ParsedHotkey combination(uint32_t keyCode, Modifiers modifiers) { return {Combination{keyCode, modifiers}}; }
  static ParsedHotkey combination(KeyCode key, Modifiers modifiers) {
    return combination(uint32_t(platform::number(key)), modifiers);
  }
  static ParsedHotkey singleKey(KeyCode keyCode, bool isModifier) { return {SingleKey{keyCode, isModifier}}; }
  static ParsedHotkey invalid() { return {Invalid{}}; }

  bool isInvalid() const { return std::holds_alternative<Invalid>(value); }
  const Combination* asCombination() const { return std::get_if<Combination>(&value); }
  const SingleKey* asSingleKey() const { return std::get_if<SingleKey>(&value); }
  bool operator==(const ParsedHotkey&) const = default;
};

// A push-to-talk key offered as one click (the wizard's probe page, the
// settings' general section): the spec saved, the label on the button.
struct QuickHotkeyChoice {
  const char* spec;
  const char* label;
};

namespace HotkeyText {

struct ModifierWord {
  const char* word;
  Modifiers mask;
};
struct KeyName {
  const char* name;
  KeyCode keyCode;
};

// The modifier words of a combination, 7 rows.
std::span<const ModifierWord> modifierWords();
// Names of a lone modifier key, 29 rows, searched in this order.
std::span<const KeyName> singleModifierKeys();
// The nine modifier keys: left and right Alt, Super, Shift, Control, and
// Fn.
std::span<const KeyCode> modifierKeyCodes();
bool isModifierKeyCode(KeyCode keyCode);
// Named keys (47) and letter and digit keys (36), name → key.
const QHash<QString, KeyCode>& namedKeys();
const QHash<QString, KeyCode>& letterKeys();

// The full parser; a spec is valid exactly when this is not invalid.
ParsedHotkey parse(const QString& spec);
// The combination grammar alone: (key code, mask), or nothing for every
// spec that is not a combination with at least one modifier word.
struct Combo {
  uint32_t keyCode = 0;
  Modifiers modifiers = 0;
  bool operator==(const Combo&) const = default;
};
std::optional<Combo> parseCombo(const QString& spec);

// The label shown for a spec ("Ctrl+Alt+Space", "右 Alt", "F13"); an
// invalid spec comes back unchanged.
QString displayName(const QString& spec);
// The table name of a non-modifier key (what a spec says: "SPACE").
std::optional<QString> keyName(KeyCode keyCode);
// The label of a non-modifier key as a PC keyboard prints it ("Space",
// "PageUp", "F13", "A"), for every key that has a table name.
std::optional<QString> keyLabel(KeyCode keyCode);
// The single-key spec and the label of a lone modifier key.
QString modifierKeySpec(KeyCode keyCode);
QString modifierKeyDisplayName(KeyCode keyCode);
// A combination spec from a recorded key event; nothing without one of the
// four modifiers or when the key has no name.
std::optional<QString> comboSpec(KeyCode keyCode, Modifiers modifiers);
// The warning that goes with a successful single-key registration.
std::optional<QString> singleKeyWarning(KeyCode keyCode);
// The message for a refused combination registration.
QString registrationErrorText(platform::HotkeyStatus status);

// Right Alt, Fn, F13, Ctrl+Alt+Space, in this order.
std::span<const QuickHotkeyChoice> quickHotkeyChoices();

}  // namespace HotkeyText
}  // namespace dorv
