// The modes around the push-to-talk key through the delegate, over the fake
// core and the fake desktop on the virtual clock: the keys each posts (the
// fake desktop hands them back to the key watches as the X server would),
// what reaches the core when, the verdict line and the exit. The real keys
// on the X server are tested as the executable on the test desktop.
#include "selftest/HotkeyModes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

using platform::KeyCode;
using platform::KeyEvent;
using Calls = std::vector<std::string>;

// Launches the whole delegate in one of the modes and drives it by hand. start() ends with mark(),
// so calls() in a test lists what reached the core after the launch, or after the test's own later
// mark(). The exit and terminate hooks only record, so the delegate lives on after a verdict and
// can still be inspected.
class HotkeyModeTest : public testing::DelegateTest {
 protected:
  // The variable belongs to the process, so left set it would make the key listener fail in later
  // tests too.
  void TearDown() override {
    DelegateTest::TearDown();
    qunsetenv("DORV_FORCE_TAP_FAIL");
  }
  // Launches the application with `args`, over a configuration that differs from the default by
  // `changes`. Fake replies and refusals that the launch depends on must be in place before this
  // call.
  void start(QStringList args, QJsonObject changes = {}) {
    // Inserted after the caller's changes, so these two values win even if a test passes its own.
    changes.insert(QStringLiteral("onboarding_done"), true);
    changes.insert(QStringLiteral("onboarding_probe_done"), true);
    fake.replies["get_config_json"] = testing::configJson(changes);
    args.prepend(QStringLiteral("/usr/bin/dorv"));
    // The new delegate is built before the assignment destroys the old one. A test that launches
    // twice therefore resets `app` first, or two delegates would share the fake desktop for a
    // moment.
    app = std::make_unique<AppDelegate>(AppDelegate::Setup{
        .arguments = args,
        .coreApi = &testing::FakeCore::api(),
        .desktop = &desktop.desktop,
        .version = QStringLiteral("1.14.0"),
        // The lock stays held until the process ends: one per launch.
        .lockPath = dir.filePath(QStringLiteral("dorv-%1.lock").arg(++launches_)),
        .terminate = [this] { ++terminateRequests; },
        .exit = [this](int status) { exits.push_back(status); },
        .killSelf = [] {},
        .started = std::chrono::steady_clock::now(),
    });
    // Modes that finish inside the launch print their verdict here and are checked through `out`.
    // Those that wait on timers print during runTo() instead.
    testing::StdoutCapture capture;
    app->applicationDidFinishLaunching();
    out = capture.text();
    // The clock is not set back between launches, so each launch notes its own zero for runTo().
    started_ = clock().now();
    mark();
  }
  platform::FakeScheduler& clock() { return *desktop.scheduler; }

  // Runs the clock to `seconds` after the start, in small steps; the keys
  // posted meanwhile reach the key watches as the desktop would deliver
  // them. What was printed meanwhile.
  std::string runTo(double seconds) {
    // `seconds` is a point in time after the launch, not a duration: runTo(1.69) after runTo(0.79)
    // advances by 0.9 s. A point already passed advances nothing and returns an empty string.
    testing::StdoutCapture capture;
    const double until = started_ + seconds;
    // The tolerance keeps rounding in the summed steps from causing one more, vanishingly small
    // step.
    while (clock().now() < until - 1e-9) {
      // A key posted by a timer is relayed at the end of its step, at most 10 ms late. Larger
      // steps would blur the checks that sit 10 ms either side of an expected moment.
      clock().advance(std::min(0.01, until - clock().now()));
      relayPostedKeys();
    }
    return capture.text();
  }
  void relayPostedKeys() {
    auto& posted = desktop.keySynth->posted;
    // `relayed_` survives between passes, so a key is delivered once. The size is read again on
    // each round, so a key posted in response to a delivered one goes out in the same pass.
    for (; relayed_ < posted.size(); ++relayed_) {
      const auto& p = posted[relayed_];
      // A modifier key arrives as a change of the modifier state, not as a press or release. The
      // state sent is the one after the change: its bit is set on the way down and cleared on the
      // way up.
      if (const platform::Modifiers m = platform::modifierOf(p.key)) {
        held_ = p.down ? held_ | m : held_ & ~m;
        desktop.keyboard.inject({KeyEvent::ModifiersChanged, p.key, held_, false});
      } else {
        desktop.keyboard.inject({p.down ? KeyEvent::Press : KeyEvent::Release, p.key, held_, false});
      }
    }
  }
  // What was posted, as "+F13 -F13" with key numbers.
  std::string postedKeys() const {
    // Covers the whole test and ignores mark(), so later expectations repeat the earlier keys:
    // "+105 -105" grows to "+105 -105 +105 -105 +61 -61".
    std::string s;
    for (const auto& p : desktop.keySynth->posted) {
      if (!s.empty()) s += ' ';
      s += (p.down ? "+" : "-") + std::to_string(platform::number(p.key));
    }
    return s;
  }
  void coreEvent(const std::string& json) {
    // Goes through the application's own parser, so a malformed event fails here. The assertion
    // leaves only this helper, and the test itself carries on. Needs a live core, so call it
    // before the verdict of a mode that drops the core.
    std::optional<CoreEvent> e = CoreEvent::fromJson(QByteArray::fromStdString(json));
    ASSERT_TRUE(e) << json;
    app->core->deliverEvent(*e);
  }

