/*
 * Loads a streaming denoiser through sherpa-onnx's C interface and feeds it 16 kHz blocks,
 * appending whatever samples each call has ready.
 */
#include "denoise.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "util.h"

namespace dorv::denoise {

std::filesystem::path gtcrn_path(const std::filesystem::path& dir) { return dir / "models" / "gtcrn_simple.onnx"; }

std::optional<sherpa::Denoiser> Gtcrn::load(const std::filesystem::path& model) {
  // The config struct keeps only a raw pointer to the path text, so this string has to outlive the
  // create_denoiser call.
  std::string path = util::lossy_utf8(model.native());
  SherpaOnnxOnlineSpeechDenoiserConfig c{};
  c.model.gtcrn.model = path.c_str();
  c.model.num_threads = 1;
  c.model.debug = 0;
  c.model.provider = "cpu";
  auto d = sherpa::create_denoiser(c);
  if (!d) return std::nullopt;
  return std::move(*d);
}

std::vector<float> run(const sherpa::Denoiser& denoiser, std::span<const float> block) {
  std::vector<float> out;
  // The library counts samples in 32 bits; a longer block goes in pieces.
  constexpr size_t kMax = std::numeric_limits<int32_t>::max();
  for (size_t at = 0; at < block.size(); at += kMax) {
    auto n = static_cast<int32_t>(std::min(kMax, block.size() - at));
    sherpa::DenoisedAudio a(SherpaOnnxOnlineSpeechDenoiserRun(denoiser.get(), block.data() + at, n, 16000));
    // A null result and one without samples both add nothing, so the caller cannot tell a failed
    // piece from one still filling a frame.
    if (a && a->n > 0) out.insert(out.end(), a->samples, a->samples + a->n);
  }
  return out;
}

}  // namespace dorv::denoise
