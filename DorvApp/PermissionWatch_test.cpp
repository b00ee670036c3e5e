/*
 * Drives the watch on a fake desktop whose scheduler moves only when a test advances it, so polls
 * and answers come at known moments. launch() plays one start of the program; tests then change
 * grants, advance the clock and compare the log, the detail lines, the alerts and the count of
 * onAllGranted calls. The settings file lives in a temporary directory and outlasts each launch
 * within a test, which is how the once-a-day rule is exercised. The wall clock is a separate
 * number, moved by hand.
 */
#include "PermissionWatch.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <string>

#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::Permission;
using platform::PermissionStatus;

// Keeps everything the watch reports to, so its callbacks write into plain members that the tests
// read back.
class PermissionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    ASSERT_TRUE(dir.isValid());
    // The sink captures the fixture, so TearDown has to remove it before the fixture goes. It
    // appends under the same lock that takeLog() takes.
    setLogSinkForTests([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log += line;
    });
  }
  void TearDown() override {
    // The watch goes while the sink is still in place, so a line logged on the way out would still
    // find its target.
    watch.reset();
    setLogSinkForTests(nullptr);
  }

  // Grants a test does not touch read as granted.
  void set(Permission p, bool granted) {
    d.accessChecks->statuses[p] = granted ? PermissionStatus::granted : PermissionStatus::denied;
  }
  // One launch: a new watch over the same stored records, checked at once
  // and prompted 0.9 s later as the setup does.
  void launch(bool suppressed = false) {
    // The old watch goes first, so its poll cannot run beside the new one's.
    watch.reset();
    // A new settings object on the same file: only what an earlier launch wrote there carries
    // over, as after a real restart.
    records = std::make_shared<QSettings>(dir.filePath(QStringLiteral("Dorv.conf")), QSettings::IniFormat);
    watch = std::make_unique<PermissionWatch>(PermissionWatch::Setup{
        .desktop = &d.desktop,
        .report = {QStringLiteral("1.14.0"), QStringLiteral("/usr/bin/dorv")},
        .reportPath = dir.filePath(QStringLiteral("perm.json")),
        .records = records,
        .wallClock = [this] { return wall; },
        .setDetail = [this](const QString& t) { details.push_back(t); },
        .onAllGranted = [this] { ++allGranted; },
    });
    watch->check();
    d.scheduler->after(0.9, watch.get(), [this, suppressed] { watch->prompt(suppressed); });
    // The poll counts from check(), so it turns at 2, 4 and 6 s. From 0.9 s each advance(2) covers
    // exactly one turn: 2.9 s has passed the first, 4.9 s the second.
    d.scheduler->advance(0.9);
  }
  // Empties the log as it returns it, so each expectation covers only what came since the last
  // call.
  std::string takeLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::exchange(log, {});
  }

  // Declared ahead of the watch, which holds a pointer into it, so it is destroyed later.
  platform::FakeDesktop d;
  QTemporaryDir dir;
  std::shared_ptr<QSettings> records;
  std::unique_ptr<PermissionWatch> watch;
  // Must be above 0, since a stored time of 0 or less reads as never alerted. Advancing the
  // scheduler does not move it.
  double wall = 1.7e9;
  std::vector<QString> details;
  int allGranted = 0;
  std::mutex logMutex;
  std::string log;
};

