#include "audio.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <string>
#include <system_error>

#include "fsutil.h"
#include "sherpa_cxx.h"
#include "util.h"

namespace dorv::audio {
namespace {

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v & 0xFFFF));
  put_u16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// --- WAV files -----------------------------------------------------------------

namespace {

Result<std::vector<float>> wave_samples(const Result<sherpa::Wave>& wave, std::string_view name) {
  if (!wave) return err("读取 WAV 失败：" + std::string(name));
  const SherpaOnnxWave& w = **wave;
  if (w.sample_rate != kSampleRate)
    return err("暂存音频采样率 " + std::to_string(w.sample_rate) + " 不是 16000");
  if (w.num_samples <= 0) return std::vector<float>{};
  return std::vector<float>(w.samples, w.samples + w.num_samples);
}

}  // namespace

Result<std::vector<float>> read_wav16(const std::filesystem::path& path) {
  std::string text = util::lossy_utf8(path.native());
  return wave_samples(sherpa::read_wave(text), text);
}

Result<std::vector<float>> read_wav16_data(std::string_view bytes, std::string_view name) {
  return wave_samples(sherpa::read_wave_data(bytes), name);
}

int16_t pcm16(float x) {
  if (std::isnan(x)) return 0;
  // |x| <= 1 after the clamp, so the product fits and the cast truncates.
  return static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

Status write_wav16(const std::filesystem::path& path, std::span<const float> samples) {
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err("建目录失败：" + fsutil::os_error(ec.value()));
  }
  // The size fields are 32-bit; beyond 37 hours of audio they wrap.
  auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string bytes;
  bytes.reserve(44 + samples.size() * 2);
  bytes += "RIFF";
  put_u32(bytes, 36 + data_bytes);
  bytes += "WAVEfmt ";
  put_u32(bytes, 16);           // format block size
  put_u16(bytes, 1);            // PCM
  put_u16(bytes, 1);            // channels
  put_u32(bytes, kSampleRate);  // sample rate
  put_u32(bytes, kSampleRate * 2);
  put_u16(bytes, 2);   // bytes per frame
  put_u16(bytes, 16);  // bits per sample
  bytes += "data";
  put_u32(bytes, data_bytes);
  for (float x : samples) put_u16(bytes, static_cast<uint16_t>(pcm16(x)));
  // Created owner-only rather than narrowed afterwards: a kept recording is
  // never readable by others, not even while it is being written.
  if (Status s = fsutil::write_private(path, bytes); !s) return err("写 WAV 失败：" + s.error());
  return {};
}

// --- level ---------------------------------------------------------------------

std::vector<float> auto_gain(std::span<const float> samples) {
  float peak = 0.0f;
  for (float x : samples)
    if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
  std::vector<float> out(samples.begin(), samples.end());
  if (peak > 0.000001f && peak < 0.08f) {
    float gain = std::min(0.8f / peak, 30.0f);
    for (float& x : out) x = std::clamp(x * gain, -1.0f, 1.0f);
  }
  return out;
}

std::vector<float> chunk_rms(std::span<const float> samples, size_t chunk) {
  std::vector<float> out;
  if (chunk == 0) return out;
  out.reserve((samples.size() + chunk - 1) / chunk);
  for (size_t at = 0; at < samples.size(); at += chunk) {
    std::span<const float> part = samples.subspan(at, std::min(chunk, samples.size() - at));
    float sum = 0.0f;
    for (float x : part) sum += x * x;
    out.push_back(std::sqrt(sum / static_cast<float>(part.size())));
  }
  return out;
}

bool looks_like_speech(std::span<const float> samples) {
  constexpr size_t kChunk = 320;  // 20 ms
  if (samples.size() < kChunk) return false;
  std::vector<float> energy = chunk_rms(samples, kChunk);
  // A total order, so that a NaN chunk cannot break the sort; it sorts last
  // and then fails every comparison below.
  std::ranges::sort(energy, [](float a, float b) { return std::strong_order(a, b) < 0; });
  float loud = energy.back();
  float floor = energy[energy.size() / 5];
  return loud >= 0.0005f && (loud >= 3.0f * floor || loud >= 0.05f);
}

}  // namespace dorv::audio
