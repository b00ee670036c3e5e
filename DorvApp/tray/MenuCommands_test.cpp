/*
 * Runs an application delegate with a model on a fake core and a fake desktop, and checks what the
 * tray menu and the profile hot keys set off. A test launches the delegate, triggers a menu action
 * or calls a command from menuCommands(), then looks at the core calls, the desktop's recorded
 * state, the log and the detail line. Replies the launch reads have to be in place before
 * launch(), so SetUp() fills them in. Time moves when a test advances the fake scheduler.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <mutex>
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "InstanceLock.h"
#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/FakeCore.h"
#include "testing/ModelTestSupport.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeDesktop;
using platform::KeyCode;
using platform::Modifier;
using testing::FakeCore;

constexpr platform::Modifiers kCtrlAlt = Modifier::Control | Modifier::Alt;
constexpr uint32_t key(KeyCode k) { return uint32_t(platform::number(k)); }

// Tests keep the delegate in a local variable, so it is gone before TearDown() and before the
// fakes it points to are destroyed.
class MenuCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    fake.replies["get_config_json"] = testing::configJson({{"hotkey", "CTRL+ALT+SPACE"}});
    // The sink captures this fixture and appends under the mutex, which logged() takes as well.
    setLogSinkForTests([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log += line;
    });
    // Two slots are combinations with modifiers, while the third, ALT_R, is a lone key. A launch
    // therefore registers two names and gives one warning.
    fake.replies["get_profiles"] =
        R"({"active":"日常","path":null,"profiles":[)"
        R"({"name":"日常","icon":"message","level":"light","prompt":"","slot":"CTRL+ALT+1","active":true},)"
        R"({"name":"邮件","icon":"envelope","level":"strong","prompt":"","slot":"CTRL+ALT+2","active":false},)"
        R"({"name":"口述","icon":"","level":"light","prompt":"","slot":"ALT_R","active":false}]})";
  }
  // The sink must go before the fixture does, or a later log line would write into a destroyed
  // string.
  void TearDown() override { setLogSinkForTests(nullptr); }

  // An interactive application with a model, the push-to-talk key and the
  // profile hot keys.
  std::unique_ptr<AppDelegate> launch() {
    auto app = std::make_unique<AppDelegate>(AppDelegate::Setup{
        .arguments = {QStringLiteral("/usr/bin/dorv")},
        .coreApi = &FakeCore::api(),
        .desktop = &desktop.desktop,
        .version = QStringLiteral("1.14.0"),
        .lockPath = lockPath(),
        .terminate = [this] { ++terminateRequests; },
        .exit = [this](int status) { exits.push_back(status); },
        .killSelf = nullptr,
        .started = {},
    });
    app->applicationDidFinishLaunching();
    return app;
  }
  QString lockPath() const { return dir.filePath(QStringLiteral("dorv.lock")); }
  // Returns a copy made under the lock, so a caller can search it while more lines arrive.
  std::string logged() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log;
  }

  QTemporaryDir dir;
  FakeCore fake;
  FakeDesktop desktop;
  int terminateRequests = 0;
  std::vector<int> exits;
  std::mutex logMutex;
  std::string log;
};

TEST_F(MenuCommandsTest, TheLaunchRegistersTheProfileSlotsAndAPressSwitchesTheProfile) {
  auto app = launch();
  ASSERT_NE(app->profileHotkeys, nullptr);
  EXPECT_EQ(app->profileHotkeys->registeredNames(), (QStringList{"日常", "邮件"}));
  EXPECT_NE(logged().find("[dorv] 「口述」的槽位 ALT_R 不是带修饰键的组合，已跳过\n"), std::string::npos);
  // registerProfileSlots() writes a warning to both the log and the detail line; with one warning,
  // that text is what remains there.
  EXPECT_EQ(app->status->detail(), "「口述」的槽位 ALT_R 不是带修饰键的组合，已跳过");

  // Ctrl+Alt+2 is the slot of 邮件. The press goes through ProfileHotkeys to profileSlotTriggered(),
  // which asks the model for the switch and then sets the detail line.
  EXPECT_TRUE(desktop.hotkeys->press(key(KeyCode::Digit2), kCtrlAlt));
  EXPECT_TRUE(fake.called("set_active_profile(邮件)"));
  EXPECT_EQ(app->status->detail(), "润色档已切到「邮件」");

  // A new list from the settings re-registers; an empty warning list leaves
  // the detail line alone.
  app->status->setDetail(QStringLiteral("x"));
  PolishProfile only;
  only.name = QStringLiteral("笔记");
  only.slot = QStringLiteral("CTRL+ALT+3");
  // Calls the hook that makeProfileHotkeys() put on the model, the path a changed profile list
  // takes.
  app->model->onProfileSlots({only});
  EXPECT_EQ(app->profileHotkeys->registeredNames(), QStringList{"笔记"});
  // Registering replaces the earlier set: the slots of 日常 and 邮件 must not stay behind.
  EXPECT_FALSE(desktop.hotkeys->isRegistered(key(KeyCode::Digit2), kCtrlAlt));
  EXPECT_EQ(app->status->detail(), "x");
}

TEST_F(MenuCommandsTest, RelaunchLetsGoOfTheLockKeysAndCoreBeforeStartingTheCopyAndExitsLater) {
  auto app = launch();
  ASSERT_GE(app->lock.fd, 0);
  ASSERT_EQ(desktop.hotkeys->registeredCount(), 3u);  // push-to-talk and two slots

  // What the new copy meets when it starts.
  std::optional<InstanceLock::Outcome> copyLock;
  // Starts away from the expected 0, so the check below fails if onLaunch never runs.
  size_t keysHeld = 99;
  bool coreFreed = false;
  // Records the state at the moment of the launch. Checking after trigger() returns would not show
  // whether the releases came before it.
  desktop.workspace->onLaunch = [&] {
    InstanceLock other;
    copyLock = other.acquire(lockPath());
    other.release();
    keysHeld = desktop.hotkeys->registeredCount();
    // The new copy's core takes the configuration directory as it starts.
    coreFreed = fake.freed();
  };
  // Positions in actions() count separators and hidden items too: five state lines are 0 to 4, a
  // separator is 5, and the relaunch item comes out at 19.
  app->status->menu()->actions()[19]->trigger();  // 退出并重新打开
  ASSERT_EQ(desktop.workspace->launched.size(), 1u);
  EXPECT_EQ(desktop.workspace->launched[0].first, QCoreApplication::applicationFilePath());
  EXPECT_EQ(copyLock, InstanceLock::Outcome::held);
  EXPECT_EQ(keysHeld, 0u);
  EXPECT_TRUE(coreFreed);
  // The windows that hold the bridge meet one without a core meanwhile.
  ASSERT_NE(app->core, nullptr);
  EXPECT_EQ(app->core->handle(), nullptr);

  // The normal end follows, through which the application object goes
  // (and hands the clipboard it holds to a clipboard manager).
  desktop.scheduler->advance(0.39);
  EXPECT_EQ(terminateRequests, 0);
  // Brings the total to 0.4 s, the delay relaunchApp() sets; at 0.39 s the request was still
  // pending.
  desktop.scheduler->advance(0.01);
  EXPECT_EQ(terminateRequests, 1);
  // The end has to come through terminate, not through the immediate exit callback.
  EXPECT_TRUE(exits.empty());
}

TEST_F(MenuCommandsTest, AFailedRelaunchIsLoggedAndTheProcessStillEnds) {
  auto app = launch();
  // Makes launchDetached() return an error. By then the lock, the keys and the core are already
  // given up, so the old process has nothing to go on with and still ends.
  desktop.workspace->launchError = QStringLiteral("没有这个文件");
  app->menuCommands().onRelaunch();
  EXPECT_NE(logged().find("[dorv] 重启失败：没有这个文件\n"), std::string::npos);
  desktop.scheduler->advance(0.4);
  EXPECT_EQ(terminateRequests, 1);
}

TEST_F(MenuCommandsTest, CoreCommandsOfTheMenu) {
  auto app = launch();
  const QList<QAction*> items = app->status->menu()->actions();
  items[15]->trigger();  // 自测：上屏一段文字
  EXPECT_TRUE(fake.called("debug_submit_text(这是一段 Dorv 自测文本：你好，世界。)"));
  EXPECT_NE(logged().find("[dorv] 手动自测：走一遍 识别→上屏\n"), std::string::npos);
  items[16]->trigger();  // 测试：录 3 秒并识别
  EXPECT_TRUE(fake.called("debug_record(3)"));
  EXPECT_NE(logged().find("[dorv] 麦克风自测：录 3 秒\n"), std::string::npos);
  items[11]->trigger();  // 重试上次失败的识别
  EXPECT_TRUE(fake.called("retry_failed"));
  items[13]->trigger();  // 取消当前录音
  EXPECT_TRUE(fake.called("cancel"));

  // 显示主窗 asks for the mini window in the configuration.
  fake.replies["get_config_json"] = testing::configJson({{"hotkey", "CTRL+ALT+SPACE"}, {"mini_window", false}});
  // The model has to know that the mini window is off before the item turns it on, so the changed
  // reply is loaded first.
  app->model->refreshConfig();
  items[7]->trigger();
  bool patched = false;
  for (const std::string& call : fake.calls()) {
    // find() == 0 asks for the call's name at the very start; the second search looks for the
    // setting anywhere in its argument.
    if (call.find("set_config_json") == 0 && call.find("\"mini_window\":true") != std::string::npos) patched = true;
  }
  EXPECT_TRUE(patched);
}

// After the first copy the core holds no last result; the bridge answers
// with the last text it received.
TEST_F(MenuCommandsTest, CopyingTheLastResultTwiceCopiesTheSameText) {
  auto app = launch();
  QAction* copy = app->status->menu()->actions()[10];
  // Guards the index: an item added further up fails here instead of triggering some other
  // command.
  ASSERT_EQ(copy->text(), "复制上次结果");
  fake.replies["get_last_result"] = "你好😀";
  copy->trigger();
  EXPECT_EQ(desktop.clipboard->text(), "你好😀");
  // The count is in characters: 你, 好 and the emoji make 3, although the emoji takes two UTF-16
  // units and the string's size() is 4.
  EXPECT_EQ(app->status->detail(), "已复制上次结果（3 字）");
  EXPECT_TRUE(fake.called("drop_last_result"));

  fake.replies.erase("get_last_result");
  // Another application's text replaces the first copy, so the next check passes only if the
  // second trigger writes the clipboard again.
  desktop.clipboard->writeByOther(QStringLiteral("别的"));
  copy->trigger();
  EXPECT_EQ(desktop.clipboard->text(), "你好😀");
  EXPECT_EQ(app->status->detail(), "已复制上次结果（3 字）");
}

TEST_F(MenuCommandsTest, ResettingPermissionsAsksFirst) {
  auto app = launch();
  // The answers are button indexes, used in order: 1 is 取消 for the first call, 0 is 重新授权 for the
  // second.
  desktop.alerts->answers = {1, 0};
  app->menuCommands().onResetPermissions();
  ASSERT_EQ(desktop.alerts->shown.size(), 1u);
  EXPECT_EQ(desktop.alerts->shown[0].title, "重新授权辅助功能 / 输入监控？");
  EXPECT_EQ(desktop.alerts->shown[0].buttons, (QStringList{"重新授权", "取消"}));
  // Cancelling returns before the grants are touched, so neither a reset nor a request is counted.
  EXPECT_EQ(desktop.accessChecks->resets, 0);
  EXPECT_EQ(desktop.accessChecks->requests, 0);

  app->menuCommands().onResetPermissions();
  EXPECT_EQ(desktop.accessChecks->resets, 1);
  EXPECT_EQ(desktop.accessChecks->requests, 1);
  EXPECT_EQ(app->status->detail(), "已清掉旧授权，请确认桌面的辅助功能开关（AT-SPI）已打开，然后重启 Dorv");
}

}  // namespace
}  // namespace dorv