// Walks the set from two missing to one, to none and back to one, with one poll turn per step.
TEST_F(PermissionWatchTest, TheWatchReportsEachChangeOfTheMissingSet) {
  set(Permission::microphone, false);
  set(Permission::accessibility, false);
  // Answer 1 is the second button, which asks for nothing.
  d.alerts->answers = {1};
  launch();
  EXPECT_EQ(watch->lastMissing(), QStringLiteral("accessibility,microphone"));
  ASSERT_EQ(d.alerts->shown.size(), 1u);
  takeLog();
  details.clear();

  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "") << "the first tick sees the same set";
  EXPECT_TRUE(details.empty());

  set(Permission::accessibility, true);
  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "[dorv] 权限变化：缺少 麦克风\n");
  EXPECT_EQ(details, std::vector<QString>{QStringLiteral("还缺权限：麦克风（菜单 → 权限状态可看详情）")});
  EXPECT_EQ(allGranted, 0);

  set(Permission::microphone, true);
  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "[dorv] 权限已齐全：热键与上屏已重新挂载\n");
  EXPECT_EQ(details.back(), QStringLiteral("权限已生效：现在可以按住热键说话了"));
  EXPECT_EQ(allGranted, 1);
  // Five more turns with an empty key, all ending at the comparison in tick().
  d.scheduler->advance(10);
  EXPECT_EQ(allGranted, 1) << "nothing more while nothing changes";
  EXPECT_EQ(takeLog(), "");

  // A grant revoked while running: the line follows, no alert.
  details.clear();
  set(Permission::inputMonitoring, false);
  d.scheduler->advance(2);
  EXPECT_EQ(details, std::vector<QString>{QStringLiteral("还缺权限：输入监控（菜单 → 权限状态可看详情）")});
  EXPECT_EQ(d.alerts->shown.size(), 1u);
  EXPECT_EQ(watch->lastMissing(), QStringLiteral("inputMonitoring"));
}

// A grant whose service is too slow to answer (a busy machine) reads as
// unknown: that is no change, neither a loss nor a gain, and no alert.
TEST_F(PermissionWatchTest, AGrantThatCannotBeToldChangesNothing) {
  // Unknown before anything was seen missing, so the baseline counts it as granted and its key is
  // empty.
  d.accessChecks->statuses[Permission::accessibility] = PermissionStatus::unknown;
  launch();
  EXPECT_TRUE(d.alerts->shown.empty());
  EXPECT_EQ(watch->lastMissing(), QString());
  takeLog();
  d.scheduler->advance(2);
  set(Permission::accessibility, true);
  // From unknown to granted the key stays empty, so tick() returns before onAllGranted.
  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "");
  EXPECT_EQ(allGranted, 0) << "nothing to mount again";

  // Missing, then unknown for a while: still missing, until it is granted.
  set(Permission::microphone, false);
  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "[dorv] 权限变化：缺少 麦克风\n");
  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::unknown;
  d.accessChecks->statuses[Permission::inputMonitoring] = PermissionStatus::unknown;
  // Two turns. Microphone was in the last list and stays missing; input monitoring was not, so its
  // unknown answer adds nothing.
  d.scheduler->advance(4);
  EXPECT_EQ(takeLog(), "");
  EXPECT_EQ(watch->lastMissing(), QStringLiteral("microphone"));
  set(Permission::microphone, true);
  // Input monitoring is still unknown here but was never seen missing, so the set is empty and
  // counts as complete.
  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "[dorv] 权限已齐全：热键与上屏已重新挂载\n");
  EXPECT_EQ(allGranted, 1);
}

// Four launches over one settings file, with the wall clock at 0, 23, 23 and 24 hours after the
// first alert.
TEST_F(PermissionWatchTest, OneAlertPerMissingSetADay) {
  set(Permission::microphone, false);
  set(Permission::accessibility, false);
  d.alerts->answers = {1};
  launch();
  ASSERT_EQ(d.alerts->shown.size(), 1u);
  EXPECT_EQ(records->value(QStringLiteral("prompted:accessibility,microphone")).toDouble(), wall);
  EXPECT_EQ(d.accessChecks->requests, 0) << "「稍后」does nothing";

  // Again 23 hours later: a log line and the detail line instead.
  wall += 23 * 3600;
  takeLog();
  details.clear();
  launch();
  EXPECT_EQ(d.alerts->shown.size(), 1u);
  // 23 hours are 82800 s, below the 86400 s needed for another alert.
  EXPECT_EQ(takeLog(),
            "[dorv] 缺少权限（已提示过，24 小时内不再弹窗）：缺少权限：麦克风、辅助功能。设置 → 诊断 "
            "里有逐项说明和跳转按钮\n");
  EXPECT_EQ(details, std::vector<QString>{QStringLiteral("缺权限：麦克风、辅助功能（菜单 → 权限状态）")});

  // Another set alerts at once.
  set(Permission::inputMonitoring, false);
  // Three missing grants make a new key without a record, so the time stored for the pair does not
  // hold this alert back.
  launch();
  EXPECT_EQ(d.alerts->shown.size(), 2u);
  EXPECT_EQ(d.alerts->shown.back().title, QStringLiteral("Dorv 还需要 3 项系统权限"));

  // A full day after the first alert the first set alerts again.
  set(Permission::inputMonitoring, true);
  // 23 hours plus this one are exactly 86400 s, the smallest gap that alerts again. The pair's
  // record still holds the first time, because the 23 hour launch stored nothing.
  wall += 3600;
  launch();
  EXPECT_EQ(d.alerts->shown.size(), 3u);
}

