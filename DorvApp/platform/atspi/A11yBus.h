// The desktop's accessibility switch and bus, asked on the session bus
// (org.a11y.Bus): whether the switch (org.a11y.Status.IsEnabled) is on,
// turning it on, and whether the accessibility bus answers at all. Every
// call is bounded; a session bus this process cannot reach without starting
// one is never started. Any thread; needs no event loop.
#pragma once

#include <optional>

namespace dorv::platform::atspi {

inline constexpr int kCallTimeoutMs = 500;

// DBUS_SESSION_BUS_ADDRESS is set, or the user's bus socket exists.
bool sessionBusConfigured();
// The switch; none when nobody answers. `timedOut`, when given, tells a
// service that did not answer in time (a busy machine) from one that is not
// there.
std::optional<bool> accessibilityEnabled(bool* timedOut = nullptr);
// Sets the switch (starting the accessibility bus service if the session
// knows how); false when that did not happen.
bool setAccessibilityEnabled(bool on);
// org.a11y.Bus.GetAddress answers with an address.
bool accessibilityBusAnswers();

}  // namespace dorv::platform::atspi
