// The recognition runs that leave the worker: the decode run of a stopped
// recording (on dorv-decode) and a progressive run over the newest audio of
// one still being recorded (on dorv-progressive). Each runs on the calling
// thread and touches only the shared state's handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#include "config.h"
#include "predecode.h"
#include "profiles.h"
#include "progressive.h"
#include "shared.h"
#include "vad.h"

namespace dorv::lib {

// Everything one dorv-decode run needs, copied at the stop.
struct DecodeJob {
  config::Config cfg;
  std::string task;
  std::string committed;        // the text progressive decoding committed for the front
  bool committed_stub = false;  // ... and some of it came from the stub engine
  std::vector<float> samples;   // the rest, gained and padded; may be empty
  // The detector that heard the recording come in, when `samples` are that
  // very recording (nothing committed, dropped or gained): it cuts them.
  std::optional<vad::Stream> stream;
  // With the stream: the texts its closed segments got while recording.
  std::shared_ptr<SegmentBook> book;
  uint64_t book_recording = 0;
  std::string app;           // the foreground application, for the polish
  profiles::Row profile;     // the active polish profile
  bool voice_lock = false;   // audio.voice_lock on and a voice print stored
  bool source_lock = false;  // audio.source_lock on and the speaker model present
  uint64_t recording_ms = 0;
};

// The decode run: segmentation, recognition, the fault-injection hook, the
// join with the committed text, hotword rules, punctuation and the polish.
// A poisoned engine or hotword lock throws Fault.
DecodeOutcome decode_run(Shared& sh, DecodeJob job);

// One progressive run over `samples` with the detector on `vad` (fixed
// windows without one), the engine slot held throughout; it stops before
// the next segment once progressive_cancel is raised. `end` and `recording`
// go into the report as they are. Never throws: a fault is a failed run.
progressive::Report progressive_run(Shared& sh, const std::filesystem::path& vad, std::span<const float> samples,
                                    uint64_t end, bool commit, uint64_t recording);

}  // namespace dorv::lib
