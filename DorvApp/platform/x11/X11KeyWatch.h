// The keyboard tap on X11: XInput2 raw key events on the root window of a
// private connection, master devices only (all devices would deliver each
// key twice), read when a QSocketNotifier says the connection has data.
// Keys become Dorv's key numbers; the eight modifier keys become
// modifiers-changed events with the held modifiers tracked here; a press of
// a key already held is an auto-repeat. Keys Dorv does not bind are dropped
// unseen. Main thread only; needs a running Qt event loop.
#pragma once

#include <memory>
#include <set>

#include "platform/KeyWatch.h"
#include "platform/x11/X11.h"

class QSocketNotifier;

namespace dorv::platform {

class X11KeyWatch final : public KeyWatch {
 public:
  X11KeyWatch();
  ~X11KeyWatch() override;

  std::optional<QString> start(Sink sink) override;
  void stop() override;
  bool running() const override { return static_cast<bool>(sink_); }
  bool seesKey(KeyCode key) const override;
  std::optional<bool> keyIsDown(KeyCode key) const override;

 private:
  void drain();
  // The X keycodes held down now, from the server.
  std::set<unsigned int> keysDown() const;
  std::optional<KeyCode> keyOf(unsigned int xKeycode) const;

  std::shared_ptr<x11::Display> display_;
  std::unique_ptr<QSocketNotifier> notifier_;
  int xiOpcode_ = 0;
  Sink sink_;
  std::set<unsigned int> held_;  // X keycodes down, to tell auto-repeat
  Modifiers modifiers_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace dorv::platform
