// Progressive decoding's decisions, kept free of threads and clocks so that
// they can be walked through in tables: when a run starts and over which
// window [begin, end) of the recording, whether it commits, how far apart
// runs are spaced, and how a run's text merges into the worker's state. The
// worker (lib) owns the State and calls these on dorv-worker only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dorv::progressive {

// One run to start: the samples [begin, end) of the recording, and whether
// its text is committed (the audio up to `end` is then not decoded again).
struct Window {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool commit = false;
  bool operator==(const Window&) const = default;
};

// The window of the run to start now over `recording` (16 kHz) with the
// committed position `committed`, or none. `due`: no next run time is set,
// or it has passed. The worker checks phase, decode and in-flight state
// before asking.
std::optional<Window> plan(std::span<const float> recording, uint64_t committed, bool due);

// The spacing after a run start: twice the last run's time, 350 to 1200 ms.
std::chrono::milliseconds spacing(uint64_t last_run_ms);

// What one dorv-progressive run reports.
struct Report {
  std::string text;     // trimmed; empty when it failed or heard nothing
  bool failed = false;  // the recognition failed, was cancelled or lost a segment
  uint64_t end = 0;     // the window's end, in samples
  bool commit = false;
  uint64_t decode_ms = 0;  // from the thread's start, the engine wait included
  uint64_t recording = 0;  // the worker's number of the recording it heard
  bool stub = false;       // the stub engine answered (its text is no dictation)
};

// The worker's progressive state of one recording (reset at every start).
// Sample positions count from the recording's first sample, also after the
// record limit dropped the oldest ones (`dropped` of them so far).
struct State {
  std::string committed;       // joined text of the committed windows
  uint64_t committed_pos = 0;  // end of the audio the committed text covers
  std::string last_shown;      // the last partial_text text sent
  bool in_flight = false;
  bool in_flight_commit = false;
  uint64_t whole_end = 0;  // end of the run in flight when it starts at 0
  std::optional<std::chrono::steady_clock::time_point> next_run;
  uint64_t last_run_ms = 0;
  bool committed_stub = false;  // some committed text came from the stub engine
  uint64_t dropped = 0;         // samples dropped from the recording's front
};

// Takes a run's report into `s` (the run is no longer in flight). While listening, a committing run moves the
// committed point to its end (a failed one leaves it where it was: that
// audio is then decoded at the stop); after the release any run that heard
// something commits. Gives the text to show as partial_text when it is new.
std::optional<std::string> take(State& s, const Report& r, bool listening);

}  // namespace dorv::progressive
