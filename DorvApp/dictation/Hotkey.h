// The live push-to-talk key: a combination spec becomes a global hot key, a
// single-key spec a key tap; presses and releases go to onDown and onUp.
// Main thread only. Reading and writing specs is HotkeyText's.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "dictation/HotkeyText.h"
#include "dictation/KeyTap.h"
#include "platform/GlobalHotkeys.h"
#include "platform/KeyWatch.h"
#include "platform/Keys.h"

namespace dorv {

class Hotkey {
 public:
  enum class Mode { none, combination, singleKey };
  struct Outcome {
    bool ok = false;
    std::optional<QString> message;  // a warning on success, the reason on failure
    bool operator==(const Outcome&) const = default;
  };
  // The main key's identity among the combinations.
  static constexpr platform::HotkeyId kHotkeyId{platform::HotkeyOwner::pushToTalk, 1};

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
