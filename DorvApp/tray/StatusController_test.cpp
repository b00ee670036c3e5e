/*
 * Checks the tray menu's rows, shortcuts, state and detail lines, recent text, latency, failed
 * segments, error icon and tooltip on a fake desktop. make() gives the controller closures that
 * count their calls by name, then points `tray` at the fake icon, so a test acts through the
 * controller or its menu and reads the outcome from `tray`, the public items or `calls`. Time
 * moves only when a test advances the fake scheduler. Each test builds its controller as a local,
 * which goes before the fixture that its closures and scheduler reference point into.
 */
#include "tray/StatusController.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QImage>
#include <QMenu>
#include <QTest>
#include <map>
#include <string>

#include "platform/fake/Fakes.h"
#include "platform/qt/TrayIcons.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeDesktop;
using platform::FakeTrayIcon;

// QIcon has no equality operator, so icons are compared by the pixels they draw at one fixed size.
QImage imageOf(const QIcon& icon) { return icon.pixmap(22, 22).toImage(); }

class StatusControllerTest : public ::testing::Test {
 protected:
  // QMenu is a widget, and Qt needs its application object before the first widget is made.
  void SetUp() override { testing::ensureApp(); }

  // A controller whose every command counts its calls under its own name.
  std::unique_ptr<StatusController> make(QString hint = QStringLiteral("CTRL+ALT+SPACE"), bool build = true) {
    // The closure keeps only the pointer to the name, which is enough because the names are string
    // literals and live as long as the program.
    auto count = [this](const char* name) { return [this, name] { ++calls[name]; }; };
    StatusController::Commands c;
    c.onSelfTest = count("selfTest");
    c.onCancel = count("cancel");
    c.onCopyLast = count("copyLast");
    c.onMicTest = count("micTest");
    c.onSettings = count("settings");
    c.onHistory = count("history");
    c.onShowMain = count("showMain");
    c.onRetryFailed = count("retryFailed");
    c.onSelectionCommand = count("selection");
    c.onRelaunch = count("relaunch");
    c.onPermReport = count("permReport");
    c.onResetPermissions = count("resetPermissions");
    auto status = std::make_unique<StatusController>(desktop.desktop.newTrayIcon(), *desktop.scheduler, nullptr,
                                                     std::move(hint), std::move(c), count("quit"));
    // The controller has taken ownership of the icon, so this is a borrowed pointer to the newest
    // one, good only while the controller lives. A test that replaces newTrayIcon must add its
    // icon to trayIcons itself, or back() finds the wrong one or none.
    tray = desktop.trayIcons.back();
    if (build) status->buildMenu();
    return status;
  }

  // Checks that the item shows the image of that name (and that the name
  // draws something).
  static void expectImage(QAction* item, const char* name) {
    // Without the null check a misspelt name could pass, since two icons that draw nothing give
    // equal images. The ASSERT leaves only this helper; the calling test goes on.
    const QIcon expected = platform::menuItemIcon(QString::fromUtf8(name));
    ASSERT_FALSE(expected.isNull()) << name;
    EXPECT_EQ(imageOf(item->icon()), imageOf(expected)) << name;
  }

  FakeDesktop desktop;
  FakeTrayIcon* tray = nullptr;
  // A command that never ran has no entry. Reading with calls["x"] adds one with 0, which then
  // counts in a comparison of the whole map.
  std::map<std::string, int> calls;
};

