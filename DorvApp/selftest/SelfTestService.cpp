/*
 * Runs the self-tests that work the core over a stretch of time, along with a latency report. The
 * contract, soak, fallback and privacy modes hook the core's event callback, start a decode or
 * submit a text, and let the events lead to one verdict line and an exit status. AppDelegate makes
 * one ServiceModes object on first use, and the progress of a run lives in its fields between
 * events. Where a timer guards a run, the timer and the last event race, and a flag lets only the
 * first of them report. The callback is set before the work starts so that no event is missed.
 */
#include "selftest/SelfTestService.h"

#include <QAction>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPointer>
#include <cmath>
#include <cstdio>

#include "AppDelegate.h"
#include "Log.h"
#include "dictation/TextUnits.h"
#include "selftest/SelfTestHarness.h"

namespace dorv {
namespace {

using selftest::boolText;

// printf's own rounding, as the other modes' lines have it.
template <class... Args>
QString cFormat(const char* format, Args... args) {
  char buf[512];
  // snprintf cuts longer text at 511 bytes and still ends it with a null byte.
  std::snprintf(buf, sizeof buf, format, args...);
  return QString::fromUtf8(buf);
}

bool isWhole(const QJsonValue& v) {
  // The finite check is needed because trunc leaves infinity unchanged, so infinity would
  // otherwise pass as whole. 1500 is whole, 12.5 is not.
  return v.isDouble() && std::isfinite(v.toDouble()) && std::trunc(v.toDouble()) == v.toDouble();
}

// A JSON number as it reads ("1500", "12.5"); "-" when the key is absent.
QString jsonNumber(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // A value of another type, such as a string or null, is shown as "-" too.
  if (!v.isDouble()) return QStringLiteral("-");
  // The limit lies just under 2^53, about 9.007e15, up to which a double holds every integer
  // exactly, so the cast neither overflows nor changes the value.
  if (isWhole(v) && std::fabs(v.toDouble()) < 9.0e15) return QString::number(static_cast<int64_t>(v.toDouble()));
  return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
}

}  // namespace

bool AppDelegate::runServiceMode(const cli::PlannedMode& planned) {
  if (!ServiceModes::handles(planned.mode())) return false;
  // The object is looked up among the direct children, so a second call reuses it together with
  // its state. A new one is parented to the delegate by its constructor, and Qt deletes it with
  // its parent.
  auto* modes = findChild<ServiceModes*>(QString(), Qt::FindDirectChildrenOnly);
  if (!modes) modes = new ServiceModes(*this, *setup_.desktop, *setup_.coreApi);
  return modes->run(planned);
}

ServiceModes::ServiceModes(AppDelegate& app, platform::Desktop& desktop, const CoreApi& api)
    : QObject(&app), residentMegabytes(&selftest::residentMegabytes), app_(app), desktop_(desktop), api_(api) {}

// This list and the switch in run() must name the same modes: one missing here is turned away
// before run() is asked.
bool ServiceModes::handles(cli::Mode mode) {
  switch (mode) {
    case cli::Mode::contract:
    case cli::Mode::soak:
    case cli::Mode::bench:
    case cli::Mode::fallbackTest:
    case cli::Mode::privacyTest:
    case cli::Mode::pullModel:
    case cli::Mode::lanServe:
      return true;
    default:
      return false;
  }
}

bool ServiceModes::run(const cli::PlannedMode& planned) {
  // value(i) gives an empty string when the plan holds fewer values, so a missing one reaches the
  // mode as empty text instead of reading past the end.
  const QStringList& v = planned.values;
  switch (planned.mode()) {
    case cli::Mode::contract:
      runContract();
      return true;
    case cli::Mode::soak:
      runSoak(v.value(0), v.value(1));
      return true;
    case cli::Mode::bench:
      runBench();
      return true;
    case cli::Mode::fallbackTest:
      runFallback(v.value(0));
      return true;
    case cli::Mode::privacyTest:
      runPrivacy(v.value(0));
      return true;
    case cli::Mode::pullModel:
      runPullModel(v.value(0));
      return true;
    case cli::Mode::lanServe:
      runLanServe(v.value(0));
      return true;
    default:
      return false;
  }
}

// ---- --contract ----

void ServiceModes::runContract() {
  Core* core = app_.core.get();
  if (!core) {
    printLine(QStringLiteral("CONTRACT FAIL 没有 core"));
    app_.testModes->exitProcess(1);
    return;
  }
  if (core->handle()) core->setTestMode(true);
  // A dictation that already exists is kept from inserting for real while the test text goes
  // through.
  if (app_.dictation) app_.dictation->injector().dryRun = true;
  contract_ = {};
  platform::Scheduler& clock = *desktop_.scheduler;
  // The whole exchange gets 8 seconds on the scheduler's clock.
  const double deadline = clock.now() + 8;
  const QPointer<ServiceModes> weak(this);
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->contractEvent(e);
  };
  core->debugSubmitText(QStringLiteral("契约测试：这条不该出现在任何输入框里"));
  // Blocks here while the events come in, looking every 0.05 seconds. Only the result and the
  // submit request are waited for; the state event is required by the verdict but does not prolong
  // the wait. A timeout needs no branch of its own, since a flag still unset makes the verdict
  // FAIL.
  selftest::waitUntil([this] { return contract_.result && contract_.submit; }, clock, deadline, 0.05);

