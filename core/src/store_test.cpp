/*
 * Tests the history and statistics store against real files in temporary directories, with a
 * hand-moved clock and a fixed time zone so that dates and stamps are exact. The usual path is to
 * plant or record data, change it through a Store, then compare its memory with the file, either
 * as text or read back by the parsers. Loading a second Store from the same directory stands for a
 * restart. The later tests feed in unreadable, oversized and special files and a corpus of
 * samples, checking that the bytes on disk survive the load and that the store can still be used.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "config.h"
#include "testing/files.h"
#include "testing/sync.h"
#include "util.h"

namespace dorv::store {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::slurp;
using test::spit;
using test::TempDir;

// Every date below is read in a fixed zone (UTC+8, no tzdata needed).
const bool kZoneSet = [] {
  // POSIX zone strings count the offset west of Greenwich, so "CST-8" means eight hours ahead of
  // UTC. tzset must come after the variable is set, and the initializer of this constant runs both
  // before any test body.
  util::env::set("TZ", "CST-8");
  ::tzset();
  return true;
}();

constexpr std::time_t kT0 = 1774418587;  // 2026-03-25T14:03:07+08:00
constexpr std::time_t kDay = 86400;
// The top of the 64-bit range, used to check that ids and counters stop there and do not wrap to
// 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using test::mode_of;

// A clock the test moves by hand.
struct FakeClock {
  // Shared, because the store holds a std::function that captured this pointer: moving the time
  // after a load is seen by that store, and the time outlives a temporary such as
  // FakeClock().clock().
  std::shared_ptr<std::time_t> now = std::make_shared<std::time_t>(kT0);
  Clock clock() const {
    return [n = now] { return *n; };
  }
  void advance(std::time_t secs) { *now += secs; }
};

// Each test gets its own directory and clock. Several load() calls in one test share both, so a
// later one sees what an earlier store wrote.
class StoreTest : public ::testing::Test {
 protected:
  Store load(bool enabled = true, uint64_t limit = 200) { return Store::load(dir.path, enabled, limit, clk.clock()); }
  fs::path file(const char* name) const { return dir.path / name; }
  // A history file of `n` entries, ids h{n}..h1 (newest first).
  void write_history(size_t n) {
    std::vector<HistoryEntry> v;
    // The index is unsigned, so the loop counts down to 1 and stops at 0 before it could wrap.
    for (size_t i = n; i >= 1; --i)
      v.push_back({util::cat("h", std::to_string(i)), "2026-03-24T10:00:00+08:00", util::cat("t", std::to_string(i)),
                   "inserted", "app", 2, 100, false, 50});
    spit(file(kHistoryFile), history_file_text(v));
  }

  TempDir dir;
  FakeClock clk;
};

// Checks the id reader by itself and then the numbering that load derives from it: one more than
// the highest readable number, with unreadable ids ignored and 1 when there is none.
TEST(StoreIds, IdNumbersAndNextId) {
  const std::pair<const char*, std::optional<uint64_t>> ids[] = {
      {"h12", 12},
      {"hh7", 7},
      {"h+8", 8},
      {"h007", 7},
      {"5", 5},
      {"+5", 5},
      {"x5", {}},
      {"h", {}},
      {"", {}},
      {"h-1", {}},
      {"h12a", {}},
      {"h+", {}},
      {"h++5", {}},
      {"h 5", {}},
      {"H5", {}},
      {"h5 ", {}},
      {"h0x5", {}},
      {"h٣", {}},
      {"h18446744073709551615", kMax},
      {"h18446744073709551616", {}},
  };
  for (auto [id, n] : ids) EXPECT_EQ(id_number(id), n) << id;

  // Each row is the ids in the file and the expected next id. With h3, h10, h2 the highest is 10,
  // wherever it stands, so the next is 11; hh7 and h+8 read as 7 and 8, which gives 9.
  const std::pair<std::vector<std::string>, uint64_t> files[] = {
      {{"h3", "h10", "h2"}, 11},
      {{"hh7", "h+8"}, 9},
      {{"x5", "h", "h-1", "h12a"}, 1},
      {{}, 1},
      {{"h0"}, 1},
      {{"h18446744073709551614"}, kMax},
      {{"h18446744073709551615"}, kMax},  // stays at the top, no wrap to 0
  };
  for (const auto& [list, next] : files) {
    TempDir d;
    std::vector<HistoryEntry> v;
    for (const auto& id : list) v.push_back({id, "x", "", "failed", "", 0, 0, true, {}});
    spit(d.path / kHistoryFile, history_file_text(v));
    // Limit 1: the ids of trimmed entries still count.
    Store s = Store::load(d.path, true, 1, FakeClock().clock());
    EXPECT_EQ(s.next_id(), next) << ::testing::PrintToString(list);
  }
}

// A number is spent even when the entry is dropped, so the caller has an id to announce in either
// case. The counter is not stored anywhere: load rebuilds it from the entries in the history file.
TEST_F(StoreTest, IdsAreUsedUpWhetherKeptOrNot) {
  Store s = load(/*enabled=*/false);
  EXPECT_EQ(s.record_success("a", "pending", "", 1, 1, 1, {}), "h1");
  EXPECT_EQ(s.record_failure("", 1, true), "h2");
  Store top = Store::load(dir.path, true, 0, clk.clock());
  EXPECT_EQ(top.next_id(), 1u);  // nothing was kept, so a restart starts over
}

