/*
 * Finds and activates windows through an Xlib connection opened at construction, and leaves
 * screens, pointer, URLs and process launching to Qt. The window methods report nothing or false
 * without a connection. Each traps X errors and syncs before trusting its results, since another
 * client's window can disappear at any moment.
 */
#include "platform/x11/X11Workspace.h"

#include <QCursor>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

// Xlib's macros (Bool, Status, None) break Qt headers: Xlib comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dorv::platform {
namespace {

// The kernel cuts comm to 15 characters and ends it with a newline, which trimmed() removes. A
// process that has gone gives an empty name.
QString processName(qint64 pid) {
  QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
  if (!comm.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(comm.readAll()).trimmed();
}

}  // namespace

X11Workspace::X11Workspace() : display_(x11::openDisplay()) {}

std::optional<FrontApp> X11Workspace::frontmostApplication() {
  ::Display* d = display_.get();
  if (!d) return std::nullopt;
  // The active window can vanish between the requests: trap its errors.
  x11::ErrorTrap trap(d);
  const std::optional<unsigned long> active = x11::activeWindow(d);
  if (!active) return std::nullopt;
  const Window w = *active;
  FrontApp app;
  if (std::optional<long> pid = x11::windowPid(d, w)) app.pid = static_cast<qint64>(*pid);
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(d, w, &hint)) {
    // The class is preferred to the instance name; both strings belong to the caller and are freed
    // below.
    app.name = QString::fromLocal8Bit(hint.res_class ? hint.res_class : hint.res_name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  // X errors arrive late, so the sync must come before the answer is used; any error discards the
  // name and pid together.
  if (trap.sync()) return std::nullopt;
  if (app.name.isEmpty() && app.pid > 0) app.name = processName(app.pid);
  if (app.name.isEmpty()) return std::nullopt;
  return app;
}

std::optional<quint64> X11Workspace::activeWindow() {
  ::Display* d = display_.get();
  if (!d) return std::nullopt;
  x11::ErrorTrap trap(d);
  const std::optional<unsigned long> active = x11::activeWindow(d);
  // An active window of 0 means that no window has the focus.
  if (trap.sync() || !active || *active == 0) return std::nullopt;
  return static_cast<quint64>(*active);
}

bool X11Workspace::activateWindow(quint64 window) {
  ::Display* d = display_.get();
  if (!d || window == 0) return false;
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes;
  // Confirms that the window still exists before anything is sent.
  if (!XGetWindowAttributes(d, static_cast<Window>(window), &attributes) || trap.sync()) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window);
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  // Source 2: a request on the user's behalf, which window managers honour
  // without their focus-stealing checks.
  e.xclient.data.l[0] = 2;
  e.xclient.data.l[1] = CurrentTime;
  const Window root = DefaultRootWindow(d);
  // The message goes to the root window with the masks a window manager listens on. A true result
  // means it was sent without an X error, not that the window became active.
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  return !trap.sync();
}

// The primary screen comes first and is skipped in the loop, so it is not listed twice.
std::vector<ScreenInfo> X11Workspace::screens() {
  std::vector<ScreenInfo> out;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) out.push_back({primary->geometry(), primary->availableGeometry()});
  for (QScreen* s : QGuiApplication::screens()) {
    if (s != primary) out.push_back({s->geometry(), s->availableGeometry()});
  }
  return out;
}

QPoint X11Workspace::mouseLocation() { return QCursor::pos(); }

bool X11Workspace::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

// An empty result means success; a string carries the error text.
std::optional<QString> X11Workspace::launchDetached(const QString& program, const QStringList& args) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(args);
  if (process.startDetached()) return std::nullopt;
  return process.errorString();
}

}  // namespace dorv::platform
