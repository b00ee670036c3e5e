#include "audio.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <string>
#include <system_error>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "denoise.h"
#include "fsutil.h"
#include "pulse.h"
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
  if (w.sample_rate != kSampleRate) return err("暂存音频采样率 " + std::to_string(w.sample_rate) + " 不是 16000");
  if (w.num_samples <= 0) return std::vector<float>{};
  std::vector<float> out(w.samples, w.samples + w.num_samples);
  // A float file may carry NaN or infinities; one of them would poison the
  // detector, the denoiser and the recogniser.
  size_t bad = 0;
  for (float& x : out)
    if (!std::isfinite(x)) {
      x = 0.0f;
      ++bad;
    }
  if (bad > 0)
    util::log_line("[dorv][audio] " + std::string(name) + " 有 " + std::to_string(bad) + " 个非有限采样值，已换成 0");
  return out;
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
  if (Status s = fsutil::create_private_dirs(path.parent_path()); !s) return err("建目录失败：" + s.error());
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
  // never readable by others, not even while it is being written. Through a
  // temporary and flushed: a kept recording is a promise to the user.
  if (Status s = fsutil::write_atomic(path, bytes); !s) return err("写 WAV 失败：" + s.error());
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

bool gains(float peak) { return peak > 0.000001f && peak < 0.08f; }

void apply_auto_gain(std::span<float> samples, float peak) {
  if (!gains(peak)) return;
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

namespace {

constexpr size_t kSpeechChunk = 320;  // 20 ms

// The loudest chunk against the one at the lower fifth, in a total order,
// so that a NaN chunk cannot break the selection; it ranks loudest and then
// fails every comparison below.
bool speech_in(std::vector<float> energy) {
  auto less = [](float a, float b) { return std::strong_order(a, b) < 0; };
  float loud = *std::ranges::max_element(energy, less);
  auto fifth = energy.begin() + static_cast<ptrdiff_t>(energy.size() / 5);
  std::ranges::nth_element(energy, fifth, less);
  float floor = *fifth;
  return loud >= 0.0005f && (loud >= 3.0f * floor || loud >= 0.05f);
}

}  // namespace

bool looks_like_speech(std::span<const float> samples) {
  if (samples.size() < kSpeechChunk) return false;
  return speech_in(chunk_rms(samples, kSpeechChunk));
}

void LevelScan::add(std::span<const float> all) {
  if (all.size() > peaked_) {
    peak_ = std::max(peak_, audio::peak(all.subspan(peaked_)));  // a NaN never wins, as in peak()
    peaked_ = all.size();
  }
  size_t whole = all.size() / kSpeechChunk * kSpeechChunk;
  if (whole > chunked_) {
    std::vector<float> more = chunk_rms(all.subspan(chunked_, whole - chunked_), kSpeechChunk);
    energy_.insert(energy_.end(), more.begin(), more.end());
    chunked_ = whole;
  }
}

bool LevelScan::looks_like_speech(std::span<const float> all) const {
  if (all.size() < kSpeechChunk) return false;
  std::vector<float> energy = energy_;
  if (all.size() > chunked_) {
    std::vector<float> rest = chunk_rms(all.subspan(chunked_), kSpeechChunk);
    energy.insert(energy.end(), rest.begin(), rest.end());
  }
  return speech_in(std::move(energy));
}

// --- input devices ---------------------------------------------------------------

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  throw Fault("unknown sample format");
}

std::unique_ptr<Host> default_host() { return pulse::connect(); }

bool has_input_configs(const Device& device) {
  auto configs = device.input_configs();
  return configs && !configs->empty();
}

