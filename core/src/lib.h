// The core object behind the C handle and the dorv-worker thread.
//
// DorvCore owns, through one shared `Shared` block, every piece of state more
// than one core thread touches (configuration, store, hotword rules, polish
// profiles, the engine slot, the callback slot, flags and counters) and the
// command channel. The Worker owns all dictation state and is the only
// reader of the channel; every other thread reaches it by sending a Command.
// Threads the worker starts (dorv-engine, dorv-decode, dorv-progressive,
// dorv-segment) hold their own reference to the shared block, so a freed
// core never leaves them dangling; they report back only through the channel.
//
// The road of one dictation through this module: start_capture opens the
// input (a simulated one from DORV_MIC_WAV, or the microphone), the loop
// feeds and watches it, begin_decode checks the recording and starts the
// dorv-decode thread (decode_run), and finish_decode completes the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr.h"
#include "audio.h"
#include "base.h"
#include "config.h"
#include "fsutil.h"
#include "hotwords.h"
#include "lan.h"
#include "pipeline.h"
#include "profiles.h"
#include "progressive.h"
#include "session.h"
#include "store.h"
#include "voicelock.h"

namespace dorv::lib {

// The C callback type of dorv.h, repeated here so that the core's C++ side
// does not need the public header.
using EventCallback = void (*)(const char* json, void* user);

struct CallbackSlot {
  EventCallback cb = nullptr;
  void* user = nullptr;
};

using EngineBox = std::unique_ptr<asr::AsrEngine>;

// The interface version dorv_abi_version reports.
inline constexpr int32_t kAbiMajor = 1;
inline constexpr int32_t kAbiMinor = 14;

// What the stub engine's fallback start prints before its error.
inline constexpr std::string_view kFallbackLine = "[dorv] 引擎不可用，回退 stub：";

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
  // The name() of the engine that recognised, empty when none did (an
  // injected text, or a tail too short to decode). The completion decides
  // "the stub answered" by it, by the text, and by `committed_stub`.
  std::string engine;
  bool committed_stub = false;  // the committed front came from the stub engine
};

// The message type of the worker's channel, in the variant order below.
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

// The state shared between the core object, the worker and the threads the
// worker starts. Built once by DorvCore::start.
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
  // later ones until an enrolment or a clear empties it. Locked before the
  // engine slot when both are held.
  Guarded<std::optional<voicelock::Gate>> voice_gate;
  std::atomic<bool> engine_fallback{false};
  std::atomic<uint64_t> config_issuer{0};
  std::atomic<uint64_t> config_latest{0};
  std::atomic<bool> busy{false};  // a segment retry runs
  // Shared with each dorv-progressive run: the stop raises `progressive_cancel`;
  // a run raises `progressive_busy` when it starts and its thread clears it
  // when it ends, so a release waits exactly as long as a run is in flight.
  std::atomic<bool> progressive_cancel{false};
  std::atomic<bool> progressive_busy{false};
  // Off only for measurements that compare without progressive decoding.
  std::atomic<bool> progressive_enabled{true};
  // The detector the last recognition left for the next one.
  vad::Spare spare_segmenter;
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
  // Held for the core's life; a core that found it taken is `second_core`:
  // it never writes history.json and stats.json, which it would rewrite from
  // its own memory over the other core's dictations.
  fsutil::DirLock dir_lock;
  bool second_core = false;  // set before the worker starts

  // Queues a command unless shutting down; false when refused.
  bool send(Command cmd);
  config::Config config_snapshot();
  // Delivers an envelope to the installed callback (none: dropped). The slot
  // lock is released before the call, so a callback may change the slot.
  void deliver(const std::string& envelope);
};