  const bool ok = contract_.state && contract_.result && contract_.submit && contract_.problem.isEmpty();
  printLine(QStringLiteral("CONTRACT ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
            QStringLiteral(" ABI=") + QString::number(Core::abiVersion(api_)) + QStringLiteral(" 事件=") +
            QString::number(contract_.count) + QStringLiteral(" 状态=") + boolText(contract_.state) +
            QStringLiteral(" 结果=") + boolText(contract_.result) + QStringLiteral(" 提交=") +
            boolText(contract_.submit) + QStringLiteral(" 问题=") +
            (contract_.problem.isEmpty() ? QStringLiteral("无") : contract_.problem));
  app_.exitDroppingCore(ok);
}

void ServiceModes::contractEvent(const CoreEvent& e) {
  ++contract_.count;
  // A problem fails the contract even if all the expected events arrive. Only the latest is kept,
  // as a later one overwrites it.
  if (e.type.isEmpty() || e.seq == 0) contract_.problem = QStringLiteral("kind/seq 为空");
  // Other phases are counted as events but do not prove that the core reached the insertion or its
  // end.
  if (e.kind == EventKind::State && (e.phase == Phase::Inserting || e.phase == Phase::Idle)) contract_.state = true;
  if (e.kind == EventKind::Result && !e.text().isEmpty()) contract_.result = true;
  if (e.kind != EventKind::SubmitRequest) return;
  if (e.taskId().isEmpty()) contract_.problem = QStringLiteral("submit_request 缺 task_id");
  // An absent mode is a paste; only one sent empty is missing.
  if (e.mode().isEmpty()) contract_.problem = QStringLiteral("submit_request 缺 mode");
  contract_.submit = true;
  // Undelivered: the contract's text goes into no application.
  if (app_.core) app_.core->submitResult(e.taskId(), QStringLiteral("undelivered"), QStringLiteral("contract"));
}

// ---- --soak ----

void ServiceModes::runSoak(const QString& count, const QString& path) {
  Core* core = app_.core.get();
  const std::optional<int64_t> n = cli::parseInteger(count);
  soak_ = {};
  // Text that is not a number gives 10 rounds, and a number below 1 is raised to 1, so "0" and
  // "-3" both run one round.
  soak_.target = n ? std::max<int64_t>(*n, 1) : 10;
  soak_.path = path;
  // A provisional figure, so that a run that times out before its first decode ends still has
  // something to compare with.
  soak_.baseline = static_cast<int64_t>(residentMegabytes());
  const QPointer<ServiceModes> weak(this);
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->soakEvent(e);
  };
  if (!app_.requireRealEngine(QStringLiteral("SOAK"))) {
    // Marked finished so that an event still to come cannot start another round or print a
    // verdict.
    soak_.finished = true;
    return;
  }
  const Core::Outcome r = core->decodeWav(path);
  if (r.status != DORV_OK) {
    soak_.finished = true;
    printLine(QStringLiteral("SOAK FAIL 第一次就受理失败（%1）").arg(r.status) + r.error.value_or(QString()));
    app_.testModes->exitProcess(1);
    return;
  }
  soak_.decodeStart = desktop_.scheduler->now();
  // The limit grows with the count: 20 seconds a round and 30 to spare, so 10 rounds get 230
  // seconds. It is armed only once the first decode has been accepted.
  app_.afterModeDelay(static_cast<double>(soak_.target) * 20 + 30, [weak] {
    if (weak) weak->finishSoak(SoakEnd::timedOut);
  });
}

