#include "progressive.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorv::progressive {

// Found by gtest through argument-dependent lookup, so it stays in the type's namespace.
static void PrintTo(const Window& w, std::ostream* os) {
  *os << "[" << w.begin << ", " << w.end << ")" << (w.commit ? " commit" : "");
}

namespace {

// `len` samples of steady sound (every 20 ms frame alike) with silent gaps.
std::vector<float> sound(uint64_t len, std::vector<std::pair<uint64_t, uint64_t>> gaps = {}, float level = 0.1f) {
  std::vector<float> v(len, level);
  for (auto [from, to] : gaps) std::fill(v.begin() + from, v.begin() + to, 0.0f);
  return v;
}

TEST(Progressive, PlanWindowsAndCommits) {
  // A dip to half the level is not quiet enough for a cut.
  std::vector<float> dip = sound(170'000);
  std::fill(dip.begin() + 150'000, dip.begin() + 150'640, 0.07f);
  struct Case {
    const char* what;
    std::vector<float> rec;
    uint64_t committed;
    bool due;
    std::optional<Window> want;
  } cases[] = {
      {"under 0.8 s pending", sound(12'799), 0, true, std::nullopt},
      {"0.8 s pending", sound(12'800), 0, true, Window{0, 12'800, false}},
      {"not due yet", sound(63'999), 0, false, std::nullopt},
      // Runs for display keep their spacing whatever is pending.
      {"not due, 4 s pending, for display only", sound(64'000), 0, false, std::nullopt},
      {"short recording: its last 5 s", sound(100'000), 0, true, Window{20'000, 100'000, false}},
      {"short recording never commits", sound(191'999, {{150'000, 160'000}}), 0, true, Window{111'999, 191'999, false}},
      // From 12 s on: a cut in the quiet between 2.5 s and 0.8 s before
      // the end, at the middle of the first silent frame of the grid from
      // L - 2.5 s (160 000 + 32 x 320 = 170 240).
      {"long recording cut at a pause", sound(200'000, {{170'000, 175'000}}), 0, true, Window{0, 170'400, true}},
      {"8 s pending, no pause: everything", sound(200'000), 0, true, Window{0, 200'000, true}},
      {"pause outside the search range", sound(200'000, {{188'000, 195'000}}), 0, true, Window{0, 200'000, true}},
      {"display run after a commit", sound(150'000), 100'000, true, Window{100'000, 150'000, false}},
      {"display run not due", sound(150'000), 100'000, false, std::nullopt},
      {"4 s pending, no pause, under 8 s: wait", sound(170'000), 100'000, true, std::nullopt},
      {"4 s pending, a dip is no pause", dip, 100'000, true, std::nullopt},
      // The grid starts at 130 000: the first silent frame at 150 160.
      {"4 s pending, cut at a pause", sound(170'000, {{150'000, 150'640}}), 100'000, false,
       Window{100'000, 150'160 + 160, true}},
      {"committed past the end", sound(50'000), 60'000, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.rec, c.committed, c.due), c.want) << c.what;
}

TEST(Progressive, Spacing) {
  EXPECT_EQ(spacing(0).count(), 350);
  EXPECT_EQ(spacing(200).count(), 400);
  EXPECT_EQ(spacing(601).count(), 1200);
  EXPECT_EQ(spacing(UINT64_MAX).count(), 1200);
}

Report report(std::string text, bool failed, uint64_t end, bool commit, uint64_t decode_ms) {
  Report r;
  r.text = std::move(text);
  r.failed = failed;
  r.end = end;
  r.commit = commit;
  r.decode_ms = decode_ms;
  return r;
}

TEST(Progressive, ReportsMergeIntoTheCommittedText) {
  State s;
  s.in_flight = true;
  struct Step {
    const char* what;
    Report r;
    bool listening;
    std::optional<std::string> shown;
    std::string committed;
    uint64_t pos;
  } steps[] = {
      {"display run", report("今天天气不错我们", false, 60'000, false, 400), true, "今天天气不错我们", "", 0},
      {"same text again: nothing new", report("今天天气不错我们", false, 60'000, false, 400), true, std::nullopt, "",
       0},
      {"commit, overlap with nothing", report(" 今天天气不错我们 ", false, 80'000, true, 500), true, std::nullopt,
       "今天天气不错我们", 80'000},
      {"display after a commit joins", report("不错我们去公园", false, 100'000, false, 500), true,
       "今天天气不错我们去公园", "今天天气不错我们", 80'000},
      {"failed commit keeps the point", report("", true, 150'000, true, 500), true, "今天天气不错我们",
       "今天天气不错我们", 80'000},
      {"a commit that lost a segment commits nothing", report("去公园", true, 150'000, true, 500), true, std::nullopt,
       "今天天气不错我们", 80'000},
      {"silent commit moves it", report("", false, 160'000, true, 500), true, std::nullopt, "今天天气不错我们",
       160'000},
      {"stale commit changes nothing", report("旧的", false, 150'000, true, 500), true, std::nullopt,
       "今天天气不错我们", 160'000},
      {"after the release a display run commits", report("去公园散步", false, 200'000, false, 700), false, std::nullopt,
       "今天天气不错我们去公园散步", 200'000},
      {"after the release a failed run does not", report("", true, 260'000, true, 700), false, std::nullopt,
       "今天天气不错我们去公园散步", 200'000},
      {"nor one that lost a segment", report("回家", true, 280'000, false, 700), false, std::nullopt,
       "今天天气不错我们去公园散步", 200'000},
  };
  for (const auto& st : steps) {
    s.in_flight = true;
    EXPECT_EQ(take(s, st.r, st.listening), st.shown) << st.what;
    EXPECT_EQ(s.committed, st.committed) << st.what;
    EXPECT_EQ(s.committed_pos, st.pos) << st.what;
    EXPECT_FALSE(s.in_flight);
    EXPECT_EQ(s.last_run_ms, st.r.decode_ms);
  }
}

}  // namespace
}  // namespace dorv::progressive
