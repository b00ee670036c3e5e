// One event envelope of the core, parsed once on the shell's side: the kind
// and, for a state event, the session phase become enums here, so that no
// receiver compares words. Accessors of the payload never fail: absent keys
// and other JSON types read as "" or 0.
#pragma once

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace dorv {

// Every event the core sends; anything else is `Unknown`.
enum class EventKind {
  State,
  PartialText,
  Result,
  SubmitRequest,
  Error,
  Notice,
  PendingResult,
  Meter,
  FailedSegments,
  SegmentRetryStarted,
  SegmentResult,
  Stats,
  HistoryChanged,
  HotwordsChanged,
  ConfigChanged,
  ModelProgress,
  ModelDone,
  ModelFailed,
  Unknown,
};

// The dictation session's phases, as the core's state events name them.
enum class Phase { Idle, Starting, Listening, Processing, Inserting };

// Starting and listening: the microphone is open.
constexpr bool isRecording(Phase p) { return p == Phase::Starting || p == Phase::Listening; }
// Processing and inserting: the core works on a recording.
constexpr bool isWorking(Phase p) { return p == Phase::Processing || p == Phase::Inserting; }

// The core's word for a phase ("idle", "starting", ...), for logs and tests.
QString phaseName(Phase phase);
// The phase of a word; none for any other text.
std::optional<Phase> parsePhase(const QString& word);

struct CoreEvent {
  EventKind kind = EventKind::Unknown;
  // The envelope's type word as sent; "" when absent or not a text.
  QString type;
  // A state event's phase; none for other kinds and unknown words.
  std::optional<Phase> phase;
  uint64_t seq = 0;
  uint64_t session = 0;
  uint64_t generation = 0;
  QJsonObject payload;

  QString string(const QString& key) const;
  QString code() const { return string(QStringLiteral("code")); }
  QString message() const { return string(QStringLiteral("message")); }
  QString text() const { return string(QStringLiteral("text")); }
  QString taskId() const { return string(QStringLiteral("task_id")); }
  QString toml() const { return string(QStringLiteral("toml")); }
  QString mode() const;  // "paste" unless the payload says otherwise
  // A number key: 0 when absent or not a number.
  double number(const char* key) const;
  // An integer key: 0 when absent, not a number or not whole.
  int64_t integer(const char* key) const;
  // The whole numbers of an array key; other items are skipped.
  std::vector<int64_t> integers(const char* key) const;
  bool has(const char* key) const { return payload.contains(QLatin1String(key)); }
  double rms() const { return number("rms"); }

  // The envelope text parsed; none for malformed JSON or a non-object.
  static std::optional<CoreEvent> fromJson(QByteArrayView text);
};

}  // namespace dorv
