// test-labels: desktop
// The status capsule on the test desktop with the real backends, while the
// test target in another process has the keyboard focus: the capsule never
// takes it, lets clicks through, stays above other windows, tells the
// desktop it is a status window, sits at the target's caret, and looks
// right (screenshots kept under the build tree's artifacts/).
#include <gtest/gtest.h>
#include <QAbstractAnimation>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <chrono>

#include "capsule/Capsule.h"
#include "platform/Desktop.h"
#include "platform/x11/X11.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::pump;
using testing::TestTarget;
using testing::waitUntil;

QRect parseRect(const QStringList& parts, int from) {
  return {parts.value(from).toInt(), parts.value(from + 1).toInt(), parts.value(from + 2).toInt(),
          parts.value(from + 3).toInt()};
}

// The desktop as a client of its own sees it.
class XView {
 public:
  XView() : d_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (d_) XCloseDisplay(d_);
  }
  ::Display* display() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  std::optional<unsigned long> active() { return platform::x11::activeWindow(d_); }

  std::vector<Atom> atoms(Window w, const char* property) {
    std::vector<Atom> out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
      const auto* a = reinterpret_cast<Atom*>(data);
      out.assign(a, a + count);
    }
    if (data) XFree(data);
    return out;
  }
  bool hasState(Window w, const char* state) {
    const std::vector<Atom> states = atoms(w, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), XInternAtom(d_, state, False)) != states.end();
  }

  // The window of `pid` that the window manager manages.
  std::optional<Window> clientOf(qint64 pid) {
    for (unsigned long w : platform::x11::clientWindows(d_)) {
      if (platform::x11::windowPid(d_, w) == pid) return w;
    }
    return std::nullopt;
  }

  // The child of the root that holds `w` (its frame, for a managed window).
  Window topLevelOf(Window w) {
    for (;;) {
      Window rootReturn, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &rootReturn, &parent, &children, &n)) return w;
      if (children) XFree(children);
      if (parent == rootReturn || parent == 0) return w;
      w = parent;
    }
  }

  // Position among the root's children, bottom first; -1 when absent.
  int stackIndex(Window topLevel) {
    Window rootReturn, parent, *children = nullptr;
    unsigned n = 0;
    XQueryTree(d_, root(), &rootReturn, &parent, &children, &n);
    int at = -1;
    for (unsigned i = 0; i < n; ++i) {
      if (children[i] == topLevel) at = static_cast<int>(i);
    }
    if (children) XFree(children);
    return at;
  }

  // Where a window is, in root coordinates.
  QRect geometry(Window w) {
    Window rootReturn, child;
    int x, y, rx, ry;
    unsigned width, height, border, depth;
    if (!XGetGeometry(d_, w, &rootReturn, &x, &y, &width, &height, &border, &depth)) return {};
    XTranslateCoordinates(d_, w, root(), 0, 0, &rx, &ry, &child);
    return {rx, ry, static_cast<int>(width), static_cast<int>(height)};
  }

  bool overrideRedirect(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) && a.override_redirect;
  }

  void click(QPoint at) {
    XTestFakeMotionEvent(d_, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  void fullScreen(Window client) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = XInternAtom(d_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // add
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1;
    XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
  }

  // A plain colour behind every window, so that what shows through the
  // capsule's corners is known; an invalid colour gives the desktop its
  // own background back.
  void paintRoot(QColor c) {
    if (c.isValid()) {
      XSetWindowBackground(d_, root(), c.rgb() & 0xFFFFFF);
    } else {
      XSetWindowBackgroundPixmap(d_, root(), 0);
    }
    XClearWindow(d_, root());
    XSync(d_, False);
  }

 private:
  ::Display* d_;
};

QImage grab(const QRect& r) {
  return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

bool near(QColor a, QColor b, int tolerance = 24) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= tolerance;
}

const QColor kDesktopColour(0x3a, 0x6e, 0xa5);
const QColor kCapsuleColour(56, 56, 61);

class CapsuleOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    desktop = platform::makeSystemDesktop();
    overlay = std::make_unique<CapsuleController>(*desktop);
    ASSERT_NE(x.display(), nullptr);
    x.paintRoot(kDesktopColour);
  }
  void TearDown() override {
    overlay.reset();
    desktop.reset();
    if (x.display()) x.paintRoot(QColor());
  }

  std::unique_ptr<TestTarget> startTarget(std::vector<std::string> args = {}) {
    auto t = std::make_unique<TestTarget>(args);
    EXPECT_TRUE(t->ready()) << t->child().err();
    return t;
  }
  // The target's field (screen coordinates).
  QRect fieldOf(TestTarget& t) {
    const QStringList parts = t.command(QStringLiteral("geometry")).split(QLatin1Char(' '));
    return parseRect(parts, 5);
  }
  QRect windowOf(TestTarget& t) {
    const QStringList parts = t.command(QStringLiteral("geometry")).split(QLatin1Char(' '));
    return parseRect(parts, 1);
  }
  // The focused element the accessibility bus reports, by its process.
  qint64 focusedPid() {
    const platform::FocusLookup f = desktop->accessibility->focusedElement();
    return f.element ? f.element->pid() : -1;
  }
  Window capsuleWindow() { return static_cast<Window>(overlay->panel()->winId()); }
  // Where the capsule is as the X server has it, once it got there.
  QRect capsuleOnScreen() {
    QRect r;
    waitUntil(
        [&] {
          r = x.geometry(capsuleWindow());
          return r.size() == overlay->panel()->size();
        },
        3000);
    return r;
  }
  // A dictation's first phases, and time for the window to be drawn.
  void startDictation() {
    overlay->setPhase(Phase::Starting);
    overlay->setPhase(Phase::Listening);
    ASSERT_TRUE(overlay->isVisible());
    pump(300);
  }
  void save(const QImage& image, const QString& name) {
    EXPECT_TRUE(image.save(QString::fromStdString(testing::artifactPath(name.toStdString())))) << name.toStdString();
  }

  XView x;
  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<CapsuleController> overlay;
};

