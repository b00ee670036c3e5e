// Modal alerts as QMessageBox: the first button is the default one and
// acts; the others close. Main thread only; blocks until answered.
#pragma once

#include "platform/Alerts.h"

namespace dorv::platform {

class QtAlerts final : public Alerts {
 public:
  int run(const Alert& alert) override;
};

}  // namespace dorv::platform
