// History and statistics store: the list of past dictations and the usage
// counters, kept in <dir>/history.json and <dir>/stats.json (compact JSON in
// record field order). One Store per core, behind the core's store mutex:
// every member function runs with that mutex held, file writes included, and
// the caller emits `stats` / `history_changed` only after releasing it.
// The free functions are pure and callable from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base.h"

namespace dorv::config {
struct Config;
}

namespace dorv::store {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInserted = "inserted";
inline constexpr std::string_view kFailed = "failed";

inline constexpr const char* kHistoryFile = "history.json";
inline constexpr const char* kStatsFile = "stats.json";
inline constexpr size_t kMaxLatencies = 200;
inline constexpr size_t kStatsDays = 30;

// "Now" as seconds since the epoch. The store reads time only through its
// clock, so tests pin dates, the day window and the `at` stamps.
using Clock = std::function<std::time_t()>;
std::time_t system_now();

// Local date "%Y-%m-%d" of the wall clock, or of `t`.
std::string today_key();
std::string today_key(std::time_t t);

// One dictation. Field order is the key order of every JSON form.
struct HistoryEntry {
  std::string id;      // "h{n}"
  std::string at;      // local RFC 3339, whole seconds
  std::string text;    // empty for a failure
  std::string status;  // pending, inserted or failed
  std::string app;
  uint64_t chars = 0;  // Unicode scalar values of text
  uint64_t ms = 0;     // speech milliseconds as passed
  bool retryable = false;
  std::optional<uint64_t> latency_ms;

  nlohmann::ordered_json record_value() const;
  bool operator==(const HistoryEntry&) const = default;
};

// The statistics of one local date.
struct DayStat {
  std::string date;
  uint64_t sessions = 0;
  uint64_t chars = 0;
  uint64_t speech_ms = 0;

  nlohmann::ordered_json record_value() const;  // the stats.json form
  nlohmann::json to_value() const;              // sorted keys, for stats_json
  bool operator==(const DayStat&) const = default;
};

struct Stats {
  uint64_t sessions = 0;
  uint64_t segments = 0;
  uint64_t chars = 0;
  uint64_t speech_ms = 0;
  uint64_t decode_ms = 0;
  std::vector<uint64_t> latencies;      // oldest first, at most kMaxLatencies once appended to
  std::string since;                    // local date of first use
  std::map<std::string, DayStat> days;  // keyed by date, ascending

  nlohmann::ordered_json record_value() const;
  bool operator==(const Stats&) const = default;
};

// --- file forms -------------------------------------------------------------
std::string history_file_text(const std::vector<HistoryEntry>& entries);
std::string stats_file_text(const Stats& stats);
// The readers of the two files. A file is all or nothing: one bad entry, a
// known key given twice or anything but white space after the value makes
// the whole file invalid; the error says why (for the diagnostic line).
Result<std::vector<HistoryEntry>> parse_history(std::string_view text);
Result<Stats> parse_stats(std::string_view text);

// The number in an id: leading 'h's dropped, then an optional '+' and decimal
// digits only, within 64 bits ("hh7" -> 7, "h+8" -> 8, "h12a" -> none).
std::optional<uint64_t> id_number(std::string_view id);

// --- summaries --------------------------------------------------------------
// {"count":0} for no values, else count, max, min, p50, p95 (sorted keys),
// p50/p95 at the rounded indices (n-1)*0.5 and (n-1)*0.95.
nlohmann::json latency_summary(const std::vector<uint64_t>& latencies);
// "{count} 次，p50 {}ms / p95 {}ms / max {}ms", or empty for no values.
std::string latency_line(const std::vector<uint64_t>& latencies);

class Store {
 public:
  // Reads both files from `dir` (created when missing); never fails.
  // Unreadable content starts empty; it is first kept aside as
  // <file>.broken, and when that copy cannot be made the store never
  // overwrites the file (see store.cpp).
  static Store load(const std::filesystem::path& dir, bool enabled, uint64_t limit, Clock clock = system_now);
  static Store load(const config::Config& cfg, Clock clock = system_now);

  // Counts a success, keeps an entry (when enabled and limit > 0), writes
  // stats.json; returns the entry's id either way.
  std::string record_success(std::string_view text, std::string_view status, std::string_view app, uint64_t speech_ms,
                             uint64_t decode_ms, uint64_t segments, std::optional<uint64_t> latency_ms);
  // record_success in memory only, for a caller that writes later: the
  // worker flushes after the insertion request, since durable writes take
  // milliseconds the user would otherwise wait for.
  // With `id` (from take_id), the entry gets that id.
  std::string note_success(std::string_view text, std::string_view status, std::string_view app, uint64_t speech_ms,
                           uint64_t decode_ms, uint64_t segments, std::optional<uint64_t> latency_ms,
                           std::optional<std::string> id = std::nullopt);
  // The id of the next entry, taken now: for a caller that announces it
  // before it records the entry.
  std::string take_id();
  // Writes history.json and stats.json where they changed since their last write.
  void flush();
  // A failure entry; the statistics stay as they are.
  std::string record_failure(std::string_view app, uint64_t ms, bool retryable);
  // Sets the status of the newest entry with that id and rewrites the
  // history; an unknown id writes nothing.
  void mark_status(std::string_view id, std::string_view status);
  // Empties the history and writes "[]", whether enabled or not.
  void clear();
  // Removes every entry with that id; false (and nothing written) when none
  // had it. The core's delete answers 0 / -1 from this.
  bool remove(std::string_view id);

  // The shell's history list: "[]" when disabled, else the newest min(n, limit).
  std::string history_json(uint64_t n) const;
  // The statistics object: the payload of the `stats` and `history_changed`
  // events and the answer of the statistics query.
  nlohmann::json stats_value() const;
  std::string stats_json() const;

  // The two steps of adding an entry: push_history keeps it (or drops it
  // when disabled / limit 0) and saves; save_history writes history.json.
  void push_history(HistoryEntry entry);
  Status save_history();

  // While read-only neither file is written (another core owns the
  // directory): changes stay in memory, counted as unsaved.
  void set_read_only(bool on) { read_only_ = on; }
  // Changes in memory that were not written yet.
  bool unsaved() const { return unsaved_history_ || unsaved_stats_; }

  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<HistoryEntry>& history() const { return history_; }
  const Stats& stats() const { return stats_; }
  uint64_t limit() const { return limit_; }
  uint64_t next_id() const { return next_id_; }
  bool enabled() const { return enabled_; }

 private:
  Store() = default;
  bool keep(HistoryEntry entry);
  void save_stats();
  Status write_file(const char* name, bool held, const std::string& text);

  std::filesystem::path dir_;
  std::vector<HistoryEntry> history_;  // newest first
  Stats stats_;
  uint64_t limit_ = 0;
  uint64_t next_id_ = 1;
  bool enabled_ = true;
  Clock clock_;
  // Set when a file could not be read and could not be kept aside: the
  // store then leaves it alone for its whole life.
  bool hold_history_ = false;
  bool hold_stats_ = false;
  bool read_only_ = false;
  // Changed in memory, not yet written (note_success).
  bool unsaved_history_ = false;
  bool unsaved_stats_ = false;
};

}  // namespace dorv::store
