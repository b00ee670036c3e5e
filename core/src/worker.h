// The dorv-worker thread: the only reader of the command channel and the
// owner of all dictation state (the session machine, the recording, the
// progressive state, failed segments, the local-network service). Nothing
// outside the worker thread reads or writes it; other threads send a Command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio.h"
#include "base.h"
#include "commands.h"
#include "config.h"
#include "decode.h"
#include "lan.h"
#include "predecode.h"
#include "progressive.h"
#include "session.h"
#include "shared.h"

namespace dorv::lib {

// A row of the last recording's retryable failed segments.
struct FailedSegment {
  uint64_t index = 0;
  std::vector<float> samples;
};

// The dorv-worker thread's private state and loop. Nothing outside the
// worker thread reads or writes it.
// How long a core that found its configuration directory taken tries for
// the lock again (the core before it may be on its way out), and how often.
inline constexpr auto kDirRetry = std::chrono::seconds(5);
inline constexpr auto kDirRetryEvery = std::chrono::milliseconds(100);

class Worker {
 public:
  using Clock = session::Clock;
  using Instant = session::Instant;

  explicit Worker(std::shared_ptr<Shared> sh);

  // The thread body: start-up, the loop, the exit. Faults end it with one
  // `worker_panic` and the core shutting down.
  void run();
  // One command, through its handler; true only for Shutdown.
  bool handle(Command cmd);
  config::Config config();

  void emit(std::string_view kind, nlohmann::json payload);
  void emit_error(std::string_view code, std::string_view message);
  void emit_notice(std::string_view code, std::string_view message);
  void emit_state();
  void emit_stats();

 private:
  // A result handed to the shell: its task, the history entry its report
  // settles, and until when that report is awaited beside a newer session
  // (the machine awaits only the current one's).
  struct Submitted {
    std::string task;
    std::optional<std::string> history;
    std::optional<Instant> deadline;
  };

  // The handlers, one per command, beside the work they start: the loop's
  // own in worker.cpp, recording in worker_recording.cpp, completion and
  // retries in worker_completion.cpp, engines and configuration in
  // worker_engines.cpp, progressive reports in worker_progressive.cpp.
  void on(Command::HotkeyDown&);
  void on(Command::HotkeyUp&);
  void on(Command::Cancel&);
  void on(Command::SubmitResult& r);
  void on(Command::DecodeDone& d);
  void on(Command::DebugSubmitText& t);
  void on(Command::DebugRecord& r);
  void on(Command::DecodeWav& w);
  void on(Command::RetryFailed&);
  void on(Command::Partial& p);
  void on(Command::RetrySegment& r);
  void on(Command::SegmentDone& d);
  void on(Command::MeterStart&);
  void on(Command::MeterStop&);
  void on(Command::ApplyConfig& c);
  void on(Command::SetEngine& e);
  void on(Command::HotwordsChanged& h);
  void on(Command::NoteForegroundApp& n);
  void on(Command::EngineLoaded& e);
  void on(Command::DebugPanic&);
  void on(Command::Shutdown&);

  void startup();
  void loop();
  void housekeeping(Instant now);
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
  // The streaming detector goes back to its shelf (its state is dropped).
  void end_stream();
  // Segments the streaming detector closed go to dorv-predecode.
  void hand_over_segments();
  void reject(std::string_view code, const std::string& message);
  Result<audio::Capture> open_microphone();
  // While recording: the audio drained or played in, the recording limit,
  // a lost microphone and the recording meter.
  void watch_recording(Instant now);
  void meter_only(Instant now);

  // Completion.
  // The late outcome of a decode the watchdog gave up on.
  void finish_stalled(DecodeOutcome o);
  bool stub_answer(const DecodeOutcome& o) const;
  // Samples of a recognition that did not complete, kept for a retry: in
  // memory, and `to_disk` as pending/last_failed.wav first (a failed write
  // keeps nothing).
  void keep_failed_audio(const std::vector<float>& samples, bool to_disk);
  // A result text into the last-result slot and pending/last_result.txt;
  // true when the file was written. Without `flush` the file is in place at
  // once but not yet on the disk: the caller flushes it (fsutil::sync_file).
  bool keep_last_result(const std::string& text, bool privacy, bool test_mode, bool flush = true);
  void publish_failed_indexes();
  // A press while the shell still inserts the last result: its report is
  // awaited beside the new session, which starts from idle.
  void let_insertion_go();
  // The report of an insertion awaited beside a newer session, and the
  // time-outs of those reports.
  void settle_report(const Command::SubmitResult& r, Submitted& h);
  void time_out_reports(Instant now);
  Submitted* submitted(const std::string& task);

  // Engines and configuration.
  void switch_engine(const std::string& name);
  void config_changed(const std::string& engine);
  // A published record in force: store, hot words, events, engine, service.
  void install_config(const config::Config& cfg, uint64_t version);
  // The configuration directory's lock, tried again while the retry lasts
  // (see Shared::dir_owned), and what this core does once it has it.
  void retry_dir_lock(Instant now);
  void take_over_dir(fsutil::DirLock lock);

  // Progressive decoding: the open part of the recording goes to
  // dorv-predecode when it is due and nothing else waits there.
  void show_open(Instant now);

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
  // The detector hearing the recording as it comes in, and its model file.
  std::optional<vad::Stream> stream_;
  std::filesystem::path stream_model_;
  // Recognises the stream's closed segments (and, to show, the open part)
  // while recording; how many segments it was given.
  std::unique_ptr<Predecoder> predecoder_;
  size_t handed_ = 0;
  // The number of the current recording: dorv-predecode's texts and
  // reports carry it.
  uint64_t recording_no_ = 0;
  // The recording's peak and speech check, worked out as it comes in; none
  // once samples were dropped from its front.
  std::optional<audio::LevelScan> scan_;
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
  std::optional<std::string> decode_task_;  // the task of the running decode
  std::unique_ptr<DecodeThread> decoder_;   // dorv-decode
  uint64_t release_delay_ms_ = 0;
  std::vector<FailedSegment> failed_;
  std::optional<std::vector<float>> kept_failed_;
  // Results handed to the shell for insertion, newest last, each with the
  // history entry its report settles: a report that comes late, or after a
  // press started the next session, still settles its own entry.
  std::deque<Submitted> submitted_;
  // The task whose text pending/last_result.txt holds.
  std::optional<std::string> kept_task_;
  std::optional<std::string> foreground_app_;

  // Progressive decoding's side of the recording (the shown text), reset
  // at every start.
  progressive::State progressive_;

  // Tasks whose decode the watchdog gave up on; their outcome may still come.
  std::vector<std::string> stalled_;

  // While this core waits for its configuration directory: until when,
  // and the next try.
  std::optional<Instant> dir_retry_until_;
  Instant dir_next_try_{};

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
