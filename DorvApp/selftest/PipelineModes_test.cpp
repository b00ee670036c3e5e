/*
 * Launches the pipeline modes over a fake core and a fake desktop and plays the core's part by
 * hand: each test delivers events as JSON and compares what each one printed. Time moves only when
 * a test advances the scheduler, so limits are checked a tenth of a second before they expire and
 * again when they do. Exits are recorded in a list instead of ending the process, which lets a
 * test go on after a verdict and prove that nothing follows it. Replies and statuses set on the
 * fake must be in place before the launch that reads them.
 */
#include "selftest/PipelineModes.h"

#include <gtest/gtest.h>

#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

using selftest::decodeBudget;

// The text the mode hands to the core; the tests also use it as the fake's last result, which the
// verdict line quotes.
const std::string kSelfTestText = "自测：你好，Dorv。";

class PipelineModesTest : public testing::DelegateTest {
 protected:
  // The environment belongs to the whole process, so a switch left set would reach the next test,
  // even when this one stopped halfway.
  void TearDown() override {
    qunsetenv("DORV_FAULT_FAIL_SEGMENTS");
    qunsetenv("DORV_KILL_ON_SUBMIT");
    DelegateTest::TearDown();
  }

  // Launches with `args`; what the launch printed is in `out`.
  void run(QStringList args) {
    testing::StdoutCapture capture;
    launchAnyMode({}, std::move(args));
    out = capture.text();
  }
  // The previous launch ends as the process would.
  void relaunch(QStringList args) {
    // There is no application yet when a test's first launch goes through here.
    if (app) app->applicationWillTerminate();
    app.reset();
    // Emptied so that a later check for one status speaks of this launch alone. Replies set on the
    // fake stay for the next launch.
    exits.clear();
    run(std::move(args));
  }

  // One event as the bridge hands it to whoever holds the core's events,
  // and what that printed.
  std::string deliver(const std::string& json) {
    std::optional<CoreEvent> e = CoreEvent::fromJson(QByteArray::fromStdString(json));
    // Without this check a mistyped event would deliver nothing and still satisfy a test that
    // expects no output.
    EXPECT_TRUE(e) << json;
    testing::StdoutCapture capture;
    if (e) app->core->deliverEvent(*e);
    return capture.text();
  }
  std::string phase(const std::string& word) {
    return deliver(R"({"type":"state","payload":{"phase":")" + word + R"("}})");
  }
  std::string advance(double seconds) {
    testing::StdoutCapture capture;
    desktop.scheduler->advance(seconds);
    return capture.text();
  }

  std::string out;
};

// ---- --self-test ----

