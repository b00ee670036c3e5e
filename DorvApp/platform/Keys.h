// Dorv's stored key numbering: the number of every key the shell can name,
// watch or post, and the masks of held modifiers. Hot-key specs may hold
// these numbers bare ("57" is Caps Lock), so a value never changes. Only the
// X11 backend turns them into keysyms and keycodes (x11/X11Keys.h); every
// other part of the shell speaks these names.
#pragma once

#include <cstdint>

namespace dorv::platform {

enum class KeyCode : uint16_t {
  A = 0,
  S = 1,
  D = 2,
  F = 3,
  H = 4,
  G = 5,
  Z = 6,
  X = 7,
  C = 8,
  V = 9,
  ISOSection = 10,  // the extra key of ISO keyboards, beside left Shift on a PC
  B = 11,
  Q = 12,
  W = 13,
  E = 14,
  R = 15,
  Y = 16,
  T = 17,
  Digit1 = 18,
  Digit2 = 19,
  Digit3 = 20,
  Digit4 = 21,
  Digit6 = 22,
  Digit5 = 23,
  Equal = 24,
  Digit9 = 25,
  Digit7 = 26,
  Minus = 27,
  Digit8 = 28,
  Digit0 = 29,
  RightBracket = 30,
  O = 31,
  U = 32,
  LeftBracket = 33,
  I = 34,
  P = 35,
  Return = 36,
  L = 37,
  J = 38,
  Quote = 39,
  K = 40,
  Semicolon = 41,
  Backslash = 42,
  Comma = 43,
  Slash = 44,
  N = 45,
  M = 46,
  Period = 47,
  Tab = 48,
  Space = 49,
  Grave = 50,
  Backspace = 51,
  Escape = 53,
  RightSuper = 54,
  LeftSuper = 55,
  LeftShift = 56,
  CapsLock = 57,
  LeftAlt = 58,
  LeftControl = 59,
  RightShift = 60,
  RightAlt = 61,
  RightControl = 62,
  Fn = 63,  // never reaches X11
  F17 = 64,
  KeypadDecimal = 65,
  KeypadMultiply = 67,
  KeypadPlus = 69,
  KeypadClear = 71,  // Num Lock's place on a PC keypad
  VolumeUp = 72,
  VolumeDown = 73,
  Mute = 74,
  KeypadDivide = 75,
  KeypadEnter = 76,
  KeypadMinus = 78,
  F18 = 79,
  F19 = 80,
  KeypadEquals = 81,
  Keypad0 = 82,
  Keypad1 = 83,
  Keypad2 = 84,
  Keypad3 = 85,
  Keypad4 = 86,
  Keypad5 = 87,
  Keypad6 = 88,
  Keypad7 = 89,
  F20 = 90,
  Keypad8 = 91,
  Keypad9 = 92,
  JISYen = 93,
  JISUnderscore = 94,
  JISKeypadComma = 95,
  F5 = 96,
  F6 = 97,
  F7 = 98,
  F3 = 99,
  F8 = 100,
  F9 = 101,
  JISEisu = 102,  // Muhenkan on a PC's Japanese keyboard
  F11 = 103,
  JISKana = 104,  // Henkan on a PC's Japanese keyboard
  F13 = 105,
  F16 = 106,
  F14 = 107,
  F10 = 109,
  Menu = 110,
  F12 = 111,
  F15 = 113,
  Insert = 114,
  Home = 115,
  PageUp = 116,
  Delete = 117,
  F4 = 118,
  End = 119,
  F2 = 120,
  PageDown = 121,
  F1 = 122,
  Left = 123,
  Right = 124,
  Down = 125,
  Up = 126,
};

constexpr uint16_t number(KeyCode key) { return static_cast<uint16_t>(key); }

// Held modifiers: the OR of the masks of Modifier. A combination names its
// modifiers this way, and every key event carries the ones held after it.
using Modifiers = uint32_t;

struct Modifier {
  static constexpr Modifiers Control = 0x1000;
  static constexpr Modifiers Alt = 0x0800;
  static constexpr Modifiers Shift = 0x0200;
  static constexpr Modifiers Super = 0x0100;
  static constexpr Modifiers All = Control | Alt | Shift | Super;
};

// The modifier a modifier key holds while it is down (the masks do not tell
// left from right); 0 for every other key, Fn included.
constexpr Modifiers modifierOf(KeyCode key) {
  switch (key) {
    case KeyCode::LeftShift:
    case KeyCode::RightShift:
      return Modifier::Shift;
    case KeyCode::LeftAlt:
    case KeyCode::RightAlt:
      return Modifier::Alt;
    case KeyCode::LeftControl:
    case KeyCode::RightControl:
      return Modifier::Control;
    case KeyCode::LeftSuper:
    case KeyCode::RightSuper:
      return Modifier::Super;
    default:
      return 0;
  }
}

}  // namespace dorv::platform
