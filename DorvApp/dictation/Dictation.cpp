/*
 * Sits between the dictation core and the desktop. Core events enter through handleEvent, which
 * updates the phase and turns them into signals; key, button and Esc input goes the other way as
 * press, release and cancel calls on the core. A submit request leads to an insertion, whose
 * outcome is reported back to the core under the same task id. The shared phase_ decides which
 * input counts, and the quick-tap state holds back a short press's release so that a double tap
 * can be told apart. startKey must run before the hotkey does anything, and shutDown must run
 * while the core still exists.
 */
#include "dictation/Dictation.h"

#include <QPointer>

#include "Log.h"
#include "dictation/FocusedField.h"
#include "dictation/HotkeyText.h"
#include "dictation/TextUnits.h"

namespace dorv {
namespace {

// A press shorter than this is a tap, whose release is held back.
constexpr double kTapSeconds = 0.2;
// Counted from the release, not the press: a key pressed at 10.00 and let go at 10.15 has its
// release passed on at about 10.55, and a second press before then makes a double tap.
constexpr double kTapHoldBack = 0.4;

QString count(const QString& text) { return QString::number(characterCount(text)); }

}  // namespace

// The core arrives as a reference to its owner's unique_ptr, which may be empty, so the methods
// here test core() before they call it. privacyOn_ is a cached copy of the setting, renewed in
// onConfigChanged.
Dictation::Dictation(const std::unique_ptr<Core>& core, AppModel& model, platform::Desktop& desktop)
    : core_(core),
      model_(model),
      desktop_(desktop),
      privacyOn_(model.config().privacy_mode),
      editObserver_(*desktop.scheduler, 15.0, 1.0),
      mediaPause_(*desktop.mediaPlayers),
      injector_(desktop) {
  editObserver_.onSuggestion = [this](const Suggestion& s) { suggestionLearned(s); };
}

// The timer's callback uses this object, so a tap still being held back must not fire after it is
// gone.
Dictation::~Dictation() { desktop_.scheduler->cancel(quickTapTimer_); }

void Dictation::setProbe(Probe probe) { probe_ = std::move(probe); }

// False as well when no probe was set or it has no active callback.
bool Dictation::probeActive() const { return probe_.active && probe_.active(); }

// Events that arrive from now on are dropped. Handlers already running test the flag again after
// emitting, because a slot may have called this.
void Dictation::halt() { halted_ = true; }

// ---- The core's events ----

void Dictation::handleEvent(const CoreEvent& event) {
  if (halted_) return;
  if (beforeRouting) beforeRouting(event);
  switch (event.kind) {
    case EventKind::State:
      // The core sends only the phases it knows; another word changes nothing.
      if (event.phase) onState(*event.phase);
      break;
    case EventKind::PartialText:
      emit partialText(event.text(), event.number("ms"));
      break;
    case EventKind::Result:
      onResult(event);
      break;
    case EventKind::SubmitRequest:
      onSubmitRequest(event);
      break;
    case EventKind::Error:
      onError(event);
      break;
    case EventKind::Notice:
      onNotice(event);
      break;
    case EventKind::PendingResult:
      onPendingResult(event);
      break;
    case EventKind::Meter:
      emit meter(event.rms(), event.number("peak"));
      break;
    case EventKind::FailedSegments:
      emit failedSegments(event.integers("indexes"));
      break;
    case EventKind::SegmentRetryStarted:
      emit detail(QStringLiteral("正在重跑第 %1 段…").arg(event.integer("index")));
      break;
    case EventKind::SegmentResult:
      onSegmentResult(event);
      break;
    case EventKind::Stats:
      emit statsChanged();
      break;
    case EventKind::HistoryChanged:
      emit historyChanged();
      break;
    case EventKind::ConfigChanged:
      onConfigChanged(event);
      break;
    case EventKind::ModelProgress:
      onModelProgress(event);
      break;
    case EventKind::ModelDone:
      emit modelDone(event.string(QStringLiteral("id")), event.string(QStringLiteral("path")));
      break;
    case EventKind::ModelFailed:
      emit modelFailed(event.string(QStringLiteral("id")),
                       event.has("message") ? event.message() : QStringLiteral("下载失败"));
      break;
    // Nothing to do for these, but they still reach eventHandled below.
    case EventKind::HotwordsChanged:
    case EventKind::Unknown:
      break;
  }
  // Tested again because a slot run by one of the handlers may have halted the object.
  if (!halted_) emit eventHandled(event);
}

void Dictation::onState(Phase phase) {
  // Set before the signal and the steps below, since slots and refreshHotkey read phase_ and must
  // see the new phase.
  phase_ = phase;
  emit phaseChanged(phase);
  quickTapPhase(phase);
  updateEscTap(phase);
  updateMediaPause(phase);
  // A key change that came during a recording is applied here; if this phase is still a recording,
  // refreshHotkey defers it once more.
  if (hotkeyRefreshDeferred_) refreshHotkey();
}

void Dictation::onResult(const CoreEvent& event) {
  const DictationResult r{event.text(), event.number("latency_ms"), event.number("decode_ms")};
  // During a probe the text may stay in the wizard, so a message about inserting it would mislead.
  if (!probeActive()) {
    emit detail(QStringLiteral("已识别 %1 字，正在上屏…").arg(characterCount(r.text)));
  }
  emit result(r);
  emit historyChanged();
  emit statsChanged();
}

void Dictation::onNotice(const CoreEvent& event) {
  const QString code = event.code(), message = event.message();
  stderrLog(QStringLiteral("提示 ") + code + QStringLiteral(": ") + message);
  if (message.isEmpty()) return;
  emit detail(message);
  if (code == QLatin1String("record_limit")) emit alert(message);
}

void Dictation::onError(const CoreEvent& event) {
  const DictationError e{event.code(), event.message()};
  // Read before the error signal, so a slot that ends the probe doesn't change how this error is
  // reported.
  const bool probe = probeActive();
  stderrLog(QStringLiteral("错误 ") + e.code + QStringLiteral(": ") + e.message);
  emit error(e);
  if (halted_) return;
  if (e.code.startsWith(QLatin1String("submit_")) && !probe) {
    emit detail(QStringLiteral("没能上屏：") + e.message + QStringLiteral("。文字已保存，菜单「复制上次结果」可取回"));
  }
  emit historyChanged();
}

void Dictation::onSubmitRequest(const CoreEvent& event) {
  const QString taskId = event.taskId(), text = event.text(), mode = event.mode();
  emit submitRequested(taskId, text);
  if (halted_) return;
  // Counts each request that gets this far, including one the probe takes below.
  ++counts_.submits;
  stderrLog(QStringLiteral("submit_request task=") + taskId + QStringLiteral(" mode=") + mode +
            QStringLiteral(" len=") + count(text));
  if (probeActive() && probe_.take && probe_.take(text)) {
    // The wizard showed the text; nothing goes to another application.
    if (core()) core()->submitResult(taskId, QStringLiteral("ok"), QString());
    emit historyChanged();
    emit statsChanged();
    return;
  }
  // The callback holds a weak pointer, which turns null if this object is destroyed before the
  // insertion reports back.
  const QPointer<Dictation> weak(this);
  injector_.insert(text, mode, [weak, taskId, text](std::optional<QString> why, Injector::Result result) {
    if (weak) weak->insertionFinished(taskId, text, std::move(why), result);
  });
  emit historyChanged();
}

void Dictation::onPendingResult(const CoreEvent& event) {
  // Prefers the count sent with the event and falls back to counting the text itself.
  const QString n = event.has("chars") ? QString::number(event.integer("chars")) : count(event.text());
  emit detail(QStringLiteral("上次有 ") + n + QStringLiteral(" 字没确认上屏，已放进「复制上次结果」"));
  emit toast(QStringLiteral("上次有 ") + n + QStringLiteral(" 字没上屏，菜单可取回"));
}

void Dictation::onSegmentResult(const CoreEvent& event) {
  const int64_t index = event.integer("index");
  const QString text = event.text();
  emit segmentResult(index, text);
  // An empty result is still signalled above, but it must not wipe the clipboard.
  if (halted_ || text.isEmpty()) return;
  copyToClipboard(text);
  emit detail(QStringLiteral("第 %1 段重新识别好了（%2 字），已复制到剪贴板").arg(index).arg(event.integer("chars")));
}

void Dictation::onConfigChanged(const CoreEvent& event) {
  emit configChanged();
  // Read after the signal, so a directly connected slot that changes the model's config is taken
  // into account.
  privacyOn_ = model_.config().privacy_mode;
  const QString toml = event.toml();
  // Logs the size in UTF-8 bytes, not the configuration's content.
  if (!toml.isEmpty()) stderrLog(QStringLiteral("配置已更新（%1 字节）").arg(toml.toUtf8().size()));
}

void Dictation::onModelProgress(const CoreEvent& event) {
  const QString phase = event.has("phase") ? event.string(QStringLiteral("phase")) : QStringLiteral("downloading");
  emit modelProgress(event.string(QStringLiteral("id")),
                     PullProgress{event.number("received"), event.number("total"), phase});
}

// ---- Insertion ----

void Dictation::insertionFinished(const QString& taskId, const QString& text, std::optional<QString> why,
                                  Injector::Result result) {
  const QString reason = why.value_or(QString());
  switch (result) {
    case Injector::Result::ok:
      if (core()) core()->submitResult(taskId, QStringLiteral("ok"), QString());
      emit detail(QStringLiteral("已上屏（") + count(text) + QStringLiteral(" 字）"));
      // Watches the focused field for the user's corrections to the inserted text; what it learns
      // arrives in suggestionLearned. With privacy on, no watch is started.
      if (!privacyOn_) editObserver_.start(text, FocusedField(*desktop_.accessibility).element());
      break;
    case Injector::Result::unknown:
      if (core()) core()->submitResult(taskId, QStringLiteral("unknown"), reason);
      // It isn't known whether the paste arrived, so the text is kept within reach in case it
      // didn't.
      copyToClipboard(text);
      emit detail(QStringLiteral("粘贴没确认成功：已复制到剪贴板，也可从菜单取回"));
      printLine(QStringLiteral("[dorv] unknown 已复制到剪贴板 why=") + reason);
      break;
    case Injector::Result::undelivered:
      if (core()) core()->submitResult(taskId, QStringLiteral("undelivered"), reason);
      copyToClipboard(text);
      emit detail(QStringLiteral("没上屏（") + reason + QStringLiteral("）：已复制到剪贴板，也可从菜单取回"));
      printLine(QStringLiteral("[dorv] undelivered 已复制到剪贴板 why=") + reason);
      break;
  }
}

// Replaces whatever the clipboard holds with the text.
void Dictation::copyToClipboard(const QString& text) {
  desktop_.clipboard->setText(text, {}, [](bool) {});
}

void Dictation::suggestionLearned(const Suggestion& suggestion) {
  // Privacy may have been switched on after the watch began, so it is tested again before anything
  // is stored.
  if (privacyOn_) return;
  model_.addSuggestion(suggestion.from, suggestion.to);
  emit detail(QStringLiteral("学到一个改法：「") + suggestion.from + QStringLiteral("」→「") + suggestion.to +
              QStringLiteral("」，设置 → 热词里可采纳"));
}

void Dictation::retrySegment(int64_t index) {
  if (!core()) return;
  const Core::Outcome r = core()->retrySegment(index);
  // Success shows nothing here; progress and the new text come as segment events through
  // handleEvent.
  if (r.status == DORV_OK) return;
  emit detail(r.error && !r.error->isEmpty() ? *r.error : QStringLiteral("这段没法重试（错误码 %1）").arg(r.status));
}

void Dictation::copyLastResult() {
  const std::optional<QString> text = core() ? core()->lastResult() : std::nullopt;
  if (!text || text->isEmpty()) {
    emit detail(QStringLiteral("还没有结果可取回"));
    return;
  }
  copyToClipboard(*text);
  // Dropped once the text has been handed to the clipboard, so the core doesn't give it up before
  // then.
  if (core()) core()->dropLastResult();
  emit detail(QStringLiteral("已复制上次结果（") + count(*text) + QStringLiteral(" 字）"));
}

// ---- Push-to-talk ----

void Dictation::noteForegroundApp() {
  if (!core()) return;
  if (std::optional<platform::FrontApp> front = desktop_.workspace->frontmostApplication()) {
    // With no front application or an empty name, the core is told nothing.
    if (!front->name.isEmpty()) core()->noteForegroundApp(front->name);
  }
}

void Dictation::hotkeyDown() {
  // True from a short press's release until the hold-back timer fires or the tap is dropped.
  if (quickTapPending_) {
    // The second press of a double tap: drop the first tap's recording and
    // hand back the previous result instead.
    dropQuickTap();
    doubleTapped_ = true;
    if (core()) core()->cancel();
    copyLastResult();
    return;
  }
  ++counts_.down;
  // The press is counted, but neither the core nor the tap timing sees it.
  if (countKeysOnly) return;
  quickTapDownAt_ = desktop_.scheduler->now();
  // True means the user is holding something down to talk; toggleTalk sends false. A press during
  // a recording doesn't announce a new one.
  if (!isRecording(phase_)) emit recordingStarts(true);
  noteForegroundApp();
  if (core()) core()->hotkeyDown();
}

void Dictation::hotkeyUp() {
  platform::Scheduler& scheduler = *desktop_.scheduler;
  ++counts_.up;
  if (countKeysOnly) return;
  if (qEnvironmentVariableIsSet("DORV_MIC_WAV")) simUpAt = scheduler.now();
  // Held for 0.15 s, the release waits for the timer; held for 0.3 s, it goes to the core at once.
  if (quickTapDownAt_ && scheduler.now() - *quickTapDownAt_ < kTapSeconds) {
    quickTapPending_ = true;
    scheduler.cancel(quickTapTimer_);
    quickTapTimer_ = scheduler.after(kTapHoldBack, this, [this] { quickTapExpired(); });
    return;
  }
  if (core()) core()->hotkeyUp();
}

void Dictation::quickTapExpired() {
  if (!quickTapPending_) return;
  quickTapPending_ = false;
  if (core()) core()->hotkeyUp();
}

// Forgets the held-back release without sending it. Callers must end the recording themselves, by
// cancel or hotkeyUp, or the core would never hear that the tap was over.
void Dictation::dropQuickTap() {
  quickTapPending_ = false;
  desktop_.scheduler->cancel(quickTapTimer_);
  quickTapTimer_ = 0;
}

void Dictation::quickTapPhase(Phase phase) {
  if (phase != Phase::Idle || !quickTapPending_) return;
  // The tap's recording is over, so a press now starts a new one instead of
  // making a double tap. The held-back release still goes out: an idle that
  // the core sent before it took the tap's press must not leave that
  // recording running.
  dropQuickTap();
  if (core()) core()->hotkeyUp();
}

// One click starts and the next ends. In phases that are neither idle, inserting nor recording, a
// click does nothing.
void Dictation::toggleTalk() {
  if (!core()) return;
  // While the last text is inserted (it is on the screen by then) the core
  // starts the next recording too.
  if (phase_ == Phase::Idle || phase_ == Phase::Inserting) {
    // Nothing to let go of: the capsule says a second click ends it.
    emit recordingStarts(false);
    noteForegroundApp();
    core()->hotkeyDown();
  } else if (isRecording(phase_)) {
    // Without this, a pending tap's timer would send the core a second release later.
    dropQuickTap();
    core()->hotkeyUp();
  }
}

void Dictation::talkButtonDown() {
  // Stricter than toggleTalk: holding the button starts nothing while text is being inserted.
  if (!core() || phase_ != Phase::Idle) return;
  emit recordingStarts(true);  // the button is held like the key
  noteForegroundApp();
  core()->hotkeyDown();
}

void Dictation::talkButtonUp() {
  if (!isRecording(phase_)) return;
  dropQuickTap();
  if (core()) core()->hotkeyUp();
}

// Keeps an Esc watch only while recording, so it is started and stopped as the phase changes.
void Dictation::updateEscTap(Phase phase) {
  if (!isRecording(phase)) {
    if (escTap_) escTap_->stop();
    escTap_.reset();
    return;
  }
  // Further state events within the same recording keep the running watch.
  if (escTap_) return;
  auto tap = std::make_unique<KeyTap>(desktop_.newKeyWatch, platform::KeyCode::Escape, false);
  tap->onDown = [this] { cancelRecordingByEsc(); };
  if (std::optional<QString> error = tap->start()) {
    // Tried again at the next state event.
    stderrLog(QStringLiteral("Esc 取消不可用：") + *error);
    return;
  }
  // Stored only once it has started, so a failed one leaves escTap_ empty and can be tried again.
  escTap_ = std::move(tap);
}

void Dictation::cancelRecordingByEsc() {
  // A tap's held-back release has nothing left to end, and a press now is a
  // new recording, not a double tap.
  dropQuickTap();
  // phase_ is left alone here: the core's next state event changes it, and that also removes the
  // Esc watch.
  if (core()) core()->cancel();
  emit detail(QStringLiteral("已取消这次录音（不会上屏）"));
  emit alert(QStringLiteral("已取消"));
}

void Dictation::systemWillSleep() {
  if (!isRecording(phase_)) return;
  stderrLog("系统要睡眠了：取消本次录音并保住已录内容");
  emit detail(QStringLiteral("系统睡眠，已取消本次录音（已保留录到的部分）"));
  if (core()) core()->cancel();
}

void Dictation::systemDidWake() {
  stderrLog(QStringLiteral("唤醒：重新注册热键 ") + model_.config().hotkey);
  refreshHotkey();
  model_.refreshDevices();
  model_.refreshAll();
}

void Dictation::permissionsGranted() {
  refreshHotkey();
  // Lets a watch that couldn't start earlier in a running recording be tried now, without waiting
  // for a state event.
  updateEscTap(phase_);
  model_.refreshAll();
}

void Dictation::makeKey() {
  if (hotkey_) return;
  hotkey_ = std::make_unique<Hotkey>(*desktop_.hotkeys, desktop_.newKeyWatch);
  hotkey_->onDown = [this] { hotkeyDown(); };
  hotkey_->onUp = [this] { hotkeyUp(); };
}

void Dictation::startKey() {
  makeKey();
  registerHotkey(model_.config().hotkey, true);
}

void Dictation::refreshHotkey() {
  // Until startKey has created the hotkey there is nothing to refresh.
  if (!hotkey_) return;
  const QString spec = model_.config().hotkey;
  hotkeyRefreshDeferred_ = false;
  if (!hotkey_->needsRegistration(spec)) return;
  if (isRecording(phase_)) {
    // The key may be held down right now, so it isn't swapped in mid-recording; onState calls back
    // here at the next state event.
    hotkeyRefreshDeferred_ = true;
    return;
  }
  registerHotkey(spec, false);
}

// Returns nothing on success, otherwise the reason for the refusal. If A works and B is refused,
// the tooltip and message name A; if no key was working, the tooltip shows B.
std::optional<QString> Dictation::registerHotkey(const QString& spec, bool announce) {
  if (!hotkey_) return QStringLiteral("热键注册失败");
  const Hotkey::Outcome outcome = hotkey_->registerSpec(spec);
  const QString reason = outcome.message.value_or(QStringLiteral("热键注册失败"));
  // The tooltip names the key that works: a refused one leaves the previous.
  const QString kept = hotkey_->spec();
  emit hotkeyShown(outcome.ok || kept.isEmpty() ? spec : kept);
  if (outcome.ok) {
    if (announce) emit detail(spec + QStringLiteral(" 按住说话"));
    return std::nullopt;
  }
  emit detail(QStringLiteral("\u26A0\uFE0E ") + reason);
  emit trouble();
  emit detail(
      QStringLiteral("快捷键没生效：") + reason +
      (kept.isEmpty() ? QString() : QStringLiteral("（仍用 ") + HotkeyText::displayName(kept) + QStringLiteral("）")));
  stderrLog(QStringLiteral("热键注册失败（") + spec + QStringLiteral("）：") + reason);
  return reason;
}

// In phases that are neither recording, inserting nor idle, media stays as it is, so what was
// paused for a recording remains paused until its text is being inserted.
void Dictation::updateMediaPause(Phase phase) {
  if (!model_.config().pause_media) {
    // Also what a round of pausing still under way pauses.
    mediaPause_.resume();
    return;
  }
  if (isRecording(phase)) {
    mediaPause_.pause();
  } else if (phase == Phase::Inserting || phase == Phase::Idle) {
    mediaPause_.resume();
  }
}

void Dictation::releaseKey() {
  if (hotkey_) hotkey_->unregister();
}

void Dictation::shutDown() {
  // The clipboard's content ends with the process (or goes to a clipboard
  // manager as the application object ends): the user's, not a paste's.
  injector_.finishPendingRestore();
  // The key goes before the core: a press must not reach a freed core.
  releaseKey();
  hotkey_.reset();
  // The Esc callback calls the core as well, so its watch is removed along with the hotkey.
  escTap_.reset();
}

}  // namespace dorv