// Showing, five seconds of partial texts and levels at 30 Hz, a click on
// the capsule and hiding: the target keeps the focus throughout, and the
// click reaches the target's window below the capsule.
TEST_F(CapsuleOnTheDesktop, NeverTakesTheFocusAndLetsClicksThrough) {
  auto target = startTarget();
  // Near the bottom of the screen, so that the capsule goes above the
  // caret, over the target's window.
  ASSERT_EQ(target->command(QStringLiteral("move"), {"390", "560", "500", "230"}), "OK");
  ASSERT_TRUE(waitUntil([&] { return target->focused(); }));
  const std::optional<unsigned long> active = x.active();
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(x.clientOf(target->pid()), active);
  ASSERT_TRUE(waitUntil([&] { return focusedPid() == target->pid(); })) << focusedPid();

  startDictation();
  QElapsedTimer clock;
  clock.start();
  QString text;
  int frames = 0;
  QTimer feed;
  QObject::connect(&feed, &QTimer::timeout, [&] {
    text += QStringLiteral("说");
    overlay->showPartial(text);
    overlay->view()->level = static_cast<float>((frames % 30) / 30.0);
    ++frames;
  });
  feed.start(33);
  while (clock.elapsed() < 5000) {
    pump(500);
    EXPECT_EQ(x.active(), active) << "after " << clock.elapsed() << " ms";
    EXPECT_TRUE(target->focused()) << "after " << clock.elapsed() << " ms";
  }
  feed.stop();
  EXPECT_GT(frames, 100);
  EXPECT_EQ(focusedPid(), target->pid());

  const QRect capsule = capsuleOnScreen();
  const QRect window = windowOf(*target);
  const QRect both = capsule.intersected(window);
  ASSERT_FALSE(both.isEmpty()) << "the capsule lies over the target's window";
  const QString before = target->command(QStringLiteral("clicks"));
  x.click(both.center());
  const QString expected = QStringLiteral("CLICKS %1 %2 %3")
                               .arg(before.section(QLatin1Char(' '), 1, 1).toInt() + 1)
                               .arg(both.center().x())
                               .arg(both.center().y());
  EXPECT_TRUE(waitUntil([&] { return target->command(QStringLiteral("clicks")) == expected; }, 5000))
      << target->command(QStringLiteral("clicks")).toStdString() << " wanted " << expected.toStdString();

  overlay->setPhase(Phase::Idle);
  EXPECT_TRUE(waitUntil([&] { return !overlay->isVisible(); }, 5000));
  pump(300);
  EXPECT_EQ(x.active(), active);
  EXPECT_TRUE(target->focused());
  EXPECT_EQ(focusedPid(), target->pid());
}

