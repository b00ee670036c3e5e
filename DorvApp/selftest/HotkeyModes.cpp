/*
 * Runs the hot key modes of the command line: each presses or registers keys, prints one verdict
 * line and ends the process with the matching status. The timed modes are chains of delayed
 * callbacks that capture this object, so it must outlive them, and starting such a mode returns
 * long before its verdict. The self-test and the tap modes use the dictation's own key. The
 * degrade and settings modes use a separate counting key owned here, and the slot mode registers
 * the profiles' keys.
 */
#include "selftest/HotkeyModes.h"

#include <unistd.h>

#include <QDir>
#include <QPointer>
#include <memory>

#include "AppDelegate.h"
#include "CoreEvent.h"
#include "Log.h"
#include "Permissions.h"
#include "Records.h"
#include "dictation/Hotkey.h"
#include "dictation/HotkeyText.h"
#include "dictation/ProfileHotkeys.h"
#include "selftest/SelfTestHarness.h"

namespace dorv {
namespace selftest {

// Two names a and b give ["a", "b"], an empty list gives []. Quotes inside a name are not escaped.
QString nameList(const QStringList& names) {
  QStringList quoted;
  for (const QString& n : names) quoted << QLatin1Char('"') + n + QLatin1Char('"');
  return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Passing means that the single key was refused with a reason while the combination registered.
// Every problem found is collected, so one line can name several.
DegradeVerdict degradeVerdict(const DegradeFindings& found) {
  QStringList problems;
  if (!found.singleKeyReason) problems << QStringLiteral("单键失败没给出原因");
  if (found.comboReason) problems << QStringLiteral("组合键也被拒：") + *found.comboReason;
  const QString missing = found.missing.value_or(QString());
  // An empty summary means that no grant is missing, which is fine too; a summary with text must
  // contain the expected words.
  if (!missing.isEmpty() && !missing.contains(QStringLiteral("缺少权限"))) {
    problems << QStringLiteral("权限提示不合规：") + missing;
  }
  const bool ok = problems.isEmpty();
  return {QStringLiteral("DEGRADETEST ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
              QStringLiteral(" 单键原因=") + found.singleKeyReason.value_or(QStringLiteral("（空）")) +
              QStringLiteral(" 组合键=可用 权限提示=") +
              (missing.isEmpty() ? QStringLiteral("（三项齐全）") : missing) + QStringLiteral(" 问题=") +
              (ok ? QStringLiteral("无") : problems.join(QStringLiteral("；"))),
          ok};
}

}  // namespace selftest

namespace {

using platform::KeyCode;

QString verdict(bool ok) { return ok ? QStringLiteral("OK") : QStringLiteral("FAIL"); }

// The first line of the diagnosis that names the engine; empty when none does.
QString engineLine(const QString& diagnosis) {
  // The prefix must start the line; a mention further along does not count.
  for (const QString& line : diagnosis.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.startsWith(QStringLiteral("引擎："))) return line;
  }
  return {};
}

const QString kDoubleTapSeed = QStringLiteral("双击取回测试文本-DT1");

}  // namespace

HotkeyModes::HotkeyModes(AppDelegate& app) : app_(app) {}

HotkeyModes::~HotkeyModes() = default;

// True means that the mode belongs here, not that it passed. The settings mode gives true even
// when the engine requirement turns it down and nothing is started.
bool HotkeyModes::run(const cli::PlannedMode& planned) {
  switch (planned.mode()) {
    case cli::Mode::doubleTapTest:
      runDoubleTapTest();
      return true;
    case cli::Mode::singleTapTest:
      runSingleTapTest();
      return true;
    case cli::Mode::degradeTest:
      runDegradeTest();
      return true;
    case cli::Mode::settingsLiveTest:
      if (app_.requireRealEngine(QStringLiteral("SETLIVE"))) runSettingsLiveTest();
      return true;
    case cli::Mode::slotTest:
      runSlotTest();
      return true;
    default:
      return false;
  }
}

// ---- The counting hot key ----

void HotkeyModes::countHotkeyEdge(bool down) {
  // Counted before the core is looked at, so the count also holds when there is no core to pass
  // the edge to.
  ++(down ? down_ : up_);
  Core* core = app_.core.get();
  if (!core || !core->handle()) return;
  if (down) {
    core->hotkeyDown();
  } else {
    core->hotkeyUp();
  }
}

std::optional<QString> HotkeyModes::registerCounting(const QString& spec) {
  // The key object and its handlers are made once and reused. A later spec is registered on the
  // same object, and settings mode checks that the earlier key has then stopped firing.
  if (!counting_) {
    platform::Desktop& desktop = app_.desktop();
    counting_ = std::make_unique<Hotkey>(*desktop.hotkeys, desktop.newKeyWatch);
    counting_->onDown = [this] { countHotkeyEdge(true); };
    counting_->onUp = [this] { countHotkeyEdge(false); };
  }
  const Hotkey::Outcome outcome = counting_->registerSpec(spec);
  if (outcome.ok) return std::nullopt;
  // A refusal without a message still gets a text, because callers take an empty optional for
  // success.
  const QString reason = outcome.message.value_or(QStringLiteral("热键注册失败"));
  stderrLog(QStringLiteral("热键注册失败（") + spec + QStringLiteral("）：") + reason);
  return reason;
}

// ---- --hotkey-selftest ----

void HotkeyModes::startHotkeySelfTest() {
  Dictation* dictation = app_.dictation.get();
  if (!dictation) return;
  // Always the right Alt, whatever is configured: the posted key is the
  // one registered, so another configured single key cannot make the test
  // count nothing.
  const KeyCode key = KeyCode::RightAlt;
  // Replaces the configured key; with the key counting only, its presses
  // never reach the core.
  dictation->registerHotkey(QStringLiteral("ALT_R"), false);
  stderrLog(QStringLiteral("热键自测：注册 ALT_R（右 Alt），keyCode=%1，0.8s 后合成按下，1.7s 后合成松开")
                .arg(platform::number(key)));
  app_.afterModeDelay(0.8, [this, key] { app_.postFlagsChanged(key, true); });
  app_.afterModeDelay(1.7, [this, key] { app_.postFlagsChanged(key, false); });
  // Leaves 3.3 s after the release for both edges to be counted.
  app_.afterModeDelay(5, [this] { hotkeySelfTestCheck(); });
}

void HotkeyModes::hotkeySelfTestCheck() {
  Dictation* dictation = app_.dictation.get();
  if (!dictation) return;
  const Dictation::KeyCounts& n = dictation->keyCounts();
  // One press and one release are enough. The submits are printed but not judged.
  const bool ok = n.down >= 1 && n.up > 0;
  printLine(QStringLiteral("HOTKEYTEST ") + verdict(ok) +
            QStringLiteral(" 按下=%1 松开=%2 提交=%3").arg(n.down).arg(n.up).arg(n.submits));
  dictation->releaseKey();
  app_.testModes->exitProcess(ok ? 0 : 1);
}

// ---- --double-tap-test ----

void HotkeyModes::runDoubleTapTest() {
  Dictation* dictation = app_.dictation.get();
  // The seeded result's insertion reports success without touching any
  // application.
  dictation->injector().dryRun = true;
  // The seed goes in 0.8 s before the first press, so there is a finished result for the double
  // tap to fetch.
  app_.afterModeDelay(0.6, [this] {
    if (app_.core) app_.core->debugSubmitText(kDoubleTapSeed);
  });
  // The first press is at 1.4 s and its release at 1.5 s is held back until 1.9 s. The second
  // press at 1.62 s falls inside that gap, and the check follows at 2.1 s.
  app_.afterModeDelay(1.4, [dictation] { dictation->hotkeyDown(); });
  // Held 0.1 s: a tap, whose release is held back 0.4 s.
  app_.afterModeDelay(1.5, [dictation] { dictation->hotkeyUp(); });
  // Within the hold-back: the second press of a double tap.
  app_.afterModeDelay(1.62, [dictation] { dictation->hotkeyDown(); });
  app_.afterModeDelay(2.1, [this, dictation] {
    const QString clipboard = app_.desktop().clipboard->text().value_or(QString());
    const bool doubleTapped = dictation->doubleTapped();
    // Both are needed: the flag shows that the gesture was recognised, the clipboard that it
    // fetched the seeded text.
    const bool ok = doubleTapped && clipboard == kDoubleTapSeed;
    printLine(QStringLiteral("DOUBLETAP ") + verdict(ok) + QStringLiteral(" 识别双击=") +
              selftest::boolText(doubleTapped) + QStringLiteral(" 剪贴板=") + clipboard);
    app_.exitDroppingCore(ok);
  });
}

// ---- --single-tap-test ----

void HotkeyModes::runSingleTapTest() {
  Dictation* dictation = app_.dictation.get();
  dictation->injector().dryRun = true;
  // Shared, because the event handler and the final check both run after this function has
  // returned.
  auto tooShort = std::make_shared<bool>(false);
  // The application reacts as usual; the watcher only looks.
  std::function<void(const CoreEvent&)> route = app_.core->onEvent;
  // The earlier handler was copied and runs first, so the application has reacted before the code
  // is looked at.
  app_.core->onEvent = [route, tooShort](const CoreEvent& e) {
    if (route) route(e);
    if (e.kind == EventKind::Error && (e.code() == QLatin1String("too_short") || e.code() == QLatin1String("no_audio")))
      *tooShort = true;
  };
  app_.afterModeDelay(0.6, [dictation] { dictation->hotkeyDown(); });
  // Held 0.1 s: the release reaches the core 0.4 s later, at 1.1 s.
  app_.afterModeDelay(0.7, [dictation] { dictation->hotkeyUp(); });
  // Comes 0.4 s after the held-back release reached the core, time for the error to arrive.
  app_.afterModeDelay(1.5, [this, dictation, tooShort] {
    printLine(QStringLiteral("SINGLETAP ") + verdict(*tooShort) + QStringLiteral(" 收到太短提示=") +
              selftest::boolText(*tooShort) + QStringLiteral(" 双击标记=") +
              selftest::boolText(dictation->doubleTapped()));
    app_.exitDroppingCore(*tooShort);
  });
}

// ---- --degrade-test ----

void HotkeyModes::runDegradeTest() {
  // The launch set DORV_FORCE_TAP_FAIL before the core started, so the
  // single key's listener refuses as it would without the grants.
  selftest::DegradeFindings found;
  // Both specs go through the same counting key, one after the other, so the combination is tried
  // right after the refusal.
  found.singleKeyReason = registerCounting(QStringLiteral("ALT_R"));
  found.comboReason = registerCounting(QStringLiteral("CTRL+ALT+SPACE"));
  found.missing = missingSummary(*app_.desktop().accessChecks);
  const selftest::DegradeVerdict v = selftest::degradeVerdict(found);
  printLine(v.line);
  app_.exitDroppingCore(v.ok);
}

// ---- --settings-live-test ----

void HotkeyModes::runSettingsLiveTest() {
  QDir().mkpath(QDir::temp().filePath(QStringLiteral("dorv-setlive-%1").arg(::getpid())));
  problems_.clear();
  // The engine goes back to this one at the end: the switch is saved in
  // config.toml, and this mode runs beside the user's own copy.
  const std::optional<QString> config = app_.core ? app_.core->configJson() : std::nullopt;
  const std::optional<DorvConfig> stored = config ? decodeRecord<DorvConfig>(config->toUtf8()) : std::nullopt;
  // A config that is missing, cannot be decoded or names no engine falls back to this engine.
  startEngine_ = stored && !stored->engine.isEmpty() ? stored->engine : QStringLiteral("sense");

  const ParsedHotkey f13 = HotkeyText::parse(QStringLiteral("F13"));
  // Should the spec not parse as a single key, the platform's own F13 code is tapped instead.
  const KeyCode f13Key = f13.asSingleKey() ? f13.asSingleKey()->keyCode : KeyCode::F13;
  registerCounting(QStringLiteral("F13"));
  // Each edge also reaches the core: a very short recording, not watched.
  app_.afterModeDelay(0.6, [this, f13Key] { app_.tapKey(f13Key); });
  // Counted from the start: F13 is tapped at 0.6 s, the key changes at 0.9 s, F13 is tapped again
  // at 1.4 s, right Alt goes down at 1.8 s and up at 2.2 s, and the counts are compared at 2.7 s.
  app_.afterModeDelay(0.9, [this, f13Key] {
    // Taken before the new registration, so it holds F13's presses alone.
    const int first = down_;
    registerCounting(QStringLiteral("ALT_R"));
    app_.afterModeDelay(0.5, [this, f13Key] { app_.tapKey(f13Key); });
    app_.afterModeDelay(0.9, [this, first] {
      const int second = down_;
      app_.postFlagsChanged(KeyCode::RightAlt, true);
      app_.afterModeDelay(0.4, [this] { app_.postFlagsChanged(KeyCode::RightAlt, false); });
      app_.afterModeDelay(0.9, [this, first, second] { settingsLiveCheckKeys(first, second); });
    });
  });
}

// The counts are running totals, so changes matter: 1, 1, 2 passes. With 1, 2, 3 the old key still
// fired after the change, and with 1, 1, 1 the new one did not.
void HotkeyModes::settingsLiveCheckKeys(int first, int second) {
  const int third = down_;
  if (first == 0) problems_ << QStringLiteral("F13 没触发");
  if (second != first) problems_ << QStringLiteral("换键后旧键仍在触发");
  if (third <= second) problems_ << QStringLiteral("换键后新键没触发");

  auto ready = std::make_shared<bool>(false);
  Core* core = app_.core.get();
  if (core) {
    // The core confirms a switch with an error event of this code.
    core->onEvent = [ready](const CoreEvent& e) {
      if (e.code() == QLatin1String("engine_ready")) *ready = true;
    };
  }
  // -1 stands for no usable core and is reported like a refusal by the core.
  const int32_t status = core && core->handle() ? core->setEngine(QStringLiteral("qwen3")) : -1;
  if (status != 0) problems_ << QStringLiteral("切 qwen3 被拒：返回 %1").arg(status);
  // The wait is the same after a refusal. `ready` is read when it ends, so a confirmation at any
  // point within the 20 s counts.
  app_.afterModeDelay(20, [this, ready, switched = status == 0] { settingsLiveFinish(*ready, switched); });
}

void HotkeyModes::settingsLiveFinish(bool ready, bool switched) {
  Core* core = app_.core.get();
  // The diagnosis must be read before the start engine is set again below, or it could name that
  // one. Without a core the line is empty and fails the next check.
  const QString engine = engineLine(core ? core->diagnose().value_or(QString()) : QString());
  if (!engine.contains(QStringLiteral("qwen3"))) problems_ << QStringLiteral("切了引擎但诊断仍是：") + engine;
  if (!ready) problems_ << QStringLiteral("没收到 engine_ready（可能模型没装）");
  // A refused switch saved nothing: the stored engine stays untouched.
  if (switched && core && core->handle()) core->setEngine(startEngine_);
  const bool ok = problems_.isEmpty();
  printLine(QStringLiteral("SETLIVE ") + verdict(ok) + QStringLiteral(" 热键切换=通过 引擎=") + engine +
            QStringLiteral(" 问题=") + (ok ? QStringLiteral("无") : problems_.join(QStringLiteral("；"))));
  app_.exitDroppingCore(ok);
}

// ---- --slot-test ----

void HotkeyModes::runSlotTest() {
  // Empty until a slot fires, which tells "nothing fired" from a profile with an empty name.
  auto triggered = std::make_shared<std::optional<QString>>();
  slots_ = std::make_unique<ProfileHotkeys>(*app_.desktop().hotkeys);
  slots_->onTrigger = [triggered](const QString& name) { *triggered = name; };

  AppModel& model = *app_.model;
  // Refreshed first, so the slots are registered from the current profiles.
  model.refreshProfiles();
  std::vector<std::pair<QString, QString>> pairs;
  for (const PolishProfile& p : model.profiles()) pairs.emplace_back(p.name, p.slot);
  const QStringList warnings = slots_->registerSlots(pairs);
  const QStringList names = slots_->registeredNames();
  stderrLog(QStringLiteral("槽位注册：") + names.join(QLatin1Char(',')) + QStringLiteral(" 问题：") +
            warnings.join(QStringLiteral(" / ")));
  // The test fires the second slot and reads names[1], so fewer than two names end it here. The
  // keys are released on this path too.
  if (names.size() < 2) {
    printLine(QStringLiteral("SLOTTEST FAIL 注册到的槽位不足：") + selftest::nameList(names));
    slots_->unregisterAll();
    app_.testModes->exitProcess(1);
    return;
  }
  // Goes into the printed line alone; with no active profile it stays "?".
  QString before = QStringLiteral("?");
  for (const PolishProfile& p : model.profiles()) {
    if (p.active) {
      before = p.name;
      break;
    }
  }
  // Slots count from 1 and names from 0, so slot 2 must report names[1]. The result is read
  // straight after the call, so the trigger has to fire within it. The handler just notes the name
  // and switches no profile.
  slots_->simulate(2);
  const bool ok = *triggered == names[1];
  printLine(QStringLiteral("SLOTTEST ") + verdict(ok) + QStringLiteral(" 槽位=") + selftest::nameList(names) +
            QStringLiteral(" 触发=") + triggered->value_or(QStringLiteral("?")) + QStringLiteral(" 切换前=") + before);
  slots_->unregisterAll();
  app_.testModes->exitProcess(ok ? 0 : 1);
}

}  // namespace dorv
