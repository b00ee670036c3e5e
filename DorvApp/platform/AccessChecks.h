// What this desktop can check of the three grants the application needs:
// the microphone (a sound server with a source), accessibility (the AT-SPI
// bus is enabled) and input monitoring (the X input and test extensions).
// Requests, settings panes and resets have no equivalent here: they log one
// line and report that nothing happened. Main thread only, but for `status`,
// which any thread may ask (it may take a while: each service's answer is
// bounded in time).
#pragma once

namespace dorv::platform {

enum class Permission { microphone, accessibility, inputMonitoring };
enum class PermissionStatus { granted, denied, notDetermined, unknown };

inline constexpr Permission kAllPermissions[] = {Permission::microphone, Permission::accessibility,
                                                 Permission::inputMonitoring};

class AccessChecks {
 public:
  virtual ~AccessChecks() = default;
  virtual PermissionStatus status(Permission p) = 0;
  // Asks for every grant the desktop can ask for.
  virtual void requestAll() = 0;
  // Opens the settings of one grant; false when there is nothing to open.
  virtual bool openSettingsPane(Permission p) = 0;
  // Forgets the event grants; false when the desktop has no such thing.
  virtual bool resetGrants() = 0;
};

}  // namespace dorv::platform
