// Voice lock: the speaker model's path, the stored voice print
// (`voice_print.bin` in the configuration directory), the gate that scores
// segments against the print, and one-shot speaker embeddings. Callable from
// any thread; the print file is replaced atomically, so a reader sees the old
// or the new print. A Gate is used by one thread at a time (the core keeps it
// behind the voice-gate cache's mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"
#include "sherpa_cxx.h"

namespace dorv::voicelock {

inline constexpr const char* kPrintFile = "voice_print.bin";
inline constexpr std::string_view kModelFile = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// One speaker embedding of the enrolled user.
struct VoicePrint {
  std::string model;    // the model's file name when written
  uint64_t dim = 0;     // number of values in vec
  std::string created;  // local "%Y-%m-%d %H:%M:%S"
  std::vector<float> vec;
};

// <dir>/models/<kModelFile>
std::filesystem::path model_path(const std::filesystem::path& dir);

// The file text: compact JSON, keys model, dim, created, vec; floats as the
// shortest f32 text, non-finite values as null.
std::string print_json(const VoicePrint& print);

// Parses a print: an object with the four keys (any order, others ignored,
// none twice) or a four-element array in field order. None for anything else,
// a null in vec included.
std::optional<VoicePrint> parse_print(std::string_view text);

// The print stored in <dir>/voice_print.bin, or none. Never an error.
std::optional<VoicePrint> load(const std::filesystem::path& dir);

// Writes <dir>/voice_print.bin atomically; the error is the system's text.
// Writers (save, clear) take turns within the process.
Status save(const std::filesystem::path& dir, const VoicePrint& print);

// Removes <dir>/voice_print.bin; a missing file is success.
Status clear(const std::filesystem::path& dir);

// The speaker embedding of 16 kHz `samples`, made with a new extractor on
// `model` (released before returning); none when the extractor, its stream
// or the embedding cannot be made, or the audio is too short to be ready.
std::optional<std::vector<float>> embed(const std::filesystem::path& model, std::span<const float> samples);

// Cosine similarity in 32-bit sums; 0 when the lengths differ, either is
// empty or either has no length.
float cosine(std::span<const float> a, std::span<const float> b);

// What the voice lock needs to score segments: the enrolled embedding, one
// extractor kept for many segments, and the threshold a score must reach.
class Gate {
 public:
  // None when the extractor cannot be created on `model`.
  static std::optional<Gate> create(const std::filesystem::path& model, std::vector<float> enrolled, float threshold);
  // The similarity of 16 kHz `samples` to the print, or none when no
  // embedding can be computed (too short, a stream that fails).
  std::optional<float> score(std::span<const float> samples) const;
  float threshold() const { return threshold_; }

 private:
  Gate(sherpa::SpeakerExtractor e, std::vector<float> enrolled, float threshold)
      : extractor_(std::move(e)), enrolled_(std::move(enrolled)), threshold_(threshold) {}
  sherpa::SpeakerExtractor extractor_;
  std::vector<float> enrolled_;
  float threshold_;
};

}  // namespace dorv::voicelock
