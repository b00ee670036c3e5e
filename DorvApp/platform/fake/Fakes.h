// Fakes of the desktop facilities for unit tests without a display: each
// keeps its state in memory, records what the shell did, and has switches
// to make the facility refuse or fail the way a real desktop can.
#pragma once

#include <QMenu>
#include <QPointer>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "platform/AccessChecks.h"
#include "platform/Accessibility.h"
#include "platform/Alerts.h"
#include "platform/AutostartEntry.h"
#include "platform/Clipboard.h"
#include "platform/Desktop.h"
#include "platform/GlobalHotkeys.h"
#include "platform/KeySynth.h"
#include "platform/KeyWatch.h"
#include "platform/MediaPlayers.h"
#include "platform/Panels.h"
#include "platform/SessionEvents.h"
#include "platform/TrayIcon.h"
#include "platform/Workspace.h"
#include "platform/fake/FakeScheduler.h"

namespace dorv::platform {

class FakeGlobalHotkeys final : public GlobalHotkeys {
 public:
  struct Combo {
    uint32_t keyCode;
    Modifiers modifiers;
    auto operator<=>(const Combo&) const = default;
  };
  // Combinations another client holds (registering them gives Taken), key
  // codes this keymap lacks (NoKeyCode), and no display at all (NoDisplay).
  std::set<Combo> takenByOthers;
  std::set<uint32_t> missingKeyCodes;
  bool noDisplay = false;

  HotkeyStatus registerHotkey(HotkeyId id, uint32_t keyCode, Modifiers modifiers) override;
  void unregisterHotkey(HotkeyId id) override;
  int addHandler(Handler handler) override;
  void removeHandler(int token) override;

  // The user pressing or releasing a combination; true when it was ours.
  bool press(uint32_t keyCode, Modifiers modifiers);
  bool release(uint32_t keyCode, Modifiers modifiers);
  bool isRegistered(uint32_t keyCode, Modifiers modifiers) const;
  size_t registeredCount() const { return registered_.size(); }

 private:
  bool deliver(uint32_t keyCode, Modifiers modifiers, bool pressed);
  std::vector<std::pair<HotkeyId, Combo>> registered_;
  std::vector<std::pair<int, Handler>> handlers_;
  int nextToken_ = 1;
};

// Hands out taps that all see the events a test injects.
class FakeKeyboard {
 public:
  std::unique_ptr<KeyWatch> newTap();
  // Set: every start() fails with this text.
  std::optional<QString> refuseWith;
  // Keys the taps say they never see.
  std::set<KeyCode> unseenKeys;
  // Keys held down now, as the taps answer keyIsDown(); injected events
  // keep it up to date.
  std::set<KeyCode> held;
  // Delivers one event to every running tap.
  void inject(const KeyEvent& e);
  int runningTaps() const;

 private:
  class Tap;
  std::vector<Tap*> taps_;
};

class FakeKeySynth final : public KeySynth {
 public:
  bool posting = true;           // false: the desktop refuses synthetic input
  bool dropKeys = false;         // posting looks possible, but every key is refused
  bool keyboardGrabbed = false;  // another application holds the keyboard
  Modifiers held = 0;            // modifier keys the user holds down
  // Typing stops after this many characters (UTF-16 units) and reports
  // `partial` (or `notStarted` at 0); none types everything.
  std::optional<qsizetype> typeLimit;
  struct Posted {
    KeyCode key;
    bool down;
    Modifiers modifiers;
    qint64 pid;  // 0: to the focused application
    bool operator==(const Posted&) const = default;
  };
  std::vector<Posted> posted;
  // Runs for every key posted (a test hands it to the keyboard's taps, as
  // the X server does with XTest keys).
  std::function<void(const Posted&)> onPosted;
  std::vector<QString> typed;  // each typeText call's text
  FieldReader reader;          // the last typeText call's field reader
  QString field;               // the focused text field
  // What Ctrl+V pastes (the fake clipboard's text, read as a target would).
  std::function<std::optional<QString>()> pasteSource;

