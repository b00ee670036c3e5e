// Audio. For now: the buffer operations on recorded audio (mono f32 samples
// in -1..1 at 16 kHz): reading and writing WAV files, raising a quiet
// recording and the check that a recording holds more than its background.
// These are free functions without shared state, callable from any thread.
// The microphone capture joins this module later.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "base.h"

namespace dorv::audio {

inline constexpr int kSampleRate = 16000;

// --- WAV files -----------------------------------------------------------------

// Reads a WAV file through the sherpa-onnx reader (whichever variants it
// accepts, first channel) and insists on 16 kHz. Errors: "读取 WAV 失败：{path}",
// "暂存音频采样率 {rate} 不是 16000". A file without samples is an empty buffer.
Result<std::vector<float>> read_wav16(const std::filesystem::path& path);

// Writes a 16 kHz mono 16-bit PCM WAV (44-byte header, nothing else), parents
// created, then narrowed to owner-only. Samples are clamped to -1..1, scaled
// by 32767 and truncated; NaN becomes 0. Errors: "建目录失败：{}",
// "写 WAV 失败：{}" (system texts); a write failure leaves the partial file.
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

// RMS of consecutive chunks (the last one may be shorter), each over its own
// length: ceil(n / chunk) values. A chunk size of 0 gives none.
std::vector<float> chunk_rms(std::span<const float> samples, size_t chunk);

// True when the loudest 20 ms chunk stands out from the background (the
// chunk energy at the lower fifth): loud >= 0.0005 and (loud >= 3 x floor
// or loud >= 0.05). Fewer than 320 samples are never speech.
bool looks_like_speech(std::span<const float> samples);

}  // namespace dorv::audio
