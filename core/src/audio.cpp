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

Result<std::vector<float>> read_wav16(const std::filesystem::path& path) {
  std::string text = util::lossy_utf8(path.native());
  auto wave = sherpa::read_wave(text);
  if (!wave) return err("读取 WAV 失败：" + text);
  const SherpaOnnxWave& w = **wave;
  if (w.sample_rate != kSampleRate)
    return err("暂存音频采样率 " + std::to_string(w.sample_rate) + " 不是 16000");
  if (w.num_samples <= 0) return std::vector<float>{};
  return std::vector<float>(w.samples, w.samples + w.num_samples);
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

float peak(std::span<const float> samples) {
  // Eight running maxima: no branch and no chain of dependent compares, so
  // the loop runs at memory speed. A NaN never wins a comparison.
  float m[8] = {};
  size_t i = 0, n = samples.size();
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; ++k) {
      float a = std::fabs(samples[i + k]);
      m[k] = a > m[k] ? a : m[k];
    }
  }
  for (; i < n; ++i) {
    float a = std::fabs(samples[i]);
    m[0] = a > m[0] ? a : m[0];
  }
  float out = 0.0f;
  for (float x : m) out = x > out ? x : out;
  return out;
}

std::vector<float> auto_gain(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  apply_auto_gain(out, peak(samples));
  return out;
}

void apply_auto_gain(std::span<float> samples, float peak) {
  if (!(peak > 0.000001f && peak < 0.08f)) return;
  float gain = std::min(0.8f / peak, 30.0f);
  for (float& x : samples) x = std::clamp(x * gain, -1.0f, 1.0f);
}

std::vector<float> chunk_rms(std::span<const float> samples, size_t chunk) {
  std::vector<float> out;
  if (chunk == 0) return out;
  out.reserve((samples.size() + chunk - 1) / chunk);
  for (size_t at = 0; at < samples.size(); at += chunk) {
    std::span<const float> part = samples.subspan(at, std::min(chunk, samples.size() - at));
    // Eight partial sums, so the adds do not wait on each other.
    float lane[8] = {};
    size_t i = 0;
    for (; i + 8 <= part.size(); i += 8)
      for (size_t k = 0; k < 8; ++k) lane[k] += part[i + k] * part[i + k];
    for (; i < part.size(); ++i) lane[0] += part[i] * part[i];
    float sum = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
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
