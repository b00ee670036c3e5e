/*
 * Implements the in-memory desktop that shell code runs against in tests. Calls check the refusal
 * switches, then update public state and records a test can read; callbacks run inside the call
 * unless media answers are being held. `FakeDesktop` ties the pieces together: it fills the slots
 * of a `Desktop`, keeps typed pointers to the fakes, and joins key synthesis to the clipboard so
 * that a posted Ctrl+V reads the clipboard as an application would.
 */
#include "platform/fake/Fakes.h"

#include <QKeyEvent>

#include <algorithm>

namespace dorv::platform {

// --- global hot keys ---

HotkeyStatus FakeGlobalHotkeys::registerHotkey(HotkeyId id, uint32_t keyCode, Modifiers modifiers) {
  if (noDisplay) return HotkeyStatus::NoDisplay;
  if (missingKeyCodes.count(keyCode)) return HotkeyStatus::NoKeyCode;
  const Combo combo{keyCode, modifiers};
  if (takenByOthers.count(combo)) return HotkeyStatus::Taken;
  // The same id may register its own combination again; a second id asking for it gets Taken.
  const bool ours = std::any_of(registered_.begin(), registered_.end(),
                                [&](const auto& r) { return r.second == combo && !(r.first == id); });
  if (ours) return HotkeyStatus::Taken;
  // Reached only when the new combination is free, so a refused change leaves the id with its old
  // one.
  unregisterHotkey(id);
  registered_.emplace_back(id, combo);
  return HotkeyStatus::Ok;
}

void FakeGlobalHotkeys::unregisterHotkey(HotkeyId id) {
  std::erase_if(registered_, [&](const auto& r) { return r.first == id; });
}

int FakeGlobalHotkeys::addHandler(Handler handler) {
  handlers_.emplace_back(nextToken_, std::move(handler));
  return nextToken_++;
}

void FakeGlobalHotkeys::removeHandler(int token) {
  std::erase_if(handlers_, [&](const auto& h) { return h.first == token; });
}

bool FakeGlobalHotkeys::press(uint32_t keyCode, Modifiers modifiers) { return deliver(keyCode, modifiers, true); }

bool FakeGlobalHotkeys::release(uint32_t keyCode, Modifiers modifiers) { return deliver(keyCode, modifiers, false); }

bool FakeGlobalHotkeys::isRegistered(uint32_t keyCode, Modifiers modifiers) const {
  const Combo combo{keyCode, modifiers};
  return std::any_of(registered_.begin(), registered_.end(), [&](const auto& r) { return r.second == combo; });
}

bool FakeGlobalHotkeys::deliver(uint32_t keyCode, Modifiers modifiers, bool pressed) {
  const Combo combo{keyCode, modifiers};
  auto it = std::find_if(registered_.begin(), registered_.end(), [&](const auto& r) { return r.second == combo; });
  if (it == registered_.end()) return false;
  // Copied, since a handler may change the registrations and invalidate `it`.
  const HotkeyId id = it->first;
  // The handler installed last is asked first, as on a shared event target.
  const auto handlers = handlers_;
  // Walks a copy, so handlers may add or remove handlers. One removed during this delivery is
  // still asked if its turn comes. The result is true even when no handler takes the key, because
  // the combination is registered.
  for (auto h = handlers.rbegin(); h != handlers.rend(); ++h) {
    if (h->second(id, pressed)) return true;
  }
  return true;
}

// --- keyboard taps ---

class FakeKeyboard::Tap final : public KeyWatch {
 public:
  // The board keeps a plain pointer that the destructor removes, so the board must outlive its
  // taps.
  explicit Tap(FakeKeyboard& board) : board_(board) { board_.taps_.push_back(this); }
  ~Tap() override { std::erase(board_.taps_, this); }

  std::optional<QString> start(Sink sink) override {
    // Stops first, so a refused restart leaves the tap stopped rather than running with its old
    // sink.
    stop();
    if (board_.refuseWith) return board_.refuseWith;
    sink_ = std::move(sink);
    return std::nullopt;
  }
  void stop() override { sink_ = nullptr; }
  bool running() const override { return static_cast<bool>(sink_); }
  bool seesKey(KeyCode key) const override { return !board_.unseenKeys.count(key); }
  std::optional<bool> keyIsDown(KeyCode key) const override {
    // A stopped tap cannot tell, which differs from telling that the key is up.
    if (!running()) return std::nullopt;
    return board_.held.count(key) > 0;
  }
  void deliver(const KeyEvent& e) const {
    if (sink_) sink_(e);
  }

