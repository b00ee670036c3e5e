#include <gtest/gtest.h>

#include "testing/DelegateTestSupport.h"

namespace dorv {
namespace {

using platform::KeyEvent;
using K = platform::KeyCode;
using Calls = std::vector<std::string>;

class PushToTalkTest : public testing::DelegateTest {
 protected:
  platform::FakeScheduler& clock() { return *desktop.scheduler; }
  void press() { app->dictation->hotkeyDown(); }
  void release() { app->dictation->hotkeyUp(); }
  const platform::FakeTrayIcon& tray() { return *desktop.trayIcons.back(); }
};

TEST_F(PushToTalkTest, AShortTapKeepsRecordingFourTenthsOfASecondAfterItsRelease) {
  desktop.alerts->answers = {1};                                         // "稍后" to the first-run model offer
  launch({{"onboarding_done", true}, {"onboarding_probe_done", true}});  // no wizard and its tick
  desktop.workspace->front = platform::FrontApp{QStringLiteral("Mousepad"), 42};
  press();
  EXPECT_EQ(calls(), (Calls{"note_foreground_app(Mousepad)", "hotkey_down"}));
  clock().advance(0.1);
  release();
  EXPECT_TRUE(app->dictation->quickTapPending());
  clock().advance(0.39);
  EXPECT_FALSE(fake.called("hotkey_up")) << "held back";
  clock().advance(0.02);
  EXPECT_EQ(calls(), (Calls{"note_foreground_app(Mousepad)", "hotkey_down", "hotkey_up"}));
  EXPECT_FALSE(app->dictation->quickTapPending());
  EXPECT_EQ(app->dictation->keyCounts().down, 1);
  EXPECT_EQ(app->dictation->keyCounts().up, 1);

  // A press of exactly 0.2 s is not a tap: its release goes out at once.
  mark();
  clock().advance(5);
  press();
  clock().advance(0.2);
  release();
  EXPECT_EQ(calls(), (Calls{"note_foreground_app(Mousepad)", "hotkey_down", "hotkey_up"}));
  EXPECT_FALSE(app->dictation->quickTapPending());
  EXPECT_EQ(clock().pending(), 1u) << "nothing held back: only the permission poll runs";
}

TEST_F(PushToTalkTest, ADoubleTapCancelsTheFirstTapsRecordingAndCopiesTheLastResult) {
  launch();
  fake.replies["get_last_result"] = "你好，世界。";
  press();
  clock().advance(0.1);
  release();
  clock().advance(0.2);
  press();  // within the 0.4 s
  const Calls afterSecondPress = calls();
  EXPECT_EQ(afterSecondPress, (Calls{"hotkey_down", "cancel", "drop_last_result"}));
  EXPECT_FALSE(app->dictation->quickTapPending());
  EXPECT_EQ(app->dictation->keyCounts().down, 1) << "the second press is not counted";
  EXPECT_EQ(desktop.clipboard->text(), "你好，世界。");
  EXPECT_EQ(detail(), "已复制上次结果（6 字）");

  // The held-back release never fires; the second release is timed from
  // the first press and goes out (the core ignores it: nothing records).
  clock().advance(1);
  EXPECT_EQ(calls(), afterSecondPress);
  release();
  EXPECT_EQ(calls().back(), "hotkey_up");

  // Nothing to copy.
  fake.replies.erase("get_last_result");
  app->core->lastText.reset();
  app->dictation->copyLastResult();
  EXPECT_EQ(detail(), "还没有结果可取回");
}

// A tap's held-back release belongs to its recording: once Esc cancelled
// that recording, or the core went back to idle, the next press starts a
// new one instead of counting as the tap's second press.
TEST_F(PushToTalkTest, APressAfterTheTapsRecordingEndedStartsANewOne) {
  launch();
  fake.replies["get_last_result"] = "你好，世界。";
  desktop.clipboard->writeByOther(QStringLiteral("用户自己的"));

  // Esc during the hold-back.
  press();
  state("starting");
  state("listening");
  clock().advance(0.1);
  release();
  clock().advance(0.05);
  desktop.keyboard.inject({KeyEvent::Press, K::Escape, 0, false});
  state("idle");
  clock().advance(0.1);
  press();
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "cancel", "hotkey_down"}));
  EXPECT_EQ(desktop.clipboard->text(), "用户自己的") << "the user's clipboard stays";
  EXPECT_EQ(app->dictation->keyCounts().down, 2);
  clock().advance(1);
  release();
  EXPECT_EQ(calls().back(), "hotkey_up") << "the new recording's own release";
  const Calls all = calls();
  EXPECT_EQ(std::count(all.begin(), all.end(), "cancel"), 1);

  // The core back at idle (its recording failed) during the hold-back: the
  // release goes out then, and the next press starts anew.
  state("idle");
  mark();
  press();
  state("starting");
  clock().advance(0.1);
  release();
  state("idle");
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
  EXPECT_FALSE(app->dictation->quickTapPending());
  clock().advance(0.1);
  press();
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up", "hotkey_down"}));
  EXPECT_EQ(desktop.clipboard->text(), "用户自己的");
  clock().advance(1);
  EXPECT_EQ(calls().size(), 3u) << "no stray release from the first tap";
}

