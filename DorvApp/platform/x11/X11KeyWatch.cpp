#include "platform/x11/X11KeyWatch.h"

// Qt before Xlib: Xlib defines macros (Bool, Status) that break Qt's headers.
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/x11/X11Keys.h"

namespace dorv::platform {

X11KeyWatch::X11KeyWatch() = default;

X11KeyWatch::~X11KeyWatch() { stop(); }

bool X11KeyWatch::seesKey(KeyCode key) const { return x11::bindingFor(key).has_value(); }

std::optional<QString> X11KeyWatch::start(Sink sink) {
  stop();
  std::shared_ptr<x11::Display> display = x11::openDisplay();
  if (!display) return QStringLiteral("连不上 X 显示服务器（DISPLAY 未设置或不可用）");
  int event = 0;
  int error = 0;
  int opcode = 0;
  // From 2.1 on raw events reach every listener, also while another client
  // (the push-to-talk combination's own grab among them) holds the keyboard;
  // a 2.0 client would see none of them then.
  int major = 2;
  int minor = 2;
  if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display.get(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return QStringLiteral("X 服务器没有 XInput2 扩展，无法监听键盘");
  }
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  XIEventMask eventMask{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(display.get(), DefaultRootWindow(display.get()), &eventMask, 1);
  XSync(display.get(), False);

  display_ = std::move(display);
  xiOpcode_ = opcode;
  // Keys held at the start: their next press is a repeat, and the held
  // modifiers are right from the first event on.
  held_ = keysDown();
  modifiers_ = 0;
  for (unsigned int held : held_) {
    if (const std::optional<KeyCode> k = keyOf(held)) modifiers_ |= modifierOf(*k);
  }
  sink_ = std::move(sink);
  alive_ = std::make_shared<bool>(true);
  notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_.get()), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
  return std::nullopt;
}

void X11KeyWatch::stop() {
  if (alive_) *alive_ = false;
  alive_.reset();
  sink_ = nullptr;
  if (notifier_) {
    notifier_->setEnabled(false);
    // Stopped from inside its own signal: let Qt finish with it first.
    notifier_.release()->deleteLater();
  }
  display_.reset();
  held_.clear();
  modifiers_ = 0;
}

std::set<unsigned int> X11KeyWatch::keysDown() const {
  std::set<unsigned int> down;
  char keys[32] = {};
  XQueryKeymap(display_.get(), keys);
  for (unsigned int code = 0; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) down.insert(code);
  }
  return down;
}

std::optional<bool> X11KeyWatch::keyIsDown(KeyCode key) const {
  if (!display_) return std::nullopt;
  for (unsigned int code : keysDown()) {
    if (keyOf(code) == key) return true;
  }
  return false;
}

std::optional<KeyCode> X11KeyWatch::keyOf(unsigned int xKeycode) const {
  const KeySym keysym = XkbKeycodeToKeysym(display_.get(), static_cast<::KeyCode>(xKeycode), 0, 0);
  return x11::keyCodeFor(keysym, xKeycode);
}

void X11KeyWatch::drain() {
  const std::shared_ptr<bool> alive = alive_;
  while (alive && *alive && XPending(display_.get())) {
    XEvent e;
    XNextEvent(display_.get(), &e);
    XGenericEventCookie* cookie = &e.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_) continue;
    if (!XGetEventData(display_.get(), cookie)) continue;
    const bool press = cookie->evtype == XI_RawKeyPress;
    const bool keyEvent = press || cookie->evtype == XI_RawKeyRelease;
    const unsigned int xKeycode =
        keyEvent ? static_cast<unsigned int>(static_cast<XIRawEvent*>(cookie->data)->detail) : 0;
    XFreeEventData(display_.get(), cookie);
    if (!keyEvent) continue;

    const bool repeat = press && held_.count(xKeycode) > 0;
    if (press) {
      held_.insert(xKeycode);
    } else {
      held_.erase(xKeycode);
    }
    const std::optional<KeyCode> key = keyOf(xKeycode);
    if (!key) continue;

    KeyEvent out;
    out.keyCode = *key;
    if (modifierOf(*key) != 0) {
      if (repeat) continue;
      // A modifier stays held while the other side's key of the pair is.
      Modifiers now = 0;
      for (unsigned int held : held_) {
        if (const std::optional<KeyCode> k = keyOf(held)) now |= modifierOf(*k);
      }
      modifiers_ = now;
      out.kind = KeyEvent::ModifiersChanged;
    } else {
      out.kind = press ? KeyEvent::Press : KeyEvent::Release;
      out.autorepeat = repeat;
    }
    out.modifiers = modifiers_;
    Sink sink = sink_;
    if (sink) sink(out);
  }
}

}  // namespace dorv::platform
