/*
 * Drives the core from the command line and turns its events into printed lines and an exit
 * status. The self-test, the microphone test and WAV decoding start their work and return; the
 * verdict comes later from an event or a timeout, and ended_ lets just the first one count. The
 * first two follow the dictation's eventHandled signal, WAV decoding takes the core's events
 * directly, and the segment test decides at once. end() is the usual way out and takes the
 * dictation and the core down before the process exits.
 */
#include "selftest/PipelineModes.h"

#include <QPointer>
#include <algorithm>
#include <cstdio>

#include "AppDelegate.h"
#include "Log.h"
#include "selftest/SelfTestHarness.h"

namespace dorv {

bool AppDelegate::runPipelineMode(const cli::PlannedMode& planned) {
  switch (planned.mode()) {
    case cli::Mode::selfTest:
    case cli::Mode::micTest:
    case cli::Mode::decodeWav:
    case cli::Mode::segmentTest:
      // Kept in a member of the delegate because events and timeouts still reach the object after
      // this function has returned.
      pipelineModes = std::make_unique<selftest::PipelineModes>(*this);
      return pipelineModes->run(planned);
    default:
      return false;
  }
}

}  // namespace dorv

namespace dorv::selftest {
namespace {

const QString kSelfTestText = QStringLiteral("自测：你好，Dorv。");

// printf's own rounding, which the lines' readers expect.
QString secondsText(double seconds) {
  char buf[64];
  // Ties go to the even digit in the usual rounding mode, so 26.5 is printed as 26 and 27.5 as 28.
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return QString::fromLatin1(buf);
}

}  // namespace

// Indexes 2 and 5 give "[2, 5]", and an empty list gives "[]".
QString indexList(const std::vector<int64_t>& indexes) {
  QStringList items;
  for (int64_t i : indexes) items.push_back(QString::number(i));
  return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The budget grows with the length but does not fall below 25 s, which also serves an unknown
// length. A 60 s file gets 20 + 72 = 92 s; a 3 s file would get 23.6 and is raised to 25. The two
// meet at about 4.2 s.
double decodeBudget(std::optional<double> durationSeconds) {
  if (!durationSeconds) return 25;
  return std::max(20 + 1.2 * *durationSeconds, 25.0);
}

PipelineModes::PipelineModes(AppDelegate& app) : app_(app) {}

// The result says whether the mode belongs here, so it is true even when requireRealEngine() turns
// the run down.
bool PipelineModes::run(const cli::PlannedMode& planned) {
  switch (planned.mode()) {
    case cli::Mode::selfTest:
      runSelfTest();
      return true;
    case cli::Mode::micTest:
      // The plan holds a mode only for a value that is a number.
      if (!app_.requireRealEngine(QStringLiteral("MICTEST"))) return true;
      runMicTest(static_cast<int32_t>(cli::parseInteger(planned.values.front()).value_or(0)));
      return true;
    case cli::Mode::decodeWav:
      runDecodeWav(planned.values.front());
      return true;
    case cli::Mode::segmentTest:
      runSegmentTest();
      return true;
    default:
      return false;
  }
}

void PipelineModes::end(int status) {
  // Set before the teardown, so an event raised while the dictation halts or the core is freed
  // finds the run over and cannot give a second verdict.
  ended_ = true;
  if (app_.dictation) app_.dictation->halt();
  if (app_.core) {
    // The callback is cleared before the core is freed, so nothing is called back during the
    // release.
    app_.core->onEvent = nullptr;
    app_.core->freeCore();
  }
  app_.testModes->exitProcess(status);
}

// ---- --self-test ----

void PipelineModes::runSelfTest() {
  // Chooses the branch in eventHandled() and must be set before the first event. The connection
  // and the timeout also come before the text is submitted, so the whole sequence is seen.
  selfTest_ = true;
  app_.makeModeRoad();
  connect(app_.dictation.get(), &Dictation::eventHandled, this, &PipelineModes::eventHandled);
  stderrLog("self-test 开始");
  const QPointer<PipelineModes> weak(this);
  app_.afterModeDelay(5, [weak] {
    if (weak && !weak->ended_) weak->selfTestFail(QStringLiteral("超时：5 秒内没有走完 识别→上屏→空闲"));
  });
  app_.core->debugSubmitText(kSelfTestText);
}

void PipelineModes::selfTestPass() {
  // Read before end(), which frees the core that holds the result.
  const QString result = app_.core ? app_.core->lastResult().value_or(QString()) : QString();
  printLine(QStringLiteral("SELFTEST OK 事件序列: ") + seen_.join(QStringLiteral(" → ")) + QStringLiteral(" | 结果=") +
            result);
  end(0);
}

void PipelineModes::selfTestFail(const QString& reason) {
  printLine(QStringLiteral("SELFTEST FAIL: ") + reason + QStringLiteral(" | 序列: ") +
            seen_.join(QStringLiteral(" → ")));
  end(2);
}

// ---- --mic-test ----

void PipelineModes::runMicTest(int32_t seconds) {
  // Doubles as the sign that the microphone test is running: eventHandled() looks at the recorded
  // text only when it is set.
  micSeconds_ = seconds;
  app_.makeModeRoad();
  connect(app_.dictation.get(), &Dictation::eventHandled, this, &PipelineModes::eventHandled);
  stderrLog(QStringLiteral("mic-test 开始：录 %1 秒").arg(seconds));
  const QPointer<PipelineModes> weak(this);
  // The timeout leaves 20 s beyond the recording, so a 5 s recording may take 25 s in all.
  app_.afterModeDelay(static_cast<double>(seconds) + 20, [weak] {
    if (!weak || weak->ended_) return;
    // No grant to give here: what usually keeps the text away is the
    // wrong input device.
    printLine(
        QStringLiteral("MICTEST FAIL 超时（监听阶段无结果）。若首次运行，请在桌面的声音设置里选好输入设备后重试"));
    weak->end(2);
  });
  // The core keeps the length within its own limits.
  if (app_.core->handle()) app_.core->debugRecord(seconds);
}

// ---- the road's trail ----

void PipelineModes::eventHandled(const CoreEvent& event) {
  if (ended_) return;
  if (selfTest_) {
    if (event.kind == EventKind::State) {
      const QString phase = event.string(QStringLiteral("phase"));
      seen_.push_back(QStringLiteral("state:") + phase);
      // An idle state counts only once inserting has been seen. An idle before that is added to
      // the trail and the test goes on waiting.
      if (phase == QLatin1String("idle") && seen_.contains(QStringLiteral("state:inserting"))) selfTestPass();
    } else if (event.kind == EventKind::Error) {
      seen_.push_back(QStringLiteral("error:") + event.code());
      selfTestFail(QStringLiteral("收到错误事件 ") + event.code());
    }
    return;
  }
  // Idle without a text is no verdict, since the dictation can be idle before anything was
  // recognised; the run then goes on until its timeout.
  if (micSeconds_ && event.phase == Phase::Idle && !app_.testModes->micTestText().isEmpty()) {
    printLine(QStringLiteral("MICTEST OK 录音 %1s | 结果=").arg(*micSeconds_) + app_.testModes->micTestText());
    end(0);
  }
}

// ---- --decode-wav ----

void PipelineModes::runDecodeWav(const QString& path) {
  // Being set is what counts here, even with an empty value: going idle then no longer ends the
  // run, and the result of the retried segment does.
  if (qEnvironmentVariableIsSet("DORV_FAULT_FAIL_SEGMENTS")) {
    faultValue_ = qEnvironmentVariable("DORV_FAULT_FAIL_SEGMENTS");
  }
  // Nothing of the road sees these events, so nothing is inserted.
  const QPointer<PipelineModes> weak(this);
  // Installed before decodeWav(), so an event that arrives during that call is not lost.
  app_.core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->decodeWavEvent(e);
  };
  if (!app_.requireRealEngine(QStringLiteral("WAVTEST"))) return;
  const Core::Outcome accepted = app_.core->decodeWav(path);
  // A file that is not accepted brings no later event to wait for, so the run ends here with the
  // status and the reason.
  if (accepted.status != DORV_OK) {
    printLine(QStringLiteral("WAVTEST FAIL 受理失败（%1）").arg(accepted.status) + accepted.error.value_or(QString()));
    ended_ = true;
    app_.testModes->exitProcess(1);
    return;
  }
  // A file whose length cannot be read gets the 25 s budget.
  const double budget = decodeBudget(wavDurationSeconds(path));
  app_.afterModeDelay(budget, [weak, budget] {
    if (!weak || weak->ended_) return;
    printLine(QStringLiteral("WAVTEST FAIL 超时（") + secondsText(budget) + QStringLiteral("s 预算）"));
    weak->ended_ = true;
    weak->app_.testModes->exitProcess(1);
  });
}

void PipelineModes::decodeWavEvent(const CoreEvent& event) {
  if (ended_) return;
  Core* core = app_.core.get();
  switch (event.kind) {
    case EventKind::Notice:
      printLine(QStringLiteral("WAVNOTICE ") + event.code() + QLatin1Char(' ') + event.message());
      break;
    case EventKind::Result:
      printLine(QStringLiteral("WAVRESULT ") + event.text());
      break;
    case EventKind::FailedSegments: {
      const std::vector<int64_t> indexes = event.integers("indexes");
      printLine(QStringLiteral("WAVFAILED ") + indexList(indexes));
      // With no failed segment there is nothing to retry. Otherwise just the first is retried, and
      // its SegmentResult event ends the run, with status 1 if the text is empty.
      if (indexes.empty() || !core) break;
      const Core::Outcome r = core->retrySegment(indexes.front());
      printLine(QStringLiteral("WAVRETRY 第 %1 段 返回=%2 ").arg(indexes.front()).arg(r.status) +
                r.error.value_or(QString()));
      break;
    }
    case EventKind::SegmentResult:
      printLine(QStringLiteral("WAVSEGRESULT ") + event.text());
      end(event.text().isEmpty() ? 1 : 0);
      break;
    case EventKind::SubmitRequest:
      // Ends the process after the core has asked for the insertion and before it gets an answer,
      // so the task is left open.
      if (qEnvironmentVariableIsSet("DORV_KILL_ON_SUBMIT")) {
        ended_ = true;
        app_.testModes->killProcess();
        break;
      }
      // No injector here: the text stays with the core.
      if (core && !event.taskId().isEmpty()) {
        core->submitResult(event.taskId(), QStringLiteral("undelivered"), QStringLiteral("cli"));
      }
      break;
    case EventKind::Error: {
      const QString code = event.code();
      // Partial results and submit errors are printed and the run goes on; a submit error is
      // expected after the undelivered answer above. Other codes end it with status 2.
      if (code.startsWith(QLatin1String("partial_result"))) {
        printLine(QStringLiteral("WAVPARTIAL ") + event.message());
      } else if (code.startsWith(QLatin1String("submit_"))) {
        printLine(QStringLiteral("WAVSUBMIT ") + code + QStringLiteral("（CLI 无注入器，属预期）"));
      } else {
        printLine(QStringLiteral("WAVERROR ") + code + QStringLiteral(": ") + event.message());
        end(2);
      }
      break;
    }
    case EventKind::State:
      // With a failed segment the verdict is its retry's.
      if (event.phase == Phase::Idle && !faultValue_) {
        printLine(QStringLiteral("WAVTEST OK"));
        end(0);
      }
      break;
    default:
      break;
  }
}

// ---- --segment-test ----

void PipelineModes::runSegmentTest() {
  if (!app_.requireRealEngine(QStringLiteral("SEGTEST"))) return;
  Core& core = *app_.core;
  // Read before the retry, so the list shows the core's state untouched by this test.
  const std::vector<int64_t> failed = core.failedSegments();
  // A segment that does not exist.
  const Core::Outcome r = core.retrySegment(3);
  // The core must list no failed segments and must also refuse the retry with the expected status
  // and reason. The test of r.error comes before its use, as a refusal without a reason would
  // leave it empty.
  const bool ok =
      failed.empty() && r.status == DORV_ERR_FAILED && r.error && r.error->contains(QStringLiteral("没有可重试"));
  printLine(QStringLiteral("SEGTEST ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
            QStringLiteral(" 可重试段=") + indexList(failed) + QStringLiteral(" 不存在的段返回=%1").arg(r.status) +
            QStringLiteral(" 原因=") + (r.error ? *r.error : QStringLiteral("-")));
  end(ok ? 0 : 1);
}

}  // namespace dorv::selftest
