// Progressive decoding's decisions, kept free of threads so that they can be
// walked through in tables: when the open part of a recording (the audio
// after the last segment the streaming detector closed) is recognised for
// the shown text, how far apart those runs are, and which reported text is
// shown. The closed segments are recognised anyway (dorv-predecode), and
// nothing ever waits for an open part's text: the final text is always the
// whole recording's. The worker (lib) owns the State and calls these on
// dorv-worker only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dorv::progressive {

using Instant = std::chrono::steady_clock::time_point;

// What dorv-predecode reports after each recognition while the key is held.
struct Report {
  std::string text;        // the text to show: the closed segments', then the open part's
  uint64_t decode_ms = 0;  // of that recognition, from its start, the engine wait included
  uint64_t recording = 0;  // the worker's number of the recording it heard
  bool open = false;       // it recognised the open part
  bool stub = false;       // the stub engine answered (its text is no dictation)
};

// The worker's progressive state of one recording (reset at every start).
struct State {
  bool on = false;  // this recording shows its text
  std::string last_shown;
  std::optional<Instant> next_open;  // earliest time of the next open run
  uint64_t last_open_ms = 0;         // the last open run's time
  size_t open_end = 0;               // the recording's length at the last open run
};

// Whether the open part [from, length) of the recording (16 kHz) is
// recognised now: it holds at least 0.8 s, the detector hears speech in it,
// the recording grew by 0.5 s since the last open run, and the spacing
// since that run has passed. The worker checks the phase and that
// dorv-predecode has nothing else to do.
bool open_due(const State& s, Instant now, size_t from, size_t length, bool speaking);

// The spacing after an open run starts: ten times the last one's time, at
// least 400 ms, so that the shown text costs the recogniser at most a tenth
// of its time.
std::chrono::milliseconds spacing(uint64_t last_open_ms);

// Takes a report into `s`; gives the text to show when the key is held,
// the text is not empty and it is not the one shown last.
std::optional<std::string> take(State& s, const Report& r, bool listening);

}  // namespace dorv::progressive
