// The settings window over the fake core and desktop: where the launch puts
// it, how it opens and closes, and the toast under the tabs.
#include "settings/SettingsWindow.h"

#include <gtest/gtest.h>

#include "platform/qt/Symbols.h"
#include "testing/DelegateTestSupport.h"

namespace dorv {
namespace {

using testing::DelegateTest;
using testing::ModelTest;

class SettingsWindowTest : public DelegateTest {
 protected:
  // Null once the controller is gone, so shown() can be asked at any time while app exists.
  SettingsWindow* window() { return app->settings ? app->settings->window() : nullptr; }
  bool shown() { return window() && window()->isVisible(); }
  // winId() creates the native handle if there is none yet, so the id is the one the controller
  // later finds through internalWinId().
  quint64 windowId() { return static_cast<quint64>(window()->winId()); }
};

TEST_F(SettingsWindowTest, TheLaunchMakesItHiddenAndShowSettingsOpensItLater) {
  launch({}, {QStringLiteral("--show-settings=History")});
  ASSERT_NE(window(), nullptr);
  EXPECT_FALSE(shown());
  EXPECT_EQ(window()->windowTitle(), QStringLiteral("Dorv 设置"));
  EXPECT_EQ(window()->size(), QSize(760, 580));
  EXPECT_EQ(window()->minimumSize(), QSize(700, 520));
  // The opening is timed, not immediate: still hidden at 0.29 s, on screen at 0.31 s.
  desktop.scheduler->advance(0.29);
  EXPECT_FALSE(shown());
  desktop.scheduler->advance(0.02);
  ASSERT_TRUE(shown());
  EXPECT_EQ(window()->currentTab(), SettingsTab::history);
  // The log line is written in showEvent, so it also proves that the show went through there with
  // the tab already chosen.
  EXPECT_NE(logged().find("[dorv] settings shown tab=历史与统计"), std::string::npos) << logged();
}

TEST_F(SettingsWindowTest, AnUnknownTabOpensOnGeneralAndWithoutTheOptionItStaysHidden) {
  launch({}, {QStringLiteral("--show-settings=历史")});
  desktop.scheduler->advance(0.5);
  ASSERT_TRUE(shown());
  EXPECT_EQ(window()->currentTab(), SettingsTab::general);
  // The first run is ended and released before the second launch, so the second window owes
  // nothing to the first one's tab.
  app->applicationWillTerminate();
  app.reset();

  launch();
  desktop.scheduler->advance(5);
  EXPECT_FALSE(shown());
  EXPECT_EQ(window()->currentTab(), SettingsTab::general);
}

TEST_F(SettingsWindowTest, SevenTabsWithTheirTitlesAndSymbols) {
  launch();
  QTabWidget* tabs = window()->tabs();
  ASSERT_EQ(tabs->count(), 7);
  for (int i = 0; i < tabs->count(); ++i) {
    // Reads the tab from the index, which holds only while the pages follow kSettingsTabs.
    const SettingsTab tab = kSettingsTabs[static_cast<size_t>(i)];
    EXPECT_EQ(tabs->tabText(i), settingsTabTitle(tab));
    EXPECT_TRUE(platform::hasSymbol(settingsTabSymbol(tab))) << settingsTabSymbol(tab).toStdString();
    EXPECT_FALSE(tabs->tabIcon(i).isNull()) << i;
  }
  EXPECT_TRUE(platform::hasSymbol(QStringLiteral("trash")));
  // An unknown name gives a null image, so a misspelt symbol would show as a missing picture.
  EXPECT_TRUE(platform::symbolImage(QStringLiteral("no.such.symbol"), 16, Qt::black).isNull());
}

TEST_F(SettingsWindowTest, ClosingGivesTheKeyboardBackAndReopeningKeepsWindowAndTab) {
  launch();
  desktop.workspace->active = 42;  // the user's window
  app->menuCommands().onSettings();
  ASSERT_TRUE(shown());
  SettingsWindow* first = window();
  const quint64 id = windowId();
  desktop.workspace->active = id;  // the window manager activated it
  window()->tabs()->setCurrentIndex(static_cast<int>(SettingsTab::polish));
  // QWidget::close() goes through closeEvent and onClose to the controller, the path of a user's
  // close.
  window()->close();
  EXPECT_FALSE(shown());
  // Exactly one activation: 42 was active at the opening, and the window itself held the keyboard
  // at the close.
  EXPECT_EQ(desktop.workspace->activated, std::vector<quint64>{42});

  // 统计与历史… brings the same window forward on the tab it was left on.
  desktop.workspace->active = 43;
  app->menuCommands().onHistory();
  ASSERT_TRUE(shown());
  // The pointer is the same because closing only hid the window.
  EXPECT_EQ(window(), first);
  EXPECT_EQ(window()->currentTab(), SettingsTab::polish);
  // Opened again while it shows: Dorv's own window is not one to go back to.
  desktop.workspace->active = id;
  app->menuCommands().onSettings();
  // The user went to another window before closing: that one keeps it.
  desktop.workspace->active = 77;
  // Drops the activation of 42 from the first close, so that only the next close is judged.
  desktop.workspace->activated.clear();
  window()->close();
  EXPECT_FALSE(shown());
  // 43 was remembered, but 77 is active at the close, so nothing is activated and 43 is forgotten.
  EXPECT_TRUE(desktop.workspace->activated.empty());

  desktop.workspace->active = 43;
  app->menuCommands().onSettings();
  desktop.workspace->active = id;
  // Opened a second time with its own window active: that id must not replace 43, or the close
  // would hand the keyboard to the window just hidden.
  app->menuCommands().onSettings();
  window()->close();
  EXPECT_EQ(desktop.workspace->activated, std::vector<quint64>{43});
}

TEST_F(SettingsWindowTest, EachOpeningRefreshesTheModel) {
  launch();
  mark();
  fake.replies["get_config_json"] = testing::configJson({{"hotkey", "F13"}});
  app->menuCommands().onSettings();
  // This refresh comes from showEvent, as the window was hidden.
  EXPECT_EQ(app->model->config().hotkey, QStringLiteral("F13"));
  fake.replies["get_config_json"] = testing::configJson({{"hotkey", "ALT_R"}});
  app->menuCommands().onSettings();  // already on screen
  // A visible window gets no new show event, so this value can only arrive through the refresh in
  // open() itself.
  EXPECT_EQ(app->model->config().hotkey, QStringLiteral("ALT_R"));
  app->applicationWillTerminate();
  EXPECT_EQ(app->settings, nullptr);
}

class ToastTest : public ModelTest {};

TEST_F(ToastTest, ANewMessageReplacesTheOldAtOnceAndLasts2_4Seconds) {
  ToastLabel toast(*model);
  // isHidden() reads the label's own hidden state, so the test needs no window around it.
  EXPECT_TRUE(toast.isHidden());
  model->showToast(QStringLiteral("已保存"));
  EXPECT_FALSE(toast.isHidden());
  EXPECT_EQ(toast.text(), QStringLiteral("已保存"));
  EXPECT_EQ(toast.textFormat(), Qt::PlainText);
  clock.advance(2.0);
  model->showToast(QStringLiteral("<b>保存失败：</b>"));
  // The second message replaces the first without waiting for its time to run out, and its tags
  // stay as text.
  EXPECT_EQ(toast.text(), QStringLiteral("<b>保存失败：</b>"));
  // The clock stands at 4.3 s. The first message would have ended at 2.4 s; the second, shown at
  // 2.0 s, ends at 4.4 s, so the next step to 4.41 s hides it.
  clock.advance(2.3);
  EXPECT_FALSE(toast.isHidden()) << "2.4 s count from the second message";
  clock.advance(0.11);
  EXPECT_TRUE(toast.isHidden());
}

}  // namespace
}  // namespace dorv
