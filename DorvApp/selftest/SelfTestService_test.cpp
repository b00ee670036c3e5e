// The endurance, fallback, privacy and service modes through the delegate,
// over the fake core and the fake desktop (virtual clock): the lines each
// prints, how it ends, what it answers the core; and the harness's wait,
// which keeps the event loop running until a condition or a deadline.
#include "selftest/SelfTestService.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>

#include "selftest/SelfTestHarness.h"
#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

using Events = std::vector<std::string>;

// The default numbers 1, 2 and 3 of these helpers follow the order state, result, submit_request.
// Texts go into the JSON unescaped, so a quote or backslash in an argument would break the event.
std::string stateEvent(const char* phase, int seq = 1) {
  return R"({"type":"state","seq":)" + std::to_string(seq) + R"(,"payload":{"phase":")" + phase + R"("}})";
}
std::string resultEvent(const std::string& text, int seq = 2) {
  return R"({"type":"result","seq":)" + std::to_string(seq) + R"(,"payload":{"text":")" + text + R"("}})";
}
std::string submitEvent(const std::string& task, const std::string& text = "x", int seq = 3) {
  return R"({"type":"submit_request","seq":)" + std::to_string(seq) + R"(,"payload":{"task_id":")" + task +
         R"(","text":")" + text + R"(","mode":"paste"}})";
}

// Modes that wait inside the launch, such as --contract and --pull-model, get their events through
// `during` or through timers set before start(). Modes that return to the event loop, such as
// --soak, --fallback-test and --privacy-test, are driven afterwards with deliver() and advance(),
// which hand back what was printed meanwhile.
class ServiceModeTest : public testing::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    qputenv("DORV_ALLOW_STUB", "1");
  }
  void TearDown() override {
    DelegateTest::TearDown();
    // The environment belongs to the whole process, so a variable left set would reach the tests
    // that run later.
    for (const char* v : {"DORV_ALLOW_STUB", "DORV_FORCE_UNDELIVERED"}) qunsetenv(v);
  }
  // Launches with `args`; what it printed meanwhile is in `out`. Events in
  // `during` reach the core's callback once the event loop runs, which is
  // inside a mode that waits.
  void start(QStringList args, const QJsonObject& changes = {}, const Events& during = {}) {
    // The reply has to be in place before the delegate launches on it.
    fake.replies["get_config_json"] = testing::configJson(changes);
    // The fake's list of calls goes on growing over several launches in one test; decodes() counts
    // from this mark.
    callsAtStart_ = fake.calls().size();
    args.prepend(QStringLiteral("/usr/bin/dorv"));
    // The hooks record the exit status and the terminate requests instead of ending the test
    // process. Assigning a new delegate destroys the old one only after the new one is built, so
    // tests that launch again call app.reset() first; both would otherwise hold the same lock path
    // at once.
    app = std::make_unique<AppDelegate>(AppDelegate::Setup{
        .arguments = args,
        .coreApi = &testing::FakeCore::api(),
        .desktop = &desktop.desktop,
        .version = QStringLiteral("1.14.0"),
        .lockPath = dir.filePath(QStringLiteral("dorv.lock")),
        .terminate = [this] { ++terminateRequests; },
        .exit = [this](int status) { exits.push_back(status); },
        .killSelf = [] {},
        .started = std::chrono::steady_clock::now(),
    });
    // Made before the launch, so that the soak's first reading is the test's.
    (new ServiceModes(*app, desktop.desktop, testing::FakeCore::api()))->residentMegabytes = [this] { return rss; };
    // The lambda keeps its own copy of the events, because it may run after start() has returned
    // and the caller's list is gone.
    QTimer::singleShot(0, [this, during] {
      for (const std::string& e : during) fake.emitEvent(e);
    });
    // The capture opens before the launch, since a mode such as --bench prints its verdict and
    // ends within it.
    testing::StdoutCapture capture;
    app->applicationDidFinishLaunching();
    out = capture.text();
    mark();
  }
  // One event straight to the handler the mode installed.
  std::string deliver(const std::string& json) {
    std::optional<CoreEvent> e = CoreEvent::fromJson(QByteArray::fromStdString(json));
    EXPECT_TRUE(e) << json;
    testing::StdoutCapture capture;
    // No queue lies between, so the handler has finished when this returns and the text belongs to
    // this one event. Once a mode has ended, `core` is null and the event is dropped, which lets
    // tests send events after the verdict.
    if (e && app->core) app->core->deliverEvent(*e);
    return capture.text();
  }
  std::string advance(double seconds) {
    testing::StdoutCapture capture;
    // Time-outs that fall due run inside this call, and no real time passes.
    desktop.scheduler->advance(seconds);
    return capture.text();
  }
  // Decodes asked for since the last start().
  int decodes() {
    const auto all = fake.calls();
    // The prefix matches a decode of any path.
    return static_cast<int>(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(callsAtStart_), all.end(),
                                          [](const std::string& c) { return c.rfind("decode_wav(", 0) == 0; }));
  }

  std::string out;
  // Read anew at each measurement, so a test sets it just before the event that triggers the
  // reading.
  double rss = 100;

 private:
  size_t callsAtStart_ = 0;
};

