#include "settings/KeyRecorder.h"

#include <QKeyEvent>

namespace dorv {

using platform::KeyCode;
using platform::KeyEvent;

KeyRecorder::KeyRecorder(Translate translate, QWidget* parent) : QWidget(parent), translate_(std::move(translate)) {
  // Never reached by Tab or a click: only a recording gives it the keyboard.
  setFocusPolicy(Qt::ClickFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void KeyRecorder::start() {
  recording_ = true;
  held_.clear();
  setFocus(Qt::OtherFocusReason);
}

void KeyRecorder::cancel() {
  recording_ = false;
  held_.clear();
}

void KeyRecorder::finish() { recording_ = false; }

void KeyRecorder::take(const KeyEvent& e) {
  if (e.keyCode == KeyCode::CapsLock) return;
  const bool pressed = e.kind == KeyEvent::Press ||
                       (e.kind == KeyEvent::ModifiersChanged && (e.modifiers & platform::modifierOf(e.keyCode)));
  if (!pressed) {
    held_.erase(e.keyCode);
    return;
  }
  if (!taking()) return;
  held_.insert(e.keyCode);
  if (onKey) onKey(e);
}

void KeyRecorder::keyEvent(const QKeyEvent& qt) {
  std::optional<KeyEvent> e = translate_ ? translate_(qt) : std::nullopt;
  if (!e) {
    e = KeyEvent{qt.type() == QEvent::KeyPress ? KeyEvent::Press : KeyEvent::Release, kUnnumberedKey, 0,
                 qt.isAutoRepeat()};
  }
  take(*e);
}

bool KeyRecorder::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ShortcutOverride:
      // The window's shortcuts wait while keys are recorded.
      if (taking()) {
        e->accept();
        return true;
      }
      break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* key = static_cast<QKeyEvent*>(e);
      // Outside a recording Tab moves the focus on as anywhere else.
      const bool focusKey = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
      if (focusKey && !taking() && e->type() == QEvent::KeyPress) break;
      keyEvent(*key);
      e->accept();
      return true;
    }
    default:
      break;
  }
  return QWidget::event(e);
}

void KeyRecorder::focusOutEvent(QFocusEvent* event) {
  // Releases go to whoever has the keyboard now: the keys are not known to
  // be down any more.
  held_.clear();
  QWidget::focusOutEvent(event);
}

}  // namespace dorv
