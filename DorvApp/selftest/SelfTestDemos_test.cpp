// The demonstrations, the wizard probe's live self-test and the keymap's
// round trip through the delegate, over the fake core and the fake desktop
// (virtual clock, recorded exits): what each prints, when it ends and with
// which status.
#include "selftest/SelfTestDemos.h"

#include <gtest/gtest.h>

#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

// Each test launches the whole delegate with a mode's arguments, then moves the virtual clock by
// hand. Output is captured per step: start() keeps the launch's text in `out`, while advance() and
// verdict() return only what was printed during their own call, so a test can tell which moment a
// line belongs to.
class DemoModeTest : public testing::DelegateTest {
 protected:
  void TearDown() override {
    DelegateTest::TearDown();
    // The environment belongs to the process, not to the fixture: a hold or a stub permission left
    // set would change how the next test's launch behaves. A variable newly set by a test here
    // belongs in this list too.
    for (const char* v : {"DORV_MIC_WAV", "DORV_ONBOARDING_HOLD", "DORV_ALLOW_STUB"}) qunsetenv(v);
  }
  void start(const QStringList& args) {
    testing::StdoutCapture capture;
    launch({}, args);
    out = capture.text();
  }
  std::string advance(double seconds) {
    testing::StdoutCapture capture;
    desktop.scheduler->advance(seconds);
    return capture.text();
  }
  // Calls the probe's verdict handler directly, so no speech has to pass through the fake core.
  // app->onboarding must exist; it still does after the run has ended, which lets a late second
  // verdict be tried.
  std::string verdict(bool passed, const QString& text) {
    testing::StdoutCapture capture;
    app->onboarding->onProbeVerdict(passed, text);
    return capture.text();
  }

  // What the latest start() printed; overwritten by the next launch and not extended by advance()
  // or verdict().
  std::string out;
};

// The upper bound is a signed 32-bit count of milliseconds: 2147484 s would be 2147484000 ms,
// above 2147483647, and so gives no hold, while 1e6 s is 1000000000 ms and fits. Surrounding
// spaces or a unit spoil the whole value instead of being skipped.
TEST(OnboardingHold, WholeDecimalNumbersOnlyAndNothingATimerCannotHold) {
  const struct {
    std::optional<QByteArray> value;
    double seconds;
  } cases[] = {
      {std::nullopt, 0}, {"2.5", 2.5}, {"+3", 3},    {"0", 0},     {"-1", 0},      {"abc", 0},
      {"", 0},           {"2.5 ", 0},  {" 2.5", 0},  {"2.5s", 0},  {"inf", 0},     {"-inf", 0},
      {"nan", 0},        {"1e300", 0}, {"1e400", 0}, {"1e6", 1e6}, {"2147484", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selftest::onboardingHold(c.value), c.seconds) << (c.value ? c.value->constData() : "<absent>");
  }
}

