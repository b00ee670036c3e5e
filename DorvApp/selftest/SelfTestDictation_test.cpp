// --simulate and the acceptance run through the delegate, over the fake core
// and the fake desktop on the virtual clock: the keys they post reach the
// registered key as the X server hands XTest keys to the key watch, the
// core's events are delivered as the bridge does, and every line, core
// call and exit is caught. The report goes to a scratch directory here;
// the executable's runs on the test desktop write the real one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "selftest/AcceptanceRun.h"
#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

using platform::KeyCode;
using Posted = platform::FakeKeySynth::Posted;

// A 16 kHz mono 16-bit WAV of `bytes` bytes in all (header included).
void writeWav(const QString& path, qint64 bytes) {
  // The lowest `n` bytes of `v`, least significant first, as RIFF wants its numbers: le(16000, 4)
  // gives 80 3E 00 00.
  const auto le = [](quint32 v, int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
  };
  // `bytes` must be at least 44, the header's size, or the unsigned length wraps. For 999 bytes
  // the data is 955 long and the RIFF size 991, which is the file without its first 8 bytes.
  const auto data = static_cast<quint32>(bytes - 44);
  QByteArray wav = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
                   le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) + QByteArray(data, '\0');
  QFile f(path);
  // A failed ASSERT leaves only this helper; the calling test carries on without the file.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(wav);
}

// Seconds of sound as a WAV's byte count.
qint64 wavBytesFor(double seconds) { return 44 + static_cast<qint64>(seconds * 32000); }

// Closes the loop that the desktop closes in real use: a key posted by a run goes through the fake
// synthesizer into the key watch and from there to the registered key, so `count("hotkey_down")`
// proves the whole way. The core's side is played by the test, which sends each event with
// deliver() or phase().
class DictationModeTest : public testing::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // The desktop hands posted keys to the running key watches.
    desktop.keySynth->onPosted = [this](const Posted& p) {
      platform::KeyEvent e;
      e.keyCode = p.key;
      // A modifier such as right Alt arrives as a change of the modifier state, and its press and
      // release differ only in the mask: Alt, then 0. Other keys, such as Escape, arrive as a
      // plain press or release.
      if (platform::modifierOf(p.key)) {
        e.kind = platform::KeyEvent::ModifiersChanged;
        e.modifiers = p.modifiers;
      } else {
        e.kind = p.down ? platform::KeyEvent::Press : platform::KeyEvent::Release;
      }
      desktop.keyboard.inject(e);
    };
  }
  void TearDown() override {
    DelegateTest::TearDown();
    // These outlast the test in the process environment, and for some of them being set at all,
    // even to nothing, already changes a run.
    for (const char* v :
         {"DORV_MIC_WAV", "DORV_SIM_NOEVENTS", "DORV_SIM_ESC", "DORV_SIM_TOLERATE_ERRORS", "DORV_ACCEPT_THRESHOLD_MS"})
      qunsetenv(v);
  }

  // Launches with `args` and the stored hot key; returns what it printed.
  std::string start(QStringList args, const QString& hotkey = QStringLiteral("ALT_R")) {
    testing::StdoutCapture capture;
    launch({{"hotkey", hotkey}}, std::move(args));
    return capture.text();
  }
  std::string advance(double seconds) {
    testing::StdoutCapture capture;
    desktop.scheduler->advance(seconds);
    return capture.text();
  }
  // One event as the bridge delivers it: to whatever the core's slot holds.
  std::string deliver(const std::string& json) {
    std::optional<CoreEvent> e = CoreEvent::fromJson(QByteArray::fromStdString(json));
    EXPECT_TRUE(e) << json;
    testing::StdoutCapture capture;
    // Once a run has ended the core is gone, so an event sent then reaches nobody and the returned
    // text is empty. A test that wants to address a finished run has to call its handler directly.
    if (e && app->core && app->core->onEvent) app->core->onEvent(*e);
    return capture.text();
  }
  std::string phase(const std::string& p) { return deliver(R"({"type":"state","payload":{"phase":")" + p + "\"}}"); }
  QString wav(double seconds) {
    const QString path = dir.filePath(QStringLiteral("speech-%1.wav").arg(seconds));
    writeWav(path, wavBytesFor(seconds));
    return path;
  }
  // Compares whole entries, arguments included: a bare "submit_result" would not match
  // "submit_result(t1,ok,)".
  int count(const std::string& call) {
    const std::vector<std::string> all = calls();
    return static_cast<int>(std::count(all.begin(), all.end(), call));
  }
};

