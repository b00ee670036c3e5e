#include "platform/x11/X11KeySynth.h"

// Qt before Xlib: Xlib defines macros (Bool, Status, None, KeyPress) that
// break Qt.
#include <pthread.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <bitset>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "dictation/TextUnits.h"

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
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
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

// The keys that type the text, each with the text it types.
std::vector<std::pair<KeySym, QString>> keysymsOf(const QString& text) {
  std::vector<std::pair<KeySym, QString>> out;
  const QList<uint> scalars = text.toUcs4();
  for (qsizetype i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    if (c == '\r' && i + 1 < scalars.size() && scalars[i + 1] == '\n') continue;
    const QString typed = QString::fromUcs4(&c, 1);
    if (c == '\n' || c == '\r') {
      out.emplace_back(XK_Return, QStringLiteral("\n"));
    } else if (c == '\t') {
      out.emplace_back(XK_Tab, typed);
    } else {
      out.emplace_back(x11::typingKeysym(c), typed);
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

// The keys each kind of keyboard device holds down: the XTEST devices that
// carry synthesised keys, and every other (the user's) keyboard.
struct KeyHolders {
  std::bitset<256> xtest, user;
};

bool isXTestDevice(::Display* d, const XIDeviceInfo& info) {
  const Atom prop = XInternAtom(d, "XTEST Device", True);
  if (prop != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(d, info.deviceid, prop, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      const bool yes = format == 8 && count == 1 && data[0] != 0;
      XFree(data);
      return yes;
    }
    if (data) XFree(data);
  }
  return QByteArray(info.name).contains("XTEST");
}

// XInput 1 still answers which keys one device holds; XInput 2 only lists
// the devices.
std::optional<KeyHolders> keyHolders(::Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  x11::ErrorTrap trap(d);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  if (!devices) return std::nullopt;
  KeyHolders out;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    std::bitset<256>& into = isXTestDevice(d, devices[i]) ? out.xtest : out.user;
    XDevice* device = XOpenDevice(d, static_cast<XID>(devices[i].deviceid));
    if (!device) continue;
    if (XDeviceState* state = XQueryDeviceState(d, device)) {
      auto* c = reinterpret_cast<XInputClass*>(state->data);
      for (int k = 0; k < state->num_classes; ++k) {
        if (c->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<XKeyState*>(c);
          for (int kc = 0; kc < keys->num_keys && kc < 256; ++kc) {
            if ((keys->keys[kc / 8] >> (kc % 8)) & 1) into.set(static_cast<size_t>(kc));
          }
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(d, device);
  }
  XIFreeDeviceInfo(devices);
  if (trap.sync()) return std::nullopt;
  return out;
}

// A process killed between a key's down and its up (a Ctrl+V) leaves the
// key down in the server for good: every key the user types next comes with
// Ctrl. Nothing but the XTEST device holds such a key. A key other than a
// modifier was held with its repeat turned off, which the server keeps too:
// the user's V would never repeat again.
void letGoOfKeysOnlyXTestHolds(::Display* d) {
  const std::optional<KeyHolders> holders = keyHolders(d);
  if (!holders) return;
  const std::bitset<256> stuck = holders->xtest & ~holders->user;
  if (stuck.none()) return;
  std::bitset<256> modifiers;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) modifiers.set(map->modifiermap[i]);
    XFreeModifiermap(map);
  }
  x11::ErrorTrap trap(d);
  for (unsigned int kc = 8; kc < 256; ++kc) {
    if (!stuck.test(kc)) continue;
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    if (modifiers.test(kc)) continue;
    XKeyboardControl control{};
    control.key = static_cast<int>(kc);
    control.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
  }
  trap.sync();
}

// The rows of the modifier map (Shift, Lock, Control, Mod1 to Mod5) as
// Dorv's modifiers; Lock, NumLock's Mod2 and the others count as none.
Modifiers modifierOfRow(int row) {
  switch (row) {
    case ShiftMapIndex:
      return Modifier::Shift;
    case ControlMapIndex:
      return Modifier::Control;
    case Mod1MapIndex:
      return Modifier::Alt;
    case Mod4MapIndex:
      return Modifier::Super;
    default:
      return 0;
  }
}

bool isDown(const char keys[32], unsigned int kc) { return kc < 256 && ((keys[kc / 8] >> (kc % 8)) & 1); }

// What typing needs to know of the keymap: see keymapRead().
struct KeymapRead {
  bool ok = false;
  std::vector<unsigned int> spare;
  std::map<unsigned long, unsigned int> direct;
  std::map<unsigned int, std::vector<unsigned long>> boundNow;
};

KeymapRead readKeymap(::Display* d, const std::vector<unsigned int>& ours) {
  KeymapRead out;
  if (!d) return out;
  int minKc = 0, maxKc = 0, perKc = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(minKc), maxKc - minKc + 1, &perKc);
  if (!map) return out;
  std::set<unsigned int> modifierKeys;
  if (XModifierKeymap* mm = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * mm->max_keypermod; ++i) {
      if (mm->modifiermap[i]) modifierKeys.insert(mm->modifiermap[i]);
    }
    XFreeModifiermap(mm);
  }
  const std::set<unsigned int> pool(ours.begin(), ours.end());
  for (int kc = minKc; kc <= maxKc; ++kc) {
    const auto k = static_cast<unsigned int>(kc);
    const KeySym* syms = map + static_cast<ptrdiff_t>(kc - minKc) * perKc;
    if (pool.count(k)) out.boundNow[k].assign(syms, syms + perKc);
    const bool empty = std::all_of(syms, syms + perKc, [](KeySym s) { return s == NoSymbol; });
    if (empty && !modifierKeys.count(k)) {
      out.spare.push_back(k);
    } else if (syms[0] != NoSymbol && !pool.count(k)) {
      out.direct.emplace(syms[0], k);
    }
  }
  XFree(map);
  out.ok = true;
  return out;
}

// Binds each keycode to its keysym (0: no keysym at all) in one request:
// every client rebuilds its whole keymap once per change the server
// announces, a Qt client taking milliseconds each time, so a change per
// keycode held every client's event loop up for a good part of a second.
// The keys between the first and the last keycode are sent back as they
// are.
bool setBindings(::Display* d, const std::vector<std::pair<unsigned int, KeySym>>& bindings) {
  if (bindings.empty()) return true;
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return false;
  XkbMapChangesRec changes{};
  unsigned int lo = 255, hi = 0;
  bool ok = true;
  for (const auto& [kc, ks] : bindings) {
    if (kc < xkb->min_key_code || kc > xkb->max_key_code) {
      ok = false;
      continue;
    }
    int oneLevel = XkbOneLevelIndex;
    if (XkbChangeTypesOfKey(xkb, static_cast<int>(kc), ks ? 1 : 0, XkbGroup1Mask, &oneLevel, &changes) != Success) {
      ok = false;
      continue;
    }
    if (ks) XkbKeySymsPtr(xkb, kc)[0] = ks;
    lo = std::min(lo, kc);
    hi = std::max(hi, kc);
  }
  if (lo <= hi) {
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = static_cast<unsigned char>(lo);
    changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
    ok = XkbChangeMap(d, xkb, &changes) && ok;
  }
  XkbFreeKeyboard(xkb, 0, True);
  return ok;
}

void drainConnection(::Display* d) {
  // Only mapping changes arrive; Xlib's key tables must follow them.
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
  }
}

