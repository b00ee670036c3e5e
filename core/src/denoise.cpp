#include "denoise.h"

namespace dorv::denoise {

std::filesystem::path gtcrn_path(const std::filesystem::path& dir) {
  return dir / "models" / "gtcrn_simple.onnx";
}

}  // namespace dorv::denoise