 private:
  FakeKeyboard& board_;
  Sink sink_;
};

std::unique_ptr<KeyWatch> FakeKeyboard::newTap() { return std::make_unique<Tap>(*this); }

void FakeKeyboard::inject(const KeyEvent& e) {
  bool down = e.kind == KeyEvent::Press;
  // A modifier event carries no press or release, so the state comes from the modifiers held after
  // it: Shift's key with the Shift bit set is down, without it up.
  if (e.kind == KeyEvent::ModifiersChanged) down = (e.modifiers & modifierOf(e.keyCode)) != 0;
  if (down) {
    held.insert(e.keyCode);
  } else {
    held.erase(e.keyCode);
  }
  // A sink may create or destroy taps. The copy keeps the loop valid, and the lookup below skips
  // taps that have gone; taps made during the delivery miss this event. `held` is already updated,
  // so a sink asking `keyIsDown()` sees the new state.
  const auto taps = taps_;
  for (Tap* t : taps) {
    if (std::find(taps_.begin(), taps_.end(), t) != taps_.end()) t->deliver(e);
  }
}

int FakeKeyboard::runningTaps() const {
  return static_cast<int>(std::count_if(taps_.begin(), taps_.end(), [](Tap* t) { return t->running(); }));
}

// --- synthesised keys ---

bool FakeKeySynth::postKeyTo(qint64 pid, KeyCode key, bool down, Modifiers modifiers) {
  // `canPost()` looks at `posting` alone, so `dropKeys` gives a desktop that promises to post and
  // then fails on the key.
  if (!posting || dropKeys) return false;
  posted.push_back({key, down, modifiers, pid});
  // Passes a copy, because the callback may post more keys and make the vector move its elements.
  if (onPosted) onPosted(Posted(posted.back()));
  // Pastes on the press only, so a full press and release of Ctrl+V adds the text once.
  const bool paste = key == KeyCode::V && down && (modifiers & Modifier::Control);
  if (paste && pasteSource) {
    if (std::optional<QString> t = pasteSource()) field += *t;
  }
  return true;
}

void FakeKeySynth::typeText(const QString& text, FieldReader readField, std::function<void(TypeOutcome)> done) {
  reader = std::move(readField);
  if (!posting) {
    done(TypeOutcome::notStarted);
    return;
  }
  typed.push_back(text);
  // With a limit of 3, "hello" puts "hel" in the field and reports partial; with a limit of 5 it
  // is typed whole. `typed` holds the full text either way.
  if (typeLimit && *typeLimit < text.size()) {
    field += text.left(*typeLimit);
    done(*typeLimit > 0 ? TypeOutcome::partial : TypeOutcome::notStarted);
    return;
  }
  field += text;
  done(TypeOutcome::typed);
}

// --- clipboard ---

ClipboardSnapshot FakeClipboard::snapshot() {
  ClipboardSnapshot s = content;
  // Marks the returned copy only; the stored content stays as it is.
  s.incomplete = incompleteSnapshots;
  return s;
}

bool FakeClipboard::restore(const ClipboardSnapshot& s) {
  if (refuseWrites) return false;
  restored.push_back(s);
  content = s;
  // The record in `restored` keeps the flag as passed in, while the live content starts without
  // it.
  content.incomplete = false;
  fetched_ = nullptr;
  ++changes_;
  // Restoring an empty snapshot leaves the clipboard without an owner, yet still counts as a
  // change.
  owned_ = !s.empty();
  return true;
}

void FakeClipboard::setText(const QString& text, std::function<void(ClipboardReader)> fetched,
                            std::function<void(bool)> done) {
  if (refuseWrites) return done(false);
  content = ClipboardSnapshot{{{QStringLiteral("text/plain"), text.toUtf8()}}};
  fetched_ = std::move(fetched);
  // The count, the owner and the content are settled before `done(true)`, so the callback sees the
  // finished write.
  ++changes_;
  owned_ = true;
  done(true);
}

std::optional<QString> FakeClipboard::text() {
  for (const auto& [mime, data] : content.formats) {
    if (mime == QLatin1String("text/plain")) return QString::fromUtf8(data);
  }
  return std::nullopt;
}

std::optional<QString> FakeClipboard::fetchByTarget(ClipboardReader reader) {
  // The callback is kept after a fetch, so it runs for each reader until a restore or another
  // write replaces it.
  if (owned_ && fetched_) fetched_(reader);
  return text();
}

void FakeClipboard::writeByOther(const QString& t) {
  content = ClipboardSnapshot{{{QStringLiteral("text/plain"), t.toUtf8()}}};
  fetched_ = nullptr;
  ++changes_;
  owned_ = false;
}

// --- accessibility ---

std::optional<QString> FakeAccessibleElement::selectedText() {
  if (!valueText || !selection) return std::nullopt;
  return valueText->mid(selection->start, selection->length);
}

bool FakeAccessibleElement::setSelectedText(const QString& text) {
  if (refuseEdits || !valueText || !selection) return false;
  valueText->replace(selection->start, selection->length, text);
  // Leaves an empty selection behind the new text: replacing 3 characters at 2 in "abcdef" with
  // "XY" gives "abXYf" and a caret at 4.
  selection = TextRange{selection->start + static_cast<int>(text.size()), 0};
  return true;
}

FocusLookup FakeAccessibility::focusedElement() {
  // A set error code wins over a disabled bus. A null element with code 0 means that nothing has
  // the focus.
  if (lookupError != 0) return {nullptr, lookupError};
  if (!busEnabled) return {nullptr, 1};
  return {focused, 0};
}

// --- grants ---

bool FakeAccessChecks::openSettingsPane(Permission p) {
  panesOpened.push_back(p);
  return false;
}

bool FakeAccessChecks::resetGrants() {
  ++resets;
  return false;
}

// --- media players ---

void FakeMediaPlayers::answer(QObject* context, std::function<void()> give) {
  // The context matters only for held answers; an immediate one is given while the caller is still
  // in its call.
  if (holding) {
    held_.emplace_back(context, std::move(give));
    return;
  }
  give();
}

int FakeMediaPlayers::answerHeld() {
  int n = 0;
  while (!held_.empty()) {
    // Taken out of the queue before it runs, since the answer may make another call that adds to
    // the queue. The loop then gives that one too.
    auto [context, give] = std::move(held_.front());
    held_.pop_front();
    // Answers whose context has been destroyed are dropped and not counted.
    if (!context) continue;
    ++n;
    give();
  }
  return n;
}

void FakeMediaPlayers::players(QObject* context, std::function<void(const QStringList&)> done) {
  QStringList out;
  for (const auto& [name, status] : statusByPlayer) out.push_back(name);
  answer(context, [done = std::move(done), out] { done(out); });
}

void FakeMediaPlayers::playbackStatus(const QString& player, QObject* context, Answer done) {
  log.push_back(QStringLiteral("status ") + player);
  auto it = statusByPlayer.find(player);
  PlayerReply reply{};
  // An unknown player looks the same as a silent one: no reply, with `unanswered` set.
  if (unresponsive.count(player) || it == statusByPlayer.end()) {
    reply = {{}, QStringLiteral("org.freedesktop.DBus.Error.NoReply: ") + player, true};
  } else {
    reply = {it->second, std::nullopt};
  }
  // The reply is fixed at the time of the call, so a held answer can report a status that has
  // changed since.
  answer(context, [done = std::move(done), reply] { done(reply); });
}

PlayerReply FakeMediaPlayers::control(const QString& player, const QString& verb, const QString& status) {
  // Logged before the checks, so failed attempts show up as well.
  log.push_back(verb + QLatin1Char(' ') + player);
  if (unresponsive.count(player) || !statusByPlayer.count(player))
    return {{}, QStringLiteral("org.freedesktop.DBus.Error.NoReply: ") + player, true};
  // A refusal is an answer: it has an error but leaves `unanswered` false, and the status does not
  // change.
  if (refusing.count(player)) return {{}, QStringLiteral("org.freedesktop.DBus.Error.Failed: ") + verb + " refused"};
  statusByPlayer[player] = status;
  // The status has changed by now although the caller is told there was no reply, so an unanswered
  // pause may still have worked.
  if (late.count(player)) return {{}, QStringLiteral("org.freedesktop.DBus.Error.NoReply: ") + player, true};
  return {};
}

void FakeMediaPlayers::pause(const QString& player, QObject* context, Answer done) {
  // The player changes here, even while answers are held; only the news of it waits.
  const PlayerReply reply = control(player, QStringLiteral("pause"), QStringLiteral("Paused"));
  answer(context, [done = std::move(done), reply] { done(reply); });
}

void FakeMediaPlayers::play(const QString& player, QObject* context, Answer done) {
  const PlayerReply reply = control(player, QStringLiteral("play"), QStringLiteral("Playing"));
  answer(context, [done = std::move(done), reply] { done(reply); });
}

// --- the rest ---

std::optional<QString> FakeAutostartEntry::setEnabled(bool on) {
  // A failure leaves `enabled` as it was.
  if (failWith) return failWith;
  enabled = on;
  return std::nullopt;
}

int FakeAlerts::run(const Alert& alert) {
  shown.push_back(alert);
  if (answers.empty()) return 0;
  const int a = answers.front();
  answers.pop_front();
  return a;
}

bool FakeTrayIcon::setIcon(const QString& name, const QString& d) {
  // An unknown name keeps both the old icon and its description.
  if (unknownIcons.count(name)) return false;
  icon = name;
  description = d;
  return true;
}

bool FakeWorkspace::openUrl(const QUrl& url) {
  if (refuseUrls) return false;
  opened.push_back(url);
  return true;
}

std::optional<QString> FakeWorkspace::launchDetached(const QString& program, const QStringList& args) {
  // Runs before the error check, so it is called for launches that fail too.
  if (onLaunch) onLaunch();
  if (launchError) return launchError;
  launched.emplace_back(program, args);
  return std::nullopt;
}

// --- the bundle ---

namespace {

// The slot owns the fake through its base type; the returned pointer gives the test the fake's own
// members and is valid as long as the slot keeps it.
template <class Fake, class Base>
Fake* install(std::unique_ptr<Base>& slot) {
  auto owned = std::make_unique<Fake>();
  Fake* raw = owned.get();
  slot = std::move(owned);
  return raw;
}

}  // namespace

std::optional<KeyEvent> fakeKeyEventOf(const QKeyEvent& e) {
  // Key numbers have 16 bits and the top value is reserved for a key without one, so the cast
  // below cannot cut anything off.
  if (e.nativeScanCode() > 0xFFFF || e.nativeScanCode() == kNoKeyNumber) return std::nullopt;
  KeyEvent out;
  out.keyCode = KeyCode(static_cast<uint16_t>(e.nativeScanCode()));
  out.modifiers = static_cast<Modifiers>(e.nativeModifiers());
  out.autorepeat = e.isAutoRepeat();
  // For a modifier key the event type is ignored; whether it went down shows in the modifiers.
  if (modifierOf(out.keyCode)) {
    out.kind = KeyEvent::ModifiersChanged;
  } else {
    out.kind = e.type() == QEvent::KeyPress ? KeyEvent::Press : KeyEvent::Release;
  }
  return out;
}

// Relies on `desktop` being declared before the pointers, so its slots exist when these
// initialisers fill them.
FakeDesktop::FakeDesktop()
    : scheduler(install<FakeScheduler>(desktop.scheduler)),
      workspace(install<FakeWorkspace>(desktop.workspace)),
      hotkeys(install<FakeGlobalHotkeys>(desktop.hotkeys)),
      keySynth(install<FakeKeySynth>(desktop.keySynth)),
      clipboard(install<FakeClipboard>(desktop.clipboard)),
      accessibility(install<FakeAccessibility>(desktop.accessibility)),
      accessChecks(install<FakeAccessChecks>(desktop.accessChecks)),
      mediaPlayers(install<FakeMediaPlayers>(desktop.mediaPlayers)),
      autostart(install<FakeAutostartEntry>(desktop.autostart)),
      sessionEvents(install<FakeSessionEvents>(desktop.sessionEvents)),
      alerts(install<FakeAlerts>(desktop.alerts)),
      panels(install<FakePanels>(desktop.panels)) {
  // Captures `this`, which would point to the wrong object after a copy; the struct therefore
  // cannot be copied. `keyboard` is declared before `desktop` and so is destroyed after it.
  desktop.newKeyWatch = [this] { return keyboard.newTap(); };
  desktop.keyEventOf = fakeKeyEventOf;
  desktop.newTrayIcon = [this] {
    auto item = std::make_unique<FakeTrayIcon>();
    // Plain pointers for the test to look at; the caller owns the icon, so an entry is valid only
    // while that caller keeps it.
    trayIcons.push_back(item.get());
    return item;
  };
  // Reads as the focused application, so a synthetic paste also runs the fetch callback given to
  // `setText()`.
  keySynth->pasteSource = [c = clipboard] { return c->fetchByTarget(); };
}

}  // namespace dorv::platform
