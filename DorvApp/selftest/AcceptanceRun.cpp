/*
 * Drives one timed dictation and turns what it saw into printed checks, a JSON report and the exit
 * status. start() hooks into the dictation's events before it registers the key, and record()
 * collects them in a single AcceptanceRecord. finish() comes from the 20 s timer or shortly after
 * a result or a serious error, whichever is earlier. It takes the record away, and that ends the
 * run: later events and later timers find nothing to do.
 */
#include "selftest/AcceptanceRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "AppDelegate.h"
#include "CoreEvent.h"
#include "Log.h"
#include "SharedTmpFile.h"
#include "dictation/TextUnits.h"
#include "selftest/SelfTestHarness.h"

namespace dorv::selftest {
namespace {

// All in scheduler seconds. A result at 5 s brings the finish at 6.2 s and the exit at 6.5 s;
// without an outcome the finish comes at 20 s.
constexpr double kRunSeconds = 20.0;
constexpr double kFinishAfterOutcome = 1.2;
constexpr double kExitAfterFinish = 0.3;
constexpr double kPressAt = 0.8;
// Seconds the synthetic key is held when the WAV cannot be read.
constexpr double kUnreadableHold = 3.0;
// A WAV this small holds no speech worth the name.
constexpr qint64 kSmallestWav = 1000;
constexpr qsizetype kResultShown = 40;

// The number a payload holds, whole part only; none when it is no number.
std::optional<int64_t> wholeNumber(const CoreEvent& event, const char* key) {
  const QJsonValue v = event.payload.value(QLatin1String(key));
  // JSON numbers are doubles here, so a number sent as a string gives none.
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // Casting a double beyond the int64 range is undefined. The limit lies below 2^63, about
  // 9.22e18, so the cast after it is defined; 12.9 becomes 12.
  if (!std::isfinite(d) || std::abs(d) > 9.0e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Why the shared opener refused the report file, as far as the file shows.
QString whyNotOpened(const QString& path, int error) {
  struct stat st {};
  // lstat looks at the link itself, where stat would describe its target. The opener's errno came
  // in as an argument, so this call cannot overwrite it; its text is the answer when none of the
  // three cases fits.
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("那里是符号链接，不跟着写");
    if (!S_ISREG(st.st_mode)) return QStringLiteral("那里不是普通文件");
    if (st.st_uid != ::geteuid()) return QStringLiteral("文件属于别的用户");
  }
  return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

bool recordAcceptanceEvent(AcceptanceRecord& record, const CoreEvent& event, bool overlayVisible) {
  switch (event.kind) {
    case EventKind::State:
      if (event.phase == Phase::Listening) {
        record.sawListening = true;
        // Each listening event overwrites this, so the last one decides.
        record.overlayShown = overlayVisible;
      }
      return false;
    case EventKind::PartialText:
      record.partials.push_back(event.text());
      return false;
    case EventKind::Result:
      record.result = event.text();
      // A missing latency stays empty and drops the latency check. Missing waits become 0, which
      // just leaves them out of that check's detail.
      record.resultLatency = wholeNumber(event, "latency_ms");
      record.resultWait = wholeNumber(event, "wait_ms").value_or(0);
      record.resultEngineWait = wholeNumber(event, "engine_wait_ms").value_or(0);
      return true;
    case EventKind::Error:
      record.errorCode = event.code();
      record.errorMessage = event.message();
      // After a failed polish the run goes on waiting. If a result follows, the record holds both,
      // and acceptanceChecks() looks at the result first.
      return event.code() != QLatin1String("polish_failed");
    default:
      return false;
  }
}

uint64_t acceptanceThreshold(const std::optional<QString>& value) {
  if (!value) return kDefaultAcceptanceThresholdMs;
  QStringView digits(*value);
  if (digits.startsWith(QLatin1Char('+'))) digits = digits.mid(1);
  if (digits.isEmpty()) return kDefaultAcceptanceThresholdMs;
  for (QChar c : digits) {
    // Stricter than toULongLong, which would accept surrounding spaces or another sign: "++5", "
    // 5" and "-5" all give the default.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return kDefaultAcceptanceThresholdMs;
  }
  // With nothing but digits left, the conversion can fail just by overflow: 18446744073709551616
  // is one too many and gives the default.
  bool ok = false;
  const qulonglong n = digits.toULongLong(&ok, 10);
  return ok ? n : kDefaultAcceptanceThresholdMs;
}

// The record is judged as it stands, with no clock or desktop involved. Five checks are made in
// every case and the latency adds a sixth.
std::vector<AcceptanceCheck> acceptanceChecks(const AcceptanceRecord& record, bool grantsGiven,
                                              const QString& grantWords, uint64_t thresholdMs) {
  std::vector<AcceptanceCheck> checks;
  checks.push_back({QStringLiteral("三项权限"), grantsGiven, grantWords});
  checks.push_back({QStringLiteral("接住按键开始录音"), record.sawListening,
                    record.sawListening ? QStringLiteral("收到 listening")
                                        : QStringLiteral("20 秒内没收到按键（权限或热键没生效）")});
  checks.push_back({QStringLiteral("浮层出现"), record.overlayShown,
                    record.overlayShown ? QStringLiteral("listening 时浮层可见") : QStringLiteral("没看到浮层")});
  checks.push_back({QStringLiteral("边说边出字"), !record.partials.isEmpty(),
                    record.partials.isEmpty() ? QStringLiteral("没有流式片段")
                                              : QString::number(record.partials.size()) +
                                                    QStringLiteral(" 段，最后一段：") + record.partials.back()});
  // The presence of a result decides, not its text: an empty one passes with 0 characters.
  if (record.result) {
    checks.push_back({QStringLiteral("松手出结果"), true,
                      QString::number(characterCount(*record.result)) + QStringLiteral(" 字：") +
                          leadingCharacters(*record.result, kResultShown)});
  } else {
    // An error's message explains the missing result; without an error the detail says that there
    // was none.
    checks.push_back({QStringLiteral("松手出结果"), false,
                      record.errorCode ? record.errorMessage.value_or(QString()) : QStringLiteral("没有结果")});
  }
  if (record.resultLatency) {
    const int64_t latency = *record.resultLatency;
    QString detail = QString::number(latency) + QStringLiteral("ms");
    if (record.resultWait > 0 || record.resultEngineWait > 0) {
      detail += QStringLiteral("（其中等预览块提交 %1ms、等引擎锁 %2ms）")
                    .arg(record.resultWait)
                    .arg(record.resultEngineWait);
    }
    // The sign is tested before the cast, since -5 as an unsigned number would be huge and fail.
    // With a threshold of 1500, a latency of 1500 passes and 1501 fails.
    const bool ok = latency <= 0 || static_cast<uint64_t>(latency) <= thresholdMs;
    checks.push_back({QStringLiteral("延迟 ≤%1ms").arg(thresholdMs), ok, detail});
  }
  return checks;
}

bool allChecksPassed(const QJsonArray& checks) {
  for (const QJsonValue& entry : checks) {
    // An entry that is no object reads as an empty one, so its "ok" is undefined and fails the
    // test below.
    const QJsonValue ok = entry.toObject().value(QStringLiteral("ok"));
    if (!ok.isBool() || !ok.toBool()) return false;
  }
  return true;
}

// Missing values are flattened to "" and 0, so the report's own fields do not tell a missing
// latency from one of 0 ms. The list of checks does, as it then has no latency entry.
QJsonObject acceptanceReport(const AcceptanceRecord& record, const QJsonArray& checks, int64_t elapsedSecs) {
  return QJsonObject{
      {QStringLiteral("checks"), checks},
      {QStringLiteral("elapsedSecs"), static_cast<qint64>(elapsedSecs)},
      {QStringLiteral("partials"), QJsonArray::fromStringList(record.partials)},
      {QStringLiteral("result"), record.result.value_or(QString())},
      {QStringLiteral("latencyMs"), static_cast<qint64>(record.resultLatency.value_or(0))},
      {QStringLiteral("waitMs"), static_cast<qint64>(record.resultWait)},
      {QStringLiteral("engineWaitMs"), static_cast<qint64>(record.resultEngineWait)},
      {QStringLiteral("errorCode"), record.errorCode.value_or(QString())},
      {QStringLiteral("errorMessage"), record.errorMessage.value_or(QString())},
  };
}

std::optional<QString> writeSharedReport(const QString& path, const QByteArray& bytes) {
  const int fd = openSharedTmpFile(path, SharedTmpOpen::truncate);
  // errno is read before anything else can change it.
  if (fd < 0) return whyNotOpened(path, errno);
  qsizetype done = 0;
  std::optional<QString> problem;
  // write may take fewer bytes than asked for; `done` marks where the next call goes on. A call
  // interrupted by a signal is repeated from the same place.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as an I/O error instead of looping
    // forever.
    if (n <= 0) {
      problem = QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO));
      break;
    }
    done += n;
  }
  // The descriptor is closed after a failed write too. Some systems report a write error as late
  // as close, but an earlier problem is kept as the first cause.
  if (::close(fd) != 0 && !problem) problem = QString::fromLocal8Bit(std::strerror(errno));
  return problem;
}

AcceptanceRun::AcceptanceRun(AppDelegate& app, platform::Desktop& desktop) : app_(app), desktop_(desktop) {}

QString AcceptanceRun::grantWords() const {
  return permissionStatusWords(*desktop_.accessChecks, platform::kAllPermissions).join(QStringLiteral(" / "));
}

void AcceptanceRun::start(const std::optional<QString>& syntheticWav) {
  platform::Scheduler& clock = *desktop_.scheduler;
  // The record must exist before the hook is set, because record() drops events without one.
  record_.emplace();
  record_->started = clock.now();
  Dictation& road = *app_.dictation;
  road.injector().dryRun = true;
  // The hook is stored in the dictation and may be called after this run is gone; the QPointer is
  // null by then.
  const QPointer<AcceptanceRun> self(this);
  road.beforeRouting = [self](const CoreEvent& e) {
    if (self) self->record(e);
  };

  const AppModel* model = app_.model.get();
  printLine(QStringLiteral("ACCEPTANCE 权限：") + grantWords());
  printLine(QStringLiteral("ACCEPTANCE 模型：") + (model ? model->config().engine : QStringLiteral("?")) +
            QStringLiteral(" / 热键：") + (model ? model->config().hotkey : QStringLiteral("?")));
  printLine(QStringLiteral("ACCEPTANCE 请在 20 秒内按住右 Alt 说一句话（说完松开）…"));
  road.makeKey();
  road.registerHotkey(model ? model->config().hotkey : QStringLiteral("ALT_R"), false);

  if (syntheticWav) {
    const QFileInfo file(*syntheticWav);
    const qint64 size = file.exists() ? file.size() : 0;
    // A missing file counts as 0 bytes and gets the same warning. The run goes on either way and
    // the key is still pressed.
    if (size < kSmallestWav) {
      printLine(QStringLiteral("ACCEPTANCE ⚠️ 模拟麦克风 WAV 读不出来或太短（") + *syntheticWav +
                QStringLiteral("，%1 字节）——会退到真实麦克风").arg(size));
    }
    // The launch set DORV_MIC_WAV before the core started; the core falls
    // back to the microphone when it cannot use the file.
    const double hold = wavDurationSeconds(*syntheticWav).value_or(kUnreadableHold);
    clock.after(kPressAt, this, [this, hold] { syntheticPress(hold); });
  }
  // This timer stays when an outcome brings an earlier finish; finish() then returns at once.
  clock.after(kRunSeconds, this, [this] { finish(); });
}

void AcceptanceRun::syntheticPress(double seconds) {
  // Always right Alt: with another key configured it starts nothing, and
  // the run says so.
  app_.postFlagsChanged(platform::KeyCode::RightAlt, true);
  // The release is timed from the press, not from the start of the run.
  desktop_.scheduler->after(modeDelay(seconds), this,
                            [this] { app_.postFlagsChanged(platform::KeyCode::RightAlt, false); });
}

void AcceptanceRun::record(const CoreEvent& event) {
  if (!record_) return;
  // Read before the event is routed, so the event itself has not changed the overlay yet. No
  // overlay counts as not visible.
  const bool visible = app_.overlay && app_.overlay->isVisible();
  if (recordAcceptanceEvent(*record_, event, visible)) {
    // Events that arrive during this wait are still recorded. A second outcome schedules another
    // finish, which does nothing after the first.
    desktop_.scheduler->after(kFinishAfterOutcome, this, [this] { finish(); });
  }
}

void AcceptanceRun::finish() {
  if (!record_) return;
  // A moved-from optional still holds a value; the reset is what makes running() false and stops a
  // second finish.
  const AcceptanceRecord record = std::move(*record_);
  record_.reset();
  platform::AccessChecks& grants = *desktop_.accessChecks;
  bool granted = true;
  for (platform::Permission p : platform::kAllPermissions) {
    granted = granted && grants.status(p) == PermissionStatus::granted;
  }
  // Unset and empty are told apart here, though both lead to the default threshold.
  const std::optional<QString> thresholdText = qEnvironmentVariableIsSet("DORV_ACCEPT_THRESHOLD_MS")
                                                   ? std::optional(qEnvironmentVariable("DORV_ACCEPT_THRESHOLD_MS"))
                                                   : std::nullopt;
  QJsonArray checks;
  // The printed lines and the report's entries come from the same checks, so they cannot disagree.
  for (const AcceptanceCheck& c : acceptanceChecks(record, granted, grantWords(), acceptanceThreshold(thresholdText))) {
    printLine(QStringLiteral("ACCEPTANCE ") + (c.ok ? QStringLiteral("✅ ") : QStringLiteral("❌ ")) + c.name +
              QStringLiteral("：") + c.detail);
    checks.push_back(QJsonObject{
        {QStringLiteral("name"), c.name}, {QStringLiteral("ok"), c.ok}, {QStringLiteral("detail"), c.detail}});
  }
  // Whole seconds, rounded down: a run of 6.9 s is reported as 6.
  const auto elapsed = static_cast<int64_t>(std::floor(desktop_.scheduler->now() - record.started));
  const QByteArray json = QJsonDocument(acceptanceReport(record, checks, elapsed)).toJson(QJsonDocument::Indented);
  // Written only where the file is this user's own: a stale report of an
  // earlier run must not pass for this one, and a planted link is no way
  // into another file.
  const std::optional<QString> notWritten = writeSharedReport(reportPath, json);
  // The verdict rests on the checks alone. A report that could not be written changes the printed
  // line, not the exit status.
  const bool ok = allChecksPassed(checks);
  const QString verdict = ok ? QStringLiteral("OK") : QStringLiteral("FAIL");
  if (notWritten) {
    printLine(QStringLiteral("ACCEPTANCE ") + verdict + QStringLiteral(" 报告没写成：") + reportPath +
              QStringLiteral("（") + *notWritten + QStringLiteral("）"));
  } else {
    printLine(QStringLiteral("ACCEPTANCE ") + verdict + QStringLiteral(" 报告写好了：") + reportPath);
  }
  // No recording or session outlives the run.
  if (app_.core) app_.core->cancel();
  // `ok` is copied, as this function has returned by the time the callback runs. The dictation is
  // halted before the exit drops the core.
  desktop_.scheduler->after(kExitAfterFinish, this, [this, ok] {
    if (app_.dictation) app_.dictation->halt();
    app_.exitDroppingCore(ok);
  });
}

}  // namespace dorv::selftest
