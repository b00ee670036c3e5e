/*
 * Checks the three decisions at their exact limits, mostly through tables whose `what` text names
 * the failing row. No clock is read: times are offsets from a zero instant.
 */
#include "progressive.h"

#include <gtest/gtest.h>

namespace dorv::progressive {
namespace {

using namespace std::chrono_literals;

// Pairs of rows sit on either side of a limit. With 40,000 samples closed, 52,800 leaves exactly
// 12,800 open and is due. After a run at 24,000, the next needs 32,000, so 31,999 is refused.
TEST(Progressive, OpenPartIsRecognisedWhenDue) {
  const Instant t0{};
  State ran;  // an open run at 1.5 s of the recording, due again at t0 + 1 s
  ran.on = true;
  ran.open_end = 24'000;
  ran.next_open = t0 + 1s;
  State fresh;
  fresh.on = true;
  State off;
  struct Case {
    const char* what;
    const State& s;
    Instant now;
    size_t from, length;
    bool speaking, want;
  } cases[] = {
      {"0.8 s of open speech", fresh, t0, 0, 12'800, true, true},
      {"less than 0.8 s", fresh, t0, 0, 12'799, true, false},
      {"0.8 s after the last closed segment", fresh, t0, 40'000, 52'800, true, true},
      {"less after it", fresh, t0, 40'000, 52'000, true, false},
      {"the detector hears no speech", fresh, t0, 0, 60'000, false, false},
      {"shown text off", off, t0, 0, 60'000, true, false},
      {"spacing not passed", ran, t0 + 999ms, 0, 60'000, true, false},
      {"spacing passed", ran, t0 + 1s, 0, 60'000, true, true},
      {"grown by less than 0.5 s", ran, t0 + 2s, 0, 31'999, true, false},
      {"grown by 0.5 s", ran, t0 + 2s, 0, 32'000, true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(open_due(c.s, c.now, c.from, c.length, c.speaking), c.want) << c.what;
}

TEST(Progressive, SpacingKeepsOpenRunsToATenthOfTheTime) {
  // The floor holds up to 40, where ten times the value is exactly 400; 41 is the first to exceed
  // it. The largest input must end at the one-hour cap instead of wrapping.
  EXPECT_EQ(spacing(0).count(), 400);
  EXPECT_EQ(spacing(40).count(), 400);
  EXPECT_EQ(spacing(41).count(), 410);
  EXPECT_EQ(spacing(250).count(), 2500);
  EXPECT_EQ(spacing(UINT64_MAX).count(), 3'600'000);
}

TEST(Progressive, ReportsBecomeTheShownText) {
  State s;
  s.on = true;
  auto report = [](std::string text, uint64_t ms, bool open) {
    Report r;
    r.text = std::move(text);
    r.decode_ms = ms;
    r.open = open;
    return r;
  };
  // The rows run in order on one State, so each depends on those before it. Empty text still moves
  // last_open_ms to 20, while the closed segment's 50 and 60 leave it alone.
  struct Step {
    const char* what;
    Report r;
    bool listening;
    std::optional<std::string> shown;
    uint64_t last_open_ms;
  } steps[] = {
      {"an open part", report("今天天气", 30, true), true, "今天天气", 30},
      {"its segment closed: the same text", report("今天天气", 50, false), true, std::nullopt, 30},
      {"the next open part", report(" 今天天气不错 ", 40, true), true, "今天天气不错", 40},
      {"nothing heard", report("", 20, true), true, std::nullopt, 20},
      {"released meanwhile", report("今天天气不错我们", 60, false), false, std::nullopt, 20},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(take(s, st.r, st.listening), st.shown) << st.what;
    EXPECT_EQ(s.last_open_ms, st.last_open_ms) << st.what;
  }
  State off;
  EXPECT_EQ(take(off, report("今天", 10, true), true), std::nullopt);
}

}  // namespace
}  // namespace dorv::progressive