TEST_F(PushToTalkTest, TheEscTapExistsExactlyWhileRecordingAndCancelsWithoutInserting) {
  launch();
  for (const char* phase : {"idle", "processing", "inserting"}) {
    state(phase);
    EXPECT_EQ(app->dictation->escTap(), nullptr) << phase;
  }
  state("starting");
  ASSERT_NE(app->dictation->escTap(), nullptr);
  const int taps = desktop.keyboard.runningTaps();
  state("listening");
  EXPECT_EQ(desktop.keyboard.runningTaps(), taps) << "the same tap goes on";

  mark();
  desktop.keyboard.inject({KeyEvent::Press, K::Escape, 0, false});
  EXPECT_EQ(calls(), (Calls{"cancel"}));
  EXPECT_EQ(detail(), "已取消这次录音（不会上屏）");
  EXPECT_EQ(app->overlay->view()->message, "已取消");

  state("idle");
  EXPECT_EQ(app->dictation->escTap(), nullptr);
  EXPECT_EQ(desktop.keyboard.runningTaps(), taps - 1);
  mark();
  desktop.keyboard.inject({KeyEvent::Press, K::Escape, 0, false});
  EXPECT_EQ(calls(), Calls{}) << "Esc while idle belongs to the user";

  // A tap that cannot start is logged and tried again at the next state.
  desktop.keyboard.refuseWith = QStringLiteral("没有 XInput2");
  clearLog();
  state("starting");
  EXPECT_EQ(app->dictation->escTap(), nullptr);
  EXPECT_EQ(logged(), "[dorv] Esc 取消不可用：单键热键无法监听键盘：没有 XInput2\n");
  desktop.keyboard.refuseWith.reset();
  state("listening");
  EXPECT_NE(app->dictation->escTap(), nullptr);
}

TEST_F(PushToTalkTest, SleepOrASessionSwitchCancelsOnlyARecording) {
  launch();
  for (const char* phase : {"idle", "processing", "inserting"}) {
    state(phase);
    mark();
    desktop.sessionEvents->sleep();
    desktop.sessionEvents->resign();
    EXPECT_EQ(calls(), Calls{}) << phase;
  }
  platform::FakeSessionEvents& session = *desktop.sessionEvents;
  const std::vector<std::function<void()>> triggers{[&] { session.sleep(); }, [&] { session.resign(); }};
  for (const auto& trigger : triggers) {
    state("listening");
    mark();
    clearLog();
    trigger();
    EXPECT_EQ(calls(), (Calls{"cancel"}));
    EXPECT_EQ(logged(), "[dorv] 系统要睡眠了：取消本次录音并保住已录内容\n");
    EXPECT_EQ(detail(), "系统睡眠，已取消本次录音（已保留录到的部分）");
  }
}