class DorvCore {
 public:
  // Loads everything for `dir` (none: DORV_CONFIG_DIR or ~/.dorv) and starts
  // the worker. The only error is a worker thread that cannot start.
  static Result<std::shared_ptr<DorvCore>> start(const std::optional<std::filesystem::path>& dir);
  // shutdown(). Never throws.
  ~DorvCore();
  DorvCore(const DorvCore&) = delete;
  DorvCore& operator=(const DorvCore&) = delete;

  // The shutdown sequence: flag, Shutdown command, join, at most 5 s for a
  // running segment retry, callback emptied. Runs once; later calls return
  // at once. dorv_core_free calls it while calls in flight may still hold
  // the object.
  void shutdown();

  // -2 while shutting down, else 0.
  int32_t set_cb(EventCallback cb, void* user);
  void clear_cb();
  // Emission from a thread other than the worker: seq, session and
  // generation are 0; a payload that does not parse becomes {}.
  void emit_event(std::string_view kind, std::string_view payload_json);

  // Queues a command; false when shutting down or the worker has ended.
  bool send(Command cmd) { return sh_->send(std::move(cmd)); }
  bool shutting_down() const { return sh_->shutting_down.load(std::memory_order_acquire); }
  void set_test_mode(bool on) { sh_->test_mode.store(on); }

  // Configuration.
  config::Config config_snapshot() { return sh_->config_snapshot(); }
  // Publishes `cfg` at once and queues it for saving and applying on the
  // worker: 0, or -2 when shutting down or the worker has ended.
  int32_t apply_config_now(const config::Config& cfg);
  // One change of the configuration, serialised with the others: `edit`
  // works on a copy of the current record and the result is published with
  // apply_config_now. 0; -3 with the edit's message in `message`; -2 when
  // shutting down.
  int32_t change_config(const std::function<Status(config::Config&)>& edit, std::string& message);
  // dorv_set_engine: publishes the engine at once (a change that follows
  // sees it) and queues the switch. 0; -1 for another name than sense,
  // qwen3 or stub; -4 when its model is not installed; -2 when shutting down.
  int32_t set_engine(std::string_view name);

  // Hotword rules and polish profiles.
  std::string hotwords_json();
  Status set_hotwords_json(std::string_view json);
  std::string profiles_json();
  Status set_profiles_json(std::string_view json);
  Status set_active_profile(std::string_view name);

  // History and statistics.
  std::string store_json_history(int32_t limit);
  std::string store_json_stats();
  int32_t store_delete(std::string_view id);  // 0 removed, -1 unknown id
  int32_t store_clear();

  // Input devices and the voice print.
  // The device list JSON with the configured device as `selected`.
  std::string devices_json();
  // Records the default input for `secs` (clamped to 3..20) on the calling
  // thread and stores the speaker embedding as the voice print.
  Status voice_enroll_mic(int32_t secs);
  // The same from a 16 kHz WAV file (at least 1 s).
  Status voice_enroll_wav(const std::filesystem::path& path);
  // Removes the print. Both empty the voice-gate cache on success.
  Status voice_clear();
  // {created, dim, enabled, enrolled, model_path, model_ready, threshold}
  std::string voice_state_json();

  // Kept results and retries.
  std::optional<std::string> last_result();
  void clear_pending_result_files();
  std::vector<uint64_t> failed_indexes();
  Status decode_wav(const std::filesystem::path& path);
  Status retry_segment(uint64_t index);

  // Models: the list for the settings window, and a background download
  // (0 started, -3 unknown id, -5 installed, -4 a download runs).
  std::string models_list_json();
  int32_t models_pull(std::string_view id);

  // Language-model polish, blocking on the calling thread. The settings
  // window's test on the sample sentence, with the active profile; and a
  // selection rewrite, given 15 to 20 s.
  Result<std::string> polish_test();
  Result<std::string> run_command(std::string_view instruction, std::string_view text);

  // The plain-text state report for people and scripts; never fails.
  std::string diagnose();

  const std::shared_ptr<Shared>& shared() const { return sh_; }

