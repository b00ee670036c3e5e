#include "platform/x11/X11Keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dictation/HotkeyText.h"

// Last: X.h defines names such as None that clash with other headers.
#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace dorv::platform::x11 {
namespace {

using K = KeyCode;

// Keys a PC keyboard has that the spec tables cannot name: specs reach them
// by their bare number ("57").
const std::set<KeyCode> kNumberOnlyKeys = {
    K::CapsLock,      K::ISOSection,     K::KeypadDecimal, K::KeypadMultiply, K::KeypadPlus,  K::KeypadClear,
    K::VolumeUp,      K::VolumeDown,     K::Mute,          K::KeypadDivide,   K::KeypadEnter, K::KeypadMinus,
    K::KeypadEquals,  K::Keypad0,        K::Keypad1,       K::Keypad2,        K::Keypad3,     K::Keypad4,
    K::Keypad5,       K::Keypad6,        K::Keypad7,       K::Keypad8,        K::Keypad9,     K::JISYen,
    K::JISUnderscore, K::JISKeypadComma, K::JISEisu,       K::JISKana,        K::Menu,        K::Insert,
};

TEST(X11Keys, EveryNameableKeyAndEveryPcKeyIsBoundOnce) {
  std::set<KeyCode> keys = kNumberOnlyKeys;
  for (KeyCode v : HotkeyText::namedKeys()) keys.insert(v);
  for (KeyCode v : HotkeyText::letterKeys()) keys.insert(v);
  for (KeyCode v : HotkeyText::modifierKeyCodes()) keys.insert(v);
  keys.erase(K::Fn);  // never reaches X
  EXPECT_EQ(bindingFor(K::Fn), std::nullopt);

  std::map<unsigned long, KeyCode> bySym;
  std::map<unsigned int, KeyCode> byPlace;
  for (KeyCode key : keys) {
    const std::optional<KeyBinding> b = bindingFor(key);
    ASSERT_TRUE(b) << number(key);
    if (b->keysym == NoSymbol) {
      // Known by its place only: that place is its own.
      ASSERT_NE(b->keycode, 0u) << number(key);
      const auto [it, fresh] = byPlace.emplace(b->keycode, key);
      EXPECT_TRUE(fresh) << number(key) << " shares its place with " << number(it->second);
      EXPECT_EQ(keyCodeFor(XK_backslash, b->keycode), key);
      continue;
    }
    const auto [it, fresh] = bySym.emplace(b->keysym, key);
    EXPECT_TRUE(fresh) << number(key) << " shares its keysym with " << number(it->second);
    // The way back gives the same key, by keysym and by the fallback keycode.
    EXPECT_EQ(keyCodeFor(b->keysym, 0), key);
    if (b->keycode != 0) {
      EXPECT_EQ(keyCodeFor(NoSymbol, b->keycode), key);
    }
  }
  EXPECT_EQ(keyBindings().size(), keys.size());
}

TEST(X11Keys, KeysymsAndPlacesOfTheKeysThatDiffer) {
  struct Case {
    KeyCode key;
    unsigned long keysym;
    unsigned keycode;
  } cases[] = {
      {K::RightAlt, XK_Alt_R, 108},
      {K::LeftAlt, XK_Alt_L, 0},
      {K::RightSuper, XK_Super_R, 0},
      {K::LeftSuper, XK_Super_L, 0},
      {K::LeftShift, XK_Shift_L, 0},
      {K::RightControl, XK_Control_R, 0},
      {K::CapsLock, XK_Caps_Lock, 0},
      {K::F13, XK_F13, 191},
      {K::F20, XK_F20, 198},
      {K::F17, XK_F17, 195},
      {K::F1, XK_F1, 0},
      {K::V, XK_v, 0},
      {K::A, XK_a, 0},
      {K::Digit6, XK_6, 0},
      {K::Space, XK_space, 0},
      {K::Return, XK_Return, 0},
      {K::Escape, XK_Escape, 0},
      {K::Delete, XK_Delete, 0},
      {K::Insert, XK_Insert, 0},
      {K::Menu, XK_Menu, 0},
      {K::Mute, XF86XK_AudioMute, 0},
      {K::VolumeUp, XF86XK_AudioRaiseVolume, 0},
      {K::Grave, XK_grave, 0},
      {K::Backslash, XK_backslash, 0},
      {K::Quote, XK_apostrophe, 0},
      // The keypad by its NumLock-off keysyms, digits also by their place.
      {K::Keypad1, XK_KP_End, 87},
      {K::Keypad0, XK_KP_Insert, 90},
      {K::KeypadDecimal, XK_KP_Delete, 91},
      {K::KeypadEnter, XK_KP_Enter, 0},
      {K::KeypadClear, XK_Num_Lock, 0},
      {K::ISOSection, XK_less, 94},
      {K::JISEisu, XK_Muhenkan, 0},
      {K::JISKana, XK_Henkan_Mode, 0},
      {K::JISYen, NoSymbol, 132},
      {K::JISUnderscore, NoSymbol, 97},
  };
  for (const Case& c : cases) {
    const std::optional<KeyBinding> b = bindingFor(c.key);
    ASSERT_TRUE(b) << number(c.key);
    EXPECT_EQ(b->keysym, c.keysym) << number(c.key);
    EXPECT_EQ(b->keycode, c.keycode) << number(c.key);
  }
  EXPECT_EQ(bindingFor(K(52)), std::nullopt);
  EXPECT_EQ(bindingFor(K(200)), std::nullopt);
}

TEST(X11Keys, PressedKeysBackToKeyNumbers) {
  EXPECT_EQ(keyCodeFor(XK_V, 55), K::V);                         // shifted or caps-locked letter
  EXPECT_EQ(keyCodeFor(XK_ISO_Level3_Shift, 108), K::RightAlt);  // right Alt as AltGr
  EXPECT_EQ(keyCodeFor(XF86XK_Tools, 191), K::F13);              // the physical F13 of evdev keymaps
  EXPECT_EQ(keyCodeFor(XK_Alt_R, 113), K::RightAlt);             // the keysym wins over the keycode
  EXPECT_EQ(keyCodeFor(XK_Caps_Lock, 66), K::CapsLock);
  EXPECT_EQ(keyCodeFor(XK_KP_End, 87), K::Keypad1);
  EXPECT_EQ(keyCodeFor(XK_KP_1, 87), K::Keypad1);  // a keymap with the digits first
  // A Japanese keymap gives Yen and Ro the backslash: their place wins.
  EXPECT_EQ(keyCodeFor(XK_backslash, 132), K::JISYen);
  EXPECT_EQ(keyCodeFor(XK_backslash, 97), K::JISUnderscore);
  EXPECT_EQ(keyCodeFor(XK_backslash, 51), K::Backslash);
  EXPECT_EQ(keyCodeFor(NoSymbol, 132), K::JISYen);  // a keymap without them
  EXPECT_EQ(keyCodeFor(XK_ISO_Level3_Shift, 92), std::nullopt);
  EXPECT_EQ(keyCodeFor(XK_Scroll_Lock, 78), std::nullopt);
  EXPECT_EQ(keyCodeFor(NoSymbol, 0), std::nullopt);
}

TEST(X11Keys, ModifierStateOfHeldModifiers) {
  EXPECT_EQ(modifierState(0), 0u);
  EXPECT_EQ(modifierState(Modifier::Control), unsigned(ControlMask));
  EXPECT_EQ(modifierState(Modifier::Alt), unsigned(Mod1Mask));
  EXPECT_EQ(modifierState(Modifier::Shift), unsigned(ShiftMask));
  EXPECT_EQ(modifierState(Modifier::Super), unsigned(Mod4Mask));
  EXPECT_EQ(modifierState(HotkeyText::parseCombo("CTRL+ALT+SPACE")->modifiers), unsigned(ControlMask | Mod1Mask));
  EXPECT_EQ(modifierState(0x0400 | 0x00ff), 0u);  // bits no modifier sets
}

// Typing binds the keysym of each character; the keymap's round trip reads
// it back as the same character.
TEST(X11Keys, TypingKeysymsAndBack) {
  const struct {
    char32_t c;
    unsigned long keysym;
  } cases[] = {
      {U' ', XK_space},
      {U'D', XK_D},
      {U'~', XK_asciitilde},
      {U'\u00e9', XK_eacute},
      {U'\u00a0', XK_nobreakspace},
      {U'\u4f60', 0x01004f60},
      {U'\u20ac', 0x010020ac},
      {U'\U0001F680', 0x0101f680},
      {U'\u0100', 0x01000100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typingKeysym(c.c), c.keysym) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(codePointOfKeysym(c.keysym), c.c) << std::hex << c.keysym;
  }
  // Keysyms that type no character of their own.
  for (unsigned long k :
       {0x0ul, 0x1ful, 0x7ful, 0x9ful, 0x01000041ul, 0x0100d800ul, 0x01110000ul, static_cast<unsigned long>(XK_Return),
        static_cast<unsigned long>(XK_F13), static_cast<unsigned long>(XK_EuroSign)}) {
    EXPECT_EQ(codePointOfKeysym(k), std::nullopt) << std::hex << k;
  }
}

}  // namespace
}  // namespace dorv::platform::x11