TEST_F(PushToTalkTest, WakeRegistersTheConfiguredKeyAgainAndRefreshes) {
  launch({{"hotkey", "CTRL+ALT+SPACE"}});
  const auto space = uint32_t(platform::number(K::Space));
  const platform::Modifiers ctrlAlt = platform::Modifier::Control | platform::Modifier::Alt;
  ASSERT_TRUE(desktop.hotkeys->isRegistered(space, ctrlAlt));
  // The settings changed the key meanwhile; wake takes the stored one.
  fake.replies["get_config_json"] = testing::configJson({{"hotkey", "F13"}});
  app->model->refreshConfig();
  clearLog();
  const size_t before = fake.calls().size();
  desktop.sessionEvents->wake();
  EXPECT_EQ(logged(), "[dorv] 唤醒：重新注册热键 F13\n");
  EXPECT_FALSE(desktop.hotkeys->isRegistered(space, ctrlAlt));
  EXPECT_EQ(desktop.keyboard.runningTaps(), 1) << "F13 alone is a key tap";
  EXPECT_EQ(tray().toolTip, "Dorv 语音输入（F13 按住说话）");
  const auto all = fake.calls();
  const std::vector<std::string> sinceWake(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  for (const char* read : {"list_devices", "get_config_json", "get_history", "get_stats"}) {
    EXPECT_NE(std::find(sinceWake.begin(), sinceWake.end(), read), sinceWake.end()) << read;
  }
}

TEST_F(PushToTalkTest, ARegistrationSaysWhatHappenedInTheMenu) {
  const auto space = uint32_t(platform::number(K::Space));
  const platform::Modifiers ctrlAlt = platform::Modifier::Control | platform::Modifier::Alt;
  desktop.hotkeys->takenByOthers.insert({space, ctrlAlt});
  launch({{"hotkey", "CTRL+ALT+SPACE"}});
  const QString reason = HotkeyText::registrationErrorText(platform::HotkeyStatus::Taken);
  EXPECT_EQ(detail(), QStringLiteral("快捷键没生效：") + reason);
  EXPECT_EQ(tray().icon, "waveform.badge.exclamationmark");
  EXPECT_EQ(tray().toolTip, "Dorv 语音输入（CTRL+ALT+SPACE 按住说话）");
  EXPECT_NE(logged().find("[dorv] 热键注册失败（CTRL+ALT+SPACE）：" + reason.toStdString() + "\n"), std::string::npos);

  // The key freed and saved again from the settings: quiet success.
  desktop.hotkeys->takenByOthers.clear();
  EXPECT_EQ(app->model->onHotkeyChanged(QStringLiteral("CTRL+ALT+SPACE")), std::nullopt);
  EXPECT_TRUE(desktop.hotkeys->isRegistered(space, ctrlAlt));
  EXPECT_EQ(detail(), QStringLiteral("快捷键没生效：") + reason) << "only the launch announces";
  app->dictation->registerHotkey(QStringLiteral("CTRL+ALT+SPACE"), true);
  EXPECT_EQ(detail(), "CTRL+ALT+SPACE 按住说话");
}

// The stored key and privacy switch hold from the launch on, not the
// record's defaults.
TEST_F(PushToTalkTest, TheLaunchRegistersTheStoredKeyAndKeepsTheStoredPrivacy) {
  launch({{"hotkey", "ALT_R"}, {"privacy_mode", true}});
  EXPECT_EQ(desktop.hotkeys->registeredCount(), 0u) << "no CTRL+ALT+SPACE grab";
  EXPECT_EQ(desktop.keyboard.runningTaps(), 1);
  EXPECT_TRUE(app->dictation->privacyOn());
  EXPECT_EQ(detail(), "ALT_R 按住说话");

  desktop.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, platform::Modifier::Alt, false});
  EXPECT_EQ(calls(), (Calls{"hotkey_down"}));
  clock().advance(1);
  desktop.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, 0, false});
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));

  state("processing");
  event(R"({"type":"result","payload":{"text":"你好，世界。","latency_ms":812.6}})");
  ASSERT_NE(app->overlay->view(), nullptr);
  EXPECT_EQ(app->overlay->view()->redacted, "已上屏 6 字 · 隐私模式不显示内容");
  EXPECT_FALSE(app->status->recentItem->isVisible());
  EXPECT_EQ(detail(), "已识别 6 字，正在上屏…");
}

