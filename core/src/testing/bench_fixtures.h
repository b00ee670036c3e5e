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

}  // namespace dorv::test
