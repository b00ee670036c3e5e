/*
 * Feeds scripted key events through a fake keyboard into a KeyTap and checks what it reports.
 * Events injected into `board` reach the tap that start() obtained from newTap(), and the closures
 * set by watch() append "D" or "U" to `log`, so a whole run of reports is compared as one string.
 * The tests read `log` straight after inject(), so they rely on events being delivered before that
 * call returns. The later tests cover restarts, refused starts and a stop made from inside a
 * closure.
 */
#include "dictation/KeyTap.h"

#include <gtest/gtest.h>

#include <tuple>

#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::KeyCode;
using platform::KeyEvent;
using platform::Modifier;
using platform::Modifiers;
using K = KeyCode;

KeyEvent down(KeyCode key, bool repeat = false) { return {KeyEvent::Press, key, 0, repeat}; }
KeyEvent up(KeyCode key) { return {KeyEvent::Release, key, 0, false}; }
// `m` is the modifier state after the event, so a release of the same key is written with 0.
KeyEvent held(KeyCode key, Modifiers m) { return {KeyEvent::ModifiersChanged, key, m, false}; }

class KeyTapTest : public ::testing::Test {
 protected:
  // start() looks only at whether the variable exists, so one inherited from the environment would
  // make each start here fail.
  void SetUp() override { qunsetenv("DORV_FORCE_TAP_FAIL"); }
  void TearDown() override { qunsetenv("DORV_FORCE_TAP_FAIL"); }

  KeyTap::NewTap newTap() {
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
    KeyCode key;
    bool modifier;
    std::vector<KeyEvent> events;
    std::string reports;
  };
  // In the third row left Alt keeps the Alt bit set, so right Alt's release arrives as Alt still
  // held; setDown(true) then finds no change and the log stays "D".
  const std::vector<Case> cases = {
      {"right Alt held, then released",
       K::RightAlt,
       true,
       {held(K::RightAlt, Modifier::Alt), held(K::RightAlt, Modifier::Alt), held(K::RightAlt, 0)},
       "DU"},
      {"left Alt while watching right Alt",
       K::RightAlt,
       true,
       {held(K::LeftAlt, Modifier::Alt), held(K::LeftAlt, 0)},
       ""},
      {"left Alt held: releasing right Alt reports no release",
       K::RightAlt,
       true,
       {held(K::LeftAlt, Modifier::Alt), held(K::RightAlt, Modifier::Alt), held(K::RightAlt, Modifier::Alt)},
       "D"},
      {"Fn toggles on each modifier change", K::Fn, true, {held(K::Fn, 0), held(K::Fn, 0), held(K::Fn, 0)}, "DUD"},
      {"Esc: one report per press and per release",
       K::Escape,
       false,
       {down(K::Escape), up(K::Escape), down(K::Escape), up(K::Escape)},
       "DUDU"},
      {"auto-repeat of a held letter", K::A, false, {down(K::A), down(K::A, true), down(K::A, true), up(K::A)}, "DU"},
      {"other keys and modifier changes of a non-modifier",
       K::Escape,
       false,
       {down(K::A), held(K::Escape, Modifier::Shift), up(K::A)},
       ""},
      {"Control pair: the Control modifier",
       K::RightControl,
       true,
       {held(K::RightControl, Modifier::Control), held(K::RightControl, 0)},
       "DU"},
  };
  for (const Case& c : cases) {
    log.clear();
    // The board outlives each row and remembers held keys. A row that leaves its key down must not
    // precede another row on that key, whose first press would go unreported.
    KeyTap tap(newTap(), c.key, c.modifier);
    watch(tap);
    ASSERT_EQ(tap.start(), std::nullopt) << c.what;
    for (const KeyEvent& e : c.events) board.inject(e);
    EXPECT_EQ(log, c.reports) << c.what;
    tap.stop();
  }
}

