/*
 * Turns JSON text into typed records and formats some of their values for display. Each
 * decodeRecord specialization parses the bytes and passes the value to the decoder function of its
 * record; nested records are read by handing another such function to a field reader. A decoder
 * fills its record through a Fields object that remembers a failure, and done() at the end decides
 * whether the record or nothing is returned. Decoders share no state, so a failed document leaves
 * no trace for the next one.
 */
#include "Records.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <charconv>
#include <cmath>
#include <limits>

namespace dorv {
namespace {

// Reads the fields of one JSON object strictly. The first missing or
// mistyped required key marks the whole record failed; the caller checks
// ok() once at the end.
class Fields {
 public:
  // A value that is no object fails at once. toObject() then gives an empty object, and the
  // getters return their defaults without looking into it.
  explicit Fields(const QJsonValue& v) : ok_(v.isObject()), o_(v.toObject()) {}
  // Final only after the last field is read: the state can turn from true to false but never back.
  bool ok() const { return ok_; }

  // After a failure the required getters return an empty or zero placeholder, which lets a decoder
  // run on without checking each field. Such values never leave it, because done() drops the
  // record.
  QString text(const char* key) { return need(key, isText) ? value(key).toString() : QString(); }
  bool flag(const char* key) { return need(key, isFlag) && value(key).toBool(); }
  int64_t integer(const char* key) { return need(key, isInteger) ? asInteger(value(key)) : 0; }
  double number(const char* key) { return need(key, isNumber) ? value(key).toDouble() : 0.0; }

  // None has two meanings here: an absent or null key leaves the record valid, while a number
  // under the key gives none and fails the record.
  std::optional<QString> optText(const char* key) {
    return optional(key, isText) ? std::optional<QString>(value(key).toString()) : std::nullopt;
  }
  std::optional<int64_t> optInteger(const char* key) {
    return optional(key, isInteger) ? std::optional<int64_t>(asInteger(value(key))) : std::nullopt;
  }

  // The nested decoder works with its own Fields, so its failure arrives here only as an empty
  // result and must be carried over into ok_. Without that the outer record would pass with a
  // default T inside.
  template <class T, class Decode>
  T record(const char* key, Decode decode) {
    std::optional<T> r = need(key, isObject) ? decode(value(key)) : std::nullopt;
    if (!r) ok_ = false;
    return r ? std::move(*r) : T{};
  }
  template <class T, class Decode>
  std::optional<T> optRecord(const char* key, Decode decode) {
    if (!optional(key, isObject)) return std::nullopt;
    std::optional<T> r = decode(value(key));
    if (!r) ok_ = false;
    return r;
  }
  // An empty array is valid and gives an empty vector. One bad element fails the whole record;
  // elements are not skipped, so a list is never silently shorter than its document.
  template <class T, class Decode>
  std::vector<T> list(const char* key, Decode decode) {
    if (!need(key, isArray)) return {};
    std::vector<T> out;
    for (const QJsonValue& v : value(key).toArray()) {
      std::optional<T> r = decode(v);
      if (!r) {
        ok_ = false;
        return {};
      }
      out.push_back(std::move(*r));
    }
    return out;
  }
  std::map<QString, QString> textMap(const char* key) {
    if (!need(key, isObject)) return {};
    std::map<QString, QString> out;
    // Kept in a local so that begin() and end() belong to the same object; calling toObject() for
    // each would compare iterators of two containers.
    const QJsonObject m = value(key).toObject();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!it.value().isString()) {
        ok_ = false;
        return {};
      }
      out[it.key()] = it.value().toString();
    }
    return out;
  }

 private:
  static bool isText(const QJsonValue& v) { return v.isString(); }
  static bool isFlag(const QJsonValue& v) { return v.isBool(); }
  static bool isNumber(const QJsonValue& v) { return v.isDouble(); }
  static bool isObject(const QJsonValue& v) { return v.isObject(); }
  static bool isArray(const QJsonValue& v) { return v.isArray(); }
  // A whole number that fits 64 bits; 2.0 counts, 2.5 and true do not.
  static bool isInteger(const QJsonValue& v) {
    // toInteger() returns the given default for a number that is not whole or does not fit, so the
    // smallest 64-bit value serves as the "no integer" mark. For 2.5 the mark comes back and the
    // test is false; for 2.0 it gives 2 and the test is true. The mark itself does not count as an
    // integer.
    return v.isDouble() && v.toInteger(std::numeric_limits<qint64>::min()) != std::numeric_limits<qint64>::min();
  }
  // Reached only after isInteger() held, so the built-in default of 0 cannot hide a bad value.
  static int64_t asInteger(const QJsonValue& v) { return v.toInteger(); }

