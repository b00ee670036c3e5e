/*
 * Turns the dictation's signals into the lines a command-line test reads on standard output.
 * listen() stores the dictation and connects the handlers, so it has to run before any of them can
 * use dictation_. The microphone test's handlers return at once unless --mic-test is given; the
 * download and kill handlers do not depend on it. A handler that reaches a verdict prints it,
 * halts the dictation and then calls exitProcess().
 */
#include "selftest/TestModes.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
#include "CommandLine.h"
#include "Log.h"
#include "dictation/Dictation.h"
#include "wizard/Onboarding.h"

namespace dorv {
namespace {

// printf's own rounding (halves to even), which the lines' readers expect.
template <class... Args>
QString cFormat(const char* format, Args... args) {
  // Longer output is cut at 511 bytes plus the terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return QString::fromUtf8(buf);
}

// Presence counts, so "0" switches it on too. The variable is read anew on each call and may
// change while the process runs.
bool failSegments() { return qEnvironmentVariableIsSet("DORV_FAULT_FAIL_SEGMENTS"); }

}  // namespace

TestModes::TestModes(AppDelegate& app, Setup setup) : app_(app), setup_(std::move(setup)) {}

bool TestModes::runFirstGroupSelfTest() { return app_.runSelfTestModes(cli::ModeGroup::beforeInteractive); }
bool TestModes::runSecondGroupSelfTest() { return app_.runSelfTestModes(cli::ModeGroup::afterInteractive); }

// The return value tells whether the option was given, not whether the judge passed; that is kept
// in onboardingJudgePassed_.
bool TestModes::runOnboardingJudge() {
  if (!cli::has(setup_.arguments, "--onboarding-selftest")) return false;
  const bool ok = OnboardingProbe::runSelfTest(printLine);
  onboardingJudgePassed_ = ok;
  printLine(ok ? QStringLiteral("ONBOARDING SELFTEST 判定函数 OK")
               : QStringLiteral("ONBOARDING SELFTEST 判定函数 FAIL"));
  return true;
}

bool TestModes::micTestRunning() const { return cli::micTestSeconds(setup_.arguments).has_value(); }

// Returns when the injected exit does, as in the tests. Callers therefore halt the dictation
// beforehand and do nothing after this call.
void TestModes::exitProcess(int status) {
  std::fflush(stdout);
  if (setup_.exit) {
    setup_.exit(status);
  } else {
    std::exit(status);
  }
}

// Keeps a bare pointer, so the dictation must outlive the signals handled here. A second call for
// the same dictation would connect the lambdas again and print their lines twice.
void TestModes::listen(Dictation& dictation) {
  dictation_ = &dictation;
  Dictation* d = &dictation;
  connect(d, &Dictation::partialText, this, &TestModes::partialText);
  connect(d, &Dictation::result, this, [this](const DictationResult& r) {
    if (!micTestRunning()) return;
    micTestText_ = r.text;
    printLine(cFormat("RESULT 松手→出字 %.0fms（其中识别 %.0fms）", r.latencyMs, r.decodeMs));
  });
  connect(d, &Dictation::error, this,
          [this](const DictationError& e) { dictationError(e.code, e.message, e.partialResult()); });
  connect(d, &Dictation::failedSegments, this, &TestModes::failedSegments);
  connect(d, &Dictation::segmentResult, this, &TestModes::segmentResult);
  connect(d, &Dictation::submitRequested, this, &TestModes::submitRequested);
  connect(d, &Dictation::modelProgress, this,
          [this](const QString& id, const PullProgress& p) { modelProgress(id, p.received, p.total); });
  connect(d, &Dictation::modelDone, this, [this](const QString& id, const QString& path) {
    pullVerdict_ = QStringLiteral("PULLTEST OK ") + id + QLatin1Char(' ') + path;
    printLine(QStringLiteral("MODELDONE ") + id);
  });
  // Prints nothing, unlike modelDone; the failure shows up only in pullVerdict(), where a later
  // download's end replaces it.
  connect(d, &Dictation::modelFailed, this, [this](const QString& id, const QString& message) {
    pullVerdict_ = QStringLiteral("PULLTEST FAIL ") + id + QLatin1Char(' ') + message;
  });
}

void TestModes::partialText(const QString& text, double decodeMs) {
  if (!micTestRunning() || dictation_->probeActive()) return;
  // The cast drops the fraction, so 37.6 prints as 37ms, while RESULT goes through printf and
  // rounds.
  printLine(QStringLiteral("PARTIAL ") + text + QStringLiteral("  [解码 %1ms]").arg(static_cast<int64_t>(decodeMs)));
}

void TestModes::dictationError(const QString& code, const QString& message, bool partialResult) {
  if (!micTestRunning()) return;
  // A partial result is expected while segments are made to fail, and the run waits for the retry.
  // Without the switch the same error ends the test with status 2.
  if (partialResult && failSegments()) {
    printLine(QStringLiteral("PARTIALSEG ") + message);
    return;
  }
  printLine(QStringLiteral("MICTEST FAIL ") + code + QStringLiteral(": ") + message);
  dictation_->halt();
  exitProcess(2);
}

void TestModes::failedSegments(const std::vector<int64_t>& indexes) {
  if (!micTestRunning()) return;
  QStringList list;
  for (int64_t i : indexes) list.push_back(QString::number(i));
  printLine(QStringLiteral("FAILEDSEG [") + list.join(QStringLiteral(", ")) + QLatin1Char(']'));
  if (indexes.empty() || !app_.core) return;
  // Only the first index is retried: for [2, 5] segment 2 goes back to the core, and its text
  // arrives in segmentResult().
  const Core::Outcome r = app_.core->retrySegment(indexes.front());
  printLine(QStringLiteral("SEGRETRY 第 %1 段 返回=%2 ").arg(indexes.front()).arg(r.status) +
            r.error.value_or(QString()));
}

void TestModes::segmentResult(int64_t index, const QString& text) {
  if (!micTestRunning()) return;
  printLine(QStringLiteral("SEGRESULT 第 %1 段=").arg(index) + text);
  if (!failSegments()) return;
  printLine(text.isEmpty() ? QStringLiteral("SEGTEST FAIL 重试后仍为空")
                           : QStringLiteral("SEGTEST OK 单段重试用例通过"));
  dictation_->halt();
  // The core's threads end before the verdict ends the process.
  if (app_.core) app_.core->freeCore();
  exitProcess(text.isEmpty() ? 1 : 0);
}

void TestModes::submitRequested() {
  if (!qEnvironmentVariableIsSet("DORV_KILL_ON_SUBMIT")) return;
  // SIGKILL skips destructors and exit handlers, hence the flush in killProcess(). The halt
  // matters when an injected killSelf returns.
  dictation_->halt();
  killProcess();
}

void TestModes::killProcess() {
  std::fflush(stdout);
  if (setup_.killSelf) {
    setup_.killSelf();
  } else {
    ::kill(::getpid(), SIGKILL);
  }
}

void TestModes::modelProgress(const QString& id, double received, double total) {
  const double mib = 1048576.0;
  // Whole MiB in steps of 64: 128.7 counts as 128 and prints, 130 leaves 2 and does not. Several
  // reports within the same MiB each print, and an unknown total (0 or less) prints nothing.
  if (total > 0 && static_cast<int64_t>(received / mib) % 64 == 0) {
    printLine(cFormat("MODELPROGRESS %s %.0f/%.0f MB", id.toUtf8().constData(), received / mib, total / mib));
  }
}

}  // namespace dorv
