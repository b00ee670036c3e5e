#include "platform/x11/X11KeySynth.h"

// Qt before Xlib: Xlib defines macros (Bool, Status, None, KeyPress) that
// break Qt.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <set>

namespace dorv::platform {
namespace {

// A key for Dorv's own window goes straight to its focused widget.
bool postToOwnFocus(int qtKey, Qt::KeyboardModifiers modifiers, bool down) {
  QObject* target =
      qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::focusObject() : nullptr;
  if (!target) return false;
  QCoreApplication::postEvent(target, new QKeyEvent(down ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, modifiers));
  return true;
}

}  // namespace
}  // namespace dorv::platform

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11/X11Keys.h"

namespace dorv::platform {
namespace {

struct ModifierKey {
  Modifiers mask;
  KeySym keysym;
};
constexpr ModifierKey kModifierKeys[] = {
    {Modifier::Control, XK_Control_L},
    {Modifier::Alt, XK_Alt_L},
    {Modifier::Shift, XK_Shift_L},
    {Modifier::Super, XK_Super_L},
};

// The keysym that types a code point: Latin-1 keysyms equal their code
// point, every other character has the Unicode keysym.
KeySym keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

std::vector<KeySym> keysymsOf(const QString& text) {
  std::vector<KeySym> out;
  const QList<uint> scalars = text.toUcs4();
  for (qsizetype i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    if (c == '\r' && i + 1 < scalars.size() && scalars[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out.push_back(XK_Return);
    } else if (c == '\t') {
      out.push_back(XK_Tab);
    } else {
      out.push_back(keysymFor(c));
    }
  }
  return out;
}

// Qt's key for the keys a synthesised shortcut uses (letters and digits).
std::optional<int> qtKeyOf(KeyCode key) {
  const std::optional<x11::KeyBinding> b = x11::bindingFor(key);
  if (!b) return std::nullopt;
  if (b->keysym >= XK_a && b->keysym <= XK_z) return Qt::Key_A + static_cast<int>(b->keysym - XK_a);
  if (b->keysym >= XK_0 && b->keysym <= XK_9) return Qt::Key_0 + static_cast<int>(b->keysym - XK_0);
  return std::nullopt;
}

Qt::KeyboardModifiers qtModifiersOf(Modifiers m) {
  Qt::KeyboardModifiers out;
  if (m & Modifier::Control) out |= Qt::ControlModifier;
  if (m & Modifier::Alt) out |= Qt::AltModifier;
  if (m & Modifier::Shift) out |= Qt::ShiftModifier;
  if (m & Modifier::Super) out |= Qt::MetaModifier;
  return out;
}

}  // namespace

struct X11KeySynth::Typing {
  std::vector<KeySym> keysyms;  // one per key to type
  size_t next = 0;              // the first not yet sent
  size_t batchEnd = 0;
  std::map<KeySym, unsigned int> direct;  // keysym at the first level → its keycode
  std::vector<unsigned int> spare;        // keycodes without any keysym
  std::vector<unsigned int> batchKeys;    // the keycodes of this batch, in order
  std::vector<unsigned int> bound;        // spare keycodes that carry a keysym now
  bool anySent = false;
  std::function<void(TypeOutcome)> done;
};

X11KeySynth::X11KeySynth(Scheduler& scheduler) : scheduler_(scheduler) {}

X11KeySynth::~X11KeySynth() {
  // A keycode left bound would type that character for good, and a key left
  // without its repeat would not repeat for the user either. A key still
  // held (the application quit between a Ctrl+V's down and its up) would
  // stay down in the server after this connection closes: a Ctrl stuck for
  // the user's typing.
  if (typing_) unbindAll();
  if (display_ && (!repeatOff_.empty() || !held_.empty())) {
    for (auto kc = held_.rbegin(); kc != held_.rend(); ++kc) XTestFakeKeyEvent(display_.get(), *kc, False, CurrentTime);
    for (unsigned int kc : repeatOff_) setKeyRepeat(kc, true);
    XSync(display_.get(), False);
  }
}

x11::Display* X11KeySynth::display() {
  if (!opened_) {
    opened_ = true;
    display_ = x11::openDisplay();
  }
  return display_.get();
}

bool X11KeySynth::canPost() {
  ::Display* d = display();
  if (!d) return false;
  if (!hasXTest_) {
    int event = 0, error = 0, major = 0, minor = 0;
    hasXTest_ = XTestQueryExtension(d, &event, &error, &major, &minor) == True;
  }
  return *hasXTest_;
}

unsigned int X11KeySynth::keycodeOf(KeyCode key) {
  const std::optional<x11::KeyBinding> b = x11::bindingFor(key);
  if (!b) return 0;
  unsigned int kc = b->keysym != NoSymbol ? XKeysymToKeycode(display(), b->keysym) : 0;
  return kc ? kc : b->keycode;
}

bool X11KeySynth::postKey(KeyCode key, bool down, Modifiers modifiers) {
  if (!canPost()) return false;
  ::Display* d = display();
  const unsigned int kc = keycodeOf(key);
  if (!kc) return false;
  std::vector<unsigned int> mods;
  for (const ModifierKey& m : kModifierKeys) {
    if (modifiers & m.mask) mods.push_back(XKeysymToKeycode(d, m.keysym));
  }
  x11::ErrorTrap trap(d);
  if (down) {
    // The server repeats a synthesised key held past its repeat delay like a
    // real one: a key-up that comes late (a busy main thread, a loaded
    // machine) would paste again and again. The key does not repeat while
    // it is held here; its repeat is back with the key-up.
    if (!repeatOff_.count(kc) && keyRepeats(kc)) {
      setKeyRepeat(kc, false);
      repeatOff_.insert(kc);
    }
    for (unsigned int m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    for (unsigned int k : mods) held_.push_back(k);
    held_.push_back(kc);
  } else {
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    for (auto m = mods.rbegin(); m != mods.rend(); ++m) XTestFakeKeyEvent(d, *m, False, CurrentTime);
    if (repeatOff_.erase(kc)) setKeyRepeat(kc, true);
    std::erase(held_, kc);
    for (unsigned int m : mods) std::erase(held_, m);
  }
  const bool ok = !trap.sync();
  drainEvents();
  return ok;
}

bool X11KeySynth::keyRepeats(unsigned int kc) {
  XKeyboardState state{};
  XGetKeyboardControl(display(), &state);
  return state.global_auto_repeat == AutoRepeatModeOn && kc < 256 && (state.auto_repeats[kc / 8] >> (kc % 8)) & 1;
}

void X11KeySynth::setKeyRepeat(unsigned int kc, bool on) {
  XKeyboardControl control{};
  control.key = static_cast<int>(kc);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display(), KBKey | KBAutoRepeatMode, &control);
}

bool X11KeySynth::postKeyTo(qint64 pid, KeyCode key, bool down, Modifiers modifiers) {
  if (pid == QCoreApplication::applicationPid()) {
    const std::optional<int> qtKey = qtKeyOf(key);
    return qtKey && postToOwnFocus(*qtKey, qtModifiersOf(modifiers), down);
  }
  ::Display* d = display();
  if (!d) return false;
  x11::ErrorTrap trap(d);
  std::optional<unsigned long> window;
  if (std::optional<unsigned long> active = x11::activeWindow(d); active && x11::windowPid(d, *active) == pid) {
    window = active;
  } else {
    for (unsigned long w : x11::clientWindows(d)) {
      if (x11::windowPid(d, w) == pid) {
        window = w;
        break;
      }
    }
  }
  const unsigned int kc = keycodeOf(key);
  if (!window || !kc) return false;
  XKeyEvent e{};
  e.type = down ? KeyPress : KeyRelease;
  e.display = d;
  e.window = *window;
  e.root = DefaultRootWindow(d);
  e.subwindow = None;
  e.time = CurrentTime;
  e.x = e.y = e.x_root = e.y_root = 1;
  e.same_screen = True;
  e.state = x11::modifierState(modifiers);
  e.keycode = kc;
  XSendEvent(d, *window, True, down ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
  return !trap.sync();
}

bool X11KeySynth::secureInputActive() {
  ::Display* d = display();
  if (!d) return false;
  Window before = None, after = None;
  int revert = 0;
  XGetInputFocus(d, &before, &revert);
  const int grab = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grab == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  XGetInputFocus(d, &after, &revert);
  drainEvents();
  // A probe that disturbed the focus cannot tell: count it as off.
  return grab == AlreadyGrabbed && before == after;
}

void X11KeySynth::typeText(const QString& text, std::function<void(TypeOutcome)> done) {
  if (typing_ || !canPost()) {
    done(TypeOutcome::notStarted);
    return;
  }
  ::Display* d = display();
  auto t = std::make_unique<Typing>();
  t->keysyms = keysymsOf(text);
  t->done = std::move(done);

  int minKc = 0, maxKc = 0, perKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(minKc), maxKc - minKc + 1, &perKc);
  std::set<unsigned int> modifierKeys;
  if (XModifierKeymap* mm = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * mm->max_keypermod; ++i) {
      if (mm->modifiermap[i]) modifierKeys.insert(mm->modifiermap[i]);
    }
    XFreeModifiermap(mm);
  }
  if (map) {
    for (int kc = minKc; kc <= maxKc; ++kc) {
      const KeySym* syms = map + static_cast<ptrdiff_t>(kc - minKc) * perKc;
      const bool empty = std::all_of(syms, syms + perKc, [](KeySym s) { return s == NoSymbol; });
      if (empty && !modifierKeys.count(static_cast<unsigned int>(kc))) {
        t->spare.push_back(static_cast<unsigned int>(kc));
      } else if (syms[0] != NoSymbol) {
        t->direct.emplace(syms[0], static_cast<unsigned int>(kc));
      }
    }
    XFree(map);
  }
  typing_ = std::move(t);
  nextBatch();
}

void X11KeySynth::nextBatch() {
  Typing& t = *typing_;
  if (t.next == t.keysyms.size()) return finishTyping(TypeOutcome::typed);
  std::map<KeySym, unsigned int> assigned;
  t.batchKeys.clear();
  size_t j = t.next;
  for (; j < t.keysyms.size() && static_cast<int>(t.batchKeys.size()) < pace.maxKeysPerBatch; ++j) {
    const KeySym ks = t.keysyms[j];
    if (auto it = t.direct.find(ks); it != t.direct.end()) {
      t.batchKeys.push_back(it->second);
    } else if (auto a = assigned.find(ks); a != assigned.end()) {
      t.batchKeys.push_back(a->second);
    } else if (assigned.size() < t.spare.size()) {
      const unsigned int kc = t.spare[assigned.size()];
      assigned.emplace(ks, kc);
      t.batchKeys.push_back(kc);
    } else {
      break;
    }
  }
  // The next character needs a spare keycode and this keymap has none.
  if (t.batchKeys.empty()) return finishTyping(t.anySent ? TypeOutcome::partial : TypeOutcome::notStarted);
  t.batchEnd = j;

  // The server rebuilds every client's keymap for each keycode bound: that
  // work runs while the event loop is free; errors show at the batch's sync.
  ::Display* d = display();
  for (const auto& [ks, kc] : assigned) {
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d, static_cast<int>(kc), 2, syms, 1);
    if (std::find(t.bound.begin(), t.bound.end(), kc) == t.bound.end()) t.bound.push_back(kc);
  }
  XFlush(d);
  if (assigned.empty()) {
    sendBatch();
  } else {
    scheduler_.after(pace.bindDelay, this, [this] { sendBatch(); });
  }
}