// The index is (n-1)*0.5 or (n-1)*0.95 rounded to the nearest whole. For n = 20 these are 9.5 and
// 18.05, giving 10 and 18. The row n = 2 tells the rounding modes apart: 0.5 goes to 1, where
// rounding half to even would give 0.
TEST(StoreLatency, SummaryIndicesRoundHalfAway) {
  // Values equal their sorted index, fed in reverse to prove the sort.
  const std::tuple<size_t, uint64_t, uint64_t> cases[] = {
      {1, 0, 0}, {2, 1, 1}, {3, 1, 2}, {4, 2, 3}, {11, 5, 10}, {20, 10, 18}, {21, 10, 19}, {200, 100, 189},
  };
  for (auto [n, i50, i95] : cases) {
    std::vector<uint64_t> v(n);
    // Filling through the reverse iterators puts 0 last and n-1 first, so an unsorted lookup would
    // return the wrong value for most sizes.
    std::iota(v.rbegin(), v.rend(), 0);
    json s = latency_summary(v);
    EXPECT_EQ(s, (json{{"count", n}, {"min", 0}, {"p50", i50}, {"p95", i95}, {"max", n - 1}})) << n;
  }
  EXPECT_EQ(latency_summary({}).dump(), R"({"count":0})");
  EXPECT_EQ(latency_summary({900}).dump(), R"({"count":1,"max":900,"min":900,"p50":900,"p95":900})");
  EXPECT_EQ(latency_summary({200, 100}).dump(), R"({"count":2,"max":200,"min":100,"p50":200,"p95":200})");
  EXPECT_EQ(latency_line({}), "");
  // Sorted, the values are 100, 200, 300 and the maximum. The indices 1.5 and 2.85 round to 2 and
  // 3, so p50 is 300 and p95 is the maximum, which must print in full without passing through a
  // signed or floating type.
  EXPECT_EQ(latency_line({300, 100, 200, kMax}),
            "4 次，p50 300ms / p95 18446744073709551615ms / max 18446744073709551615ms");
}

TEST(StoreFiles, ReaderAcceptsOnlyWholeValidFiles) {
  // Every required key of an entry except the id. latency_ms is left out as well, since it is the
  // one key that may be absent; the rows add both as needed.
  const std::string tail = R"("at":"x","text":"t","status":"pending","app":"","chars":1,"ms":0,"retryable":false)";
  // A latency must be a plain unsigned integer or null, so 1.0, -0 and true each spoil the file. A
  // known key given twice does too, while unknown keys are skipped with whatever they contain.
  const std::pair<std::string, bool> history[] = {
      {"[]", true},
      {"[{\"id\":\"h1\"," + tail + "}]", true},
      {"[{\"id\":\"h1\"," + tail + ",\"latency_ms\":null}]", true},
      {"[{\"id\":\"h1\"," + tail + ",\"latency_ms\":0}]", true},
      {"[{\"id\":\"h1\"," + tail + ",\"x\":1,\"x\":{\"id\":1,\"id\":2}}]", true},  // unknown keys may repeat
      {"[{\"id\":\"h1\"," + tail + ",\"id\":\"h2\"}]", false},
      {"[{\"id\":\"h1\"," + tail + ",\"latency_ms\":1.0}]", false},
      {"[{\"id\":\"h1\"," + tail + ",\"latency_ms\":-0}]", false},
      {"[{\"id\":\"h1\"," + tail + ",\"latency_ms\":true}]", false},
      {"[{\"id\":\"h1\"," + tail + "}] []", false},
      {"[{\"id\":\"h1\"," + tail + "},{}]", false},
      {"{}", false},
  };
  for (const auto& [text, ok] : history) EXPECT_EQ(parse_history(text).ok(), ok) << text;

  // The required counters without latencies and days. The rows show that latencies may be missing
  // but days may not: the last one fails for lack of days alone.
  const std::string counters = R"("sessions":1,"segments":1,"chars":1,"speech_ms":1,"decode_ms":1,"since":"d")";
  const std::string day = R"("date":"d","sessions":1,"chars":1,"speech_ms":1)";
  // Duplicate handling depends on the level. The keys of "days" are dates in a map and may repeat,
  // but a repeated field inside one day, or a second "days", makes the file invalid.
  const std::pair<std::string, bool> stats[] = {
      {"{" + counters + ",\"days\":{}}", true},
      {"{" + counters + ",\"latencies\":[],\"days\":{\"d\":{" + day + "}}}", true},
      {"{" + counters + ",\"days\":{\"d\":{" + day + ",\"x\":1}},\"days2\":{\"d\":{}}}", true},
      {"{" + counters + ",\"days\":{\"d\":{" + day + "},\"d\":{" + day + "}}}", true},  // a map, not a record
      {"{" + counters + ",\"days\":{\"d\":{" + day + ",\"date\":\"e\"}}}", false},
      {"{" + counters + ",\"days\":{},\"days\":{}}", false},
      {"{" + counters + ",\"days\":{\"d\":{\"date\":\"d\"}}}", false},
      {"{" + counters + ",\"days\":{},\"latencies\":[1,null]}", false},
      {"{" + counters + "}", false},
  };
  for (const auto& [text, ok] : stats) EXPECT_EQ(parse_stats(text).ok(), ok) << text;
}

