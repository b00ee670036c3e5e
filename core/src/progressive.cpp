#include "progressive.h"

#include <algorithm>

#include "pipeline.h"
#include "util.h"

namespace dorv::progressive {

namespace {

constexpr uint64_t kMinPending = 12'800;     // 0.8 s before any run
constexpr uint64_t kCommitPending = 64'000;  // 4 s: run now, and look for a cut
constexpr uint64_t kForcePending = 128'000;  // 8 s: commit even without a cut
constexpr uint64_t kShortRecording = 192'000;
constexpr uint64_t kDisplayWindow = 80'000;  // display-only runs see at most 5 s
constexpr uint64_t kCutFrom = 40'000;        // a cut lies 2.5 s ...
constexpr uint64_t kCutTo = 12'800;          // ... to 0.8 s before the end
constexpr uint64_t kFrame = 320;

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The middle of the quietest 20 ms frame in [from, to) when it is clearly
// quieter than the frames around it (at most a quarter of their mean).
std::optional<uint64_t> quiet_cut(std::span<const float> rec, uint64_t from, uint64_t to) {
  if (!(from < to && from + kFrame <= to)) return std::nullopt;
  float least = 0;
  uint64_t least_at = from;
  double total = 0;
  uint64_t frames = 0;
  for (uint64_t f = from; f + kFrame <= to; f += kFrame) {
    float e = 0;
    for (float x : rec.subspan(f, kFrame)) e += x * x;
    if (frames == 0 || e < least) least = e, least_at = f;
    total += e;
    ++frames;
  }
  if (static_cast<double>(least) <= 0.25 * (total / static_cast<double>(frames))) return least_at + kFrame / 2;
  return std::nullopt;
}

}  // namespace

std::optional<Window> plan(std::span<const float> recording, uint64_t committed, bool due) {
  const uint64_t len = recording.size();
  const uint64_t pending = minus(len, committed);
  if (pending < kMinPending) return std::nullopt;
  if (!due && pending < kCommitPending) return std::nullopt;

  // A short recording: its last 5 s, again and again, nothing committed.
  // Runs only for display keep their spacing even with much pending, so
  // that the recogniser is mostly free when the key goes up.
  if (committed == 0 && len < kShortRecording) {
    if (!due) return std::nullopt;
    return Window{minus(len, kDisplayWindow), len, false};
  }

  uint64_t end = len;
  bool cut = false;
  if (pending >= kCommitPending) {
    if (auto at = quiet_cut(recording, minus(len, kCutFrom), minus(len, kCutTo))) {
      end = *at;
      cut = true;
    } else if (pending < kForcePending) {
      return std::nullopt;
    }
  }
  if (end <= committed) return std::nullopt;
  if (pending >= kCommitPending && (cut || pending >= kForcePending)) return Window{committed, end, true};
  if (!due) return std::nullopt;
  return Window{std::max(committed, minus(end, kDisplayWindow)), end, false};
}

std::chrono::milliseconds spacing(uint64_t last_run_ms) {
  return std::chrono::milliseconds(
      std::clamp<uint64_t>(std::min<uint64_t>(last_run_ms, UINT64_MAX / 2) * 2, 350, 1200));
}

std::optional<std::string> take(State& s, const Report& r, bool listening) {
  s.in_flight = false;
  s.last_run_ms = r.decode_ms;
  if (!listening) {
    // Released meanwhile: whatever the run heard is the front of the final text.
    if (r.end > s.committed_pos && !r.text.empty() && !r.failed) {
      s.committed = pipeline::join_overlap(s.committed, r.text);
      s.committed_pos = r.end;
      s.committed_stub |= r.stub;
    }
    return std::nullopt;
  }
  std::string show;
  if (r.commit) {
    // A failed run (or one that lost a segment) commits nothing: its audio
    // stays for the final decode.
    if (r.end > s.committed_pos && !r.failed) {
      if (!r.text.empty()) {
        s.committed = pipeline::join_overlap(s.committed, r.text);
        s.committed_stub |= r.stub;
      }
      s.committed_pos = r.end;
    }
    show = util::trim(s.committed);
  } else {
    show = util::trim(pipeline::join_overlap(s.committed, r.text));
  }
  if (show.empty() || show == s.last_shown) return std::nullopt;
  s.last_shown = show;
  return show;
}

}  // namespace dorv::progressive
