// The report and maintenance modes through the delegate, over the fake core
// and the fake desktop: what each prints, how it ends and whether it lets
// the core go, and what the launch sets for the modes. The modes that
// append to the test log in /tmp are tested as the executable on the test
// desktop instead.
#include <gtest/gtest.h>

#include "testing/DelegateTestSupport.h"
#include "testing/StdoutCapture.h"

namespace dorv {
namespace {

class MaintenanceModeTest : public testing::DelegateTest {
 protected:
  void TearDown() override {
    // The launch sets these variables for the whole process and they outlive the delegate, so they
    // are cleared here to keep one test's options out of the next.
    DelegateTest::TearDown();
    for (const char* v : {"DORV_MIC_WAV", "DORV_FORCE_UNDELIVERED", "DORV_FORCE_TAP_FAIL"}) qunsetenv(v);
  }
  // Launches with `args`; what it printed meanwhile is in `out`.
  void start(QStringList args, const QJsonObject& changes = {}) {
    // The configuration reply must be in place before the launch, which reads it.
    fake.replies["get_config_json"] = testing::configJson(changes);
    // The first argument is the program's own path, as in a real command line, so the options
    // start at the second.
    args.prepend(QStringLiteral("/usr/bin/dorv"));
    // Exits are recorded and not carried out, so the test runs on after a mode has ended and can
    // look at what is left of the delegate.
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
    // The capture covers the launch only. What a delayed step prints later is returned by
    // advance(), which moves the fake clock and captures on its own.
    testing::StdoutCapture capture;
    app->applicationDidFinishLaunching();
    out = capture.text();
  }
  std::string advance(double seconds) {
    testing::StdoutCapture capture;
    desktop.scheduler->advance(seconds);
    return capture.text();
  }