TEST_F(StoreTest, FreshDirectoryLoadsEmptyAndWritesOnFirstSuccess) {
  // Must come before load(), because both load() and file() read dir.path each time they are
  // called.
  dir.path /= "nested/config";  // created by the load
  Store s = load();
  EXPECT_TRUE(s.history().empty());
  EXPECT_EQ(s.stats(), (Stats{0, 0, 0, 0, 0, {}, "2026-03-25", {}}));
  EXPECT_EQ(s.next_id(), 1u);
  // Loading creates the directory but no files; they appear with the first write.
  EXPECT_TRUE(fs::is_empty(dir.path));

  EXPECT_EQ(s.record_success("你好吗", "pending", "Kate", 1500, 200, 2, 400), "h1");
  EXPECT_TRUE(fs::exists(file(kHistoryFile)));
  EXPECT_TRUE(fs::exists(file(kStatsFile)));
  EXPECT_EQ(mode_of(file(kHistoryFile)), 0600u);
  EXPECT_EQ(mode_of(file(kStatsFile)), 0600u);
  EXPECT_EQ(s.history().front().chars, 3u);  // characters, not the 9 bytes
  EXPECT_EQ(s.stats().chars, 3u);
  EXPECT_EQ(s.history().front().at, "2026-03-25T14:03:07+08:00");
}

// The worker's order: a success noted in memory, the files written when it
// flushes, and a second flush with nothing new writes nothing.
TEST_F(StoreTest, NotedSuccessIsWrittenByTheFlush) {
  Store s = load();
  // Created after the load, so the calls it records come from the flushes alone.
  test::SyncRecorder rec;
  EXPECT_EQ(s.note_success("你好", "pending", "Kate", 1500, 200, 2, 400), "h1");
  EXPECT_EQ(s.history().size(), 1u);
  EXPECT_EQ(s.stats().sessions, 1u);
  EXPECT_FALSE(fs::exists(file(kHistoryFile)));
  EXPECT_FALSE(fs::exists(file(kStatsFile)));
  s.flush();
  EXPECT_EQ(parse_history(slurp(file(kHistoryFile))).value(), s.history());
  EXPECT_EQ(parse_stats(slurp(file(kStatsFile))).value(), s.stats());
  // Each file takes two syncs: first its temporary file, then the directory, so that the new name
  // is durable as well. History goes before statistics, and both are written only because
  // note_success changed both.
  EXPECT_EQ(rec.names(dir.path), (std::vector<std::string>{"history.tmp", ".", "stats.tmp", "."}));
  s.flush();
  // Still the four calls of the first flush: flush clears the unsaved marks, so a second one has
  // nothing to do.
  EXPECT_EQ(rec.calls().size(), 4u);

  Store off = load(false);  // no history kept: only the statistics change
  off.note_success("x", "pending", "", 1, 1, 1, {});
  off.flush();
  // Four from before plus two for stats.json. The dropped entry did not mark the history as
  // changed.
  EXPECT_EQ(rec.names(dir.path).size(), 6u);
}

// The written formats byte for byte. DORV_UPDATE_GOLDEN=1 rewrites the files.
TEST_F(StoreTest, GoldenFiles) {
  Store s = load();
  EXPECT_EQ(s.record_success("你好，世界。", "pending", "Kate", 1200, 340, 2, 350), "h1");
  clk.advance(5);
  EXPECT_EQ(s.record_failure("Terminal", 800, true), "h2");
  clk.advance(3600);
  // Puts the escaping under test: quotes, a backslash, newline and tab, a control character
  // without a short escape, DEL, and a character outside the basic plane. It also has no latency,
  // which fixes how null is written.
  s.record_success("say \"hi\"\\ \n\t\x01\x7f 😀", "pending", "", 900, 120, 1, std::nullopt);
  s.mark_status("h1", "inserted");
  // Moves to the next date, so the golden statistics hold two days.
  clk.advance(kDay);
  s.record_success("明天", "pending", "Firefox", 500, 80, 1, 90);

  const std::pair<std::string, std::string> goldens[] = {
      {"history.json", slurp(file(kHistoryFile))},
      {"stats.json", slurp(file(kStatsFile))},
      {"stats_event.json", s.stats_json()},
      {"history_list.json", s.history_json(2)},
  };
  fs::path gdir = test::testdata("store") / "golden";
  for (const auto& [name, text] : goldens) {
    // With the flag set, the comparison below reads back what was just written and passes by
    // itself, so a changed golden file has to be looked at in the diff.
    if (util::env::flag("DORV_UPDATE_GOLDEN")) spit(gdir / name, text);
    EXPECT_EQ(text, slurp(gdir / name)) << name;
  }
}