std::vector<std::string> device_names(const std::vector<std::shared_ptr<Device>>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) {
    if (!has_input_configs(*d)) continue;
    if (auto name = d->name()) names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> default_input_name(Host& host) {
  auto d = host.default_input_device();
  if (!d) return std::nullopt;
  auto name = d->name();
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<std::string> default_input_name() { return default_input_name(*default_host()); }

std::vector<std::string> list_input_devices(Host& host) {
  auto devices = host.devices();
  if (!devices) return {};
  std::vector<std::string> names = device_names(*devices);
  std::ranges::stable_sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());  // dedup_strings
  return names;
}

std::vector<std::string> list_input_devices() { return list_input_devices(*default_host()); }

std::string devices_json(Host& host, const std::string& selected) {
  std::optional<std::string> def = default_input_name(host);
  nlohmann::json rows = nlohmann::json::array();
  for (auto& name : list_input_devices(host)) rows.push_back({{"default", def && *def == name}, {"name", name}});
  nlohmann::json j = {{"default", def ? nlohmann::json(*def) : nlohmann::json(nullptr)},
                      {"devices", std::move(rows)},
                      {"selected", selected}};
  // Names come from the server and the setting from the user: never let a
  // stray byte make this fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string devices_json(const std::string& selected) { return devices_json(*default_host(), selected); }

// --- capture -------------------------------------------------------------------

// The bounded hand-over between the stream's callback and the capture's owner.
// Neither side ever waits for the other beyond this short lock.
class ChunkQueue {
 public:
  // False when full or when the receiving end is gone; the chunk is dropped.
  bool try_send(std::vector<float>&& chunk) {
    std::lock_guard<std::mutex> l(m_);
    if (closed_ || q_.size() >= kChunkQueueSize) return false;
    q_.push_back(std::move(chunk));
    return true;
  }
  void drain_into(std::vector<float>& buffer) {
    std::deque<std::vector<float>> taken;
    {
      std::lock_guard<std::mutex> l(m_);
      taken.swap(q_);
    }
    for (auto& c : taken) buffer.insert(buffer.end(), c.begin(), c.end());
  }
  void close() {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
    q_.clear();
  }

 private:
  std::mutex m_;
  std::deque<std::vector<float>> q_;
  bool closed_ = false;
};

namespace {

constexpr const char* kNoMicrophone = "没有可用的麦克风（检查桌面的声音设置 → 输入设备）";

// What one stream's data callback owns: mix, resample, denoise, hand over.
struct InputPath {
  std::shared_ptr<ChunkQueue> queue;
  size_t width = 1;
  sherpa::Resampler resampler;
  std::optional<sherpa::Denoiser> denoiser;
  std::vector<float> mono;  // reused between buffers

  template <class T>
  void on_input(std::span<const T> data) {
    if (data.empty()) return;
    mono.clear();
    for (size_t at = 0; at < data.size(); at += width) {
      size_t n = std::min(width, data.size() - at);
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) sum += to_f32(data[at + i]);
      mono.push_back(sum / static_cast<float>(n));
    }
    // A hardware buffer is far below 2^31 samples.
    sherpa::ResampleOut out(
        SherpaOnnxLinearResamplerResample(resampler.get(), mono.data(), static_cast<int32_t>(mono.size()), 0));
    if (!out || out->n <= 0) return;
    std::vector<float> chunk(out->samples, out->samples + out->n);
    if (denoiser) {
      chunk = denoise::run(*denoiser, chunk);
      if (chunk.empty()) return;
    }
    queue->try_send(std::move(chunk));
  }
};

}  // namespace

Capture::Capture(Capture&&) noexcept = default;

Capture& Capture::operator=(Capture&& o) noexcept {
  if (this != &o) {
    release();
    device_name_ = std::move(o.device_name_);
    sample_rate_ = o.sample_rate_;
    channels_ = o.channels_;
    stream_errors_ = std::move(o.stream_errors_);
    queue_ = std::move(o.queue_);
    stream_ = std::move(o.stream_);
  }
  return *this;
}

Capture::~Capture() { release(); }

void Capture::release() {
  stream_.reset();  // first: no callback runs after this
  if (queue_) queue_->close();
  queue_.reset();
}

void Capture::drain(std::vector<float>& buffer) {
  if (queue_) queue_->drain_into(buffer);
}

void Capture::finish(std::vector<float>& buffer) && {
  stream_.reset();
  drain(buffer);
  release();
}

void Capture::stopped() && { release(); }

Result<Capture> start_with_opts(Host& host, const std::optional<std::string>& device, const StartOpts& opts) {
  // 1. The device: a name is matched exactly, untrimmed; blank means default.
  std::shared_ptr<Device> dev;
  if (device && !util::is_blank(*device)) {
    auto all = host.devices();
    if (!all) return err("枚举输入设备失败：" + all.error());
    std::vector<std::string> names = device_names(*all);
    if (std::ranges::find(names, *device) == names.end()) {
      std::string available;
      for (const auto& n : names) available += (available.empty() ? "" : " / ") + n;
      if (names.empty()) available = "（当前没有任何输入设备）";
      return err("找不到输入设备「" + *device + "」：可能已断开。可用设备：" + available +
                 "。在设置 → 音频 里改回系统默认即可");
    }
    // Enumerated again to get the device itself; it may have gone meanwhile.
    if (auto again = host.devices()) {
      for (const auto& d : *again) {
        if (!has_input_configs(*d)) continue;
        if (auto name = d->name(); name && *name == *device) {
          dev = d;
          break;
        }
      }
    }
  }
  if (!dev) dev = host.default_input_device();
  if (!dev) return err(kNoMicrophone);

  // 2.-3. Its name and default format; the stream runs exactly at the latter.
  Capture cap;
  auto name = dev->name();
  cap.device_name_ = name ? std::move(*name) : "未知输入设备";
  auto config = dev->default_input_config();
  if (!config) return err("读取麦克风默认格式失败：" + config.error());
  cap.sample_rate_ = config->sample_rate;
  cap.channels_ = config->channels;

  // 4.-7. The callback's state.
  cap.queue_ = std::make_shared<ChunkQueue>();
  cap.stream_errors_ = std::make_shared<std::atomic<uint64_t>>(0);
  auto path = std::make_shared<InputPath>();
  path->queue = cap.queue_;
  path->width = std::max<size_t>(config->channels, 1);
  // The library aborts on a rate it cannot filter; 0 is the one that occurs.
  if (config->sample_rate == 0 || config->sample_rate > INT32_MAX) return err("重采样器创建失败");
  auto rate = static_cast<int32_t>(config->sample_rate);
  auto resampler =
      sherpa::create_resampler(rate, kSampleRate, 0.495f * static_cast<float>(std::min(rate, kSampleRate)), 6);
  if (!resampler) return err("重采样器创建失败");
  path->resampler = std::move(*resampler);

  DataCallback on_data;
  switch (config->format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
    case SampleFormat::U16:
      on_data = [path](const InputBuffer& buf) { std::visit([&](auto data) { path->on_input(data); }, buf); };
      break;
    default:
      return err("不支持的麦克风采样格式：" + std::string(format_name(config->format)));
  }

  if (opts.denoise_model) {
    path->denoiser = denoise::Gtcrn::load(*opts.denoise_model);
    if (!path->denoiser)
      util::log_line("[dorv][audio] 降噪模型加载失败：" + util::lossy_utf8(opts.denoise_model->native()) +
                     "（本次不降噪）");
  }

  // 8.-9. Build and start the stream.
  ErrorCallback on_error = [errors = cap.stream_errors_](const std::string& description) {
    errors->fetch_add(1, std::memory_order_acq_rel);
    util::log_line("[dorv][audio] 流错误: " + description);
  };
  auto stream = dev->build_input_stream(*config, std::move(on_data), std::move(on_error));
  if (!stream) return err("打开麦克风流失败：" + stream.error());
  if (Status s = (*stream)->play(); !s) return err("启动麦克风失败：" + s.error());
  cap.stream_ = std::move(*stream);
  return cap;
}

Result<Capture> start_with_opts(const std::optional<std::string>& device, const StartOpts& opts) {
  return start_with_opts(*default_host(), device, opts);
}

Result<std::vector<float>> record_for(Host& host, std::chrono::milliseconds duration) {
  auto cap = start_with_opts(host, std::nullopt, {});
  if (!cap) return err(cap.error());
  std::vector<float> recording;
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cap->drain(recording);
  }
  std::move(*cap).finish(recording);
  return recording;
}

Result<std::vector<float>> record_for(std::chrono::milliseconds duration) {
  return record_for(*default_host(), duration);
}

}  // namespace dorv::audio
