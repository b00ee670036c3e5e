// The mini window, the permission watch and the first-run model offer as
// the launch wires them into the delegate.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>

#include "testing/DelegateTestSupport.h"

namespace dorv {
namespace {

using platform::KeyEvent;
using platform::Permission;
using platform::PermissionStatus;
using K = platform::KeyCode;
using Calls = std::vector<std::string>;

// Both listed models are installed, so together with the defaults in start() a launch has nothing
// to offer for download.
const char* kAllInstalled =
    R"([{"id":"sense","name":"n","engine":true,"installed":true,"active":true,"size_bytes":0,"approx_mb":1,)"
    R"("note":""},{"id":"qwen3","name":"n","engine":true,"installed":true,"active":false,"size_bytes":0,)"
    R"("approx_mb":1,"note":""}])";

class LaunchPromptsTest : public testing::DelegateTest {
 protected:
  void SetUp() override {
    DelegateTest::SetUp();
    // The prompt records go to the user's settings: here, a scratch folder.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("xdg")));
    // QSettings keeps a path per format and applies it only to objects made afterwards, so both
    // calls come before any launch.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.filePath(QStringLiteral("xdg")));
    fake.replies["models_list"] = kAllInstalled;
  }
  // Launches with every model in place unless `changes` says otherwise,
  // and keeps the report file in the scratch folder.
  void start(QJsonObject changes = {}, QStringList args = {}) {
    // Filled in only when absent, so a test can pass false and have that model missing.
    if (!changes.contains(QLatin1String("punct_ready"))) changes["punct_ready"] = true;
    if (!changes.contains(QLatin1String("denoise_ready"))) changes["denoise_ready"] = true;
    launch(changes, args);
    // The watch is reached through the app, so this follows launch(). The report is due at 1.2 s
    // on the fake clock, which the test has not advanced yet, so the path is still set in time.
    app->permissionWatch->setReportPath(dir.filePath(QStringLiteral("perm.json")));
  }
  platform::FakeScheduler& clock() { return *desktop.scheduler; }
  // Changes only what the fake answers: a denial has to be set before start() to count at launch,
  // and a grant shows once the clock is advanced.
  void missing(Permission p) { desktop.accessChecks->statuses[p] = PermissionStatus::denied; }
  void grant(Permission p) { desktop.accessChecks->statuses[p] = PermissionStatus::granted; }
  std::vector<std::string> configPatches() {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c.rfind("set_config_json", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

TEST_F(LaunchPromptsTest, TheMiniWindowFollowsThePhaseAndItsButtonsDriveTheDelegate) {
  // Set up before: no first-run wizard takes the mini window's place.
  start({{"mini_window", true}, {"hotkey", "ALT_R"}, {"onboarding_done", true}, {"onboarding_probe_done", true}});
  ASSERT_NE(app->mini, nullptr);
  ASSERT_TRUE(app->mini->isVisible()) << "shown at launch as configured";
  MiniWindowView& view = *app->mini->view();
  EXPECT_EQ(view.hintText(), QStringLiteral("按 右 Alt 或点击开始"));

  // The app in front is noted before the recording starts, hence the order of the two calls below.
  desktop.workspace->front = platform::FrontApp{QStringLiteral("Mousepad"), 42};
  // mark() sets the point from which calls() counts, so each click is compared with exactly the
  // calls it caused.
  mark();
  QTest::mouseClick(view.talkButton(), Qt::LeftButton);
  EXPECT_EQ(calls(), (Calls{"note_foreground_app(Mousepad)", "hotkey_down"}));
  state("listening");
  EXPECT_EQ(view.hintText(), QStringLiteral("正在听，点击停止"));
  mark();
  QTest::mouseClick(view.talkButton(), Qt::LeftButton);
  EXPECT_EQ(calls(), (Calls{"hotkey_up"}));
  state("processing");
  EXPECT_FALSE(view.talkButton()->isEnabled());
  state("idle");

  // Close clears the setting; the menu's "显示主窗" sets it and shows again.
  mark();
  QTest::mouseClick(view.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(app->mini->isVisible());
  EXPECT_EQ(configPatches(), Calls{R"(set_config_json({"mini_window":false}))"});
  // The test feeds the cleared setting back itself, so that the menu command starts from a model
  // that knows the window is off.
  fake.replies["get_config_json"] = testing::configJson({{"mini_window", false}});
  app->model->refreshConfig();
  mark();
  app->menuCommands().onShowMain();
  EXPECT_TRUE(app->mini->isVisible());
  EXPECT_EQ(configPatches(), Calls{R"(set_config_json({"mini_window":true}))"});
}

// The mini object exists either way; only its panel is put off until the first showing.
TEST_F(LaunchPromptsTest, TheMiniWindowStaysHiddenWhenNotConfigured) {
  start({{"mini_window", false}});
  EXPECT_FALSE(app->mini->isVisible());
  EXPECT_EQ(app->mini->panel(), nullptr) << "no window until it is first shown";
}

TEST_F(LaunchPromptsTest, PermissionPromptReportAndWatchOnTheLaunchTimeline) {
  missing(Permission::microphone);
  missing(Permission::accessibility);
  // The same combination as the hotkey configured below, so its registration fails at launch and
  // can be seen to succeed later.
  desktop.hotkeys->takenByOthers.insert(
      {uint32_t(platform::number(K::Space)), platform::Modifier::Control | platform::Modifier::Alt});
  desktop.alerts->answers = {1};
  start({{"hotkey", "CTRL+ALT+SPACE"}});
  clock().advance(0);  // the grants answer off the main thread
  EXPECT_EQ(app->permissionWatch->lastMissing(), QStringLiteral("accessibility,microphone"));
  clearLog();

  // 0.89 s and then 0.01 s bracket the prompt: none just before 0.9 s, one at it. A further 0.3 s
  // brings the report at 1.2 s.
  clock().advance(0.89);
  EXPECT_TRUE(desktop.alerts->shown.empty());
  clock().advance(0.01);
  ASSERT_EQ(desktop.alerts->shown.size(), 1u) << "the prompt at 0.9 s";
  EXPECT_EQ(desktop.alerts->shown[0].title, QStringLiteral("Dorv 还需要 2 项系统权限"));
  // The record's key carries the missing permissions, the same list lastMissing() gave; a positive
  // number means the prompt was recorded.
  EXPECT_GT(QSettings(QStringLiteral("Dorv"), QStringLiteral("Dorv"))
                .value(QStringLiteral("prompted:accessibility,microphone"))
                .toDouble(),
            0);
  EXPECT_EQ(logged(), "");
  clock().advance(0.3);
  const std::string report = logged();
  EXPECT_EQ(report.rfind("[dorv] 权限报告：{", 0), 0u) << "the report at 1.2 s: " << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);

  // The other client lets go of the key, then the grants arrive.
  desktop.hotkeys->takenByOthers.clear();
  grant(Permission::accessibility);
  grant(Permission::microphone);
  // Launch may have asked for get_stats already, so the search below covers only calls from here
  // on.
  const size_t before = fake.calls().size();
  clock().advance(2);
  EXPECT_EQ(detail(), QStringLiteral("权限已生效：现在可以按住热键说话了"));
  const auto after = fake.calls();
  EXPECT_NE(std::find(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(), "get_stats"), after.end())
      << "the model is refreshed";
  EXPECT_TRUE(desktop.hotkeys->isRegistered(uint32_t(platform::number(K::Space)),
                                            platform::Modifier::Control | platform::Modifier::Alt))
      << "the key is registered again";

  // "权限状态…" from the menu.
  desktop.alerts->answers = {0};
  app->menuCommands().onPermReport();
  ASSERT_EQ(desktop.alerts->shown.size(), 2u);
  EXPECT_EQ(desktop.alerts->shown[1].title, QStringLiteral("权限状态"));
  EXPECT_EQ(desktop.clipboard->text(), desktop.alerts->shown[1].text);
}

// The last grant arrives while the user holds the single key: the key is
// not registered again, and its release still ends the recording.
TEST_F(LaunchPromptsTest, AGrantArrivingWhileTheKeyIsHeldKeepsItsRelease) {
  missing(Permission::accessibility);
  desktop.alerts->answers = {1};
  start({{"hotkey", "ALT_R"}, {"onboarding_done", true}, {"onboarding_probe_done", true}});
  // Past the prompt at 0.9 s and the report at 1.2 s, so neither falls into the part under test.
  clock().advance(1.5);
  mark();
  desktop.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, platform::Modifier::Alt, false});
  state("listening");
  grant(Permission::accessibility);
  clock().advance(2);
  ASSERT_EQ(detail(), QStringLiteral("权限已生效：现在可以按住热键说话了"));
  // Three more seconds with the key held, so that a late registration would also show as a lost or
  // doubled call.
  clock().advance(3);
  desktop.keyboard.inject({KeyEvent::ModifiersChanged, K::RightAlt, 0, false});
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
}

// A key that could not be registered at the launch is registered when the
// grants arrive; under a running recording only once it ended.
TEST_F(LaunchPromptsTest, AGrantRegistersAMissingKeyAfterTheRecording) {
  missing(Permission::inputMonitoring);
  // Refused before start(), because the launch tries to register the key; mode none shows that it
  // failed.
  desktop.keyboard.refuseWith = QStringLiteral("X 服务器没有 XInput2 扩展，无法监听键盘");
  desktop.alerts->answers = {1};
  start({{"hotkey", "F13"}, {"onboarding_done", true}, {"onboarding_probe_done", true}});
  ASSERT_EQ(app->dictation->hotkey()->mode(), Hotkey::Mode::none);
  clock().advance(1.5);
  app->dictation->toggleTalk();  // the mini window's button
  state("listening");
  // From here the keyboard no longer refuses, so mode none after the grant comes from waiting for
  // the recording.
  desktop.keyboard.refuseWith.reset();
  grant(Permission::inputMonitoring);
  clock().advance(2);
  EXPECT_EQ(app->dictation->hotkey()->mode(), Hotkey::Mode::none) << "not under the recording";
  app->dictation->toggleTalk();
  state("processing");
  // Checked in processing, before idle: the end of listening is enough to register.
  EXPECT_EQ(app->dictation->hotkey()->mode(), Hotkey::Mode::singleKey);
  EXPECT_EQ(app->dictation->hotkey()->spec(), QStringLiteral("F13"));
  state("idle");
  clock().advance(1);
  mark();
  desktop.keyboard.inject({KeyEvent::Press, K::F13, 0, false});
  clock().advance(1);
  desktop.keyboard.inject({KeyEvent::Release, K::F13, 0, false});
  EXPECT_EQ(calls(), (Calls{"hotkey_down", "hotkey_up"}));
}

TEST_F(LaunchPromptsTest, NoPermissionPromptOptionKeepsTheWatchButNoAlert) {
  missing(Permission::microphone);
  start({}, {QStringLiteral("--no-permission-prompt")});
  clock().advance(2);
  EXPECT_TRUE(desktop.alerts->shown.empty());
  // Without an alert, no record of a prompt may be written either.
  EXPECT_TRUE(QSettings(QStringLiteral("Dorv"), QStringLiteral("Dorv")).allKeys().isEmpty());
  grant(Permission::microphone);
  clock().advance(2);
  EXPECT_EQ(detail(), QStringLiteral("权限已生效：现在可以按住热键说话了"));
}

TEST_F(LaunchPromptsTest, TheModelOfferPullsTheNextWhenTheRoutingSeesTheEnd) {
  // Two entries not installed plus punct_ready false make the three models; denoise stays ready
  // through start().
  fake.replies["models_list"] =
      R"([{"id":"sense","name":"n","engine":true,"installed":false,"active":true,"size_bytes":0,"approx_mb":1,)"
      R"("note":""},{"id":"qwen3","name":"n","engine":true,"installed":false,"active":false,"size_bytes":0,)"
      R"("approx_mb":1,"note":""}])";
  desktop.alerts->answers = {0};
  start({{"punct_ready", false}});
  clock().advance(1.0);
  ASSERT_EQ(desktop.alerts->shown.size(), 1u);
  EXPECT_EQ(desktop.alerts->shown[0].title, QStringLiteral("还需要下载语音模型"));
  EXPECT_EQ(detail(), QStringLiteral("开始下载 3 个模型（约 1151MB），下完会提示"));
  EXPECT_EQ(app->firstRunModels->current(), QStringLiteral("sense"));
  // Comes after the pull of sense has begun, so the pulls collected at the end hold only the two
  // that follow.
  mark();
  // A failure moves the queue on just as a success does: sense fails, qwen3 completes, punct
  // fails, and the first two events each start the next model.
  event(R"({"type":"model_failed","payload":{"id":"sense","message":"网络断了"}})");
  EXPECT_EQ(app->firstRunModels->current(), QStringLiteral("qwen3"));
  EXPECT_EQ(app->model->pullFailures(), (std::map<QString, QString>{{"sense", "网络断了"}}));
  event(R"({"type":"model_done","payload":{"id":"qwen3","path":"/m/qwen3"}})");
  EXPECT_EQ(app->firstRunModels->current(), QStringLiteral("punct"));
  event(R"({"type":"model_failed","payload":{"id":"punct","message":"网络又断了"}})");
  // The closing alert comes through the scheduler, so it needs a turn even with no time passing.
  clock().advance(0);
  ASSERT_EQ(desktop.alerts->shown.size(), 2u) << "the failures told at the end";
  // Names the two failed models with their reasons in pull order; qwen3 succeeded and is left out.
  EXPECT_EQ(desktop.alerts->shown[1].text,
            "语音识别（SenseVoice）：网络断了\n标点模型（ct-transformer）：网络又断了\n\n"
            "没下好的模型，下次打开 Dorv 时会再问一次。");
  std::vector<std::string> pulls;
  for (const std::string& c : calls()) {
    if (c.rfind("models_pull", 0) == 0) pulls.push_back(c);
  }
  EXPECT_EQ(pulls, (Calls{"models_pull(qwen3)", "models_pull(punct)"}));
}

TEST_F(LaunchPromptsTest, TheSelectionCommandRewritesAndReportsOnTheDetailLine) {
  start();
  // With no focused field set there is no selection, so a hint appears and no palette.
  app->menuCommands().onSelectionCommand();
  EXPECT_EQ(app->selectionLane->palette(), nullptr);
  EXPECT_EQ(detail(), QStringLiteral("\u26A0\uFE0E 没有选中文字：先在应用里选中一段话，再按「选区改写」"));

  auto field = std::make_shared<platform::FakeAccessibleElement>();
  field->valueText = QStringLiteral("hello brave world");
  // Start 6, length 5: in "hello brave world" that is "brave", hence the 5 characters in the
  // messages.
  field->selection = platform::TextRange{6, 5};
  desktop.accessibility->focused = field;
  fake.replies["run_command"] = "BRAVE";
  app->menuCommands().onSelectionCommand();
  ASSERT_NE(app->selectionLane->palette(), nullptr);
  EXPECT_EQ(detail(), QStringLiteral("已选中 5 字，选一条指令"));
  EXPECT_TRUE(app->selectionLane->palette()->handleKey(-1, QStringLiteral("3")));
  EXPECT_EQ(detail(), QStringLiteral("正在精炼…（5 字）"));
  // The rewrite finishes in a scheduled step: until this turn the detail line still shows the work
  // in progress.
  clock().advance(0);
  EXPECT_EQ(field->valueText, QStringLiteral("hello BRAVE world"));
  EXPECT_EQ(detail(), QStringLiteral("已精炼：替换了 5 字"));
}

}  // namespace
}  // namespace dorv