// Drives the soak: each idle state closes a round, prints its line and starts the next decode,
// until the target, too many failures or a refused decode ends it.
void ServiceModes::soakEvent(const CoreEvent& e) {
  if (soak_.finished) return;
  switch (e.kind) {
    case EventKind::SubmitRequest:
      // Every request with a task id is answered as undelivered, so the decoded text is put into
      // no application.
      if (!e.taskId().isEmpty() && app_.core) {
        app_.core->submitResult(e.taskId(), QStringLiteral("undelivered"), QStringLiteral("soak"));
      }
      return;
    case EventKind::Error:
      // The answer above is undelivered on purpose.
      if (e.code().startsWith(QLatin1String("submit_"))) return;
      // Counted over the whole run and not reset by a good round. The error does not end the
      // round; the idle state that follows does, which is why the line names done + 1.
      ++soak_.failures;
      printLine(QStringLiteral("SOAK 第 %1 次出错：").arg(soak_.done + 1) + e.code() + QLatin1Char(' ') + e.message());
      return;
    case EventKind::State:
      break;
    default:
      return;
  }
  if (e.phase != Phase::Idle) return;
  ++soak_.done;
  // Read once, so that the baseline and the printed line use the same figure.
  const double rss = residentMegabytes();
  if (!soak_.baselineTaken) {
    // The first decode loads what every later one reuses: growth counts
    // from here.
    soak_.baseline = static_cast<int64_t>(rss);
    soak_.baselineTaken = true;
  }
  platform::Scheduler& clock = *desktop_.scheduler;
  printLine(cFormat("SOAK %lld/%lld %.0fms RSS=%.0fMB", static_cast<long long>(soak_.done),
                    static_cast<long long>(soak_.target), (clock.now() - soak_.decodeStart) * 1000, rss));
  // Checked before the failure limit, so a run that reaches its target is reported as complete
  // even with three failures.
  if (soak_.done >= soak_.target) {
    finishSoak(SoakEnd::normal);
    return;
  }
  if (soak_.failures >= 3) {
    finishSoak(SoakEnd::endedEarly);
    return;
  }
  // The clock is set before the decode is asked for, so the time printed for the round includes
  // its acceptance.
  soak_.decodeStart = clock.now();
  const Core::Outcome r = app_.core ? app_.core->decodeWav(soak_.path) : Core::Outcome{};
  if (r.status == DORV_OK) return;
  ++soak_.failures;
  printLine(QStringLiteral("SOAK 受理失败 %1 ").arg(r.status) + r.error.value_or(QString()));
  // `normal` only means that no remark is added to the line; the failure just counted already
  // makes the verdict FAIL.
  finishSoak(SoakEnd::normal);
}