// The verdict's line, then the end: at once, or after the hold with the
// verdict's status even past the time-out.
TEST_F(DemoModeTest, TheProbesVerdictEndsTheRunAtOnceOrAfterTheHold) {
  // A hold of 2.5 is announced as 2s but lasts the full 2.5 s: only the printed number loses its
  // fraction. An `endsAfter` of 0 means the exit is already recorded when verdict() returns, with
  // no hold line.
  const struct {
    const char* hold;
    bool passed;
    std::string holdLine;
    double endsAfter;
  } cases[] = {
      {"2.5", true, "ONBOARDING SELFTEST 保持窗口 2s 供截图\n", 2.5},
      {"0", true, "", 0},
      {"-1", true, "", 0},
      {"abc", true, "", 0},
      {"inf", true, "", 0},
      {"nan", true, "", 0},
      {"1e300", false, "", 0},
      {"40", false, "ONBOARDING SELFTEST 保持窗口 40s 供截图\n", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold);
    qputenv("DORV_MIC_WAV", "/fixtures/two_phrases.wav");
    qputenv("DORV_ALLOW_STUB", "1");
    qputenv("DORV_ONBOARDING_HOLD", c.hold);
    // The recorded exits outlive the application of one round, so they are emptied before the next
    // launch.
    exits.clear();
    start({QStringLiteral("--onboarding-selftest")});
    ASSERT_NE(app->onboarding, nullptr);
    EXPECT_EQ(out.rfind("PROBE ", 0), 0u) << "the judge's lines first";
    EXPECT_NE(out.find("ONBOARDING SELFTEST 判定函数 OK\n"), std::string::npos) << out;
    // Five seconds take the run past the key's release at 4 s, and without a verdict it must still
    // be going.
    advance(5);
    EXPECT_TRUE(exits.empty());

    const QString text = c.passed ? QStringLiteral("今天天气不错，我们开始吧") : QStringLiteral("你好世界。");
    EXPECT_EQ(verdict(c.passed, text), std::string("ONBOARDING SELFTEST ") + (c.passed ? "OK" : "FAIL") +
                                           " 第 3 步出字：" + text.toStdString() + "\n" + c.holdLine);
    const std::vector<int> status{c.passed ? 0 : 1};
    if (c.endsAfter > 0) {
      EXPECT_TRUE(exits.empty());
      EXPECT_NE(app->core, nullptr);
      // With a hold of 40 s the verdict falls at 5 s and the end at 45 s, so this step crosses the
      // 30 s time-out. Empty output shows that the verdict has switched the time-out off;
      // otherwise a failure line and status 2 would turn up here.
      EXPECT_EQ(advance(c.endsAfter - 0.05), "") << "no time-out line";
      EXPECT_TRUE(exits.empty());
      advance(0.05);
    }
    EXPECT_EQ(exits, status);
    EXPECT_EQ(app->core, nullptr) << "the core goes first";
    EXPECT_EQ(verdict(true, text), "") << "only the first verdict counts";
    app->applicationWillTerminate();
    app.reset();
  }
}

TEST_F(DemoModeTest, TheKeyGoesDownAndUpOnTheCoreAndNoVerdictTimesOut) {
  qputenv("DORV_MIC_WAV", "/fixtures/two_phrases.wav");
  qputenv("DORV_ALLOW_STUB", "1");
  start({QStringLiteral("--onboarding-selftest")});
  ASSERT_NE(app->onboarding, nullptr);
  EXPECT_EQ(app->onboarding->startStep, 2);
  // Keeps only the key calls, in order, so that other calls the launch makes on the core do not
  // disturb the comparisons.
  const auto keyCalls = [this] {
    std::vector<std::string> keys;
    for (const std::string& c : calls()) {
      if (c.rfind("hotkey_", 0) == 0) keys.push_back(c);
    }
    return keys;
  };
  // The clock stands at 0.79, 0.81, 3.99, 4.01, 29.91 and 30.11 s after the successive steps. That
  // brackets the press at 0.8 s, the release at 4 s and the time-out at 30 s, with a small margin
  // on both sides against rounding in the sums.
  advance(0.79);
  EXPECT_TRUE(keyCalls().empty());
  advance(0.02);
  EXPECT_EQ(keyCalls(), std::vector<std::string>{"hotkey_down"});
  advance(3.18);
  EXPECT_EQ(keyCalls(), std::vector<std::string>{"hotkey_down"});
  advance(0.02);
  EXPECT_EQ(keyCalls(), (std::vector<std::string>{"hotkey_down", "hotkey_up"}));
  EXPECT_EQ(advance(25.9), "");
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(advance(0.2), "ONBOARDING SELFTEST FAIL 超时（30s 内没出字）\n");
  // Status 2 keeps a time-out apart from a failed verdict, which ends with 1.
  EXPECT_EQ(exits, std::vector<int>{2});
}

