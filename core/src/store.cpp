/*
 * Keeps dictation history and running usage statistics in memory and mirrors them to two JSON
 * files in one directory. load() reads each file through read_kept, which takes over the whole
 * content or none of it and sets a hold flag when the old file must not be overwritten.
 * note_success changes memory only and marks what is unsaved for flush(), while failures, status
 * changes and deletions are saved at once. History runs newest first, and both files are rewritten
 * whole through write_file.
 */
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "config.h"
#include "fsutil.h"
#include "util.h"

namespace dorv::store {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Far beyond what the store writes (2000 entries, a few kilobytes each, and
// a day record per day of use) and far below what reading costs harm:
// larger files, and deeper nesting than the records have, are not read.
constexpr uint64_t kMaxFileBytes = 32u << 20;
constexpr size_t kMaxDepth = 16;

// Counters stop at the top instead of wrapping to 0.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Compact output on one line. Works for json, which sorts keys, and for ordered_json, which keeps
// the order in which they were added.
template <class J>
std::string dump(const J& j) {
  // Strings are kept valid UTF-8 on the way in; replace rather than throw
  // should one ever slip through.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// --- reading ------------------------------------------------------------------

// Which record an object in the file stands for; only records have known
// keys, and only a known key given twice spoils a file (other objects keep
// the JSON library's last-one-wins).
enum class Role { Other, History, Entry, Stats, Days, Day };

// Roles without a list, Days among them, have no known keys: a date given twice under days is
// therefore not reported as a duplicate.
bool is_known(Role role, std::string_view key) {
  static const std::vector<std::string_view> entry = {"id",    "at", "text",      "status",    "app",
                                                      "chars", "ms", "retryable", "latency_ms"};
  static const std::vector<std::string_view> stats = {"sessions",  "segments",  "chars", "speech_ms",
                                                      "decode_ms", "latencies", "since", "days"};
  static const std::vector<std::string_view> day = {"date", "sessions", "chars", "speech_ms"};
  const std::vector<std::string_view>* keys = role == Role::Entry   ? &entry
                                              : role == Role::Stats ? &stats
                                              : role == Role::Day   ? &day
                                                                    : nullptr;
  return keys && std::find(keys->begin(), keys->end(), key) != keys->end();
}

// Parses JSON and notes the first known key given twice within one record.
class DupCheck {
 public:
  explicit DupCheck(Role root) : root_(root) {}

  // Runs the JSON parser with on() as its callback. A duplicate does not stop the parse but is
  // reported after it, so a syntax error further on wins over it. Use a fresh DupCheck for each
  // text, since stack_ and dup_ are not reset.
  Result<json> parse(std::string_view text) {
    json j;
    try {
      j = json::parse(text, [this](int, json::parse_event_t ev, json& parsed) { return on(ev, parsed); });
    } catch (const json::exception& e) {
      return err(e.what());
    } catch (const TooDeep&) {
      return err("嵌套太深（超过 " + std::to_string(kMaxDepth) + " 层）");
    }
    if (dup_) return err("字段 " + *dup_ + " 重复出现");
    return j;
  }

 private:
  // Thrown out of the callback to stop the parser at once. It is no json::exception, so parse()
  // gives it a handler and a message of its own.
  struct TooDeep {};
  struct Frame {
    Role role;
    std::string key;  // the last key read in this object
    // Holds known keys only, so it stays at nine strings or fewer, however many unknown keys an
    // object has.
    std::vector<std::string> seen;
  };

  // Role of the container about to open, from its parent's role and last key. In a stats file the
  // root object is Stats, the object under "days" is Days and each object in that is Day; in a
  // history file the root array is History and each object in it is Entry. A root of the wrong
  // type becomes Other here and is refused later by parse_history or parse_stats.
  Role child(bool object) const {
    if (stack_.empty())
      return root_ == Role::History ? (object ? Role::Other : Role::History) : (object ? Role::Stats : Role::Other);
    if (!object) return Role::Other;
    const Frame& p = stack_.back();
    switch (p.role) {
      case Role::History:
        return Role::Entry;
      case Role::Stats:
        return p.key == "days" ? Role::Days : Role::Other;
      case Role::Days:
        return Role::Day;
      default:
        return Role::Other;
    }
  }

  bool on(json::parse_event_t ev, const json& parsed) {
    using E = json::parse_event_t;
    switch (ev) {
      case E::object_start:
      case E::array_start:
        // Deep nesting costs memory per byte; no record nests this deep.
        if (stack_.size() >= kMaxDepth) throw TooDeep{};
        // child() runs before the push, so the top of the stack is still the parent. The frame is
        // pushed for arrays too, which keeps each end event paired with its start.
        stack_.push_back({child(ev == E::object_start), {}, {}});
        break;
      case E::object_end:
      case E::array_end:
        stack_.pop_back();
        break;
      case E::key: {
        // Key events come only inside an object, so there is a frame on the stack. The key arrives
        // with its escapes decoded, so two spellings of the same key count as one.
        Frame& f = stack_.back();
        f.key = parsed.get<std::string>();
        if (is_known(f.role, f.key)) {
          if (std::find(f.seen.begin(), f.seen.end(), f.key) != f.seen.end()) {
            if (!dup_) dup_ = f.key;
          } else {
            f.seen.push_back(f.key);
          }
        }
        break;
      }
      case E::value:
        break;
    }
    // Returning false would make the library drop the value from the result.
    return true;
  }

  Role root_;
  std::vector<Frame> stack_;
  std::optional<std::string> dup_;
};

// Null means the key is absent; a JSON null that is present still gives a pointer. The pointer
// leads into obj and must not outlive it.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// This getter and the two below leave `out` untouched when they return false.
bool get_u64(const json& obj, const char* key, uint64_t& out) {
  const json* v = member(obj, key);
  // Unsigned only: negatives, -0, floats and numbers past 64 bits are out.
  if (!v || !v->is_number_unsigned()) return false;
  out = v->get<uint64_t>();
  return true;
}

bool get_str(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool get_bool(const json& obj, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// read_day / read_entry: why the record does not read, or none.
std::optional<std::string> wrong(const char* key) { return std::string(key) + " 缺失或类型不对"; }

// Stops at the first bad field, with d already partly filled, so a caller must drop d when a
// reason comes back.
std::optional<std::string> read_day(const json& j, DayStat& d) {
  if (!j.is_object()) return "不是对象";
  if (!get_str(j, "date", d.date)) return wrong("date");
  if (!get_u64(j, "sessions", d.sessions)) return wrong("sessions");
  if (!get_u64(j, "chars", d.chars)) return wrong("chars");
  if (!get_u64(j, "speech_ms", d.speech_ms)) return wrong("speech_ms");
  return std::nullopt;
}

std::optional<std::string> read_entry(const json& j, HistoryEntry& e) {
  if (!j.is_object()) return "不是对象";
  if (!get_str(j, "id", e.id)) return wrong("id");
  if (!get_str(j, "at", e.at)) return wrong("at");
  if (!get_str(j, "text", e.text)) return wrong("text");
  if (!get_str(j, "status", e.status)) return wrong("status");
  if (!get_str(j, "app", e.app)) return wrong("app");
  if (!get_u64(j, "chars", e.chars)) return wrong("chars");
  if (!get_u64(j, "ms", e.ms)) return wrong("ms");
  if (!get_bool(j, "retryable", e.retryable)) return wrong("retryable");
  const json* lat = member(j, "latency_ms");
  // The one optional field: absent and null both mean no latency, while a negative number, a float
  // or a string makes the record unreadable.
  if (lat && !lat->is_null()) {
    if (!lat->is_number_unsigned()) return wrong("latency_ms");
    e.latency_ms = lat->get<uint64_t>();
  }
  return std::nullopt;
}

// Reads one of the store's files. Missing: none, silently. Unreadable
// content would be replaced by the next write, so it is kept aside as
// <name>.broken first (owner-only, replacing an older copy); when the copy
// (or the read itself) fails, `hold` stops the store from ever writing the
// file. Either way one line on standard error says what happened. A file
// beyond kMaxFileBytes is not parsed at all: its copy is made from the file.
template <class T>
std::optional<T> read_kept(const fs::path& dir, const char* name, const char* fallback,
                           Result<T> (*parse)(std::string_view), bool& hold) {
  const fs::path path = dir / name;
  auto set_aside = [&](const std::string& why, const std::string* bytes) {
    // The reason may quote the file's bytes; keep the line short and UTF-8.
    util::log_line(std::string("[dorv] ") + name + " 解析失败，" + fallback + "：" +
                   util::take_chars(util::lossy_utf8(why), 300) + fsutil::set_aside(path, bytes));
    // Asked only after set_aside has run, because the answer depends on whether that copy worked.
    hold = fsutil::held(path);
  };
  int errnum = 0;
  Result<std::string> read = fsutil::read_file(path, &errnum, kMaxFileBytes);
  if (!read) {
    if (errnum == ENOENT) return std::nullopt;
    // A file that is too large was never read into memory, so null is passed and the copy is made
    // from the file itself.
    if (errnum == EFBIG) {
      set_aside(read.error(), nullptr);
      return std::nullopt;
    }
    // Any other read error leaves no bytes to copy. The path is marked in fsutil as well as in
    // this store's own flag, and the caller starts empty.
    hold = true;
    fsutil::hold(path);
    util::log_line(std::string("[dorv] 读取 ") + name + " 失败，" + fallback + "：" + read.error() +
                   std::string(fsutil::kNotOverwritten));
    return std::nullopt;
  }
  Result<T> parsed = parse(*read);
  if (parsed) return std::move(*parsed);
  set_aside(parsed.error(), &*read);
  return std::nullopt;
}

}  // namespace

// --- time ---------------------------------------------------------------------

std::time_t system_now() { return std::time(nullptr); }

std::string today_key() { return today_key(system_now()); }
// Year first and zero-padded, so text order is date order; stats_value relies on this to walk the
// days from newest to oldest. The day is the local one.
std::string today_key(std::time_t t) { return util::local_time(t, "%Y-%m-%d"); }

// --- records ------------------------------------------------------------------

ojson HistoryEntry::record_value() const {
  // ordered_json writes keys in the order assigned here, so moving these lines changes the file's
  // layout.
  ojson j;
  j["id"] = id;
  j["at"] = at;
  j["text"] = text;
  j["status"] = status;
  j["app"] = app;
  j["chars"] = chars;
  j["ms"] = ms;
  j["retryable"] = retryable;
  j["latency_ms"] = latency_ms ? ojson(*latency_ms) : ojson(nullptr);
  return j;
}

ojson DayStat::record_value() const {
  ojson j;
  j["date"] = date;
  j["sessions"] = sessions;
  j["chars"] = chars;
  j["speech_ms"] = speech_ms;
  return j;
}

// For the stats view rather than the file: plain json, so the keys come out sorted.
json DayStat::to_value() const {
  return json{{"date", date}, {"sessions", sessions}, {"chars", chars}, {"speech_ms", speech_ms}};
}

ojson Stats::record_value() const {
  ojson j;
  j["sessions"] = sessions;
  j["segments"] = segments;
  j["chars"] = chars;
  j["speech_ms"] = speech_ms;
  j["decode_ms"] = decode_ms;
  j["latencies"] = latencies;
  j["since"] = since;
  // Made an object explicitly: without days a default value would be written as null, which
  // parse_stats refuses.
  ojson d = ojson::object();
  for (const auto& [key, day] : days) d[key] = day.record_value();
  j["days"] = std::move(d);
  return j;
}

std::string history_file_text(const std::vector<HistoryEntry>& entries) {
  // As an explicit array, an empty history is written as [] and reads back; null would fail the
  // array check in parse_history.
  ojson arr = ojson::array();
  for (const HistoryEntry& e : entries) arr.push_back(e.record_value());
  return dump(arr);
}

std::string stats_file_text(const Stats& stats) { return dump(stats.record_value()); }

// One bad record fails the whole text, and read_kept then starts with an empty history. Unknown
// keys are ignored, so they are gone after the next save.
Result<std::vector<HistoryEntry>> parse_history(std::string_view text) {
  Result<json> j = DupCheck(Role::History).parse(text);
  if (!j) return err(j.error());
  if (!j->is_array()) return err("顶层不是数组");
  std::vector<HistoryEntry> out;
  out.reserve(j->size());
  for (const json& item : *j) {
    HistoryEntry e;
    // out holds the records read so far, so its size plus one is the bad record's number counted
    // from 1.
    if (auto bad = read_entry(item, e)) return err("第 " + std::to_string(out.size() + 1) + " 条记录：" + *bad);
    out.push_back(std::move(e));
  }
  return out;
}

// All or nothing like parse_history: a missing or mistyped field gives an error naming it, never
// partly filled statistics.
Result<Stats> parse_stats(std::string_view text) {
  Result<json> j = DupCheck(Role::Stats).parse(text);
  if (!j) return err(j.error());
  if (!j->is_object()) return err("顶层不是对象");
  Stats s;
  auto bad = [](const char* key) { return err(*wrong(key)); };
  if (!get_u64(*j, "sessions", s.sessions)) return bad("sessions");
  if (!get_u64(*j, "segments", s.segments)) return bad("segments");
  if (!get_u64(*j, "chars", s.chars)) return bad("chars");
  if (!get_u64(*j, "speech_ms", s.speech_ms)) return bad("speech_ms");
  if (!get_u64(*j, "decode_ms", s.decode_ms)) return bad("decode_ms");
  // Latencies may be absent, which leaves the list empty; when present they must be an array of
  // unsigned numbers. The length is not limited here but in note_success, when the next latency is
  // added.
  if (const json* lat = member(*j, "latencies")) {
    if (!lat->is_array()) return bad("latencies");
    for (const json& v : *lat) {
      if (!v.is_number_unsigned()) return bad("latencies");
      s.latencies.push_back(v.get<uint64_t>());
    }
  }
  if (!get_str(*j, "since", s.since)) return bad("since");
  const json* days = member(*j, "days");
  if (!days || !days->is_object()) return bad("days");
  for (const auto& [key, value] : days->items()) {
    DayStat d;
    if (auto why = read_day(value, d)) return err("days 中的 " + key + "：" + *why);
    s.days.emplace(key, std::move(d));
  }
  return s;
}

// Number in an entry id, with any count of leading h and one plus sign allowed: "h12" gives 12 and
// "hh+7" gives 7. "h", "h+", "h-1", "h1x" and numbers beyond 64 bits give none, so load() passes
// over such ids.
std::optional<uint64_t> id_number(std::string_view id) {
  size_t i = id.find_first_not_of('h');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view rest = id.substr(i);
  if (rest.front() == '+') rest.remove_prefix(1);
  // from_chars takes no sign and stops at the first non-digit: both checked.
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// --- summaries --------------------------------------------------------------------

json latency_summary(const std::vector<uint64_t>& latencies) {
  // With no latencies only "count" is present, so a reader must check it before asking for p50 and
  // the others.
  if (latencies.empty()) return json{{"count", 0}};
  // Sorts a copy, because the order of arrival in the original decides which latencies are dropped
  // first.
  std::vector<uint64_t> v = latencies;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  auto at = [&](double q) {
    // round() takes halves away from zero: n = 2 puts p50 on the larger value.
    auto i = static_cast<size_t>(std::round(static_cast<double>(n - 1) * q));
    return v[std::min(n - 1, i)];
  };
  return json{{"count", n}, {"min", v.front()}, {"p50", at(0.5)}, {"p95", at(0.95)}, {"max", v.back()}};
}

std::string latency_line(const std::vector<uint64_t>& latencies) {
  // Returns early because the summary of an empty list lacks the keys that num() reads.
  if (latencies.empty()) return "";
  json s = latency_summary(latencies);
  auto num = [&](const char* k) { return std::to_string(s[k].get<uint64_t>()); };
  return num("count") + " 次，p50 " + num("p50") + "ms / p95 " + num("p95") + "ms / max " + num("max") + "ms";
}

// --- the store ------------------------------------------------------------------

Store Store::load(const fs::path& dir, bool enabled, uint64_t limit, Clock clock) {
  Store s;
  s.dir_ = dir;
  s.enabled_ = enabled;
  s.limit_ = limit;
  s.clock_ = clock ? std::move(clock) : Clock(system_now);
  (void)fsutil::create_private_dirs(dir);  // a real problem shows at the first write

  // The two files are read independently: a broken history still leaves the statistics usable, and
  // the other way round. Each has its own hold flag.
  if (auto h = read_kept<std::vector<HistoryEntry>>(dir, kHistoryFile, "历史从空开始", parse_history, s.hold_history_))
    s.history_ = std::move(*h);
  if (auto st = read_kept<Stats>(dir, kStatsFile, "统计从零开始", parse_stats, s.hold_stats_))
    s.stats_ = std::move(*st);
  // Covers a first start as well as a file whose date is empty. It is set in memory only and
  // reaches the file with the next stats save.
  if (s.stats_.since.empty()) s.stats_.since = today_key(s.clock_());

  // Ids continue after the largest number on file, trimmed entries included.
  std::optional<uint64_t> top;
  for (const HistoryEntry& e : s.history_)
    if (auto n = id_number(e.id); n && (!top || *n > *top)) top = n;
  // Files with h7 and h12 continue at h13, and without any readable id counting starts at 1. At
  // the largest number it stays there, since adding one would wrap to 0.
  s.next_id_ = !top ? 1 : *top == kU64Max ? kU64Max : *top + 1;

  // Must follow the id scan, which also looks at the entries cut here. New entries go in at the
  // front, so cutting the tail drops the oldest; the file keeps them until the next history save.
  if (s.history_.size() > limit) s.history_.resize(static_cast<size_t>(limit));
  return s;
}

Store Store::load(const config::Config& cfg, Clock clock) {
  return load(cfg.dir, cfg.history.enabled, cfg.history.limit, std::move(clock));
}

std::string Store::take_id() {
  // A number is used up even when keep() then refuses the entry, as with history switched off.
  std::string id = util::cat("h", std::to_string(next_id_));
  // At the very top the last number repeats rather than wrapping to h0.
  if (next_id_ < kU64Max) ++next_id_;
  return id;
}

std::string Store::record_success(std::string_view text, std::string_view status, std::string_view app,
                                  uint64_t speech_ms, uint64_t decode_ms, uint64_t segments,
                                  std::optional<uint64_t> latency_ms) {
  std::string id = note_success(text, status, app, speech_ms, decode_ms, segments, latency_ms);
  flush();
  return id;
}

// Updates totals, the day's record and the history in memory without writing, so the caller must
// flush() later. An id obtained earlier can be passed as `taken`; otherwise the next one is used.
std::string Store::note_success(std::string_view text, std::string_view status, std::string_view app,
                                uint64_t speech_ms, uint64_t decode_ms, uint64_t segments,
                                std::optional<uint64_t> latency_ms, std::optional<std::string> taken) {
  // One clock reading serves the day key and the entry's time.
  std::time_t now = clock_();
  std::string id = taken ? std::move(*taken) : take_id();
  // Cleaned before counting, so chars matches the text that is stored.
  std::string clean = util::lossy_utf8(text);
  uint64_t chars = util::char_count(clean);

  std::string key = today_key(now);
  // try_emplace leaves an existing day alone and adds a zeroed one on its first session. The
  // reference stays valid because nothing is removed from the map below.
  DayStat& day = stats_.days.try_emplace(key, DayStat{key, 0, 0, 0}).first->second;
  stats_.sessions = sat_add(stats_.sessions, 1);
  stats_.segments = sat_add(stats_.segments, segments);
  stats_.chars = sat_add(stats_.chars, chars);
  stats_.speech_ms = sat_add(stats_.speech_ms, speech_ms);
  stats_.decode_ms = sat_add(stats_.decode_ms, decode_ms);
  day.sessions = sat_add(day.sessions, 1);
  day.chars = sat_add(day.chars, chars);
  day.speech_ms = sat_add(day.speech_ms, speech_ms);

  if (latency_ms) {
    std::vector<uint64_t>& l = stats_.latencies;
    l.push_back(*latency_ms);
    // Keeps the newest kMaxLatencies values. Cutting everything before them also shortens an
    // overlong list that came from the file.
    if (l.size() > kMaxLatencies) l.erase(l.begin(), l.end() - kMaxLatencies);
  }

  // chars was counted above, so clean can be moved into the entry here; id is copied because it is
  // still returned.
  if (keep(HistoryEntry{id, util::local_rfc3339(now), std::move(clean), util::lossy_utf8(status), util::lossy_utf8(app),
                        chars, speech_ms, false, latency_ms}))
    unsaved_history_ = true;
  // Set whatever keep() answered: statistics go on counting with history switched off.
  unsaved_stats_ = true;
  return id;
}

// Writes only what is marked unsaved and drops write errors. With nothing marked it touches no
// file, so calling it again is harmless.
void Store::flush() {
  if (unsaved_history_) (void)save_history();
  if (unsaved_stats_) save_stats();
}

// Saves the history at once and leaves the statistics alone, so failed sessions do not show in the
// totals. The entry has no text, 0 chars and no latency.
std::string Store::record_failure(std::string_view app, uint64_t ms, bool retryable) {
  std::time_t now = clock_();
  std::string id = take_id();
  push_history(HistoryEntry{id, util::local_rfc3339(now), "", std::string(kFailed), util::lossy_utf8(app), 0, ms,
                            retryable, std::nullopt});
  return id;
}

void Store::mark_status(std::string_view id, std::string_view status) {
  // Takes the first match, which is the newest. An unknown id, such as one already trimmed,
  // changes and writes nothing.
  auto it = std::find_if(history_.begin(), history_.end(), [&](const HistoryEntry& e) { return e.id == id; });
  if (it == history_.end()) return;
  it->status = util::lossy_utf8(status);
  (void)save_history();
}

void Store::clear() {
  // Removes entries only: the statistics stay, and next_id_ goes on counting from where it was.
  history_.clear();
  (void)save_history();
}

bool Store::remove(std::string_view id) {
  // Removes all entries with the id, not just the first. Without a match it returns false and the
  // file is not rewritten.
  size_t n = std::erase_if(history_, [&](const HistoryEntry& e) { return e.id == id; });
  if (n == 0) return false;
  (void)save_history();
  return true;
}

std::string Store::history_json(uint64_t n) const {
  // Entries loaded from the file stay in history_ while history is off; they are only hidden here
  // and in history_count.
  if (!enabled_) return "[]";
  // Newest entries first: asking for 50 with a limit of 20 and 7 on hand gives 7.
  uint64_t take = std::min<uint64_t>({n, limit_, history_.size()});
  ojson arr = ojson::array();
  for (size_t i = 0; i < take; ++i) arr.push_back(history_[i].record_value());
  return dump(arr);
}

json Store::stats_value() const {
  json j;
  j["sessions"] = stats_.sessions;
  j["segments"] = stats_.segments;
  j["chars"] = stats_.chars;
  j["speech_ms"] = stats_.speech_ms;
  j["decode_ms"] = stats_.decode_ms;
  j["since"] = stats_.since;
  std::string key = today_key(clock_());
  auto today = stats_.days.find(key);
  // A day without sessions is shown as zeros, without adding it to the map and so to the file.
  j["today"] = today != stats_.days.end() ? today->second.to_value() : DayStat{key, 0, 0, 0}.to_value();
  json days = json::array();
  // Walks back from the latest day and stops after kStatsDays records. Days without a record are
  // not filled in, so the list may span a longer time than its length suggests.
  for (auto it = stats_.days.rbegin(); it != stats_.days.rend() && days.size() < kStatsDays; ++it)
    days.push_back(it->second.to_value());
  j["days"] = std::move(days);
  j["history_count"] = enabled_ ? history_.size() : 0;
  j["history_enabled"] = enabled_;
  j["latency"] = latency_summary(stats_.latencies);
  return j;
}

std::string Store::stats_json() const { return dump(stats_value()); }

void Store::push_history(HistoryEntry entry) {
  if (keep(std::move(entry))) (void)save_history();
}

// Puts the entry in front and trims the tail: with a limit of 3, d added to c, b, a leaves d, c,
// b. False means nothing changed, so callers neither save nor mark the history.
bool Store::keep(HistoryEntry entry) {
  if (!enabled_ || limit_ == 0) return false;
  history_.insert(history_.begin(), std::move(entry));
  if (history_.size() > limit_) history_.resize(static_cast<size_t>(limit_));
  return true;
}

Status Store::save_history() {
  // In read-only mode write_file refuses, so the mark is set and a later flush() tries again;
  // otherwise this save clears it.
  unsaved_history_ = read_only_;
  return write_file(kHistoryFile, hold_history_, history_file_text(history_));
}

void Store::save_stats() {
  unsaved_stats_ = read_only_;
  (void)write_file(kStatsFile, hold_stats_, stats_file_text(stats_));
}

Status Store::write_file(const char* name, bool held, const std::string& text) {
  // Tested before read_only_, so this message wins when both apply. Both refusals return before
  // the file is touched.
  if (held) return err(std::string(name) + " 无法读取也未能备份，不覆盖它");
  if (read_only_) return err(std::string("另一个 Dorv 在用这个配置目录，不写 ") + name);
  return fsutil::write_atomic(dir_ / name, text);
}

}  // namespace dorv::store
