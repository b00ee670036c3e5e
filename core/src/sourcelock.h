// Source lock: keeps one recording to one speaker without an enrolled voice.
// The first segment long enough sets the reference voice; later segments
// are kept when they sound like it, and another voice that keeps talking for
// 8 s takes over. One Lock per decode run, consulted from the pipeline's
// filter on the dorv-decode thread (behind the run's own mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dorv::sourcelock {

enum class Verdict { Locked, Keep, Skip };

// Speaker embedding of 16 kHz samples with the model at the path, or none.
using Embedder = std::function<std::optional<std::vector<float>>(const std::filesystem::path&, std::span<const float>)>;

class Lock {
 public:
  // The real embedder is voicelock::embed; tests give their own.
  Lock();
  explicit Lock(Embedder embed) : embed_(std::move(embed)) {}

  // The verdict for one segment; `segment` is its number (kept + skipped
  // at the time of the call).
  Verdict check(std::span<const float> samples, const std::filesystem::path& model, uint64_t segment, float threshold);

  // "锁定第 {} 段；留下 {} 段、跳过 {} 段"
  std::string summary() const;

  bool locked() const { return locked_; }
  uint64_t reference_index() const { return reference_index_; }
  uint64_t kept() const { return kept_; }
  uint64_t skipped() const { return skipped_; }
  float skipped_secs() const { return skipped_secs_; }

 private:
  Embedder embed_;
  bool locked_ = false;
  uint64_t reference_index_ = 0;
  std::optional<std::vector<float>> reference_;
  uint64_t kept_ = 0;
  uint64_t skipped_ = 0;
  float skipped_secs_ = 0;  // other voices refused since the last kept segment
};

}  // namespace dorv::sourcelock
