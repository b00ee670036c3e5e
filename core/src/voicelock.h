// Voice lock. For now: the speaker model's path and the stored voice print
// (`voice_print.bin` in the configuration directory). Callable from any
// thread; the print file is replaced atomically, so a reader sees the old or
// the new print.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"

namespace dorv::voicelock {

inline constexpr std::string_view kModelFile = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// One speaker embedding of the enrolled user.
struct VoicePrint {
  std::string model;   // the model's file name when written
  uint64_t dim = 0;    // number of values in vec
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
Status save(const std::filesystem::path& dir, const VoicePrint& print);

// Removes <dir>/voice_print.bin; a missing file is success.
Status clear(const std::filesystem::path& dir);

// The speaker embedding of 16 kHz `samples`, made with a new extractor on
// `model` (released before returning); none when the extractor, its stream
// or the embedding cannot be made, or the audio is too short to be ready.
std::optional<std::vector<float>> embed(const std::filesystem::path& model, std::span<const float> samples);

}  // namespace dorv::voicelock