// The limit of 50 is above the 40 entries, so nothing is trimmed and both stores must match in
// full. The steps of a third of a day spread the entries over about two weeks of day records.
TEST_F(StoreTest, RoundTripKeepsEveryField) {
  Store s = load(true, 50);
  for (int i = 0; i < 40; ++i) {
    clk.advance(kDay / 3);
    // Mixes the kinds: i = 3, 10, 17 and so on become failures, every third success has no
    // latency, and every fifth entry gets its status changed after it was added.
    if (i % 7 == 3)
      s.record_failure("app" + std::to_string(i), i * 10, i % 2 == 0);
    else
      s.record_success(std::string("文字 \"") + std::to_string(i) + "\n", "pending", "应用", i, i * 2, i % 4,
                       i % 3 ? std::optional<uint64_t>(i * 11) : std::nullopt);
    if (i % 5 == 0) s.mark_status(s.history().front().id, "inserted");
  }
  // Both stores use the same clock, so the day shown as today is the same in the two JSON answers.
  Store back = load(true, 50);
  EXPECT_EQ(back.history(), s.history());
  EXPECT_EQ(back.stats(), s.stats());
  EXPECT_EQ(back.next_id(), s.next_id());
  EXPECT_EQ(back.stats_json(), s.stats_json());
  // Writing what was read gives the same bytes.
  std::string before = slurp(file(kHistoryFile));
  ASSERT_TRUE(back.save_history());
  EXPECT_EQ(slurp(file(kHistoryFile)), before);
}

TEST_F(StoreTest, EntryWithoutLatencyIsWrittenBackWithNull) {
  spit(file(kHistoryFile),
       R"([{"id":"h4","at":"x","text":"t","status":"pending","app":"a","chars":1,"ms":2,"retryable":false}])");
  Store s = load();
  ASSERT_EQ(s.history().size(), 1u);
  EXPECT_EQ(s.history()[0].latency_ms, std::nullopt);
  // Any real change will do here; its only purpose is to make the store rewrite the file it read.
  s.mark_status("h4", "inserted");
  EXPECT_EQ(slurp(file(kHistoryFile)),
            R"([{"id":"h4","at":"x","text":"t","status":"inserted","app":"a","chars":1,"ms":2,"retryable":false,)"
            R"("latency_ms":null}])");
}

TEST_F(StoreTest, LimitTrimsOnLoadButWritesOnlyOnChange) {
  write_history(5);
  std::string before = slurp(file(kHistoryFile));
  Store s = load(true, 3);
  ASSERT_EQ(s.history().size(), 3u);
  EXPECT_EQ(s.history().front().id, "h5");
  EXPECT_EQ(s.history().back().id, "h3");
  // Numbering starts from h5, the highest id in the file.
  EXPECT_EQ(s.next_id(), 6u);
  // The trim to three happened in memory alone. The file keeps all five entries until something
  // changes, so starting once with a small limit does not cost the user their history.
  EXPECT_EQ(slurp(file(kHistoryFile)), before);

  EXPECT_EQ(s.record_success("x", "pending", "", 1, 1, 1, {}), "h6");
  ASSERT_EQ(s.history().size(), 3u);  // the oldest went
  EXPECT_EQ(s.history().back().id, "h4");
  // A generous limit shows what is on disk: the write after h6 carried the trimmed list, so h1 to
  // h3 are gone from the file too.
  EXPECT_EQ(load(true, 200).history().size(), 3u);

  // The shell's list: never more than the limit, n = 0 is empty.
  EXPECT_EQ(json::parse(s.history_json(1000)).size(), 3u);
  EXPECT_EQ(json::parse(s.history_json(2)).size(), 2u);
  EXPECT_EQ(s.history_json(0), "[]");
}

// Turning history off, or setting the limit to 0, stops new entries but must leave the stored ones
// on disk while the counters go on.
TEST_F(StoreTest, DisabledHistoryAndLimitZeroStillCountStatistics) {
  write_history(2);
  const std::string stored = slurp(file(kHistoryFile));
  struct Case {
    bool enabled;
    uint64_t limit;
  };
  for (Case c : {Case{false, 200}, Case{true, 0}, Case{false, 0}}) {
    // Each case starts from the same two entries and no statistics file, so the counts below do
    // not add up across cases.
    spit(file(kHistoryFile), stored);
    fs::remove(file(kStatsFile));
    Store s = load(c.enabled, c.limit);
    // Compared with the list as loaded, not with a fixed size, because the point is that recording
    // does not alter it.
    const auto kept = s.history();
    // The stored ids h1 and h2 still count towards the numbering, even when no entry may be kept.
    EXPECT_EQ(s.record_success("abc", "pending", "", 100, 10, 1, 5), "h3");
    EXPECT_EQ(s.record_failure("", 1, true), "h4");
    EXPECT_EQ(s.history(), kept);
    EXPECT_EQ(slurp(file(kHistoryFile)), stored);  // not rewritten
    EXPECT_EQ(s.history_json(10), "[]");
    EXPECT_EQ(s.stats().sessions, 1u);
    EXPECT_EQ(parse_stats(slurp(file(kStatsFile)))->sessions, 1u);
    json st = json::parse(s.stats_json());
    // The count follows what the shell would list, not the entries a disabled store may still hold
    // in memory.
    EXPECT_EQ(st["history_count"], 0);
    EXPECT_EQ(st["history_enabled"], c.enabled);
  }
  // Switched back on, the stored entries are listed again.
  EXPECT_EQ(json::parse(load(true, 200).history_json(10)).size(), 2u);

  // While off, clear and delete still work on the kept list and the file.
  Store off = load(false, 200);
  EXPECT_TRUE(off.remove("h2"));
  EXPECT_EQ(parse_history(slurp(file(kHistoryFile)))->size(), 1u);
  off.clear();
  EXPECT_EQ(slurp(file(kHistoryFile)), "[]");
}

