// Key events that Qt delivers to Dorv's own windows, in Dorv's key numbers:
// the settings window records the push-to-talk key this way. On X11 Qt
// gives the X keycode as the native scan code and the X modifier state
// before the event as the native modifiers.
#pragma once

#include <functional>
#include <optional>

#include "platform/KeyWatch.h"

class QKeyEvent;

namespace dorv::platform::x11 {

// The event for one X key event: the key from the keysym at its first
// level and its keycode (keyCodeFor: right Alt as Alt_R or as
// ISO_Level3_Shift is the same key), the held modifiers from the X state
// before the event with a modifier key's own press or release applied. A
// modifier key gives a modifiers-changed event. None for a key Dorv has no
// number for.
std::optional<KeyEvent> keyEventFor(unsigned long firstLevelKeysym, unsigned int xKeycode, unsigned int xState,
                                    bool press, bool autorepeat);

// Qt's key event through the keymap of a private connection (opened on the
// first event); none without a display.
std::optional<KeyEvent> keyEventOf(const QKeyEvent& event);

}  // namespace dorv::platform::x11