 private:
  explicit DorvCore(std::shared_ptr<Shared> sh) : sh_(std::move(sh)) {}
  // An enrolment's last steps: the print saved, the gate cache emptied.
  Status store_print(std::optional<std::vector<float>> vec);

  std::shared_ptr<Shared> sh_;
  Guarded<std::optional<std::thread>> worker_thread_;
  std::atomic<bool> shut_down_{false};
};

// Everything one dorv-decode run needs, copied at the stop.
struct DecodeJob {
  config::Config cfg;
  std::string task;
  std::string committed;        // the text progressive decoding committed for the front
  bool committed_stub = false;  // ... and some of it came from the stub engine
  std::vector<float> samples;   // the rest, gained and padded; may be empty
  std::string app;              // the foreground application, for the polish
  profiles::Row profile;        // the active polish profile
  bool voice_lock = false;      // audio.voice_lock on and a voice print stored
  bool source_lock = false;     // audio.source_lock on and the speaker model present
  uint64_t recording_ms = 0;
};

// The decode run: segmentation, recognition, the fault-injection hook, the
// join with the committed text, hotword rules, punctuation and the polish.
// Runs on the calling thread (dorv-decode) and touches only shared handles.
// A poisoned engine or hotword lock throws Fault.
DecodeOutcome decode_run(Shared& sh, DecodeJob job);

// One dorv-progressive run over `samples` with the detector on `vad` (fixed
// windows without one), the engine slot held throughout; it stops before
// the next segment once progressive_cancel is raised. `end` and `recording`
// go into the report as they are.
progressive::Report progressive_run(Shared& sh, const std::filesystem::path& vad, std::span<const float> samples,
                                    uint64_t end, bool commit, uint64_t recording);

// Waits in 2 ms steps while `busy` is raised, at most `limit`; gives the
// milliseconds waited (0 when it was not raised).
uint64_t wait_while_busy(const std::atomic<bool>& busy, std::chrono::milliseconds limit);

// A row of the last recording's retryable failed segments.
struct FailedSegment {
  uint64_t index = 0;
  std::vector<float> samples;
};

// The dorv-worker thread's private state and loop. Nothing outside the
// worker thread reads or writes it.
class Worker {
 public:
  using Clock = session::Clock;
  using Instant = session::Instant;

  explicit Worker(std::shared_ptr<Shared> sh);

  // The thread body: start-up, the loop, the exit. Faults end it with one
  // `worker_panic` and the core shutting down.
  void run();
  // One command; true only for Shutdown.
  bool handle(Command cmd);
  config::Config config();

  void emit(std::string_view kind, nlohmann::json payload);
  void emit_error(std::string_view code, std::string_view message);
  void emit_notice(std::string_view code, std::string_view message);
  void emit_state();
  void emit_stats();

 private:
  void startup();
  void loop();
  void iterate();
  void leave();
  void panic(std::string_view what);

  // Recording (start and stop).
  void start_capture(std::optional<std::chrono::milliseconds> auto_stop);
  void release();
  void on_release(const std::string& task, std::optional<std::vector<float>> given);
  void begin_decode(const std::string& task, std::optional<std::vector<float>> given);
  void refuse_busy(std::optional<std::vector<float>> given);
  void spawn_decode(DecodeJob job);
  // The recording, the capture's last chunks included; the buffer is left
  // empty and the capture closed.
  std::vector<float> take_recording();
  // Drops the oldest samples so that at most `keep` remain.
  void trim_recording(size_t keep);
  void feed_simulated(Instant now);
  void reject(std::string_view code, const std::string& message);
  void housekeeping(Instant now);
  Result<audio::Capture> open_microphone();
  void meter_start();
  void meter_only(Instant now);