  // A missing key gives an undefined value, which passes none of the type tests; need() therefore
  // has no separate check for absence.
  QJsonValue value(const char* key) const { return o_.value(QLatin1String(key)); }
  bool need(const char* key, bool (*typeOk)(const QJsonValue&)) {
    if (!ok_) return false;
    if (!typeOk(value(key))) ok_ = false;
    return ok_;
  }
  // Absent or null gives none; any other value must have the right type.
  bool optional(const char* key, bool (*typeOk)(const QJsonValue&)) {
    // False means there is no value to read, whether the key is absent or the record has failed;
    // ok_ alone tells the two apart.
    if (!ok_) return false;
    const QJsonValue v = value(key);
    if (v.isUndefined() || v.isNull()) return false;
    if (!typeOk(v)) ok_ = false;
    return ok_;
  }

  bool ok_;
  QJsonObject o_;
};

// Every decoder must return through here, after its last read. Returning the record directly would
// let placeholder values out.
template <class T>
std::optional<T> done(const Fields& f, T value) {
  return f.ok() ? std::optional<T>(std::move(value)) : std::nullopt;
}

// Every key but load_warning is required, and the defaults in DorvConfig do not fill gaps: one
// missing key refuses the whole configuration. Keys not read here are ignored. A field added with
// a required getter makes documents without it fail, so one that may be absent needs an optional
// getter.
std::optional<DorvConfig> config(const QJsonValue& v) {
  Fields f(v);
  DorvConfig c;
  c.engine = f.text("engine");
  c.num_threads = f.integer("num_threads");
  c.model_dir = f.text("model_dir");
  c.vad_model = f.text("vad_model");
  c.qwen3_dir = f.text("qwen3_dir");
  c.model_mirror = f.text("model_mirror");
  c.model_proxy = f.text("model_proxy");
  c.onboarding_done = f.flag("onboarding_done");
  c.onboarding_probe_done = f.flag("onboarding_probe_done");
  c.min_record_ms = f.integer("min_record_ms");
  c.max_record_secs = f.integer("max_record_secs");
  c.device = f.text("device");
  c.history_enabled = f.flag("history_enabled");
  c.history_limit = f.integer("history_limit");
  c.privacy_mode = f.flag("privacy_mode");
  c.pause_media = f.flag("pause_media");
  c.denoise = f.flag("denoise");
  c.punct = f.flag("punct");
  c.source_lock = f.flag("source_lock");
  c.voice_lock = f.flag("voice_lock");
  c.voice_lock_threshold = f.number("voice_lock_threshold");
  c.voice_enrolled = f.flag("voice_enrolled");
  c.voice_model_ready = f.flag("voice_model_ready");
  c.punct_ready = f.flag("punct_ready");
  c.lan_enabled = f.flag("lan_enabled");
  c.lan_port = f.integer("lan_port");
  c.lan_has_token = f.flag("lan_has_token");
  c.lan_allow_lan = f.flag("lan_allow_lan");
  c.denoise_ready = f.flag("denoise_ready");
  c.insert_mode = f.text("insert_mode");
  // An empty object is accepted, a missing one is not, and a value that is no string fails the
  // configuration.
  c.insert_per_app = f.textMap("insert_per_app");
  c.hotkey = f.text("hotkey");
  c.polish_enabled = f.flag("polish_enabled");
  c.polish_level = f.text("polish_level");
  c.polish_endpoint = f.text("polish_endpoint");
  c.polish_model = f.text("polish_model");
  c.polish_has_key = f.flag("polish_has_key");
  c.polish_timeout_ms = f.integer("polish_timeout_ms");
  c.launch_at_login = f.flag("launch_at_login");
  c.mini_window = f.flag("mini_window");
  c.load_warning = f.optText("load_warning");
  return done(f, std::move(c));
}

std::optional<ModelInfo> model(const QJsonValue& v) {
  Fields f(v);
  ModelInfo m;
  m.id = f.text("id");
  m.name = f.text("name");
  m.installed = f.flag("installed");
  m.active = f.flag("active");
  m.size_bytes = f.integer("size_bytes");
  m.note = f.text("note");
  m.approx_mb = f.integer("approx_mb");
  return done(f, std::move(m));
}

