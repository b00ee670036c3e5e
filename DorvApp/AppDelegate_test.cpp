#include "AppDelegate.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "InstanceLock.h"
#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/FakeCore.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeDesktop;
using testing::FakeCore;

// The launch's first log line, for the fake core's default version.
std::string startLine() {
  return "[dorv] Dorv 启动，core ABI v" + std::to_string(DORV_ABI_MAJOR) + "." + std::to_string(DORV_ABI_MINOR) + "\n";
}

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    setLogSinkForTests([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log += line;
    });
  }
  void TearDown() override { setLogSinkForTests(nullptr); }

  std::unique_ptr<AppDelegate> make(QStringList args) {
    args.prepend(QStringLiteral("/usr/bin/dorv"));
    return std::make_unique<AppDelegate>(AppDelegate::Setup{
        .arguments = args,
        .coreApi = &FakeCore::api(),
        .desktop = &desktop.desktop,
        .version = QStringLiteral("1.14.0"),
        .lockPath = lockPath(),
        .terminate = [this] { ++terminateRequests; },
        .exit = nullptr,
        .killSelf = nullptr,
    });
  }
  QString lockPath() const { return dir.filePath(QStringLiteral("dorv.lock")); }
  std::string logged() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log;
  }
  QMenu* trayMenu() { return desktop.trayIcons.empty() ? nullptr : desktop.trayIcons.back()->menu; }

  QTemporaryDir dir;
  FakeCore fake;
  FakeDesktop desktop;
  int terminateRequests = 0;
  std::mutex logMutex;
  std::string log;
};

TEST_F(AppDelegateTest, InteractiveLaunchHoldsTheLockOwnsTheCoreAndShowsTheTrayIcon) {
  auto app = make({});
  app->applicationDidFinishLaunching();
  EXPECT_EQ(logged(), startLine());
  EXPECT_GE(app->lock.fd, 0);
  ASSERT_NE(app->core, nullptr);
  EXPECT_EQ(app->core->handle(), fake.handle());
  EXPECT_FALSE(fake.called("set_test_mode"));
  EXPECT_EQ(terminateRequests, 0);

  ASSERT_EQ(desktop.trayIcons.size(), 1u);
  const platform::FakeTrayIcon& item = *desktop.trayIcons.front();
  EXPECT_TRUE(item.shown);
  EXPECT_EQ(item.icon, "waveform");
  ASSERT_NE(item.menu, nullptr);
  QStringList titles;
  for (QAction* a : item.menu->actions()) {
    if (!a->isSeparator()) titles.push_back(a->text());
  }
  ASSERT_FALSE(titles.isEmpty());
  EXPECT_EQ(titles.front(), "就绪");
  EXPECT_EQ(titles.back(), "退出 Dorv");
}

TEST_F(AppDelegateTest, TheQuitItemRequestsTerminationWhichClearsAndFreesTheCore) {
  auto app = make({});
  app->applicationDidFinishLaunching();
  QMenu* menu = trayMenu();
  ASSERT_NE(menu, nullptr);
  menu->actions().back()->trigger();
  EXPECT_EQ(terminateRequests, 1);

  app->applicationWillTerminate();
  EXPECT_EQ(app->core, nullptr);
  EXPECT_EQ(app->status, nullptr);
  const auto calls = fake.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "clear_event_cb");
  EXPECT_EQ(calls.back(), "core_free");
  EXPECT_TRUE(fake.freed());
  EXPECT_EQ(logged().find("仍有线程"), std::string::npos);

  app->applicationWillTerminate();  // a second request changes nothing
  EXPECT_EQ(fake.calls(), calls);
}

