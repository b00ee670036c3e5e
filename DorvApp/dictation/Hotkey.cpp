/*
 * Makes a spec the live push-to-talk key, through the global hot keys or a key tap, and forwards
 * presses and releases to onDown and onUp. registerSpec() parses the spec, drops the old key,
 * tries the new one and goes back to the old one on refusal. mode_, spec_ and current_ describe
 * the live key together, and unregister() resets all three.
 */
#include "dictation/Hotkey.h"

#include "platform/GlobalHotkeys.h"

namespace dorv {

Hotkey::Hotkey(platform::GlobalHotkeys& hotkeys, KeyTap::NewTap newTap)
    : hotkeys_(&hotkeys), keyTap_(std::make_unique<KeyTap>(std::move(newTap), KeyCode::RightAlt, true)) {}

Hotkey::~Hotkey() { unregister(); }

// Compares parsed keys, not text, so "ALT_R" and "RIGHT_ALT" count as the same key.
bool Hotkey::needsRegistration(const QString& spec) const {
  return mode_ == Mode::none || !(HotkeyText::parse(spec) == current_);
}

Hotkey::Outcome Hotkey::registerSpec(const QString& spec) {
  const ParsedHotkey parsed = HotkeyText::parse(spec);
  if (parsed.isInvalid()) return {false, QStringLiteral("快捷键格式不对：例 CTRL+ALT+SPACE、ALT_R、F13")};
  if (!needsRegistration(spec)) {
    spec_ = spec;
    const ParsedHotkey::SingleKey* single = parsed.asSingleKey();
    return {true, single ? HotkeyText::singleKeyWarning(single->keyCode) : std::nullopt};
  }
  // Copied now because unregister() clears both the text and the parsed key.
  const std::optional<std::pair<QString, ParsedHotkey>> previous =
      mode_ == Mode::none ? std::nullopt : std::optional(std::pair(spec_, current_));
  unregister();
  Outcome outcome = registerParsed(parsed);
  if (outcome.ok) {
    spec_ = spec;
    current_ = parsed;
  } else if (previous) {
    // A refused combination leaves its handler installed.
    unregister();
    // If the old key is refused as well, nothing stays registered. In either case the caller gets
    // the new key's refusal.
    if (registerParsed(previous->second).ok) {
      spec_ = previous->first;
      current_ = previous->second;
    }
  }
  return outcome;
}

Hotkey::Outcome Hotkey::registerParsed(const ParsedHotkey& parsed) {
  if (const ParsedHotkey::SingleKey* single = parsed.asSingleKey()) {
    keyTap_->targetKeyCode = single->keyCode;
    keyTap_->isModifier = single->isModifier;
    // The tap dies with this object, so the closures never outlive it.
    keyTap_->onDown = [this] {
      // Runs a copy, so the handler may replace or clear onDown while it is being called.
      if (auto f = onDown) f();
    };
    keyTap_->onUp = [this] {
      if (auto f = onUp) f();
    };
    if (std::optional<QString> refused = keyTap_->start()) {
      // mode_ is still none at this point, so unregister() would not clear these callbacks later.
      keyTap_->onDown = nullptr;
      keyTap_->onUp = nullptr;
      return {false, std::move(refused)};
    }
    mode_ = Mode::singleKey;
    return {true, HotkeyText::singleKeyWarning(single->keyCode)};
  }
  // Not null: registerSpec() turns invalid specs away, and a key it restores had parsed as valid
  // before.
  const ParsedHotkey::Combination* combo = parsed.asCombination();
  Outcome outcome = registerCombination(combo->keyCode, combo->modifiers);
  if (outcome.ok) mode_ = Mode::combination;
  return outcome;
}

Hotkey::Outcome Hotkey::registerCombination(uint32_t keyCode, Modifiers modifiers) {
  // An existing registration is kept whatever the arguments say, so changing the key takes an
  // unregister() first.
  if (registered_) return {true, std::nullopt};
  // Adding a handler cannot fail.
  handlerToken_ =
      hotkeys_->addHandler([this](platform::HotkeyId id, bool pressed) { return handleCombinationEvent(id, pressed); });
  const platform::HotkeyStatus status = hotkeys_->registerHotkey(kHotkeyId, keyCode, modifiers);
  if (status != platform::HotkeyStatus::Ok) {
    // The handler stays until the next unregister().
    return {false, HotkeyText::registrationErrorText(status)};
  }
  registered_ = true;
  return {true, std::nullopt};
}

void Hotkey::unregister() {
  if (registered_) hotkeys_->unregisterHotkey(kHotkeyId);
  if (handlerToken_) hotkeys_->removeHandler(*handlerToken_);
  handlerToken_.reset();
  registered_ = false;
  if (mode_ == Mode::singleKey) {
    keyTap_->stop();
    keyTap_->onDown = nullptr;
    keyTap_->onUp = nullptr;
  }
  mode_ = Mode::none;
  spec_.clear();
  current_ = ParsedHotkey::invalid();
}

bool Hotkey::handleCombinationEvent(platform::HotkeyId id, bool pressed) {
  // Another owner's key (a profile slot) goes on to the other handlers.
  if (id.owner != kHotkeyId.owner) return false;
  if (auto f = pressed ? onDown : onUp) f();
  // The event counts as handled even when no callback is set.
  return true;
}

}  // namespace dorv
