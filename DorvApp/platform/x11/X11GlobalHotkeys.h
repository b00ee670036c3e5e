// Global key combinations on X11: passive grabs (XGrabKey) on the root
// window of a private connection, one per CapsLock/NumLock variant, so the
// combination works whatever the lock keys say. A grab another client holds
// is "taken"; a key with no keycode in this keymap has "no key code"; without
// an X display nothing can be registered, which is logged once. Detectable
// auto-repeat keeps a held combination from repeating. Main thread only;
// events are read when a QSocketNotifier says the connection has data.
#pragma once

#include <memory>
#include <vector>

#include "platform/GlobalHotkeys.h"
#include "platform/x11/X11.h"

class QSocketNotifier;

namespace dorv::platform {

class X11GlobalHotkeys final : public GlobalHotkeys {
 public:
  X11GlobalHotkeys();
  ~X11GlobalHotkeys() override;

  HotkeyStatus registerHotkey(HotkeyId id, uint32_t keyCode, Modifiers modifiers) override;
  void unregisterHotkey(HotkeyId id) override;
  int addHandler(Handler handler) override;
  void removeHandler(int token) override;

 private:
  struct Grab {
    HotkeyId id;
    std::vector<unsigned int> keycodes;  // X keycodes carrying the key
    unsigned int state = 0;              // X modifier state
    bool pressed = false;
  };

  bool connect();
  std::vector<unsigned int> keycodesFor(uint32_t keyCode) const;
  void ungrab(const Grab& grab);
  void drain();
  void deliver(HotkeyId id, bool pressed);

  std::shared_ptr<x11::Display> display_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<Grab> grabs_;
  std::vector<std::pair<int, Handler>> handlers_;
  int nextToken_ = 1;
  bool noDisplayLogged_ = false;
};

}  // namespace dorv::platform