TEST_F(PipelineModesTest, SelfTestPassesAtIdleAfterInsertingWithTheTrailAndTheLastResult) {
  fake.replies["get_last_result"] = kSelfTestText;
  run({QStringLiteral("--self-test")});
  EXPECT_TRUE(fake.called("debug_submit_text(" + kSelfTestText + ")"));
  EXPECT_EQ(app->status, nullptr) << "it runs before the interactive set-up";

  // An idle before the text was inserted does not end it.
  EXPECT_EQ(phase("idle"), "");
  EXPECT_EQ(phase("processing"), "");
  EXPECT_EQ(deliver(R"({"type":"result","payload":{"text":"自测：你好，Dorv。"}})"), "");
  // From here calls() leaves out what the launch asked of the core.
  mark();
  deliver(R"({"type":"submit_request","payload":{"task_id":"t1","text":"自测：你好，Dorv。","mode":"paste"}})");
  EXPECT_EQ(calls(), std::vector<std::string>{"submit_result(t1,ok,)"}) << "the dry run reports success";
  EXPECT_EQ(desktop.keySynth->field, "") << "nothing typed";
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(phase("inserting"), "");
  // The trail keeps the early idle although it decided nothing, while the result and the submit
  // request leave no entry.
  EXPECT_EQ(phase("idle"),
            "SELFTEST OK 事件序列: state:idle → state:processing → state:inserting → state:idle | 结果=" +
                kSelfTestText + "\n");
  // Comparing the whole list also proves that the process was ended just once.
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.freed());
  // The time-out that was scheduled at the start says nothing more.
  EXPECT_EQ(advance(10), "");
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(PipelineModesTest, SelfTestFailsWithTwoOnAnErrorOrAfterFiveSeconds) {
  run({QStringLiteral("--self-test")});
  phase("processing");
  EXPECT_EQ(deliver(R"({"type":"error","payload":{"code":"polish_failed","message":"润色失败"}})"),
            "SELFTEST FAIL: 收到错误事件 polish_failed | 序列: state:processing → error:polish_failed\n");
  EXPECT_EQ(exits, std::vector<int>{2});
  EXPECT_TRUE(fake.freed());
  EXPECT_NE(logged().find("错误 polish_failed: 润色失败"), std::string::npos) << "routed as usual first";
  // Nothing follows the verdict.
  EXPECT_EQ(phase("inserting") + phase("idle") + advance(10), "");
  EXPECT_EQ(exits, std::vector<int>{2});

  // With both modes on the command line the self-test wins.
  relaunch({QStringLiteral("--self-test"), QStringLiteral("--decode-wav"), QStringLiteral("x.wav")});
  phase("processing");
  EXPECT_EQ(advance(4.9), "");
  EXPECT_EQ(advance(0.1), "SELFTEST FAIL: 超时：5 秒内没有走完 识别→上屏→空闲 | 序列: state:processing\n");
  EXPECT_EQ(exits, std::vector<int>{2});
  EXPECT_FALSE(fake.called("decode_wav")) << "the self-test runs alone";
}

// ---- --mic-test ----