TEST_F(DemoModeTest, WithoutARecordingOnlyTheJudgeRuns) {
  // An unset variable and an empty one must both count as no recording. The null round comes first
  // because it relies on the variable still being unset.
  for (const char* wav : {static_cast<const char*>(nullptr), ""}) {
    if (wav) qputenv("DORV_MIC_WAV", wav);
    exits.clear();
    start({QStringLiteral("--onboarding-selftest")});
    EXPECT_EQ(out.rfind("PROBE ", 0), 0u);
    const std::string skip =
        "ONBOARDING SELFTEST 判定函数 OK\nONBOARDING SELFTEST 没有 DORV_MIC_WAV，跳过真实录音（判定函数已通过）\n";
    // Compares the tail of the output. The min() keeps the start position at 0 when the output is
    // shorter than the expected text; the unsigned subtraction would otherwise wrap and substr()
    // would throw.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), skip.size())), skip);
    EXPECT_EQ(exits, std::vector<int>{0});
    advance(5);
    EXPECT_FALSE(fake.called("hotkey_down")) << "nothing is recorded";
    app->applicationWillTerminate();
    app.reset();
  }
}

TEST_F(DemoModeTest, TheEngineGuardStopsTheLivePartWithoutARealEngine) {
  qputenv("DORV_MIC_WAV", "/fixtures/two_phrases.wav");
  // The reply has to be in place before start(), because the guard asks during the launch.
  // DORV_ALLOW_STUB stays unset here, so a stub engine ends the run with status 1.
  fake.replies["diagnose"] = std::string("Dorv core\n引擎：stub（sense 就绪=false / qwen3 就绪=false）");
  start({QStringLiteral("--onboarding-selftest")});
  EXPECT_NE(out.find("ONBOARDING FAIL 引擎没装好"), std::string::npos) << out;
  EXPECT_EQ(exits, std::vector<int>{1});
}

