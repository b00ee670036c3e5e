#include "platform/x11/X11GlobalHotkeys.h"

// Qt before Xlib: Xlib defines macros (Bool, Status) that break Qt's headers.
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "Log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/x11/X11Keys.h"

namespace dorv::platform {
namespace {

// The lock modifiers a grab must ignore: CapsLock and NumLock (Mod2).
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kIgnoredState = LockMask | Mod2Mask;
constexpr unsigned int kComboState = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

}  // namespace

X11GlobalHotkeys::X11GlobalHotkeys() = default;

X11GlobalHotkeys::~X11GlobalHotkeys() {
  if (display_) {
    for (const Grab& g : grabs_) ungrab(g);
    XSync(display_.get(), False);
  }
}

bool X11GlobalHotkeys::connect() {
  if (display_) return true;
  display_ = x11::openDisplay();
  if (!display_) return false;
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_.get(), True, &supported);
  notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_.get()), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
  return true;
}

std::vector<unsigned int> X11GlobalHotkeys::keycodesFor(uint32_t keyCode) const {
  std::vector<unsigned int> out;
  if (keyCode > 0xffff) return out;
  const std::optional<x11::KeyBinding> binding = x11::bindingFor(static_cast<KeyCode>(keyCode));
  if (!binding) return out;
  if (binding->keysym == NoSymbol) return {binding->keycode};
  // Every keycode that carries the keysym at its first level, as the key tap
  // reads it: keymaps can put a key in two places, and a shifted level
  // (the "<" above the comma) is another key's.
  int minKeycode = 0;
  int maxKeycode = 0;
  XDisplayKeycodes(display_.get(), &minKeycode, &maxKeycode);
  for (int k = minKeycode; k <= maxKeycode; ++k) {
    if (XkbKeycodeToKeysym(display_.get(), static_cast<::KeyCode>(k), 0, 0) == binding->keysym) {
      out.push_back(static_cast<unsigned int>(k));
    }
  }
  // The default keymaps give F13 and the like other keysyms; the physical key is known.
  if (out.empty() && binding->keycode != 0) out.push_back(binding->keycode);
  return out;
}

HotkeyStatus X11GlobalHotkeys::registerHotkey(HotkeyId id, uint32_t keyCode, Modifiers modifiers) {
  unregisterHotkey(id);
  if (!connect()) {
    if (!std::exchange(noDisplayLogged_, true)) {
      const QByteArray display = qgetenv("DISPLAY");
      stderrLog(QStringLiteral("连不上 X 显示服务器（") +
                (display.isEmpty() ? QStringLiteral("DISPLAY 未设置") : QStringLiteral("DISPLAY=") + display) +
                QStringLiteral("），全局热键注册不了"));
    }
    return HotkeyStatus::NoDisplay;
  }
  Grab grab{id, keycodesFor(keyCode), x11::modifierState(modifiers), false};
  if (grab.keycodes.empty()) return HotkeyStatus::NoKeyCode;

  const Window root = DefaultRootWindow(display_.get());
  std::optional<int> error;
  {
    x11::ErrorTrap trap(display_.get());
    for (unsigned int keycode : grab.keycodes) {
      for (unsigned int lock : kLockVariants) {
        XGrabKey(display_.get(), static_cast<int>(keycode), grab.state | lock, root, True, GrabModeAsync,
                 GrabModeAsync);
      }
    }
    error = trap.sync();
  }
  if (error) {
    // Some variants may have gone through: take them all back.
    {
      x11::ErrorTrap trap(display_.get());
      ungrab(grab);
      trap.sync();
    }
    if (*error == BadAccess) return HotkeyStatus::Taken;
    if (*error == BadValue) return HotkeyStatus::NoKeyCode;
    return static_cast<HotkeyStatus>(*error);
  }
  grabs_.push_back(std::move(grab));
  // XSync may have queued events the socket notifier will not announce.
  QTimer::singleShot(0, notifier_.get(), [this] { drain(); });
  return HotkeyStatus::Ok;
}

void X11GlobalHotkeys::ungrab(const Grab& grab) {
  const Window root = DefaultRootWindow(display_.get());
  for (unsigned int keycode : grab.keycodes) {
    for (unsigned int lock : kLockVariants)
      XUngrabKey(display_.get(), static_cast<int>(keycode), grab.state | lock, root);
  }
}

void X11GlobalHotkeys::unregisterHotkey(HotkeyId id) {
  auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.id == id; });
  if (it == grabs_.end()) return;
  ungrab(*it);
  XSync(display_.get(), False);
  grabs_.erase(it);
}

int X11GlobalHotkeys::addHandler(Handler handler) {
  handlers_.emplace_back(nextToken_, std::move(handler));
  return nextToken_++;
}

void X11GlobalHotkeys::removeHandler(int token) {
  std::erase_if(handlers_, [&](const auto& h) { return h.first == token; });
}

void X11GlobalHotkeys::drain() {
  while (display_ && XPending(display_.get())) {
    XEvent e;
    XNextEvent(display_.get(), &e);
    if (e.type != KeyPress && e.type != KeyRelease) continue;
    const unsigned int keycode = e.xkey.keycode;
    const bool press = e.type == KeyPress;
    std::optional<HotkeyId> hit;
    for (Grab& g : grabs_) {
      if (std::find(g.keycodes.begin(), g.keycodes.end(), keycode) == g.keycodes.end()) continue;
      if (press) {
        // Held down, detectable auto-repeat sends more presses only.
        if ((e.xkey.state & ~kIgnoredState & kComboState) != g.state || g.pressed) continue;
        g.pressed = true;
      } else {
        // The modifiers may be gone by now: the key alone ends the press.
        if (!g.pressed) continue;
        g.pressed = false;
      }
      hit = g.id;
      break;
    }
    if (hit) deliver(*hit, press);
  }
}

void X11GlobalHotkeys::deliver(HotkeyId id, bool pressed) {
  // The handler added last is asked first, as on a shared event target.
  const auto handlers = handlers_;
  for (auto h = handlers.rbegin(); h != handlers.rend(); ++h) {
    if (h->second(id, pressed)) return;
  }
}

}  // namespace dorv::platform
