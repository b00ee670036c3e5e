/*
 * Writes window manager hints as X properties and looks for a compositor, both over one Xlib
 * connection kept apart from Qt's. The two prepare calls share setStates and must come before the
 * window is shown. Without a connection they do nothing.
 */
#include "platform/x11/X11Panels.h"

#include <QGuiApplication>
#include <QWidget>

// Xlib's macros (Bool, Status, None) break Qt headers: Xlib comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace dorv::platform {
namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace

X11Panels::X11Panels() = default;

x11::Display* X11Panels::display() {
  // The flag is set only once the platform is xcb, so an earlier call does not use up the single
  // attempt. A failed open is not retried.
  if (!opened_ && onX11()) {
    opened_ = true;
    display_ = x11::openDisplay();
  }
  return display_.get();
}

void X11Panels::prepare(QWidget* window) { setStates(window, true); }

void X11Panels::prepareCard(QWidget* window) { setStates(window, false); }

void X11Panels::setStates(QWidget* window, bool above) {
  ::Display* d = display();
  if (!d || !window) return;
  // winId() creates the native window if the widget has none yet.
  const Window w = static_cast<Window>(window->winId());
  const char* names[] = {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                         "_NET_WM_STATE_ABOVE"};
  // ABOVE stands last in the list, so a count of 3 leaves out just that state.
  const int count = above ? 4 : 3;
  Atom states[4];
  for (int i = 0; i < count; ++i) states[i] = XInternAtom(d, names[i], False);
  x11::ErrorTrap trap(d);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states), count);
  // Xlib takes format 32 items as longs, even where a long has 64 bits.
  const unsigned long allDesktops = 0xFFFFFFFFul;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&allDesktops), 1);
  // Done before Qt maps the window on its own connection.
  trap.sync();
}

bool X11Panels::compositing() {
  ::Display* d = display();
  if (!d) return false;
  // Screen 0 gives _NET_WM_CM_S0.
  const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.constData(), False)) != None;
}

}  // namespace dorv::platform
