// Ownership of sherpa-onnx objects: one unique owner type per handle the
// library hands out, released by the matching destroy call, and create
// functions that turn both a null handle and a C++ exception escaping the
// library (1.13.x throws on a corrupt model file) into an error.
//
// The error texts here are technical; callers replace them with their own
// user-facing message. Configurations are filled (zeroed first) by the
// callers. Nothing here keeps state, so any thread may call it; each handle
// is used by one thread at a time.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base.h"
#include "sherpa.h"

namespace dorv::sherpa {

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Destroy(p);
  }
};

template <class T, auto Destroy>
using Owner = std::unique_ptr<const T, Deleter<Destroy>>;

using Recognizer = Owner<SherpaOnnxOfflineRecognizer, &SherpaOnnxDestroyOfflineRecognizer>;
using OfflineStream = Owner<SherpaOnnxOfflineStream, &SherpaOnnxDestroyOfflineStream>;
using ResultJson = Owner<char, &SherpaOnnxDestroyOfflineStreamResultJson>;
using Vad = Owner<SherpaOnnxVoiceActivityDetector, &SherpaOnnxDestroyVoiceActivityDetector>;
using SpeechSegment = Owner<SherpaOnnxSpeechSegment, &SherpaOnnxDestroySpeechSegment>;
using SpeakerExtractor = Owner<SherpaOnnxSpeakerEmbeddingExtractor, &SherpaOnnxDestroySpeakerEmbeddingExtractor>;
using OnlineStream = Owner<SherpaOnnxOnlineStream, &SherpaOnnxDestroyOnlineStream>;
using Embedding = Owner<float, &SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding>;
using Punctuation = Owner<SherpaOnnxOfflinePunctuation, &SherpaOnnxDestroyOfflinePunctuation>;
using PunctText = Owner<char, &SherpaOfflinePunctuationFreeText>;
using Denoiser = Owner<SherpaOnnxOnlineSpeechDenoiser, &SherpaOnnxDestroyOnlineSpeechDenoiser>;
using DenoisedAudio = Owner<SherpaOnnxDenoisedAudio, &SherpaOnnxDestroyDenoisedAudio>;
using Resampler = Owner<SherpaOnnxLinearResampler, &SherpaOnnxDestroyLinearResampler>;
using ResampleOut = Owner<SherpaOnnxResampleOut, &SherpaOnnxLinearResamplerResampleFree>;
using Wave = Owner<SherpaOnnxWave, &SherpaOnnxFreeWave>;

// Runs `fn` (a call into the library); an exception escaping it becomes an
// error "<what>: <exception text>". Gives fn's value, or Status for void.
template <class F>
auto attempt(std::string_view what, F&& fn) -> Result<std::invoke_result_t<F>> {
  auto fail = [&](std::string_view why) { return err(std::string(what) + ": " + std::string(why)); };
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

Result<Recognizer> create_recognizer(const SherpaOnnxOfflineRecognizerConfig& config);
Result<OfflineStream> create_stream(const Recognizer& recognizer);
Result<Vad> create_vad(const SherpaOnnxVadModelConfig& config, float buffer_seconds);
Result<SpeakerExtractor> create_speaker_extractor(const SherpaOnnxSpeakerEmbeddingExtractorConfig& config);
Result<OnlineStream> create_speaker_stream(const SpeakerExtractor& extractor);
Result<Punctuation> create_punctuation(const SherpaOnnxOfflinePunctuationConfig& config);
Result<Denoiser> create_denoiser(const SherpaOnnxOnlineSpeechDenoiserConfig& config);
Result<Resampler> create_resampler(int32_t rate_in, int32_t rate_out, float cutoff_hz, int32_t num_zeros);
// The library's WAV reader (8/16/32-bit PCM or 32-bit float, any rate, first
// channel). Layouts it would hang on, over-allocate for or overrun its
// buffers with (bad chunk sizes, partial frames) are refused before it runs.
Result<Wave> read_wave(const std::string& path);
Result<Wave> read_wave_data(std::string_view bytes);

}  // namespace dorv::sherpa
