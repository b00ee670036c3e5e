// The routing of the core's events: each kind goes, in a fixed order of
// kinds, to the status menu, the capsule, the mini window, the wizard's
// probe, insertion, the application model and media pausing; the
// insertion's outcome goes back to the core. While the probe is active the
// wizard owns the screen: the dictation's texts and errors go to it instead
// of the capsule, and its result is reported delivered without insertion.
// The microphone test's lines ride along on standard output.
#include <signal.h>
#include <unistd.h>

#include <QJsonArray>
#include <QPointer>
#include <cmath>
#include <cstdio>

#include "AppDelegate.h"
#include "CommandLine.h"
#include "Log.h"
#include "dictation/FocusedField.h"
#include "dictation/TextUnits.h"
#include "tray/StatusController.h"

namespace dorv {
namespace {

// Flushes after each line because standard output to a pipe is buffered in blocks; a reader would
// otherwise wait, and lines could be lost when the process is killed.
void printLine(const QString& text) {
  std::fputs(text.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A number key of the payload: 0 when absent or not a number.
double numberKey(const QJsonObject& payload, const char* key) {
  // A missing key yields an undefined QJsonValue, which isDouble() rejects, so absence and a wrong
  // type take the same path.
  const QJsonValue v = payload.value(QLatin1String(key));
  return v.isDouble() ? v.toDouble() : 0.0;
}

// An integer key: 0 when absent, not a number or not whole.
int64_t integerKey(const QJsonObject& payload, const char* key) {
  const QJsonValue v = payload.value(QLatin1String(key));
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  // The bound lies just under 2 to the 53rd (9007199254740992), up to which a double holds each
  // integer exactly, and it keeps the cast in range. So 3.5 and 1e16 both give 0, while 12 gives
  // 12.
  if (d != std::floor(d) || std::abs(d) > 9.0e15) return 0;
  return static_cast<int64_t>(d);
}

// Drops unsuitable elements and keeps the rest: [0,"a",1.5,2] becomes {0,2}.
// Core::failedSegments() is stricter and returns nothing for such a list. A missing key or a value
// that is no array gives an empty list.
std::vector<int64_t> integerList(const QJsonObject& payload, const char* key) {
  std::vector<int64_t> out;
  const QJsonValue v = payload.value(QLatin1String(key));
  if (!v.isArray()) return out;
  for (const QJsonValue& item : v.toArray()) {
    const double d = item.toDouble(std::nan(""));
    if (item.isDouble() && d == std::floor(d)) out.push_back(static_cast<int64_t>(d));
  }
  return out;
}

// Counts with characterCount() rather than QString::size(), which counts UTF-16 units and would
// report 2 for one character outside the basic plane.
QString count(const QString& text) { return QString::number(characterCount(text)); }

// printf's own rounding (halves to even), which the lines' readers expect.
template <class... Args>
QString cFormat(const char* format, Args... args) {
  // snprintf stops at 511 bytes plus the terminator, so longer output is cut. As for rounding,
  // %.0f turns 2.5 into 2.
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return QString::fromUtf8(buf);
}

}  // namespace

// Each event takes one branch. The core, the model and the windows are optional and are tested
// before use, and the microphone test's state is read once so that a branch works with one answer
// throughout.
void AppDelegate::handleEvent(const CoreEvent& event) {
  const EventKind kind = event.kind;
  const QJsonObject& payload = event.payload;
  const bool micTest = micTestRunning();

  if (kind == EventKind::State) {
    // A state event without a recognised phase changes nothing, not even lastPhase.
    if (!event.phase) return;
    const Phase phase = *event.phase;
    lastPhase = phase;
    if (status) status->setPhase(phase);
    if (mini) mini->state().setPhase(phase);
    if (onboarding) onboarding->probe().setPhase(phase);
    // The menu, the mini window and the probe have already received the phase; the capsule alone
    // is held back while the wizard is active.
    if (overlay && !probeActive()) overlay->setPhase(phase);
    quickTapPhase(phase);
    updateEscTap(phase);
    updateMediaPause(phase);
    // A hotkey refresh that was put off is tried again on a phase change, after lastPhase has its
    // new value.
    if (hotkeyRefreshDeferred) refreshHotkey();
  } else if (kind == EventKind::Result) {
    const QString text = event.text();
    if (micTest) micTestText = text;
    const int n = static_cast<int>(characterCount(text));
    // A probe result skips the capsule, the recent text and the detail line, but history,
    // statistics and latency below are still updated.
    if (!probeActive()) {
      if (overlay) {
        // In privacy mode the capsule is given the character count alone, not the text.
        if (privacyOn) {
          overlay->showRedactedResult(n);
        } else {
          overlay->showResult(text);
        }
      }
      // Privacy mode passes an empty string, so the menu does not receive the new text.
      if (status) status->setRecentText(privacyOn ? QString() : text);
      setDetail(QStringLiteral("已识别 %1 字，正在上屏…").arg(n));
    }
    if (model) {
      model->refreshHistory();
      model->refreshStats();
    }
    // A payload without latency_ms gives 0, and that 0 is also passed on to the status menu.
    const double latency = numberKey(payload, "latency_ms");
    if (micTest) {
      printLine(cFormat("RESULT 松手→出字 %.0fms（其中识别 %.0fms）", latency, numberKey(payload, "decode_ms")));
    }
    if (status) status->setLatency(latency);
  } else if (kind == EventKind::Notice) {
    const QString code = event.code(), message = event.message();
    // Logged before the emptiness check, so a notice that carries just a code still leaves a
    // trace.
    stderrLog(QStringLiteral("提示 ") + code + QStringLiteral(": ") + message);
    if (message.isEmpty()) return;
    setDetail(message);
    // Other notices change the detail line alone; reaching the recording limit is also shown in
    // the capsule.
    if (code == QLatin1String("record_limit") && overlay) overlay->showError(message);
  } else if (kind == EventKind::Error) {
    const QString code = event.code(), message = event.message();
    // The code stands in when the core sent no message, so the user does not see an empty error.
    const QString shown = message.isEmpty() ? code : message;
    // Read once, before probeFailed() runs, so that the submit_ check further down uses the same
    // answer even if that call changes the probe's state.
    const bool probe = probeActive();
    if (probe) {
      onboarding->probeFailed(code, message);
    } else {
      if (overlay) {
        // A partial result gets a fixed hint about retrying in the capsule, while the status menu
        // still shows the core's own message.
        overlay->showError(code.startsWith(QLatin1String("partial_result"))
                               ? QStringLiteral("有段落没识别成功，已上屏其余部分 · Ctrl+R 重试")
                               : shown);
      }
      if (status) status->showError(shown);
    }
    stderrLog(QStringLiteral("错误 ") + code + QStringLiteral(": ") + message);
    if (micTest) {
      // With failing segments injected on purpose, a partial result is what the microphone test is
      // waiting for, so it goes on. Any other error ends the run with exit code 2.
      if (code.startsWith(QLatin1String("partial_result")) && qEnvironmentVariableIsSet("DORV_FAULT_FAIL_SEGMENTS")) {
        printLine(QStringLiteral("PARTIALSEG ") + message);
      } else {
        printLine(QStringLiteral("MICTEST FAIL ") + code + QStringLiteral(": ") + message);
        exitProcess(2);
        return;
      }
    }
    // Replaces the detail line for failed submissions, telling the user where the text can be
    // fetched. During a probe no insertion was attempted, so this is skipped.
    if (code.startsWith(QLatin1String("submit_")) && !probe) {
      setDetail(QStringLiteral("没能上屏：") + message + QStringLiteral("。文字已保存，菜单「复制上次结果」可取回"));
    }
    if (model) model->refreshHistory();
  } else if (kind == EventKind::SubmitRequest) {
    // Ends the process before the request is counted, logged or inserted, so the core receives no
    // outcome for this task.
    if (qEnvironmentVariableIsSet("DORV_KILL_ON_SUBMIT")) {
      // SIGKILL gives the C library no chance to write out its buffers, so pending output is
      // flushed first.
      std::fflush(stdout);
      if (setup_.killSelf) {
        setup_.killSelf();
      } else {
        ::kill(::getpid(), SIGKILL);
      }
      return;
    }
    // Requests that the probe takes below are counted as well.
    ++hotkeySubmitCount;
    const QString taskId = event.taskId(), text = event.text(), mode = event.mode();
    // The log gets the length of the text, not the text itself.
    stderrLog(QStringLiteral("submit_request task=") + taskId + QStringLiteral(" mode=") + mode +
              QStringLiteral(" len=") + count(text));
    // The return value decides the route: true means the wizard took the text, false lets it
    // continue to normal insertion.
    if (onboarding && onboarding->takeProbeResult(text)) {
      // The wizard showed the text; nothing goes to another application.
      if (core) core->submitResult(taskId, QStringLiteral("ok"), QString());
      if (model) {
        model->refreshHistory();
        model->refreshStats();
      }
      return;
    }
    // Insertion reports back through a callback that may run after this object is destroyed.
    // QPointer is then null and the outcome is dropped. The task id and text are captured by value
    // for the same reason.
    const QPointer<AppDelegate> weak(this);
    injector.insert(text, mode, [weak, taskId, text](std::optional<QString> why, Injector::Result result) {
      if (weak) weak->insertionFinished(taskId, text, std::move(why), result);
    });
    if (model) model->refreshHistory();
  } else if (kind == EventKind::PendingResult) {
    // A chars key takes precedence over counting: chars 12 shows 12 even if the text is absent.
    // Without the key the text itself is counted.
    const QString n =
        payload.contains(QLatin1String("chars")) ? QString::number(integerKey(payload, "chars")) : count(event.text());
    setDetail(QStringLiteral("上次有 ") + n + QStringLiteral(" 字没确认上屏，已放进「复制上次结果」"));
    if (model) model->showToast(QStringLiteral("上次有 ") + n + QStringLiteral(" 字没上屏，菜单可取回"));
  } else if (kind == EventKind::Meter) {
    // A payload without rms sets the level to 0. The overlay can exist without a view, hence both
    // checks.
    if (overlay && overlay->view()) overlay->view()->level = static_cast<float>(numberKey(payload, "rms"));
    if (model) model->updateMeter(payload);
  } else if (kind == EventKind::FailedSegments) {
    const std::vector<int64_t> indexes = integerList(payload, "indexes");
    if (micTest) {
      QStringList list;
      for (int64_t i : indexes) list.push_back(QString::number(i));
      printLine(QStringLiteral("FAILEDSEG [") + list.join(QStringLiteral(", ")) + QLatin1Char(']'));
      // The microphone test retries the first failed segment alone. The line below prints just
      // whether the retry was accepted; its text arrives later as a SegmentResult event.
      if (!indexes.empty() && core) {
        const Core::Outcome r = core->retrySegment(indexes.front());
        printLine(QStringLiteral("SEGRETRY 第 %1 段 返回=%2 ").arg(indexes.front()).arg(r.status) +
                  r.error.value_or(QString()));
      }
    }
    if (status) {
      const QPointer<AppDelegate> weak(this);
      // Also called with an empty list, so that the menu is told when no failed segments remain.
      // The closure holds a QPointer because a menu item can be chosen later.
      status->setFailedSegments(indexes, [weak](int64_t index) {
        if (weak) weak->retrySegment(index);
      });
    }
  } else if (kind == EventKind::SegmentRetryStarted) {
    setDetail(QStringLiteral("正在重跑第 %1 段…").arg(integerKey(payload, "index")));
  } else if (kind == EventKind::SegmentResult) {
    const int64_t index = integerKey(payload, "index");
    const QString text = event.text();
    if (micTest) {
      printLine(QStringLiteral("SEGRESULT 第 %1 段=").arg(index) + text);
      // In a run with injected failures this event settles the test: exit code 0 when the retry
      // produced text, 1 when it is still empty.
      if (qEnvironmentVariableIsSet("DORV_FAULT_FAIL_SEGMENTS")) {
        printLine(text.isEmpty() ? QStringLiteral("SEGTEST FAIL 重试后仍为空")
                                 : QStringLiteral("SEGTEST OK 单段重试用例通过"));
        if (core) core->onEvent = nullptr;
        core.reset();
        exitProcess(text.isEmpty() ? 1 : 0);
        return;
      }
    }
    // An empty retry must not overwrite what the user has on the clipboard.
    if (text.isEmpty()) return;
    copyToClipboard(text);
    setDetail(
        QStringLiteral("第 %1 段重新识别好了（%2 字），已复制到剪贴板").arg(index).arg(integerKey(payload, "chars")));
  } else if (kind == EventKind::PartialText) {
    const QString text = event.text();
    // The wizard gets the partial text and the branch ends, so neither the capsule nor the
    // microphone test's output sees it.
    if (probeActive()) {
      onboarding->probePartial(text);
      return;
    }
    if (overlay) {
      if (privacyOn) {
        overlay->showRedactedPartial();
      } else {
        overlay->showPartial(text);
      }
    }
    if (micTest) {
      printLine(QStringLiteral("PARTIAL ") + text +
                QStringLiteral("  [解码 %1ms]").arg(static_cast<int64_t>(numberKey(payload, "ms"))));
    }
  } else if (kind == EventKind::Stats) {
    if (model) model->refreshStats();
  } else if (kind == EventKind::HistoryChanged) {
    if (model) model->refreshHistory();
  } else if (kind == EventKind::ConfigChanged) {
    if (model) {
      model->refreshConfig();
      // The flag is a cached copy used by the other branches, so it has to be read after
      // refreshConfig() has loaded the new values.
      privacyOn = model->config().privacy_mode;
    }
    const QString toml = event.toml();
    if (!toml.isEmpty()) stderrLog(QStringLiteral("配置已更新（%1 字节）").arg(toml.toUtf8().size()));
  } else if (kind == EventKind::ModelProgress) {
    const QString id = event.string(QStringLiteral("id"));
    const double received = numberKey(payload, "received"), total = numberKey(payload, "total");
    QString phase = event.string(QStringLiteral("phase"));
    // The default applies when the key is absent; a phase that is present is passed on as it came.
    if (!payload.contains(QLatin1String("phase"))) phase = QStringLiteral("downloading");
    if (model) {
      // The map is copied, changed for one id and handed back whole through the setter, which
      // leaves the entries of other downloads as they were.
      std::map<QString, PullProgress> pulling = model->pulling();
      pulling[id] = PullProgress{received, total, phase};
      model->setPulling(std::move(pulling));
    }
    const double mib = 1048576.0;
    // Prints while the whole mebibytes received are a multiple of 64: 128.7 counts as 128 and
    // prints, 130 does not. Several events within the same mebibyte each print, and an unknown
    // total of 0 prints nothing.
    if (total > 0 && static_cast<int64_t>(received / mib) % 64 == 0) {
      printLine(cFormat("MODELPROGRESS %s %.0f/%.0f MB", id.toUtf8().constData(), received / mib, total / mib));
    }
  } else if (kind == EventKind::ModelDone) {
    const QString id = event.string(QStringLiteral("id"));
    if (model) {
      std::map<QString, PullProgress> pulling = model->pulling();
      pulling.erase(id);
      model->setPulling(std::move(pulling));
      // A success also removes the failure that an earlier attempt at the same model may have
      // left.
      model->setPullFailure(id, std::nullopt);
      model->refreshModels();
      model->showToast(QStringLiteral("模型已装好，可在引擎列表里切换"));
    }
    pullDone = QStringLiteral("PULLTEST OK ") + id + QLatin1Char(' ') + event.string(QStringLiteral("path"));
    if (firstRunModels) firstRunModels->downloadEnded(id);
    printLine(QStringLiteral("MODELDONE ") + id);
  } else if (kind == EventKind::ModelFailed) {
    const QString id = event.string(QStringLiteral("id"));
    QString message = event.message();
    // As with the phase above, the default replaces a missing key, not an empty message.
    if (!payload.contains(QLatin1String("message"))) message = QStringLiteral("下载失败");
    if (model) {
      std::map<QString, PullProgress> pulling = model->pulling();
      // The progress entry goes before the failure is set, so the id is not listed as both running
      // and failed.
      pulling.erase(id);
      model->setPulling(std::move(pulling));
      model->setPullFailure(id, message);
      model->refreshModels();
      model->showToast(message);
    }
    if (status) status->showError(message);
    pullDone = QStringLiteral("PULLTEST FAIL ") + id + QLatin1Char(' ') + message;
    if (firstRunModels) firstRunModels->downloadEnded(id, message);
  }
}

// Reports each outcome to the core under the task id from the submit request. Unless the insertion
// was confirmed, the text is also put on the clipboard, so the user can paste it by hand.
void AppDelegate::insertionFinished(const QString& taskId, const QString& text, std::optional<QString> why,
                                    Injector::Result result) {
  const QString reason = why.value_or(QString());
  switch (result) {
    case Injector::Result::ok:
      if (core) core->submitResult(taskId, QStringLiteral("ok"), QString());
      setDetail(QStringLiteral("已上屏（") + count(text) + QStringLiteral(" 字）"));
      // Observation starts from the element that has the focus after the insertion, and is skipped
      // in privacy mode.
      if (!privacyOn) editObserver.start(text, FocusedField(*setup_.desktop->accessibility).element());
      break;
    // The paste may or may not have arrived. The core is told so instead of being given a success
    // or a failure.
    case Injector::Result::unknown:
      if (core) core->submitResult(taskId, QStringLiteral("unknown"), reason);
      copyToClipboard(text);
      setDetail(QStringLiteral("粘贴没确认成功：已复制到剪贴板，也可从菜单取回"));
      printLine(QStringLiteral("[dorv] unknown 已复制到剪贴板 why=") + reason);
      break;
    case Injector::Result::undelivered:
      if (core) core->submitResult(taskId, QStringLiteral("undelivered"), reason);
      copyToClipboard(text);
      setDetail(QStringLiteral("没上屏（") + reason + QStringLiteral("）：已复制到剪贴板，也可从菜单取回"));
      printLine(QStringLiteral("[dorv] undelivered 已复制到剪贴板 why=") + reason);
      break;
  }
}

// Replaces whatever the clipboard holds with the text.
void AppDelegate::copyToClipboard(const QString& text) {
  setup_.desktop->clipboard->setText(text, {}, [](bool) {});
}

void AppDelegate::retrySegment(int64_t index) {
  if (!core) return;
  const Core::Outcome r = core->retrySegment(index);
  // Success shows nothing here, because the SegmentRetryStarted event sets the detail line.
  if (r.status == DORV_OK) return;
  // An error that is present but empty counts as missing, and the numeric status is shown instead.
  setDetail(r.error && !r.error->isEmpty() ? *r.error : QStringLiteral("这段没法重试（错误码 %1）").arg(r.status));
}

void AppDelegate::suggestionLearned(const Suggestion& suggestion) {
  // In privacy mode the suggestion is neither stored nor shown, since both would reveal dictated
  // words.
  if (privacyOn) return;
  if (model) model->addSuggestion(suggestion.from, suggestion.to);
  setDetail(QStringLiteral("学到一个改法：「") + suggestion.from + QStringLiteral("」→「") + suggestion.to +
            QStringLiteral("」，设置 → 热词里可采纳"));
}

void AppDelegate::selectionStatus(const QString& text) { setDetail(text); }

void AppDelegate::selectionError(const QString& message) {
  // The second code point, U+FE0E, asks for the plain text form of the warning sign instead of the
  // emoji.
  setDetail(QStringLiteral("\u26A0\uFE0E ") + message);
  if (status) status->showErrorIcon(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Dorv 出错"));
}

}  // namespace dorv