// ---- the wait ----

TEST_F(ServiceModeTest, TheWaitRunsTheEventLoopUntilTheConditionOrTheDeadline) {
  platform::FakeScheduler& clock = *desktop.scheduler;
  // A queued call is what a core event is: it must run during the wait.
  bool arrived = false;
  QMetaObject::invokeMethod(
      qApp, [&] { arrived = true; }, Qt::QueuedConnection);
  // The virtual clock stands still here, so the wait can end by the condition alone, once the loop
  // has run the queued call.
  EXPECT_TRUE(selftest::waitUntil([&] { return arrived; }, clock, clock.now() + 30, 0.05));

  // The deadline passes on the clock while the loop runs slice after slice.
  int asked = 0;
  // After 120 ms of real time the virtual clock jumps 31 s, past the deadline of 30 s. With slices
  // of 20 ms the condition has been asked several times by then.
  QTimer::singleShot(120, [&] { clock.advance(31); });
  // The comma expression counts the question and then answers false.
  EXPECT_FALSE(selftest::waitUntil([&] { return ++asked, false; }, clock, clock.now() + 30, 0.02));
  EXPECT_GT(asked, 1);

  // Met at once: the loop does not run at all.
  bool ran = false;
  QMetaObject::invokeMethod(
      qApp, [&] { ran = true; }, Qt::QueuedConnection);
  // The deadline is already a second in the past and the answer is still true: the condition is
  // looked at before the deadline.
  EXPECT_TRUE(selftest::waitUntil([] { return true; }, clock, clock.now() - 1, 0.05));
  EXPECT_FALSE(ran);
  // The queued call writes to the local `ran`, so it has to run before the test returns.
  QCoreApplication::processEvents();
}

// ---- --contract ----