std::optional<DeviceInfo> device(const QJsonValue& v) {
  Fields f(v);
  DeviceInfo d;
  d.name = f.text("name");
  d.isDefault = f.flag("default");
  return done(f, std::move(d));
}

std::optional<DeviceList> devices(const QJsonValue& v) {
  Fields f(v);
  DeviceList d;
  d.devices = f.list<DeviceInfo>("devices", device);
  d.selected = f.text("selected");
  // Optional text here, while the same key inside each device is a required flag.
  d.defaultName = f.optText("default");
  return done(f, std::move(d));
}

std::optional<DayStat> day(const QJsonValue& v) {
  Fields f(v);
  DayStat d;
  d.date = f.text("date");
  d.sessions = f.integer("sessions");
  d.chars = f.integer("chars");
  d.speech_ms = f.integer("speech_ms");
  return done(f, std::move(d));
}

// Only the count is required, and each figure may be absent on its own: {"count":0} decodes to a
// count of 0 and four empty values.
std::optional<LatencyInfo> latency(const QJsonValue& v) {
  Fields f(v);
  LatencyInfo l;
  l.count = f.integer("count");
  l.min = f.optInteger("min");
  l.p50 = f.optInteger("p50");
  l.p95 = f.optInteger("p95");
  l.max = f.optInteger("max");
  return done(f, std::move(l));
}

std::optional<StatsInfo> stats(const QJsonValue& v) {
  Fields f(v);
  StatsInfo s;
  s.sessions = f.integer("sessions");
  s.segments = f.integer("segments");
  s.chars = f.integer("chars");
  s.speech_ms = f.integer("speech_ms");
  s.decode_ms = f.integer("decode_ms");
  s.since = f.text("since");
  s.today = f.record<DayStat>("today", day);
  s.days = f.list<DayStat>("days", day);
  s.history_count = f.integer("history_count");
  s.history_enabled = f.flag("history_enabled");
  // The block may be absent or null, but a malformed one is not treated as absent: a latency of
  // {"count":"3"} fails the statistics as a whole.
  s.latency = f.optRecord<LatencyInfo>("latency", latency);
  return done(f, std::move(s));
}

std::optional<HistoryItem> historyItem(const QJsonValue& v) {
  Fields f(v);
  HistoryItem h;
  h.id = f.text("id");
  h.at = f.text("at");
  h.text = f.text("text");
  // Any text passes, so a new status word does not break the history; statusText() handles the
  // words it does not know.
  h.status = f.text("status");
  h.app = f.text("app");
  h.chars = f.integer("chars");
  h.ms = f.integer("ms");
  h.retryable = f.flag("retryable");
  return done(f, std::move(h));
}

std::optional<LanLogEntry> lanEntry(const QJsonValue& v) {
  Fields f(v);
  LanLogEntry e;
  // A number of seconds since the epoch, unlike the text under the same key in a history item.
  e.at = f.integer("at");
  e.src = f.text("src");
  e.path = f.text("path");
  e.code = f.integer("code");
  e.ms = f.integer("ms");
  e.bytes = f.integer("bytes");
  return done(f, std::move(e));
}

std::optional<HotwordRule> rule(const QJsonValue& v) {
  Fields f(v);
  HotwordRule r;
  r.from = f.text("from");
  r.to = f.text("to");
  return done(f, std::move(r));
}

std::optional<HotwordTable> hotwords(const QJsonValue& v) {
  Fields f(v);
  HotwordTable t;
  // Required even when an error text is present. The error is ordinary data and does not fail the
  // decode.
  t.rules = f.list<HotwordRule>("rules", rule);
  t.path = f.optText("path");
  t.error = f.optText("error");
  return done(f, std::move(t));
}

std::optional<PolishProfile> profile(const QJsonValue& v) {
  Fields f(v);
  PolishProfile p;
  p.name = f.text("name");
  p.icon = f.text("icon");
  p.level = f.text("level");
  p.prompt = f.text("prompt");
  p.slot = f.text("slot");
  p.active = f.flag("active");
  return done(f, std::move(p));
}

std::optional<ProfileTable> profiles(const QJsonValue& v) {
  Fields f(v);
  ProfileTable t;
  // The table holds optional text under this key, whereas each profile holds a required flag.
  t.active = f.optText("active");
  t.profiles = f.list<PolishProfile>("profiles", profile);
  t.path = f.optText("path");
  return done(f, std::move(t));
}