// Text without the line breaks and tabs a one-line field drops.
QString comparable(const QString& text) {
  QString out = text;
  out.remove(u'\n').remove(u'\r').remove(u'\t');
  return out;
}

}  // namespace

// The typing thread: runs jobs in order on its own connection.
class X11KeySynth::Worker {
 public:
  using Job = std::function<void(::Display*)>;
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(Job job) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "dorv-keys");
    std::shared_ptr<x11::Display> display = x11::openDisplay();
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, everything posted has run
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(display.get());
      if (display) drainConnection(display.get());
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

struct X11KeySynth::Keymap : KeymapRead {};

struct X11KeySynth::Typing {
  std::vector<KeySym> keysyms;  // one per key to type
  std::vector<QString> texts;   // the text each key types
  size_t next = 0;              // the first not yet sent
  bool anySent = false;
  FieldReader readField;  // empty once the field cannot be trusted to show the keys
  double readingSince = 0;
  std::function<void(TypeOutcome)> done;
};

X11KeySynth::X11KeySynth(Scheduler& scheduler) : scheduler_(scheduler), worker_(std::make_unique<Worker>()) {
  display();
}

X11KeySynth::~X11KeySynth() {
  // A keycode left bound would type that character for good, and a key left
  // without its repeat would not repeat for the user either. A key still
  // held (the application quit between a Ctrl+V's down and its up) would
  // stay down in the server after this connection closes: a Ctrl stuck for
  // the user's typing.
  scheduler_.cancel(unbindTimer_);
  if (!pool_.bound().empty()) unbindNow();
  worker_.reset();
  if (display_ && (!repeatOff_.empty() || !held_.empty())) {
    for (auto kc = held_.rbegin(); kc != held_.rend(); ++kc) XTestFakeKeyEvent(display_.get(), *kc, False, CurrentTime);
    for (unsigned int kc : repeatOff_) setKeyRepeat(kc, true);
    XSync(display_.get(), False);
  }
  if (display_) forgetPressedAgain();
}