TEST_F(StoreTest, LatenciesKeepTheNewest200) {
  Store s = load(true, 1);  // a short history keeps the 200 writes cheap
  // Fed 201 latencies, the list drops exactly the oldest, 1, and runs from 2 to 201.
  for (uint64_t i = 1; i <= 201; ++i) s.record_success("a", "pending", "", 1, 1, 1, i);
  s.record_success("a", "pending", "", 7, 3, 2, std::nullopt);  // counted, no latency
  const Stats& st = s.stats();
  ASSERT_EQ(st.latencies.size(), 200u);
  EXPECT_EQ(st.latencies.front(), 2u);
  EXPECT_EQ(st.latencies.back(), 201u);
  EXPECT_EQ(st.sessions, 202u);
  // 201 successes of one segment each plus the last with two make 203; speech is 201 + 7 = 208 in
  // the same way.
  EXPECT_EQ(st.segments, 203u);
  EXPECT_EQ(st.speech_ms, 208u);
  EXPECT_EQ(s.history().front().latency_ms, std::nullopt);
  EXPECT_EQ(parse_stats(slurp(file(kStatsFile)))->latencies, st.latencies);
}

TEST_F(StoreTest, DayRolloverAndThirtyDayWindow) {
  *clk.now = kT0 - 14 * 3600 - 3 * 60 - 7 + kDay - 1;  // 2026-03-25 23:59:59 local
  Store s = load();
  s.record_success("ab", "pending", "", 100, 1, 1, {});
  clk.advance(2);  // 2026-03-26 00:00:01
  json st = json::parse(s.stats_json());
  // The day changed without a new dictation, so today is taken from the clock at the time of the
  // query and shown with zeros, not as yesterday's counts.
  EXPECT_EQ(st["today"], (json{{"date", "2026-03-26"}, {"sessions", 0}, {"chars", 0}, {"speech_ms", 0}}));
  s.record_success("cde", "pending", "", 200, 1, 1, {});
  EXPECT_EQ(s.stats().days.size(), 2u);
  EXPECT_EQ(s.stats().days.at("2026-03-25"), (DayStat{"2026-03-25", 1, 2, 100}));
  EXPECT_EQ(s.stats().days.at("2026-03-26"), (DayStat{"2026-03-26", 1, 3, 200}));
  EXPECT_EQ(s.stats().since, "2026-03-25");

  // 35 days of use: the statistics show the 30 newest, newest first; the
  // file keeps every day.
  for (int i = 0; i < 33; ++i) {
    clk.advance(kDay);
    s.record_success("x", "pending", "", 1, 1, 1, {});
  }
  st = json::parse(s.stats_json());
  // The two days above and 33 more make 35, of which the answer carries 30; its last one is
  // therefore 29 days before the clock's date.
  ASSERT_EQ(st["days"].size(), 30u);
  EXPECT_EQ(st["days"][0]["date"], today_key(*clk.now));
  EXPECT_EQ(st["days"][29]["date"], today_key(*clk.now - 29 * kDay));
  EXPECT_EQ(st["today"], st["days"][0]);
  EXPECT_EQ(parse_stats(slurp(file(kStatsFile)))->days.size(), 35u);
  EXPECT_EQ(st["since"], "2026-03-25");
}

// Changes to the history must not touch the statistics, in memory or on disk, and a change that
// finds no entry must not write at all.
TEST_F(StoreTest, MarkRemoveAndClear) {
  Store s = load();
  s.record_success("one", "pending", "", 1, 1, 1, 10);
  s.record_success("two", "pending", "", 1, 1, 1, 20);
  const Stats stats = s.stats();
  const std::string stats_file = slurp(file(kStatsFile));

  // Unknown ids write nothing: a marker in the file survives.
  spit(file(kHistoryFile), "marker");
  s.mark_status("h9", "inserted");
  EXPECT_FALSE(s.remove("h9"));
  // Ids are compared exactly as text, so the capital letter does not match h1.
  EXPECT_FALSE(s.remove("H1"));
  EXPECT_EQ(slurp(file(kHistoryFile)), "marker");

  std::vector<HistoryEntry> want = s.history();
  // The list is newest first, so index 1 is h1, the older of the two.
  want[1].status = "inserted";
  s.mark_status("h1", "inserted");
  EXPECT_EQ(s.history(), want);
  // The rewrite is made from memory, which is why the marker planted in the file is gone.
  EXPECT_EQ(*parse_history(slurp(file(kHistoryFile))), want);

  EXPECT_TRUE(s.remove("h2"));
  ASSERT_EQ(s.history().size(), 1u);
  EXPECT_EQ(s.history()[0].id, "h1");
  s.clear();
  s.clear();  // an empty history still writes
  EXPECT_EQ(slurp(file(kHistoryFile)), "[]");
  EXPECT_EQ(s.stats(), stats);
  EXPECT_EQ(slurp(file(kStatsFile)), stats_file);
  // The running store goes on counting after a clear, so an id it already gave out is not used
  // again during its life.
  EXPECT_EQ(s.next_id(), 3u);
  EXPECT_EQ(load().next_id(), 1u);  // after clear and a restart numbering starts over
}

