// Push-to-talk: the hot key's presses and releases become the core's
// dictation commands, with a short tap held back 0.4 s (a second press in
// that time is a double tap: cancel and copy the last result); the mini
// window's and the wizard's buttons; Esc cancels while recording; sleep and
// a session switch cancel a recording, wake registers the key again; music
// pauses while the user speaks.
#include <QPointer>

#include "AppDelegate.h"
#include "Log.h"
#include "dictation/TextUnits.h"
#include "tray/StatusController.h"

namespace dorv {
namespace {

// A press shorter than this is a tap, whose release is held back.
constexpr double kTapSeconds = 0.2;
constexpr double kTapHoldBack = 0.4;

bool recording(const QString& phase) {
  return phase == QLatin1String("starting") || phase == QLatin1String("listening");
}

}  // namespace

void AppDelegate::noteForegroundApp() {
  if (!core) return;
  if (std::optional<platform::FrontApp> front = setup_.desktop->workspace->frontmostApplication()) {
    if (!front->name.isEmpty()) core->noteForegroundApp(front->name);
  }
}

void AppDelegate::hotkeyDown() {
  platform::Scheduler& scheduler = *setup_.desktop->scheduler;
  if (quickTapPending) {
    // The second press of a double tap: drop the first tap's recording and
    // hand back the previous result instead.
    dropQuickTap();
    hotkeyDoubleTapped = true;
    if (CoreHandle h = handle()) core->api().cancel(h);
    copyLastResult();
    return;
  }
  ++hotkeyDownCount;
  if (hotkeySelfTest) return;
  quickTapDownAt = scheduler.now();
  if (overlay && !recording(lastPhase)) overlay->setStartedByKey(true);
  noteForegroundApp();
  if (CoreHandle h = handle()) core->api().hotkey_down(h);
}

void AppDelegate::hotkeyUp() {
  platform::Scheduler& scheduler = *setup_.desktop->scheduler;
  ++hotkeyUpCount;
  if (hotkeySelfTest) return;
  if (qEnvironmentVariableIsSet("DORV_MIC_WAV")) simUpAt = scheduler.now();
  if (quickTapDownAt && scheduler.now() - *quickTapDownAt < kTapSeconds) {
    quickTapPending = true;
    scheduler.cancel(quickTapTimer);
    const QPointer<AppDelegate> weak(this);
    quickTapTimer = scheduler.after(kTapHoldBack, this, [weak] {
      if (weak) weak->quickTapExpired();
    });
    return;
  }
  if (CoreHandle h = handle()) core->api().hotkey_up(h);
}

void AppDelegate::quickTapExpired() {
  if (!quickTapPending) return;
  quickTapPending = false;
  if (CoreHandle h = handle()) core->api().hotkey_up(h);
}

void AppDelegate::dropQuickTap() {
  quickTapPending = false;
  setup_.desktop->scheduler->cancel(quickTapTimer);
  quickTapTimer = 0;
}

void AppDelegate::quickTapPhase(const QString& phase) {
  if (phase != QLatin1String("idle") || !quickTapPending) return;
  // The tap's recording is over, so a press now starts a new one instead of
  // making a double tap. The held-back release still goes out: an idle that
  // the core sent before it took the tap's press must not leave that
  // recording running.
  dropQuickTap();
  if (CoreHandle h = handle()) core->api().hotkey_up(h);
}

void AppDelegate::toggleTalk() {
  if (!core) return;
  if (lastPhase == QLatin1String("idle")) {
    // Nothing to let go of: the capsule says a second click ends it.
    if (overlay) overlay->setStartedByKey(false);
    noteForegroundApp();
    if (CoreHandle h = handle()) core->api().hotkey_down(h);
  } else if (recording(lastPhase)) {
    dropQuickTap();
    if (CoreHandle h = handle()) core->api().hotkey_up(h);
  }
}

void AppDelegate::onboardingTalkDown() {
  if (!core || lastPhase != QLatin1String("idle")) return;
  if (overlay) overlay->setStartedByKey(true);  // the button is held like the key
  noteForegroundApp();
  if (CoreHandle h = handle()) core->api().hotkey_down(h);
}

void AppDelegate::onboardingTalkUp() {
  if (!recording(lastPhase)) return;
  dropQuickTap();
  if (CoreHandle h = handle()) core->api().hotkey_up(h);
}

void AppDelegate::closeMiniWindow() {
  if (model) model->setMiniWindow(false);
}

void AppDelegate::updateEscTap(const QString& phase) {
  if (!recording(phase)) {
    if (escTap) escTap->stop();
    escTap.reset();
    return;
  }
  if (escTap) return;
  auto tap = std::make_unique<KeyTap>(setup_.desktop->newKeyWatch, platform::KeyCode::Escape, false);
  const QPointer<AppDelegate> weak(this);
  tap->onDown = [weak] {
    if (weak) weak->cancelRecordingByEsc();
  };
  if (std::optional<QString> error = tap->start()) {
    // Tried again at the next state event.
    stderrLog(QStringLiteral("Esc 取消不可用：") + *error);
    return;
  }
  escTap = std::move(tap);
}

void AppDelegate::cancelRecordingByEsc() {
  // A tap's held-back release has nothing left to end, and a press now is a
  // new recording, not a double tap.
  dropQuickTap();
  if (CoreHandle h = handle()) core->api().cancel(h);
  setDetail(QStringLiteral("已取消这次录音（不会上屏）"));
  if (overlay) overlay->showError(QStringLiteral("已取消"));
}

void AppDelegate::systemWillSleep() {
  if (!recording(lastPhase)) return;
  stderrLog("系统要睡眠了：取消本次录音并保住已录内容");
  setDetail(QStringLiteral("系统睡眠，已取消本次录音（已保留录到的部分）"));
  if (CoreHandle h = handle()) core->api().cancel(h);
}

void AppDelegate::systemDidWake() {
  if (!model) return;
  const QString spec = model->config().hotkey;
  stderrLog(QStringLiteral("唤醒：重新注册热键 ") + spec);
  refreshHotkey();
  model->refreshDevices();
  model->refreshAll();
}

void AppDelegate::refreshHotkey() {
  if (!hotkey) return;
  const QString spec = model ? model->config().hotkey : QStringLiteral("ALT_R");
  hotkeyRefreshDeferred = false;
  if (!hotkey->needsRegistration(spec)) return;
  if (recording(lastPhase)) {
    hotkeyRefreshDeferred = true;
    return;
  }
  registerHotkey(spec, false);
}

std::optional<QString> AppDelegate::registerHotkey(const QString& spec, bool announce) {
  if (!hotkey) return QStringLiteral("热键注册失败");
  const Hotkey::Outcome outcome = hotkey->registerSpec(spec);
  const QString reason = outcome.message.value_or(QStringLiteral("热键注册失败"));
  if (outcome.ok) {
    hotkeyRegistrationReason.reset();
  } else {
    hotkeyRegistrationReason = reason;
  }
  // The tooltip names the key that works: a refused one leaves the previous.
  const QString kept = hotkey->spec();
  if (status) status->setHotkeyHint(outcome.ok || kept.isEmpty() ? spec : kept);
  if (outcome.ok) {
    if (announce) setDetail(spec + QStringLiteral(" 按住说话"));
    return std::nullopt;
  }
  setDetail(QStringLiteral("\u26A0\uFE0E ") + reason);
  if (status) status->showErrorIcon(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Dorv 出错"));
  setDetail(
      QStringLiteral("快捷键没生效：") + reason +
      (kept.isEmpty() ? QString() : QStringLiteral("（仍用 ") + HotkeyText::displayName(kept) + QStringLiteral("）")));
  stderrLog(QStringLiteral("热键注册失败（") + spec + QStringLiteral("）：") + reason);
  return reason;
}

void AppDelegate::updateMediaPause(const QString& phase) {
  const bool pause = model && model->config().pause_media;
  if (!pause) {
    // Also what a round of pausing still under way pauses.
    mediaPause.resume();
    return;
  }
  if (recording(phase)) {
    mediaPause.pause();
  } else if (phase == QLatin1String("inserting") || phase == QLatin1String("idle")) {
    mediaPause.resume();
  }
}

void AppDelegate::copyLastResult() {
  const std::optional<QString> text = core ? core->lastResult() : std::nullopt;
  if (!text || text->isEmpty()) {
    setDetail(QStringLiteral("还没有结果可取回"));
    return;
  }
  copyToClipboard(*text);
  if (CoreHandle h = handle()) core->api().drop_last_result(h);
  setDetail(QStringLiteral("已复制上次结果（") + QString::number(characterCount(*text)) + QStringLiteral(" 字）"));
}

}  // namespace dorv
