/*
 * Drives a Hotkey against a fake desktop, from registering a spec to the press and release
 * callbacks. Combinations go through the fake's hotkey registry and single keys through a key tap,
 * and the tests feed events into either one. The callbacks append D and U to a shared log, so one
 * string shows which events arrived and in what order. Since the log accumulates, a later
 * expectation in a test includes the earlier events unless the log was cleared.
 */
#include "dictation/Hotkey.h"

#include <gtest/gtest.h>

#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using K = KeyCode;
constexpr Modifiers kCtrl = Modifier::Control;
constexpr Modifiers kAlt = Modifier::Alt;
constexpr Modifiers kShift = Modifier::Shift;
constexpr Modifiers kSuper = Modifier::Super;

// Arrives as the message of a successful Outcome: the key is registered all the same, so a message
// alone does not mean failure.
const QString kWarning = QStringLiteral(
    "这个单键会和打字抢：按住它录音的同时，字符也会输入到当前应用。更稳的是右 Alt 或 F13 这类不产生字符的键。");

// Member order matters: hotkey is built from fake and refers to it, so fake is declared first and
// destroyed last.
class HotkeyObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process. A value left in the environment would make
    // single-key registrations fail.
    qunsetenv("DORV_FORCE_TAP_FAIL");
    hotkey.onDown = [this] { log += "D"; };
    hotkey.onUp = [this] { log += "U"; };
  }
  void TearDown() override {
    // Runs while log still exists. log is declared after hotkey and so is destroyed before it, and
    // the callbacks write to it.
    hotkey.unregister();
    qunsetenv("DORV_FORCE_TAP_FAIL");
  }

  platform::FakeDesktop fake;
  // Hotkey gets a factory and not a tap, so the taps it uses come from fake.keyboard, which can
  // count and feed them.
  Hotkey hotkey{*fake.hotkeys, [this] { return fake.keyboard.newTap(); }};
  std::string log;
};

using platform::KeyEvent;
using Outcome = Hotkey::Outcome;

TEST_F(HotkeyObjectTest, ACombinationReportsItsPressAndRelease) {
  // A combination yields no message, in contrast to a single key that types.
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")), (Outcome{true, std::nullopt}));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::combination);
  EXPECT_TRUE(fake.hotkeys->press(49, kCtrl | kAlt));
  EXPECT_TRUE(fake.hotkeys->release(49, kCtrl | kAlt));
  EXPECT_EQ(log, "DU");
  // The key tap does not run for a combination.
  EXPECT_EQ(fake.keyboard.runningTaps(), 0);
}

TEST_F(HotkeyObjectTest, SingleKeysRunTheTapWithTheirWarning) {
  struct Case {
    const char* spec;
    std::optional<QString> warning;
    // A modifier key reports both directions as ModifiersChanged, and the mask tells them apart:
    // kAlt set means down, 0 means up. The other keys, Caps Lock included, use Press and Release.
    KeyEvent press, release;
  };
  const std::vector<Case> cases = {
      {"ALT_R",
       std::nullopt,
       {KeyEvent::ModifiersChanged, K::RightAlt, kAlt, false},
       {KeyEvent::ModifiersChanged, K::RightAlt, 0, false}},
      {"A", kWarning, {KeyEvent::Press, K::A, 0, false}, {KeyEvent::Release, K::A, 0, false}},
      {"F13", std::nullopt, {KeyEvent::Press, K::F13, 0, false}, {KeyEvent::Release, K::F13, 0, false}},
      {"57", std::nullopt, {KeyEvent::Press, K::CapsLock, 0, false}, {KeyEvent::Release, K::CapsLock, 0, false}},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(hotkey.registerSpec(QString::fromUtf8(c.spec)), (Outcome{true, c.warning})) << c.spec;
    EXPECT_EQ(hotkey.mode(), Hotkey::Mode::singleKey) << c.spec;
    // The previous row's key is still registered when the next one is, so a count of 1 shows that
    // the old tap was stopped and not left running beside the new one.
    EXPECT_EQ(fake.keyboard.runningTaps(), 1) << c.spec;
    fake.keyboard.inject(c.press);
    fake.keyboard.inject(c.release);
    EXPECT_EQ(log, "DU") << c.spec;
  }
  // From a single key to a combination: the tap stops.
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  EXPECT_EQ(fake.keyboard.runningTaps(), 0);
  EXPECT_EQ(fake.hotkeys->registeredCount(), 1u);
}

