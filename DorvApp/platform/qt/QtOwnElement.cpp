/*
 * Presents Dorv's own widgets as accessible elements by asking Qt's accessibility interfaces
 * inside the process. An element holds only a weak pointer to its object and looks the interface
 * up again on each call, so once the object is gone, its text, role and frame have no value and
 * edits return false. Offsets are converted where they cross over: selectedRange() turns Qt's
 * units into scalars, and boundsForRange() does the reverse.
 */
#include "platform/qt/QtOwnElement.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QMetaEnum>
#include <QPointer>
#include <QWidget>

namespace dorv::platform {
namespace {

// Qt counts text offsets in UTF-16 units; the bus, and so every element,
// in scalars.
int scalarsBefore(const QString& text, int units) {
  int scalars = 0;
  for (int i = 0; i < units && i < text.size(); ++i) {
    // The second half of a pair adds nothing, while a lone surrogate counts as one. In a text of
    // "a", an emoji outside the BMP and "b", 3 units give 2 scalars.
    if (!(text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate())) ++scalars;
  }
  return scalars;
}

int unitsBefore(const QString& text, int scalars) {
  int i = 0;
  for (int n = 0; n < scalars && i < text.size(); ++n) {
    // Steps over a whole pair at once, so the result never falls inside one: in that same text 2
    // scalars give 3 units. A negative count gives 0, one past the end the text's size.
    i += text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
  }
  return i;
}

QString roleName(QAccessibleInterface* a) {
  switch (a->role()) {
    case QAccessible::EditableText:
      if (a->state().passwordEdit) return QStringLiteral("password text");
      return a->state().multiLine ? QStringLiteral("text") : QStringLiteral("entry");
    case QAccessible::StaticText:
      return QStringLiteral("label");
    case QAccessible::PushButton:
      return QStringLiteral("push button");
    case QAccessible::CheckBox:
      return QStringLiteral("check box");
    default: {
      // Other roles use Qt's enum key in lower case, without a space between words: ComboBox
      // becomes "combobox".
      const char* key = QMetaEnum::fromType<QAccessible::Role>().valueToKey(a->role());
      return key ? QString::fromLatin1(key).toLower() : QStringLiteral("unknown");
    }
  }
}

class OwnElement final : public AccessibleElement {
 public:
  explicit OwnElement(QObject* object) : object_(object) {}

  std::optional<QString> role() override {
    QAccessibleInterface* a = iface();
    if (!a) return std::nullopt;
    return roleName(a);
  }

  std::optional<QString> value() override {
    QAccessibleTextInterface* t = text();
    if (!t) return std::nullopt;
    return t->text(0, t->characterCount());
  }

  std::optional<QString> selectedText() override {
    QAccessibleTextInterface* t = text();
    if (!t) return std::nullopt;
    int start = 0, end = 0;
    // An empty string says that nothing is selected; no value says that the object has no text
    // interface.
    if (t->selectionCount() == 0) return QString();
    t->selection(0, &start, &end);
    return t->text(start, end);
  }

  std::optional<TextRange> selectedRange() override {
    QAccessibleTextInterface* t = text();
    if (!t) return std::nullopt;
    const QString all = t->text(0, t->characterCount());
    // Without a selection the range is empty and sits at the cursor.
    int start = t->cursorPosition(), end = start;
    if (t->selectionCount() > 0) t->selection(0, &start, &end);
    const int from = scalarsBefore(all, start);
    // The length is a difference of two converted offsets, because units and scalars differ: an
    // emoji selected from unit 1 to 3 gives start 1 and length 1.
    return TextRange{from, scalarsBefore(all, end) - from};
  }

  std::optional<QRect> boundsForRange(TextRange range) override {
    QAccessibleTextInterface* t = text();
    if (!t) return std::nullopt;
    const QString all = t->text(0, t->characterCount());
    const int start = unitsBefore(all, range.start);
    if (range.length > 0) {
      const int end = unitsBefore(all, range.start + range.length);
      QRect r;
      // Uniting with the initial null rectangle yields the other one, so r grows into the box
      // around all the characters, across lines if need be.
      for (int i = start; i < end; ++i) r = r.united(t->characterRect(i));
      if (r.isNull()) return std::nullopt;
      return r;
    }
    // The caret: the left edge of the character after it, else the right
    // edge of the one before it, else the field's left edge.
    const bool after = start < all.size();
    // The original start is tested because unitsBefore() has already turned a negative one into 0.
    if (range.start < 0 || (!after && all.isEmpty())) {
      const std::optional<QRect> f = frame();
      if (!f) return std::nullopt;
      return QRect(f->left(), f->top(), 0, f->height());
    }
    const QRect c = t->characterRect(after ? start : all.size() - 1);
    if (c.isNull()) return std::nullopt;
    // left() + width() is the edge just past the character; QRect's right() would be one pixel
    // short of it.
    return QRect(after ? c.left() : c.left() + c.width(), c.top(), 0, c.height());
  }

  std::optional<QRect> frame() override {
    QAccessibleInterface* a = iface();
    if (!a) return std::nullopt;
    return a->rect();
  }

  bool setSelectedText(const QString& replacement) override {
    QAccessibleInterface* a = iface();
    QAccessibleTextInterface* t = text();
    QAccessibleEditableTextInterface* e = a ? a->editableTextInterface() : nullptr;
    if (!t || !e || a->state().readOnly) return false;
    // These offsets come from Qt and go straight back to it, so they stay in UTF-16 units.
    int start = t->cursorPosition(), end = start;
    if (t->selectionCount() > 0) t->selection(0, &start, &end);
    if (start == end) {
      // An empty replacement at a bare cursor changes nothing and still counts as success.
      if (!replacement.isEmpty()) e->insertText(start, replacement);
    } else {
      e->replaceText(start, end, replacement);
    }
    return true;
  }

  qint64 pid() override { return QCoreApplication::applicationPid(); }

  ElementIdentity identity() override {
    QAccessibleInterface* a = iface();
    return {QStringLiteral("dorv:%1").arg(QCoreApplication::applicationPid()),
            a ? QString::number(QAccessible::uniqueId(a)) : QString()};
  }

 private:
  QAccessibleInterface* iface() const {
    if (!object_) return nullptr;
    // Qt's accessibility cache owns the interface, so it is neither deleted nor kept between
    // calls.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(object_.data());
    return a && a->isValid() ? a : nullptr;
  }
  QAccessibleTextInterface* text() const {
    QAccessibleInterface* a = iface();
    return a ? a->textInterface() : nullptr;
  }

  QPointer<QObject> object_;
};

}  // namespace

std::shared_ptr<AccessibleElement> ownElement(QObject* object) {
  if (!object) return nullptr;
  return std::make_shared<OwnElement>(object);
}

std::shared_ptr<AccessibleElement> ownFocusedElement() {
  // activeWindow() is null while no window of this application is active, and there is then no
  // focused element to offer.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !QApplication::activeWindow()) return nullptr;
  return ownElement(QApplication::focusWidget());
}

}  // namespace dorv::platform
