// Synthesised keys on X11, through the XTEST extension on a private
// connection. Single keys press their modifier keys around them and do not
// repeat while held, however late their key-up comes; keys still held when
// the object goes are let go. Text is
// typed by keysym: a character the keymap has at its first level is typed
// on its own key; every other one (CJK, capitals, emoji) is bound for a
// moment to a spare keycode as the Unicode keysym 0x01000000 + code point,
// typed, and unbound again. Typing runs in batches on the scheduler: bind,
// let clients see the new keymap, send the batch's keys, wait for the
// target to read them (longer for more keys: unbinding early garbles the
// text), unbind, next batch. Main thread only.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/KeySynth.h"
#include "platform/Scheduler.h"
#include "platform/x11/X11.h"

namespace dorv::platform {

class X11KeySynth final : public QObject, public KeySynth {
 public:
  // Seconds between binding the keycodes and sending a batch's keys (the
  // keys follow the new keymap in every client's queue), and the wait after
  // sending before the keycodes are bound again: base + per key, for the
  // target to translate them with the keymap they were typed with.
  struct Pace {
    double bindDelay = 0;
    double settleBase = 0.05;
    double settlePerKey = 0.003;
    int maxKeysPerBatch = 120;
  };

  explicit X11KeySynth(Scheduler& scheduler);
  ~X11KeySynth() override;

  bool canPost() override;
  bool postKey(KeyCode key, bool down, Modifiers modifiers) override;
  bool postKeyTo(qint64 pid, KeyCode key, bool down, Modifiers modifiers) override;
  bool secureInputActive() override;
  void typeText(const QString& text, std::function<void(TypeOutcome)> done) override;

  Pace pace;

 private:
  struct Typing;
  x11::Display* display();
  unsigned int keycodeOf(KeyCode key);
  void nextBatch();
  void sendBatch();
  void endBatch();
  void finishTyping(TypeOutcome outcome);
  void unbindAll();
  void drainEvents();
  bool keyRepeats(unsigned int keycode);
  void setKeyRepeat(unsigned int keycode, bool on);

  Scheduler& scheduler_;
  std::shared_ptr<x11::Display> display_;
  bool opened_ = false;
  std::optional<bool> hasXTest_;
  std::unique_ptr<Typing> typing_;
  std::set<unsigned int> repeatOff_;  // held keys whose repeat postKey turned off
  std::vector<unsigned int> held_;    // keys postKey pressed and has not let go, in order
};

}  // namespace dorv::platform