void ServiceModes::finishSoak(SoakEnd end) {
  // The timer can fire after the last round has reported, and this keeps it from printing a second
  // verdict.
  if (soak_.finished) return;
  soak_.finished = true;
  const auto now = static_cast<int64_t>(residentMegabytes());
  const int64_t growth = now - soak_.baseline;
  // Growth must stay below 120 MB: from a baseline of 400, 519 passes and 520 fails. A single
  // failure fails the run whatever the memory. A timeout after at least one round is still judged
  // by these two tests.
  bool ok = soak_.failures == 0 && growth < 120;
  // A core that never finishes a decode has shown nothing about its memory.
  if (end == SoakEnd::timedOut && soak_.done == 0) ok = false;
  QString line = QStringLiteral("SOAK ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
                 QStringLiteral(" 次数=%1/%2 失败=%3 RSS %4→%5MB（增长 %6MB）")
                     .arg(soak_.done)
                     .arg(soak_.target)
                     .arg(soak_.failures)
                     .arg(soak_.baseline)
                     .arg(now)
                     .arg(growth);
  if (end == SoakEnd::endedEarly) line += QStringLiteral("（连续失败，提前结束）");
  if (end == SoakEnd::timedOut) line += QStringLiteral("（超时）");
  printLine(line);
  app_.exitDroppingCore(ok);
}

// ---- --bench ----

void ServiceModes::runBench() {
  // A missing core and missing statistics both become an empty object, which has no latency and so
  // ends in the "cannot read" line. Text that is not valid JSON gets there as well, since it
  // parses to a null document.
  const QString text = app_.core ? app_.core->stats().value_or(QStringLiteral("{}")) : QStringLiteral("{}");
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  const QJsonValue latency = doc.isObject() ? doc.object().value(QStringLiteral("latency")) : QJsonValue();
  if (!latency.isObject()) {
    printLine(QStringLiteral("BENCH 读不到统计"));
  } else if (const QJsonObject l = latency.toObject();
             !isWhole(l.value(QStringLiteral("count"))) || l.value(QStringLiteral("count")).toDouble() == 0) {
    printLine(QStringLiteral("BENCH 还没有样本：先按住热键说几句话（或 --mic-test 若干次）再跑"));
  } else {
    printLine(QStringLiteral("BENCH 样本=") + jsonNumber(l, "count") + QStringLiteral(" min=") + jsonNumber(l, "min") +
              QStringLiteral(" p50=") + jsonNumber(l, "p50") + QStringLiteral(" p95=") + jsonNumber(l, "p95") +
              QStringLiteral(" max=") + jsonNumber(l, "max"));
    // The judgement is given only for a whole p95: 1500 still passes, 1501 does not, and with 12.5
    // or no value the line is left out.
    if (isWhole(l.value(QStringLiteral("p95")))) {
      const QString p95 = jsonNumber(l, "p95");
      printLine(l.value(QStringLiteral("p95")).toDouble() <= 1500
                    ? QStringLiteral("BENCH 判定：p95 ") + p95 + QStringLiteral("ms ≤ 1500ms ✅")
                    : QStringLiteral("BENCH 判定：p95 ") + p95 + QStringLiteral("ms > 1500ms ❌"));
    }
  }
  // A slow p95 does not change the exit status; the mode reports and leaves the judgement to the
  // printed line.
  app_.exitDroppingCore(true);
}

// ---- --fallback-test ----

void ServiceModes::runFallback(const QString& path) {
  // On false the mode stops here, before any handler or timer has been set.
  if (!app_.requireRealEngine(QStringLiteral("FALLBACK"))) return;
  // The launch has set DORV_FORCE_UNDELIVERED: every insertion fails, and
  // the road puts the text on the clipboard instead.
  Core* core = app_.core.get();
  if (core->handle()) core->setTestMode(true);
  // The mode runs before the interactive set-up: the road that inserts is
  // made here, without its key.
  if (!app_.model) {
    app_.model = std::make_unique<AppModel>(*core, *desktop_.scheduler);
    // The configuration is loaded before the dictation is built on this model.
    app_.model->refreshConfig();
  }
  if (!app_.dictation) app_.dictation = std::make_unique<Dictation>(app_.core, *app_.model, desktop_);
  resultText_.clear();
  submitted_ = false;
  const QPointer<ServiceModes> weak(this);
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->fallbackEvent(e);
  };
  // The outcome is not looked at here: if no events follow a refused decode, the timer below
  // reports the timeout.
  core->decodeWav(path);
  app_.afterModeDelay(25, [weak] {
    // The verdict may already have been printed by fallbackEvent, in which case the timer does
    // nothing.
    if (!weak || weak->ended_) return;
    weak->ended_ = true;
    printLine(QStringLiteral("FALLBACK FAIL 超时（submitted=") + boolText(weak->submitted_) + QStringLiteral("）"));
    weak->app_.testModes->exitProcess(1);
  });
}

