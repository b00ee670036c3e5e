// Dorv's key numbers (Keys.h) and held modifiers as X11 sees them: the
// unshifted keysym of every key the shell can name or watch, the evdev
// keycode of its physical key where the keysym is not enough, and the way
// back from a pressed X key to Dorv's number. Pure data: the display
// connection that turns keysyms into keycodes is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Keys.h"

namespace dorv::platform::x11 {

struct KeyBinding {
  KeyCode key = KeyCode::A;
  // The keysym at the key's first level (NumLock off for the keypad);
  // NoSymbol for a key known by its place only.
  unsigned long keysym = 0;
  // The evdev keycode (the kernel's key number + 8) of the physical key: the
  // key itself when it has no keysym, else the fallback where no keycode
  // carries the keysym; 0 for none.
  unsigned int keycode = 0;
};

// Every key Dorv can bind on X11, by key number. Fn is not here: it never
// reaches X.
std::span<const KeyBinding> keyBindings();
std::optional<KeyBinding> bindingFor(KeyCode key);

// Dorv's key of a pressed X key, from the keysym at its first level and its
// keycode: a key known by its place comes first (a Japanese keymap gives the
// Yen and Ro keys the backslash's keysym), then the keysym (either case of a
// letter), then a fallback keycode (right Alt as ISO_Level3_Shift on 108,
// F13 as XF86Tools on 191). Nothing for a key Dorv does not bind.
std::optional<KeyCode> keyCodeFor(unsigned long keysym, unsigned int x11Keycode);

// The X modifier state of held modifiers: Control → ControlMask, Alt → Mod1,
// Shift → ShiftMask, Super → Mod4.
unsigned int modifierState(Modifiers modifiers);

// The keysym that types a code point on a key bound to it: Latin-1 keysyms
// equal their code point, every other character has the Unicode keysym
// 0x01000000 + code point.
unsigned long typingKeysym(char32_t c);
// The code point a keysym of that kind types; none for any other keysym.
std::optional<char32_t> codePointOfKeysym(unsigned long keysym);

}  // namespace dorv::platform::x11
