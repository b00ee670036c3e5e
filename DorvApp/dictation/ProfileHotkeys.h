// The polish profiles' own hot keys: every profile whose slot names a
// combination ("CTRL+ALT+1") gets a global hot key owned by the profile
// slots with ids 1..n in registration order; a press reports the profile's
// name so that the application can make it the active one. Releases are not
// watched, and every other owner's key (the push-to-talk key) passes on to
// the other handlers. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Records.h"
#include "platform/GlobalHotkeys.h"

namespace dorv {

class ProfileHotkeys {
 public:
  static constexpr platform::HotkeyOwner kOwner = platform::HotkeyOwner::profileSlots;

  // A registered hot key: the profile's name and its id.
  struct Slot {
    QString name;
    platform::HotkeyId id;
  };

  explicit ProfileHotkeys(platform::GlobalHotkeys& hotkeys);
  ~ProfileHotkeys();
  ProfileHotkeys(const ProfileHotkeys&) = delete;
  ProfileHotkeys& operator=(const ProfileHotkeys&) = delete;

  // The profile name of a pressed slot.
  std::function<void(const QString& name)> onTrigger;

  // Registers the slots of the profiles, in order; the warnings, one per
  // slot that is not a combination or was refused (empty when all went
  // through).
  QStringList registerProfiles(const std::vector<PolishProfile>& profiles);
  // The same from (name, slot text) pairs.
  QStringList registerSlots(const std::vector<std::pair<QString, QString>>& pairs);
  // Removes every slot hot key and the handler.
  void unregisterAll();

  QStringList registeredNames() const;
  // Behaves as a press of the hot key with that id.
  void simulate(uint32_t id);
  // Reports the slot with that id; nothing for 0, an id past the slots or
  // without onTrigger.
  void fire(uint32_t id);
  // One event of the shared handler chain; true when it was a slot's press.
  bool handleHotkeyEvent(platform::HotkeyId id, bool pressed);

 private:
  platform::GlobalHotkeys* hotkeys_;
  std::vector<Slot> slots_;
  std::optional<int> handlerToken_;
};

}  // namespace dorv
