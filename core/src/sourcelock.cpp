/*
 * Decides, segment by segment, whether speech belongs to the voice held as reference, by the
 * cosine between embeddings. The first embedding obtained becomes the reference; a match clears
 * the refused seconds, a mismatch adds to them until the other voice replaces the reference. Calls
 * must come in recording order, since a verdict depends on what earlier ones left behind.
 */
#include "sourcelock.h"

#include <cstdio>

#include "util.h"
#include "voicelock.h"

namespace dorv::sourcelock {

namespace {
constexpr double kMinSecs = 0.6;  // shorter segments are decided without an embedding
constexpr float kTakeoverSecs = 8.0f;
}  // namespace

Lock::Lock() : embed_(&voicelock::embed) {}

Verdict Lock::check(std::span<const float> samples, const std::filesystem::path& model, uint64_t segment,
                    float threshold) {
  double secs = static_cast<double>(samples.size()) / 16000.0;
  if (secs < kMinSecs) return reference_ ? Verdict::Keep : Verdict::Skip;
  auto e = embed_(model, samples);
  if (!e) return Verdict::Keep;
  if (!reference_) {
    reference_ = std::move(*e);
    reference_index_ = segment;
    locked_ = true;
    ++kept_;
    return Verdict::Locked;
  }
  if (voicelock::cosine(*reference_, *e) >= threshold) {
    ++kept_;
    skipped_secs_ = 0;
    return Verdict::Keep;
  }
  float t = skipped_secs_ + static_cast<float>(secs);
  // Refused 3 s segments add up to 3, 6, 9, so the third takes over. The skipped_ test makes a
  // run's very first refusal a Skip, even one of 9 s.
  if (t >= kTakeoverSecs && skipped_ >= 1) {
    char line[128];
    std::snprintf(line, sizeof line, "[dorv][sourcelock] 连续 %.1fs 不像目标声纹，解锁并改用这一段",
                  static_cast<double>(t));
    util::log_line(line);
    reference_ = std::move(*e);
    reference_index_ = segment;
    locked_ = true;
    skipped_secs_ = 0;
    return Verdict::Locked;
  }
  skipped_secs_ = t;
  ++skipped_;
  return Verdict::Skip;
}

std::string Lock::summary() const {
  return "锁定第 " + std::to_string(locked_ ? reference_index_ + 1 : 0) + " 段；留下 " + std::to_string(kept_) +
         " 段、跳过 " + std::to_string(skipped_) + " 段";
}

}  // namespace dorv::sourcelock
