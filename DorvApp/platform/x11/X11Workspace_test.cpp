// test-labels: desktop
#include "platform/x11/X11Workspace.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <QCursor>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

namespace dorv::platform {
namespace {

using testing::waitUntil;

// Each test gets a fresh X11Workspace. Windows shown here belong to this process, so its own pid
// is what the workspace should report once one of them is in front.
class X11WorkspaceTest : public testing::DesktopTest {
 protected:
  // The base set-up may skip the test, and then nothing of the application is touched. Qt takes
  // the class part of WM_CLASS from the application name, so it is set before a window is shown.
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    QCoreApplication::setApplicationName(QStringLiteral("WorkspaceProbe"));
  }
  X11Workspace workspace;
};

TEST_F(X11WorkspaceTest, TheActiveWindowNamesTheFrontApplication) {
  QWidget window;
  window.setWindowTitle(QStringLiteral("front"));
  window.resize(300, 200);
  window.show();
  window.raise();
  window.activateWindow();
  std::optional<FrontApp> front;
  // The window manager handles activation some time after the request, so the answer is polled.
  // `front` lives outside the lambda to keep the last reading for the failure text and the name
  // check below.
  ASSERT_TRUE(waitUntil([&] {
    front = workspace.frontmostApplication();
    return front && front->pid == ::getpid();
  })) << (front ? front->name.toStdString() : "none");
  EXPECT_EQ(front->name, "WorkspaceProbe");
}

// The window that had the keyboard gets it back on request after a window
// of this process took it.
TEST_F(X11WorkspaceTest, AWindowIsActivatedAgainOnRequest) {
  testing::TestTarget target;
  ASSERT_TRUE(target.ready()) << target.child().err();
  std::optional<quint64> targetWindow;
  ASSERT_TRUE(waitUntil([&] {
    const std::optional<FrontApp> front = workspace.frontmostApplication();
    // Read while the target is still in front: this is the id to give the front back to later.
    targetWindow = workspace.activeWindow();
    return front && front->pid == target.pid() && targetWindow;
  }));

  QWidget window;
  window.resize(300, 200);
  window.show();
  window.raise();
  window.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return workspace.activeWindow() == static_cast<quint64>(window.winId()); }));
  // The active window and the keyboard focus can change at different moments. Waiting for the loss
  // makes the later focused() prove a regained focus.
  EXPECT_TRUE(waitUntil([&] { return !target.focused(); }, 5000));

  EXPECT_TRUE(workspace.activateWindow(*targetWindow));
  EXPECT_TRUE(waitUntil([&] { return workspace.activeWindow() == targetWindow && target.focused(); }, 5000));
  EXPECT_FALSE(workspace.activateWindow(0x7ffffff0)) << "no such window";
}

TEST_F(X11WorkspaceTest, ScreensAndMouse) {
  const std::vector<ScreenInfo> screens = workspace.screens();
  ASSERT_FALSE(screens.empty());
  // The expected frame needs a first screen of 1280 by 800 at the origin.
  EXPECT_EQ(screens.front().frame, QRect(0, 0, 1280, 800));
  EXPECT_TRUE(screens.front().frame.contains(screens.front().visibleFrame));
  QCursor::setPos(123, 456);
  EXPECT_TRUE(waitUntil([&] { return workspace.mouseLocation() == QPoint(123, 456); }));
}

TEST_F(X11WorkspaceTest, LaunchesADetachedProcess) {
  QTemporaryDir dir;
  const QString marker = dir.filePath(QStringLiteral("started"));
  EXPECT_EQ(workspace.launchDetached(QStringLiteral("/bin/sh"),
                                     {QStringLiteral("-c"), QStringLiteral("echo ok > '%1'").arg(marker)}),
            std::nullopt);
  // No error says that the process started; the marker shows that the shell ran with its
  // arguments.
  EXPECT_TRUE(waitUntil([&] { return QFile::exists(marker); }));
  const std::optional<QString> error = workspace.launchDetached(QStringLiteral("/nonexistent/dorv"), {});
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->isEmpty());
}

}  // namespace
}  // namespace dorv::platform
