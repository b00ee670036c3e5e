/*
 * Reads window properties, probes extensions and catches X errors on a connection the caller owns.
 * The property readers intern the atom, fetch the value, check its type and format, copy it out
 * and free Xlib's buffer. Traps share one process-wide handler, which looks up the failing
 * connection in a map guarded by a mutex. Connections without a trap fall through to the handler
 * that was there before.
 */
#include "platform/x11/X11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <map>
#include <mutex>

namespace dorv::platform::x11 {
namespace {

// Xlib has one process-wide handler; connections on different threads trap
// their errors at the same time, each into its own slot.
std::mutex trapMutex;
std::map<::Display*, int> trapped;  // trapped connection → its first error, 0 for none
XErrorHandler previousHandler = nullptr;

int recordError(::Display* d, XErrorEvent* e) {
  XErrorHandler previous = nullptr;
  {
    const std::lock_guard lock(trapMutex);
    if (auto it = trapped.find(d); it != trapped.end()) {
      // A filled slot is left alone: BadWindow (3) followed by BadMatch (8) reads as 3.
      if (it->second == 0) it->second = e->error_code;
      return 0;
    }
    // Copied under the lock but called after its release, so the earlier handler never runs with
    // trapMutex held.
    previous = previousHandler;
  }
  return previous ? previous(d, e) : 0;
}

}  // namespace

std::shared_ptr<Display> openDisplay() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::shared_ptr<Display>(d, [](::Display* p) { XCloseDisplay(p); });
}

std::optional<unsigned long> cardinalProperty(Display* d, unsigned long window, const char* name, unsigned long type) {
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, name, False);
  if (XGetWindowProperty(d, window, prop, 0, 1, False, type, &actualType, &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> v;
  // Xlib returns format-32 items as unsigned longs, 8 bytes each on 64-bit Linux. A missing
  // property still gives Success, but with type None and count 0, and ends as no value.
  if (data && actualType == type && format == 32 && count == 1) v = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return v;
}

std::optional<unsigned long> activeWindow(Display* d) {
  const std::optional<unsigned long> w = cardinalProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!w || *w == None) return std::nullopt;
  return w;
}

std::optional<long> windowPid(Display* d, unsigned long window) {
  const std::optional<unsigned long> pid = cardinalProperty(d, window, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<long>(*pid);
}

std::vector<unsigned long> clientWindows(Display* d) {
  std::vector<unsigned long> out;
  Atom actualType;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(d, "_NET_CLIENT_LIST", False);
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 4096, False, XA_WINDOW, &actualType, &format, &count, &after,
                         &data) == Success &&
      data && actualType == XA_WINDOW && format == 32) {
    const auto* windows = reinterpret_cast<unsigned long*>(data);
    out.assign(windows, windows + count);
  }
  if (data) XFree(data);
  return out;
}

bool hasInputExtensions(Display* d) {
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
  // major and minor go in as the version wanted, 2.0, and come back as the one the server
  // supports.
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return false;
  return XTestQueryExtension(d, &event, &error, &major, &minor) == True;
}

ErrorTrap::ErrorTrap(Display* d, bool earlierToo) : display_(d) {
  // The round trip brings in errors of earlier requests while this connection has no slot yet, so
  // they go to the previous handler.
  if (!earlierToo) XSync(display_, False);
  const std::lock_guard lock(trapMutex);
  const XErrorHandler current = XSetErrorHandler(recordError);
  // With another trap alive the current handler is recordError itself; saving it would make it
  // call itself without end.
  if (current != recordError) previousHandler = current;
  trapped[display_] = 0;
}

ErrorTrap::~ErrorTrap() {
  // Late errors must arrive while the slot exists. The sync comes before the lock because
  // recordError takes the same non-recursive mutex.
  XSync(display_, False);
  const std::lock_guard lock(trapMutex);
  trapped.erase(display_);
  if (trapped.empty()) XSetErrorHandler(previousHandler);
}

std::optional<int> ErrorTrap::sync() {
  XSync(display_, False);
  const std::lock_guard lock(trapMutex);
  // The slot is read but not cleared, so a second sync() returns the same error.
  const int error = trapped[display_];
  if (error == 0) return std::nullopt;
  return error;
}

}  // namespace dorv::platform::x11
