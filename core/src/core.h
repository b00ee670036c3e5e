// The core object behind the C handle: DorvCore starts the worker on a
// shared state block (shared.h) and answers the exports that need no worker
// turn on the calling thread; everything else it queues as a Command.
//
// The road of one dictation through the core's files: the worker's loop and
// housekeeping (worker.cpp) receive the hot key; the recording starts and
// stops in worker_recording.cpp, whose stop starts the dorv-decode thread
// (decode.cpp); its outcome is completed in worker_completion.cpp.
// Progressive decoding is scheduled in worker_progressive.cpp, engines and
// the local-network service follow the configuration in
// worker_engines.cpp, and diagnose.cpp writes the state report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base.h"
#include "commands.h"
#include "config.h"
#include "shared.h"

namespace dorv::lib {

// What the stub engine's fallback start prints before its error.
inline constexpr std::string_view kFallbackLine = "[dorv] 引擎不可用，回退 stub：";

// Builds the recogniser a core starts with from its configuration.
using EngineFactory = std::function<Result<EngineBox>(const config::Config&)>;
// Tests only: cores started afterwards build their recogniser with
// `factory` on dorv-engine (empty: the configuration's, as normally).
void set_engine_factory_for_tests(EngineFactory factory);

class DorvCore {
 public:
  // Loads everything for `dir` (none: DORV_CONFIG_DIR or ~/.dorv) and starts
  // the worker. A recognition model loads (and is warmed) on dorv-engine
  // after the return; recognitions asked for meanwhile wait for it. The only
  // error is a worker thread that cannot start.
  static Result<std::shared_ptr<DorvCore>> start(const std::optional<std::filesystem::path>& dir);
  // shutdown(). Never throws.
  ~DorvCore();
  DorvCore(const DorvCore&) = delete;
  DorvCore& operator=(const DorvCore&) = delete;

  // The shutdown sequence: flag, Shutdown command, join (the worker, then
  // a model still loading at start), at most 5 s for a running segment
  // retry, callback emptied. Runs once; later calls return
  // at once. dorv_core_free calls it while calls in flight may still hold
  // the object.
  void shutdown();

  // DORV_ERR_SHUTDOWN while shutting down, else DORV_OK.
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
  // worker: DORV_OK, or DORV_ERR_SHUTDOWN when shutting down or the worker
  // has ended.
  int32_t apply_config_now(const config::Config& cfg);
  // One change of the configuration, serialised with the others: `edit`
  // works on a copy of the current record and the result is published with
  // apply_config_now. DORV_OK; DORV_ERR_FAILED with the edit's message in
  // `message`; DORV_ERR_SHUTDOWN when shutting down.
  int32_t change_config(const std::function<Status(config::Config&)>& edit, std::string& message);
  // dorv_set_engine: publishes the engine at once (a change that follows
  // sees it) and queues the switch. DORV_OK; DORV_ERR_INVALID for another
  // name than sense, qwen3 or stub; DORV_ERR_UNAVAILABLE when its model is
  // not installed; DORV_ERR_SHUTDOWN when shutting down.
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
  int32_t store_delete(std::string_view id);  // DORV_OK removed, DORV_ERR_INVALID unknown id
  int32_t store_clear();

  // Input devices and the voice print.
  // The device list JSON with the configured device as `selected`.
  std::string devices_json();
  // Records the default input for `secs` (clamped to 3..20) on the calling
  // thread and stores the speaker embedding as the voice print. One
  // enrolment at a time: while one runs, another is refused at once.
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
  // (models::pull's codes: DORV_OK started, DORV_ERR_FAILED unknown id,
  // DORV_ERR_INSTALLED installed, DORV_ERR_UNAVAILABLE a download runs).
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
  Guarded<std::optional<std::thread>> loader_thread_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace dorv::lib
