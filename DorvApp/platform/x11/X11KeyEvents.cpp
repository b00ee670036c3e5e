/*
 * Turns X key data into KeyEvent values. keyEventOf takes the keycode, state and press from Qt's
 * event and looks up the keysym on a connection kept for the process; keyEventFor then applies the
 * mapping rules to plain numbers and needs no display.
 */
#include "platform/x11/X11KeyEvents.h"

#include <QKeyEvent>
#include <memory>

namespace {
// Before Xlib, whose KeyPress macro hides QEvent's.
bool isPress(const QKeyEvent& e) { return e.type() == QEvent::KeyPress; }
}  // namespace

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/x11/X11.h"
#include "platform/x11/X11Keys.h"

namespace dorv::platform::x11 {

std::optional<KeyEvent> keyEventFor(unsigned long firstLevelKeysym, unsigned int xKeycode, unsigned int xState,
                                    bool press, bool autorepeat) {
  const std::optional<KeyCode> key = keyCodeFor(firstLevelKeysym, xKeycode);
  if (!key) return std::nullopt;
  Modifiers held = 0;
  if (xState & ControlMask) held |= Modifier::Control;
  if (xState & Mod1Mask) held |= Modifier::Alt;
  if (xState & ShiftMask) held |= Modifier::Shift;
  if (xState & Mod4Mask) held |= Modifier::Super;
  KeyEvent e;
  e.keyCode = *key;
  e.autorepeat = autorepeat;
  if (const Modifiers own = modifierOf(*key)) {
    // The state is the one before the event; right Alt as a level-three
    // shift holds no Mod1 at all.
    e.kind = KeyEvent::ModifiersChanged;
    // Letting go of left Control with Control and Alt in the state leaves Alt; pressing it with an
    // empty state gives Control.
    held = press ? (held | own) : (held & ~own);
  } else {
    e.kind = press ? KeyEvent::Press : KeyEvent::Release;
  }
  e.modifiers = held;
  return e;
}

std::optional<KeyEvent> keyEventOf(const QKeyEvent& event) {
  // Initialised once: a failed open is kept too, and later events return none without another try.
  static const std::shared_ptr<Display> display = openDisplay();
  if (!display) return std::nullopt;
  const unsigned int xKeycode = event.nativeScanCode();
  const KeySym keysym = XkbKeycodeToKeysym(display.get(), static_cast<::KeyCode>(xKeycode), 0, 0);
  return keyEventFor(keysym, xKeycode, event.nativeModifiers(), isPress(event), event.isAutoRepeat());
}

}  // namespace dorv::platform::x11