  bool canPost() override { return posting; }
  bool postKey(KeyCode key, bool down, Modifiers modifiers) override { return postKeyTo(0, key, down, modifiers); }
  bool postKeyTo(qint64 pid, KeyCode key, bool down, Modifiers modifiers) override;
  bool keyboardGrabbedElsewhere() override { return keyboardGrabbed; }
  void typeText(const QString& text, FieldReader readField, std::function<void(TypeOutcome)> done) override;
  Modifiers heldModifiers() override { return held; }
  // The keymap's round trip: none without spare keys (or posting), else
  // `keymapReadBack` when set, else the text itself.
  bool spareKeys = true;
  std::optional<QString> keymapReadBack;
  std::optional<QString> keymapRoundTrip(const QString& text) override {
    if (!posting || !spareKeys) return std::nullopt;
    return keymapReadBack.value_or(text);
  }
};

class FakeClipboard final : public Clipboard {
 public:
  bool refuseWrites = false;
  bool incompleteSnapshots = false;  // some format of the owner gives no data
  ClipboardSnapshot content;
  std::vector<ClipboardSnapshot> restored;  // every restore, in order

  ClipboardSnapshot snapshot() override;
  bool restore(const ClipboardSnapshot& s) override;
  void setText(const QString& text, std::function<void(ClipboardReader)> fetched,
               std::function<void(bool)> done) override;
  std::optional<QString> text() override;
  int64_t changeCount() override { return changes_; }
  bool ownsClipboard() override { return owned_; }

  // An application reads the clipboard (runs the fetch callback of Dorv's
  // text while Dorv owns it).
  std::optional<QString> fetchByTarget(ClipboardReader reader = ClipboardReader::focusedApp);
  // Another application writes the clipboard.
  void writeByOther(const QString& text);

 private:
  std::function<void(ClipboardReader)> fetched_;
  int64_t changes_ = 0;
  bool owned_ = false;
};

class FakeAccessibleElement final : public AccessibleElement {
 public:
  std::optional<QString> roleText = QStringLiteral("text");
  std::optional<QString> valueText;
  std::optional<TextRange> selection;
  std::optional<QRect> caretBounds;
  std::optional<QRect> frameRect;
  bool refuseEdits = false;
  qint64 processId = 0;
  ElementIdentity id{QStringLiteral(":1.1"), QStringLiteral("/org/a11y/atspi/accessible/1")};

  std::optional<QString> role() override { return roleText; }
  std::optional<QString> value() override { return valueText; }
  std::optional<QString> selectedText() override;
  std::optional<TextRange> selectedRange() override { return selection; }
  std::optional<QRect> boundsForRange(TextRange) override { return caretBounds; }
  std::optional<QRect> frame() override { return frameRect; }
  bool setSelectedText(const QString& text) override;
  qint64 pid() override { return processId; }
  ElementIdentity identity() override { return id; }
};

class FakeAccessibility final : public Accessibility {
 public:
  bool busEnabled = true;
  int lookupError = 0;  // non-zero: the focus lookup fails with this code
  std::shared_ptr<FakeAccessibleElement> focused;

  bool trusted() override { return busEnabled; }
  FocusLookup focusedElement() override;
};

class FakeAccessChecks final : public AccessChecks {
 public:
  std::map<Permission, PermissionStatus> statuses{{Permission::microphone, PermissionStatus::granted},
                                                  {Permission::accessibility, PermissionStatus::granted},
                                                  {Permission::inputMonitoring, PermissionStatus::granted}};
  int requests = 0;
  std::vector<Permission> panesOpened;
  int resets = 0;
  int asked = 0;  // status calls

  PermissionStatus status(Permission p) override {
    ++asked;
    return statuses[p];
  }
  void requestAll() override { ++requests; }
  bool openSettingsPane(Permission p) override;
  bool resetGrants() override;
};

class FakeMediaPlayers final : public MediaPlayers {
 public:
  std::map<QString, QString> statusByPlayer;  // bus name -> "Playing", ...
  std::set<QString> unresponsive;             // answers nothing at all
  std::set<QString> refusing;                 // tells its status but refuses pause and play
  std::set<QString> late;                     // pauses and plays, but answers after the caller gave up
  std::vector<QString> log;                   // every call: "status <name>", "pause <name>", "play <name>"
  // Players act on a call at once; their answers come inside the call, or
  // with `holding` only when `answerHeld` gives them (to a context still
  // there), as answers of a busy bus come later.
  bool holding = false;

  void players(QObject* context, std::function<void(const QStringList&)> done) override;
  void playbackStatus(const QString& player, QObject* context, Answer done) override;
  void pause(const QString& player, QObject* context, Answer done) override;
  void play(const QString& player, QObject* context, Answer done) override;