// Only an object or an array at the top level gives a value; empty input, broken JSON and text
// after the document give none.
std::optional<QJsonValue> parse(QByteArrayView json) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(json.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError) return std::nullopt;
  if (doc.isObject()) return QJsonValue(doc.object());
  if (doc.isArray()) return QJsonValue(doc.array());
  return std::nullopt;
}

// All or nothing: an empty array succeeds with an empty vector, while one bad item rejects the
// items already decoded.
template <class T, class Decode>
std::optional<std::vector<T>> array(QByteArrayView json, Decode decode) {
  const std::optional<QJsonValue> v = parse(json);
  if (!v || !v->isArray()) return std::nullopt;
  std::vector<T> out;
  for (const QJsonValue& item : v->toArray()) {
    std::optional<T> r = decode(item);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// The shape is not checked here. A top-level array goes on to the decoder, where the Fields
// constructor refuses it.
template <class T, class Decode>
std::optional<T> object(QByteArrayView json, Decode decode) {
  const std::optional<QJsonValue> v = parse(json);
  return v ? decode(*v) : std::nullopt;
}

// std::to_chars ignores the locale and writes no terminating zero, so the length comes from the
// end pointer. A text longer than the buffer gives an empty string; the largest size sizeText()
// can pass comes out as 8589934592.0, far below that limit.
QString fixed(double v, int decimals) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return ec == std::errc() ? QString::fromLatin1(buf, end - buf) : QString();
}

}  // namespace

// The template has no general definition, so a new record type needs its own specialization; a
// call without one compiles but does not link.
template <>
std::optional<DorvConfig> decodeRecord<DorvConfig>(QByteArrayView json) {
  return object<DorvConfig>(json, config);
}
template <>
std::optional<DeviceList> decodeRecord<DeviceList>(QByteArrayView json) {
  return object<DeviceList>(json, devices);
}
template <>
std::optional<StatsInfo> decodeRecord<StatsInfo>(QByteArrayView json) {
  return object<StatsInfo>(json, stats);
}
template <>
std::optional<HotwordTable> decodeRecord<HotwordTable>(QByteArrayView json) {
  return object<HotwordTable>(json, hotwords);
}
template <>
std::optional<ProfileTable> decodeRecord<ProfileTable>(QByteArrayView json) {
  return object<ProfileTable>(json, profiles);
}
template <>
std::optional<std::vector<ModelInfo>> decodeRecord<std::vector<ModelInfo>>(QByteArrayView json) {
  return array<ModelInfo>(json, model);
}
template <>
std::optional<std::vector<HistoryItem>> decodeRecord<std::vector<HistoryItem>>(QByteArrayView json) {
  return array<HistoryItem>(json, historyItem);
}
template <>
std::optional<std::vector<LanLogEntry>> decodeRecord<std::vector<LanLogEntry>>(QByteArrayView json) {
  return array<LanLogEntry>(json, lanEntry);
}

QString ModelInfo::sizeText() const {
  if (size_bytes <= 0) return QStringLiteral("—");
  // The unit is chosen before rounding. 1610612736 bytes are 1536 MB and give "1.5 GB", 1023.6 MB
  // still gives "1024 MB", and a file far below half a megabyte gives "0 MB".
  const double mb = static_cast<double>(size_bytes) / 1048576.0;
  // Fixed decimal point whatever the user's locale.
  if (mb >= 1024) return fixed(mb / 1024, 1) + QStringLiteral(" GB");
  return fixed(mb, 0) + QStringLiteral(" MB");
}

QString HistoryItem::statusText() const {
  if (status == QLatin1String("inserted")) return QStringLiteral("已上屏");
  if (status == QLatin1String("pending")) return QStringLiteral("待复制");
  if (status == QLatin1String("failed")) return QStringLiteral("识别失败");
  return status;
}

// Joins time, source, path, code and duration, for example "5-a-/x-200-3". The byte count is left
// out, so entries that differ only there have the same id.
QString LanLogEntry::id() const {
  const QChar dash('-');
  return QString::number(at) + dash + src + dash + path + dash + QString::number(code) + dash + QString::number(ms);
}

// The value counts seconds, not milliseconds, and the date is dropped: 0 reads "08:00:00" in a
// zone eight hours ahead of UTC.
QString LanLogEntry::timeText() const {
  return QDateTime::fromSecsSinceEpoch(at).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

// Without a separator the pairs "ab", "c" and "a", "bc" would both become "abc".
QString HotwordRule::id() const { return from + QChar(0x0001) + to; }

}  // namespace dorv