  std::string out;
};

TEST_F(MaintenanceModeTest, ReportsOfTheCorePrintedOrTheirStandIns) {
  struct Case {
    const char* option;
    const char* getter;
    std::optional<std::string> reply;
    std::string printed;
  } cases[] = {
      {"--diagnose", "diagnose", "Dorv core 0.8.1\n引擎：stub", "Dorv core 0.8.1\n引擎：stub\n"},
      {"--diagnose", "diagnose", std::nullopt, "（诊断不可用）\n"},
      {"--diagnose", "diagnose", "", "（诊断不可用）\n"},
      {"--dump-config", "get_config_toml", "[engine]\nactive = \"sense\"\n", "[engine]\nactive = \"sense\"\n\n"},
      {"--dump-config", "get_config_toml", std::nullopt, "\n"},
      {"--voice-state", "voice_state", R"({"dim":192})", "{\"dim\":192}\n"},
      {"--voice-state", "voice_state", std::nullopt, "{}\n"},
  };
  for (const Case& c : cases) {
    fake.replies[c.getter] = c.reply;
    // Exits pile up in the fixture across launches, so they are cleared for each case; the check
    // below then also proves that the mode ended exactly once.
    exits.clear();
    start({QString::fromUtf8(c.option)});
    EXPECT_EQ(out, c.printed) << c.option;
    EXPECT_EQ(exits, std::vector<int>{0}) << c.option;
    EXPECT_EQ(app->core, nullptr) << c.option << " lets the core go";
    EXPECT_EQ(app->status, nullptr) << "before the interactive set-up";
    // The old delegate goes before the next launch, which uses the same lock path and the same
    // fake core.
    app.reset();
    fake.replies.erase(c.getter);
  }
  EXPECT_EQ(fake.liveStrings(), 0);
}

TEST_F(MaintenanceModeTest, VoicePrintStepsReportTheCoresStatusAndMessage) {
  start({QStringLiteral("--voice-enroll-wav"), QStringLiteral("/x/a.wav")});
  EXPECT_EQ(out, "VOICEENROLL OK \n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.called("voice_enroll_wav(/x/a.wav)"));
  app.reset();

  // The status and message set here stay in force for the next two launches. That is why
  // --voice-clear further down prints the WAV message: the mode passes on whatever text the core
  // gives.
  fake.status = DORV_ERR_FAILED;
  fake.error = "读取 WAV 失败：/x/a.wav";
  exits.clear();
  start({QStringLiteral("--voice-enroll-wav"), QStringLiteral("/x/a.wav")});
  EXPECT_EQ(out, "VOICEENROLL FAIL -3 读取 WAV 失败：/x/a.wav\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  app.reset();

  exits.clear();
  start({QStringLiteral("--voice-clear")});
  EXPECT_EQ(out, "VOICECLEAR FAIL -3 读取 WAV 失败：/x/a.wav\n");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(app->core, nullptr);
  app.reset();

  // With the status back to OK and the message gone, the success line is the bare words, without
  // the trailing space that enrolling leaves.
  fake.status = DORV_OK;
  fake.error.reset();
  exits.clear();
  start({QStringLiteral("--voice-clear")});
  EXPECT_EQ(out, "VOICECLEAR OK\n");
  EXPECT_EQ(exits, std::vector<int>{0});
}

// Without its path the mode is passed over: the plain application starts.
TEST_F(MaintenanceModeTest, AMissingValuePassesTheModeOver) {
  start({QStringLiteral("--voice-enroll-wav")});
  EXPECT_EQ(out, "");
  EXPECT_TRUE(exits.empty());
  EXPECT_NE(app->status, nullptr);
  EXPECT_NE(app->core, nullptr);
  EXPECT_FALSE(fake.called("voice_enroll_wav"));
}

TEST_F(MaintenanceModeTest, TheLastResultIsReadAfterAPause) {
  start({QStringLiteral("--print-last")});
  EXPECT_EQ(out, "");
  EXPECT_TRUE(exits.empty());
  // The read is set for 0.3 seconds after the launch: 0.29 is too early, and 0.02 more makes 0.31,
  // which is past it.
  EXPECT_EQ(advance(0.29), "");
  EXPECT_EQ(advance(0.02), "（没有可取回的结果）\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  app.reset();

  fake.replies["get_last_result"] = "明天上午十点开会";
  exits.clear();
  start({QStringLiteral("--print-last")});
  // Reaching 0.3 exactly is enough for the delayed read to run.
  EXPECT_EQ(advance(0.3), "明天上午十点开会\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(app->core, nullptr);
}

TEST_F(MaintenanceModeTest, TheStartUpBaselineNamesThePrimaryScreen) {
  // The two rectangles of the first screen differ in height, 1080 and 1040, so the expected
  // 1920x1080 shows that the first one, the frame, is printed, and not that of the second screen.
  desktop.workspace->screenList = {{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)},
                                   {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)}};
  start({QStringLiteral("--baseline")});
  const std::string prefix = "BASELINE 冷启动=";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  // Milliseconds and memory vary, so only the fixed beginning and the part from "MB" to the end
  // are compared.
  EXPECT_NE(out.find("MB 模型=sense 屏幕=1920x1080\n"), std::string::npos) << out;
  EXPECT_EQ(exits, std::vector<int>{0});

  app.reset();
  // With no screens at all the mode must still print its line, with 0x0 as the size.
  desktop.workspace->screenList.clear();
  qputenv("DORV_ENGINE", "qwen3");
  start({QStringLiteral("--baseline")});
  // Unset straight after the launch, since the variable belongs to the process and would change
  // the engine named in later tests.
  qunsetenv("DORV_ENGINE");
  EXPECT_NE(out.find("MB 模型=qwen3 屏幕=0x0\n"), std::string::npos) << out;
}

TEST_F(MaintenanceModeTest, NetworkLogAndInfoComeAfterTheSetUpAndKeepTheCore) {
  fake.replies["lan_log"] = R"([{"path":"/transcribe"}])";
  start({QStringLiteral("--lan-log")});
  EXPECT_EQ(out, "LANLOG [{\"path\":\"/transcribe\"}]\n");
  EXPECT_EQ(exits, std::vector<int>{0});
  // A status object exists only once the interactive set-up has run, so it tells these modes from
  // those that end before it.
  EXPECT_NE(app->status, nullptr) << "after the interactive set-up";
  EXPECT_NE(app->core, nullptr);
  app.reset();

  exits.clear();
  start({QStringLiteral("--lan-info")}, {{"lan_enabled", true}, {"lan_port", 9000}, {"lan_has_token", true}});
  // The host name and the IP lines in the middle depend on the machine, so the test checks the
  // fixed opening and then looks for the closing line.
  EXPECT_EQ(out.rfind("LANINFO 开关=true 端口=9000 token=已设\n  本机：http://127.0.0.1:9000/\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n  转写：POST http://<上面任一地址去掉结尾斜杠>/transcribe，body 放 16k 单声道 WAV\n"),
            std::string::npos);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(MaintenanceModeTest, WhatTheLaunchSetsForTheModes) {
  // Present without its seconds: no test, but test mode and a dry run.
  start({QStringLiteral("--mic-test"), QStringLiteral("5s")});
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(fake.testMode());
  EXPECT_TRUE(app->dictation->injector().dryRun);
  EXPECT_NE(app->status, nullptr);
  app.reset();

  // The launch before left test mode on in the shared fake core. It is cleared so that the check
  // below shows that --hotkey-selftest does not turn it on.
  fake.setTestMode(false);
  start({QStringLiteral("--hotkey-selftest")});
  EXPECT_FALSE(fake.testMode());
  EXPECT_TRUE(app->dictation->countKeysOnly);
  EXPECT_TRUE(app->dictation->injector().dryRun);
  app.reset();

  start({QStringLiteral("--bench"), QStringLiteral("--diagnose"), QStringLiteral("--dump-config")});
  // Each option sets its own flag even when several are given together, whichever mode then runs.
  EXPECT_TRUE(app->cliBench && app->cliDiagnose && app->cliDumpConfig);
  app.reset();

  start({QStringLiteral("--degrade-test"), QStringLiteral("--simulate"), QStringLiteral("/x/s.wav")});
  // The options reach the code under test through environment variables. --degrade-test sets only
  // its own one, which the last check confirms; TearDown clears them.
  EXPECT_EQ(qgetenv("DORV_FORCE_TAP_FAIL"), "1");
  EXPECT_EQ(qgetenv("DORV_MIC_WAV"), "/x/s.wav");
  EXPECT_FALSE(qEnvironmentVariableIsSet("DORV_FORCE_UNDELIVERED"));
}

}  // namespace
}  // namespace dorv
