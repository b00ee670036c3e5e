#include "vad.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "util.h"

namespace dorv::vad {

namespace {
constexpr int32_t kWindow = 512;
constexpr float kBufferSecs = 60.0f;
}  // namespace

Result<Segmenter> Segmenter::create(const std::filesystem::path& model) {
  std::string path = util::lossy_utf8(model.native());
  std::error_code ec;
  if (!std::filesystem::exists(model, ec)) return err("缺少 VAD 模型：" + path);

  SherpaOnnxVadModelConfig c{};
  c.silero_vad.model = path.c_str();
  c.silero_vad.threshold = 0.5f;
  c.silero_vad.min_silence_duration = 0.4f;
  c.silero_vad.min_speech_duration = 0.25f;
  c.silero_vad.window_size = kWindow;
  c.silero_vad.max_speech_duration = 30.0f;
  c.sample_rate = 16000;
  c.num_threads = 1;
  c.debug = 0;
  auto vad = sherpa::create_vad(c, kBufferSecs);
  if (!vad) {
    util::log_line("[dorv] " + vad.error());
    return err("VAD 创建失败（模型损坏？）");
  }
  return Segmenter(std::move(*vad));
}

std::vector<std::vector<float>> Segmenter::accept(std::span<const float> samples) {
  std::vector<std::vector<float>> out;
  for (size_t at = 0; at < samples.size(); at += kWindow) {
    size_t n = std::min<size_t>(kWindow, samples.size() - at);
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad_.get(), samples.data() + at, static_cast<int32_t>(n));
    for (auto& seg : drain_segments()) out.push_back(std::move(seg));
  }
  return out;
}

void Segmenter::flush() { SherpaOnnxVoiceActivityDetectorFlush(vad_.get()); }

void Segmenter::reset() { SherpaOnnxVoiceActivityDetectorReset(vad_.get()); }

std::vector<std::vector<float>> Segmenter::drain_segments() {
  std::vector<std::vector<float>> out;
  while (!SherpaOnnxVoiceActivityDetectorEmpty(vad_.get())) {
    sherpa::SpeechSegment seg(SherpaOnnxVoiceActivityDetectorFront(vad_.get()));
    if (seg && seg->n > 0) out.emplace_back(seg->samples, seg->samples + seg->n);
    SherpaOnnxVoiceActivityDetectorPop(vad_.get());
  }
  return out;
}

void Stream::feed(std::span<const float> recording) {
  constexpr size_t window = kWindow;
  if (recording.size() < fed_ + window) return;
  size_t whole = (recording.size() - fed_) / window * window;
  for (auto& seg : seg_.accept(recording.subspan(fed_, whole))) closed_.push_back(std::move(seg));
  fed_ += whole;
}

std::vector<std::vector<float>> Stream::finish(std::span<const float> samples) {
  std::vector<std::vector<float>> out = std::move(closed_);
  closed_.clear();
  if (samples.size() > fed_)
    for (auto& seg : seg_.accept(samples.subspan(fed_))) out.push_back(std::move(seg));
  seg_.flush();
  for (auto& seg : seg_.drain_segments()) out.push_back(std::move(seg));
  fed_ = samples.size();
  return out;
}

// --- the spare ------------------------------------------------------------------------------

namespace {

// What identifies a model file's content well enough: a download replaces
// the file, which changes its time or size.
std::optional<std::pair<std::filesystem::file_time_type, uintmax_t>> file_stamp(const std::filesystem::path& p) {
  std::error_code ec1, ec2;
  auto t = std::filesystem::last_write_time(p, ec1);
  auto n = std::filesystem::file_size(p, ec2);
  if (ec1 || ec2) return std::nullopt;
  return std::pair{t, n};
}

}  // namespace

Result<Segmenter> Spare::take(const std::filesystem::path& model) {
  std::optional<Kept> kept = std::exchange(*kept_.lock(), std::nullopt);
  auto stamp = file_stamp(model);
  if (kept && stamp && kept->model == model && kept->mtime == stamp->first && kept->size == stamp->second) {
    kept->segmenter.reset();
    return std::move(kept->segmenter);
  }
  return Segmenter::create(model);
}

void Spare::park(const std::filesystem::path& model, Segmenter segmenter) {
  auto stamp = file_stamp(model);
  if (!stamp) return;
  *kept_.lock() = Kept{model, stamp->first, stamp->second, std::move(segmenter)};
}

}  // namespace dorv::vad