TEST_F(PermissionWatchTest, SuppressedPromptNeitherAlertsNorRecordsButTheWatchRuns) {
  set(Permission::microphone, false);
  launch(true);
  EXPECT_TRUE(d.alerts->shown.empty());
  // A record written here would hold back the first real alert for a day.
  EXPECT_TRUE(records->allKeys().isEmpty());
  EXPECT_TRUE(watch->polling());
  EXPECT_EQ(watch->lastMissing(), QStringLiteral("microphone"));

  // Nothing missing: no alert either.
  set(Permission::microphone, true);
  // Not suppressed this time: the empty set alone ends promptFor() before it stores anything.
  launch();
  EXPECT_TRUE(d.alerts->shown.empty());
  EXPECT_TRUE(records->allKeys().isEmpty());
}

TEST_F(PermissionWatchTest, TheAlertNumbersEachMissingGrantAndItsFirstButtonAsks) {
  set(Permission::accessibility, false);
  set(Permission::inputMonitoring, false);
  // Answer 0 is the first button, the one that leads to requestAllPermissions().
  d.alerts->answers = {0};
  launch();
  ASSERT_EQ(d.alerts->shown.size(), 1u);
  const platform::Alert& a = d.alerts->shown[0];
  EXPECT_EQ(a.title, QStringLiteral("Dorv 还需要 2 项系统权限"));
  EXPECT_EQ(a.text,
            QStringLiteral("这些开关由桌面管控，只有你能打开（一次授权后不会再问）：\n\n"
                           "1. 辅助功能 — 照样能粘贴，但读不到输入框里的文字：「选区改写」用不了，上屏结果也没法核对\n"
                           "2. 输入监控 — 没法合成 Ctrl+V，文字只会存进历史等你自己复制；单键热键和 Esc "
                           "取消也收不到按键\n"
                           "\n点「去授权」会打开桌面的辅助功能开关（AT-SPI），麦克风请在桌面的声音设置里选好输入设备。"
                           "麦克风立刻生效；「辅助功能 / 输入监控」授权后如果没变化，用菜单里的「退出并重新打开」"
                           "重启一次 Dorv。"));
  EXPECT_EQ(a.buttons, (QStringList{QStringLiteral("去授权"), QStringLiteral("稍后")}));
  EXPECT_EQ(d.accessChecks->requests, 1);
  // Microphone is granted, so no pane opens for it; the others follow the order of
  // kAllPermissions.
  EXPECT_EQ(d.accessChecks->panesOpened,
            (std::vector<Permission>{Permission::accessibility, Permission::inputMonitoring}));
  EXPECT_GT(records->value(QStringLiteral("prompted:accessibility,inputMonitoring")).toDouble(), 0)
      << "the time stays whatever the answer";
}

