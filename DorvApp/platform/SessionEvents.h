// Sleep, wake and switches away from and back to the user's session (logind
// on the system bus; nothing arrives where there is no system bus). The
// callbacks run on the main thread; any may be empty.
#pragma once

#include <functional>

namespace dorv::platform {

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  std::function<void()> onWillSleep;
  std::function<void()> onDidWake;
  std::function<void()> onSessionResigned;
  std::function<void()> onSessionActivated;
};

}  // namespace dorv::platform
