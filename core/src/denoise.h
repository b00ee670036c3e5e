// GTCRN speech denoiser: where its model file lies under the configuration
// directory, loading it, and running it on 16 kHz audio. A loaded denoiser
// keeps state between runs, so it serves one stream of audio on one thread
// at a time; loading is callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sherpa_cxx.h"

namespace dorv::denoise {

// <dir>/models/gtcrn_simple.onnx
std::filesystem::path gtcrn_path(const std::filesystem::path& dir);

struct Gtcrn {
  // The streaming denoiser on `model` (1 thread, CPU), or nothing when the
  // library refuses it. Does not look for the file first: callers do.
  static std::optional<sherpa::Denoiser> load(const std::filesystem::path& model);
};

// Runs one block at 16 kHz and gives the samples that are ready: fewer than
// given, or none while the denoiser fills its frame. Never flushed.
std::vector<float> run(const sherpa::Denoiser& denoiser, std::span<const float> block);

}  // namespace dorv::denoise
