// The fixtures the dictation benchmarks share: the generated SenseVoice
// model, the Silero detector and the 60 s speech recording (phrases with
// 0.5 s pauses), from DORV_TEST_FIXTURES or the build tree beside the
// benchmark. Missing ones end the program with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio.h"
#include "sherpa_cxx.h"
#include "testing/files.h"

namespace dorv::test {

struct DictationFixtures {
  std::filesystem::path sense;   // the model directory
  std::filesystem::path silero;  // the detector model
  std::vector<float> long60;     // long_60s.wav
};

inline DictationFixtures dictation_fixtures() {
  DictationFixtures fx{sense_dir(), silero_model(), {}};
  auto long60 = audio::read_wav16(wav("long_60s.wav"));
  std::error_code ec;
  if (!long60 || !std::filesystem::exists(fx.silero, ec)) {
    std::fprintf(stderr, "fixtures missing in %s (build the tests first)\n", fixtures().c_str());
    std::exit(1);
  }
  fx.long60 = std::move(*long60);
  return fx;
}

// A bare recogniser on a fixture model directory, configured as the core
// configures it: the floor the benchmarks measure the core against.
inline dorv::sherpa::Recognizer bare_recognizer(const std::filesystem::path& dir) {
  std::string model = (dir / "model.int8.onnx").string(), tokens = (dir / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig c{};
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  c.model_config.num_threads = 2;
  c.max_active_paths = 4;
  c.lm_config.scale = 1.0f;
  c.model_config.sense_voice.model = model.c_str();
  c.model_config.sense_voice.language = "auto";
  c.model_config.sense_voice.use_itn = 1;
  c.model_config.tokens = tokens.c_str();
  auto r = dorv::sherpa::create_recognizer(c);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace dorv::test