void ServiceModes::fallbackEvent(const CoreEvent& e) {
  if (ended_) return;
  switch (e.kind) {
    case EventKind::Result:
      resultText_ = e.text();
      printLine(QStringLiteral("FALLBACKRESULT ") + resultText_);
      return;
    case EventKind::SubmitRequest:
      submitted_ = true;
      // Unlike in the other tests, the request goes to the real dictation handler, because its
      // falling back to the clipboard is what is being tested.
      if (app_.dictation) app_.dictation->handleEvent(e);
      return;
    case EventKind::Notice:
      printLine(QStringLiteral("FALLBACKNOTICE ") + e.code() + QLatin1Char(' ') + e.message());
      return;
    case EventKind::State:
      break;
    default:
      return;
  }
  // An idle state before the submit request says nothing about the insertion, so the verdict waits
  // for one that comes after it.
  if (e.phase != Phase::Idle || !submitted_) return;
  const QString clipboard = desktop_.clipboard->text().value_or(QString());
  // The first 12 characters are enough for a match. The check for an empty result is needed
  // because an empty prefix is contained in any clipboard text and would pass.
  const bool onClipboard = !resultText_.isEmpty() && containsText(clipboard, leadingCharacters(resultText_, 12));
  // Here the whole text must match: the core has to give back exactly the result it announced.
  const bool retrievable = app_.core && app_.core->lastResult().value_or(QString()) == resultText_;
  const bool ok = onClipboard && retrievable;
  ended_ = true;
  printLine(QStringLiteral("FALLBACK ") + (ok ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
            QStringLiteral(" 剪贴板=") + boolText(onClipboard) + QStringLiteral(" 可取回=") + boolText(retrievable) +
            QStringLiteral(" 文本=") + leadingCharacters(resultText_, 20));
  app_.exitDroppingCore(ok);
}

// ---- --privacy-test ----

void ServiceModes::runPrivacy(const QString& path) {
  if (!app_.requireRealEngine(QStringLiteral("PRIVACY"))) return;
  Core* core = app_.core.get();
  // Nothing below can run without a core, and the timer is not armed either.
  if (!core) return;
  if (core->handle()) core->setTestMode(true);
  // privacyEvent takes an empty text as a sign that no result has come yet, so one from an earlier
  // run must not remain.
  resultText_.clear();
  const QPointer<ServiceModes> weak(this);
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->privacyEvent(e);
  };
  core->decodeWav(path);
  app_.afterModeDelay(25, [weak] {
    if (!weak || weak->ended_) return;
    weak->ended_ = true;
    printLine(QStringLiteral("PRIVACYTEST FAIL 超时"));
    weak->app_.testModes->exitProcess(1);
  });
}