// The core's threads end inside dorv_core_free; one that outlives it is
// reported, not silently left behind.
TEST_F(AppDelegateTest, TerminationLeavesNoCoreThreadBehind) {
  for (bool joinOnFree : {true, false}) {
    std::atomic<bool> stop{false};
    std::thread worker([&] {
      pthread_setname_np(pthread_self(), "dorv-worker");
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    fake.onFree = [&] {
      if (!joinOnFree) return;
      stop = true;
      worker.join();
    };
    auto app = make({QStringLiteral("--diagnose")});  // lock-free: the rounds run side by side
    app->applicationDidFinishLaunching();
    ASSERT_NE(app->core, nullptr);
    ASSERT_TRUE(testing::waitUntil([] { return coreThreadsAlive() == QStringList{"dorv-worker"}; }));
    {
      std::lock_guard<std::mutex> lock(logMutex);
      log.clear();
    }
    app->applicationWillTerminate();
    if (joinOnFree) {
      EXPECT_TRUE(coreThreadsAlive().isEmpty());
      EXPECT_EQ(logged(), "");
    } else {
      EXPECT_EQ(logged(), "[dorv] 核心释放后仍有线程：dorv-worker\n");
      stop = true;
      worker.join();
    }
    fake.onFree = nullptr;
  }
}

TEST_F(AppDelegateTest, AnotherMajorVersionEndsTheLaunch) {
  const uint32_t other = DORV_ABI_MAJOR + 1;
  fake.abiVersion = other << 16;
  auto app = make({});
  app->applicationDidFinishLaunching();
  EXPECT_EQ(logged(), "[dorv] Dorv 启动，core ABI v" + std::to_string(other) + ".0\n" + "Dorv: ABI 不兼容 major=" +
                          std::to_string(other) + "\n" + "[dorv] 核心初始化失败（ABI 不兼容或创建失败）\n");
  EXPECT_EQ(terminateRequests, 1);
  EXPECT_EQ(app->core, nullptr);
  EXPECT_FALSE(fake.called("core_new"));
  EXPECT_TRUE(desktop.trayIcons.empty());
}

TEST_F(AppDelegateTest, ACoreThatCannotStartEndsTheLaunch) {
  fake.failNew = true;
  auto app = make({});
  app->applicationDidFinishLaunching();
  EXPECT_NE(logged().find("[dorv] 核心初始化失败（ABI 不兼容或创建失败）\n"), std::string::npos);
  EXPECT_EQ(terminateRequests, 1);
  EXPECT_TRUE(desktop.trayIcons.empty());
}

// The end comes while a paste waits to give the clipboard back: the user's
// content is back before the process (and the clipboard it holds) ends.
TEST_F(AppDelegateTest, TheEndGivesTheUsersClipboardBackAtOnce) {
  auto app = make({});
  app->applicationDidFinishLaunching();
  desktop.clipboard->content = {{{QStringLiteral("text/plain"), QByteArray("用户的剪贴板")}}};
  desktop.keySynth->pasteSource = [this] { return desktop.clipboard->fetchByTarget(); };
  bool done = false;
  app->dictation->injector().insert(QStringLiteral("你好"), QStringLiteral("paste"),
                                    [&](std::optional<QString>, Injector::Result) { done = true; });
  desktop.scheduler->advance(0.5);
  ASSERT_TRUE(done);
  ASSERT_EQ(desktop.clipboard->text(), "你好");
  app->applicationWillTerminate();
  EXPECT_EQ(desktop.clipboard->text(), "用户的剪贴板");
}

TEST_F(AppDelegateTest, ASecondInstanceLogsAndEndsWithoutACore) {
  InstanceLock first;
  ASSERT_EQ(first.acquire(lockPath()), InstanceLock::Outcome::held);
  auto app = make({QStringLiteral("--perm-check")});  // takes the lock like the application
  app->applicationDidFinishLaunching();
  EXPECT_EQ(logged(), startLine() + "[dorv] 已有 Dorv 实例在运行，退出\n");
  EXPECT_EQ(terminateRequests, 1);
  EXPECT_EQ(app->core, nullptr);
  EXPECT_FALSE(fake.called("core_new"));
  app->applicationWillTerminate();
  EXPECT_FALSE(fake.called("core_free"));
}

// A lock file that cannot be opened says nothing about another copy: the
// launch goes on, and the log and the menu's detail line say so.
TEST_F(AppDelegateTest, ALockThatCannotBeOpenedIsReportedAndTheLaunchGoesOn) {
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("dorv.lock")));
  auto app = make({});
  app->applicationDidFinishLaunching();
  const QString problem = QStringLiteral("单实例锁 ") + lockPath() +
                          QStringLiteral(" 打不开（不是普通文件），无法确认是否已有 Dorv 在运行");
  EXPECT_EQ(logged(), startLine() + "[dorv] " + problem.toStdString() + "；照常启动\n");
  EXPECT_EQ(terminateRequests, 0);
  ASSERT_NE(app->core, nullptr);
  ASSERT_NE(app->status, nullptr);
  EXPECT_EQ(app->status->detail(), problem);
}

