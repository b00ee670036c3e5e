// Modal alerts. The first button acts, the others close. A real modal dialog
// would hang a test, so tests answer from a script. Main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace dorv::platform {

struct Alert {
  QString title;
  QString text;
  QStringList buttons;  // at least one
  bool operator==(const Alert&) const = default;
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows the alert and returns the index of the button pressed.
  virtual int run(const Alert& alert) = 0;
};

}  // namespace dorv::platform