// ---- --simulate ----

TEST_F(DictationModeTest, SimulateHoldsRightAltForTheRecordingAndEndsOnTheResult) {
  // One second of sound makes 32044 bytes. The press falls at 0.8 s and the release after the
  // sound's length, at 1.8 s.
  const QString path = wav(1.0);
  EXPECT_EQ(start({QStringLiteral("--simulate"), path}, QStringLiteral("CTRL+ALT+SPACE")), "");
  EXPECT_NE(logged().find("[dorv] 模拟听写：" + path.toStdString() + " 时长 1.00s，0.8s 后按下，1.80s 后松开\n"),
            std::string::npos)
      << logged();
  EXPECT_TRUE(app->dictation->injector().dryRun);
  // Right Alt, whatever the configuration names.
  EXPECT_EQ(app->dictation->hotkey()->spec(), "ALT_R");

  advance(0.79);
  EXPECT_EQ(count("hotkey_down"), 0);
  advance(0.01);
  EXPECT_EQ(count("hotkey_down"), 1);
  EXPECT_EQ(phase("listening"), "SIMSTATE listening\n");
  EXPECT_EQ(deliver(R"({"type":"partial_text","payload":{"text":"你好"}})"), "SIMPARTIAL 你好\n");
  EXPECT_EQ(deliver(R"({"type":"notice","payload":{"code":"record_limit","message":"快到上限"}})"),
            "SIMNOTICE record_limit 快到上限\n");
  advance(1.0);
  EXPECT_EQ(count("hotkey_up"), 1) << "held a second: released at once";
  EXPECT_EQ(desktop.keySynth->posted, (std::vector<Posted>{{KeyCode::RightAlt, true, platform::Modifier::Alt, 0},
                                                           {KeyCode::RightAlt, false, 0, 0}}));

  // SIMWALL is measured on the clock from the key's release, hence 250ms, whereas SIMRESULT shows
  // the core's own latency. The 321.7 is rounded to 322 there but cut to 321 in the closing
  // SIMULATE line.
  advance(0.25);
  EXPECT_EQ(
      deliver(R"({"type":"result","payload":{"text":"你好世界","latency_ms":321.7,"wait_ms":40,"engine_wait_ms":0}})"),
      "SIMWALL keyUp→result 250ms\nSIMRESULT 322ms wait=40 engine=0 你好世界\n");
  // From here on calls() lists only what follows, which leaves the key calls above out of the
  // exact comparison.
  mark();
  deliver(R"({"type":"submit_request","payload":{"task_id":"t1","text":"你好世界"}})");
  // Coming after the result, this error does not end the run: the idle phase below still closes it
  // with OK.
  deliver(R"({"type":"error","payload":{"code":"submit_timeout","message":"x"}})");
  // The dry run answers first, then the run's own answer.
  EXPECT_EQ(calls(), (std::vector<std::string>{"submit_result(t1,ok,)", "submit_result(t1,undelivered,simulate)"}));
  EXPECT_EQ(phase("idle"), "SIMULATE OK 松手→出字 321ms 文本=你好世界 预览=你好\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(app->core, nullptr);

  // A second idle and the time-out find the run over.
  testing::StdoutCapture capture;
  // The core is already gone, so deliver() would drop the event; it goes to the run itself. The
  // clock then moves to 32.05 s, past the time-out at 21.8 s, to show that the timer no longer
  // prints or exits either.
  app->simulation->handle(*CoreEvent::fromJson(R"({"type":"state","payload":{"phase":"idle"}})"));
  desktop.scheduler->advance(30);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DictationModeTest, SimulateOfAnEmptyWavTakesTheQuickTapPath) {
  // A header without data is a valid WAV of length 0, so the key is released at the very moment it
  // is pressed. The dictation treats that as a possible quick tap and holds the core's hotkey_up
  // back, unlike the one-second hold, where it follows at once.
  start({QStringLiteral("--simulate"), wav(0)});
  advance(0.8);
  EXPECT_EQ(desktop.keySynth->posted.size(), 2u) << "press and release both at 0.8 s";
  EXPECT_EQ(count("hotkey_down"), 1);
  EXPECT_EQ(count("hotkey_up"), 0);
  EXPECT_TRUE(app->dictation->quickTapPending());
  advance(0.4);
  EXPECT_EQ(count("hotkey_up"), 1);
  // The time-out is 20 s after the planned release.
  EXPECT_EQ(advance(19.59), "");
  EXPECT_EQ(advance(0.01), "SIMULATE FAIL 超时（没有结果）\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(app->core, nullptr);
}

TEST_F(DictationModeTest, SimulateWithoutKeysSendsThePressStraightToTheCore) {
  // Being set is enough for this one, even with an empty value, whereas DORV_SIM_ESC needs exactly
  // 1.
  qputenv("DORV_SIM_NOEVENTS", "");
  qputenv("DORV_SIM_ESC", "1");
  start({QStringLiteral("--simulate"), wav(1.0)});
  // The press comes within 0.1 s instead of at 0.8 s, since no key has to travel through the
  // desktop.
  advance(0.1);
  EXPECT_EQ(calls(), std::vector<std::string>{"hotkey_down"});
  phase("listening");
  EXPECT_EQ(advance(3.0), "") << "no Esc tap";
  EXPECT_EQ(deliver(R"({"type":"result","payload":{"text":"好","latency_ms":90}})"),
            "SIMRESULT 90ms wait=0 engine=0 好\n")
      << "no key release, so no SIMWALL";
  // The armed check still runs at 4 s.
  EXPECT_EQ(advance(0.9), "ESCTEST FAIL 阶段=listening 有结果=true\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(desktop.keySynth->posted.empty());
  EXPECT_EQ(count("hotkey_up"), 0);
}

TEST_F(DictationModeTest, SimulateEscTapCancelsTheRecording) {
  qputenv("DORV_SIM_ESC", "1");
  // With 3 s of sound the release is due only at 3.8 s, so the Esc tap at 2 s meets a recording
  // still under way.
  start({QStringLiteral("--simulate"), wav(3.0)});
  advance(0.8);
  phase("listening");  // the road watches Esc from now on
  EXPECT_EQ(advance(1.2), "SIMESC 已按 Esc\n");
  EXPECT_EQ(count("cancel"), 1);
  advance(0.05);
  EXPECT_EQ(desktop.keySynth->posted.back(), (Posted{KeyCode::Escape, false, 0, 0}));
  // The fake core does not answer the cancel with a phase of its own, so the test sends the idle
  // that the check at 4 s reads. The run does not end on this idle: the verdict is left to the
  // check.
  phase("idle");
  EXPECT_EQ(advance(1.95), "ESCTEST OK 阶段=idle 有结果=false\n");
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DictationModeTest, SimulateEscCheckArmedOnlyByOne) {
  qputenv("DORV_SIM_ESC", "2");
  start({QStringLiteral("--simulate"), wav(5.0)});
  // At 5 s the check's time has passed and the release, due at 5.8 s, has not come. One posted key
  // therefore means there was no Esc tap.
  EXPECT_EQ(advance(5.0), "");
  EXPECT_EQ(desktop.keySynth->posted.size(), 1u) << "the press only";
  EXPECT_TRUE(exits.empty());
}

TEST_F(DictationModeTest, SimulateErrorsEndTheRunUnlessTolerated) {
  // The variable counts as soon as it is set, so the empty value lets mic_unplugged pass. It does
  // not cover every code: too_quiet ends the run with status 1 even when tolerance is on.
  const struct {
    const char* tolerate;  // nullptr: unset
    const char* code;
    std::optional<int> exit;
  } cases[] = {
      {nullptr, "too_short", 1},
      {nullptr, "mic_unplugged", 1},
      {"", "mic_unplugged", std::nullopt},
      {"1", "too_quiet", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.tolerate) qputenv("DORV_SIM_TOLERATE_ERRORS", c.tolerate);
    exits.clear();
    start({QStringLiteral("--simulate"), wav(1.0)});
    advance(1.0);
    EXPECT_EQ(deliver(R"({"type":"error","payload":{"code":")" + std::string(c.code) + R"(","message":"说明"}})"),
              "SIMERROR " + std::string(c.code) + ": 说明\n");
    EXPECT_EQ(exits, c.exit ? std::vector<int>{*c.exit} : std::vector<int>{});
    // The core is taken down exactly when the run ends; a tolerated error leaves it in place.
    EXPECT_EQ(app->core == nullptr, c.exit.has_value());
    app->applicationWillTerminate();
    app.reset();
    // Removed within the loop so that a later row with a null value really finds it unset.
    qunsetenv("DORV_SIM_TOLERATE_ERRORS");
  }
}

TEST_F(DictationModeTest, SimulateRefusesAFileThatIsNoWav) {
  const QString path = dir.filePath(QStringLiteral("notes.txt"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("just text, no RIFF header at all");
  f.close();
  EXPECT_EQ(start({QStringLiteral("--simulate"), path}), "SIMFAIL 读不出这个 WAV：" + path.toStdString() + "\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  // The refusal comes before the key is set up: no key stays registered, no watch runs, and no
  // timer is left that would post a press during the next 30 s.
  EXPECT_FALSE(desktop.hotkeys->registeredCount());
  EXPECT_EQ(desktop.keyboard.runningTaps(), 0);
  EXPECT_EQ(advance(30), "");
  EXPECT_TRUE(desktop.keySynth->posted.empty());
}

// ---- the acceptance run, its parts ----

TEST(AcceptanceParts, ThresholdFromTheEnvironmentText) {
  // A single leading plus is accepted, as is the largest 64-bit value; one more than that
  // overflows and falls back to 1500 instead of wrapping to 0.
  const struct {
    std::optional<QString> text;
    uint64_t ms;
  } cases[] = {
      {std::nullopt, 1500},
      {QStringLiteral(""), 1500},
      {QStringLiteral("+800"), 800},
      {QStringLiteral("800"), 800},
      {QStringLiteral("abc"), 1500},
      {QStringLiteral("-5"), 1500},
      {QStringLiteral("+"), 1500},
      {QStringLiteral("++5"), 1500},
      {QStringLiteral(" 5"), 1500},
      {QStringLiteral("18446744073709551615"), UINT64_MAX},
      {QStringLiteral("18446744073709551616"), 1500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selftest::acceptanceThreshold(c.text), c.ms) << c.text.value_or(QStringLiteral("<unset>")).toStdString();
  }
}

TEST(AcceptanceParts, ChecksOfAResult) {
  selftest::AcceptanceRecord r;
  r.sawListening = true;
  r.overlayShown = true;
  r.partials = {QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("abc")};
  r.result = QString(45, QLatin1Char('x'));
  r.resultLatency = 1500;
  // The order is fixed and the tests rely on the index: 0 permissions, 1 listening, 2 capsule, 3
  // partial texts, 4 result, 5 latency.
  std::vector<selftest::AcceptanceCheck> checks = selftest::acceptanceChecks(r, true, QStringLiteral("w"), 1500);
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(checks[3].detail, "3 段，最后一段：abc");
  // The count is that of the whole text, 45, while the text shown beside it is cut to its first 40
  // characters.
  EXPECT_EQ(checks[4].detail, "45 字：" + QString(40, QLatin1Char('x')));
  EXPECT_EQ(checks[5].name, "延迟 ≤1500ms");
  EXPECT_TRUE(checks[5].ok) << "equal to the threshold passes";
  EXPECT_EQ(checks[5].detail, "1500ms");

  r.resultLatency = 1501;
  // One known wait is enough to bring up the bracket with both; the one that was not reported
  // appears as 0ms.
  r.resultEngineWait = 30;
  checks = selftest::acceptanceChecks(r, true, QStringLiteral("w"), 1500);
  EXPECT_FALSE(checks[5].ok);
  EXPECT_EQ(checks[5].detail, "1501ms（其中等预览块提交 0ms、等引擎锁 30ms）");

  r.resultLatency = -3;
  // The threshold is unsigned, so a plain conversion of -3 would yield a huge number and fail the
  // check.
  EXPECT_TRUE(selftest::acceptanceChecks(r, true, QStringLiteral("w"), 0)[5].ok) << "at or below 0 always passes";

  // An empty text is a result all the same.
  r.result = QString();
  r.resultLatency.reset();
  checks = selftest::acceptanceChecks(r, true, QStringLiteral("w"), 1500);
  ASSERT_EQ(checks.size(), 5u) << "no latency, no latency check";
  EXPECT_TRUE(checks[4].ok);
  EXPECT_EQ(checks[4].detail, "0 字：");

  // No result: the error's message, else a plain word.
  r.result.reset();
  EXPECT_EQ(selftest::acceptanceChecks(r, true, {}, 1500)[4].detail, "没有结果");
  r.errorCode = QStringLiteral("too_short");
  r.errorMessage = QStringLiteral("说话时间太短");
  EXPECT_EQ(selftest::acceptanceChecks(r, true, {}, 1500)[4].detail, "说话时间太短");
}

TEST(AcceptanceParts, AllChecksPassedOnlyWithBooleanTrueEverywhere) {
  // An undefined `ok` leaves the key out altogether, which stands for a check without a verdict.
  const auto check = [](const QJsonValue& ok) {
    QJsonObject o{{QStringLiteral("name"), QStringLiteral("n")}};
    if (!ok.isUndefined()) o[QStringLiteral("ok")] = ok;
    return o;
  };
  // An empty list counts as passed, so a true answer alone does not prove that something was
  // checked. A missing value, the string "true" and the number 1 do not pass: nothing is converted
  // to a boolean.
  EXPECT_TRUE(selftest::allChecksPassed({}));
  EXPECT_TRUE(selftest::allChecksPassed({check(true), check(true)}));
  EXPECT_FALSE(selftest::allChecksPassed({check(true), check(false)}));
  EXPECT_FALSE(selftest::allChecksPassed({check(QJsonValue::Undefined)}));
  EXPECT_FALSE(selftest::allChecksPassed({check(QStringLiteral("true"))}));
  EXPECT_FALSE(selftest::allChecksPassed({check(1)}));
}

// ---- the acceptance run through the delegate ----

TEST_F(DictationModeTest, SyntheticAcceptancePassesAndWritesTheOneReport) {
  const QString path = wav(1.0);
  EXPECT_EQ(start({QStringLiteral("--acceptance-synthetic"), path}),
            "ACCEPTANCE 权限：麦克风=已授权 / 辅助功能=已授权 / 输入监控=已授权\n"
            "ACCEPTANCE 模型：sense / 热键：ALT_R\n"
            "ACCEPTANCE 请在 20 秒内按住右 Alt 说一句话（说完松开）…\n");
  EXPECT_TRUE(app->dictation->injector().dryRun);
  const QString report = dir.filePath(QStringLiteral("acceptance.json"));
  // The path is read only when the run finishes, so it can be redirected after the launch. It must
  // happen before the clock reaches the end, or the report goes to the default path.
  app->acceptance->reportPath = report;

  advance(0.8);
  EXPECT_EQ(count("hotkey_down"), 1) << "the synthetic right Alt reached the configured key";
  // The capsule is looked at before the event reaches it: hidden at the
  // first listening, shown at the second.
  phase("listening");
  phase("listening");
  for (const char* t : {"今", "今天", "今天天气"}) {
    deliver(std::string(R"({"type":"partial_text","payload":{"text":")") + t + "\"}}");
  }
  advance(1.0);
  EXPECT_EQ(count("hotkey_up"), 1);
  const std::string text = "今天天气不错我们去公园散步吧然后再去吃饭看电影回家早点睡觉明天还要上班呢好的吧就这样再见啦";
  // The fractions are cut, not rounded: 812.9 is reported as 812 and 12.7 as 12, both on the
  // printed line and in the file.
  deliver(R"({"type":"result","payload":{"text":")" + text +
          R"(","latency_ms":812.9,"wait_ms":12.7,"engine_wait_ms":0}})");
  // A later error schedules a finish of its own, which finds no run.
  deliver(R"({"type":"error","payload":{"code":"too_short","message":"太短"}})");
  // The run waits 1.2 s after the result before it judges. The clock is at 1.8 s here, so the end
  // comes at 3.0 s, which is the 3 in elapsedSecs.
  EXPECT_EQ(advance(1.19), "");
  const std::string shown = QString::fromStdString(text).left(40).toStdString();
  EXPECT_EQ(advance(0.01),
            "ACCEPTANCE ✅ 三项权限：麦克风=已授权 / 辅助功能=已授权 / 输入监控=已授权\n"
            "ACCEPTANCE ✅ 接住按键开始录音：收到 listening\n"
            "ACCEPTANCE ✅ 浮层出现：listening 时浮层可见\n"
            "ACCEPTANCE ✅ 边说边出字：3 段，最后一段：今天天气\n"
            "ACCEPTANCE ✅ 松手出结果：" +
                std::to_string(QString::fromStdString(text).size()) + " 字：" + shown +
                "\n"
                "ACCEPTANCE ✅ 延迟 ≤1500ms：812ms（其中等预览块提交 12ms、等引擎锁 0ms）\n"
                "ACCEPTANCE OK 报告写好了：" +
                report.toStdString() + "\n");
  EXPECT_EQ(count("cancel"), 1);
  // The exit follows 0.3 s after the report, so at this point the lines are printed but no status
  // is recorded.
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(advance(0.3), "") << "the error's finish finds no run";
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(advance(20), "");
  EXPECT_EQ(exits, std::vector<int>{0});

  QFile f(report);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  EXPECT_TRUE(bytes.contains("\n    \"checks\"")) << "pretty-printed";
  const QJsonObject o = QJsonDocument::fromJson(bytes).object();
  // QJsonObject returns its keys sorted, so the list does not depend on the order of insertion.
  // The error keys are there although the run passed: the late error was still recorded.
  EXPECT_EQ(o.keys(), (QStringList{"checks", "elapsedSecs", "engineWaitMs", "errorCode", "errorMessage", "latencyMs",
                                   "partials", "result", "waitMs"}));
  const QJsonArray checks = o[QStringLiteral("checks")].toArray();
  ASSERT_EQ(checks.size(), 6);
  EXPECT_EQ(checks[1].toObject(),
            (QJsonObject{{"name", "接住按键开始录音"}, {"ok", true}, {"detail", "收到 listening"}}));
  // The default of -1 tells a missing or non-numeric value from a real 0, which matters most for
  // engineWaitMs below.
  EXPECT_EQ(o[QStringLiteral("elapsedSecs")].toInteger(-1), 3);
  EXPECT_EQ(o[QStringLiteral("partials")].toArray().size(), 3);
  EXPECT_EQ(o[QStringLiteral("result")].toString().toStdString(), text);
  EXPECT_EQ(o[QStringLiteral("latencyMs")].toInteger(-1), 812);
  EXPECT_EQ(o[QStringLiteral("waitMs")].toInteger(-1), 12);
  EXPECT_EQ(o[QStringLiteral("engineWaitMs")].toInteger(-1), 0);
  EXPECT_EQ(o[QStringLiteral("errorCode")].toString(), "too_short");
  EXPECT_EQ(o[QStringLiteral("errorMessage")].toString(), "太短");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(report).constData(), &st), 0);
  // Only the owner may read or write the report, which contains the dictated text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DictationModeTest, AcceptanceWithNobodyPressingFailsAtTwentySeconds) {
  start({QStringLiteral("--acceptance")});
  const QString report = dir.filePath(QStringLiteral("acceptance.json"));
  app->acceptance->reportPath = report;
  // A failed polish is noted, but ends nothing early.
  deliver(R"({"type":"error","payload":{"code":"polish_failed","message":"润色超时"}})");
  EXPECT_EQ(advance(19.99), "");
  // Five lines instead of six: without a result there is no latency to judge. The noted polish
  // error still supplies the text of the result check.
  EXPECT_EQ(advance(0.01),
            "ACCEPTANCE ✅ 三项权限：麦克风=已授权 / 辅助功能=已授权 / 输入监控=已授权\n"
            "ACCEPTANCE ❌ 接住按键开始录音：20 秒内没收到按键（权限或热键没生效）\n"
            "ACCEPTANCE ❌ 浮层出现：没看到浮层\n"
            "ACCEPTANCE ❌ 边说边出字：没有流式片段\n"
            "ACCEPTANCE ❌ 松手出结果：润色超时\n"
            "ACCEPTANCE FAIL 报告写好了：" +
                report.toStdString() + "\n");
  EXPECT_TRUE(desktop.keySynth->posted.empty()) << "no synthetic press without a WAV";
  advance(0.3);
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(app->core, nullptr);
}

TEST_F(DictationModeTest, AcceptanceEndsEarlyAfterARejectedRecording) {
  start({QStringLiteral("--acceptance")});
  app->acceptance->reportPath = dir.filePath(QStringLiteral("acceptance.json"));
  phase("listening");
  deliver(R"({"type":"error","payload":{"code":"too_short","message":"说话时间太短"}})");
  // A too_short error counts as the end of the attempt and brings the verdict 1.2 s later, instead
  // of letting the full 20 s run out as after polish_failed.
  const std::string out = advance(1.2);
  // The one listening found the capsule still hidden: the run looks before
  // the capsule hears of it.
  EXPECT_NE(out.find("ACCEPTANCE ❌ 浮层出现：没看到浮层\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ACCEPTANCE ❌ 松手出结果：说话时间太短\nACCEPTANCE FAIL"), std::string::npos) << out;
  advance(0.3);
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(DictationModeTest, SyntheticPressIsRightAltWhateverKeyIsConfigured) {
  start({QStringLiteral("--acceptance-synthetic"), wav(1.0)}, QStringLiteral("CTRL+ALT+SPACE"));
  // By 2 s both the press at 0.8 s and the release at 1.8 s are out. Unlike --simulate, this mode
  // leaves the configured key registered, so right Alt finds no taker.
  advance(2.0);
  EXPECT_EQ(desktop.keySynth->posted.size(), 2u);
  EXPECT_EQ(count("hotkey_down"), 0) << "right Alt is not the configured key";
  EXPECT_TRUE(desktop.hotkeys->isRegistered(static_cast<uint32_t>(KeyCode::Space),
                                            platform::Modifier::Control | platform::Modifier::Alt));
}

TEST_F(DictationModeTest, SyntheticWavOfAThousandBytesOrMore) {
  // The limit is on the size of the file, header included: 999 bytes draw the warning, 1000 do
  // not. A missing file is reported as 0 bytes.
  const struct {
    qint64 bytes;  // 0: no file
    bool warned;
  } cases[] = {{999, true}, {1000, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const QString path = dir.filePath(QStringLiteral("w%1.wav").arg(c.bytes));
    if (c.bytes) writeWav(path, c.bytes);
    const std::string out = start({QStringLiteral("--acceptance-synthetic"), path});
    const std::string warning = "ACCEPTANCE ⚠️ 模拟麦克风 WAV 读不出来或太短（" + path.toStdString() +
                                "，" + std::to_string(c.bytes) + " 字节）——会退到真实麦克风\n";
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
    // Held for the file's length, 3 s when it cannot be read.
    const double hold = c.bytes ? (c.bytes - 44) / 32000.0 : 3.0;
    advance(0.8 + hold - 0.001);
    EXPECT_EQ(desktop.keySynth->posted.size(), 1u);
    advance(0.002);
    EXPECT_EQ(desktop.keySynth->posted.size(), 2u);
    // The fake desktop outlives the application, so keys from this round would be counted in the
    // next one.
    desktop.keySynth->posted.clear();
    app->applicationWillTerminate();
    app.reset();
  }
}

TEST_F(DictationModeTest, AReportPathThatIsALinkIsNeitherFollowedNorClaimedWritten) {
  start({QStringLiteral("--acceptance")});
  const QString target = dir.filePath(QStringLiteral("victim"));
  QFile victim(target);
  ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
  victim.write("keep");
  victim.close();
  const QString report = dir.filePath(QStringLiteral("acceptance.json"));
  ASSERT_TRUE(QFile::link(target, report));
  app->acceptance->reportPath = report;
  // Nobody presses a key, so the time-out at 20 s is what makes the run try to write its report.
  const std::string out = advance(20);
  EXPECT_NE(out.find("ACCEPTANCE FAIL 报告没写成：" + report.toStdString() + "（那里是符号链接，不跟着写）\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("报告写好了"), std::string::npos);
  ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
  EXPECT_EQ(victim.readAll(), "keep");
  advance(0.3);
  EXPECT_EQ(exits, std::vector<int>{1}) << "the verdict is the checks'";
}

}  // namespace
}  // namespace dorv
