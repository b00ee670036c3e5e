// Synthesised keys on X11, through the XTEST extension. Single keys press
// their modifier keys around them and do not repeat while held, however
// late their key-up comes; keys still held when the object goes are let
// go. A modifier the user still holds that the key does not ask for (the
// Alt of a Ctrl+Alt+Space hot key under a Ctrl+V) is let go around the
// key and pressed again after while the user's keyboard still holds it.
// Keys that only the XTEST device holds when the object starts (left down
// by a process killed between a key's down and up) are let go first.
//
// Text is typed by keysym on a thread of its own with its own connection,
// so the main thread never waits for the server: a character the keymap
// has at its first level is typed on its own key; every other one (CJK,
// capitals, emoji) is bound to a spare keycode as the Unicode keysym
// 0x01000000 + code point (KeyPool says which keycode when). A keycode is
// bound to another character only once the target has read the key that
// used it: seen in the field's text where it can be read, else after a
// wait that grows with the keys sent. Bindings are given back a moment
// after the last typing. Single keys and queries run on the main thread;
// the object lives there.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/KeySynth.h"
#include "platform/Scheduler.h"
#include "platform/x11/KeyPool.h"
#include "platform/x11/X11.h"

namespace dorv::platform {

class X11KeySynth final : public QObject, public KeySynth {
 public:
  struct Pace {
    double readEvery = 0.02;      // between reads of the field while waiting for the keys to show
    double readBound = 3.0;       // how long the keys may take to show before the field is not trusted
    double unseenBase = 0.5;      // keys not seen read: the wait after sending them before their
    double unseenPerKey = 0.004;  // keycodes take other characters
    double idleUnbind = 2.0;      // bindings are given back this long after the last typing
    size_t maxKeysPerBatch = 200;
  };

  explicit X11KeySynth(Scheduler& scheduler);
  ~X11KeySynth() override;

  bool canPost() override;
  bool postKey(KeyCode key, bool down, Modifiers modifiers) override;
  bool postKeyTo(qint64 pid, KeyCode key, bool down, Modifiers modifiers) override;
  bool keyboardGrabbedElsewhere() override;
  void typeText(const QString& text, FieldReader readField, std::function<void(TypeOutcome)> done) override;
  Modifiers heldModifiers() override;
  std::optional<QString> keymapRoundTrip(const QString& text) override;

  Pace pace;

 private:
  class Worker;
  struct Typing;
  struct Keymap;
  x11::Display* display();
  unsigned int keycodeOf(KeyCode key);
  void keymapRead(const Keymap& keymap);
  void nextSegment();
  void segmentSent(bool ok, const x11::KeyPool::Segment& segment);
  void waitUntilRead(bool last);
  void readField();
  void waitUnseen(bool last);
  void allRead(bool last);
  void finishTyping(TypeOutcome outcome);
  void scheduleUnbind();
  void unbindNow();
  double unseenUntil() const;
  void drainEvents();
  bool keyRepeats(unsigned int keycode);
  void setKeyRepeat(unsigned int keycode, bool on);
  // Lets go of the modifier keys held now that give none of `keep`, and
  // remembers them to press again.
  void letGoOfModifiers(Modifiers keep);
  // Presses again those the user's keyboard still holds.
  void pressModifiersAgain();
  // Lets go of the keys pressed again once the user's keyboard let them go.
  void forgetPressedAgain();

  Scheduler& scheduler_;
  std::shared_ptr<x11::Display> display_;
  bool opened_ = false;
  std::optional<bool> hasXTest_;
  std::unique_ptr<Worker> worker_;
  x11::KeyPool pool_;
  std::unique_ptr<Typing> typing_;
  double lastSent_ = 0;      // when the last keys the target was not seen reading went out
  size_t keysInFlight_ = 0;  // how many
  Scheduler::TimerId unbindTimer_ = 0;
  std::set<unsigned int> repeatOff_;     // held keys whose repeat postKey turned off
  std::vector<unsigned int> held_;       // keys postKey pressed and has not let go, in order
  std::vector<unsigned int> letGo_;      // the user's modifier keys let go around the keys sent now
  std::set<unsigned int> pressedAgain_;  // the user's modifier keys pressed again through XTEST
};

}  // namespace dorv::platform
