/*
 * Turns the JSON text of one event into a CoreEvent and reads typed values out of its payload.
 * fromJson() maps the type word through one constant table and, for state events, the payload's
 * phase word through another. Only malformed JSON or a root that is no object makes it fail; other
 * missing or mistyped fields fall back to defaults. No state is shared between calls.
 */
#include "CoreEvent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace dorv {
namespace {

// The size must equal the number of rows. A surplus slot would be zero-filled to State with a null
// name, which compares equal to an empty type word and would turn "" into a state event. Unknown
// has no row because it is the result of finding no match.
constexpr std::array<std::pair<EventKind, const char*>, 18> kKinds{{
    {EventKind::State, "state"},
    {EventKind::PartialText, "partial_text"},
    {EventKind::Result, "result"},
    {EventKind::SubmitRequest, "submit_request"},
    {EventKind::Error, "error"},
    {EventKind::Notice, "notice"},
    {EventKind::PendingResult, "pending_result"},
    {EventKind::Meter, "meter"},
    {EventKind::FailedSegments, "failed_segments"},
    {EventKind::SegmentRetryStarted, "segment_retry_started"},
    {EventKind::SegmentResult, "segment_result"},
    {EventKind::Stats, "stats"},
    {EventKind::HistoryChanged, "history_changed"},
    {EventKind::HotwordsChanged, "hotwords_changed"},
    {EventKind::ConfigChanged, "config_changed"},
    {EventKind::ModelProgress, "model_progress"},
    {EventKind::ModelDone, "model_done"},
    {EventKind::ModelFailed, "model_failed"},
}};

// Read in both directions, by phaseName() and parsePhase(), so each word and each phase may appear
// only once.
constexpr std::array<std::pair<Phase, const char*>, 5> kPhases{{
    {Phase::Idle, "idle"},
    {Phase::Starting, "starting"},
    {Phase::Listening, "listening"},
    {Phase::Processing, "processing"},
    {Phase::Inserting, "inserting"},
}};

EventKind parseKind(const QJsonValue& type) {
  if (!type.isString()) return EventKind::Unknown;
  const QString word = type.toString();
  for (const auto& [kind, name] : kKinds) {
    if (word == QLatin1String(name)) return kind;
  }
  return EventKind::Unknown;
}

uint64_t unsignedNumber(const QJsonValue& v) {
  if (!v.isDouble()) return 0;
  // Serves as the mark for "not a whole number that fits qint64"; such values go on to the double
  // path below.
  constexpr qint64 none = std::numeric_limits<qint64>::min();
  const qint64 i = v.toInteger(none);
  if (i != none) return static_cast<uint64_t>(i);
  const double d = v.toDouble();
  // The upper bound is 2^64, since converting a larger double to uint64_t is undefined. 2^63 does
  // not fit qint64 and is converted here; 3.5 comes out as 3.
  if (d >= 0 && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  return 0;
}

}  // namespace

QString phaseName(Phase phase) {
  for (const auto& [p, name] : kPhases) {
    if (p == phase) return QString::fromLatin1(name);
  }
  return QString();
}

std::optional<Phase> parsePhase(const QString& word) {
  for (const auto& [p, name] : kPhases) {
    if (word == QLatin1String(name)) return p;
  }
  return std::nullopt;
}

QString CoreEvent::string(const QString& key) const {
  const QJsonValue v = payload.value(key);
  return v.isString() ? v.toString() : QString();
}

QString CoreEvent::mode() const {
  const QJsonValue v = payload.value(QStringLiteral("mode"));
  return v.isString() ? v.toString() : QStringLiteral("paste");
}

double CoreEvent::number(const char* key) const {
  const QJsonValue v = payload.value(QLatin1String(key));
  return v.isDouble() ? v.toDouble() : 0.0;
}

int64_t CoreEvent::integer(const char* key) const {
  const QJsonValue v = payload.value(QLatin1String(key));
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  // Below 2^53, about 9.007e15, a double holds every whole number exactly, so the limit keeps the
  // cast exact. 37.6 has the floor 37 and yields 0, as does 1e16.
  if (d != std::floor(d) || std::abs(d) > 9.0e15) return 0;
  return static_cast<int64_t>(d);
}

std::vector<int64_t> CoreEvent::integers(const char* key) const {
  std::vector<int64_t> out;
  const QJsonValue v = payload.value(QLatin1String(key));
  if (!v.isArray()) return out;
  for (const QJsonValue& item : v.toArray()) {
    const double d = item.toDouble(std::nan(""));
    if (item.isDouble() && d == std::floor(d)) out.push_back(static_cast<int64_t>(d));
  }
  return out;
}

std::optional<CoreEvent> CoreEvent::fromJson(QByteArrayView text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  CoreEvent e;
  e.kind = parseKind(o.value(QStringLiteral("type")));
  e.type = o.value(QStringLiteral("type")).toString();
  e.seq = unsignedNumber(o.value(QStringLiteral("seq")));
  e.session = unsignedNumber(o.value(QStringLiteral("session")));
  e.generation = unsignedNumber(o.value(QStringLiteral("generation")));
  if (const QJsonValue p = o.value(QStringLiteral("payload")); p.isObject()) e.payload = p.toObject();
  // Has to follow the payload assignment, because string() looks the word up in e.payload.
  if (e.kind == EventKind::State) e.phase = parsePhase(e.string(QStringLiteral("phase")));
  return e;
}

}  // namespace dorv