TEST_F(PipelineModesTest, MicTestIsOkAtIdleWithATextAndTimesOutAfterTwentySecondsMore) {
  run({QStringLiteral("--mic-test"), QStringLiteral("3")});
  EXPECT_TRUE(fake.called("debug_record(3)"));
  EXPECT_TRUE(app->dictation->injector().dryRun);
  // An idle without a text is no verdict.
  EXPECT_EQ(phase("idle"), "");
  EXPECT_EQ(deliver(R"({"type":"result","payload":{"text":"你好。","latency_ms":300,"decode_ms":90}})"),
            "RESULT 松手→出字 300ms（其中识别 90ms）\n");
  EXPECT_EQ(phase("inserting"), "");
  EXPECT_EQ(phase("idle"), "MICTEST OK 录音 3s | 结果=你好。\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.freed());
  EXPECT_EQ(advance(30), "");

  // N + 20 s; a negative N fires at once.
  for (const auto& [seconds, wait] : std::vector<std::pair<QString, double>>{{"3", 23}, {"-30", 0}}) {
    relaunch({QStringLiteral("--mic-test"), seconds});
    if (wait > 0) {
      EXPECT_EQ(advance(wait - 0.1), "") << seconds.toStdString();
    }
    EXPECT_EQ(advance(wait > 0 ? 0.1 : 0),
              "MICTEST FAIL 超时（监听阶段无结果）。若首次运行，请在桌面的声音设置里选好输入设备后重试\n")
        << seconds.toStdString();
    EXPECT_EQ(exits, std::vector<int>{2});
    EXPECT_TRUE(fake.freed());
  }
  EXPECT_TRUE(fake.called("debug_record(-30)")) << "the core keeps the length within its limits";
}

// ---- --decode-wav ----

TEST_F(PipelineModesTest, DecodeWavPrintsEachEventAndAnswersInsertionUndelivered) {
  run({QStringLiteral("--decode-wav"), QStringLiteral("/no/such.wav")});
  EXPECT_TRUE(fake.called("decode_wav(/no/such.wav)"));
  EXPECT_EQ(app->dictation, nullptr) << "no road: nothing is inserted";
  EXPECT_EQ(deliver(R"({"type":"notice","payload":{"code":"denoise_off","message":"降噪没开"}})"),
            "WAVNOTICE denoise_off 降噪没开\n");
  EXPECT_EQ(deliver(R"({"type":"result","payload":{"text":"你好世界"}})"), "WAVRESULT 你好世界\n");
  mark();
  // Only a request with a task_id can be answered. The second one has none, so a single call is
  // expected for the two.
  EXPECT_EQ(deliver(R"({"type":"submit_request","payload":{"task_id":"t7","text":"你好世界"}})"), "");
  EXPECT_EQ(deliver(R"({"type":"submit_request","payload":{"text":"没有编号"}})"), "");
  EXPECT_EQ(calls(), std::vector<std::string>{"submit_result(t7,undelivered,cli)"});
  // This error is the echo of the answer just given, so it is printed without ending the run;
  // engine_failed, in a later test, ends it with 2.
  EXPECT_EQ(deliver(R"({"type":"error","payload":{"code":"submit_undelivered","message":"cli"}})"),
            "WAVSUBMIT submit_undelivered（CLI 无注入器，属预期）\n");
  EXPECT_EQ(phase("inserting"), "");
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(phase("idle"), "WAVTEST OK\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.freed());
  EXPECT_EQ(advance(30), "") << "the budget's time-out says nothing more";
}

TEST_F(PipelineModesTest, DecodeWavWithAFailedSegmentEndsWithItsRetry) {
  // The retry's text decides the status: 世界 gives 0, an empty text gives 1.
  for (const auto& [retried, status] : std::vector<std::pair<std::string, int>>{{"世界", 0}, {"", 1}}) {
    qputenv("DORV_FAULT_FAIL_SEGMENTS", "1");
    relaunch({QStringLiteral("--decode-wav"), QStringLiteral("/no/such.wav")});
    // Read once, at the start.
    qunsetenv("DORV_FAULT_FAIL_SEGMENTS");
    EXPECT_EQ(deliver(R"({"type":"error","payload":{"code":"partial_result","message":"第 1 段失败"}})"),
              "WAVPARTIAL 第 1 段失败\n");
    // Of the failed segments 1 and 3 the first is retried, and 返回=0 is the status the fake
    // returned for that call.
    EXPECT_EQ(deliver(R"({"type":"failed_segments","payload":{"indexes":[1,3]}})"),
              "WAVFAILED [1, 3]\nWAVRETRY 第 1 段 返回=0 \n");
    EXPECT_TRUE(fake.called("retry_segment(1)"));
    EXPECT_EQ(phase("idle"), "") << "the retry is still out";
    // The retry's result ends the run by itself; no second idle is needed.
    EXPECT_EQ(deliver(R"({"type":"segment_result","payload":{"index":1,"text":")" + retried + R"("}})"),
              "WAVSEGRESULT " + retried + "\n");
    EXPECT_EQ(exits, std::vector<int>{status}) << retried;
  }
}

TEST_F(PipelineModesTest, DecodeWavEndsOnAnErrorTheBudgetOrTheKillSwitch) {
  const auto again = [this] { relaunch({QStringLiteral("--decode-wav"), QStringLiteral("/no/such.wav")}); };
  again();
  EXPECT_EQ(deliver(R"({"type":"error","payload":{"code":"engine_failed","message":"识别失败"}})"),
            "WAVERROR engine_failed: 识别失败\n");
  EXPECT_EQ(exits, std::vector<int>{2});

  // A file nobody can read gets the shortest budget.
  again();
  // The path does not exist, so the length is unknown and the budget is 25 s.
  EXPECT_EQ(advance(24.9), "");
  EXPECT_EQ(advance(0.1), "WAVTEST FAIL 超时（25s 预算）\n");
  EXPECT_EQ(exits, std::vector<int>{1});

  again();
  // Set after the launch and to an empty value, yet it works: this switch is looked up when the
  // request arrives, and being set is enough. The fault switch, by contrast, is read at the start.
  qputenv("DORV_KILL_ON_SUBMIT", "");
  deliver(R"({"type":"result","payload":{"text":"你好"}})");
  mark();
  deliver(R"({"type":"submit_request","payload":{"task_id":"t1","text":"你好"}})");
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(calls(), std::vector<std::string>{}) << "killed before any answer";
}

TEST_F(PipelineModesTest, ARefusedDecodeNamesTheCoresStatusAndMessage) {
  fake.status = -3;
  fake.error = "采样率必须是 16000";
  // The refusal is known during the launch, so the verdict is already in `out` and no event is
  // delivered.
  run({QStringLiteral("--decode-wav"), QStringLiteral("/x.wav")});
  EXPECT_EQ(out, "WAVTEST FAIL 受理失败（-3）采样率必须是 16000\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST(DecodeBudget, TwentySecondsAndAFifthMoreThanTheRecordingAtLeastTwentyFive) {
  // The budget is the larger of 25 and 20 + 1.2 × length: 4 s gives 24.8 and is raised to 25, 5 s
  // gives 26, 60 s gives 92.
  const std::vector<std::pair<std::optional<double>, double>> cases{{std::nullopt, 25}, {0.0, 25},  {4.0, 25},
                                                                    {5.0, 26},          {10.0, 32}, {60.0, 92}};
  for (const auto& [duration, budget] : cases) EXPECT_DOUBLE_EQ(decodeBudget(duration), budget);
}

// ---- the engine guard and --segment-test ----

TEST_F(PipelineModesTest, ModesThatNeedRecognitionStopAtTheEngineGuard) {
  // The selected engine is the one that is not ready. That the other one is ready must not let the
  // modes through.
  fake.replies["diagnose"] = "Dorv core 1.14\n引擎：sense（SenseVoice 就绪=false / Qwen3 就绪=true）\n";
  for (const QStringList& args : std::vector<QStringList>{{QStringLiteral("--decode-wav"), QStringLiteral("a.wav")},
                                                          {QStringLiteral("--segment-test")},
                                                          {QStringLiteral("--mic-test"), QStringLiteral("3")}}) {
    relaunch(args);
    const std::string tag = args.front() == "--decode-wav" ? "WAVTEST"
                            : args.front() == "--mic-test" ? "MICTEST"
                                                           : "SEGTEST";
    // Only the beginning is compared; rfind with position 0 finds the text nowhere else.
    EXPECT_EQ(out.rfind(tag + " FAIL 引擎没装好，stub 会造出假文本，所以不跑：引擎：sense（", 0), 0u) << out;
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_FALSE(fake.called("decode_wav") || fake.called("retry_segment") || fake.called("debug_record"));
  }
}

TEST_F(PipelineModesTest, SegmentTestAsksForASegmentThatDoesNotExist) {
  // OK needs both an empty list and a refusal of the segment that does not exist.
  fake.replies["failed_segments"] = "[]";
  fake.status = -3;
  fake.error = "第 3 段没有可重试的音频";
  run({QStringLiteral("--segment-test")});
  EXPECT_EQ(out, "SEGTEST OK 可重试段=[] 不存在的段返回=-3 原因=第 3 段没有可重试的音频\n");
  EXPECT_TRUE(fake.called("retry_segment(3)"));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.freed());

  // Right after a recording that kept a failed segment.
  fake.replies["failed_segments"] = "[0, 2]";
  relaunch({QStringLiteral("--segment-test")});
  EXPECT_EQ(out, "SEGTEST FAIL 可重试段=[0, 2] 不存在的段返回=-3 原因=第 3 段没有可重试的音频\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

}  // namespace
}  // namespace dorv
