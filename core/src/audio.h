// Audio: the buffer operations on recorded audio (mono f32 samples in -1..1
// at 16 kHz: WAV files, gain, the speech check), free functions callable from
// any thread; and the microphone: input devices behind a small sound-server
// seam (Host / Device / Stream, the real one in pulse.h, a fake in
// testing/fake_audio.h) and the capture that turns a device into 16 kHz mono chunks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base.h"

namespace dorv::audio {

inline constexpr int kSampleRate = 16000;

// --- WAV files -----------------------------------------------------------------

// Reads a WAV file through the sherpa-onnx reader (whichever variants it
// accepts, first channel) and insists on 16 kHz. Errors: "读取 WAV 失败：{path}",
// "暂存音频采样率 {rate} 不是 16000". A file without samples is an empty buffer.
Result<std::vector<float>> read_wav16(const std::filesystem::path& path);
// The same for a WAV held in memory (an upload); `name` stands where the
// file's path would in "读取 WAV 失败：{}". Nothing touches the disk.
Result<std::vector<float>> read_wav16_data(std::string_view bytes, std::string_view name);

// Writes a 16 kHz mono 16-bit PCM WAV (44-byte header, nothing else), parents
// created, owner-only, like every other save (fsutil::write_atomic: through
// a temporary, flushed, renamed). Samples are clamped to -1..1, scaled by
// 32767 and truncated; NaN becomes 0. Errors: "建目录失败：{}",
// "写 WAV 失败：{}" (system texts); a failure leaves the old file as it was.
Status write_wav16(const std::filesystem::path& path, std::span<const float> samples);

// The signed 16-bit value written for one sample.
int16_t pcm16(float x);

// --- level ---------------------------------------------------------------------

// The largest magnitude, NaN ignored; 0 for no samples. Branch-free, for
// whole recordings on the release path.
float peak(std::span<const float> samples);

// A copy raised so that the peak reaches 0.8 (gain at most 30), when the peak
// lies strictly between 0.000001 and 0.08; otherwise an unchanged copy.
std::vector<float> auto_gain(std::span<const float> samples);
// The same in place, for samples whose peak is already known.
void apply_auto_gain(std::span<float> samples, float peak);
// Whether the auto gain changes samples of this peak at all.
bool gains(float peak);

// RMS of consecutive chunks (the last one may be shorter), each over its own
// length: ceil(n / chunk) values. A chunk size of 0 gives none.
std::vector<float> chunk_rms(std::span<const float> samples, size_t chunk);

// True when the loudest 20 ms chunk stands out from the background (the
// chunk energy at the lower fifth): loud >= 0.0005 and (loud >= 3 x floor
// or loud >= 0.05). Fewer than 320 samples are never speech.
bool looks_like_speech(std::span<const float> samples);

// peak() and looks_like_speech() of a recording, worked out while it comes
// in so that the stop does not pass over it again; the answers are exactly
// those over the whole recording.
class LevelScan {
 public:
  // `all` is the recording so far: it begins with every sample given before.
  void add(std::span<const float> all);
  // Both over the samples added so far.
  float peak() const { return peak_; }
  bool looks_like_speech(std::span<const float> all) const;

 private:
  size_t peaked_ = 0;   // samples in the peak
  size_t chunked_ = 0;  // samples in whole 20 ms chunks
  float peak_ = 0;
  std::vector<float> energy_;  // the whole chunks' RMS
};

// --- input devices: the sound-server seam --------------------------------------
// What the capture needs from a sound server. Streams call back on the
// server library's own thread; it serialises the calls of one stream.

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I8", "I16", ..., "F64"
std::string_view format_name(SampleFormat f);

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One hardware buffer of interleaved samples, typed as the stream was built.
using InputBuffer = std::variant<std::span<const float>, std::span<const int16_t>, std::span<const uint16_t>>;
using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string& description)>;

