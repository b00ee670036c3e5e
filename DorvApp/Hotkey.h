// Hot-key specs: the text form of a hot key ("CTRL+ALT+SPACE", "ALT_R",
// "F13"), the key tables behind it, the parser, the way back from a key code
// or a recorded key event to a spec and to a label, and the texts shown about
// hot keys. Key codes are the macOS virtual key codes (Dorv's one key-code
// space; only the X11 layer converts), combination masks the Carbon bits.
// All of that is pure (static); the two name maps are built once, safely
// from any thread.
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

#include "KeyTap.h"
#include "platform/EventTap.h"
#include "platform/GlobalHotkeys.h"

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
  static constexpr uint64_t kControlFlag = platform::KeyEvent::kControl;
  static constexpr uint64_t kOptionFlag = platform::KeyEvent::kOption;
  static constexpr uint64_t kShiftFlag = platform::KeyEvent::kShift;
  static constexpr uint64_t kCommandFlag = platform::KeyEvent::kCommand;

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

  // --- the registering object ---
  enum class Mode { none, carbon, singleKey };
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

  // An invalid spec keeps the previous key; a valid one replaces it, and
  // when it cannot be registered no key is left.
  Outcome registerSpec(const QString& spec);
  void unregister();
  Outcome registerCarbon(uint32_t keyCode, uint32_t modifiers);
  // A press or release of a combination; false passes it on to the others
  // (the profile hot keys share the handler chain).
  bool handleCarbonEvent(platform::HotkeyId id, bool pressed);

  Mode mode() const { return mode_; }
  bool registered() const { return registered_; }
  KeyTap& keyTap() { return *keyTap_; }

 private:
  platform::GlobalHotkeys* hotkeys_ = nullptr;
  std::optional<int> handlerToken_;  // the installed handler
  bool hotKeyRef_ = false;           // the combination is registered with the desktop
  bool registered_ = false;
  std::unique_ptr<KeyTap> keyTap_;
  Mode mode_ = Mode::none;
};

}  // namespace dorv
