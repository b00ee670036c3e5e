/*
 * Translates between Dorv's key numbers and X11 keysyms, keycodes and modifier masks. One constant
 * table serves both directions: bindingFor searches it by key number, while keyCodeFor searches it
 * by keysym and keycode in a fixed order of precedence. Modifier masks and typed characters are
 * computed without the table. Nothing here holds mutable state or talks to an X server, so calls
 * may come in any order.
 */
#include "platform/x11/X11Keys.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace dorv::platform::x11 {
namespace {

// evdev keycodes of keys whose keysym the default keymaps leave out or
// share: right Alt is often ISO_Level3_Shift, F13 to F20 carry XF86Tools,
// XF86Launch5 and the like, and the JIS keys carry the backslash's keysym or
// none at all.
constexpr unsigned int kRightAltKeycode = 108;
// F13 to F20 sit on consecutive keycodes, so the table adds an offset: F20 is 191 + 7 = 198.
constexpr unsigned int kF13Keycode = 191;

using K = KeyCode;

// Each row holds key, keysym and keycode. Lookups return the first match, so a key or keysym must
// not appear twice. Letters need their lower-case keysym, because keyCodeFor folds upper case
// before comparing. A row with NoSymbol needs a non-zero keycode, or no pressed key could ever
// reach it.
constexpr KeyBinding kBindings[] = {
    // Modifier keys and Caps Lock.
    {K::RightAlt, XK_Alt_R, kRightAltKeycode},
    {K::LeftAlt, XK_Alt_L, 0},
    {K::RightSuper, XK_Super_R, 0},
    {K::LeftSuper, XK_Super_L, 0},
    {K::LeftShift, XK_Shift_L, 0},
    {K::RightShift, XK_Shift_R, 0},
    {K::LeftControl, XK_Control_L, 0},
    {K::RightControl, XK_Control_R, 0},
    {K::CapsLock, XK_Caps_Lock, 0},
    // Named keys.
    {K::Space, XK_space, 0},
    {K::Tab, XK_Tab, 0},
    {K::Return, XK_Return, 0},
    {K::Escape, XK_Escape, 0},
    {K::Backspace, XK_BackSpace, 0},
    {K::Delete, XK_Delete, 0},
    {K::Insert, XK_Insert, 0},
    {K::Menu, XK_Menu, 0},
    {K::Up, XK_Up, 0},
    {K::Down, XK_Down, 0},
    {K::Left, XK_Left, 0},
    {K::Right, XK_Right, 0},
    {K::Home, XK_Home, 0},
    {K::End, XK_End, 0},
    {K::PageUp, XK_Page_Up, 0},
    {K::PageDown, XK_Page_Down, 0},
    {K::Grave, XK_grave, 0},
    {K::Minus, XK_minus, 0},
    {K::Equal, XK_equal, 0},
    {K::LeftBracket, XK_bracketleft, 0},
    {K::RightBracket, XK_bracketright, 0},
    {K::Backslash, XK_backslash, 0},
    {K::Semicolon, XK_semicolon, 0},
    {K::Quote, XK_apostrophe, 0},
    {K::Comma, XK_comma, 0},
    {K::Period, XK_period, 0},
    {K::Slash, XK_slash, 0},
    {K::F1, XK_F1, 0},
    {K::F2, XK_F2, 0},
    {K::F3, XK_F3, 0},
    {K::F4, XK_F4, 0},
    {K::F5, XK_F5, 0},
    {K::F6, XK_F6, 0},
    {K::F7, XK_F7, 0},
    {K::F8, XK_F8, 0},
    {K::F9, XK_F9, 0},
    {K::F10, XK_F10, 0},
    {K::F11, XK_F11, 0},
    {K::F12, XK_F12, 0},
    {K::F13, XK_F13, kF13Keycode},
    {K::F14, XK_F14, kF13Keycode + 1},
    {K::F15, XK_F15, kF13Keycode + 2},
    {K::F16, XK_F16, kF13Keycode + 3},
    {K::F17, XK_F17, kF13Keycode + 4},
    {K::F18, XK_F18, kF13Keycode + 5},
    {K::F19, XK_F19, kF13Keycode + 6},
    {K::F20, XK_F20, kF13Keycode + 7},
    {K::VolumeUp, XF86XK_AudioRaiseVolume, 0},
    {K::VolumeDown, XF86XK_AudioLowerVolume, 0},
    {K::Mute, XF86XK_AudioMute, 0},
    // The keypad, by its NumLock-off keysyms; a keymap that puts the digits
    // first is met by the keycodes.
    {K::KeypadClear, XK_Num_Lock, 0},
    {K::KeypadEquals, XK_KP_Equal, 0},
    {K::KeypadDivide, XK_KP_Divide, 0},
    {K::KeypadMultiply, XK_KP_Multiply, 0},
    {K::KeypadMinus, XK_KP_Subtract, 0},
    {K::KeypadPlus, XK_KP_Add, 0},
    {K::KeypadEnter, XK_KP_Enter, 0},
    {K::KeypadDecimal, XK_KP_Delete, 91},
    {K::Keypad0, XK_KP_Insert, 90},
    {K::Keypad1, XK_KP_End, 87},
    {K::Keypad2, XK_KP_Down, 88},
    {K::Keypad3, XK_KP_Next, 89},
    {K::Keypad4, XK_KP_Left, 83},
    {K::Keypad5, XK_KP_Begin, 84},
    {K::Keypad6, XK_KP_Right, 85},
    {K::Keypad7, XK_KP_Home, 79},
    {K::Keypad8, XK_KP_Up, 80},
    {K::Keypad9, XK_KP_Prior, 81},
    // ISO and JIS keys.
    {K::ISOSection, XK_less, 94},
    {K::JISEisu, XK_Muhenkan, 0},
    {K::JISKana, XK_Henkan_Mode, 0},
    {K::JISYen, NoSymbol, 132},
    {K::JISUnderscore, NoSymbol, 97},
    {K::JISKeypadComma, NoSymbol, 129},
    // Letter and digit keys.
    {K::A, XK_a, 0},
    {K::S, XK_s, 0},
    {K::D, XK_d, 0},
    {K::F, XK_f, 0},
    {K::H, XK_h, 0},
    {K::G, XK_g, 0},
    {K::Z, XK_z, 0},
    {K::X, XK_x, 0},
    {K::C, XK_c, 0},
    {K::V, XK_v, 0},
    {K::B, XK_b, 0},
    {K::Q, XK_q, 0},
    {K::W, XK_w, 0},
    {K::E, XK_e, 0},
    {K::R, XK_r, 0},
    {K::Y, XK_y, 0},
    {K::T, XK_t, 0},
    {K::Digit1, XK_1, 0},
    {K::Digit2, XK_2, 0},
    {K::Digit3, XK_3, 0},
    {K::Digit4, XK_4, 0},
    {K::Digit6, XK_6, 0},
    {K::Digit5, XK_5, 0},
    {K::Digit9, XK_9, 0},
    {K::Digit7, XK_7, 0},
    {K::Digit8, XK_8, 0},
    {K::Digit0, XK_0, 0},
    {K::O, XK_o, 0},
    {K::U, XK_u, 0},
    {K::I, XK_i, 0},
    {K::P, XK_p, 0},
    {K::L, XK_l, 0},
    {K::J, XK_j, 0},
    {K::K, XK_k, 0},
    {K::N, XK_n, 0},
    {K::M, XK_m, 0},
};

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const KeyBinding> keyBindings() { return kBindings; }

// Linear search by key number that returns a copy of the row; a key without a row, such as Fn,
// gives nullopt.
std::optional<KeyBinding> bindingFor(KeyCode key) {
  for (const KeyBinding& b : kBindings) {
    if (b.key == key) return b;
  }
  return std::nullopt;
}

// Searches the table up to three times, and the order decides conflicts. Backslash on keycode 132
// gives JISYen in the first pass, although the second would say Backslash. Alt_R on keycode 191
// gives RightAlt in the second, before the third could say F13.
std::optional<KeyCode> keyCodeFor(unsigned long keysym, unsigned int x11Keycode) {
  if (x11Keycode != 0) {
    for (const KeyBinding& b : kBindings) {
      // Only rows without a keysym count here; a fallback keycode such as 108 must wait until the
      // keysym has been tried.
      if (b.keysym == NoSymbol && b.keycode == x11Keycode) return b.key;
    }
  }
  // NoSymbol must not reach this search: it would match JISYen, the first row without a keysym,
  // whatever the keycode.
  if (keysym != NoSymbol) {
    // Caps Lock or Shift may report the upper-case letter.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    // A shifted V arrives as 0x56, becomes 0x76 above and matches the row for V.
    for (const KeyBinding& b : kBindings) {
      if (b.keysym == keysym) return b.key;
    }
  }
  // Zero means no keycode is known, but also marks rows without a fallback; searching for it would
  // return LeftAlt, the first such row.
  if (x11Keycode == 0) return std::nullopt;
  // Reached when no row has the keysym: KP_1 on keycode 87 ends here as Keypad1.
  for (const KeyBinding& b : kBindings) {
    if (b.keycode == x11Keycode) return b.key;
  }
  return std::nullopt;
}

// Builds the mask bit by bit, so Control with Alt gives 4 | 8 = 12. Bits that match none of the
// four modifiers are ignored, and the Caps Lock and NumLock bits are never set.
unsigned int modifierState(Modifiers modifiers) {
  unsigned int state = 0;
  if (modifiers & Modifier::Control) state |= ControlMask;
  if (modifiers & Modifier::Alt) state |= Mod1Mask;
  if (modifiers & Modifier::Shift) state |= ShiftMask;
  if (modifiers & Modifier::Super) state |= Mod4Mask;
  return state;
}

namespace {
// The two ranges leave out the control codes 0x00 to 0x1f and 0x7f to 0x9f, which have no Latin-1
// keysym.
bool isLatin1Keysym(unsigned long k) { return (k >= 0x20 && k <= 0x7e) || (k >= 0xa0 && k <= 0xff); }
constexpr unsigned long kUnicodeKeysym = 0x01000000;
}  // namespace

// The OR acts as an addition because code points stay below 0x01000000: é remains 0xe9, while the
// euro sign U+20AC becomes 0x010020ac.
unsigned long typingKeysym(char32_t c) { return isLatin1Keysym(c) ? c : kUnicodeKeysym | c; }

std::optional<char32_t> codePointOfKeysym(unsigned long keysym) {
  if (isLatin1Keysym(keysym)) return static_cast<char32_t>(keysym);
  // The top byte must be exactly 0x01. Function keysyms such as Return (0xff0d) have zero there
  // and are turned away.
  if ((keysym & 0xff000000) != kUnicodeKeysym) return std::nullopt;
  // Drops the marker byte, so 0x0101f680 yields U+1F680. A value below 0x100 is then refused,
  // since Latin-1 characters use their plain keysym: 0x01000041 is not read as A.
  const unsigned long c = keysym & 0x00ffffff;
  // The range the Unicode keysyms cover; surrogates type nothing.
  if (c < 0x100 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  return static_cast<char32_t>(c);
}

}  // namespace dorv::platform::x11