  std::string out;

 private:
  double started_ = 0;
  int launches_ = 0;
  size_t relayed_ = 0;
  // The modifiers down at this point of the relayed keys, sent along with the ordinary ones.
  platform::Modifiers held_ = 0;
};

TEST_F(HotkeyModeTest, TheSelfTestCountsTheRightAltItPostsAndKeepsItFromTheCore) {
  start({QStringLiteral("--hotkey-selftest")}, {{"hotkey", "CTRL+ALT+SPACE"}});
  EXPECT_NE(logged().find("[dorv] 热键自测：注册 ALT_R（右 Alt），keyCode=61，0.8s 后合成按下，1.7s 后合成松开\n"),
            std::string::npos)
      << logged();
  EXPECT_FALSE(desktop.hotkeys->isRegistered(49, platform::Modifier::Control | platform::Modifier::Alt))
      << "the configured combination gave way to the right Alt";
  // The checks straddle the logged times: nothing is posted at 0.79 s, the press is out by 1.69 s,
  // and the release of 1.7 s is there well before the verdict at 5 s.
  EXPECT_EQ(runTo(0.79), "");
  EXPECT_EQ(postedKeys(), "");
  runTo(1.69);
  EXPECT_EQ(postedKeys(), "+61");
  EXPECT_EQ(runTo(4.99), "");
  EXPECT_EQ(postedKeys(), "+61 -61");
  EXPECT_EQ(runTo(5.01), "HOTKEYTEST OK 按下=1 松开=1 提交=0\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(calls(), Calls{}) << "no press reaches the core";
  EXPECT_NE(app->core, nullptr) << "the core is not dropped";
  EXPECT_EQ(desktop.keyboard.runningTaps(), 0) << "the key was let go";
}

TEST_F(HotkeyModeTest, TheSelfTestFailsWhenTheKeyListenerCannotStart) {
  // Has to precede start(), because the key is registered during the launch. The verdict still
  // comes at 5 s, with nothing counted.
  desktop.keyboard.refuseWith = QStringLiteral("没有键盘监听");
  start({QStringLiteral("--hotkey-selftest")}, {{"hotkey", "CTRL+ALT+SPACE"}});
  EXPECT_EQ(runTo(5.01), "HOTKEYTEST FAIL 按下=0 松开=0 提交=0\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_NE(logged().find("热键注册失败（ALT_R）"), std::string::npos) << logged();
}

// The mode seeds a text at about 0.6 s, taps once by 1.41 s and presses again by 1.63 s. The
// second case shows that recognising the double tap is not enough: the clipboard must also hold
// the seeded text.
TEST_F(HotkeyModeTest, ADoubleTapFetchesTheSeededResult) {
  struct Case {
    std::optional<std::string> lastResult;  // what the core kept
    std::string line;
    int status;
  } cases[] = {
      {"双击取回测试文本-DT1", "DOUBLETAP OK 识别双击=true 剪贴板=双击取回测试文本-DT1\n", 0},
      // Nothing kept: the clipboard keeps what it held.
      {std::nullopt, "DOUBLETAP FAIL 识别双击=true 剪贴板=用户自己的\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    exits.clear();
    // Both are set anew for each case, since the first case leaves its text in the clipboard and
    // its reply in the fake core.
    desktop.clipboard->writeByOther(QStringLiteral("用户自己的"));
    fake.replies.erase("get_last_result");
    if (c.lastResult) fake.replies["get_last_result"] = *c.lastResult;
    start({QStringLiteral("--double-tap-test")});
    EXPECT_TRUE(app->dictation->injector().dryRun);
    runTo(0.61);
    EXPECT_EQ(calls(), Calls{"debug_submit_text(双击取回测试文本-DT1)"});
    mark();
    runTo(1.41);
    EXPECT_EQ(calls(), Calls{"hotkey_down"});
    runTo(1.61);
    EXPECT_EQ(calls(), Calls{"hotkey_down"}) << "the tap's release is held back";
    EXPECT_FALSE(app->dictation->doubleTapped());
    runTo(1.63);
    // The second press turns the waiting release into a cancel. The kept result is dropped only
    // when there was one to fetch.
    Calls expected{"hotkey_down", "cancel"};
    if (c.lastResult) expected.push_back("drop_last_result");
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(app->dictation->doubleTapped());
    EXPECT_EQ(runTo(2.09), "");
    EXPECT_EQ(runTo(2.11), c.line);
    expected.insert(expected.end(), {"clear_event_cb", "core_free"});
    EXPECT_EQ(calls(), expected) << "the held-back release never went out";
    EXPECT_EQ(exits, std::vector<int>{c.status});
    EXPECT_EQ(app->core, nullptr) << "the core is dropped";
    // Called by hand because the exit hook merely recorded the status. The reset then clears the
    // way for the next case's launch.
    app->applicationWillTerminate();
    app.reset();
  }
}

// The press goes out by 0.61 s and its release about 1.1 s, once no second tap has come. The
// verdict at about 1.5 s accepts two error codes, too_short and no_audio; another code or no error
// fails.
TEST_F(HotkeyModeTest, ASingleTapComesBackAsTooShort) {
  struct Case {
    const char* code;  // of the error the core answers the release with; none: no error
    std::string line;
    int status;
  } cases[] = {
      {"too_short", "SINGLETAP OK 收到太短提示=true 双击标记=false\n", 0},
      {"no_audio", "SINGLETAP OK 收到太短提示=true 双击标记=false\n", 0},
      {"too_quiet", "SINGLETAP FAIL 收到太短提示=false 双击标记=false\n", 1},
      {nullptr, "SINGLETAP FAIL 收到太短提示=false 双击标记=false\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    exits.clear();
    start({QStringLiteral("--single-tap-test")});
    EXPECT_TRUE(app->dictation->injector().dryRun);
    runTo(0.61);
    EXPECT_EQ(calls(), Calls{"hotkey_down"});
    // Gives the dictation a phase that can be checked after the error, to show that the mode's
    // listening in does not take events away from it.
    coreEvent(R"({"type":"state","payload":{"phase":"listening"}})");
    runTo(1.09);
    EXPECT_EQ(calls(), Calls{"hotkey_down"}) << "held back 0.4 s";
    runTo(1.11);
    EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
    // The message is the same for every code, so the differing verdicts can come only from the
    // code.
    if (c.code) coreEvent(std::string(R"({"type":"error","payload":{"code":")") + c.code + R"(","message":"太短"}})");
    EXPECT_EQ(app->dictation->phase(), Phase::Listening) << "the application still sees the events";
    EXPECT_EQ(runTo(1.51), c.line);
    EXPECT_EQ(exits, std::vector<int>{c.status});
    EXPECT_EQ(app->core, nullptr);
    app->applicationWillTerminate();
    app.reset();
  }
}

TEST(DegradeVerdict, TheProblemsInTheirOrder) {
  const QString refused = QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足）");
  struct Case {
    selftest::DegradeFindings found;
    QString line;
  } cases[] = {
      {{refused, std::nullopt, std::nullopt},
       QStringLiteral("DEGRADETEST OK 单键原因=") + refused +
           QStringLiteral(" 组合键=可用 权限提示=（三项齐全） 问题=无")},
      // A summary of the missing grants passes, an empty one is none.
      {{refused, std::nullopt, QStringLiteral("缺少权限：麦克风")},
       QStringLiteral("DEGRADETEST OK 单键原因=") + refused +
           QStringLiteral(" 组合键=可用 权限提示=缺少权限：麦克风 问题=无")},
      {{refused, std::nullopt, QString()},
       QStringLiteral("DEGRADETEST OK 单键原因=") + refused +
           QStringLiteral(" 组合键=可用 权限提示=（三项齐全） 问题=无")},
      // Everything wrong at once, in the order the problems are found.
      {{std::nullopt, QStringLiteral("已被占用"), QStringLiteral("麦克风没开")},
       QStringLiteral("DEGRADETEST FAIL 单键原因=（空） 组合键=可用 权限提示=麦克风没开 "
                      "问题=单键失败没给出原因；组合键也被拒：已被占用；权限提示不合规：麦克风没开")},
  };
  for (const Case& c : cases) {
    const selftest::DegradeVerdict v = selftest::degradeVerdict(c.found);
    EXPECT_EQ(v.line, c.line);
    // The expected flag is read from the expected line, so the printed word and the value behind
    // the exit status cannot drift apart.
    EXPECT_EQ(v.ok, c.line.contains(QStringLiteral(" OK ")));
  }
}

TEST_F(HotkeyModeTest, TheDegradedRegistrationRunsBeforeTheSetUp) {
  // Free combination, every grant.
  start({QStringLiteral("--degrade-test")});
  // Read from `out` without running the clock: this mode gives its verdict and exits within the
  // launch.
  EXPECT_EQ(out,
            "DEGRADETEST OK 单键原因=单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足） 组合键=可用 "
            "权限提示=（三项齐全） 问题=无\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(app->status, nullptr) << "ended before the interactive set-up";
  EXPECT_EQ(app->core, nullptr);
  EXPECT_NE(logged().find("热键注册失败（ALT_R）：单键热键需要"), std::string::npos) << logged();
  app.reset();

  // Another client holds Ctrl+Alt+Space.
  exits.clear();
  desktop.hotkeys->takenByOthers.insert({49, platform::Modifier::Control | platform::Modifier::Alt});
  start({QStringLiteral("--degrade-test")});
  // Taken from the application's own table of texts, so a rewording there does not break this
  // test.
  const std::string taken = HotkeyText::registrationErrorText(platform::HotkeyStatus::Taken).toStdString();
  EXPECT_NE(out.find(" 组合键=可用 权限提示=（三项齐全） 问题=组合键也被拒：" + taken + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.rfind("DEGRADETEST FAIL ", 0), 0u) << out;
  EXPECT_EQ(exits, std::vector<int>{1});
}

class SettingsLiveTest : public HotkeyModeTest {
 protected:
  void SetUp() override {
    HotkeyModeTest::SetUp();
    // The launch already reads this: with neither engine ready, the mode stops at its guard. The
    // engine stands on the second line because the verdict has to pick that line out of the
    // report.
    fake.replies["diagnose"] = "Dorv core 0.8.1\n引擎：stub（SenseVoice 就绪=true / Qwen3 就绪=false）\n";
  }
};

TEST_F(SettingsLiveTest, TheKeyThenTheEngineAndBackToTheEngineInUse) {
  start({QStringLiteral("--settings-live-test")}, {{"engine", "stub"}});
  EXPECT_EQ(app->status, nullptr) << "before the interactive set-up";
  EXPECT_TRUE(QFileInfo(QDir::temp().filePath(QStringLiteral("dorv-setlive-%1").arg(::getpid()))).isDir());
  // F13 counts and reaches the core; after the switch only the right Alt does.
  runTo(0.7);
  EXPECT_EQ(postedKeys(), "+105 -105");
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
  runTo(2.69);
  // Three taps are posted but two count. The second F13 tap comes after the switch to the right
  // Alt and must do nothing, which is why the core sees two pairs and countedDown() is 2.
  EXPECT_EQ(postedKeys(), "+105 -105 +105 -105 +61 -61");
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up", "hotkey_down", "hotkey_up"}));
  EXPECT_EQ(app->hotkeyModes->countedDown(), 2);
  mark();
  runTo(2.71);
  EXPECT_EQ(calls(), Calls{"set_engine(qwen3)"});

  // The confirmation arrives as an event of type error, told apart by its code. Together with the
  // changed diagnosis it is what the verdict needs to pass the engine half.
  coreEvent(R"({"type":"error","payload":{"code":"engine_ready","message":"已切换到 qwen3，下次录音生效"}})");
  fake.replies["diagnose"] = "引擎：qwen3（SenseVoice 就绪=true / Qwen3 就绪=true）";
  // The verdict comes 20 s after the engine was asked for at 2.7 s, even though the confirmation
  // is long in.
  EXPECT_EQ(runTo(22.69), "");
  EXPECT_EQ(runTo(22.71),
            "SETLIVE OK 热键切换=通过 引擎=引擎：qwen3（SenseVoice 就绪=true / Qwen3 就绪=true） 问题=无\n");
  EXPECT_EQ(calls(), (Calls{"set_engine(qwen3)", "set_engine(stub)", "clear_event_cb", "core_free"}))
      << "back to the engine in use, not sense";
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(app->core, nullptr);
}

TEST_F(SettingsLiveTest, NothingTriggersAndTheEngineIsRefused) {
  desktop.keyboard.refuseWith = QStringLiteral("没有键盘监听");
  start({QStringLiteral("--settings-live-test")}, {{"engine", "stub"}});
  runTo(2.6);
  // Set shortly before the request at 2.7 s, so the launch still runs with the usual status and
  // only the switch is refused. The verdict prints this status as -4.
  fake.status = DORV_ERR_UNAVAILABLE;
  // Neither an engine line nor a confirmation.
  fake.replies["diagnose"] = "Dorv core 0.8.1\n";
  EXPECT_EQ(runTo(22.71),
            "SETLIVE FAIL 热键切换=通过 引擎= 问题=F13 没触发；换键后新键没触发；切 qwen3 被拒：返回 -4；"
            "切了引擎但诊断仍是：；没收到 engine_ready（可能模型没装）\n");
  EXPECT_EQ(calls(), (Calls{"set_engine(qwen3)", "clear_event_cb", "core_free"}))
      << "a refused switch changed nothing to switch back";
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(SettingsLiveTest, TheEngineGuardComesFirst) {
  fake.replies["diagnose"] = "引擎：sense（SenseVoice 就绪=false / Qwen3 就绪=false）";
  start({QStringLiteral("--settings-live-test")});
  EXPECT_EQ(out.rfind("SETLIVE FAIL 引擎没装好", 0), 0u) << out;
  EXPECT_EQ(exits, std::vector<int>{1});
  // Past the first F13 tap of a normal run, which is out by 0.7 s, so a timer left running would
  // show here.
  runTo(1);
  EXPECT_EQ(postedKeys(), "") << "the mode never started";
}

TEST(SlotNames, AListOfQuotedNames) {
  EXPECT_EQ(selftest::nameList({}), "[]");
  EXPECT_EQ(selftest::nameList({QStringLiteral("日常")}), R"(["日常"])");
  EXPECT_EQ(selftest::nameList({QStringLiteral("日常"), QStringLiteral("邮件"), QStringLiteral("笔记")}),
            R"(["日常", "邮件", "笔记"])");
}

TEST_F(HotkeyModeTest, TheSlotTestTriggersTheSecondRegisteredSlot) {
  // Builds one profile as the core reports it. The strings go in unescaped, so they must not
  // contain quotes or backslashes.
  const auto profile = [](const char* name, const char* slot, bool active) {
    return std::string(R"({"name":")") + name + R"(","icon":"message","level":"light","prompt":"","slot":")" + slot +
           R"(","active":)" + (active ? "true" : "false") + "}";
  };
  // At least two slots must register, and the trigger goes to the second of those, not to the
  // second profile. With no active profile the name before the switch is printed as "?".
  struct Case {
    std::vector<std::string> profiles;
    std::string line;
    int status;
  } cases[] = {
      {{profile("日常", "CTRL+ALT+1", true), profile("邮件", "CTRL+ALT+2", false),
        profile("笔记", "CTRL+ALT+3", false)},
       R"(SLOTTEST OK 槽位=["日常", "邮件", "笔记"] 触发=邮件 切换前=日常)",
       0},
      // The first slot is skipped: the second registered one is the third profile.
      {{profile("日常", "F13", false), profile("邮件", "CTRL+ALT+2", false), profile("笔记", "CTRL+ALT+3", false)},
       R"(SLOTTEST OK 槽位=["邮件", "笔记"] 触发=笔记 切换前=?)",
       0},
      {{profile("日常", "CTRL+ALT+1", true), profile("邮件", "", false)},
       R"(SLOTTEST FAIL 注册到的槽位不足：["日常"])",
       1},
      {{}, "SLOTTEST FAIL 注册到的槽位不足：[]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    exits.clear();
    std::string list;
    for (const std::string& p : c.profiles) list += (list.empty() ? "" : ",") + p;
    fake.replies["get_profiles"] = R"({"profiles":[)" + list + "]}";
    start({QStringLiteral("--slot-test")});
    EXPECT_EQ(out, c.line + "\n");
    EXPECT_EQ(exits, std::vector<int>{c.status});
    EXPECT_EQ(desktop.hotkeys->registeredCount(), 0u) << "the slots were let go";
    EXPECT_EQ(calls(), Calls{}) << "the trigger does not make the profile active";
    app.reset();
  }
  // The log gathers over all the launches, so the line of the second case is still found after the
  // loop.
  EXPECT_NE(logged().find("[dorv] 槽位注册：邮件,笔记 问题：「日常」的槽位 F13 不是带修饰键的组合，已跳过\n"),
            std::string::npos)
      << logged();
}

}  // namespace
}  // namespace dorv