TEST_F(KeyTapTest, StopWhileHeldReportsNoReleaseAndARestartBeginsUp) {
  KeyTap tap(newTap(), K::Escape, false);
  watch(tap);
  ASSERT_EQ(tap.start(), std::nullopt);
  board.inject(down(K::Escape));
  tap.stop();
  EXPECT_EQ(board.runningTaps(), 0);
  // No tap hears this release, but the board notes it; otherwise the restart below would find
  // Escape held and begin down.
  board.inject(up(K::Escape));
  EXPECT_EQ(log, "D");
  ASSERT_EQ(tap.start(), std::nullopt);
  ASSERT_EQ(tap.start(), std::nullopt);  // twice: still one tap
  EXPECT_EQ(board.runningTaps(), 1);
  EXPECT_FALSE(tap.isDown());
  board.inject(down(K::Escape));
  // The second press counts because stop() cleared the down state; had it stayed set,
  // setDown(true) would have returned early.
  EXPECT_EQ(log, "DD");
}

// A tap started while its key is held: no press is made up, and the
// release comes through.
TEST_F(KeyTapTest, AStartWhileTheKeyIsHeldReportsItsRelease) {
  const std::vector<std::tuple<const char*, KeyCode, bool, KeyEvent, KeyEvent>> cases = {
      {"right Alt", K::RightAlt, true, held(K::RightAlt, Modifier::Alt), held(K::RightAlt, 0)},
      {"F13", K::F13, false, down(K::F13), up(K::F13)},
  };
  for (const auto& [what, key, modifier, press, release] : cases) {
    log.clear();
    KeyTap tap(newTap(), key, modifier);
    watch(tap);
    board.inject(press);  // before any tap runs
    ASSERT_EQ(tap.start(), std::nullopt) << what;
    EXPECT_TRUE(tap.isDown()) << what;
    EXPECT_EQ(log, "") << what;
    board.inject(release);
    EXPECT_EQ(log, "U") << what;
    // Starting again drops the old tap and asks the board afresh, so the state comes from the
    // keyboard and not from the earlier run.
    ASSERT_EQ(tap.start(), std::nullopt) << what;
    EXPECT_FALSE(tap.isDown()) << what << ": up at a start after the release";
  }
}

TEST_F(KeyTapTest, RefusalsLeaveTheTapStoppedWithTheirText) {
  KeyTap tap(newTap(), K::RightAlt, true);
  watch(tap);
  // Set but empty still counts.
  qputenv("DORV_FORCE_TAP_FAIL", "");
  EXPECT_EQ(tap.start(), QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足）"));
  qunsetenv("DORV_FORCE_TAP_FAIL");
  EXPECT_EQ(board.runningTaps(), 0);

  // The desktop's reason is passed on.
  board.refuseWith = QStringLiteral("X 服务器没有 XInput2 扩展，无法监听键盘");
  EXPECT_EQ(tap.start(), QStringLiteral("单键热键无法监听键盘：X 服务器没有 XInput2 扩展，无法监听键盘"));
  EXPECT_FALSE(tap.running());
  board.refuseWith.reset();
  board.inject(held(K::RightAlt, Modifier::Alt));
  EXPECT_EQ(log, "");

  // Keys this desktop never reports: Fn is named, any other key is not.
  board.unseenKeys = {K::Fn, K(66)};
  // Changing the key is allowed here because the refused start left no tap running.
  tap.targetKeyCode = K::Fn;
  EXPECT_EQ(tap.start(), QStringLiteral("这个桌面收不到 Fn 键的按键事件：Fn 键在 X11 下不可用，换右 Alt 或 F13"));
  tap.targetKeyCode = K(66);
  EXPECT_EQ(tap.start(), QStringLiteral("这个桌面收不到该键（键码 66）的按键事件：换右 Alt 或 F13"));
  EXPECT_EQ(board.runningTaps(), 0);
}

TEST_F(KeyTapTest, AClosureMayStopTheTapItIsCalledFrom) {
  // stop() defers deleting a tap that is still delivering an event only if an application object
  // exists; without one it would delete the tap in the middle of its own callback.
  testing::ensureApp();
  KeyTap tap(newTap(), K::Escape, false);
  tap.onDown = [&] {
    log += "D";
    tap.stop();
  };
  ASSERT_EQ(tap.start(), std::nullopt);
  board.inject(down(K::Escape));
  board.inject(up(K::Escape));
  EXPECT_EQ(log, "D");
  // The tap gives up its pointer within stop(), so this holds at once, while the retired object
  // waits for a zero timer.
  EXPECT_FALSE(tap.running());
  EXPECT_TRUE(testing::waitUntil([&] { return board.runningTaps() == 0; }));
}

}  // namespace
}  // namespace dorv
