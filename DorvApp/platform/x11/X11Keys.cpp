#include "platform/x11/X11Keys.h"

#include <X11/X.h>
#include <X11/keysym.h>

namespace dorv::platform::x11 {
namespace {

// evdev keycodes (the kernel's key number + 8) of keys whose keysym the
// default keymaps leave out: right Alt is often ISO_Level3_Shift, and F13 to
// F20 carry XF86Tools, XF86Launch5 and the like instead of F13 to F20.
constexpr unsigned int kRightAltKeycode = 108;
constexpr unsigned int kF13Keycode = 191;

constexpr KeyBinding kBindings[] = {
    // Modifier keys.
    {61, XK_Alt_R, kRightAltKeycode},
    {58, XK_Alt_L, 0},
    {54, XK_Super_R, 0},
    {55, XK_Super_L, 0},
    {56, XK_Shift_L, 0},
    {60, XK_Shift_R, 0},
    {59, XK_Control_L, 0},
    {62, XK_Control_R, 0},
    // Named keys.
    {49, XK_space, 0},
    {48, XK_Tab, 0},
    {36, XK_Return, 0},
    {53, XK_Escape, 0},
    {51, XK_BackSpace, 0},
    {117, XK_Delete, 0},
    {126, XK_Up, 0},
    {125, XK_Down, 0},
    {123, XK_Left, 0},
    {124, XK_Right, 0},
    {115, XK_Home, 0},
    {119, XK_End, 0},
    {116, XK_Page_Up, 0},
    {121, XK_Page_Down, 0},
    {50, XK_grave, 0},
    {27, XK_minus, 0},
    {24, XK_equal, 0},
    {33, XK_bracketleft, 0},
    {30, XK_bracketright, 0},
    {42, XK_backslash, 0},
    {41, XK_semicolon, 0},
    {39, XK_apostrophe, 0},
    {43, XK_comma, 0},
    {47, XK_period, 0},
    {44, XK_slash, 0},
    {122, XK_F1, 0},
    {120, XK_F2, 0},
    {99, XK_F3, 0},
    {118, XK_F4, 0},
    {96, XK_F5, 0},
    {97, XK_F6, 0},
    {98, XK_F7, 0},
    {100, XK_F8, 0},
    {101, XK_F9, 0},
    {109, XK_F10, 0},
    {103, XK_F11, 0},
    {111, XK_F12, 0},
    {105, XK_F13, kF13Keycode},
    {107, XK_F14, kF13Keycode + 1},
    {113, XK_F15, kF13Keycode + 2},
    {106, XK_F16, kF13Keycode + 3},
    {64, XK_F17, kF13Keycode + 4},
    {79, XK_F18, kF13Keycode + 5},
    {80, XK_F19, kF13Keycode + 6},
    {90, XK_F20, kF13Keycode + 7},
    // Letter and digit keys.
    {0, XK_a, 0},
    {1, XK_s, 0},
    {2, XK_d, 0},
    {3, XK_f, 0},
    {4, XK_h, 0},
    {5, XK_g, 0},
    {6, XK_z, 0},
    {7, XK_x, 0},
    {8, XK_c, 0},
    {9, XK_v, 0},
    {11, XK_b, 0},
    {12, XK_q, 0},
    {13, XK_w, 0},
    {14, XK_e, 0},
    {15, XK_r, 0},
    {16, XK_y, 0},
    {17, XK_t, 0},
    {18, XK_1, 0},
    {19, XK_2, 0},
    {20, XK_3, 0},
    {21, XK_4, 0},
    {22, XK_6, 0},
    {23, XK_5, 0},
    {25, XK_9, 0},
    {26, XK_7, 0},
    {28, XK_8, 0},
    {29, XK_0, 0},
    {31, XK_o, 0},
    {32, XK_u, 0},
    {34, XK_i, 0},
    {35, XK_p, 0},
    {37, XK_l, 0},
    {38, XK_j, 0},
    {40, XK_k, 0},
    {45, XK_n, 0},
    {46, XK_m, 0},
};

}  // namespace

std::span<const KeyBinding> keyBindings() { return kBindings; }

std::optional<KeyBinding> bindingFor(uint16_t keyCode) {
  for (const KeyBinding& b : kBindings) {
    if (b.keyCode == keyCode) return b;
  }
  return std::nullopt;
}

std::optional<uint16_t> keyCodeFor(unsigned long keysym, unsigned int x11Keycode) {
  // Caps lock or shift may report the upper-case letter.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const KeyBinding& b : kBindings) {
    if (b.keysym == keysym) return b.keyCode;
  }
  if (x11Keycode == 0) return std::nullopt;
  for (const KeyBinding& b : kBindings) {
    if (b.fallbackKeycode == x11Keycode) return b.keyCode;
  }
  return std::nullopt;
}

unsigned int modifierState(uint32_t carbonMask) {
  unsigned int state = 0;
  if (carbonMask & 0x1000) state |= ControlMask;
  if (carbonMask & 0x0800) state |= Mod1Mask;
  if (carbonMask & 0x0200) state |= ShiftMask;
  if (carbonMask & 0x0100) state |= Mod4Mask;
  return state;
}

}  // namespace dorv::platform::x11