TEST_F(PushToTalkTest, MusicPausesWhileTheUserSpeaks) {
  struct Step {
    const char* phase;
    const char* playerAfter;
  };
  const QString vlc = QStringLiteral("org.mpris.MediaPlayer2.vlc");
  // pause_media on: paused from starting through processing, playing again
  // at inserting; a cancel goes straight back to idle.
  launch({{"pause_media", true}});
  desktop.mediaPlayers->statusByPlayer[vlc] = QStringLiteral("Playing");
  for (const Step& s :
       {Step{"starting", "Paused"}, Step{"listening", "Paused"}, Step{"processing", "Paused"},
        Step{"inserting", "Playing"}, Step{"idle", "Playing"}, Step{"starting", "Paused"}, Step{"idle", "Playing"}}) {
    state(s.phase);
    EXPECT_EQ(desktop.mediaPlayers->statusByPlayer[vlc], s.playerAfter) << s.phase;
  }

  // Switched off while paused: the next phase change lets it play, and
  // nothing is paused afterwards.
  state("listening");
  ASSERT_EQ(desktop.mediaPlayers->statusByPlayer[vlc], "Paused");
  fake.replies["get_config_json"] = testing::configJson({{"pause_media", false}});
  event(R"({"type":"config_changed","payload":{"toml":""}})");
  state("processing");
  EXPECT_EQ(desktop.mediaPlayers->statusByPlayer[vlc], "Playing");
  desktop.mediaPlayers->log.clear();
  state("starting");
  state("listening");
  EXPECT_TRUE(desktop.mediaPlayers->log.empty());
}

TEST_F(PushToTalkTest, TheButtonsActOnlyInTheirPhases) {
  launch();
  state("processing");
  app->dictation->toggleTalk();
  app->dictation->talkButtonDown();
  app->dictation->talkButtonUp();
  EXPECT_EQ(calls(), Calls{});
  // The text is on the screen while the core still checks its paste: the
  // mini window's click starts the next recording, as the key does.
  state("inserting");
  app->dictation->toggleTalk();
  EXPECT_EQ(calls(), (Calls{"hotkey_down"}));
  mark();
  state("idle");
  app->dictation->toggleTalk();
  EXPECT_EQ(calls(), (Calls{"hotkey_down"}));
  state("listening");
  app->dictation->toggleTalk();
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
  mark();
  state("idle");
  app->dictation->talkButtonDown();
  state("starting");
  app->dictation->talkButtonUp();
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
  EXPECT_EQ(app->dictation->keyCounts().down, 0) << "buttons are not counted";
}

// The hint under a recording says how it ends: letting go of the key, or a
// second click on the mini window's button; nothing once the core works on
// the recording.
TEST_F(PushToTalkTest, TheCapsulesHintSaysHowTheRecordingEnds) {
  launch();
  const auto hint = [&] { return app->overlay->view() ? app->overlay->view()->hint : QStringLiteral("<none>"); };
  app->dictation->toggleTalk();
  state("starting");
  state("listening");
  EXPECT_EQ(hint(), "再点一次上屏 · Esc 取消");
  app->dictation->toggleTalk();
  state("processing");
  EXPECT_EQ(hint(), "");
  state("idle");
  press();
  state("starting");
  EXPECT_EQ(hint(), "松开上屏 · Esc 取消");
  clock().advance(1);
  release();
  state("processing");
  EXPECT_EQ(hint(), "");
  state("idle");
  app->dictation->toggleTalk();
  state("starting");
  EXPECT_EQ(hint(), "再点一次上屏 · Esc 取消");
  desktop.keyboard.inject({KeyEvent::Press, K::Escape, 0, false});
  EXPECT_EQ(hint(), "") << "已取消";
}

// The hot key goes before the core: a press during the teardown must not
// reach a freed core.
TEST_F(PushToTalkTest, TerminationReleasesTheKeyBeforeTheCoreIsFreed) {
  launch({{"hotkey", "CTRL+ALT+SPACE"}});
  ASSERT_EQ(desktop.hotkeys->registeredCount(), 1u);
  std::optional<size_t> keysAtFree;
  fake.onFree = [&] { keysAtFree = desktop.hotkeys->registeredCount(); };
  app->applicationWillTerminate();
  EXPECT_EQ(keysAtFree, 0u);
  EXPECT_EQ(app->dictation->hotkey(), nullptr);
  fake.onFree = nullptr;
}

}  // namespace
}  // namespace dorv
