/*
 * Checks the translation of X keysyms, keycodes and modifier state into key events through a table
 * of cases, with no X display needed. Each row feeds keyEventFor directly and compares the whole
 * result, so kind, key, modifiers and repeat flag must match together.
 */
#include "platform/x11/X11KeyEvents.h"

#include <gtest/gtest.h>

#include <optional>

// Last: X.h defines names such as None that clash with other headers.
#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace dorv::platform::x11 {
namespace {

using K = KeyCode;
constexpr auto Press = KeyEvent::Press;
constexpr auto Release = KeyEvent::Release;
constexpr auto Mods = KeyEvent::ModifiersChanged;

TEST(X11KeyEvents, XKeysBecomeDorvKeyEvents) {
  // The state is what X reports before the event, so a modifier's own change shows only in the
  // expected value: left Control let go has Control and Mod1 set (4 | 8 = 12) and expects Alt
  // alone. Space also carries Mod2, which must not appear in the result.
  const struct {
    const char* name;
    unsigned long keysym;
    unsigned int keycode;
    unsigned int state;  // before the event
    bool press;
    bool repeat;
    std::optional<KeyEvent> expected;
  } cases[] = {
      {"right Alt", XK_Alt_R, 108, 0, true, false, KeyEvent{Mods, K::RightAlt, Modifier::Alt}},
      {"right Alt as the level-three shift", XK_ISO_Level3_Shift, 108, 0, true, false,
       KeyEvent{Mods, K::RightAlt, Modifier::Alt}},
      {"its release", XK_ISO_Level3_Shift, 108, Mod5Mask, false, false, KeyEvent{Mods, K::RightAlt, 0}},
      {"left Control", XK_Control_L, 37, 0, true, false, KeyEvent{Mods, K::LeftControl, Modifier::Control}},
      {"left Alt with Control held", XK_Alt_L, 64, ControlMask, true, false,
       KeyEvent{Mods, K::LeftAlt, Modifier::Control | Modifier::Alt}},
      {"left Control let go, Alt still held", XK_Control_L, 37, ControlMask | Mod1Mask, false, false,
       KeyEvent{Mods, K::LeftControl, Modifier::Alt}},
      {"Space with both", XK_space, 65, ControlMask | Mod1Mask | Mod2Mask, true, false,
       KeyEvent{Press, K::Space, Modifier::Control | Modifier::Alt}},
      {"A with Super and Shift", XK_a, 38, Mod4Mask | ShiftMask, true, false,
       KeyEvent{Press, K::A, Modifier::Super | Modifier::Shift}},
      {"F13 as XF86Tools, repeating", XF86XK_Tools, 191, 0, true, true, KeyEvent{Press, K::F13, 0, true}},
      {"Caps Lock", XK_Caps_Lock, 66, 0, true, false, KeyEvent{Press, K::CapsLock, 0}},
      {"Tab let go", XK_Tab, 23, 0, false, false, KeyEvent{Release, K::Tab, 0}},
      {"a key Dorv has no number for", XF86XK_AudioPlay, 172, 0, true, false, std::nullopt},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
  for (const auto& c : cases) {
    EXPECT_EQ(keyEventFor(c.keysym, c.keycode, c.state, c.press, c.repeat), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dorv::platform::x11
