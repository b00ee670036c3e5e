#include "punct.h"

namespace dorv::punct {

std::filesystem::path model_path(const std::filesystem::path& dir) {
  return dir / "models" / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8" /
         "model.int8.onnx";
}

}  // namespace dorv::punct
