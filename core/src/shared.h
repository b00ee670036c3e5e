// The state shared between the core object, its worker and the threads the
// worker starts (dorv-engine, dorv-decode, dorv-segment, dorv-predecode,
// dorv-model-pull, dorv-lan), built once by DorvCore::start. Each of those
// threads holds its own reference, so a freed core never leaves them
// dangling; they report back to the worker only through the channel, and
// dorv-predecode keeps its segments' texts in its segment book for the
// decode run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base.h"
#include "commands.h"
#include "config.h"
#include "fsutil.h"
#include "hotwords.h"
#include "profiles.h"
#include "session.h"
#include "store.h"
#include "vad.h"
#include "voicelock.h"

namespace dorv::lib {

// The C callback type of dorv.h, repeated here so that the core's C++ side
// does not need the public header.
using EventCallback = void (*)(const char* json, void* user);

struct CallbackSlot {
  EventCallback cb = nullptr;
  void* user = nullptr;
};

// Locks. Every slot below is held briefly, except the engine slot, which a
// recognition (decode run, dorv-predecode's runs, segment retry, network request)
// holds for its whole run, so that recognitions never overlap. Where two are
// held at once, they are taken in this order and no other:
//   config_change -> config          (a change starts from the record before it)
//   hotwords_file -> hotwords        (the file and the rules in use agree)
//   voice_gate    -> engine          (the decode run's voice lock)
// The segment book of dorv-predecode is taken under the engine lock (by
// dorv-predecode and the decode run) and alone (by the worker), never the
// other way round.
// Locks owned by other modules (the detectors kept on the Spare shelves, the
// punctuation cache, the download slot, the network request log) are leaves:
// nothing is taken while one of them is held. No lock is held while the
// event callback runs: deliver() copies the slot first. DorvCore's own
// worker-thread slot is held while it joins the worker, which never takes it.
//
// Atomics. `shutting_down` is stored with release (DorvCore's shutdown, the
// worker's panic) and loaded with acquire by every sender, so a thread that
// sees it raised sees the state of the one that raised it.
// The other atomics are single values that publish no other data and use the
// default (sequentially consistent) order; `config_latest` is written under
// the config lock, so a version and its record change together.
struct Shared {
  Shared(config::Config cfg, store::Store st, hotwords::Hotwords hw, profiles::Profiles pr, EngineBox engine);

  const std::filesystem::path dir;  // the configuration directory, fixed
  Channel<Command> channel;
  std::atomic<bool> shutting_down{false};
  Guarded<CallbackSlot> callback;
  Guarded<std::optional<std::string>> last_result;
  Guarded<config::Config> config;
  Guarded<store::Store> store;
  Guarded<hotwords::Hotwords> hotwords;
  Guarded<profiles::Profiles> profiles;
  Guarded<EngineBox> engine;
  // The voice gate the first decode with the voice lock built, kept for
  // later ones until an enrolment or a clear empties it.
  Guarded<std::optional<voicelock::Gate>> voice_gate;
  // Held by a voice enrolment from start to end (recording included): a
  // second one at the same time is turned away, never run over the first.
  std::mutex voice_enrolment;
  std::atomic<bool> engine_fallback{false};
  // The recogniser the configuration names is still being built at start.
  std::atomic<bool> engine_loading{false};
  std::atomic<uint64_t> config_issuer{0};
  std::atomic<uint64_t> config_latest{0};
  std::atomic<bool> busy{false};  // a segment retry runs
  // Whether a recording shows its text while the key is held; off only for
  // measurements that compare without it. Read at each start.
  std::atomic<bool> progressive_enabled{true};
  // The detector the last recognition left for the next one.
  vad::Spare spare_segmenter;
  // The detector that hears each recording come in (the worker's), between
  // recordings; the decode run that used it last puts it back.
  vad::Spare stream_segmenter;
  std::atomic<bool> test_mode{false};
  Guarded<std::optional<std::string>> model_download;
  Guarded<std::vector<uint64_t>> failed_indexes;
  // Processing longer than this is a stalled decode; tests shorten it.
  std::atomic<int64_t> stall_timeout_ms{std::chrono::milliseconds(session::kStallTimeout).count()};

  // Held by whoever takes the record, changes it and publishes it, so that
  // each change starts from the one before.
  std::mutex config_change;
  // Held by the writers of hotwords.toml (they share its temporary file) and
  // by the worker's reload while it reads the file and installs what it read.
  std::mutex hotwords_file;
  // The configuration directory's lock, held for the core's life once
  // taken. A core that found it taken starts without it: it keeps its
  // history and statistics in memory and refuses saves of settings, hot
  // words and profiles, which it would rewrite from its own memory over the
  // other core's. The worker tries again for a few seconds (the core before
  // it may be on its way out) and then settles for that. `dir_lock` is set
  // by the start or by the worker before `dir_owned` is raised; nothing
  // else touches it.
  fsutil::DirLock dir_lock;
  std::atomic<bool> dir_owned{false};

  // Queues a command unless shutting down; false when refused.
  bool send(Command cmd);
  config::Config config_snapshot();
  // Delivers an envelope to the installed callback (none: dropped). The slot
  // lock is released before the call, so a callback may change the slot.
  void deliver(const std::string& envelope);
};

}  // namespace dorv::lib