x11::Display* X11KeySynth::display() {
  if (!opened_) {
    opened_ = true;
    display_ = x11::openDisplay();
    if (display_) letGoOfKeysOnlyXTestHolds(display_.get());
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

Modifiers X11KeySynth::heldModifiers() {
  ::Display* d = display();
  if (!d) return 0;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  Modifiers out = 0;
  if (XModifierKeymap* mm = XGetModifierMapping(d)) {
    for (int row = 0; row < 8; ++row) {
      for (int i = 0; i < mm->max_keypermod; ++i) {
        const unsigned int kc = mm->modifiermap[row * mm->max_keypermod + i];
        if (kc && isDown(keys, kc)) out |= modifierOfRow(row);
      }
    }
    XFreeModifiermap(mm);
  }
  return out;
}

std::optional<QString> X11KeySynth::keymapRoundTrip(const QString& text) {
  ::Display* d = display();
  // Never a key that typing has bound, or is about to.
  if (!d || typing_) return std::nullopt;
  const KeymapRead keymap = readKeymap(d, pool_.bound());
  if (!keymap.ok || keymap.spare.empty()) return std::nullopt;
  const auto kc = static_cast<::KeyCode>(keymap.spare.front());
  int perKc = 0;
  KeySym* was = XGetKeyboardMapping(d, kc, 1, &perKc);
  if (!was) return std::nullopt;
  const std::vector<KeySym> original(was, was + perKc);
  XFree(was);

  QString back;
  {
    x11::ErrorTrap trap(d);
    for (const uint c : text.toUcs4()) {
      // The same keysym at both levels: a letter alone would be read back
      // as its lower case at the first.
      const KeySym ks = x11::typingKeysym(c);
      KeySym both[2] = {ks, ks};
      XChangeKeyboardMapping(d, kc, 2, both, 1);
      int per = 0;
      KeySym* read = XGetKeyboardMapping(d, kc, 1, &per);
      if (read && per > 0) {
        if (const std::optional<char32_t> got = x11::codePointOfKeysym(read[0])) back += QString::fromUcs4(&*got, 1);
      }
      if (read) XFree(read);
    }
    std::vector<KeySym> restore = original;
    XChangeKeyboardMapping(d, kc, perKc, restore.data(), 1);
    trap.sync();
  }
  drainEvents();
  return back;
}

void X11KeySynth::letGoOfModifiers(Modifiers keep) {
  ::Display* d = display();
  if (!d) return;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XModifierKeymap* mm = XGetModifierMapping(d);
  if (!mm) return;
  for (int row = 0; row < 8; ++row) {
    if (row == LockMapIndex || (modifierOfRow(row) & keep)) continue;
    for (int i = 0; i < mm->max_keypermod; ++i) {
      const unsigned int kc = mm->modifiermap[row * mm->max_keypermod + i];
      if (!kc || !isDown(keys, kc) || std::count(held_.begin(), held_.end(), kc) ||
          std::count(letGo_.begin(), letGo_.end(), kc))
        continue;
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      letGo_.push_back(kc);
    }
  }
  XFreeModifiermap(mm);
}

void X11KeySynth::pressModifiersAgain() {
  ::Display* d = display();
  if (!d || letGo_.empty()) return;
  // Only what the user's keyboard still holds: a key the user let go of in
  // the meantime, pressed again here, would stay down.
  const std::optional<KeyHolders> holders = keyHolders(d);
  x11::ErrorTrap trap(d);
  for (unsigned int kc : letGo_) {
    if (holders && kc < 256 && holders->user.test(kc)) {
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      pressedAgain_.insert(kc);
    }
  }
  letGo_.clear();
  trap.sync();
}

void X11KeySynth::forgetPressedAgain() {
  ::Display* d = display();
  if (!d || pressedAgain_.empty()) return;
  // The XTEST device still counts a key pressed again as down after the
  // user let go of it; its own next press of that key would be dropped.
  const std::optional<KeyHolders> holders = keyHolders(d);
  if (!holders) return;
  x11::ErrorTrap trap(d);
  for (auto it = pressedAgain_.begin(); it != pressedAgain_.end();) {
    if (*it < 256 && holders->user.test(*it)) {
      ++it;
      continue;
    }
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
    it = pressedAgain_.erase(it);
  }
  trap.sync();
}

bool X11KeySynth::postKey(KeyCode key, bool down, Modifiers modifiers) {
  if (!canPost()) return false;
  ::Display* d = display();
  const unsigned int kc = keycodeOf(key);
  if (!kc) return false;
  if (down) forgetPressedAgain();
  bool ok = true;
  {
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
      letGoOfModifiers(modifiers);
      // A modifier the user holds already is used as it is: pressed and let
      // go here, it would be up in the server while the user still holds it.
      // A modifier key holds its own modifier: pressing the left one beside
      // it would stay down after the key's release.
      const Modifiers already = heldModifiers() | modifierOf(key);
      for (const ModifierKey& m : kModifierKeys) {
        if (!(modifiers & m.mask) || (already & m.mask)) continue;
        const unsigned int mk = XKeysymToKeycode(d, m.keysym);
        XTestFakeKeyEvent(d, mk, True, CurrentTime);
        held_.push_back(mk);
      }
      XTestFakeKeyEvent(d, kc, True, CurrentTime);
      held_.push_back(kc);
    } else {
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      std::erase(held_, kc);
      for (auto m = std::rbegin(kModifierKeys); m != std::rend(kModifierKeys); ++m) {
        if (!(modifiers & m->mask)) continue;
        const unsigned int mk = XKeysymToKeycode(d, m->keysym);
        if (std::find(held_.begin(), held_.end(), mk) == held_.end()) continue;
        XTestFakeKeyEvent(d, mk, False, CurrentTime);
        std::erase(held_, mk);
      }
      if (repeatOff_.erase(kc)) setKeyRepeat(kc, true);
    }
    ok = !trap.sync();
  }
  if (!down && held_.empty() && !typing_) pressModifiersAgain();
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

bool X11KeySynth::keyboardGrabbedElsewhere() {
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

void X11KeySynth::typeText(const QString& text, FieldReader readField, std::function<void(TypeOutcome)> done) {
  if (typing_ || !canPost()) {
    done(TypeOutcome::notStarted);
    return;
  }
  scheduler_.cancel(unbindTimer_);
  unbindTimer_ = 0;
  auto t = std::make_unique<Typing>();
  for (const auto& [keysym, typed] : keysymsOf(text)) {
    t->keysyms.push_back(keysym);
    t->texts.push_back(typed);
  }
  t->readField = std::move(readField);
  t->done = std::move(done);
  typing_ = std::move(t);
  forgetPressedAgain();
  letGoOfModifiers(0);
  XSync(display(), False);  // let go before the typing connection's keys come
  worker_->post([this, ours = pool_.bound()](::Display* d) {
    Keymap keymap{readKeymap(d, ours)};
    QMetaObject::invokeMethod(
        this, [this, keymap] { keymapRead(keymap); }, Qt::QueuedConnection);
  });
}

void X11KeySynth::keymapRead(const Keymap& keymap) {
  if (!typing_) return;
  if (!keymap.ok) return finishTyping(TypeOutcome::notStarted);
  pool_.reset(keymap.spare, keymap.direct, keymap.boundNow);
  nextSegment();
}

void X11KeySynth::nextSegment() {
  Typing& t = *typing_;
  if (t.next == t.keysyms.size()) return waitUntilRead(true);
  x11::KeyPool::Segment segment = pool_.plan(t.keysyms, t.next, pace.maxKeysPerBatch);
  if (segment.keys.empty()) {
    // Every spare keycode carries a key the target may not have read yet.
    if (pool_.inFlight()) return waitUntilRead(false);
    // The next character needs a spare keycode and this keymap has none.
    return finishTyping(t.anySent ? TypeOutcome::partial : TypeOutcome::notStarted);
  }
  worker_->post([this, segment](::Display* d) {
    bool ok = false;
    if (d) {
      x11::ErrorTrap trap(d);
      // Bound and typed in one go: every client reads the keys after the
      // news of the new bindings.
      ok = setBindings(d, segment.bind);
      if (ok) {
        for (unsigned int kc : segment.keys) {
          XTestFakeKeyEvent(d, kc, True, CurrentTime);
          XTestFakeKeyEvent(d, kc, False, CurrentTime);
        }
      }
      ok = !trap.sync() && ok;
    }
    QMetaObject::invokeMethod(
        this, [this, ok, segment] { segmentSent(ok, segment); }, Qt::QueuedConnection);
  });
}

void X11KeySynth::segmentSent(bool ok, const x11::KeyPool::Segment& segment) {
  if (!typing_) return;
  Typing& t = *typing_;
  if (!ok) return finishTyping(t.anySent ? TypeOutcome::partial : TypeOutcome::notStarted);
  t.anySent = true;
  t.next = segment.end;
  pool_.sent(segment);
  lastSent_ = scheduler_.now();
  keysInFlight_ += segment.keys.size();
  nextSegment();
}

void X11KeySynth::waitUntilRead(bool last) {
  // After the last keys nothing waits for the target: their bindings stay
  // until the typing has been idle long enough (scheduleUnbind).
  if (last) return finishTyping(TypeOutcome::typed);
  if (!pool_.inFlight()) return allRead(last);
  Typing& t = *typing_;
  if (!t.readField) return waitUnseen(last);
  t.readingSince = scheduler_.now();
  readField();
}

void X11KeySynth::readField() {
  Typing& t = *typing_;
  QString sent;
  for (size_t i = 0; i < t.next; ++i) sent += t.texts[i];
  const std::optional<QString> value = t.readField();
  const bool last = t.next == t.keysyms.size();
  if (value && containsText(comparable(*value), comparable(sent))) return allRead(last);
  // A field that cannot be read, or does not show what was typed (it cuts
  // the text, or changes it), tells nothing: the wait falls back to time.
  if (!value || scheduler_.now() - t.readingSince >= pace.readBound) {
    t.readField = nullptr;
    return waitUnseen(last);
  }
  scheduler_.after(pace.readEvery, this, [this] {
    if (typing_) readField();
  });
}

double X11KeySynth::unseenUntil() const {
  return lastSent_ + pace.unseenBase + pace.unseenPerKey * static_cast<double>(keysInFlight_);
}

void X11KeySynth::waitUnseen(bool last) {
  scheduler_.after(std::max(0.0, unseenUntil() - scheduler_.now()), this, [this, last] {
    if (typing_) allRead(last);
  });
}

void X11KeySynth::allRead(bool last) {
  pool_.consumed();
  keysInFlight_ = 0;
  if (last) return finishTyping(TypeOutcome::typed);
  nextSegment();
}

void X11KeySynth::finishTyping(TypeOutcome outcome) {
  pressModifiersAgain();
  std::function<void(TypeOutcome)> done = std::move(typing_->done);
  typing_.reset();
  scheduleUnbind();
  done(outcome);
}

void X11KeySynth::scheduleUnbind() {
  if (pool_.bound().empty()) return;
  double delay = pace.idleUnbind;
  if (pool_.inFlight()) delay = std::max(delay, unseenUntil() - scheduler_.now());
  unbindTimer_ = scheduler_.after(delay, this, [this] {
    unbindTimer_ = 0;
    if (!typing_) unbindNow();
  });
}

void X11KeySynth::unbindNow() {
  const std::vector<unsigned int> bound = pool_.bound();
  pool_.unbound();
  pool_.consumed();
  keysInFlight_ = 0;
  worker_->post([bound](::Display* d) {
    if (!d) return;
    x11::ErrorTrap trap(d);
    std::vector<std::pair<unsigned int, KeySym>> none;
    for (unsigned int kc : bound) none.emplace_back(kc, NoSymbol);
    setBindings(d, none);
    trap.sync();
  });
}

void X11KeySynth::drainEvents() {
  if (display_) drainConnection(display_.get());
}

}  // namespace dorv::platform