TEST_F(PermissionWatchTest, ReportIsOneLogLineAndOnDemandAnAlertThatCopies) {
  set(Permission::microphone, false);
  // Suppressed, so the launch shows no alert and the counts below belong to showReport() alone.
  launch(true);
  takeLog();
  watch->writeReport();
  const std::string line = takeLog();
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  // The brace shows that the JSON follows on the same line.
  EXPECT_EQ(line.rfind("[dorv] 权限报告：{", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find("\"microphone\""), std::string::npos) << line;

  // The first alert is merely closed, the second one copies.
  d.alerts->answers = {1, 0};
  watch->showReport();
  ASSERT_EQ(d.alerts->shown.size(), 1u);
  EXPECT_EQ(d.alerts->shown[0].title, QStringLiteral("权限状态"));
  // Lines to read; the file keeps its JSON.
  const QString text = d.alerts->shown[0].text;
  EXPECT_TRUE(text.startsWith(QStringLiteral("麦克风：被拒绝\n辅助功能：已授权\n输入监控：已授权\n缺少权限：麦克风。")))
      << text.toStdString();
  for (const char* part : {"\n键盘监听：ok\n", "\n能合成按键：是\n", "\n由桌面启动：否\n", "\n程序：/usr/bin/dorv\n",
                           "\n版本：1.14.0（进程 "}) {
    EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << " in " << text.toStdString();
  }
  EXPECT_TRUE(text.endsWith(QStringLiteral("\n\n完整报告：") + dir.filePath(QStringLiteral("perm.json"))));
  // Braces, quotes or backslashes would mean that raw JSON had reached the reader.
  EXPECT_FALSE(text.contains(QLatin1Char('{')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\\')));
  QFile file(dir.filePath(QStringLiteral("perm.json")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().startsWith("{\n")) << "the file keeps its format";
  // An empty object is also what the writer returns when the file fails, and it becomes this
  // single line.
  EXPECT_EQ(permissionReportLines(QStringLiteral("{}"), QStringLiteral("/tmp/x.json")),
            QStringLiteral("没能写出或读回权限报告（/tmp/x.json）"));
  EXPECT_EQ(d.alerts->shown[0].buttons, (QStringList{QStringLiteral("复制"), QStringLiteral("知道了")}));
  EXPECT_EQ(d.clipboard->text(), std::nullopt) << "「知道了」copies nothing";
  watch->showReport();
  EXPECT_EQ(d.clipboard->text(), d.alerts->shown[1].text);
  EXPECT_EQ(takeLog(), "") << "nothing logged on demand";
}

TEST_F(PermissionWatchTest, ACheckRestartsThePollAndTheWatchGoneStopsIt) {
  launch(true);
  // The prompt at 0.9 s has already run, so the poll is the one timer left.
  EXPECT_EQ(d.scheduler->pending(), 1u);
  watch->check();
  d.scheduler->advance(0);  // the grants' answer
  EXPECT_EQ(d.scheduler->pending(), 1u) << "one poll, not two";
  watch.reset();
  d.scheduler->advance(4);
  EXPECT_EQ(d.scheduler->pending(), 0u);
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// The grants are asked off the main thread and answer later (the fake
// scheduler hands the answer back at the next turn of the clock).
TEST_F(PermissionWatchTest, AnAnswerComesLaterAndOnlyOneAskingRunsAtATime) {
  launch(true);
  takeLog();
  // Taken as a difference, because the launch itself has already asked.
  const int before = d.accessChecks->asked;
  watch->poll();
  EXPECT_TRUE(watch->probing());
  // One question per grant, put during poll() itself; only the answer waits for the clock.
  EXPECT_EQ(d.accessChecks->asked, before + 3);
  // What the grants said when asked counts, not what they say by the time
  // the answer is read.
  set(Permission::microphone, false);
  watch->poll();
  EXPECT_EQ(d.accessChecks->asked, before + 3) << "no second asking while one runs";
  // Delivers the earlier answer, in which microphone was still granted, so the set has not
  // changed.
  d.scheduler->advance(0);
  EXPECT_FALSE(watch->probing());
  EXPECT_EQ(takeLog(), "");
  EXPECT_EQ(watch->lastMissing(), QString());
  // Reaches the turn at 2 s, which asks again and now sees the denial.
  d.scheduler->advance(2);
  EXPECT_EQ(takeLog(), "[dorv] 权限变化：缺少 麦克风\n");
}

TEST_F(PermissionWatchTest, AnAnswerAfterTheWatchWentReachesNobody) {
  launch(true);
  takeLog();
  set(Permission::accessibility, false);
  watch->poll();
  // The answer is still waiting here. Were it delivered, the lost grant would show up as a log
  // line and a detail line.
  watch.reset();
  d.scheduler->advance(0);
  EXPECT_EQ(takeLog(), "");
  EXPECT_TRUE(details.empty());
}

}  // namespace
}  // namespace dorv
