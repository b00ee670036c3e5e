// --acceptance and --acceptance-synthetic <wav>: at most 20 seconds that
// check what a user notices first (the grants, the key starting a
// recording, the capsule, text streaming in, a result on release, its
// latency), one line per check, then the report /tmp/dorv-acceptance.json
// and the verdict as the exit status. A person holds right Alt and speaks;
// the synthetic variant holds a synthetic right Alt for the WAV's length
// while the WAV stands in for the microphone. The run sees every core event
// before the road routes it. Main thread only; the pure parts are free
// functions for the tests.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace dorv {

class AppDelegate;
struct CoreEvent;

namespace platform {
struct Desktop;
}

namespace selftest {

inline constexpr const char* kAcceptanceReportPath = "/tmp/dorv-acceptance.json";
inline constexpr uint64_t kDefaultAcceptanceThresholdMs = 1500;

// What one run saw.
struct AcceptanceRecord {
  double started = 0;  // the scheduler's seconds
  bool sawListening = false;
  QStringList partials;
  std::optional<QString> result;  // any result event, also one without text
  std::optional<int64_t> resultLatency;
  int64_t resultWait = 0;
  int64_t resultEngineWait = 0;
  std::optional<QString> errorCode;
  std::optional<QString> errorMessage;
  bool overlayShown = false;
};

// Notes one event; `overlayVisible` is the capsule as it is before the
// event reaches it. True when the event calls for the early finish (a
// result, or an error other than a failed polish).
bool recordAcceptanceEvent(AcceptanceRecord& record, const CoreEvent& event, bool overlayVisible);

// DORV_ACCEPT_THRESHOLD_MS's value: decimal digits with an optional leading
// "+", within 64 bits unsigned; anything else (none included) gives 1500.
uint64_t acceptanceThreshold(const std::optional<QString>& value);

struct AcceptanceCheck {
  QString name;
  bool ok = false;
  QString detail;
};

// The checks in the order they are made; the latency one only when the
// result carried a latency.
std::vector<AcceptanceCheck> acceptanceChecks(const AcceptanceRecord& record, bool grantsGiven,
                                              const QString& grantWords, uint64_t thresholdMs);

// Every entry's "ok" is true (a missing or non-boolean one fails); an empty
// list passes.
bool allChecksPassed(const QJsonArray& checks);

// The report's nine members.
QJsonObject acceptanceReport(const AcceptanceRecord& record, const QJsonArray& checks, int64_t elapsedSecs);

// Writes `bytes` over the file at `path` through the shared /tmp opener;
// why not when it could not.
std::optional<QString> writeSharedReport(const QString& path, const QByteArray& bytes);

class AcceptanceRun final : public QObject {
 public:
  AcceptanceRun(AppDelegate& app, platform::Desktop& desktop);

  // The opening lines, the key, the synthetic press when a WAV is given,
  // the finish at 20 s.
  void start(const std::optional<QString>& syntheticWav);
  // Called by the road for every core event before it routes it.
  void record(const CoreEvent& event);
  // The checks, the report and the verdict; the process ends 0.3 s later.
  // Does nothing once the run was taken.
  void finish();

  bool running() const { return record_.has_value(); }
  // Where the report goes (tests write elsewhere).
  QString reportPath = QString::fromLatin1(kAcceptanceReportPath);

 private:
  QString grantWords() const;
  void syntheticPress(double seconds);

  AppDelegate& app_;
  platform::Desktop& desktop_;
  std::optional<AcceptanceRecord> record_;
};

}  // namespace selftest
}  // namespace dorv
