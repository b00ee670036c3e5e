// Small helpers for the X11 backends: a private Xlib connection (Qt's own
// goes through xcb and stays untouched) and a trap that turns the X errors
// of a few requests into a value instead of Xlib's default exit.
#pragma once

#include <memory>
#include <optional>

struct _XDisplay;

namespace dorv::platform::x11 {

using Display = ::_XDisplay;

// A connection to $DISPLAY, or null when there is none.
std::shared_ptr<Display> openDisplay();

// While alive, X errors are recorded instead of ending the process. Sync()
// flushes the requests made so far and returns the first error code seen.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  std::optional<int> sync();

 private:
  Display* display_;
  void* previous_;
};

}  // namespace dorv::platform::x11
