/*
 * Runs ProfileHotkeys against a fake desktop whose hot key table can be pressed, released and made
 * to refuse combinations. The fixture collects each name passed to onTrigger in one list that is
 * never cleared, so later expectations in a test include the earlier presses. The cases cover id
 * order, refusals, replacing a list, sharing the handlers with the push-to-talk key, and
 * destruction.
 */
#include "dictation/ProfileHotkeys.h"

#include <gtest/gtest.h>

#include "dictation/Hotkey.h"
#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeDesktop;
using platform::KeyCode;
using platform::Modifier;

constexpr uint32_t key(KeyCode k) { return uint32_t(platform::number(k)); }
constexpr platform::Modifiers kCtrlAlt = Modifier::Control | Modifier::Alt;

PolishProfile profile(const char* name, const char* slot) {
  PolishProfile p;
  p.name = QString::fromUtf8(name);
  p.slot = QString::fromUtf8(slot);
  return p;
}

class ProfileHotkeysTest : public ::testing::Test {
 protected:
  ProfileHotkeysTest() : keys(*desktop.hotkeys) {
    keys.onTrigger = [this](const QString& name) { triggered << name; };
  }

  // Must stay above keys: members are destroyed in reverse order, and the destructor of keys still
  // calls into the desktop's hot keys.
  FakeDesktop desktop;
  ProfileHotkeys keys;
  QStringList triggered;
};

TEST_F(ProfileHotkeysTest, CombinationSlotsRegisterInOrderAndAPressReportsTheProfile) {
  // Only A and E become hot keys, with ids 1 and 2. B and C are blank and skipped silently, while
  // D names a lone key and so earns the single warning.
  const QStringList warnings = keys.registerProfiles({profile("A", "CTRL+ALT+1"), profile("B", ""), profile("C", "  "),
                                                      profile("D", "ALT_R"), profile("E", "CTRL+ALT+2")});
  EXPECT_EQ(warnings, QStringList{"「D」的槽位 ALT_R 不是带修饰键的组合，已跳过"});
  EXPECT_EQ(keys.registeredNames(), (QStringList{"A", "E"}));
  EXPECT_EQ(desktop.hotkeys->registeredCount(), 2u);

  EXPECT_TRUE(desktop.hotkeys->press(key(KeyCode::Digit2), kCtrlAlt));
  EXPECT_EQ(triggered, QStringList{"E"});
  // Releases are not watched.
  desktop.hotkeys->release(key(KeyCode::Digit2), kCtrlAlt);
  EXPECT_EQ(triggered, QStringList{"E"});

  // The ids count from 1 in registration order.
  keys.simulate(2);
  keys.simulate(1);
  // Two slots exist, so 3 is past the end and 0 is below the first id. Both are ignored, and the
  // list gains only E and A from the two calls before.
  keys.simulate(3);
  keys.simulate(0);
  EXPECT_EQ(triggered, (QStringList{"E", "E", "A"}));
}

TEST_F(ProfileHotkeysTest, ARefusedSlotWarnsAndTheOthersStillRegister) {
  // Two different refusals: A's combination is already held elsewhere, and B's key has no key
  // code. B also shows that surrounding blanks and lower case still parse, since it fails at
  // registration and not as a non-combination.
  desktop.hotkeys->takenByOthers.insert({key(KeyCode::Digit1), kCtrlAlt});
  desktop.hotkeys->missingKeyCodes.insert(key(KeyCode::F9));
  const QStringList warnings =
      keys.registerProfiles({profile("A", "CTRL+ALT+1"), profile("B", "\tctrl+alt+f9 "), profile("E", "CTRL+ALT+2")});
  // The stored slot text, untrimmed, and the registration's own reason.
  EXPECT_EQ(warnings, (QStringList{
                          QStringLiteral("「A」的槽位 CTRL+ALT+1 注册失败：") +
                              HotkeyText::registrationErrorText(platform::HotkeyStatus::Taken),
                          QStringLiteral("「B」的槽位 \tctrl+alt+f9  注册失败：") +
                              HotkeyText::registrationErrorText(platform::HotkeyStatus::NoKeyCode),
                      }));
  EXPECT_EQ(keys.registeredNames(), QStringList{"E"});
  // E is third in the list but holds id 1, because both earlier slots were refused. A wrong id
  // here would report nothing.
  EXPECT_TRUE(desktop.hotkeys->press(key(KeyCode::Digit2), kCtrlAlt));
  EXPECT_EQ(triggered, QStringList{"E"});
}

