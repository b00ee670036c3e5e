#include "sherpa_cxx.h"

#include <limits>

namespace dorv::sherpa {
namespace {

// One place for both ways a create call fails: it throws, or it gives null
// (a configuration the library rejects, a file it cannot read).
template <class O, class F>
Result<O> make(std::string_view what, F&& create) {
  auto r = attempt(what, std::forward<F>(create));
  if (!r) return err(r.error());
  if (*r == nullptr) return err(std::string(what) + ": no object");
  return O(*r);
}

}  // namespace

Result<Recognizer> create_recognizer(const SherpaOnnxOfflineRecognizerConfig& config) {
  return make<Recognizer>("SherpaOnnxCreateOfflineRecognizer",
                          [&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
}

Result<OfflineStream> create_stream(const Recognizer& recognizer) {
  if (!recognizer) return err("SherpaOnnxCreateOfflineStream: no recognizer");
  return make<OfflineStream>("SherpaOnnxCreateOfflineStream",
                             [&] { return SherpaOnnxCreateOfflineStream(recognizer.get()); });
}

Result<Vad> create_vad(const SherpaOnnxVadModelConfig& config, float buffer_seconds) {
  return make<Vad>("SherpaOnnxCreateVoiceActivityDetector", [&] {
    return SherpaOnnxCreateVoiceActivityDetector(&config, buffer_seconds);
  });
}

Result<SpeakerExtractor> create_speaker_extractor(
    const SherpaOnnxSpeakerEmbeddingExtractorConfig& config) {
  return make<SpeakerExtractor>("SherpaOnnxCreateSpeakerEmbeddingExtractor",
                                [&] { return SherpaOnnxCreateSpeakerEmbeddingExtractor(&config); });
}

Result<OnlineStream> create_speaker_stream(const SpeakerExtractor& extractor) {
  if (!extractor) return err("SherpaOnnxSpeakerEmbeddingExtractorCreateStream: no extractor");
  return make<OnlineStream>("SherpaOnnxSpeakerEmbeddingExtractorCreateStream", [&] {
    return SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor.get());
  });
}

Result<Punctuation> create_punctuation(const SherpaOnnxOfflinePunctuationConfig& config) {
  return make<Punctuation>("SherpaOnnxCreateOfflinePunctuation",
                           [&] { return SherpaOnnxCreateOfflinePunctuation(&config); });
}

Result<Denoiser> create_denoiser(const SherpaOnnxOnlineSpeechDenoiserConfig& config) {
  return make<Denoiser>("SherpaOnnxCreateOnlineSpeechDenoiser",
                        [&] { return SherpaOnnxCreateOnlineSpeechDenoiser(&config); });
}

Result<Resampler> create_resampler(int32_t rate_in, int32_t rate_out, float cutoff_hz,
                                   int32_t num_zeros) {
  return make<Resampler>("SherpaOnnxCreateLinearResampler", [&] {
    return SherpaOnnxCreateLinearResampler(rate_in, rate_out, cutoff_hz, num_zeros);
  });
}

Result<Wave> read_wave(const std::string& path) {
  return make<Wave>("SherpaOnnxReadWave", [&] { return SherpaOnnxReadWave(path.c_str()); });
}

Result<Wave> read_wave_data(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return err("SherpaOnnxReadWaveFromBinaryData: too large");
  return make<Wave>("SherpaOnnxReadWaveFromBinaryData", [&] {
    return SherpaOnnxReadWaveFromBinaryData(bytes.data(), static_cast<int32_t>(bytes.size()));
  });
}

}  // namespace dorv::sherpa