// Ids in a file are not checked for being unique. remove takes all entries that share one, whereas
// mark_status stops at the newest.
TEST_F(StoreTest, RemoveTakesEveryEntryWithThatId) {
  write_history(2);
  auto v = *parse_history(slurp(file(kHistoryFile)));
  v.push_back(v[0]);  // h2, h1, h2
  spit(file(kHistoryFile), history_file_text(v));
  Store s = load();
  EXPECT_TRUE(s.remove("h2"));
  ASSERT_EQ(s.history().size(), 1u);
  EXPECT_EQ(s.history()[0].id, "h1");
}

TEST_F(StoreTest, FailureEntryLeavesStatisticsAlone) {
  Store s = load();
  EXPECT_EQ(s.record_failure("Kate", 4200, true), "h1");
  // A failure does not count as a session, so the statistics file is not even created.
  EXPECT_FALSE(fs::exists(file(kStatsFile)));
  EXPECT_EQ(s.history()[0], (HistoryEntry{"h1", "2026-03-25T14:03:07+08:00", "", "failed", "Kate", 0, 4200, true, {}}));
  EXPECT_EQ(s.stats().sessions, 0u);
}

// The new text goes to a temporary path first, so when that step fails the old file stays whole
// and the change lives on in memory until a later write succeeds.
TEST_F(StoreTest, WriteFailureKeepsMemoryAndTheOldFile) {
  Store s = load();
  s.record_success("a", "pending", "", 1, 1, 1, {});
  std::string old = slurp(file(kHistoryFile));
  // A directory of that name makes opening the temporary file fail, whatever rights the test runs
  // with.
  fs::create_directory(dir.path / "history.tmp");  // the temporary path is taken
  s.record_success("b", "pending", "", 1, 1, 1, {});
  EXPECT_EQ(s.history().size(), 2u);
  EXPECT_EQ(slurp(file(kHistoryFile)), old);
  EXPECT_FALSE(s.save_history());
  fs::remove(dir.path / "history.tmp");
  s.mark_status("h1", "inserted");  // the next write carries everything
  EXPECT_EQ(*parse_history(slurp(file(kHistoryFile))), s.history());
}

TEST_F(StoreTest, LoadFromConfig) {
  config::Config cfg;
  cfg.dir = dir.path;
  cfg.history.enabled = false;
  cfg.history.limit = 7;
  Store s = Store::load(cfg, clk.clock());
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.limit(), 7u);
  EXPECT_EQ(s.dir(), dir.path);
}

// --- unreadable files are kept aside ------------------------------------------------

TEST_F(StoreTest, InvalidFilesAreKeptAsBrokenBeforeTheyAreReplaced) {
  const std::string bad_history = R"([{"id":"h7","text":"no other keys"}])";
  const std::string bad_stats = R"({"sessions":99})";
  spit(file(kHistoryFile), bad_history);
  spit(file(kStatsFile), bad_stats);
  // An earlier copy must be replaced by the newer content, and its wider permissions must not
  // carry over: the copy ends up as 0600.
  spit(dir.path / "history.json.broken", "an older copy");
  ::chmod((dir.path / "history.json.broken").c_str(), 0644);

  // The capture has to start before the load, since that is when the diagnostics are printed.
  testing::internal::CaptureStderr();
  Store s = load();
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(s.history().empty());
  EXPECT_EQ(s.next_id(), 1u);
  EXPECT_EQ(s.stats().sessions, 0u);
  EXPECT_EQ(s.stats().since, "2026-03-25");
  for (auto [name, text] : {std::pair{"history.json", bad_history}, std::pair{"stats.json", bad_stats}}) {
    fs::path broken = dir.path / (std::string(name) + ".broken");
    EXPECT_EQ(slurp(broken), text) << name;
    EXPECT_EQ(mode_of(broken), 0600u) << name;
    EXPECT_EQ(slurp(dir.path / name), text) << name;  // the load writes nothing else
  }
  // History is read before statistics, and the reason names the first bad key in record order: the
  // entry has an id but no "at", and the statistics have sessions but no segments. Entries are
  // counted from 1.
  EXPECT_EQ(log, "[dorv] history.json 解析失败，历史从空开始：第 1 条记录：at 缺失或类型不对。原文件备份在 " +
                     (dir.path / "history.json.broken").string() +
                     "\n[dorv] stats.json 解析失败，统计从零开始：segments 缺失或类型不对。原文件备份在 " +
                     (dir.path / "stats.json.broken").string() + "\n");

  s.record_success("新的", "pending", "", 1, 1, 1, {});
  EXPECT_EQ(parse_history(slurp(file(kHistoryFile)))->size(), 1u);
  EXPECT_EQ(parse_stats(slurp(file(kStatsFile)))->sessions, 1u);
  // The new history replaced the bad file, but the copy made at load keeps the user's original
  // bytes.
  EXPECT_EQ(slurp(dir.path / "history.json.broken"), bad_history);
  EXPECT_EQ(slurp(dir.path / "stats.json.broken"), bad_stats);
}