TEST_F(ProfileHotkeysTest, ANewListStartsFromEmptyAndOneWithoutSlotsLeavesNothing) {
  keys.registerProfiles({profile("A", "CTRL+ALT+1"), profile("E", "CTRL+ALT+2")});
  // Every slot is blank, so registration returns right after removing the old keys, with no
  // warnings and no handler added.
  EXPECT_EQ(keys.registerProfiles({profile("A", ""), profile("B", " \t")}), QStringList{});
  EXPECT_TRUE(keys.registeredNames().isEmpty());
  EXPECT_EQ(desktop.hotkeys->registeredCount(), 0u);
  EXPECT_FALSE(desktop.hotkeys->press(key(KeyCode::Digit1), kCtrlAlt));
  // Id 1 belonged to A a moment ago; with no slots left it is out of range and triggers nothing.
  keys.simulate(1);
  EXPECT_TRUE(triggered.isEmpty());

  // A slot that moved to another profile reports that one.
  keys.registerProfiles({profile("X", "CTRL+ALT+2")});
  desktop.hotkeys->press(key(KeyCode::Digit2), kCtrlAlt);
  EXPECT_EQ(triggered, QStringList{"X"});
}

TEST_F(ProfileHotkeysTest, ThePushToTalkKeyTriggersNoProfileAndASlotNoDictation) {
  testing::ensureApp();
  // Shares the fixture's hot key table with keys, so both owners' presses arrive through the same
  // handlers.
  Hotkey hotkey(*desktop.hotkeys, [this] { return desktop.keyboard.newTap(); });
  int downs = 0;
  int ups = 0;
  hotkey.onDown = [&] { ++downs; };
  hotkey.onUp = [&] { ++ups; };
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  keys.registerProfiles({profile("A", "CTRL+ALT+1")});
  // The push-to-talk key registered again after the keys: its handler is
  // now asked first.
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);

  desktop.hotkeys->press(key(KeyCode::Space), kCtrlAlt);
  desktop.hotkeys->release(key(KeyCode::Space), kCtrlAlt);
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_TRUE(triggered.isEmpty());

  // The opposite direction: the slot's press must get past the push-to-talk handler to reach A,
  // and neither its press nor its release may move the counts from 1.
  desktop.hotkeys->press(key(KeyCode::Digit1), kCtrlAlt);
  desktop.hotkeys->release(key(KeyCode::Digit1), kCtrlAlt);
  EXPECT_EQ(triggered, QStringList{"A"});
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
}

TEST_F(ProfileHotkeysTest, ReleasingTheObjectUnregistersItsSlots) {
  {
    // The fixture's own keys has registered nothing, so the counts below belong to this object
    // alone. Leaving the block runs its destructor, which must drop the hot key as well as the
    // handler that captured its address.
    ProfileHotkeys other(*desktop.hotkeys);
    other.registerProfiles({profile("A", "CTRL+ALT+1")});
    EXPECT_EQ(desktop.hotkeys->registeredCount(), 1u);
  }
  EXPECT_EQ(desktop.hotkeys->registeredCount(), 0u);
  EXPECT_FALSE(desktop.hotkeys->press(key(KeyCode::Digit1), kCtrlAlt));
}

}  // namespace
}  // namespace dorv
