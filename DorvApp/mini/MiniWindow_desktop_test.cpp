// test-labels: desktop
// The mini window on the test desktop with the real backends while the test
// target in another process has the keyboard focus: it shows at the top
// right of the primary screen, on every desktop at the normal level, and
// clicks on its talk button reach the button while the target keeps the
// focus and stays the active window (screenshots kept under the build
// tree's artifacts/).
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWindow>
#include <algorithm>

#include "mini/MiniWindow.h"
#include "platform/Desktop.h"
#include "platform/fake/FakeScheduler.h"
#include "platform/x11/X11.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/FakeCore.h"
#include "testing/ModelTestSupport.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dorv {
namespace {

using testing::pump;
using testing::TestTarget;
using testing::waitUntil;

// Runs the controller on the system desktop but with a fake core, so a click only raises a counter
// and no recording starts.
class MiniWindowOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip inside the base SetUp returns only from that function; without this check the set-up
    // would go on.
    if (IsSkipped()) return;
    ASSERT_TRUE(dir.isValid());
    // Set before the desktop and the core are made, and unset in TearDown so that it does not
    // reach later tests in the same process.
    qputenv("DORV_CONFIG_DIR", dir.path().toUtf8());
    // A connection separate from Qt's, used to inspect windows and to send input.
    x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    desktop = platform::makeSystemDesktop();
    core = Core::create(testing::FakeCore::api());
    fake.replies["get_config_json"] = testing::configJson({{"hotkey", "ALT_R"}});
    model = std::make_unique<AppModel>(*core, clock);
    model->refreshConfig();
    mini = std::make_unique<MiniWindowController>(*model, *desktop);
    mini->onToggleTalk = [this] { ++toggles; };
  }
  void TearDown() override {
    // Users go before what they use: the controller refers to the model and the desktop, the model
    // to the core. GoogleTest runs this after a skip or a failed set-up too, so any of these may
    // still be null.
    mini.reset();
    model.reset();
    core.reset();
    desktop.reset();
    if (x) XCloseDisplay(x);
    qunsetenv("DORV_CONFIG_DIR");
  }

  std::optional<unsigned long> active() { return platform::x11::activeWindow(x); }
  // Gives nothing until the window manager lists a window of that process, so callers poll it.
  std::optional<unsigned long> clientOf(qint64 pid) {
    for (unsigned long w : platform::x11::clientWindows(x)) {
      if (platform::x11::windowPid(x, w) == pid) return w;
    }
    return std::nullopt;
  }
  bool hasState(unsigned long w, const char* state) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool found = false;
    // Reads at most 64 atoms. A window without the property still returns Success, but with format
    // 0, so the format is checked as well.
    if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
      // Xlib hands over format 32 items as longs, also where a long has 64 bits, so the data can
      // be read as an array of Atom.
      const auto* a = reinterpret_cast<Atom*>(data);
      found = std::find(a, a + count, XInternAtom(x, state, False)) != a + count;
    }
    if (data) XFree(data);
    return found;
  }
  // XTest events pass through the X server like those of a real mouse, so the window manager gets
  // its chance to move the focus. XSync waits for the server, not for the application: callers
  // still have to wait for the effect.
  void click(QPoint at) {
    XTestFakeMotionEvent(x, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
  }
  void screenshot(const QString& name) {
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    EXPECT_TRUE(image.save(QString::fromStdString(testing::artifactPath(name.toStdString())))) << name.toStdString();
  }

  QTemporaryDir dir;
  ::Display* x = nullptr;
  // Declared before the core and the model, so it outlives them.
  testing::FakeCore fake;
  platform::FakeScheduler clock;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Core> core;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<MiniWindowController> mini;
  int toggles = 0;
};

TEST_F(MiniWindowOnTheDesktop, ShowsTopRightAndItsTalkButtonLeavesTheFocusWithTheTarget) {
  TestTarget target;
  ASSERT_TRUE(target.ready()) << target.child().err();
  std::optional<unsigned long> targetWindow;
  ASSERT_TRUE(waitUntil([&] { return (targetWindow = clientOf(target.pid())).has_value(); }, 5000));
  // The target must be active before the card appears, or the later comparisons would prove
  // nothing.
  ASSERT_TRUE(waitUntil([&] { return active() == targetWindow; }, 5000));

  mini->show();
  QWidget* panel = mini->panel();
  // isVisible() turns true as soon as Qt shows the widget; isExposed() waits until the window is
  // really on the screen.
  ASSERT_TRUE(waitUntil([&] { return panel->isVisible() && panel->windowHandle()->isExposed(); }, 5000));
  // Leaves the window manager time to set its properties, and to move the focus if it were going
  // to.
  pump(300);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last pixel inside, one less than the edge: for 1440 wide from 0 it is
  // 1439, so x = 1439 + 1 - 18 - 170 = 1252.
  EXPECT_EQ(panel->frameGeometry().topLeft(), QPoint(available.right() + 1 - 18 - 170, available.top() + 12));
  const unsigned long w = panel->winId();
  EXPECT_FALSE(hasState(w, "_NET_WM_STATE_ABOVE")) << "the normal level";
  EXPECT_TRUE(hasState(w, "_NET_WM_STATE_SKIP_TASKBAR"));
  // On every desktop: the window manager keeps it as desktop 0xFFFFFFFF
  // (read back as a long).
  const std::optional<unsigned long> onDesktop = platform::x11::cardinalProperty(x, w, "_NET_WM_DESKTOP", XA_CARDINAL);
  ASSERT_TRUE(onDesktop);
  EXPECT_EQ(static_cast<uint32_t>(*onDesktop), 0xFFFFFFFFu);
  EXPECT_EQ(active(), targetWindow) << "showing takes nothing from the target";
  screenshot(QStringLiteral("mini-window-idle.png"));

  const QPoint button = mini->view()->talkButton()->mapToGlobal(mini->view()->talkButton()->rect().center());
  click(button);
  ASSERT_TRUE(waitUntil([&] { return toggles == 1; }, 5000)) << "the click reaches the button";
  // The hook only counts, so the test sets the phase that a real recording would bring.
  mini->state().setPhase(Phase::Listening);
  pump(300);
  EXPECT_EQ(active(), targetWindow);
  EXPECT_TRUE(target.focused());
  screenshot(QStringLiteral("mini-window-listening.png"));

  // The second click lands on the button in its listening look, at the same place.
  click(button);
  ASSERT_TRUE(waitUntil([&] { return toggles == 2; }, 5000));
  pump(300);
  EXPECT_EQ(active(), targetWindow) << "the target is still the active window after two clicks";
  EXPECT_TRUE(target.focused());
}

}  // namespace
}  // namespace dorv
