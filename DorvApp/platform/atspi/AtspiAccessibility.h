// Accessibility over AT-SPI (libatspi). The focused element comes from the
// focus events the bus sends, confirmed by the element's own focused state
// when a lookup asks (the event's handler only keeps the element: libatspi
// runs it inside its own handling of the bus); without a fresh one, a
// bounded walk of the active window's application (found by its
// _NET_WM_PID) looks for it. An element's value is its Text
// contents; replacing the selection is EditableText delete + insert;
// extents are in screen coordinates. Every call to another application is
// bounded (500 ms); Dorv's own windows are never asked this way (the call
// would wait for the very thread that makes it): when one of them is
// active, its focused widget is read in the process (qt/QtOwnElement.h).
// Nothing is started or asked before the first use, and nothing at all when
// the desktop's accessibility switch is off. Main thread only; events arrive through the
// GLib main context that Qt's event loop runs.
#pragma once

#include <memory>

#include "platform/Accessibility.h"
#include "platform/x11/X11.h"

namespace dorv::platform {

class AtspiAccessibility final : public Accessibility {
 public:
  // Error codes of a failed focus lookup (others are the bus's own).
  static constexpr int kSwitchOff = -1;  // the accessibility switch is off
  static constexpr int kNoBus = -2;      // no accessibility bus answers

  AtspiAccessibility();
  ~AtspiAccessibility() override;

  bool trusted() override;
  FocusLookup focusedElement() override;

 private:
  struct State;
  bool ensureStarted();
  qint64 activePid();
  std::unique_ptr<State> state_;
};

}  // namespace dorv::platform
