// Hot-key specs: the text form of a hot key ("CTRL+ALT+SPACE", "ALT_R",
// "F13"), the key tables behind it, the parser, the way back from a key code
// or a recorded key event to a spec and to a label, and the texts shown about
// hot keys. Key codes are the macOS virtual key codes (Dorv's one key-code
// space; only the X11 layer converts), combination masks the Carbon bits.
// All of it is pure; the two name maps are built once, safely from any thread.
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace dorv {

// What a spec names: a combination (modifier words and a key), one key held
// alone, or nothing valid.
struct ParsedHotkey {
  struct Combination {
    uint32_t keyCode = 0;
    uint32_t modifiers = 0;  // OR of the Carbon masks
    bool operator==(const Combination&) const = default;
  };
  struct SingleKey {
    uint16_t keyCode = 0;
    bool isModifier = false;  // one of the nine modifier key codes: flags-changed events
    bool operator==(const SingleKey&) const = default;
  };
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };

  std::variant<Invalid, Combination, SingleKey> value;

  static ParsedHotkey combination(uint32_t keyCode, uint32_t modifiers) { return {Combination{keyCode, modifiers}}; }
  static ParsedHotkey singleKey(uint16_t keyCode, bool isModifier) { return {SingleKey{keyCode, isModifier}}; }
  static ParsedHotkey invalid() { return {Invalid{}}; }

  bool isInvalid() const { return std::holds_alternative<Invalid>(value); }
  const Combination* asCombination() const { return std::get_if<Combination>(&value); }
  const SingleKey* asSingleKey() const { return std::get_if<SingleKey>(&value); }
  bool operator==(const ParsedHotkey&) const = default;
};

class Hotkey {
 public:
  // Carbon modifier masks of a combination.
  static constexpr uint32_t kControlKey = 0x1000;
  static constexpr uint32_t kOptionKey = 0x0800;
  static constexpr uint32_t kShiftKey = 0x0200;
  static constexpr uint32_t kCmdKey = 0x0100;

  // Modifier flags of a recorded key event (the AppKit flag word).
  static constexpr uint64_t kControlFlag = 0x40000;
  static constexpr uint64_t kOptionFlag = 0x80000;
  static constexpr uint64_t kShiftFlag = 0x20000;
  static constexpr uint64_t kCommandFlag = 0x100000;

  static constexpr uint16_t kSpaceKeyCode = 49;
  static constexpr uint16_t kF13KeyCode = 105;

  struct ModifierWord {
    const char* word;
    uint32_t mask;
  };
  struct KeyName {
    const char* name;
    uint16_t keyCode;
  };

  // The modifier words of a combination, 7 rows.
  static std::span<const ModifierWord> modifierWords();
  // Names of a lone modifier key, 29 rows, searched in this order.
  static std::span<const KeyName> singleModifierKeys();
  // The nine modifier key codes: left and right Option, Command, Shift,
  // Control, and fn.
  static std::span<const uint16_t> modifierKeyCodes();
  static bool isModifierKeyCode(uint16_t keyCode);
  // Named keys (47) and ANSI letter and digit keys (36), name → code.
  static const QHash<QString, uint16_t>& namedKeys();
  static const QHash<QString, uint16_t>& letterKeys();

  // The full parser; a spec is valid exactly when this is not invalid.
  static ParsedHotkey parse(const QString& spec);
  // The combination grammar alone: (key code, mask), or nothing for every
  // spec that is not a combination with at least one modifier word.
  struct Combo {
    uint32_t keyCode = 0;
    uint32_t modifiers = 0;
    bool operator==(const Combo&) const = default;
  };
  static std::optional<Combo> parseCombo(const QString& spec);

  // The label shown for a spec; an invalid spec comes back unchanged.
  static QString displayName(const QString& spec);
  // The table name of a non-modifier key.
  static std::optional<QString> keyName(uint16_t keyCode);
  // The single-key spec and the label of a lone modifier key.
  static QString modifierKeySpec(uint16_t keyCode);
  static QString modifierKeyDisplayName(uint16_t keyCode);
  // A combination spec from a recorded key event; nothing without one of the
  // four modifier flags or when the key has no name.
  static std::optional<QString> comboSpec(uint16_t keyCode, uint64_t modifierFlags);
  // The warning that goes with a successful single-key registration.
  static std::optional<QString> singleKeyWarning(uint16_t keyCode);
  // The message for a refused combination registration.
  static QString registrationErrorText(int32_t status, uint32_t keyCode, uint32_t modifiers);
};

}  // namespace dorv