// Covers both ways to end up holding a file: content that is invalid and cannot be copied, and a
// path that cannot be read in the first place. The store then works in memory only for its whole
// life.
TEST_F(StoreTest, FileThatCannotBeKeptAsideIsNeverOverwritten) {
  spit(file(kHistoryFile), "[1]");
  fs::create_directory(dir.path / "history.json.broken");  // the copy cannot be made
  fs::create_directory(file(kStatsFile));                  // cannot even be read

  testing::internal::CaptureStderr();
  Store s = load();
  std::string log = testing::internal::GetCapturedStderr();
  // Searched for and not compared whole, because the text in the brackets is the system's own
  // error message.
  EXPECT_NE(log.find("[dorv] history.json 解析失败，历史从空开始：第 1 条记录：不是对象。备份失败（"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[dorv] 读取 stats.json 失败，统计从零开始："), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

  s.record_success("a", "pending", "", 1, 1, 1, {});
  s.clear();
  EXPECT_EQ(s.stats().sessions, 1u);  // counted in memory
  EXPECT_EQ(slurp(file(kHistoryFile)), "[1]");
  EXPECT_TRUE(fs::is_directory(file(kStatsFile)));
  // A held file is reported as a failed save, so a caller can tell that nothing reached the disk.
  EXPECT_FALSE(s.save_history());
}

// Files far beyond what the store writes, or nested deeper than its records,
// are not parsed (reading them cost ~143 bytes of memory per byte): kept
// aside like any unreadable file. A FIFO is not waited on.
TEST_F(StoreTest, OversizedDeepAndSpecialFilesAreNotRead) {
  const std::string entry = R"({"id":"h1","at":"x","text":")";
  // 33 << 20 is 34603008 bytes of text, just above the limit of 33554432 that the message below
  // quotes.
  const std::string huge = "[" + entry + std::string(33u << 20, 'a') +
                           R"(","status":"pending","app":"","chars":0,"ms":0,"retryable":false}])";
  // The parser itself has no size limit, so this shows that the rejection comes from the load and
  // not from bad content.
  ASSERT_TRUE(parse_history(huge));  // a valid file, only too large
  spit(file(kHistoryFile), huge);
  // The object and 17 arrays make 18 levels, over the 16 allowed. The key is unknown and would
  // otherwise be skipped, so depth is the only reason to refuse the file.
  spit(file(kStatsFile), R"({"sessions":1,"x":)" + std::string(17, '[') + std::string(17, ']') + "}");

  testing::internal::CaptureStderr();
  Store s = load();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.history().empty());
  EXPECT_EQ(s.stats().sessions, 0u);
  EXPECT_EQ(log, "[dorv] history.json 解析失败，历史从空开始：文件太大（" + std::to_string(huge.size()) +
                     " 字节，上限 33554432 字节）。原文件备份在 " + (dir.path / "history.json.broken").string() +
                     "\n[dorv] stats.json 解析失败，统计从零开始：嵌套太深（超过 16 层）。原文件备份在 " +
                     (dir.path / "stats.json.broken").string() + "\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 33 MB.
  EXPECT_TRUE(slurp(dir.path / "history.json.broken") == huge);
  EXPECT_EQ(mode_of(dir.path / "history.json.broken"), 0600u);

  TempDir other;
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((other.path / kHistoryFile).c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  Store f = Store::load(other.path, true, 200, FakeClock().clock());
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[dorv] 读取 history.json 失败，历史从空开始：不是普通文件。不会覆盖原文件\n");
  f.record_failure("", 1, true);  // not written over the FIFO
  EXPECT_FALSE(fs::is_regular_file(other.path / kHistoryFile));
}

// Every corpus file, as history.json or stats.json: no crash, and the
// user's bytes survive (read into the store, or kept as .broken).
TEST(StoreCorpus, ReplayNeverCrashesOrLosesTheFile) {
  fs::path corpus = test::testdata("store") / "corpus";
  std::vector<fs::path> files = test::files_in(corpus);
  // Guards against a missing or moved corpus, with which the loop would pass without checking
  // anything.
  ASSERT_GE(files.size(), 60u);

  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const bool is_history = name.starts_with("history-");
    ASSERT_TRUE(is_history || name.starts_with("stats-"));
    // The file name carries the expectation: -ok- must load silently, -bad- must be reported and
    // kept aside. A name with neither stops the test.
    const bool ok = name.find("-ok-") != std::string::npos;
    ASSERT_TRUE(ok || name.find("-bad-") != std::string::npos);
    const char* target = is_history ? kHistoryFile : kStatsFile;
    const std::string bytes = slurp(f);

    TempDir d;
    FakeClock clk;
    spit(d.path / target, bytes);
    testing::internal::CaptureStderr();
    Store s = Store::load(d.path, true, 2000, clk.clock());
    std::string log = testing::internal::GetCapturedStderr();
    const fs::path broken = d.path / (std::string(target) + ".broken");

    EXPECT_EQ(slurp(d.path / target), bytes);  // loading never writes the file
    if (ok) {
      EXPECT_EQ(log, "");
      EXPECT_FALSE(fs::exists(broken));
      EXPECT_EQ(is_history ? parse_history(bytes).ok() : parse_stats(bytes).ok(), true);
    } else {
      EXPECT_TRUE(log.starts_with(std::string("[dorv] ") + target + " 解析失败，")) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      // The message must stay printable text even when the sample contains broken UTF-8.
      EXPECT_TRUE(util::valid_utf8(log));
      EXPECT_EQ(slurp(broken), bytes);
      EXPECT_EQ(mode_of(broken), 0600u);
      if (is_history) {
        EXPECT_TRUE(s.history().empty());
      } else {
        EXPECT_EQ(s.stats(), (Stats{0, 0, 0, 0, 0, {}, "2026-03-25", {}}));
      }
    }

    // The next write replaces the file with one the reader takes whole.
    const size_t before = s.history().size();
    s.record_success("新", "pending", "", 1, 1, 1, 1);
    Store back = Store::load(d.path, true, 2000, clk.clock());
    EXPECT_EQ(back.history(), s.history());
    EXPECT_EQ(back.stats(), s.stats());
    EXPECT_EQ(back.history().size(), before + 1);
    if (!ok) {
      // Loading the repaired file again must leave the earlier copy as it was.
      EXPECT_EQ(slurp(broken), bytes);
    }
  }
}

