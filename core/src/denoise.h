// GTCRN speech denoiser: where its model lies under the configuration
// directory, loading it, and running it over 16 kHz audio. A denoiser keeps
// state between runs, so it serves one stream of audio on one thread.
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
  // The streaming denoiser on `model` (one thread, CPU), or none when the
  // library refuses it. Callers check that the file exists.
  static std::optional<sherpa::Denoiser> load(const std::filesystem::path& model);
};

// Denoises one block at 16 kHz: the samples that are ready, possibly fewer
// than given or none while the denoiser fills its first frame. Never flushed.
std::vector<float> run(const sherpa::Denoiser& denoiser, std::span<const float> block);

}  // namespace dorv::denoise
