// The messages of the worker's channel: one Command variant per kind, and the
// outcome of a decode run that one of them carries. Every thread that talks
// to the worker sends one of these; only the worker receives them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "asr.h"
#include "base.h"
#include "config.h"
#include "pipeline.h"
#include "progressive.h"

namespace dorv::lib {

using EngineBox = std::unique_ptr<asr::AsrEngine>;

// A recognition that produced a result (possibly with failed segments).
struct Recognized {
  std::string text;  // the final text (hotwords, punctuation, polish applied)
  std::vector<pipeline::SegmentResult> segments;
  uint64_t failed = 0;
  uint64_t refused = 0;
};

// The outcome of one decode run, sent once as Command::DecodeDone.
struct DecodeOutcome {
  std::string task;
  std::vector<float> samples;  // the decode samples (kept when recognition fails)
  std::string raw_text;        // joined text before hotwords, punctuation and polish
  Result<Recognized> outcome = Recognized{};
  std::optional<std::string> polish_error;
  uint64_t recording_ms = 0;
  uint64_t decode_ms = 0;
  // How long the recognition waited for the engine (a progressive run, a
  // network request or a segment retry held it).
  uint64_t engine_wait_ms = 0;
  // The name() of the engine that recognised, empty when none did (an
  // injected text, or a recording too short to decode). The completion
  // decides "the stub answered" by it and by the text.
  std::string engine;
};

// The message type of the worker's channel. The worker has one handler per
// kind (Worker::on), found by std::visit.
struct Command {
  struct HotkeyDown {};
  struct HotkeyUp {};
  struct Cancel {};
  struct SubmitResult {
    std::string task, status, detail;
  };
  struct DecodeDone {
    DecodeOutcome outcome;
  };
  struct DebugSubmitText {
    std::string text;
  };
  struct DebugRecord {
    float secs = 0;
  };
  struct DecodeWav {
    std::vector<float> samples;
  };
  struct RetryFailed {};
  struct Partial {
    progressive::Report report;
  };
  struct RetrySegment {
    uint64_t index = 0;
  };
  struct SegmentDone {
    uint64_t index = 0;
    Result<std::string> result = std::string();
  };
  struct MeterStart {};
  struct MeterStop {};
  struct ApplyConfig {
    std::unique_ptr<config::Config> config;
    uint64_t version = 0;
  };
  struct SetEngine {
    std::string name;
  };
  struct HotwordsChanged {
    uint64_t count = 0;
  };
  struct NoteForegroundApp {
    std::string app;
  };
  struct EngineLoaded {
    std::string name;
    Result<EngineBox> engine = EngineBox();
  };
  struct DebugPanic {};
  struct Shutdown {};

  using Variant =
      std::variant<HotkeyDown, HotkeyUp, Cancel, SubmitResult, DecodeDone, DebugSubmitText, DebugRecord, DecodeWav,
                   RetryFailed, Partial, RetrySegment, SegmentDone, MeterStart, MeterStop, ApplyConfig, SetEngine,
                   HotwordsChanged, NoteForegroundApp, EngineLoaded, DebugPanic, Shutdown>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> Command(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: every variant converts
};

}  // namespace dorv::lib
