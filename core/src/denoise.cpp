#include "denoise.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "util.h"

namespace dorv::denoise {

std::filesystem::path gtcrn_path(const std::filesystem::path& dir) {
  return dir / "models" / "gtcrn_simple.onnx";
}

std::optional<sherpa::Denoiser> Gtcrn::load(const std::filesystem::path& model) {
  std::string path = util::lossy_utf8(model.native());
  SherpaOnnxOnlineSpeechDenoiserConfig c{};
  c.model.gtcrn.model = path.c_str();
  c.model.num_threads = 1;
  c.model.debug = 0;
  c.model.provider = "cpu";
  auto d = sherpa::create_denoiser(c);
  if (!d) {
    util::log_line("[dorv] " + d.error());
    return std::nullopt;
  }
  return std::move(*d);
}

std::vector<float> run(const sherpa::Denoiser& denoiser, std::span<const float> block) {
  std::vector<float> out;
  // The library counts in 32 bits: a longer block goes in parts.
  constexpr size_t kPart = std::numeric_limits<int32_t>::max();
  for (size_t at = 0; at < block.size(); at += kPart) {
    auto n = static_cast<int32_t>(std::min(kPart, block.size() - at));
    auto ready = sherpa::attempt("SherpaOnnxOnlineSpeechDenoiserRun", [&] {
      return sherpa::DenoisedAudio(SherpaOnnxOnlineSpeechDenoiserRun(denoiser.get(), block.data() + at, n, 16000));
    });
    if (ready && *ready && (*ready)->n > 0) out.insert(out.end(), (*ready)->samples, (*ready)->samples + (*ready)->n);
  }
  return out;
}

}  // namespace dorv::denoise
