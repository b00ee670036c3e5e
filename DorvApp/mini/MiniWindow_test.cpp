/*
 * Checks the card against a fake desktop: first the two free functions for the position and the
 * saved minutes, then a controller with one 1440 × 900 screen. The fixture tests call show()
 * before they use the view, since no window exists until then. They push changes in through the
 * state, the model and the application's quit event, send mouse events to the widgets, and count
 * the calls that come out of the controller's hooks.
 */
#include "mini/MiniWindow.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTest>

#include "platform/fake/Fakes.h"
#include "testing/ModelTestSupport.h"

namespace dorv {
namespace {

using geometry::Point;
using geometry::Rect;

TEST(MiniWindowGeometry, FirstShowSits18FromTheRightAnd12FromTheTop) {
  EXPECT_EQ(mini::firstOrigin(Rect{0, 25, 1440, 875}), (Point{1252, 658}));
  // A frame that does not start at 0: its right edge is 1440 + 1920 = 3360, so x = 3360 - 188 =
  // 3172, and y = 1050 - 242 = 808.
  EXPECT_EQ(mini::firstOrigin(Rect{1440, 0, 1920, 1050}), (Point{3172, 808}));
}

TEST(MiniWindowGeometry, FortyMinutesPerWholeThousandCharactersToday) {
  EXPECT_EQ(mini::savedMinutes(std::nullopt), 0);
  // 999 and 1999 sit one below a step and must not round up; 2500 gives two whole thousands.
  for (auto [chars, minutes] : {std::pair<int64_t, int64_t>{0, 0}, {999, 0}, {1000, 40}, {1999, 40}, {2500, 80}}) {
    StatsInfo s;
    s.today.chars = chars;
    EXPECT_EQ(mini::savedMinutes(s), minutes) << chars;
  }
}

class MiniWindowTest : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // The key is in the model before the controller is made, so the first hint comes from its
    // constructor and not from a change signal.
    fake.replies["get_config_json"] = testing::configJson({{"hotkey", "ALT_R"}});
    model->refreshConfig();
    // Qt's screen rectangles: the primary screen with a 25 high panel at its
    // bottom, that is the visible frame (0, 25, 1440, 875) counted from the
    // bottom left.
    d.workspace->screenList = {{QRect(0, 0, 1440, 900), QRect(0, 0, 1440, 875)}};
    mini = std::make_unique<MiniWindowController>(*model, d.desktop);
    mini->onClose = [this] { ++closes; };
    mini->onToggleTalk = [this] { ++toggles; };
    mini->onSettings = [this] { ++settings; };
  }
  void TearDown() override {
    // The controller refers to the model, so it goes before the base class tears its own objects
    // down.
    mini.reset();
    ModelTest::TearDown();
  }
  // Puts the same count in the total and in today's part; the card reads today's. The tests look
  // at the text right after this call, so the refresh has to reach the view before it returns.
  void stats(int64_t chars) {
    fake.replies["get_stats"] =
        R"({"sessions":1,"segments":1,"chars":)" + std::to_string(chars) +
        R"(,"speech_ms":1,"decode_ms":1,"since":"2025-01-01","today":{"date":"2025-01-02","sessions":1,"chars":)" +
        std::to_string(chars) + R"(,"speech_ms":1},"days":[],"history_count":0,"history_enabled":true})";
    model->refreshStats();
  }
  // Valid only after show(): before that the pointer is null.
  MiniWindowView& view() { return *mini->view(); }

  platform::FakeDesktop d;
  std::unique_ptr<MiniWindowController> mini;
  int closes = 0;
  int toggles = 0;
  int settings = 0;
};

TEST_F(MiniWindowTest, FirstShowAtTheTopRightThenWhereverTheUserMovedIt) {
  EXPECT_EQ(mini->panel(), nullptr) << "no window before the first show";
  mini->show();
  QWidget* panel = mini->panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  // (1252, 658) from the bottom left is 900 - 658 - 230 = 12 from the top.
  EXPECT_EQ(panel->pos(), QPoint(1252, 12));
  EXPECT_EQ(panel->size(), QSize(170, 230));
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(panel->windowFlags() & Qt::WindowStaysOnTopHint) << "the normal level";
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  // One entry after the first show: the card is prepared when it is made.
  EXPECT_EQ(d.panels->preparedCards, std::vector<QWidget*>{panel}) << "on every desktop, once";
  EXPECT_FALSE(panel->mask().isEmpty()) << "cut to its rounded shape without a compositor";

  // Dragging the background moves the card.
  QWidget& v = view();
  // The press stores the offset (60, 60). The move to (20, 80) in the view therefore shifts the
  // card by 20 - 60 = -40 and 80 - 60 = +20.
  QTest::mousePress(&v, Qt::LeftButton, {}, QPoint(60, 60));
  // Built by hand so that it carries the held left button; the view ignores a move without it.
  QMouseEvent move(QEvent::MouseMove, QPointF(20, 80), v.mapToGlobal(QPointF(20, 80)), Qt::NoButton, Qt::LeftButton,
                   {});
  QCoreApplication::sendEvent(&v, &move);
  QTest::mouseRelease(&v, Qt::LeftButton, {}, QPoint(20, 80));
  EXPECT_EQ(panel->pos(), QPoint(1252 - 40, 12 + 20));

  QTest::mouseClick(view().closeButton(), Qt::LeftButton);
  EXPECT_FALSE(panel->isVisible());
  mini->show();
  EXPECT_EQ(mini->panel(), panel) << "the window is kept";
  EXPECT_EQ(panel->pos(), QPoint(1212, 32)) << "a later show keeps the moved place";
}