TEST(StoreCorpus, SpotChecks) {
  fs::path corpus = test::testdata("store") / "corpus";
  // The returned store outlives its directory object, so the checks below look at memory and not
  // at files.
  auto load = [&](const char* name, const char* target) {
    TempDir d;
    fs::copy_file(corpus / name, d.path / target);
    return Store::load(d.path, true, 2000, FakeClock().clock());
  };
  Store odd = load("history-ok-odd-ids.json", kHistoryFile);
  EXPECT_EQ(odd.next_id(), 9u);
  EXPECT_EQ(odd.history().size(), 8u);

  Store top = load("history-ok-u64-max.json", kHistoryFile);
  EXPECT_EQ(top.history()[0].latency_ms, kMax);
  // The next id already stands at the top, so the entry gets that very number where one more would
  // wrap to 0.
  EXPECT_EQ(top.record_failure("", 0, true), "h18446744073709551615");

  Store esc = load("history-ok-escapes.json", kHistoryFile);
  // The NUL is added as a single character, because a literal containing it would end there when
  // turned into a string.
  EXPECT_EQ(esc.history()[0].text, std::string("\"q\"\\ \n\t") + '\0' + "é😀//");
  EXPECT_EQ(esc.history()[0].app, "你");
  EXPECT_EQ(esc.history()[0].latency_ms, std::nullopt);

  EXPECT_EQ(load("history-ok-bom.json", kHistoryFile).history().size(), 1u);

  Store full = load("stats-ok-full.json", kStatsFile);
  // Latencies keep the order of the file; sorting belongs to the summary, as the list is trimmed
  // by age.
  EXPECT_EQ(full.stats().latencies, (std::vector<uint64_t>{300, 200, 100}));
  EXPECT_EQ(full.stats().days.size(), 2u);
  EXPECT_EQ(full.stats().since, "2026-03-01");
  EXPECT_EQ(json::parse(full.stats_json())["today"]["sessions"], 2);  // the clock's day is 2026-03-25

  Store sat = load("stats-ok-u64-max.json", kStatsFile);
  sat.record_success("a", "pending", "", 5, 5, 5, 5);
  // The counters were at the maximum already and stay there when more is added.
  EXPECT_EQ(sat.stats().sessions, kMax);
  EXPECT_EQ(sat.stats().days.at("2026-03-25").chars, kMax);

  Store many = load("stats-ok-many-latencies.json", kStatsFile);
  EXPECT_EQ(many.stats().latencies.size(), 250u);  // as read, trimmed at the next append
  many.record_success("a", "pending", "", 1, 1, 1, 999);
  // 250 read plus one appended are 251, so a single append drops the 51 oldest at once.
  ASSERT_EQ(many.stats().latencies.size(), 200u);
  EXPECT_EQ(many.stats().latencies.front(), 51u);
  EXPECT_EQ(many.stats().latencies.back(), 999u);

  EXPECT_EQ(load("stats-ok-empty-since.json", kStatsFile).stats().since, "2026-03-25");
  EXPECT_EQ(load("stats-ok-repeated-day-key.json", kStatsFile).stats().days.at("2026-03-01").sessions, 2u);
}

}  // namespace
}  // namespace dorv::store
