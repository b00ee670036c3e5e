/*
 * Judges only by the values passed in. open_due() changes nothing, so its caller sets next_open
 * and open_end when a run starts.
 */
#include "progressive.h"

#include <algorithm>

#include "util.h"

namespace dorv::progressive {

namespace {

constexpr size_t kMinOpen = 12'800;  // 0.8 s
constexpr size_t kGrowth = 8'000;    // 0.5 s of new audio between runs
constexpr uint64_t kSpacingFactor = 10;
constexpr uint64_t kMinSpacingMs = 400;

}  // namespace

bool open_due(const State& s, Instant now, size_t from, size_t length, bool speaking) {
  if (!s.on || !speaking || length < from + kMinOpen) return false;
  if (length < s.open_end + kGrowth) return false;
  return !s.next_open || now >= *s.next_open;
}

std::chrono::milliseconds spacing(uint64_t last_open_ms) {
  // Capped before multiplying so the product cannot wrap; 250 then gives 2,500 ms.
  uint64_t ms = std::min<uint64_t>(last_open_ms, UINT64_MAX / kSpacingFactor) * kSpacingFactor;
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp<uint64_t>(ms, kMinSpacingMs, 3'600'000)));
}

std::optional<std::string> take(State& s, const Report& r, bool listening) {
  // Comes before the early returns: an open run's time counts even when its text is empty,
  // repeated or too late.
  if (r.open) s.last_open_ms = r.decode_ms;
  if (!listening || !s.on) return std::nullopt;
  std::string show = util::trim(r.text);
  if (show.empty() || show == s.last_shown) return std::nullopt;
  s.last_shown = show;
  return show;
}

}  // namespace dorv::progressive
