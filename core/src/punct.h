// Punctuation model. For now: where its file lies under the configuration
// directory (readiness checks and the diagnose report look here).
#pragma once

#include <filesystem>

namespace dorv::punct {

// <dir>/models/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx
std::filesystem::path model_path(const std::filesystem::path& dir);

}  // namespace dorv::punct
