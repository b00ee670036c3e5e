/*
 * Feeds made-up keyboard events to a KeyTap and checks what it reports. The tap gets its source
 * from the fixture's fake keyboard, inject() sends an event through, and the closures set by
 * watch() append D for a press or U for a release to one string. Comparing that string checks the
 * number and the order of reports at once.
 */
#include "KeyTap.h"

#include <gtest/gtest.h>

#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::KeyEvent;

KeyEvent down(int code, bool repeat = false) { return {KeyEvent::kKeyDown, code, 0, repeat}; }
KeyEvent up(int code) { return {KeyEvent::kKeyUp, code, 0, false}; }
KeyEvent flags(int code, uint64_t f) { return {KeyEvent::kFlagsChanged, code, f, false}; }

class KeyTapTest : public ::testing::Test {
 protected:
  // The variable makes start() refuse, so a value left by the environment or by a failed test must
  // not reach the next one.
  void SetUp() override { qunsetenv("DORV_FORCE_TAP_FAIL"); }
  void TearDown() override { qunsetenv("DORV_FORCE_TAP_FAIL"); }

  KeyTap::NewTap newTap() {
    // Captures the fixture, so the tap must not outlive it; the tests keep theirs as locals.
    return [this] { return board.newTap(); };
  }
  void watch(KeyTap& tap) {
    tap.onDown = [this] { log += "D"; };
    tap.onUp = [this] { log += "U"; };
  }

  platform::FakeKeyboard board;
  std::string log;
};

// Each row: the key watched, the events the keyboard sends, the reports.
TEST_F(KeyTapTest, ReportsEachPressAndReleaseOfTheWatchedKeyOnce) {
  struct Case {
    const char* what;
    uint16_t code;
    bool modifier;
    std::vector<KeyEvent> events;
    std::string reports;
  };
  // Both Option keys share one flag. In the third row it stays set when the right key goes up,
  // because the left is still held, so the last event yields no U. The fn row carries no flag:
  // three changes alternate as D, U, D.
  const std::vector<Case> cases = {
      {"right Option held, then released",
       61,
       true,
       {flags(61, KeyEvent::kOption), flags(61, KeyEvent::kOption), flags(61, 0)},
       "DU"},
      {"left Option while watching right Option", 61, true, {flags(58, KeyEvent::kOption), flags(58, 0)}, ""},
      {"left Option held: releasing right Option reports no release",
       61,
       true,
       {flags(58, KeyEvent::kOption), flags(61, KeyEvent::kOption), flags(61, KeyEvent::kOption)},
       "D"},
      {"fn toggles on each flags change", 63, true, {flags(63, 0), flags(63, 0), flags(63, 0)}, "DUD"},
      {"Esc: one report per press and per release", 53, false, {down(53), up(53), down(53), up(53)}, "DUDU"},
      {"auto-repeat of a held letter", 0, false, {down(0), down(0, true), down(0, true), up(0)}, "DU"},
      {"other keys and flag changes of a non-modifier", 53, false, {down(0), flags(53, KeyEvent::kShift), up(0)}, ""},
      {"Control pair: the control flag", 62, true, {flags(62, KeyEvent::kControl), flags(62, 0)}, "DU"},
  };
  for (const Case& c : cases) {
    log.clear();
    KeyTap tap(newTap(), c.code, c.modifier);
    watch(tap);
    ASSERT_EQ(tap.start(), std::nullopt) << c.what;
    for (const KeyEvent& e : c.events) board.inject(e);
    EXPECT_EQ(log, c.reports) << c.what;
    tap.stop();
  }
}

TEST_F(KeyTapTest, StopWhileHeldReportsNoReleaseAndARestartBeginsUp) {
  KeyTap tap(newTap(), 53, false);
  watch(tap);
  ASSERT_EQ(tap.start(), std::nullopt);
  board.inject(down(53));
  tap.stop();
  EXPECT_EQ(board.runningTaps(), 0);
  board.inject(up(53));
  EXPECT_EQ(log, "D");
  ASSERT_EQ(tap.start(), std::nullopt);
  ASSERT_EQ(tap.start(), std::nullopt);  // twice: still one tap
  EXPECT_EQ(board.runningTaps(), 1);
  // The release came while stopped, so the restart must have dropped the held state, or the next
  // press would not count.
  EXPECT_FALSE(tap.isDown());
  board.inject(down(53));
  EXPECT_EQ(log, "DD");
}

TEST_F(KeyTapTest, RefusalsLeaveTheTapStoppedWithTheirText) {
  KeyTap tap(newTap(), 61, true);
  watch(tap);
  // Set but empty still counts.
  qputenv("DORV_FORCE_TAP_FAIL", "");
  EXPECT_EQ(tap.start(), QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足）"));
  qunsetenv("DORV_FORCE_TAP_FAIL");
  EXPECT_EQ(board.runningTaps(), 0);

  // The keyboard's own reason does not appear in the returned text: the user gets instructions
  // instead.
  board.refuseWith = QStringLiteral("no XInput2");
  EXPECT_EQ(tap.start(), QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限：系统设置 → 隐私与安全性 → "
                                        "辅助功能，勾选 Dorv 后重开应用"));
  EXPECT_FALSE(tap.running());
  board.refuseWith.reset();
  board.inject(flags(61, KeyEvent::kOption));
  EXPECT_EQ(log, "");
}

TEST_F(KeyTapTest, AClosureMayStopTheTapItIsCalledFrom) {
  testing::ensureApp();
  KeyTap tap(newTap(), 53, false);
  tap.onDown = [&] {
    log += "D";
    tap.stop();
  };
  ASSERT_EQ(tap.start(), std::nullopt);
  board.inject(down(53));
  board.inject(up(53));
  EXPECT_EQ(log, "D");
  EXPECT_FALSE(tap.running());
  // running() is false at once, but the keyboard's count is awaited, as the tap may go only after
  // the closure returns.
  EXPECT_TRUE(testing::waitUntil([&] { return board.runningTaps() == 0; }));
}

}  // namespace
}  // namespace dorv
