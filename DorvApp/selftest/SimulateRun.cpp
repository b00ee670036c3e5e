/*
 * Plays one dictation from a WAV file along a fixed timeline and ends the process with a verdict.
 * start() checks the file, hooks the core's events and puts the key press, release, optional Esc
 * tap and deadline on the scheduler. handle() passes an event to the dictation first, then
 * collects partials, the result and its latency until the session falls idle. The idle event, an
 * error, the Esc check and the deadline compete to end the run, and finished_ lets the first one
 * win.
 */
#include "selftest/SimulateRun.h"

#include <QPointer>
#include <cstdio>

#include "AppDelegate.h"
#include "CoreEvent.h"
#include "Log.h"
#include "selftest/SelfTestHarness.h"

namespace dorv::selftest {
namespace {

// Seconds from start(). With a 3 s file the key goes down at 0.8 and up at 3.8, and modeDelay is
// handed 23.8 for the deadline. The Esc tap falls at 0.8 + 1.2 = 2.0, so the file must last longer
// than 1.2 s for the key to be still held then.
constexpr double kPressAt = 0.8;
constexpr double kDirectPressAt = 0.1;
constexpr double kEscAfterPress = 1.2;
constexpr double kEscCheckAt = 4.0;
constexpr double kTimeOutAfterRelease = 20.0;

// printf's rounding of the numbers, as the lines' readers expect.
QString fixed(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return QString::fromUtf8(buf);
}

}  // namespace

SimulateRun::SimulateRun(AppDelegate& app, platform::Desktop& desktop) : app_(app), desktop_(desktop) {}

void SimulateRun::start(const QString& wav) {
  Dictation& road = *app_.dictation;
  road.injector().dryRun = true;
  const std::optional<double> seconds = wavDurationSeconds(wav);
  if (!seconds) {
    printLine(QStringLiteral("SIMFAIL 读不出这个 WAV：") + wav);
    // Neither the event hook nor a timer is set yet, so this path leaves without finish() and its
    // halt().
    finished_ = true;
    app_.exitDroppingCore(false);
    return;
  }
  const double d = *seconds;

  // The synthetic right Alt reaches the road through a registered key, as a
  // real one would, whatever key the configuration names.
  road.makeKey();
  road.registerHotkey(QStringLiteral("ALT_R"), false);
  stderrLog(QStringLiteral("模拟听写：") + wav + QStringLiteral(" 时长 ") + fixed("%.2f", d) +
            QStringLiteral("s，0.8s 后按下，") + fixed("%.2f", d + kPressAt) + QStringLiteral("s 后松开"));

  // Present with any value, also empty.
  const bool noEvents = qEnvironmentVariableIsSet("DORV_SIM_NOEVENTS");
  escArmed_ = qgetenv("DORV_SIM_ESC") == "1";
  const QPointer<SimulateRun> self(this);
  if (app_.core) {
    // The assignment replaces the handler set before, which is why handle() forwards to the
    // dictation itself. The QPointer turns null when the run is destroyed, so a late event is
    // dropped.
    app_.core->onEvent = [self](const CoreEvent& e) {
      if (self) self->handle(e);
    };
  }

  platform::Scheduler& clock = *desktop_.scheduler;
  if (noEvents) {
    // No key at all: the core alone decides when the recording ends.
    clock.after(kDirectPressAt, this, [this] {
      if (app_.core) app_.core->hotkeyDown();
    });
  } else {
    clock.after(kPressAt, this, [this] { press(); });
    if (escArmed_) clock.after(kPressAt + kEscAfterPress, this, [this] { tapEsc(); });
    clock.after(kPressAt + d, this, [this] { release(); });
  }
  if (escArmed_) clock.after(kEscCheckAt, this, [this] { checkEsc(); });
  clock.after(modeDelay(kPressAt + d + kTimeOutAfterRelease), this, [this] { timeOut(); });
}

void SimulateRun::press() { app_.postFlagsChanged(platform::KeyCode::RightAlt, true); }

void SimulateRun::release() { app_.postFlagsChanged(platform::KeyCode::RightAlt, false); }

void SimulateRun::tapEsc() {
  app_.tapKey(platform::KeyCode::Escape);
  printLine(QStringLiteral("SIMESC 已按 Esc"));
}

void SimulateRun::handle(const CoreEvent& event) {
  if (app_.dictation) app_.dictation->handleEvent(event);
  switch (event.kind) {
    case EventKind::State:
      if (event.phase == Phase::Listening) {
        printLine(QStringLiteral("SIMSTATE listening"));
      } else if (event.phase == Phase::Idle && !resultText_.isEmpty() && !finished_) {
        // Idle events before the result are passed over because resultText_ is still empty. The
        // cast cuts where SIMRESULT rounds: 412.9 shows as 412 here and as 413 there.
        printLine(QStringLiteral("SIMULATE OK 松手→出字 ") + QString::number(static_cast<int64_t>(latencyMs_)) +
                  QStringLiteral("ms 文本=") + resultText_ + QStringLiteral(" 预览=") + lastPartial_);
        finish(true);
      }
      break;
    case EventKind::PartialText:
      lastPartial_ = event.text();
      printLine(QStringLiteral("SIMPARTIAL ") + lastPartial_);
      break;
    case EventKind::Result: {
      resultText_ = event.text();
      latencyMs_ = event.number("latency_ms");
      // Without a recorded key release no wall time is printed. Both times are in seconds: 3.8 to
      // 4.25 prints 450ms.
      const std::optional<double> upAt = app_.dictation ? app_.dictation->simUpAt : std::nullopt;
      if (upAt) {
        printLine(fixed("SIMWALL keyUp→result %.0fms", (desktop_.scheduler->now() - *upAt) * 1000.0));
      }
      printLine(fixed("SIMRESULT %.0fms", latencyMs_) + fixed(" wait=%.0f", event.number("wait_ms")) +
                fixed(" engine=%.0f ", event.number("engine_wait_ms")) + resultText_);
      break;
    }
    case EventKind::SubmitRequest:
      // After the road's dry run answered "ok" for the same task.
      if (!event.taskId().isEmpty() && app_.core) {
        app_.core->submitResult(event.taskId(), QStringLiteral("undelivered"), QStringLiteral("simulate"));
      }
      break;
    case EventKind::Error: {
      const QString code = event.code();
      if (code.startsWith(QLatin1String("submit_"))) break;
      printLine(QStringLiteral("SIMERROR ") + code + QStringLiteral(": ") + event.message());
      // The switch counts by presence, so even "0" lets the run go on after this error, which is
      // printed all the same.
      if (code == QLatin1String("mic_unplugged") && qEnvironmentVariableIsSet("DORV_SIM_TOLERATE_ERRORS")) break;
      finish(false);
      break;
    }
    case EventKind::Notice:
      printLine(QStringLiteral("SIMNOTICE ") + event.code() + QLatin1Char(' ') + event.message());
      break;
    default:
      break;
  }
}

// A cancelled run has no text and an idle phase by now. If Esc did nothing on a 10 s file, the key
// stays down until 10.8, and a phase other than Idle gives FAIL.
void SimulateRun::checkEsc() {
  if (finished_) return;
  const QString phase = app_.dictation ? phaseName(app_.dictation->phase()) : phaseName(Phase::Idle);
  const bool ok = resultText_.isEmpty() && phase == phaseName(Phase::Idle);
  printLine(QStringLiteral("ESCTEST ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
            QStringLiteral(" 阶段=") + phase + QStringLiteral(" 有结果=") +
            (resultText_.isEmpty() ? QStringLiteral("false") : QStringLiteral("true")));
  finish(ok);
}

void SimulateRun::timeOut() {
  if (finished_) return;
  printLine(QStringLiteral("SIMULATE FAIL 超时（没有结果）"));
  finish(false);
}

void SimulateRun::finish(bool ok) {
  if (finished_) return;
  // Set before halt(), so an event raised while halting finds the run already ended.
  finished_ = true;
  // Nothing the road does after the verdict may print or insert.
  if (app_.dictation) app_.dictation->halt();
  app_.exitDroppingCore(ok);
}

}  // namespace dorv::selftest