TEST_F(StatusControllerTest, TheMenuHasItsTwentyTwoRowsWithTitlesAndCtrlShortcuts) {
  auto status = make();
  ASSERT_EQ(tray->menu, status->menu());
  EXPECT_TRUE(tray->shown);
  EXPECT_EQ(tray->icon, "waveform");
  EXPECT_EQ(tray->description, "Dorv");
  EXPECT_EQ(tray->toolTip, "Dorv 语音输入（CTRL+ALT+SPACE 按住说话）");

  struct Row {
    const char* title;  // "-" a separator
    const char* key;
    const char* command;  // what triggering it calls; "" nothing
  };
  // The first five rows are the information items, three of them still without a title; the retry
  // submenu's row has its title from the start.
  const Row rows[] = {
      {"就绪", "", ""},
      {"", "", ""},
      {"", "", ""},
      {"", "", ""},
      {"重识别失败的段", "", ""},
      {"-", "", ""},
      {"设置…", "Ctrl+,", "settings"},
      {"显示主窗", "Ctrl+0", "showMain"},
      {"统计与历史…", "Ctrl+H", "history"},
      {"-", "", ""},
      {"复制上次结果", "Ctrl+C", "copyLast"},
      {"重试上次失败的识别", "Ctrl+R", "retryFailed"},
      {"选区改写…", "Ctrl+E", "selection"},
      {"取消当前录音", "Ctrl+.", "cancel"},
      {"-", "", ""},
      {"自测：上屏一段文字", "Ctrl+T", "selfTest"},
      {"测试：录 3 秒并识别", "Ctrl+M", "micTest"},
      {"权限状态…", "", "permReport"},
      {"重新授权（清掉旧副本的授权）…", "", "resetPermissions"},
      {"退出并重新打开（授权后没生效时用）", "Ctrl+Shift+R", "relaunch"},
      {"-", "", ""},
      {"退出 Dorv", "Ctrl+Q", "quit"},
  };
  const QList<QAction*> items = status->menu()->actions();
  // Fatal, because the loop below indexes the items by the table's length.
  ASSERT_EQ(items.size(), qsizetype(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i + 1);
    QAction* item = items[qsizetype(i)];
    const Row& row = rows[i];
    EXPECT_EQ(item->isSeparator(), std::string(row.title) == "-");
    if (item->isSeparator()) continue;
    EXPECT_EQ(item->text(), QString::fromUtf8(row.title));
    // PortableText spells the keys the same way whatever the locale or platform.
    EXPECT_EQ(item->shortcut().toString(QKeySequence::PortableText), QString::fromUtf8(row.key));
    // Emptied for each row, so that comparing the whole map shows the item ran its own command
    // once and no other.
    calls.clear();
    item->trigger();
    if (*row.command) {
      EXPECT_EQ(calls, (std::map<std::string, int>{{row.command, 1}}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }

  // The five information items: the state and detail lines are disabled
  // with their images, the rest hidden until their first event.
  EXPECT_FALSE(status->stateItem->isEnabled());
  expectImage(status->stateItem, "circle");
  EXPECT_FALSE(status->detailItem->isEnabled());
  expectImage(status->detailItem, "info.circle");
  EXPECT_FALSE(status->recentItem->isVisible());
  EXPECT_FALSE(status->recentItem->isEnabled());
  EXPECT_FALSE(status->latencyItem->isVisible());
  EXPECT_FALSE(status->latencyItem->isEnabled());
  EXPECT_FALSE(status->failedSegmentsItem->isVisible());
}

TEST_F(StatusControllerTest, AnIconThatCannotBeDrawnLeavesTheLetterD) {
  // Replaced before make(), which calls the factory. This fake refuses "waveform", the icon the
  // controller asks for first.
  desktop.desktop.newTrayIcon = [this] {
    auto item = std::make_unique<FakeTrayIcon>();
    item->unknownIcons = {QStringLiteral("waveform")};
    desktop.trayIcons.push_back(item.get());
    return item;
  };
  auto status = make();
  EXPECT_EQ(tray->icon, "");
  EXPECT_EQ(tray->title, "D");
}

// The shortcuts are the menu's: they act while it is open and not otherwise.
TEST_F(StatusControllerTest, ShortcutsActWhileTheMenuIsOpen) {
  auto status = make();
  QMenu* menu = status->menu();
  QTest::keyClick(menu, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  // This read leaves a "relaunch" entry of 0 in the map. The full comparison below still holds
  // because it expects that same key, now at 1.
  EXPECT_EQ(calls["relaunch"], 0);

  // Opened, the menu takes Ctrl+Shift+R for its relaunch item (not Ctrl+R's
  // retry) and closes.
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QTest::keyClick(menu, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(calls, (std::map<std::string, int>{{"relaunch", 1}}));
  EXPECT_FALSE(menu->isVisible());

  // The relaunch item closed the menu, so it has to be opened again for the next key.
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QTest::keyClick(menu, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(calls["settings"], 1);
  menu->hide();
}

TEST_F(StatusControllerTest, ThePhaseTable) {
  auto status = make();
  struct Row {
    const char* phase;
    const char* title;
    const char* itemImage;
    const char* buttonImage;
    bool clearsDetail;
  };
  const Row rows[] = {
      {"starting", "准备中…", "circle.dotted", "waveform.circle.fill", false},
      {"listening", "在听…（松开结束）", "waveform.circle.fill", "waveform.circle.fill", false},
      {"processing", "识别中…", "ellipsis.circle", "ellipsis.circle.fill", false},
      {"inserting", "上屏中…", "arrow.up.circle", "arrow.up.circle.fill", false},
      {"idle", "就绪", "circle", "waveform", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    // Each row starts from listening with a detail line written afterwards, so only the row's own
    // phase can have cleared it.
    status->setPhase(Phase::Listening);
    status->setDetail(QStringLiteral("润色档已切到「邮件」"));
    // If parsePhase gives no value for the name, value() throws and the test fails.
    status->setPhase(parsePhase(QString::fromUtf8(row.phase)).value());
    EXPECT_EQ(status->stateItem->text(), QString::fromUtf8(row.title));
    expectImage(status->stateItem, row.itemImage);
    EXPECT_EQ(tray->icon, QString::fromUtf8(row.buttonImage));
    EXPECT_EQ(tray->description, QString::fromUtf8(row.title));
    EXPECT_EQ(tray->toolTip, QStringLiteral("Dorv：") + QString::fromUtf8(row.title));
    EXPECT_EQ(status->detailItem->text(), row.clearsDetail ? QString() : QStringLiteral("润色档已切到「邮件」"));
  }
  // The images of the five rows differ from each other.
  std::vector<QImage> images;
  // Each image is compared with those before it, ten pairs in all. If two names drew the same
  // picture, the image checks above could not tell one phase from another.
  for (const char* name : {"circle", "circle.dotted", "waveform.circle.fill", "ellipsis.circle", "arrow.up.circle"}) {
    const QImage image = imageOf(platform::menuItemIcon(QString::fromUtf8(name)));
    for (const QImage& other : images) EXPECT_NE(image, other) << name;
    images.push_back(image);
  }
}

TEST_F(StatusControllerTest, RecentTextAndLatencyLines) {
  auto status = make();
  const QString t28 = QStringLiteral("一二三四五六七八九十一二三四五六七八九十一二三四五六七八");
  ASSERT_EQ(t28.size(), 28);
  struct Case {
    QString text;
    QString title;  // empty: the item is hidden
  };
  // The limit is 28 characters after trimming: 28 stay whole, 29 become the first 28 and "…". Each
  // emoji takes two UTF-16 units, so the emoji case keeps 4 + 24 = 28 characters in 32 units; a
  // cut at 28 units would lose four characters too many.
  const Case cases[] = {
      {t28, QStringLiteral("最近：") + t28},
      {t28 + QStringLiteral("九"), QStringLiteral("最近：") + t28 + QStringLiteral("…")},
      {QStringLiteral("\n  你好，世界。 \n"), QStringLiteral("最近：你好，世界。")},
      // 28 characters, four of them outside the 16-bit range.
      {QStringLiteral("😀😀😀😀") + t28.left(24) + QStringLiteral("尾"),
       QStringLiteral("最近：😀😀😀😀") + t28.left(24) + QStringLiteral("…")},
      {QStringLiteral(" \n\t \n"), QString()},
      {QString(), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // An earlier text makes the item visible first, so the blank cases show that it gets hidden
    // rather than that it never appeared.
    status->setRecentText(QStringLiteral("上一句"));
    status->setRecentText(c.text);
    EXPECT_EQ(status->recentItem->isVisible(), !c.title.isEmpty());
    if (!c.title.isEmpty()) {
      EXPECT_EQ(status->recentItem->text(), c.title);
      expectImage(status->recentItem, "text.quote");
    }
  }

  // Rounded, not truncated: 812.6 gives 813.
  status->setLatency(812.6);
  EXPECT_EQ(status->latencyItem->text(), "上次：松手→出字 813ms");
  EXPECT_TRUE(status->latencyItem->isVisible());
  status->setLatency(0);
  // The title is reset even though the item is hidden, so the old 813 does not linger in it.
  EXPECT_EQ(status->latencyItem->text(), "上次：—");
  EXPECT_FALSE(status->latencyItem->isVisible());
  status->setLatency(-5);
  EXPECT_FALSE(status->latencyItem->isVisible());
}

TEST_F(StatusControllerTest, FailedSegmentsSubmenuRetriesTheClickedIndex) {
  auto status = make();
  std::vector<int64_t> retried;
  status->setFailedSegments({3, 5}, [&](int64_t i) { retried.push_back(i); });
  EXPECT_TRUE(status->failedSegmentsItem->isVisible());
  QMenu* sub = status->failedSegmentsItem->menu();
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->actions().size(), 2);
  EXPECT_EQ(sub->actions()[0]->text(), "第 #3 段（重跑这一段的音频）");
  EXPECT_EQ(sub->actions()[1]->text(), "第 #5 段（重跑这一段的音频）");
  EXPECT_TRUE(sub->actions()[1]->shortcut().isEmpty());
  // The second entry must pass on its segment index, 5, not its position in the submenu.
  sub->actions()[1]->trigger();
  EXPECT_EQ(retried, (std::vector<int64_t>{5}));

  // An entry without an integer does nothing.
  QAction odd(QStringLiteral("x"));
  // The text "5" would convert to a number, so this shows that the type of the data is checked and
  // not just whether it converts.
  odd.setData(QStringLiteral("5"));
  status->retrySegmentClicked(&odd);
  status->retrySegmentClicked(nullptr);
  EXPECT_EQ(retried, (std::vector<int64_t>{5}));

  // An empty list hides the item, drops the submenu and still replaces the
  // handler.
  std::vector<int64_t> second;
  status->setFailedSegments({}, [&](int64_t i) { second.push_back(i); });
  EXPECT_FALSE(status->failedSegmentsItem->isVisible());
  EXPECT_EQ(status->failedSegmentsItem->menu(), nullptr);
  QAction entry(QStringLiteral("第 #7 段"));
  // An entry made by hand, since the empty list left no submenu to click; it reaches the handler
  // through the same integer data.
  entry.setData(qlonglong(7));
  status->retrySegmentClicked(&entry);
  EXPECT_EQ(second, (std::vector<int64_t>{7}));
  EXPECT_EQ(retried, (std::vector<int64_t>{5}));
}

TEST_F(StatusControllerTest, TheErrorIconReturnsThreeSecondsAfterEachError) {
  auto status = make();
  status->setPhase(Phase::Listening);
  status->showError(QStringLiteral("没有识别到内容"));
  EXPECT_EQ(status->detailItem->text(), "⚠︎ 没有识别到内容");
  EXPECT_EQ(tray->icon, "waveform.badge.exclamationmark");
  EXPECT_EQ(tray->description, "Dorv 出错");

  // The clock from here: first error at 0 s, second at 1 s, still the error icon at 2.5 s, first
  // restore at 3 s, second restore at 4 s.
  desktop.scheduler->advance(1.0);
  status->showErrorIcon(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Dorv 出错"));
  desktop.scheduler->advance(1.5);
  EXPECT_EQ(tray->icon, "waveform.badge.exclamationmark");
  // Three seconds after the first error the plain icon is back, although
  // the second error is younger and the phase is still listening.
  desktop.scheduler->advance(0.5);
  EXPECT_EQ(tray->icon, "waveform");
  EXPECT_EQ(tray->description, "Dorv");
  EXPECT_EQ(status->stateItem->text(), "在听…（松开结束）");
  // Puts the listening icon back on the tray. Otherwise it would already show "waveform" and the
  // second restore could not be seen.
  status->setPhase(Phase::Listening);
  desktop.scheduler->advance(1.0);  // the second restore
  EXPECT_EQ(tray->icon, "waveform");

  // A restore after the controller is gone does nothing.
  status->showError(QStringLiteral("x"));
  // The icon goes with its owner, so `tray` dangles from here on and must not be read. The test
  // passes if the pending restore comes due without touching either.
  status.reset();
  desktop.scheduler->advance(3.0);
}

TEST_F(StatusControllerTest, TheHotkeyHintSetsTheTooltip) {
  auto status = make(QStringLiteral("ALT_R"));
  EXPECT_EQ(tray->toolTip, "Dorv 语音输入（ALT_R 按住说话）");
  // A hint set after the menu is built must rewrite the tooltip at once, as well as the stored
  // field.
  status->setHotkeyHint(QStringLiteral("F13"));
  EXPECT_EQ(status->hotkeyHint, "F13");
  EXPECT_EQ(tray->toolTip, "Dorv 语音输入（F13 按住说话）");
}

}  // namespace
}  // namespace dorv