TEST_F(HotkeyObjectTest, InvalidAndRefusedSpecsKeepThePreviousKeyRegistered) {
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("nonsense")),
            (Outcome{false, QStringLiteral("快捷键格式不对：例 CTRL+ALT+SPACE、ALT_R、F13")}));
  EXPECT_TRUE(fake.hotkeys->press(49, kCtrl | kAlt));
  EXPECT_TRUE(fake.hotkeys->release(49, kCtrl | kAlt));
  EXPECT_EQ(log, "DU");

  // A combination another client holds.
  fake.hotkeys->takenByOthers.insert({49, kSuper});
  // Here the spec is well formed and the desktop refuses it, so the old combination must survive a
  // failure that comes later than parsing.
  const Outcome refused = hotkey.registerSpec(QStringLiteral("CMD+SPACE"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, HotkeyText::registrationErrorText(platform::HotkeyStatus::Taken));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::combination);
  EXPECT_EQ(hotkey.spec(), QStringLiteral("CTRL+ALT+SPACE"));
  EXPECT_EQ(fake.hotkeys->registeredCount(), 1u);
  EXPECT_TRUE(fake.hotkeys->press(49, kCtrl | kAlt));
  // The earlier "DU" plus one new press. This press is deliberately left without its release when
  // the next registration replaces the key.
  EXPECT_EQ(log, "DUD");

  // A key this desktop never reports, chosen over a single key.
  log.clear();
  fake.keyboard.unseenKeys = {K::Fn};
  // The log was cleared just before. Replacing the held combination must not report a release, or
  // the final log would be "UDU" instead of "DU".
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("ALT_R")).ok);
  EXPECT_EQ(fake.hotkeys->registeredCount(), 0u);
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("FN")),
            (Outcome{false, QStringLiteral("这个桌面收不到 Fn 键的按键事件：Fn 键在 X11 下不可用，换右 Alt 或 F13")}));
  // A refused single key must leave the running tap and its key alone, not just the stored spec.
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::singleKey);
  EXPECT_EQ(hotkey.spec(), QStringLiteral("ALT_R"));
  EXPECT_EQ(fake.keyboard.runningTaps(), 1);
  fake.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, kAlt, false});
  fake.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, 0, false});
  EXPECT_EQ(log, "DU");

  // With nothing registered before, a refusal leaves nothing.
  hotkey.unregister();
  // Set after hotkey was built, so the variable has to be read at registration time.
  qputenv("DORV_FORCE_TAP_FAIL", "1");
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("ALT_R")),
            (Outcome{false, QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足）")}));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::none);
  EXPECT_EQ(hotkey.spec(), QString());
  // The forced failure is still in force, but a combination needs no tap and so registers.
  EXPECT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
}

// Registering the key that is registered changes nothing: a press under way
// still ends with its release.
TEST_F(HotkeyObjectTest, TheRegisteredKeyAgainIsLeftAsItIs) {
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("ALT_R")).ok);
  fake.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, kAlt, false});
  // The parsed keys are compared, not their spelling, so a change of case alone needs no
  // registration.
  EXPECT_FALSE(hotkey.needsRegistration(QStringLiteral("alt_r")));
  EXPECT_TRUE(hotkey.needsRegistration(QStringLiteral("F13")));
  // Comes in the middle of a press. Dropping and registering the key again would lose the press
  // under way, and the log would end at "D".
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("alt_r")), (Outcome{true, std::nullopt}));
  fake.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, 0, false});
  EXPECT_EQ(log, "DU");

  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  EXPECT_TRUE(fake.hotkeys->press(49, kCtrl | kAlt));
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("ctrl+alt+space")), (Outcome{true, std::nullopt}));
  EXPECT_TRUE(fake.hotkeys->release(49, kCtrl | kAlt));
  EXPECT_EQ(log, "DUDU");
  hotkey.unregister();
  // After unregister the same spec counts as new again, so the earlier match must not be
  // remembered.
  EXPECT_TRUE(hotkey.needsRegistration(QStringLiteral("CTRL+ALT+SPACE")));
}

TEST_F(HotkeyObjectTest, OtherSignaturesPassOnWhicheverHandlerCameLast) {
  const platform::HotkeyId slot{platform::HotkeyOwner::profileSlots, 1};
  std::string slotLog;
  // Returning false passes the event on to the other handlers; returning true claims it.
  const auto slotHandler = [&](platform::HotkeyId id, bool pressed) {
    if (id != slot) return false;
    slotLog += pressed ? "d" : "u";
    return true;
  };
  // The same handler goes in once ahead of registerSpec and once after it, so the slot's events
  // are tried with handlers on both sides of that call.
  const int before = fake.hotkeys->addHandler(slotHandler);
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  const int after = fake.hotkeys->addHandler(slotHandler);
  ASSERT_EQ(fake.hotkeys->registerHotkey(slot, 0, kCtrl | kShift), platform::HotkeyStatus::Ok);
  // In round 0 both copies are present but one claims the event, giving "du" and not "dduu". Round
  // 1 has only the earlier copy and adds another "du". The second removal of an id already gone
  // must do no harm.
  for (int round = 0; round < 2; ++round) {
    fake.hotkeys->press(0, kCtrl | kShift);
    fake.hotkeys->release(0, kCtrl | kShift);
    fake.hotkeys->removeHandler(after);
  }
  // The handler refers to locals of this test, while fake outlives them, so it must be gone before
  // the test returns.
  fake.hotkeys->removeHandler(before);
  EXPECT_EQ(slotLog, "dudu");
  EXPECT_EQ(log, "");
}

TEST_F(HotkeyObjectTest, UnregisterIsSafeInEveryModeAndTwice) {
  // A second object on the same fake desktop that has registered nothing, so its unregister has
  // neither a combination nor a tap to end.
  Hotkey fresh{*fake.hotkeys, [this] { return fake.keyboard.newTap(); }};
  fresh.unregister();
  EXPECT_EQ(fresh.mode(), Hotkey::Mode::none);
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("ALT_R")).ok);
  fake.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, kAlt, false});
  hotkey.unregister();
  hotkey.unregister();
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::none);
  EXPECT_EQ(fake.keyboard.runningTaps(), 0);
  // The release comes after unregister and is not reported. Code that unregisters during a press
  // therefore cannot wait for onUp to end what onDown began.
  fake.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, 0, false});
  EXPECT_EQ(log, "D");
}

}  // namespace
}  // namespace dorv
