// test-labels: desktop
// The real X11 hot keys and key tap, driven by XTest key presses on the test desktop.
#include <gtest/gtest.h>
#include <QSocketNotifier>

#include "dictation/Hotkey.h"
#include "dictation/KeyTap.h"
#include "platform/fake/FakeScheduler.h"
#include "platform/x11/X11GlobalHotkeys.h"
#include "platform/x11/X11KeySynth.h"
#include "platform/x11/X11KeyWatch.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dorv::platform {
namespace {

using testing::waitUntil;
using K = KeyCode;

constexpr Modifiers kCtrl = Modifier::Control;
constexpr Modifiers kAlt = Modifier::Alt;

// Another X client: it types through XTest and can hold grabs of its own.
class X11KeyboardTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    if (other_) XCloseDisplay(other_);
  }

  unsigned int keycode(KeySym sym) { return XKeysymToKeycode(other_, sym); }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(other_, keycode(sym), press ? True : False, CurrentTime);
    XFlush(other_);
  }
  void tapKeys(std::initializer_list<KeySym> chord) {
    for (KeySym s : chord) key(s, true);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) key(*it, false);
  }

  Display* other_ = nullptr;
};

TEST_F(X11KeyboardTest, AGrabbedCombinationReportsPressAndReleaseOnce) {
  X11GlobalHotkeys hotkeys;
  const HotkeyId id{HotkeyOwner::pushToTalk, 1};
  std::string log;
  hotkeys.addHandler([&](HotkeyId got, bool pressed) {
    if (got != id) return false;
    log += pressed ? "D" : "U";
    return true;
  });
  ASSERT_EQ(hotkeys.registerHotkey(id, 49, kCtrl | kAlt), HotkeyStatus::Ok);
  tapKeys({XK_Control_L, XK_Alt_L, XK_space});
  ASSERT_TRUE(waitUntil([&] { return log.size() >= 2; })) << log;
  EXPECT_EQ(log, "DU");

  // Without the modifiers the space bar is not ours.
  tapKeys({XK_space});
  hotkeys.unregisterHotkey(id);
  tapKeys({XK_Control_L, XK_Alt_L, XK_space});
  // A single key on F13's physical key: the keymap may only carry XF86Tools there.
  const HotkeyId f13{HotkeyOwner::pushToTalk, 2};
  ASSERT_EQ(hotkeys.registerHotkey(f13, 105, kCtrl), HotkeyStatus::Ok);
  hotkeys.addHandler([&](HotkeyId got, bool pressed) {
    if (got != f13) return false;
    log += pressed ? "f" : "g";
    return true;
  });
  const unsigned int f13Code = XKeysymToKeycode(other_, XK_F13) ? XKeysymToKeycode(other_, XK_F13) : 191;
  key(XK_Control_L, true);
  XTestFakeKeyEvent(other_, f13Code, True, CurrentTime);
  XTestFakeKeyEvent(other_, f13Code, False, CurrentTime);
  key(XK_Control_L, false);
  ASSERT_TRUE(waitUntil([&] { return log.size() >= 4; })) << log;
  EXPECT_EQ(log, "DUfg");
}

TEST_F(X11KeyboardTest, ACombinationAnotherClientHoldsIsTaken) {
  const unsigned int space = keycode(XK_space);
  XGrabKey(other_, static_cast<int>(space), ControlMask | Mod1Mask, DefaultRootWindow(other_), True, GrabModeAsync,
           GrabModeAsync);
  XSync(other_, False);
  X11GlobalHotkeys hotkeys;
  EXPECT_EQ(hotkeys.registerHotkey({HotkeyOwner::pushToTalk, 1}, 49, kCtrl | kAlt), HotkeyStatus::Taken);
  // A key Dorv does not bind has no keycode.
  EXPECT_EQ(hotkeys.registerHotkey({HotkeyOwner::pushToTalk, 1}, 300, kCtrl), HotkeyStatus::NoKeyCode);
  // Once the other client lets go, the combination is free.
  XUngrabKey(other_, static_cast<int>(space), ControlMask | Mod1Mask, DefaultRootWindow(other_));
  XSync(other_, False);
  EXPECT_EQ(hotkeys.registerHotkey({HotkeyOwner::pushToTalk, 1}, 49, kCtrl | kAlt), HotkeyStatus::Ok);
}

// The ISO key carries "<" unshifted; the comma key carries it shifted and is
// not the ISO key.
TEST_F(X11KeyboardTest, ACombinationOnTheIsoKeyLeavesTheCommaKeyAlone) {
  X11GlobalHotkeys hotkeys;
  const HotkeyId iso{HotkeyOwner::pushToTalk, 1};
  const HotkeyId end{HotkeyOwner::pushToTalk, 2};
  std::string log;
  hotkeys.addHandler([&](HotkeyId id, bool pressed) {
    log += id == iso ? (pressed ? "D" : "U") : (pressed ? "e" : "f");
    return true;
  });
  ASSERT_EQ(hotkeys.registerHotkey(iso, number(K::ISOSection), kCtrl), HotkeyStatus::Ok);
  ASSERT_EQ(hotkeys.registerHotkey(end, number(K::Escape), kCtrl), HotkeyStatus::Ok);
  key(XK_Control_L, true);
  XTestFakeKeyEvent(other_, 94, True, CurrentTime);
  XTestFakeKeyEvent(other_, 94, False, CurrentTime);
  key(XK_Control_L, false);
  tapKeys({XK_Control_L, XK_comma});
  tapKeys({XK_Control_L, XK_Escape});  // comes after everything above
  ASSERT_TRUE(waitUntil([&] { return log.find('f') != std::string::npos; })) << log;
  EXPECT_EQ(log, "DUef");
}

