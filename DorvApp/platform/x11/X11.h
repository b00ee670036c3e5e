// Small helpers for the X11 backends: a private Xlib connection (Qt's own
// goes through xcb and stays untouched), a trap that turns the X errors of
// a few requests into a value instead of Xlib's default exit, and the
// window properties several backends read.
#pragma once

#include <memory>
#include <optional>
#include <vector>

struct _XDisplay;

namespace dorv::platform::x11 {

using Display = ::_XDisplay;

// A connection to $DISPLAY, or null when there is none.
std::shared_ptr<Display> openDisplay();

// One 32-bit property of a window (a CARDINAL, WINDOW or ATOM of `type`),
// or none. `type` is an Atom.
std::optional<unsigned long> cardinalProperty(Display* d, unsigned long window, const char* name, unsigned long type);
// The window manager's active window, or none.
std::optional<unsigned long> activeWindow(Display* d);
// The process a window says it belongs to (_NET_WM_PID), or none.
std::optional<long> windowPid(Display* d, unsigned long window);
// The windows the window manager manages (_NET_CLIENT_LIST).
std::vector<unsigned long> clientWindows(Display* d);

// The server has XInput 2 (the key tap) and XTEST (synthesised keys).
bool hasInputExtensions(Display* d);

// While alive, X errors are recorded instead of ending the process. Sync()
// flushes the requests made so far and returns the first error code seen.
// A trap made with `earlierToo` also records errors of requests sent before
// it (instead of handing them to the previous handler first). Traps on
// different connections may live on different threads at once; one
// connection has one trap at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d, bool earlierToo = false);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  std::optional<int> sync();

 private:
  Display* display_;
};

}  // namespace dorv::platform::x11
