#include "platform/x11/X11.h"

#include <X11/Xlib.h>

namespace dorv::platform::x11 {
namespace {

// Xlib has one process-wide handler: one trap at a time, main thread only.
int trappedError = 0;

int recordError(::Display*, XErrorEvent* e) {
  if (trappedError == 0) trappedError = e->error_code;
  return 0;
}

}  // namespace

std::shared_ptr<Display> openDisplay() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::shared_ptr<Display>(d, [](::Display* p) { XCloseDisplay(p); });
}

ErrorTrap::ErrorTrap(Display* d) : display_(d) {
  XSync(display_, False);
  trappedError = 0;
  previous_ = reinterpret_cast<void*>(XSetErrorHandler(recordError));
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

std::optional<int> ErrorTrap::sync() {
  XSync(display_, False);
  if (trappedError == 0) return std::nullopt;
  return trappedError;
}

}  // namespace dorv::platform::x11