TEST_F(AppDelegateTest, LockFreeOptionsAndSelfTestRunBesideAnInstance) {
  InstanceLock first;
  ASSERT_EQ(first.acquire(lockPath()), InstanceLock::Outcome::held);
  for (const char* option : {"--diagnose", "--self-test", "--onboarding-step=1", "--mic-test"}) {
    auto app = make({QString::fromUtf8(option)});
    app->applicationDidFinishLaunching();
    EXPECT_EQ(terminateRequests, 0) << option;
    EXPECT_NE(app->core, nullptr) << option;
    EXPECT_EQ(app->lock.fd, -1) << option;  // not even tried
    app->applicationWillTerminate();
  }
}

TEST_F(AppDelegateTest, TestModeOptionsSwitchTheCoreIntoTestMode) {
  auto plain = make({QStringLiteral("--diagnose"), QStringLiteral("--decode-wav=x.wav")});
  plain->applicationDidFinishLaunching();
  EXPECT_FALSE(fake.testMode());
  plain->applicationWillTerminate();

  auto test = make({QStringLiteral("--decode-wav"), QStringLiteral("x.wav")});
  test->applicationDidFinishLaunching();
  EXPECT_TRUE(fake.called("set_test_mode(1)"));
  EXPECT_TRUE(fake.testMode());
}

// The capsule exists from the core on, in the self-test modes too, and
// wears the active polish profile's badge.
TEST_F(AppDelegateTest, TheCapsuleExistsInEveryModeWithTheActiveProfilesBadge) {
  for (const char* option : {"", "--self-test"}) {
    auto app = make(*option ? QStringList{QString::fromUtf8(option)} : QStringList{});
    app->applicationDidFinishLaunching();
    ASSERT_NE(app->overlay, nullptr) << option;
    ASSERT_TRUE(app->overlay->profileProvider) << option;
    EXPECT_EQ(app->overlay->profileProvider(), (Badge{"sparkles", "日常"})) << "no model yet: " << option;
    app->applicationWillTerminate();
  }

  // Lock-free, beside the instance above.
  auto app = make({QStringLiteral("--self-test")});
  app->applicationDidFinishLaunching();
  ASSERT_NE(app->core, nullptr);
  app->model = std::make_unique<AppModel>(*app->core, *desktop.scheduler);
  fake.replies["get_profiles"] =
      R"({"active":"邮件","profiles":[{"name":"日常","icon":"message","level":"light","prompt":"","slot":"",)"
      R"("active":false},{"name":"邮件","icon":"envelope","level":"strong","prompt":"","slot":"","active":true}]})";
  app->model->refreshProfiles();
  EXPECT_EQ(app->overlay->profileProvider(), (Badge{"envelope", "邮件"}));
  app->overlay->setPhase(Phase::Starting);
  app->overlay->setPhase(Phase::Listening);
  EXPECT_EQ(app->overlay->view()->badgeSymbol(), "envelope");
  EXPECT_EQ(app->overlay->view()->badgeName(), "邮件");

  fake.replies["get_profiles"] =
      R"({"profiles":[{"name":"日常","icon":"message","level":"light","prompt":"","slot":"","active":false}]})";
  app->model->refreshProfiles();
  EXPECT_EQ(app->overlay->profileProvider(), (Badge{"sparkles", "日常"})) << "none flagged active";
  app->applicationWillTerminate();
}

TEST_F(AppDelegateTest, OnlyAnExactSelfTestOptionSelectsTheSelfTest) {
  EXPECT_FALSE(make({QStringLiteral("--self-test=1"), QStringLiteral("--bench")})->selfTest);
  EXPECT_TRUE(make({QStringLiteral("--self-test")})->selfTest);
}

TEST_F(AppDelegateTest, InformationalOptionsAnswerWithoutCoreOrLock) {
  EXPECT_EQ(AppDelegate::answerCommandLine({"dorv", "--bogus"}, desktop.desktop, "1.14.0"), 2);
  EXPECT_EQ(AppDelegate::answerCommandLine({"dorv", "--help", "--bogus"}, desktop.desktop, "1.14.0"), 2);
  EXPECT_EQ(AppDelegate::answerCommandLine({"dorv", "--help"}, desktop.desktop, "1.14.0"), 0);
  EXPECT_EQ(AppDelegate::answerCommandLine({"dorv", "--version"}, desktop.desktop, "1.14.0"), 0);
  EXPECT_EQ(AppDelegate::answerCommandLine({"dorv", "--diagnose"}, desktop.desktop, "1.14.0"), std::nullopt);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(QFile::exists(lockPath()));
}

}  // namespace
}  // namespace dorv
