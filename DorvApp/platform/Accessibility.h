// Other applications' controls through the AT-SPI accessibility bus: the
// focused element, its text, caret, selection and their screen extents, and
// replacing the selection. Every
// call is bounded in time; a slow or vanished application reads as absent.
// Main thread only.
#pragma once

#include <QRect>
#include <QString>
#include <memory>
#include <optional>

namespace dorv::platform {

struct TextRange {
  int start = 0;  // in characters
  int length = 0;
  bool operator==(const TextRange&) const = default;
};

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual std::optional<QString> role() = 0;
  virtual std::optional<QString> value() = 0;
  virtual std::optional<QString> selectedText() = 0;
  virtual std::optional<TextRange> selectedRange() = 0;
  // Screen rectangle of a text range (Qt coordinates).
  virtual std::optional<QRect> boundsForRange(TextRange range) = 0;
  // Replaces the selection with the text; false when the element refused.
  virtual bool setSelectedText(const QString& text) = 0;
  virtual qint64 pid() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The bus is reachable and enabled.
  virtual bool trusted() = 0;
  virtual std::shared_ptr<AccessibleElement> focusedElement() = 0;
};

}  // namespace dorv::platform
