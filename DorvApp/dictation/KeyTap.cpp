#include "dictation/KeyTap.h"

#include <QCoreApplication>
#include <QTimer>

namespace dorv {
using platform::KeyEvent;

KeyTap::KeyTap(NewTap newTap, platform::KeyCode keyCode, bool modifier)
    : targetKeyCode(keyCode), isModifier(modifier), newTap_(std::move(newTap)) {}

KeyTap::~KeyTap() { stop(); }

std::optional<QString> KeyTap::start() {
  stop();
  isDown_ = false;
  if (qEnvironmentVariableIsSet("DORV_FORCE_TAP_FAIL")) {
    return QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足）");
  }
  std::unique_ptr<platform::KeyWatch> tap = newTap_ ? newTap_() : nullptr;
  if (!tap) return QStringLiteral("单键热键无法监听键盘：这个桌面没有键盘监听");
  if (!tap->seesKey(targetKeyCode)) return unseenKeyText(targetKeyCode);
  // The tap filters here, on the main thread: nothing but the watched key is kept.
  if (std::optional<QString> refused = tap->start([this](const KeyEvent& e) { handle(e); })) {
    return QStringLiteral("单键热键无法监听键盘：") + *refused;
  }
  tap_ = std::move(tap);
  // A key already held counts as down without a press being reported: its
  // release still comes through (a tap restarted while the user holds the
  // key would otherwise swallow it).
  isDown_ = tap_->keyIsDown(targetKeyCode).value_or(false);
  return std::nullopt;
}

QString KeyTap::unseenKeyText(platform::KeyCode key) {
  if (key == platform::KeyCode::Fn) {
    return QStringLiteral("这个桌面收不到 Fn 键的按键事件：Fn 键在 X11 下不可用，换右 Alt 或 F13");
  }
  return QStringLiteral("这个桌面收不到该键（键码 ") + QString::number(platform::number(key)) +
         QStringLiteral("）的按键事件：换右 Alt 或 F13");
}

std::optional<QString> KeyTap::refusal(const NewTap& newTap, platform::KeyCode key) {
  std::unique_ptr<platform::KeyWatch> tap = newTap ? newTap() : nullptr;
  if (tap && !tap->seesKey(key)) return unseenKeyText(key);
  return std::nullopt;
}

void KeyTap::stop() {
  if (tap_) {
    tap_->stop();
    // Stopped from a closure: the tap is still delivering this event.
    if (handling_ && QCoreApplication::instance()) {
      platform::KeyWatch* retired = tap_.release();
      QTimer::singleShot(0, QCoreApplication::instance(), [retired] { delete retired; });
    } else {
      tap_.reset();
    }
  }
  isDown_ = false;
}

void KeyTap::handle(const KeyEvent& event) {
  if (event.keyCode != targetKeyCode) return;
  const bool outer = !handling_;
  handling_ = true;
  handleKey(event);
  if (outer) handling_ = false;
}

void KeyTap::handleKey(const KeyEvent& event) {
  if (event.kind == KeyEvent::ModifiersChanged) {
    if (!isModifier) return;
    if (const platform::Modifiers held = platform::modifierOf(targetKeyCode)) {
      setDown((event.modifiers & held) != 0);
    } else {
      setDown(!isDown_);
    }
    return;
  }
  if (event.autorepeat) return;
  if (event.kind == KeyEvent::Press) setDown(true);
  if (event.kind == KeyEvent::Release) setDown(false);
}

void KeyTap::setDown(bool value) {
  if (value == isDown_) return;
  isDown_ = value;
  // Copies: a closure may stop or re-arm this tap.
  if (value) {
    if (auto f = onDown) f();
  } else {
    if (auto f = onUp) f();
  }
}

}  // namespace dorv
