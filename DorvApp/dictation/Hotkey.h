// Hot-key specs: the text form of a hot key ("CTRL+ALT+SPACE", "ALT_R",
// "F13"), the key tables behind it, the parser, the way back from a key
// number or a recorded key event to a spec and to a label, and the texts
// shown about hot keys. Keys are Dorv's key numbers and held modifiers
// (platform/Keys.h). All of that is pure (static); the two name maps are
// built once, safely from any thread.
//
// A Hotkey object is the live push-to-talk key: a combination spec becomes a
// global hot key, a single-key spec a key tap; presses and releases go to
// onDown and onUp. Main thread only.
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "dictation/KeyTap.h"
#include "platform/EventTap.h"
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
// Right Alt, Fn, F13, Ctrl+Alt+Space, in this order.
std::span<const QuickHotkeyChoice> quickHotkeyChoices();

class Hotkey {
 public:
  struct ModifierWord {
    const char* word;
    Modifiers mask;
  };
  struct KeyName {
    const char* name;
    KeyCode keyCode;
  };

  // The modifier words of a combination, 7 rows.
  static std::span<const ModifierWord> modifierWords();
  // Names of a lone modifier key, 29 rows, searched in this order.
  static std::span<const KeyName> singleModifierKeys();
  // The nine modifier keys: left and right Alt, Super, Shift, Control, and
  // Fn.
  static std::span<const KeyCode> modifierKeyCodes();
  static bool isModifierKeyCode(KeyCode keyCode);
  // Named keys (47) and letter and digit keys (36), name → key.
  static const QHash<QString, KeyCode>& namedKeys();
  static const QHash<QString, KeyCode>& letterKeys();

  // The full parser; a spec is valid exactly when this is not invalid.
  static ParsedHotkey parse(const QString& spec);
  // The combination grammar alone: (key code, mask), or nothing for every
  // spec that is not a combination with at least one modifier word.
  struct Combo {
    uint32_t keyCode = 0;
    Modifiers modifiers = 0;
    bool operator==(const Combo&) const = default;
  };
  static std::optional<Combo> parseCombo(const QString& spec);

  // The label shown for a spec ("Ctrl+Alt+Space", "右 Alt", "F13"); an
  // invalid spec comes back unchanged.
  static QString displayName(const QString& spec);
  // The table name of a non-modifier key (what a spec says: "SPACE").
  static std::optional<QString> keyName(KeyCode keyCode);
  // The label of a non-modifier key as a PC keyboard prints it ("Space",
  // "PageUp", "F13", "A"), for every key that has a table name.
  static std::optional<QString> keyLabel(KeyCode keyCode);
  // The single-key spec and the label of a lone modifier key.
  static QString modifierKeySpec(KeyCode keyCode);
  static QString modifierKeyDisplayName(KeyCode keyCode);
  // A combination spec from a recorded key event; nothing without one of the
  // four modifiers or when the key has no name.
  static std::optional<QString> comboSpec(KeyCode keyCode, Modifiers modifiers);
  // The warning that goes with a successful single-key registration.
  static std::optional<QString> singleKeyWarning(KeyCode keyCode);
  // The message for a refused combination registration.
  static QString registrationErrorText(platform::HotkeyStatus status);

  // --- the registering object ---
  enum class Mode { none, combination, singleKey };
  struct Outcome {
    bool ok = false;
    std::optional<QString> message;  // a warning on success, the reason on failure
    bool operator==(const Outcome&) const = default;
  };
  // The main key's identity among the combinations ('DORV', 1).
  static constexpr platform::HotkeyId kHotkeyId{platform::fourCharCode("DORV"), 1};

  Hotkey(platform::GlobalHotkeys& hotkeys, KeyTap::NewTap newTap);
  ~Hotkey();
  Hotkey(const Hotkey&) = delete;
  Hotkey& operator=(const Hotkey&) = delete;

  std::function<void()> onDown;
  std::function<void()> onUp;

  // An invalid spec keeps the previous key; so does a valid one that cannot
  // be registered (the previous key is registered again). The key already
  // registered is left alone: registering it again would lose a press or
  // release under way.
  Outcome registerSpec(const QString& spec);
  // Whether registerSpec(spec) would change anything: nothing registered
  // now, or another key.
  bool needsRegistration(const QString& spec) const;
  // The spec registered now; empty when none is.
  const QString& spec() const { return spec_; }
  void unregister();
  Outcome registerCombination(uint32_t keyCode, Modifiers modifiers);
  // A press or release of a combination; false passes it on to the others
  // (the profile hot keys share the handler chain).
  bool handleCombinationEvent(platform::HotkeyId id, bool pressed);

  Mode mode() const { return mode_; }

 private:
  Outcome registerParsed(const ParsedHotkey& parsed);

  platform::GlobalHotkeys* hotkeys_ = nullptr;
  std::optional<int> handlerToken_;  // the installed handler
  bool registered_ = false;          // the combination is registered with the desktop
  std::unique_ptr<KeyTap> keyTap_;
  Mode mode_ = Mode::none;
  QString spec_;
  ParsedHotkey current_;
};

}  // namespace dorv