  // Completion.
  void finish_decode(DecodeOutcome o);
  // The late outcome of a decode the watchdog gave up on.
  void finish_stalled(DecodeOutcome o);
  bool stub_answer(const DecodeOutcome& o) const;
  // Samples of a recognition that did not complete, kept for a retry: in
  // memory, and `to_disk` as pending/last_failed.wav first (a failed write
  // keeps nothing).
  void keep_failed_audio(const std::vector<float>& samples, bool to_disk);
  // A result text into the last-result slot and pending/last_result.txt.
  void keep_last_result(const std::string& text, bool privacy, bool test_mode);
  void submit_result(Command::SubmitResult& r);
  void cancel();

  // Engines and configuration.
  void apply_config(Command::ApplyConfig& c);
  void set_engine(const std::string& name);
  void switch_engine(const std::string& name);
  void engine_loaded(Command::EngineLoaded& e);
  void config_changed(const std::string& engine);

  // Segment retry.
  void retry_segment(uint64_t index);
  void segment_done(Command::SegmentDone& d);
  void publish_failed_indexes();

  // Progressive decoding: a run over the newest audio when one is due, and
  // its report.
  void start_progressive(Instant now);
  void on_partial(Command::Partial& p);
  // The recording's progressive runs no longer count (stop, cancel, new
  // recording): the state is emptied and later reports are dropped.
  void end_progressive();

  // The local-network service: started with the worker, restarted when its
  // settings change, shut down (threads joined) when the worker leaves.
  void start_lan();
  void restart_lan_if_changed();

  std::filesystem::path pending_dir() const { return sh_->dir / "pending"; }

  std::shared_ptr<Shared> sh_;
  session::Machine machine_;
  uint64_t seq_ = 0;

  // Recording.
  std::optional<audio::Capture> capture_;  // the dictation's microphone
  // The WAV that stands in for the microphone (DORV_MIC_WAV), from one
  // start to the next, fed into the recording at playback speed.
  struct SimInput {
    std::shared_ptr<const std::vector<float>> samples;
    size_t pos = 0;
    Instant last_feed;
  };
  std::optional<SimInput> sim_;
  std::vector<float> recording_;
  std::optional<std::string> device_name_;
  std::optional<Instant> record_start_;
  std::optional<Instant> release_time_;
  std::optional<Instant> auto_stop_;
  std::optional<Instant> forced_loss_;
  std::optional<std::string> override_text_;
  Instant last_meter_;
  Instant last_meter_only_;
  // The level test's own capture, open between MeterStart and MeterStop (or
  // a hot key), and what it delivered since the last meter event.
  std::optional<audio::Capture> meter_capture_;
  std::vector<float> meter_buffer_;

  // Decode and completion.
  std::optional<std::string> decode_task_;  // the task of the running decode thread
  uint64_t release_delay_ms_ = 0;
  uint64_t progressive_wait_ms_ = 0;
  std::vector<FailedSegment> failed_;
  std::optional<std::vector<float>> kept_failed_;
  std::optional<std::string> pending_history_;
  std::optional<std::string> foreground_app_;

  // Progressive decoding's side of the recording, reset at every start:
  // what it committed (text, and the sample position it covers) is taken
  // by the stop. A release may wait (until the deadline) for the run in
  // flight when that run covers nearly the whole recording.
  progressive::State progressive_;
  std::optional<std::string> deferred_task_;
  std::optional<Instant> deferred_until_;
  // The number the runs of the current recording carry in their reports.
  uint64_t progressive_recording_ = 1;

  // Tasks whose decode the watchdog gave up on; their outcome may still come.
  std::vector<std::string> stalled_;

  // The engine name of the last configuration this worker took over: a new
  // configuration switches engines when its name differs from it.
  std::string engine_in_force_;

  // The LAN settings of the last start attempt, and the service itself.
  struct LanApplied {
    std::string token;
    uint16_t port = 0;
    bool enabled = false;
    bool allow_lan = false;
    bool operator==(const LanApplied&) const = default;
  };
  std::optional<LanApplied> lan_applied_;
  std::unique_ptr<lan::Service> lan_;
};

}  // namespace dorv::lib
