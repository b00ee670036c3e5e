// GTCRN speech denoiser. For now: where its model file lies under the
// configuration directory.
#pragma once

#include <filesystem>

namespace dorv::denoise {

// <dir>/models/gtcrn_simple.onnx
std::filesystem::path gtcrn_path(const std::filesystem::path& dir);

}  // namespace dorv::denoise