TEST_F(ServiceModeTest, TheContractNamesTheLastProblemItSaw) {
  const std::string abi = std::to_string((DORV_ABI_MAJOR << 16) | DORV_ABI_MINOR);
  const std::string inserting = stateEvent("inserting"), result = resultEvent("契约");
  // All the cases bring the state, the result and the insertion request, so the three flags are
  // true throughout and the problem alone decides the verdict. A missing mode is accepted, an
  // empty one is not.
  struct Case {
    const char* name;
    Events events;
    std::string problem;
  } cases[] = {
      {"clean", {inserting, result, submitEvent("t1")}, "无"},
      {"absent mode is a paste",
       {inserting, result, R"({"type":"submit_request","seq":3,"payload":{"task_id":"t1"}})"},
       "无"},
      {"seq 0", {stateEvent("inserting", 0), result, submitEvent("t1")}, "kind/seq 为空"},
      {"no kind", {R"({"seq":1,"payload":{}})", inserting, result, submitEvent("t1")}, "kind/seq 为空"},
      {"no task id",
       {inserting, result, R"({"type":"submit_request","seq":3,"payload":{"mode":"paste"}})"},
       "submit_request 缺 task_id"},
      {"empty mode",
       {inserting, result, R"({"type":"submit_request","seq":3,"payload":{"task_id":"t1","mode":""}})"},
       "submit_request 缺 mode"},
      {"the last one wins",
       {stateEvent("inserting", 0), result, R"({"type":"submit_request","seq":3,"payload":{"mode":"paste"}})"},
       "submit_request 缺 task_id"},
  };
  for (const Case& c : cases) {
    // The list gathers statuses over launches; without the clearing the comparison below would see
    // the earlier cases too.
    exits.clear();
    start({QStringLiteral("--contract")}, {}, c.events);
    const std::string verdict = c.problem == "无" ? "OK" : "FAIL";
    // Faulty events count as well: the case without a kind sends four and expects 事件=4.
    EXPECT_EQ(out, "CONTRACT " + verdict + " ABI=" + abi + " 事件=" + std::to_string(c.events.size()) +
                       " 状态=true 结果=true 提交=true 问题=" + c.problem + "\n")
        << c.name;
    EXPECT_EQ(exits, std::vector<int>{verdict == "OK" ? 0 : 1}) << c.name;
    EXPECT_TRUE(fake.called("debug_submit_text(契约测试：这条不该出现在任何输入框里)"));
    EXPECT_TRUE(fake.testMode());
    EXPECT_EQ(app->core, nullptr) << "the core is let go";
    app.reset();
  }
  const auto all = fake.calls();
  // Answering the request as undelivered closes the task without the text being typed.
  EXPECT_NE(std::find(all.begin(), all.end(), "submit_result(t1,undelivered,contract)"), all.end());
}

TEST_F(ServiceModeTest, TheContractFailsWhenNoInsertionIsAskedForInEightSeconds) {
  // The result arrives, then eight seconds pass on the clock without a
  // submit_request.
  QTimer::singleShot(30, [this] {
    // The phase is processing, not inserting, so the state flag stays false although a state event
    // arrived.
    fake.emitEvent(stateEvent("processing"));
    fake.emitEvent(resultEvent("契约"));
    // The timers count real milliseconds while the mode waits in its event loop. The first step
    // stops at 7.9 s, the second reaches 8.1 s and passes the limit.
    QTimer::singleShot(30, [this] { desktop.scheduler->advance(7.9); });
    QTimer::singleShot(200, [this] { desktop.scheduler->advance(0.2); });
  });
  start({QStringLiteral("--contract")});
  EXPECT_EQ(out.substr(0, 14), "CONTRACT FAIL ");
  // No problem was recorded, yet the verdict is FAIL: the flags that stayed false are enough.
  EXPECT_NE(out.find(" 事件=2 状态=false 结果=true 提交=false 问题=无\n"), std::string::npos) << out;
  EXPECT_EQ(exits, std::vector<int>{1});
}

// ---- --soak ----

