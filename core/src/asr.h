// Recognition engines: the interface every recogniser of the core serves, a
// stub with a fixed answer, SenseVoice and Qwen3-ASR over sherpa-onnx's
// offline recogniser, and make_engine, which builds what the configuration
// names. One `transcribe` recognises one segment from start to end.
//
// Threads: loading runs on whichever thread calls it. `transcribe` keeps no
// per-call state in the engine (each call makes and drops its own stream),
// so an engine may be called from one thread and then from another: nothing
// is tied to the loading thread. Two calls must not overlap, though: the
// library's Qwen3-ASR decoder advances a shared sampler. The core serialises
// every call through its engine-slot mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base.h"
#include "config.h"
#include "sherpa_cxx.h"

namespace dorv::asr {

inline constexpr std::string_view kStubName = "stub";
inline constexpr std::string_view kSenseVoiceName = "sense-voice-int8";
inline constexpr std::string_view kQwen3Name = "qwen3-asr-0.6b-int8";
// What the stub answers; also what the core installs when the configured
// engine cannot be built.
inline constexpr std::string_view kStubText = "测试文本：你好，Dorv。";

class AsrEngine {
 public:
  virtual ~AsrEngine() = default;
  // The display id, a constant per implementation.
  virtual std::string_view name() const = 0;
  // Recognises the samples (mono, in [-1, 1]) at `sample_rate`; the text is
  // trimmed. Never throws.
  virtual Result<std::string> transcribe(std::span<const float> samples, int32_t sample_rate) const = 0;
};

class StubEngine final : public AsrEngine {
 public:
  explicit StubEngine(std::string text = std::string(kStubText)) : text_(std::move(text)) {}
  std::string_view name() const override { return kStubName; }
  // The fixed text for any input, no samples included.
  Result<std::string> transcribe(std::span<const float>, int32_t) const override { return text_; }

 private:
  std::string text_;
};

class SenseVoiceEngine final : public AsrEngine {
 public:
  // Needs <dir>/model.int8.onnx and <dir>/tokens.txt.
  static Result<std::unique_ptr<SenseVoiceEngine>> load(const std::filesystem::path& dir);
  std::string_view name() const override { return kSenseVoiceName; }
  Result<std::string> transcribe(std::span<const float> samples, int32_t sample_rate) const override;
  uint64_t load_ms() const { return load_ms_; }

 private:
  SenseVoiceEngine(sherpa::Recognizer r, uint64_t ms) : recognizer_(std::move(r)), load_ms_(ms) {}
  sherpa::Recognizer recognizer_;
  uint64_t load_ms_;
};

class Qwen3Engine final : public AsrEngine {
 public:
  // Needs conv_frontend.onnx, encoder.int8.onnx, decoder.int8.onnx and the
  // directory tokenizer in `dir`.
  static Result<std::unique_ptr<Qwen3Engine>> load(const std::filesystem::path& dir);
  std::string_view name() const override { return kQwen3Name; }
  Result<std::string> transcribe(std::span<const float> samples, int32_t sample_rate) const override;
  uint64_t load_ms() const { return load_ms_; }

 private:
  Qwen3Engine(sherpa::Recognizer r, uint64_t ms) : recognizer_(std::move(r)), load_ms_(ms) {}
  sherpa::Recognizer recognizer_;
  uint64_t load_ms_;
};

// The engine `engine.active` names ("stub", "sense" or "qwen3", exactly as
// stored), or why it cannot be built. Writes a ready line for the model
// engines.
Result<std::unique_ptr<AsrEngine>> make_engine(const config::Config& cfg);

// The trimmed `text` member of the recogniser's result JSON, or "识别未返回结果".
// The library writes that JSON by hand: raw control characters and broken
// UTF-8 can sit inside its strings and "nan" or "-inf" in its number lists,
// so only the text itself has to be well formed.
Result<std::string> result_text(std::string_view json);

}  // namespace dorv::asr