void ServiceModes::privacyEvent(const CoreEvent& e) {
  if (ended_) return;
  if (e.kind == EventKind::SubmitRequest) {
    // Answered here: the test's text is pasted nowhere.
    if (!e.taskId().isEmpty() && app_.core) {
      app_.core->submitResult(e.taskId(), QStringLiteral("undelivered"), QStringLiteral("privacy-test"));
    }
    return;
  }
  // Everything else goes its normal way, so the tray menu shows what a user
  // would see.
  if (app_.dictation) app_.dictation->handleEvent(e);
  if (e.kind == EventKind::Result) resultText_ = e.text();
  // The menu is judged only at an idle state that follows a non-empty result. The event has been
  // handled above by then, so the menu is already up to date.
  if (e.kind != EventKind::State || e.phase != Phase::Idle || resultText_.isEmpty()) return;
  const QAction* recent = app_.status ? app_.status->recentItem : nullptr;
  // A missing tray, a missing item and a hidden item all give an empty title, which counts as no
  // leak.
  const QString title = recent && recent->isVisible() ? recent->text() : QString();
  // Eight leading characters are compared and not the whole text, so a title that shows only the
  // beginning of the result still counts as a leak.
  const bool leaked = !title.isEmpty() && containsText(title, leadingCharacters(resultText_, 8));
  ended_ = true;
  printLine(QStringLiteral("PRIVACYTEST ") + (leaked ? QStringLiteral("FAIL") : QStringLiteral("OK")) +
            QStringLiteral(" 最近菜单=") + (title.isEmpty() ? QStringLiteral("（空）") : title) +
            QStringLiteral(" 文本=") + leadingCharacters(resultText_, 16));
  app_.exitDroppingCore(!leaked);
}

// ---- --pull-model ----

void ServiceModes::runPullModel(const QString& id) {
  Core* core = app_.core.get();
  if (!core) {
    printLine(QStringLiteral("PULLTEST FAIL core 未就绪"));
    app_.testModes->exitProcess(1);
    return;
  }
  // Without a core handle the download is not attempted, and an outcome made here takes the same
  // failure path as a refusal by the core.
  const Core::Outcome r =
      core->handle() ? core->pullModel(id) : Core::Outcome{DORV_ERR_INVALID, QStringLiteral("core 未就绪")};
  if (r.status != DORV_OK) {
    printLine(QStringLiteral("PULLTEST FAIL rc=%1 ").arg(r.status) + r.error.value_or(QString()));
    // An installed model is what the test wanted.
    app_.testModes->exitProcess(r.status == -5 ? 0 : 1);
    return;
  }
  // The download's events reach the normal handler, which keeps the verdict.
  platform::Scheduler& clock = *desktop_.scheduler;
  TestModes& modes = *app_.testModes;
  // Waits up to 1800 seconds, which is half an hour, and looks for the verdict every 0.2 seconds.
  // The function does not return in between.
  if (!selftest::waitUntil([&modes] { return modes.pullVerdict().has_value(); }, clock, clock.now() + 1800, 0.2)) {
    printLine(QStringLiteral("PULLTEST FAIL 超时"));
    modes.exitProcess(1);
    return;
  }
  const QString verdict = *modes.pullVerdict();
  printLine(verdict);
  // The exit status is taken from the start of the verdict text, so changing that wording where it
  // is produced would turn a success into status 1.
  modes.exitProcess(verdict.startsWith(QLatin1String("PULLTEST OK")) ? 0 : 1);
}

// ---- --lan-serve ----

void ServiceModes::runLanServe(const QString& seconds) {
  // Text that is not a number gives the default of 60 seconds.
  const int64_t t = cli::parseInteger(seconds).value_or(60);
  printLine(QStringLiteral("LANSERVE 等 %1 秒；端口见 config.toml 的 [lan] port 或下面的 notice").arg(t));
  const QPointer<ServiceModes> weak(this);
  app_.afterModeDelay(static_cast<double>(t), [weak] {
    if (!weak || weak->ended_) return;
    weak->ended_ = true;
    AppDelegate& app = weak->app_;
    printLine(QStringLiteral("LANLOG ") +
              (app.core ? app.core->lanLog().value_or(QStringLiteral("[]")) : QStringLiteral("[]")));
    // This lets the core go, so the log has to be read from it first.
    app.exitDroppingCore(true);
  });
}

}  // namespace dorv
