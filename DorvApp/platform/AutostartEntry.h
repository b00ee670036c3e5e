// Starting Dorv with the desktop session: an autostart entry
// ($XDG_CONFIG_HOME/autostart/dorv.desktop) written or removed atomically.
#pragma once

#include <QString>
#include <optional>

namespace dorv::platform {

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  virtual bool isEnabled() = 0;
  // The error text when the entry could not be written or removed.
  virtual std::optional<QString> setEnabled(bool on) = 0;
};

}  // namespace dorv::platform
