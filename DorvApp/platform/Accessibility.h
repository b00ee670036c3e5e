// Other applications' controls through the AT-SPI accessibility bus: the
// focused element, its text, caret, selection and their screen extents, and
// replacing the selection. Every call is bounded in time; a slow or vanished
// application reads as absent. Main thread only.
#pragma once

#include <QRect>
#include <QString>
#include <memory>
#include <optional>

namespace dorv::platform {

struct TextRange {
  int start = 0;  // in characters (Unicode scalars), as the bus counts them
  int length = 0;
  bool operator==(const TextRange&) const = default;
};

// Which element this is, across lookups: the owning application's bus name
// and the element's object path.
struct ElementIdentity {
  QString busName;
  QString path;
  bool operator==(const ElementIdentity&) const = default;
};

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual std::optional<QString> role() = 0;
  // The whole text of a text element; none for an element without text.
  virtual std::optional<QString> value() = 0;
  virtual std::optional<QString> selectedText() = 0;
  // The selection; the caret as an empty range when nothing is selected.
  virtual std::optional<TextRange> selectedRange() = 0;
  // Screen rectangle of a text range (Qt coordinates); for an empty range,
  // the caret (zero width).
  virtual std::optional<QRect> boundsForRange(TextRange range) = 0;
  // The element's own rectangle on the screen (Qt coordinates).
  virtual std::optional<QRect> frame() = 0;
  // Replaces the selection with the text; false when the element refused.
  virtual bool setSelectedText(const QString& text) = 0;
  virtual qint64 pid() = 0;
  virtual ElementIdentity identity() = 0;
};

// The focused element, or why there is none: `error` is 0 when the lookup
// worked (and nothing may have the focus), else the backend's error code.
struct FocusLookup {
  std::shared_ptr<AccessibleElement> element;
  int error = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The bus is reachable and the desktop's accessibility switch is on.
  virtual bool trusted() = 0;
  virtual FocusLookup focusedElement() = 0;
};

}  // namespace dorv::platform