TEST_F(MiniWindowTest, WithoutScreensTheFirstShowPlacesNothingAndNeitherDoLaterOnes) {
  // The first show finds no screen yet still uses up the one placement, so the screen added later
  // changes nothing.
  d.workspace->screenList.clear();
  mini->show();
  const QPoint where = mini->panel()->pos();
  d.workspace->screenList = {{QRect(0, 0, 1440, 900), QRect(0, 0, 1440, 875)}};
  mini->panel()->hide();
  mini->show();
  EXPECT_EQ(mini->panel()->pos(), where);
}

TEST_F(MiniWindowTest, HintAndTalkButtonFollowThePhaseAndTheHotKey) {
  mini->show();
  struct Case {
    const char* phase;
    const char* hint;
    const char* symbol;
    bool enabled;
    const char* tip;
  };
  // "starting" already counts as recording, and "inserting" looks like idle because a new
  // recording may begin. The second "idle" shows that the button comes back from the states before
  // it.
  for (const Case& c : {
           Case{"idle", "按 右 Alt 或点击开始", "mic.fill", true, "开始录音"},
           Case{"starting", "正在听，点击停止", "stop.fill", true, "停止并识别"},
           Case{"listening", "正在听，点击停止", "stop.fill", true, "停止并识别"},
           Case{"processing", "识别中…", "mic.fill", false, "开始录音"},
           Case{"inserting", "按 右 Alt 或点击开始", "mic.fill", true, "开始录音"},
           Case{"idle", "按 右 Alt 或点击开始", "mic.fill", true, "开始录音"},
       }) {
    // value() throws for a name that parsePhase does not know, so a misspelt case fails instead of
    // passing unnoticed.
    mini->state().setPhase(parsePhase(QString::fromUtf8(c.phase)).value());
    EXPECT_EQ(view().hintText(), QString::fromUtf8(c.hint)) << c.phase;
    EXPECT_EQ(view().talkButton()->symbol(), QString::fromUtf8(c.symbol)) << c.phase;
    EXPECT_EQ(view().talkButton()->isEnabled(), c.enabled) << c.phase;
    EXPECT_EQ(view().talkButton()->toolTip(), QString::fromUtf8(c.tip)) << c.phase;
  }

  // A new key in the configuration changes the hint of the open window.
  fake.replies["get_config_json"] = testing::configJson({{"hotkey", "CTRL+ALT+SPACE"}});
  // No new show() follows: the change must reach the open view through the controller and the
  // state.
  model->refreshConfig();
  EXPECT_EQ(view().hintText(), QStringLiteral("按 Ctrl+Alt+Space 或点击开始"));
}

TEST_F(MiniWindowTest, SavedTodayFollowsTheStatistics) {
  mini->show();
  EXPECT_EQ(view().savedText(), QStringLiteral("0 分")) << "no statistics";
  stats(2500);
  EXPECT_EQ(view().savedText(), QStringLiteral("80 分"));
  // Goes back down to 0, since the text is worked out anew from each set of statistics and nothing
  // adds up.
  stats(999);
  EXPECT_EQ(view().savedText(), QStringLiteral("0 分"));
}

TEST_F(MiniWindowTest, ButtonsCallTheDelegateAndEveryCloseHidesAndTellsOnce) {
  mini->show();
  // Only the circle takes clicks: a corner of the button's box does not.
  QTest::mouseClick(view().talkButton(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(toggles, 0);
  QTest::mouseClick(view().talkButton(), Qt::LeftButton);
  EXPECT_EQ(toggles, 1);
  mini->state().setPhase(Phase::Processing);
  // The button is disabled in this phase, so the click produces no signal and the count stays at
  // 1.
  QTest::mouseClick(view().talkButton(), Qt::LeftButton);
  EXPECT_EQ(toggles, 1) << "no toggle while the text is being recognised";
  QTest::mouseClick(view().settingsButton(), Qt::LeftButton);
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(view().closeButton()->toolTip(), QStringLiteral("关闭主窗（菜单栏「显示主窗」可再打开）"));

  QTest::mouseClick(view().closeButton(), Qt::LeftButton);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(mini->isVisible());

  // The window manager's close.
  mini->show();
  QWidget* panel = mini->panel();
  // The refused close still runs the hook, exactly once: the count goes from 1 to 2, and the
  // hiding it causes adds no further call.
  EXPECT_FALSE(panel->close()) << "the close is refused: the window is only hidden";
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(mini->isVisible());
  EXPECT_EQ(mini->panel(), panel);
}

// The application quitting closes every window and gives up when one
// refuses: the card lets it close and keeps the setting.
TEST_F(MiniWindowTest, AQuitClosesTheCardWithoutClearingTheSetting) {
  mini->show();
  QEvent quit(QEvent::Quit);
  // Sent straight to the application object: the controller's filter notes the quit first, then Qt
  // closes the windows within the same call, before the timer can clear the flag.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
  EXPECT_TRUE(quit.isAccepted()) << "the quit goes on";
  EXPECT_FALSE(mini->isVisible());
  // The hook stays silent, as it stands for the user's wish to do without the card.
  EXPECT_EQ(closes, 0);
}

TEST_F(MiniWindowTest, TheWindowGoesWithItsController) {
  mini->show();
  // A QPointer turns null when its object is deleted, so it can be checked after the controller is
  // gone, where a plain pointer would dangle.
  QPointer<QWidget> panel = mini->panel();
  mini.reset();
  EXPECT_TRUE(panel.isNull()) << "the window goes with its controller";
}

}  // namespace
}  // namespace dorv