void X11KeySynth::sendBatch() {
  Typing& t = *typing_;
  ::Display* d = display();
  x11::ErrorTrap trap(d, true);  // the binding's errors too
  for (unsigned int kc : t.batchKeys) {
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }
  const bool failed = trap.sync().has_value();
  drainEvents();
  if (failed) return finishTyping(TypeOutcome::partial);
  t.anySent = true;
  t.next = t.batchEnd;
  const double settle = t.bound.empty() ? 0 : pace.settleBase + pace.settlePerKey * double(t.batchKeys.size());
  scheduler_.after(settle, this, [this] { endBatch(); });
}

void X11KeySynth::endBatch() {
  if (typing_) nextBatch();
}

void X11KeySynth::finishTyping(TypeOutcome outcome) {
  unbindAll();
  std::function<void(TypeOutcome)> done = std::move(typing_->done);
  typing_.reset();
  done(outcome);
}

void X11KeySynth::unbindAll() {
  ::Display* d = display();
  if (!typing_ || !d) return;
  x11::ErrorTrap trap(d);
  for (unsigned int kc : typing_->bound) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, static_cast<int>(kc), 2, none, 1);
  }
  typing_->bound.clear();
  trap.sync();
  drainEvents();
}

void X11KeySynth::drainEvents() {
  ::Display* d = display_.get();
  if (!d) return;
  // Only mapping changes arrive here; Xlib's key tables must follow them.
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
  }
}

}  // namespace dorv::platform