// A built input stream; releasing it stops it (no callback runs afterwards).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  // The supported input configurations; empty for a device without input.
  virtual Result<std::vector<InputConfig>> input_configs() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  // A stream of `config` (its format chooses the buffer type) on this device,
  // with the server's default buffer size; not yet playing. Device loss and
  // other faults reach `on_error`; after a loss no more data arrives.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                             ErrorCallback on_error) = 0;
};

// One connection to the sound server. Its devices and streams may outlive it.
class Host {
 public:
  virtual ~Host() = default;
  // Every device the server knows, inputs or not, in the server's order.
  virtual Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  // The default input device; null when there is none.
  virtual std::shared_ptr<Device> default_input_device() = 0;
};

// A fresh connection to the system's sound server (pulse.h).
std::unique_ptr<Host> default_host();

// True when the device lists at least one input configuration.
bool has_input_configs(const Device& device);

// The readable names of the input-capable devices, in enumeration order,
// duplicates kept.
std::vector<std::string> device_names(const std::vector<std::shared_ptr<Device>>& devices);

// The default input device's name; none without one or when unreadable.
std::optional<std::string> default_input_name(Host& host);
std::optional<std::string> default_input_name();

// The input device names sorted by bytes, duplicates removed; empty when the
// devices cannot be enumerated.
std::vector<std::string> list_input_devices(Host& host);
std::vector<std::string> list_input_devices();

// The device list JSON: {"default":name|null,"devices":[{"default":b,"name":n}...],
// "selected":selected}, compact. Never fails.
std::string devices_json(Host& host, const std::string& selected);
std::string devices_json(const std::string& selected);

// --- capture -------------------------------------------------------------------

inline constexpr size_t kChunkQueueSize = 256;

// One sample of each device format as float (F32 unchanged).
inline float to_f32(float x) { return x; }
inline float to_f32(int16_t x) { return static_cast<float>(x) / 32768.0f; }
inline float to_f32(uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }

struct StartOpts {
  // Denoise with this GTCRN model (set only when enabled and the file exists).
  std::optional<std::filesystem::path> denoise_model;
};

class ChunkQueue;

// One running capture, owned by one thread: the stream's callback turns each
// hardware buffer into one chunk of 16 kHz mono samples on a queue of at most
// 256 chunks (further chunks are dropped); the owner drains it, never waiting.
class Capture {
 public:
  Capture(Capture&&) noexcept;
  Capture& operator=(Capture&&) noexcept;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Same as stopped().
  ~Capture();

  // Moves every waiting chunk, oldest first, onto the end of `buffer`.
  void drain(std::vector<float>& buffer);
  // Stops the stream, then moves what is still queued onto `buffer`.
  void finish(std::vector<float>& buffer) &&;
  // Stops the stream and drops what is queued.
  void stopped() &&;

  const std::string& device_name() const { return device_name_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }
  // Stream errors so far (device loss among them); readable at any time.
  uint64_t stream_errors() const { return stream_errors_->load(std::memory_order_acquire); }

 private:
  friend Result<Capture> start_with_opts(Host&, const std::optional<std::string>&, const StartOpts&);
  Capture() = default;
  void release();

  std::string device_name_;
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> stream_errors_;
  std::shared_ptr<ChunkQueue> queue_;
  std::unique_ptr<Stream> stream_;
};

// Opens the named input device (blank or none: the system default), reads
// its default format and starts a capture of it. Errors are the user-facing
// texts ("找不到输入设备「{}」：...", "没有可用的麦克风（...）", ...); nothing is
// left running after one.
Result<Capture> start_with_opts(Host& host, const std::optional<std::string>& device, const StartOpts& opts);
Result<Capture> start_with_opts(const std::optional<std::string>& device, const StartOpts& opts);

// Records the system default input, without denoising, for `duration` on the
// calling thread (draining every 100 ms), then finishes the capture: the
// voice enrolment's recording. Errors are start_with_opts's.
Result<std::vector<float>> record_for(Host& host, std::chrono::milliseconds duration);
Result<std::vector<float>> record_for(std::chrono::milliseconds duration);

}  // namespace dorv::audio
