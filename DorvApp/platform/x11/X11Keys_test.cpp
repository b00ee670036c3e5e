#include "platform/x11/X11Keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Hotkey.h"

// Last: X.h defines names such as None that clash with other headers.
#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace dorv::platform::x11 {
namespace {

TEST(X11Keys, EveryKeyOfTheHotkeyTablesHasOneKeysym) {
  std::set<uint16_t> codes;
  for (uint16_t v : Hotkey::namedKeys()) codes.insert(v);
  for (uint16_t v : Hotkey::letterKeys()) codes.insert(v);
  for (uint16_t v : Hotkey::modifierKeyCodes()) codes.insert(v);
  codes.erase(63);  // fn never reaches X
  EXPECT_EQ(bindingFor(63), std::nullopt);

  std::map<unsigned long, uint16_t> seen;
  for (uint16_t code : codes) {
    const std::optional<KeyBinding> b = bindingFor(code);
    ASSERT_TRUE(b) << code;
    EXPECT_NE(b->keysym, unsigned(NoSymbol)) << code;
    const auto [it, fresh] = seen.emplace(b->keysym, code);
    EXPECT_TRUE(fresh) << code << " shares its keysym with " << it->second;
    // The way back gives the same code, by keysym and by the fallback keycode.
    EXPECT_EQ(keyCodeFor(b->keysym, 0), code);
    if (b->fallbackKeycode != 0) {
      EXPECT_EQ(keyCodeFor(NoSymbol, b->fallbackKeycode), code);
    }
  }
  EXPECT_EQ(keyBindings().size(), codes.size());
}

TEST(X11Keys, KeysymsOfTheKeysThatDiffer) {
  struct Case {
    uint16_t code;
    unsigned long keysym;
    unsigned fallback;
  } cases[] = {
      {61, XK_Alt_R, 108},    {58, XK_Alt_L, 0},      {54, XK_Super_R, 0},   {55, XK_Super_L, 0},
      {56, XK_Shift_L, 0},    {60, XK_Shift_R, 0},    {59, XK_Control_L, 0}, {62, XK_Control_R, 0},
      {105, XK_F13, 191},     {90, XK_F20, 198},      {64, XK_F17, 195},     {122, XK_F1, 0},
      {9, XK_v, 0},           {0, XK_a, 0},           {22, XK_6, 0},         {49, XK_space, 0},
      {36, XK_Return, 0},     {53, XK_Escape, 0},     {51, XK_BackSpace, 0}, {117, XK_Delete, 0},
      {116, XK_Page_Up, 0},   {121, XK_Page_Down, 0}, {50, XK_grave, 0},     {42, XK_backslash, 0},
      {39, XK_apostrophe, 0},
  };
  for (const Case& c : cases) {
    const std::optional<KeyBinding> b = bindingFor(c.code);
    ASSERT_TRUE(b) << c.code;
    EXPECT_EQ(b->keysym, c.keysym) << c.code;
    EXPECT_EQ(b->fallbackKeycode, c.fallback) << c.code;
  }
  EXPECT_EQ(bindingFor(10), std::nullopt);
  EXPECT_EQ(bindingFor(57), std::nullopt);
}

TEST(X11Keys, PressedKeysBackToKeyCodes) {
  EXPECT_EQ(keyCodeFor(XK_V, 55), 9);                   // shifted or caps-locked letter
  EXPECT_EQ(keyCodeFor(XK_ISO_Level3_Shift, 108), 61);  // right Alt as AltGr
  EXPECT_EQ(keyCodeFor(XF86XK_Tools, 191), 105);        // the physical F13 of evdev keymaps
  EXPECT_EQ(keyCodeFor(XK_Alt_R, 113), 61);             // the keysym wins over the keycode
  EXPECT_EQ(keyCodeFor(XK_ISO_Level3_Shift, 92), std::nullopt);
  EXPECT_EQ(keyCodeFor(XK_Caps_Lock, 66), std::nullopt);
  EXPECT_EQ(keyCodeFor(NoSymbol, 0), std::nullopt);
}

TEST(X11Keys, ModifierStateOfCarbonMasks) {
  EXPECT_EQ(modifierState(0), 0u);
  EXPECT_EQ(modifierState(Hotkey::kControlKey), unsigned(ControlMask));
  EXPECT_EQ(modifierState(Hotkey::kOptionKey), unsigned(Mod1Mask));
  EXPECT_EQ(modifierState(Hotkey::kShiftKey), unsigned(ShiftMask));
  EXPECT_EQ(modifierState(Hotkey::kCmdKey), unsigned(Mod4Mask));
  EXPECT_EQ(modifierState(Hotkey::parseCombo("CTRL+ALT+SPACE")->modifiers), unsigned(ControlMask | Mod1Mask));
  EXPECT_EQ(modifierState(0x0400 | 0x00ff), 0u);  // bits no modifier word sets
}

}  // namespace
}  // namespace dorv::platform::x11
