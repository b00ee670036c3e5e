/*
 * Looks up the focused element on the accessibility bus afresh for each call and keeps no element
 * between calls; a failed lookup in element() becomes a null pointer.
 */
#include "dictation/FocusedField.h"

#include "Log.h"

namespace dorv {

std::shared_ptr<platform::AccessibleElement> FocusedField::element(const QString& what) const {
  platform::FocusLookup found = accessibility_.focusedElement();
  if (found.error != 0) {
    if (!what.isEmpty()) {
      systemLog(QStringLiteral("[dorv] AX %1 error=%2 trusted=%3")
                    .arg(what)
                    .arg(found.error)
                    .arg(accessibility_.trusted() ? 1 : 0));
    }
    return nullptr;
  }
  return std::move(found.element);
}

bool FocusedField::isFocused(platform::AccessibleElement& element) const {
  const std::shared_ptr<platform::AccessibleElement> now = accessibility_.focusedElement().element;
  // Identities are compared, not pointers, since a second lookup may return another proxy object
  // for the same control.
  return now && now->identity() == element.identity();
}

std::optional<QString> FocusedField::value(platform::AccessibleElement* element) {
  if (!element) return std::nullopt;
  return element->value();
}

}  // namespace dorv
