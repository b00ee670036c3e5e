// Dorv's key codes (the macOS virtual key codes) and combination masks as
// X11 sees them: the keysym of every key the hot-key tables can name, the
// evdev keycode to fall back on where the default keymap has no keycode for
// that keysym, and the way back from a pressed X key to Dorv's code. Pure
// data: the display connection that turns keysyms into keycodes is the
// caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace dorv::platform::x11 {

struct KeyBinding {
  uint16_t keyCode = 0;              // Dorv's key code
  unsigned long keysym = 0;          // the unshifted keysym
  unsigned int fallbackKeycode = 0;  // X keycode of the physical key when no keycode carries the keysym; 0 none
};

// Every key of the hot-key tables and the eight modifier keys, by key code.
// fn (63) is not here: it never reaches X.
std::span<const KeyBinding> keyBindings();
std::optional<KeyBinding> bindingFor(uint16_t keyCode);

// Dorv's key code of a pressed X key: by its keysym (either case of a
// letter), else by a fallback keycode (right Alt as ISO_Level3_Shift on 108,
// F13 as XF86Tools on 191). Nothing for a key the tables do not know.
std::optional<uint16_t> keyCodeFor(unsigned long keysym, unsigned int x11Keycode);

// The X modifier state of a Carbon mask: control → ControlMask, option →
// Mod1, shift → ShiftMask, command → Mod4 (Super).
unsigned int modifierState(uint32_t carbonMask);

}  // namespace dorv::platform::x11