  // Gives the held answers in the order of the calls, including those of
  // calls made meanwhile; returns how many were given.
  int answerHeld();
  size_t held() const { return held_.size(); }

 private:
  PlayerReply control(const QString& player, const QString& verb, const QString& status);
  void answer(QObject* context, std::function<void()> give);

  std::deque<std::pair<QPointer<QObject>, std::function<void()>>> held_;
};

class FakeAutostartEntry final : public AutostartEntry {
 public:
  bool enabled = false;
  std::optional<QString> failWith;

  bool isEnabled() override { return enabled; }
  std::optional<QString> setEnabled(bool on) override;
};

class FakeSessionEvents final : public SessionEvents {
 public:
  void sleep() { call(onWillSleep); }
  void wake() { call(onDidWake); }
  void resign() { call(onSessionResigned); }
  void activate() { call(onSessionActivated); }

 private:
  static void call(const std::function<void()>& f) {
    if (f) f();
  }
};

class FakeAlerts final : public Alerts {
 public:
  std::deque<int> answers;  // button indexes, in order; 0 when none is left
  std::vector<Alert> shown;

  int run(const Alert& alert) override;
};

class FakeTrayIcon final : public TrayIcon {
 public:
  QString icon;
  QString description;
  QString title;
  QString toolTip;
  QMenu* menu = nullptr;
  bool shown = false;
  std::set<QString> unknownIcons;  // setIcon fails for these

  bool setIcon(const QString& name, const QString& d) override;
  void setTitle(const QString& t) override { title = t; }
  void setToolTip(const QString& t) override { toolTip = t; }
  void setMenu(QMenu* m) override { menu = m; }
  void show() override { shown = true; }
  bool visible() const override { return shown; }
};

class FakeWorkspace final : public Workspace {
 public:
  std::optional<FrontApp> front;
  std::optional<quint64> active;
  std::vector<quint64> activated;
  std::vector<ScreenInfo> screenList{{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875)}};
  QPoint mouse;
  std::vector<QUrl> opened;
  bool refuseUrls = false;
  std::vector<std::pair<QString, QStringList>> launched;
  std::optional<QString> launchError;
  // Runs inside every launch, to see the state the new process would meet.
  std::function<void()> onLaunch;

  std::optional<FrontApp> frontmostApplication() override { return front; }
  std::optional<quint64> activeWindow() override { return active; }
  bool activateWindow(quint64 window) override {
    activated.push_back(window);
    active = window;
    return true;
  }
  std::vector<ScreenInfo> screens() override { return screenList; }
  QPoint mouseLocation() override { return mouse; }
  bool openUrl(const QUrl& url) override;
  std::optional<QString> launchDetached(const QString& program, const QStringList& args) override;
};

class FakePanels final : public Panels {
 public:
  bool compositor = false;
  std::vector<QWidget*> prepared;
  std::vector<QWidget*> preparedCards;

  void prepare(QWidget* window) override { prepared.push_back(window); }
  void prepareCard(QWidget* window) override { preparedCards.push_back(window); }
  bool compositing() override { return compositor; }
};

// Key events made by a test name Dorv's key number as their native scan
// code (kNoKeyNumber: a key without one) and the modifiers held after the
// event as their native modifiers; a modifier key's event is a
// modifiers-changed one.
inline constexpr quint32 kNoKeyNumber = 0xFFFF;
std::optional<KeyEvent> fakeKeyEventOf(const QKeyEvent& event);

// A Desktop made of fakes, with typed access to each of them.
struct FakeDesktop {
  FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  FakeKeyboard keyboard;
  std::vector<FakeTrayIcon*> trayIcons;  // every one made, owned by the shell
  Desktop desktop;
  FakeScheduler* scheduler;
  FakeWorkspace* workspace;
  FakeGlobalHotkeys* hotkeys;
  FakeKeySynth* keySynth;
  FakeClipboard* clipboard;
  FakeAccessibility* accessibility;
  FakeAccessChecks* accessChecks;
  FakeMediaPlayers* mediaPlayers;
  FakeAutostartEntry* autostart;
  FakeSessionEvents* sessionEvents;
  FakeAlerts* alerts;
  FakePanels* panels;
};

}  // namespace dorv::platform