TEST_F(X11KeyboardTest, TheRawTapSeesModifiersAloneAndPlainKeys) {
  X11KeyWatch tap;
  EXPECT_FALSE(tap.seesKey(K::Fn));  // never reaches X
  EXPECT_TRUE(tap.seesKey(K::RightAlt));
  std::vector<KeyEvent> seen;
  ASSERT_EQ(tap.start([&](const KeyEvent& e) { seen.push_back(e); }), std::nullopt);
  ASSERT_TRUE(tap.running());

  key(XK_Alt_R, true);
  key(XK_Alt_R, true);  // held: a second press is a repeat, not a new change
  key(XK_Alt_R, false);
  key(XK_Escape, true);
  key(XK_Escape, true);
  key(XK_Escape, false);
  const std::vector<KeyEvent> expected = {
      {KeyEvent::ModifiersChanged, K::RightAlt, kAlt, false},
      {KeyEvent::ModifiersChanged, K::RightAlt, 0, false},
      {KeyEvent::Press, K::Escape, 0, false},
      {KeyEvent::Press, K::Escape, 0, true},
      {KeyEvent::Release, K::Escape, 0, false},
  };
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= expected.size(); })) << seen.size();
  EXPECT_EQ(seen, expected);

  tap.stop();
  EXPECT_FALSE(tap.running());
  key(XK_Escape, true);
  key(XK_Escape, false);
  // Events after stop would have to come through the (gone) connection.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.size(), expected.size());
}

// A modifier key posted as the keyboard sends it, its press carrying its
// own modifier: the watch sees that key alone go down and up, and nothing
// stays held after the release.
TEST_F(X11KeyboardTest, APostedModifierKeyHoldsOnlyItself) {
  FakeScheduler clock;
  X11KeySynth synth(clock);
  X11KeyWatch tap;
  std::vector<KeyEvent> seen;
  ASSERT_EQ(tap.start([&](const KeyEvent& e) { seen.push_back(e); }), std::nullopt);
  ASSERT_TRUE(synth.postKey(K::RightAlt, true, kAlt));
  ASSERT_TRUE(synth.postKey(K::RightAlt, false, 0));
  const std::vector<KeyEvent> expected = {
      {KeyEvent::ModifiersChanged, K::RightAlt, kAlt, false},
      {KeyEvent::ModifiersChanged, K::RightAlt, 0, false},
  };
  ASSERT_TRUE(waitUntil([&] { return seen.size() >= expected.size(); })) << seen.size();
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(synth.heldModifiers(), 0u);
  tap.stop();
}

// Keys the spec tables cannot name, watched by their number: Caps Lock and
// keypad keys. Each press and each release is reported once; every key is
// pressed twice, which also leaves Caps Lock as it was.
TEST_F(X11KeyboardTest, AKeyTapOnCapsLockAndOnKeypadKeys) {
  const std::pair<KeyCode, KeySym> cases[] = {
      {K::CapsLock, XK_Caps_Lock}, {K::Keypad1, XK_KP_1}, {K::KeypadEnter, XK_KP_Enter}, {K::Keypad0, XK_KP_0}};
  for (const auto& [watched, sym] : cases) {
    KeyTap tap([] { return std::make_unique<X11KeyWatch>(); }, watched, false);
    std::string log;
    tap.onDown = [&] { log += "D"; };
    tap.onUp = [&] { log += "U"; };
    ASSERT_EQ(tap.start(), std::nullopt) << number(watched);
    for (int round = 0; round < 2; ++round) {
      tapKeys({XK_a});  // not the watched key
      tapKeys({sym});
    }
    ASSERT_TRUE(waitUntil([&] { return log.size() >= 4; })) << number(watched) << ": " << log;
    EXPECT_EQ(log, "DUDU") << number(watched);
    tap.stop();
  }
}

TEST_F(X11KeyboardTest, TheHotkeyObjectOnTheRealBackends) {
  X11GlobalHotkeys hotkeys;
  Hotkey hotkey{hotkeys, [] { return std::make_unique<X11KeyWatch>(); }};
  std::string log;
  hotkey.onDown = [&] { log += "D"; };
  hotkey.onUp = [&] { log += "U"; };

  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("ALT_R")).ok);
  tapKeys({XK_Alt_L});  // the other side of the pair is not ours
  tapKeys({XK_Alt_R});
  ASSERT_TRUE(waitUntil([&] { return log.size() >= 2; })) << log;
  EXPECT_EQ(log, "DU");

  log.clear();
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  tapKeys({XK_Alt_R});
  tapKeys({XK_Control_L, XK_Alt_L, XK_space});
  ASSERT_TRUE(waitUntil([&] { return log.size() >= 2; })) << log;
  EXPECT_EQ(log, "DU");

  // fn never reaches X: say so instead of waiting for it, and keep the key
  // that works.
  const Hotkey::Outcome fn = hotkey.registerSpec(QStringLiteral("FN"));
  EXPECT_FALSE(fn.ok);
  EXPECT_TRUE(fn.message && fn.message->contains(QStringLiteral("Fn")));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::combination);
  log.clear();
  tapKeys({XK_Control_L, XK_Alt_L, XK_space});
  ASSERT_TRUE(waitUntil([&] { return log.size() >= 2; })) << log;
  EXPECT_EQ(log, "DU");
}

}  // namespace
}  // namespace dorv::platform
