// The dictation state machine: numbers sessions, tracks the phase, issues
// the task id under which a result awaits insertion and decides the three
// time-outs. Owned and touched by the dorv-worker thread only; every
// operation takes the current instant so tests can drive a virtual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// `starting` turns into `listening` this long after the key went down.
inline constexpr auto kStartDelay = std::chrono::milliseconds(60);
// The insertion report must arrive within this.
inline constexpr auto kSubmitTimeout = std::chrono::seconds(6);
// Processing longer than this (strictly) is a stalled decode.
inline constexpr auto kStallTimeout = std::chrono::seconds(60);

enum class Phase : uint8_t { Idle = 0, Starting = 1, Listening = 2, Processing = 3, Inserting = 4 };

// "idle", "starting", "listening", "processing", "inserting".
std::string_view phase_name(Phase phase);

struct Action {
  enum class Kind : uint8_t { Nothing = 0, Start, Listening, Process, SubmitTimeout, DecodeStalled };
  Kind kind = Kind::Nothing;
  std::string task;  // Process, SubmitTimeout, DecodeStalled

  static Action nothing() { return {}; }
  bool operator==(const Action&) const = default;
};

// The worker also writes some fields directly (the phase when a session
// ends, the deadlines on cancel), so they are public.
struct Machine {
  std::optional<std::string> submit_task;
  std::optional<Instant> submit_deadline;
  std::optional<std::string> task;
  std::optional<Instant> start_deadline;
  std::optional<Instant> processing_since;
  uint64_t session = 0;
  uint64_t generation = 0;
  bool release_pending = false;
  Phase phase = Phase::Idle;
  Clock::duration stall_timeout = kStallTimeout;

  // Key down: a new session, only from idle.
  Action down(Instant now);
  // Key up: remembered while starting, processing from listening.
  Action up(Instant now);
  // Enters processing under a fresh task id "t{session}-{generation}".
  Action begin_processing(Instant now);
  // A retry of kept audio or a decode of given samples: only from idle.
  Action begin_retry(Instant now);
  // The result was handed to the shell: wait for its report.
  void commit_submit(Instant now);
  // A press while the shell still inserts: the machine no longer awaits the
  // report (the worker does, beside the next session) and is idle again.
  // The awaited task and its deadline; none outside inserting.
  struct Awaited {
    std::string task;
    Instant deadline;
  };
  std::optional<Awaited> let_submit_go();
  // The time-outs of the current phase.
  Action tick(Instant now);

  std::string task_id() const;
};

}  // namespace dorv::session