TEST_F(CapsuleOnTheDesktop, TellsTheDesktopItIsAStatusWindow) {
  auto target = startTarget();
  startDictation();
  const Window w = capsuleWindow();
  EXPECT_TRUE(x.hasState(w, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(x.hasState(w, "_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_TRUE(x.hasState(w, "_NET_WM_STATE_STICKY"));
  EXPECT_TRUE(x.hasState(w, "_NET_WM_STATE_ABOVE"));
  const std::optional<unsigned long> desktops =
      platform::x11::cardinalProperty(x.display(), w, "_NET_WM_DESKTOP", XA_CARDINAL);
  ASSERT_TRUE(desktops.has_value());
  EXPECT_EQ(static_cast<uint32_t>(*desktops), 0xFFFFFFFFu) << "every desktop";
  EXPECT_TRUE(x.overrideRedirect(w)) << "no window manager focuses, frames or lists it";
  const std::vector<unsigned long> clients = platform::x11::clientWindows(x.display());
  EXPECT_EQ(std::count(clients.begin(), clients.end(), w), 0);
}

// A window raised later, even one made full screen, stays below the
// capsule.
TEST_F(CapsuleOnTheDesktop, StaysAboveWindowsRaisedLater) {
  auto first = startTarget();
  startDictation();
  const Window capsule = capsuleWindow();
  auto later = startTarget({"--title", "Later"});
  ASSERT_EQ(later->command(QStringLiteral("focus")), "OK");
  const std::optional<Window> client = x.clientOf(later->pid());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(waitUntil([&] { return x.active() == client; }));
  pump(300);
  EXPECT_GT(x.stackIndex(capsule), x.stackIndex(x.topLevelOf(*client))) << "raised and focused";

  x.fullScreen(*client);
  ASSERT_TRUE(waitUntil([&] { return x.hasState(*client, "_NET_WM_STATE_FULLSCREEN"); }));
  pump(500);
  EXPECT_GT(x.stackIndex(capsule), x.stackIndex(x.topLevelOf(*client))) << "full screen";
  const QRect r = capsuleOnScreen();
  const QImage shot = grab(r);
  save(grab(r.adjusted(-40, -40, 40, 40)), QStringLiteral("capsule-over-full-screen.png"));
  EXPECT_TRUE(near(shot.pixelColor(r.width() / 2, 20), kCapsuleColour, 40))
      << "the capsule is what shows there: " << shot.pixelColor(r.width() / 2, 20).name().toStdString();
}

// Below the target's caret when there is room, above it near the bottom
// edge; centred on the screen either way.
TEST_F(CapsuleOnTheDesktop, SitsAtTheTargetsCaret) {
  auto target = startTarget({"--text", "光标在这里"});
  ASSERT_TRUE(waitUntil([&] { return focusedPid() == target->pid(); }));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();

  startDictation();
  QRect field = fieldOf(*target);
  QRect capsule = capsuleOnScreen();
  const int caretBottomBelow = capsule.top() - 6;
  EXPECT_GE(caretBottomBelow, field.top()) << "6 under the caret, which is in the field";
  EXPECT_LE(caretBottomBelow, field.top() + field.height());
  EXPECT_NEAR(capsule.center().x() + 0.5, screen.width() / 2.0, 1);
  save(grab(capsule.united(field).adjusted(-30, -30, 30, 30)), QStringLiteral("capsule-below-caret.png"));

  overlay->hide();
  ASSERT_EQ(target->command(QStringLiteral("move"), {"100", "700"}), "OK");
  ASSERT_TRUE(waitUntil([&] { return target->focused(); }));
  startDictation();
  field = fieldOf(*target);
  capsule = capsuleOnScreen();
  const int caretBottomAbove = capsule.top() + capsule.height() + 22;
  EXPECT_GE(caretBottomAbove, field.top()) << "22 above the caret's bottom, which is in the field";
  EXPECT_LE(caretBottomAbove, field.top() + field.height());
  EXPECT_NEAR(capsule.center().x() + 0.5, screen.width() / 2.0, 1);
  save(grab(capsule.united(field).adjusted(-30, -30, 30, 30)), QStringLiteral("capsule-above-caret.png"));
}

// The looks, kept as pictures; without a compositor the window's corners
// show what is behind it.
TEST_F(CapsuleOnTheDesktop, Screenshots) {
  ASSERT_FALSE(desktop->panels->compositing()) << "the test desktop runs no compositor";
  overlay->profileProvider = [] { return Badge{QStringLiteral("sparkles"), QStringLiteral("日常")}; };
  overlay->show();  // the window exists, its place is known
  overlay->hide();
  overlay->setPhase(Phase::Starting);
  pump(200);
  const QRect r = capsuleOnScreen();
  overlay->hide();
  pump(300);
  const QImage before = grab(r);
  startDictation();
  overlay->view()->level = 0.3f;
  pump(300);
  const QImage after = grab(r);
  const int w = r.width(), h = r.height();
  for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
    EXPECT_EQ(after.pixelColor(corner), before.pixelColor(corner)) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(near(after.pixelColor(w - 30, 20), kCapsuleColour, 40))
      << after.pixelColor(w - 30, 20).name().toStdString();
  const QRect around = r.adjusted(-24, -24, 24, 24);
  save(grab(around), QStringLiteral("capsule-listening.png"));

  overlay->showPartial(
      QStringLiteral("今天下午三点在二号会议室讨论第三季度的销售数字，请各位提前准备好材料并把问题发到群里"));
  EXPECT_TRUE(waitUntil([&] { return overlay->growth()->state() == QAbstractAnimation::Stopped; }, 3000));
  pump(300);
  const QRect grown = capsuleOnScreen();
  save(grab(grown.adjusted(-24, -24, 24, 24)), QStringLiteral("capsule-long-partial.png"));

  overlay->showRedactedPartial();
  pump(300);
  save(grab(capsuleOnScreen().adjusted(-24, -24, 24, 24)), QStringLiteral("capsule-privacy-partial.png"));
  overlay->showRedactedResult(37);
  EXPECT_TRUE(waitUntil([&] { return overlay->growth()->state() == QAbstractAnimation::Stopped; }, 3000));
  pump(300);
  save(grab(capsuleOnScreen().adjusted(-24, -24, 24, 24)), QStringLiteral("capsule-privacy-result.png"));

  overlay->showError(QStringLiteral("没有检测到声音：麦克风可能被静音"));
  pump(400);
  save(grab(capsuleOnScreen().adjusted(-24, -24, 24, 24)), QStringLiteral("capsule-error.png"));

  // Each state with its own text and hint: a dictation's result, Esc, a
  // message too long for the widest capsule, the next recording's empty
  // line, and a recording started by a click.
  const auto shoot = [&](const QString& name) {
    if (overlay->growth()->state() != QAbstractAnimation::Stopped) {
      EXPECT_TRUE(waitUntil([&] { return overlay->growth()->state() == QAbstractAnimation::Stopped; }, 3000));
    }
    pump(300);
    save(grab(capsuleOnScreen().adjusted(-24, -24, 24, 24)), name);
  };
  overlay->hide();
  overlay->setPhase(Phase::Idle);
  startDictation();
  overlay->showPartial(QStringLiteral("你好，世界"));
  shoot(QStringLiteral("capsule-state-listening.png"));
  overlay->setPhase(Phase::Processing);
  overlay->showResult(QStringLiteral("你好，世界。"));
  overlay->setPhase(Phase::Inserting);
  shoot(QStringLiteral("capsule-state-result.png"));
  overlay->setPhase(Phase::Idle);
  overlay->setPhase(Phase::Starting);
  overlay->setPhase(Phase::Listening);
  shoot(QStringLiteral("capsule-state-next-recording.png"));
  EXPECT_EQ(overlay->view()->labelText(), "");
  overlay->showError(QStringLiteral("已取消"));
  shoot(QStringLiteral("capsule-state-cancelled.png"));
  overlay->setPhase(Phase::Idle);
  overlay->setPhase(Phase::Starting);
  overlay->showError(QStringLiteral("麦克风没有收到声音：检查「声音设置 → 输入」是否选对设备，以及设备是否被静音"));
  overlay->setPhase(Phase::Idle);
  shoot(QStringLiteral("capsule-state-long-error.png"));
  EXPECT_TRUE(overlay->view()->labelText().startsWith(QStringLiteral("麦克风没有收到声音")));
  EXPECT_TRUE(overlay->view()->labelText().endsWith(QStringLiteral("…")));
  overlay->hide();
  overlay->setStartedByKey(false);
  startDictation();
  overlay->showPartial(QStringLiteral("点按钮开始的"));
  shoot(QStringLiteral("capsule-state-click-started.png"));
  overlay->setStartedByKey(true);

  // Half way through a growth: wider than before, narrower than after,
  // around the same centre.
  overlay->hide();
  overlay->setPhase(Phase::Idle);
  startDictation();
  const QRect start = capsuleOnScreen();
  overlay->showPartial(QStringLiteral("这一句长到让浮层变宽一些，再宽一些"));
  QAbstractAnimation* growth = overlay->growth();
  ASSERT_EQ(growth->state(), QAbstractAnimation::Running);
  growth->pause();
  growth->setCurrentTime(60);
  pump(300);
  const QRect mid = capsuleOnScreen();
  save(grab(mid.adjusted(-24, -24, 24, 24)), QStringLiteral("capsule-growth-mid.png"));
  EXPECT_GT(mid.width(), start.width());
  EXPECT_LT(mid.width(), static_cast<int>(overlay->width()));
  EXPECT_NEAR(mid.center().x(), start.center().x(), 1);
  growth->resume();
  EXPECT_TRUE(waitUntil([&] { return growth->state() == QAbstractAnimation::Stopped; }, 3000));
  EXPECT_EQ(capsuleOnScreen().width(), static_cast<int>(overlay->width()));
}

}  // namespace
}  // namespace dorv