TEST_F(ServiceModeTest, TheSoakDecodesAsOftenAsItsCountSays) {
  // A number below 1 is raised to 1, and a text that is not a number gives 10.
  struct Case {
    const char* count;
    int decodes;
  } cases[] = {{"0", 1}, {"-3", 1}, {"1", 1}, {"abc", 10}, {"2", 2}};
  for (const Case& c : cases) {
    exits.clear();
    start({QStringLiteral("--soak"), QString::fromUtf8(c.count), QStringLiteral("/x/a.wav")});
    EXPECT_EQ(out, "") << c.count;
    std::string lines;
    // One round more than the count. For "2" the decodes seen are 1, 2 and again 2, so the events
    // after the end ask for nothing.
    for (int i = 1; i <= c.decodes + 1; ++i) {
      // The first decode is asked for by the launch itself, so the count is already 1 before any
      // event.
      ASSERT_EQ(decodes(), std::min(i, c.decodes)) << c.count;
      lines += deliver(submitEvent("t" + std::to_string(i)));
      // The virtual time between the request for a decode and its idle is what the line reports,
      // here 1500ms.
      lines += advance(1.5);
      // The idle state completes a decode: it prints the line and then asks for the next decode or
      // ends the run.
      lines += deliver(stateEvent("idle"));
    }
    const std::string n = std::to_string(c.decodes);
    EXPECT_NE(lines.find("SOAK " + n + "/" + n + " 1500ms RSS=100MB\nSOAK OK 次数=" + n + "/" + n +
                         " 失败=0 RSS 100→100MB（增长 0MB）\n"),
              std::string::npos)
        << c.count << "\n"
        << lines;
    EXPECT_EQ(exits, std::vector<int>{0}) << c.count;
    EXPECT_TRUE(fake.called("submit_result(t1,undelivered,soak)"));
    app.reset();
  }
}

TEST_F(ServiceModeTest, TheSoakEndsAfterTheIdleThatFollowsTheThirdFailure) {
  start({QStringLiteral("--soak"), QStringLiteral("10"), QStringLiteral("/x/a.wav")});
  std::string lines;
  for (int i = 0; i < 3; ++i) {
    // Insertion errors are the soak's own doing and do not count.
    lines += deliver(R"({"type":"error","payload":{"code":"submit_undelivered","message":"没上屏"}})");
    lines += deliver(R"({"type":"error","payload":{"code":"no_audio","message":"没听到声音"}})");
    // The failure is noted at the error, but the decode counts as done at this idle, so the run
    // ends here and not at the third error.
    lines += deliver(stateEvent("idle"));
  }
  // The submit_undelivered errors leave no line, and the clock does not move between the events,
  // hence 0ms.
  EXPECT_EQ(lines,
            "SOAK 第 1 次出错：no_audio 没听到声音\nSOAK 1/10 0ms RSS=100MB\n"
            "SOAK 第 2 次出错：no_audio 没听到声音\nSOAK 2/10 0ms RSS=100MB\n"
            "SOAK 第 3 次出错：no_audio 没听到声音\nSOAK 3/10 0ms RSS=100MB\n"
            "SOAK FAIL 次数=3/10 失败=3 RSS 100→100MB（增长 0MB）（连续失败，提前结束）\n");
  EXPECT_EQ(decodes(), 3);
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(app->core, nullptr);
  // For ten decodes the time-out would come at 10 × 20 + 30 = 230 s, well within this step.
  EXPECT_EQ(advance(1000), "") << "one summary only";
}

