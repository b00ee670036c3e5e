// The text field that has the keyboard focus in another application, as the
// accessibility bus shows it: the insertion reads it back, the edit observer
// watches it and the palette takes its selection from it. Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "platform/Accessibility.h"

namespace dorv {

class FocusedField {
 public:
  explicit FocusedField(platform::Accessibility& accessibility) : accessibility_(accessibility) {}

  // The focused element; none when nothing has the focus or the lookup
  // fails. A failure is logged as "[dorv] AX <what> error=<code>
  // trusted=<0|1>"; an empty `what` keeps it quiet.
  std::shared_ptr<platform::AccessibleElement> element(const QString& what = QStringLiteral("focused")) const;
  // The focused element is the control `element` (the same one, looked up
  // again).
  bool isFocused(platform::AccessibleElement& element) const;
  // The whole text of a field; none without a field or a text.
  static std::optional<QString> value(platform::AccessibleElement* element);

 private:
  platform::Accessibility& accessibility_;
};

}  // namespace dorv
