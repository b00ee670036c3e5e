/*
 * Drives the model offer from launch to the last download with a fake core, clock and alerts.
 * serve() sets the core's JSON replies, run() schedules the check and moves the clock past its
 * delay, and alerts.answers picks the dialog button. The tests then compare the printed lines, the
 * detail texts, the shown alerts and the recorded pull calls. No real download runs: a test calls
 * downloadEnded() itself to play the end event.
 */
#include "wizard/FirstRunModels.h"

#include <gtest/gtest.h>

#include "platform/fake/Fakes.h"
#include "testing/ModelTestSupport.h"

namespace dorv {
namespace {

using Calls = std::vector<std::string>;

// Builds one row of the models_list reply. The id is pasted in without JSON escaping, so it must
// hold no quotes or backslashes.
std::string modelRow(const char* id, bool installed) {
  return std::string(R"({"id":")") + id + R"(","name":"n","engine":true,"installed":)" +
         (installed ? "true" : "false") + R"(,"active":false,"size_bytes":0,"approx_mb":1,"note":""})";
}

class FirstRunModelsTest : public testing::ModelTest {
 protected:
  // The base set-up goes first, because the Setup below takes the model pointer from it.
  void SetUp() override {
    ModelTest::SetUp();
    check = std::make_unique<FirstRunModels>(FirstRunModels::Setup{
        .model = model.get(),
        .scheduler = &clock,
        .alerts = &alerts,
        .setDetail = [this](const QString& t) { details.push_back(t); },
        .printLine = [this](const QString& t) { lines.push_back(t); },
    });
  }
  void TearDown() override {
    // The object under test goes before the base tears down, as it points to the fixture's model
    // and clock.
    check.reset();
    ModelTest::TearDown();
  }
  // The core's answers: the engines' rows and the configuration.
  void serve(bool sense, bool qwen3, const QJsonObject& config) {
    // This reply is read later, when the check refreshes the list; the configuration is loaded at
    // once by refreshConfig() below.
    fake.replies["models_list"] = "[" + modelRow("sense", sense) + "," + modelRow("qwen3", qwen3) + "]";
    fake.replies["get_config_json"] = testing::configJson(config);
    model->refreshConfig();
  }
  // A launch: the check starts and decides a second later.
  void run(QStringList args = {}) {
    // The arguments carry the program first, as on a real command line; its path does not begin
    // with "--" and so does not skip the check.
    args.prepend(QStringLiteral("/usr/bin/dorv"));
    check->schedule(args);
    // Exactly the delay of refreshThenCheck(), so with a list that is not empty the decision has
    // been made when run() returns.
    clock.advance(1.0);
  }
  // The placeholder turns a missing line into a failed comparison instead of a back() on an empty
  // vector.
  QString line() const { return lines.empty() ? QStringLiteral("<none>") : lines.back(); }
  std::vector<std::string> pulls() {
    std::vector<std::string> out;
    for (const std::string& c : fake.calls()) {
      // rfind with position 0 matches at the start of the string alone, so this is a prefix test.
      if (c.rfind("models_pull", 0) == 0) out.push_back(c);
    }
    return out;
  }

  platform::FakeAlerts alerts;
  std::unique_ptr<FirstRunModels> check;
  std::vector<QString> details;
  std::vector<QString> lines;
};

// Walks through combinations of installed engines and ready flags, and checks the printed line as
// well as the dialog. The size is the sum over the offered rows: the fresh install gives 247 + 839
// + 65 + 1 = 1152 MB.
TEST_F(FirstRunModelsTest, OffersWhatIsMissingWithItsSize) {
  struct Case {
    const char* what;
    bool sense, qwen3;
    QJsonObject config;
    const char* line;
    const char* text;  // none: no dialog
  };
  const QJsonObject ready{{"punct_ready", true}, {"denoise_ready", true}};
  for (const Case& c : {
           Case{"fresh install with denoising",
                false,
                false,
                {{"denoise", true}},
                R"([dorv] 首次运行缺模型：["sense", "qwen3", "punct", "gtcrn"])",
                "要用它开始听写，还需要 语音识别（SenseVoice）、高精度引擎（Qwen3）、标点模型（ct-transformer）、"
                "降噪模型（GTCRN）（约 1152MB）。\n下载走系统 curl，模型存在 <models>，之后就不需要网络了。"},
           Case{"only SenseVoice installed", true, false, ready, R"([dorv] 首次运行缺模型：["qwen3"])",
                "要用它开始听写，还需要 高精度引擎（Qwen3）（约 839MB）。\n下载走系统 curl，模型存在 "
                "<models>，之后就不需要网络了。"},
           Case{"punctuation off but missing",
                true,
                true,
                {{"punct", false}, {"punct_ready", false}, {"denoise_ready", true}},
                R"([dorv] 首次运行缺模型：["punct"])",
                "要用它开始听写，还需要 标点模型（ct-transformer）（约 65MB）。\n下载走系统 curl，模型存在 "
                "<models>，之后就不需要网络了。"},
           Case{"denoising off",
                true,
                true,
                {{"punct_ready", true}, {"denoise", false}, {"denoise_ready", false}},
                "[dorv] 首次运行缺模型：[]",
                nullptr},
           Case{"everything installed", true, true, ready, "[dorv] 首次运行缺模型：[]", nullptr},
       }) {
    alerts.shown.clear();
    // Index 1 is the "稍后" button, so no case in this loop may start a pull. It is set anew each
    // round because the cases without a dialog ask for no answer.
    alerts.answers = {1};
    serve(c.sense, c.qwen3, c.config);
    run();
    EXPECT_EQ(line(), QString::fromUtf8(c.line)) << c.what;
    if (!c.text) {
      EXPECT_TRUE(alerts.shown.empty()) << c.what;
      continue;
    }
    // A fatal check, since the lines below index shown[0].
    ASSERT_EQ(alerts.shown.size(), 1u) << c.what;
    EXPECT_EQ(alerts.shown[0].title, QStringLiteral("还需要下载语音模型"));
    // Where DORV_CONFIG_DIR puts them (here a scratch folder), not always
    // the home's.
    EXPECT_EQ(alerts.shown[0].text, QString::fromUtf8(c.text).replace("<models>", dir.path() + "/models")) << c.what;
    EXPECT_EQ(alerts.shown[0].buttons,
              (QStringList{QStringLiteral("现在下载"), QStringLiteral("稍后（在设置 → 引擎里下载）")}));
  }
  // Checked after the loop, so that one look covers all the cases.
  EXPECT_TRUE(pulls().empty()) << "「稍后」downloads nothing";
  EXPECT_TRUE(details.empty());
}

// The list is fetched at 0, 1, 2 and 3 s, and the decision on the still empty list comes at 4 s.
// With punctuation ready and denoising off nothing is missing then, so the line ends in [].
TEST_F(FirstRunModelsTest, AnEmptyListIsFetchedAgainThreeTimesASecondApart) {
  fake.replies["models_list"] = "[]";
  fake.replies["get_config_json"] = testing::configJson({{"punct_ready", true}, {"denoise", false}});
  model->refreshConfig();
  alerts.answers = {1};
  // Set after refreshConfig(), so that the calls compared below are the list fetches alone.
  mark();
  check->schedule({QStringLiteral("/usr/bin/dorv")});
  for (int i = 0; i < 3; ++i) {
    clock.advance(1.0);
    EXPECT_TRUE(lines.empty()) << "still waiting after " << i + 1 << " s";
  }
  clock.advance(1.0);
  EXPECT_EQ(line(), QStringLiteral("[dorv] 首次运行缺模型：[]"));
  EXPECT_EQ(calls(), (Calls{"models_list", "models_list", "models_list", "models_list"}));
  // More time brings no second line: the retries have ended.
  clock.advance(5.0);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FirstRunModelsTest, OptionsSkipTheCheckExceptNoPermissionPrompt) {
  // Nothing is missing here, so the run that is not skipped prints its line without opening a
  // dialog.
  serve(true, true, {{"punct_ready", true}, {"denoise_ready", true}});
  for (const char* arg : {"--show-settings", "--show-settings=hotwords", "--onboarding"}) {
    lines.clear();
    mark();
    run({QString::fromUtf8(arg)});
    // The clock has already moved past the delay, so an empty list of lines means that no check
    // was scheduled.
    EXPECT_TRUE(lines.empty()) << arg;
    EXPECT_TRUE(calls().empty()) << arg;
  }
  run({QStringLiteral("--no-permission-prompt")});
  EXPECT_EQ(line(), QStringLiteral("[dorv] 首次运行缺模型：[]"));
}

// SenseVoice is installed, which leaves qwen3, punct and gtcrn: 839 + 65 + 1 = 905 MB. Each
// expected pull appears after the end of the one before it.
TEST_F(FirstRunModelsTest, DownloadNowPullsOneAfterAnotherAsEachEnds) {
  serve(true, false, {{"punct_ready", false}, {"denoise", true}, {"denoise_ready", false}});
  alerts.answers = {0};
  run();
  EXPECT_EQ(pulls(), Calls{"models_pull(qwen3)"}) << "one download at a time";
  EXPECT_EQ(details, std::vector<QString>{QStringLiteral("开始下载 3 个模型（约 905MB），下完会提示")});

  // sense is not the current download, so downloadEnded() returns before it reaches the queue.
  check->downloadEnded(QStringLiteral("sense"));
  EXPECT_EQ(pulls().size(), 1u) << "another model's end changes nothing";
  check->downloadEnded(QStringLiteral("qwen3"));
  EXPECT_EQ(pulls(), (Calls{"models_pull(qwen3)", "models_pull(punct)"}));
  // A failed download also lets the next one go.
  check->downloadEnded(QStringLiteral("punct"));
  EXPECT_EQ(pulls(), (Calls{"models_pull(qwen3)", "models_pull(punct)", "models_pull(gtcrn)"}));
  check->downloadEnded(QStringLiteral("gtcrn"));
  // The repeated end finds current_ empty and is ignored; the count stays at 3.
  check->downloadEnded(QStringLiteral("gtcrn"));
  EXPECT_EQ(pulls().size(), 3u);
  EXPECT_TRUE(check->current().isEmpty());
}

// Every download of the offer that failed or did not start, with its
// reason, in one alert once the last one ended.
TEST_F(FirstRunModelsTest, FailedDownloadsAreToldWithTheirReasonsOnceAllEnded) {
  // Offers sense, qwen3 and punct. The first fails while running, the second ends well and the
  // third is refused at the start, so the alert counts 2.
  serve(false, false, {{"punct_ready", false}, {"denoise", false}});
  alerts.answers = {0};
  run();
  const QString offline = QStringLiteral(
      "下载失败（curl 退出码 6）：curl: (6) Could not resolve host: github.com（DNS 解析失败）；没有检测到系统代理");
  check->downloadEnded(QStringLiteral("sense"), offline);
  // Gives an alert scheduled too early the time to appear.
  clock.advance(1);
  EXPECT_EQ(alerts.shown.size(), 1u) << "not before the last one ended";
  // From here on the fake core refuses pulls; its error text is expected as the reason for punct.
  fake.status = DORV_ERR_UNAVAILABLE;
  fake.error = "已经有模型在下载了，等它完成";
  check->downloadEnded(QStringLiteral("qwen3"));  // punct does not start
  EXPECT_TRUE(check->current().isEmpty());
  EXPECT_EQ(alerts.shown.size(), 1u) << "not inside the event that ended the download";
  // Runs the task that reportFailures() scheduled with a delay of 0.
  clock.advance(0);
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].title, QStringLiteral("有 2 个模型没下载成功"));
  // The blank line before the closing sentence comes from two line breaks: one ends the last
  // failure, the other begins the closing text.
  EXPECT_EQ(alerts.shown[1].text, QStringLiteral("语音识别（SenseVoice）：") + offline +
                                      QStringLiteral("\n标点模型（ct-transformer）：已经有模型在下载了，等它完成\n\n"
                                                     "没下好的模型，下次打开 Dorv 时会再问一次。"));
  EXPECT_EQ(alerts.shown[1].buttons, QStringList{QStringLiteral("知道了")});
  EXPECT_EQ(details.back(), QStringLiteral("有 2 个模型没下载成功"));
}

// Both pulls are tried within the one pullNext() that follows the dialog, with no downloadEnded()
// in between. An empty current_ at the end shows that the object is not waiting for an end event.
TEST_F(FirstRunModelsTest, APullThatDoesNotStartPassesToTheNext) {
  serve(false, false, {{"punct_ready", true}, {"denoise", false}});
  alerts.answers = {0};
  fake.status = DORV_ERR_INSTALLED;  // already installed: no download, no end event
  run();
  EXPECT_EQ(pulls(), (Calls{"models_pull(sense)", "models_pull(qwen3)"}));
  EXPECT_TRUE(check->current().isEmpty());
}

}  // namespace
}  // namespace dorv