TEST_F(ServiceModeTest, TheSoaksTimeOutAndMemoryVerdicts) {
  // Three decodes: the time-out comes 3 × 20 + 30 s after the first.
  start({QStringLiteral("--soak"), QStringLiteral("3"), QStringLiteral("/x/a.wav")});
  // 3 × 20 + 30 makes 90 s, so nothing may be printed at 89.9.
  EXPECT_EQ(advance(89.9), "");
  // Nothing was decoded: a core that never answers is no pass.
  EXPECT_EQ(advance(0.2), "SOAK FAIL 次数=0/3 失败=0 RSS 100→100MB（增长 0MB）（超时）\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  app.reset();

  // One decode finished: a slow engine passes on its memory.
  exits.clear();
  start({QStringLiteral("--soak"), QStringLiteral("3"), QStringLiteral("/x/a.wav")});
  // Set before the first idle, this reading becomes the baseline: the summary shows 150→200, not
  // 100→200.
  rss = 150;
  deliver(stateEvent("idle"));
  rss = 200;
  // One completed decode is enough for a pass at the time-out, as long as nothing failed and the
  // growth of 50 MB stays under the limit.
  EXPECT_EQ(advance(90), "SOAK OK 次数=1/3 失败=0 RSS 150→200MB（增长 50MB）（超时）\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  app.reset();

  // Growth counts from the first idle, and 120 MB is too much.
  exits.clear();
  rss = 100;
  start({QStringLiteral("--soak"), QStringLiteral("2"), QStringLiteral("/x/a.wav")});
  // The jump from 100 to 380 comes before the first idle and is therefore not counted as growth.
  rss = 380;
  deliver(stateEvent("idle"));
  rss = 500.7;
  // 500.7 is rounded to 501 in the line of the decode but cut to 500 in the summary, so the growth
  // is 500 - 380 = 120, which already fails.
  EXPECT_EQ(deliver(stateEvent("idle")),
            "SOAK 2/2 0ms RSS=501MB\nSOAK FAIL 次数=2/2 失败=0 RSS 380→500MB（增长 120MB）\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(ServiceModeTest, ARefusedDecodeEndsTheSoak) {
  // The fake answers the decode request with this status, so the mode fails within the launch and
  // prints the refusal in place of the usual summary.
  fake.status = DORV_ERR_FAILED;
  fake.error = "不是 16k 的 WAV";
  start({QStringLiteral("--soak"), QStringLiteral("3"), QStringLiteral("/x/a.wav")});
  EXPECT_EQ(out, "SOAK FAIL 第一次就受理失败（-3）不是 16k 的 WAV\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(advance(1000), "") << "no time-out after the end";
  app.reset();

  // A later refusal counts as a failure and ends it with the summary.
  exits.clear();
  fake.status = DORV_OK;
  start({QStringLiteral("--soak"), QStringLiteral("3"), QStringLiteral("/x/a.wav")});
  // Changed after the launch, so the first decode is accepted and the second, asked for at the
  // idle, is refused.
  fake.status = DORV_ERR_FAILED;
  // A single refusal ends the run at once; it does not take three as errors during a decode do.
  // The completed decode stays in the count, giving 1/3 with one failure.
  EXPECT_EQ(deliver(stateEvent("idle")),
            "SOAK 1/3 0ms RSS=100MB\nSOAK 受理失败 -3 不是 16k 的 WAV\n"
            "SOAK FAIL 次数=1/3 失败=1 RSS 100→100MB（增长 0MB）\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

// ---- --bench ----

TEST_F(ServiceModeTest, TheBenchReadsTheLatencySummary) {
  const std::string samples = "BENCH 样本=3 min=900 p50=1200 p95=";
  // An empty `stats` is a core that returns nothing. It prints the same line as text that is not
  // JSON and as JSON without a latency object, while a latency object without a count is taken as
  // having no samples.
  struct Case {
    std::optional<std::string> stats;
    std::string printed;
  } cases[] = {
      {std::nullopt, "BENCH 读不到统计\n"},
      {"not json", "BENCH 读不到统计\n"},
      {R"({"sessions":3})", "BENCH 读不到统计\n"},
      {R"({"latency":{"count":0}})", "BENCH 还没有样本：先按住热键说几句话（或 --mic-test 若干次）再跑\n"},
      {R"({"latency":{}})", "BENCH 还没有样本：先按住热键说几句话（或 --mic-test 若干次）再跑\n"},
      {R"({"latency":{"count":3,"min":900,"p50":1200,"p95":1500,"max":1500}})",
       samples + "1500 max=1500\nBENCH 判定：p95 1500ms ≤ 1500ms ✅\n"},
      {R"({"latency":{"count":3,"min":900,"p50":1200,"p95":1501,"max":1600}})",
       samples + "1501 max=1600\nBENCH 判定：p95 1501ms > 1500ms ❌\n"},
      {R"({"latency":{"count":3,"min":900,"p50":1200,"p95":1499.5}})", samples + "1499.5 max=-\n"},
  };
  for (const Case& c : cases) {
    // The last case has no max: a dash stands in its place and the verdict line is left out, while
    // the fraction in 1499.5 is printed as it is.
    fake.replies["get_stats"] = c.stats;
    exits.clear();
    start({QStringLiteral("--bench")});
    EXPECT_EQ(out, c.printed) << c.stats.value_or("<none>");
    // The status is 0 for every case, a p95 over the limit and unreadable statistics included, so
    // a script has to read the printed verdict.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(app->core, nullptr);
    app.reset();
  }
}

// ---- --fallback-test ----

TEST_F(ServiceModeTest, TheFallbackFindsTheTextOnTheClipboardAndRetrievable) {
  start({QStringLiteral("--fallback-test"), QStringLiteral("/x/a.wav")});
  EXPECT_TRUE(fake.called("decode_wav(/x/a.wav)"));
  EXPECT_TRUE(fake.testMode());
  // Longer than the verdict shows: FALLBACKRESULT prints it whole, the last line cuts it to its
  // first 20 characters.
  const std::string text = "你好世界，这是一段回退到剪贴板的测试文本，后面的字不显示";
  EXPECT_EQ(deliver(resultEvent(text)), "FALLBACKRESULT " + text + "\n");
  // An idle ends the mode only after an insertion request; before that the clipboard could not
  // hold the text yet.
  EXPECT_EQ(deliver(stateEvent("idle")), "") << "no insertion asked for yet";
  deliver(submitEvent("t1", text));
  // The request is answered as undelivered with the forced reason, and that answer goes with the
  // clipboard fallback checked at the next idle.
  EXPECT_TRUE(fake.called("submit_result(t1,undelivered,强制未送达：辅助功能未授权（测试）)"));
  EXPECT_EQ(deliver(R"({"type":"notice","payload":{"code":"n1","message":"注意"}})"), "FALLBACKNOTICE n1 注意\n");
  EXPECT_EQ(deliver(stateEvent("idle")),
            "FALLBACK OK 剪贴板=true 可取回=true 文本=你好世界，这是一段回退到剪贴板的测试文本\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(desktop.keySynth->field, "") << "nothing typed anywhere";
  // 30 s goes past the 25 s time-out, which would otherwise print a second verdict.
  EXPECT_EQ(advance(30), "") << "the time-out adds nothing";
  app.reset();

  // A clipboard that refuses the text fails the check.
  exits.clear();
  // The text stays retrievable while the clipboard keeps the other content, so the verdict shows
  // that both conditions have to hold.
  desktop.clipboard->refuseWrites = true;
  desktop.clipboard->writeByOther(QStringLiteral("用户自己的内容"));
  start({QStringLiteral("--fallback-test"), QStringLiteral("/x/a.wav")});
  deliver(resultEvent("你好世界"));
  deliver(submitEvent("t2", "你好世界"));
  EXPECT_EQ(deliver(stateEvent("idle")), "FALLBACK FAIL 剪贴板=false 可取回=true 文本=你好世界\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  app.reset();

  // No insertion request: only the time-out ends it.
  exits.clear();
  start({QStringLiteral("--fallback-test"), QStringLiteral("/x/a.wav")});
  deliver(resultEvent("你好世界"));
  // The limit is 25 s: 24.9 stays below it, and the further 0.2 passes it.
  EXPECT_EQ(advance(24.9), "");
  EXPECT_EQ(advance(0.2), "FALLBACK FAIL 超时（submitted=false）\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

// ---- --privacy-test ----

TEST_F(ServiceModeTest, ThePrivacyTestLooksAtTheTrayMenusRecentItem) {
  const std::string text = "你好世界，今天天气不错，我们出去走走吧";
  // The verdict quotes the first 16 characters of the text, while the menu item is printed with
  // the whole of it. An empty menu item is shown as （空）.
  struct Case {
    bool privacy;
    std::string printed;
    int status;
  } cases[] = {
      {true, "PRIVACYTEST OK 最近菜单=（空） 文本=你好世界，今天天气不错，我们出去\n", 0},
      {false, "PRIVACYTEST FAIL 最近菜单=最近：" + text + " 文本=你好世界，今天天气不错，我们出去\n", 1},
  };
  for (const Case& c : cases) {
    exits.clear();
    // The privacy setting reaches the delegate through the configuration the fake core returns, so
    // it is in force from the launch on.
    start({QStringLiteral("--privacy-test"), QStringLiteral("/x/a.wav")}, {{"privacy_mode", c.privacy}});
    ASSERT_NE(app->status, nullptr) << "the menu exists when it runs";
    EXPECT_TRUE(fake.called("decode_wav(/x/a.wav)"));
    EXPECT_TRUE(fake.testMode());
    deliver(stateEvent("processing"));
    deliver(resultEvent(text));
    // The answer as undelivered comes from the mode itself, so the text does not reach the
    // clipboard, as the check below confirms.
    deliver(submitEvent("t1"));
    EXPECT_TRUE(fake.called("submit_result(t1,undelivered,privacy-test)"));
    EXPECT_FALSE(desktop.clipboard->text()) << "nothing pasted";
    // The verdict falls at the idle after the text: any recent item in the menu is a failure, so
    // the run without privacy mode has to exit with 1.
    EXPECT_EQ(deliver(stateEvent("idle")), c.printed) << c.privacy;
    EXPECT_EQ(exits, std::vector<int>{c.status});
    app.reset();
  }

  // Without a text the idle state does not end it; the time-out does.
  exits.clear();
  start({QStringLiteral("--privacy-test"), QStringLiteral("/x/a.wav")});
  deliver(R"({"type":"error","payload":{"code":"no_audio","message":"没听到声音"}})");
  // The error leaves no text to look for in the menu, so this idle is passed over and the mode
  // waits on.
  EXPECT_EQ(deliver(stateEvent("idle")), "");
  EXPECT_EQ(advance(25), "PRIVACYTEST FAIL 超时\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

// ---- --pull-model ----

TEST_F(ServiceModeTest, ThePullPrintsItsProgressAndTheDownloadsEnd) {
  // A 200 MB download: a line whenever the whole megabytes are a multiple
  // of 64, each event in such a megabyte included.
  Events events;
  // Whether a line is printed depends on the megabytes cut to a whole number, but the printed
  // figure is rounded. 63.99 counts as 63 and stays silent; 64.9 counts as 64 and prints 65; 191.5
  // counts as 191 and stays silent, although it would round to 192.
  for (double mb : {0.0, 1.0, 63.99, 64.0, 64.9, 65.0, 128.0, 191.5, 192.0, 199.9}) {
    // A megabyte is 1048576 bytes here, so the total of 209715200 is 200 MB.
    events.push_back(R"({"type":"model_progress","seq":1,"payload":{"id":"gtcrn","received":)" +
                     std::to_string(static_cast<int64_t>(mb * 1048576)) + R"(,"total":209715200}})");
  }
  events.push_back(R"({"type":"model_done","seq":2,"payload":{"id":"gtcrn","path":"/m/gtcrn_simple.onnx"}})");
  start({QStringLiteral("--pull-model"), QStringLiteral("gtcrn")}, {}, events);
  EXPECT_EQ(out,
            "MODELPROGRESS gtcrn 0/200 MB\nMODELPROGRESS gtcrn 64/200 MB\nMODELPROGRESS gtcrn 65/200 MB\n"
            "MODELPROGRESS gtcrn 128/200 MB\nMODELPROGRESS gtcrn 192/200 MB\nMODELDONE gtcrn\n"
            "PULLTEST OK gtcrn /m/gtcrn_simple.onnx\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.called("models_pull(gtcrn)"));
  app.reset();

  // A refused request ends the mode at once and prints its code as rc=; an accepted one ends with
  // the model_failed event and prints the model's id. Code -5, the model already installed, is the
  // one refusal that exits with 0. A missing error text leaves the space after the code, and a
  // missing failure message becomes 下载失败.
  struct Case {
    int32_t status;
    std::optional<std::string> error;
    Events events;
    std::string printed;
    int exit;
  } cases[] = {
      {-5, "这个模型已经装好了", {}, "PULLTEST FAIL rc=-5 这个模型已经装好了\n", 0},
      {-3, "未知的模型：nosuch", {}, "PULLTEST FAIL rc=-3 未知的模型：nosuch\n", 1},
      {-4, std::nullopt, {}, "PULLTEST FAIL rc=-4 \n", 1},
      {0,
       std::nullopt,
       {R"({"type":"model_failed","seq":1,"payload":{"id":"gtcrn","message":"校验不对"}})"},
       "PULLTEST FAIL gtcrn 校验不对\n",
       1},
      {0,
       std::nullopt,
       {R"({"type":"model_failed","seq":1,"payload":{"id":"gtcrn"}})"},
       "PULLTEST FAIL gtcrn 下载失败\n",
       1},
  };
  for (const Case& c : cases) {
    exits.clear();
    // Set before the launch, because the mode asks for the download during it.
    fake.status = c.status;
    fake.error = c.error;
    start({QStringLiteral("--pull-model"), QStringLiteral("gtcrn")}, {}, c.events);
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(exits, std::vector<int>{c.exit}) << c.printed;
    app.reset();
  }

  // No end within 1800 s.
  exits.clear();
  // The fake keeps the status of the last case, so it is put back to let the download be accepted
  // and then go unanswered.
  fake.status = DORV_OK;
  // Both timers are set before start(), which does not return until the mode ends. The virtual
  // clock goes to 1799 s and then to 1800.5 s, past the limit.
  QTimer::singleShot(50, [this] { desktop.scheduler->advance(1799); });
  QTimer::singleShot(150, [this] { desktop.scheduler->advance(1.5); });
  start({QStringLiteral("--pull-model"), QStringLiteral("gtcrn")});
  EXPECT_EQ(out, "PULLTEST FAIL 超时\n");
  EXPECT_EQ(exits, std::vector<int>{1});
}

// ---- --lan-serve ----

TEST_F(ServiceModeTest, TheServiceStaysUpItsSecondsThenPrintsItsLog) {
  fake.replies["lan_log"] = R"([{"at":1,"src":"127.0.0.1","path":"/transcribe","code":200,"ms":80,"bytes":9}])";
  // A count of seconds that cannot be read and one that is absent both give 60.
  struct Case {
    QStringList args;
    double seconds;
  } cases[] = {{{QStringLiteral("--lan-serve"), QStringLiteral("6")}, 6},
               {{QStringLiteral("--lan-serve"), QStringLiteral("six")}, 60},
               {{QStringLiteral("--lan-serve")}, 60}};
  for (const Case& c : cases) {
    exits.clear();
    start(c.args);
    EXPECT_EQ(out, "LANSERVE 等 " + std::to_string(static_cast<int>(c.seconds)) +
                       " 秒；端口见 config.toml 的 [lan] port 或下面的 notice\n");
    // A tenth of a second before the end nothing has been printed and the process has not been
    // told to exit.
    EXPECT_EQ(advance(c.seconds - 0.1), "");
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(desktop.hotkeys->registeredCount(), 0u) << "no push-to-talk key meanwhile";
    // The core's log goes out unchanged behind the LANLOG marker, on a single line, which is what
    // lets a caller parse the rest as JSON.
    EXPECT_EQ(advance(0.1), "LANLOG " + *fake.replies["lan_log"] + "\n");
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(app->core, nullptr);
    app.reset();
  }
}

}  // namespace
}  // namespace dorv