// The nine steps on the clock: the capsule follows them alone, grows for
// the long text and keeps its width for the result, and the process ends
// at 10 s; the push-to-talk key is never registered.
TEST_F(DemoModeTest, TheOverlayDemonstrationsSchedule) {
  start({QStringLiteral("--demo-overlay")});
  EXPECT_NE(logged().find("[dorv] 浮层演示：1.3s 起显示流式文本，3.5s 上屏中，5s 收起\n"), std::string::npos);
  EXPECT_EQ(app->dictation->hotkey(), nullptr);
  CapsuleController& capsule = *app->overlay;
  // Added up, the steps put the clock at 0.29, 0.31, 0.91, 1.21, 3.01, 3.41, 5.01, 7.01, 7.41,
  // 8.41, 9.11, 9.91 and 10.01 s. Changing one of them shifts every later check.
  advance(0.29);
  EXPECT_FALSE(capsule.isVisible());
  advance(0.02);
  EXPECT_EQ(capsule.currentPhase(), Phase::Starting);
  EXPECT_TRUE(capsule.isVisible());
  advance(0.6);
  EXPECT_EQ(capsule.currentPhase(), Phase::Listening);
  ASSERT_NE(capsule.view(), nullptr);
  EXPECT_EQ(capsule.view()->level, 0.0f);
  advance(0.3);
  EXPECT_EQ(capsule.view()->level, 0.06f);
  advance(1.8);
  EXPECT_EQ(capsule.view()->partial, QString::fromUtf8(selftest::kDemoShortPartial));
  const double narrow = capsule.width();
  advance(0.4);
  EXPECT_EQ(capsule.view()->level, 0.11f);
  advance(1.6);
  EXPECT_EQ(capsule.view()->partial, QString::fromUtf8(selftest::kDemoLongPartial));
  const double wide = capsule.width();
  EXPECT_GT(wide, narrow) << "the long text widens the capsule";
  advance(2.0);
  EXPECT_EQ(capsule.view()->partial, QString::fromUtf8(selftest::kDemoResult));
  EXPECT_EQ(capsule.view()->phase, Phase::Processing);
  EXPECT_EQ(capsule.width(), wide) << "the result keeps it wide";
  advance(0.4);
  EXPECT_EQ(capsule.currentPhase(), Phase::Inserting);
  EXPECT_TRUE(capsule.isVisible());
  advance(1.0);
  EXPECT_EQ(capsule.currentPhase(), Phase::Idle);
  advance(0.7);
  EXPECT_FALSE(capsule.isVisible()) << "hidden 0.6 s after idle";
  advance(0.8);
  EXPECT_TRUE(exits.empty());
  advance(0.1);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DemoModeTest, ThePaletteDemonstrationPrintsThePickedTitle) {
  // The digit takes the row by its number, while Return and Enter take 润色 without any move
  // beforehand.
  const struct {
    int code;
    const char* text;
    std::string printed;
  } cases[] = {
      {20, "3", "PALETTE OK 选中：精炼\n"},
      {palette::kReturn, "\r", "PALETTE OK 选中：润色\n"},
      {palette::kEnter, "\r", "PALETTE OK 选中：润色\n"},
  };
  for (const auto& c : cases) {
    exits.clear();
    start({QStringLiteral("--demo-palette")});
    ASSERT_NE(app->paletteDemo, nullptr);
    ASSERT_NE(app->paletteDemo->panel(), nullptr);
    EXPECT_EQ(app->paletteDemo->previewText(), QString::fromUtf8(selftest::kDemoPaletteText));
    EXPECT_EQ(app->paletteDemo->rows().size(), 5u);
    EXPECT_EQ(app->dictation->hotkey(), nullptr);
    // Capturing starts after the launch, so the text is the pick's alone. The exit is recorded
    // within handleKey() itself; the clock is not moved.
    testing::StdoutCapture capture;
    EXPECT_TRUE(app->paletteDemo->handleKey(c.code, QString::fromUtf8(c.text)));
    EXPECT_EQ(capture.text(), c.printed);
    EXPECT_EQ(exits, std::vector<int>{0});
    app->applicationWillTerminate();
    app.reset();
  }

  // Escape closes it; nothing ends the application, however long it runs.
  exits.clear();
  start({QStringLiteral("--demo-palette")});
  EXPECT_TRUE(app->paletteDemo->handleKey(palette::kEscape, QString()));
  EXPECT_EQ(app->paletteDemo->panel(), nullptr);
  EXPECT_EQ(advance(600), "");
  EXPECT_TRUE(exits.empty());
}

TEST_F(DemoModeTest, TheKeymapsRoundTrip) {
  // The 13 units are UTF-16 code units: 你好 is 2, Dorv 4, 42 is 2, the three spaces 3 and the
  // rocket, a surrogate pair, 2. In the last row the two spaces before 期望 are the trailing one of
  // the text read back and the separator.
  const struct {
    bool spareKeys;
    std::optional<QString> readBack;
    std::string printed;
    int status;
  } cases[] = {
      {true, std::nullopt, "TYPETEST OK 写入 13 单元 回读=你好 Dorv 42 🚀\n", 0},
      {false, std::nullopt, "TYPETEST FAIL 无法创建事件\n", 1},
      {true, QStringLiteral("你好 dorv 42 "), "TYPETEST FAIL 回读=你好 dorv 42  期望=你好 Dorv 42 🚀\n", 1},
  };
  for (const auto& c : cases) {
    // The round trip runs inside the launch, so the fake must be set up first; it outlives each
    // application, hence both values are set anew every round.
    desktop.keySynth->spareKeys = c.spareKeys;
    desktop.keySynth->keymapReadBack = c.readBack;
    exits.clear();
    start({QStringLiteral("--type-event-test")});
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(exits, std::vector<int>{c.status});
    EXPECT_TRUE(desktop.keySynth->posted.empty()) << "nothing is posted";
    app->applicationWillTerminate();
    app.reset();
  }
}

}  // namespace
}  // namespace dorv
