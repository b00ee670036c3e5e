#include "core.h"

#include <algorithm>
#include <system_error>

#include "asr.h"
#include "audio.h"
#include "core_internal.h"
#include "dorv.h"
#include "events.h"
#include "models.h"
#include "polish.h"
#include "util.h"
#include "voicelock.h"
#include "worker.h"

namespace dorv::lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownWait = 5s;
constexpr auto kShutdownPoll = 20ms;

}  // namespace

// A write killed between its write and its rename leaves its temporary
// behind (config.toml.tmp may hold the API key). Ours are removed, only as
// regular files of these names, before this core writes any.
void remove_stale_temporaries(const fs::path& dir) {
  fsutil::remove_stale(dir / config::kTmpName);
  for (const char* name :
       {store::kHistoryFile, store::kStatsFile, hotwords::kFileName, profiles::kFileName, voicelock::kPrintFile})
    fsutil::remove_stale(fsutil::tmp_path_for(dir / name));
  fsutil::remove_stale(fsutil::tmp_path_for(dir / "pending" / kLastResultFile));
}

std::string foreign_dir_message(const fs::path& dir) {
  return "另一个 Dorv 正在使用配置目录 " + util::lossy_utf8(dir.native()) + "：这里的改动没有保存，以免覆盖它的设置";
}

// --- shared state -------------------------------------------------------------------

Shared::Shared(config::Config cfg, store::Store st, hotwords::Hotwords hw, profiles::Profiles pr, EngineBox e)
    : dir(cfg.dir),
      config(std::move(cfg)),
      store(std::move(st)),
      hotwords(std::move(hw)),
      profiles(std::move(pr)),
      engine(std::move(e)) {}

bool Shared::send(Command cmd) {
  if (shutting_down.load(std::memory_order_acquire)) return false;
  return channel.send(std::move(cmd));
}

config::Config Shared::config_snapshot() { return *config.lock(); }

void Shared::deliver(const std::string& envelope) {
  CallbackSlot slot = *callback.lock();
  if (slot.cb) slot.cb(envelope.c_str(), slot.user);
}

// --- the core object ------------------------------------------------------------------

Result<std::shared_ptr<DorvCore>> DorvCore::start(const std::optional<fs::path>& dir) {
  // A load warning is the shell's to show (load_warning), not printed here.
  config::Config cfg = config::Config::load(dir);
  std::optional<fsutil::DirLock> dir_lock = fsutil::DirLock::take(cfg.dir);
  // Only the core that holds the directory: another one's temporaries may
  // be between their write and their rename.
  if (dir_lock) remove_stale_temporaries(cfg.dir);
  store::Store st = store::Store::load(cfg);
  // Until the worker gets the lock (see Shared::dir_owned).
  if (!dir_lock) st.set_read_only(true);
  hotwords::Hotwords hw = hotwords::Hotwords::load(cfg.dir);
  profiles::Profiles pr = profiles::Profiles::load(cfg.dir);

  EngineBox engine;
  bool fallback = false;
  if (auto built = asr::make_engine(cfg)) {
    engine = std::move(*built);
  } else {
    util::log_line(std::string(kFallbackLine) + built.error());
    engine = std::make_unique<asr::StubEngine>();
    fallback = true;
  }

  auto sh = std::make_shared<Shared>(std::move(cfg), std::move(st), std::move(hw), std::move(pr), std::move(engine));
  sh->engine_fallback.store(fallback);
  if (dir_lock) {
    sh->dir_lock = std::move(*dir_lock);
    sh->dir_owned.store(true);
  }

  auto worker = std::make_shared<Worker>(sh);
  std::shared_ptr<DorvCore> core(new DorvCore(sh));
  try {
    std::thread t = spawn_named("dorv-worker", [worker] { worker->run(); });
    *core->worker_thread_.lock() = std::move(t);
  } catch (const std::system_error& e) {
    // Nothing runs yet: the shutdown below finds no thread to join.
    return err(std::string("启动 worker 线程失败：") + e.what());
  }
  return core;
}

DorvCore::~DorvCore() {
  try {
    shutdown();
  } catch (...) {
    // A poisoned lock here has nothing left to protect.
  }
}

void DorvCore::shutdown() {
  if (shut_down_.exchange(true)) return;
  sh_->shutting_down.store(true, std::memory_order_release);
  (void)sh_->channel.send(Command::Shutdown{});
  bool on_worker = false;
  {
    auto slot = worker_thread_.lock();
    if (slot->has_value()) {
      std::thread t = std::move(**slot);
      slot->reset();
      if (t.get_id() == std::this_thread::get_id()) {
        // Freed from the event callback on the worker itself: it cannot be
        // joined from here. It sees the flag when the callback returns and
        // ends by itself; it holds its own reference to the shared state.
        on_worker = true;
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
  // A segment retry still transcribing: give it a bounded while. Only the
  // worker lowers the flag, so on the worker there is nothing to wait for.
  auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  while (!on_worker && sh_->busy.load()) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kShutdownPoll);
  }
  sh_->callback.lock()->cb = nullptr;
}

int32_t DorvCore::set_cb(EventCallback cb, void* user) {
  if (shutting_down()) return DORV_ERR_SHUTDOWN;
  auto slot = sh_->callback.lock();
  slot->cb = cb;
  slot->user = user;
  return DORV_OK;
}

void DorvCore::clear_cb() { sh_->callback.lock()->cb = nullptr; }

void DorvCore::emit_event(std::string_view kind, std::string_view payload_json) {
  CallbackSlot slot = *sh_->callback.lock();
  if (!slot.cb) return;
  json payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = json::object();
  std::string text = events::envelope(kind, 0, 0, 0, std::move(payload));
  slot.cb(text.c_str(), slot.user);
}

int32_t DorvCore::apply_config_now(const config::Config& cfg) {
  uint64_t v = sh_->config_issuer.fetch_add(1) + 1;
  {
    auto l = sh_->config.lock();
    *l = cfg;
    sh_->config_latest.store(v);
  }
  if (shutting_down()) return DORV_ERR_SHUTDOWN;
  return sh_->channel.send(Command::ApplyConfig{std::make_unique<config::Config>(cfg), v}) ? DORV_OK
                                                                                           : DORV_ERR_SHUTDOWN;
}

int32_t DorvCore::change_config(const std::function<Status(config::Config&)>& edit, std::string& message) {
  std::lock_guard<std::mutex> serial(sh_->config_change);
  if (!owns_dir()) {
    message = foreign_dir_message(sh_->dir);
    return DORV_ERR_UNAVAILABLE;
  }
  config::Config cfg = config_snapshot();
  Status s = edit(cfg);
  // Published only when its file will read back: the worker saves it later.
  if (s) s = cfg.fits_file();
  if (!s) {
    message = s.error();
    return DORV_ERR_FAILED;
  }
  return apply_config_now(cfg);
}

int32_t DorvCore::set_engine(std::string_view name) {
  if (name != "sense" && name != "qwen3" && name != "stub") return DORV_ERR_INVALID;
  std::lock_guard<std::mutex> serial(sh_->config_change);
  if (!owns_dir()) return DORV_ERR_UNAVAILABLE;
  config::Config cfg = config_snapshot();
  cfg.engine.active = std::string(name);
  if (name == "sense" && !cfg.models_ready()) return DORV_ERR_UNAVAILABLE;
  if (name == "qwen3" && !path_exists(cfg.models.qwen3 / "encoder.int8.onnx")) return DORV_ERR_UNAVAILABLE;
  if (shutting_down()) return DORV_ERR_SHUTDOWN;
  // Published before the worker switches, so that a change made right after
  // starts from the new engine instead of undoing it.
  *sh_->config.lock() = cfg;
  return send(Command::SetEngine{std::string(name)}) ? DORV_OK : DORV_ERR_SHUTDOWN;
}

std::string DorvCore::hotwords_json() { return sh_->hotwords.lock()->to_json(); }

Status DorvCore::set_hotwords_json(std::string_view text) {
  auto table = hotwords::Hotwords::from_json(text, sh_->dir / hotwords::kFileName);
  if (!table) return err(table.error());
  uint64_t count = table->rules.size();
  {
    std::lock_guard<std::mutex> file(sh_->hotwords_file);
    if (Status s = table->save(); !s) return s;
    *sh_->hotwords.lock() = std::move(*table);
  }
  (void)sh_->send(Command::HotwordsChanged{count});
  return {};
}

std::string DorvCore::profiles_json() { return sh_->profiles.lock()->to_json(); }

Status DorvCore::set_profiles_json(std::string_view text) {
  auto parsed = profiles::Profiles::from_json(text);
  if (!parsed) return err(parsed.error());
  return sh_->profiles.lock()->replace(parsed->rows, parsed->active);
}

Status DorvCore::set_active_profile(std::string_view name) { return sh_->profiles.lock()->set_active(name); }

std::string DorvCore::store_json_history(int32_t limit) {
  return sh_->store.lock()->history_json(static_cast<uint64_t>(std::max(limit, 0)));
}

std::string DorvCore::store_json_stats() { return sh_->store.lock()->stats_json(); }

int32_t DorvCore::store_delete(std::string_view id) {
  std::string stats;
  {
    auto st = sh_->store.lock();
    if (!st->remove(id)) return DORV_ERR_INVALID;
    stats = st->stats_json();
  }
  emit_event("history_changed", stats);
  return DORV_OK;
}

int32_t DorvCore::store_clear() {
  std::string stats;
  {
    auto st = sh_->store.lock();
    st->clear();
    stats = st->stats_json();
  }
  emit_event("history_changed", stats);
  return DORV_OK;
}

std::optional<std::string> DorvCore::last_result() { return *sh_->last_result.lock(); }

void DorvCore::clear_pending_result_files() { remove_quietly(sh_->dir / "pending" / kLastResultFile); }

std::string DorvCore::devices_json() { return audio::devices_json(config_snapshot().audio.device); }

Status DorvCore::voice_enroll_mic(int32_t secs) {
  config::Config cfg = config_snapshot();
  fs::path model = voicelock::model_path(sh_->dir);
  std::error_code ec;
  if (!fs::exists(model, ec)) return err("声纹模型还没下载：" + util::lossy_utf8(model.native()));
  secs = std::clamp(secs, 3, 20);
  // The default input, undenoised: the print is of the voice as it is.
  auto rec = audio::record_for(std::chrono::seconds(secs));
  if (!rec) return err(rec.error());
  constexpr size_t kMaxSamples = 20 * kRate;
  if (rec->size() > kMaxSamples) rec->erase(rec->begin(), rec->end() - static_cast<ptrdiff_t>(kMaxSamples));
  if (rec->size() < kRate) return err("没录到声音：检查麦克风权限和设备");
  return store_print(voicelock::embed(model, *rec));
}

Status DorvCore::voice_enroll_wav(const fs::path& path) {
  auto samples = audio::read_wav16(path);
  if (!samples) return err(samples.error());
  if (samples->size() < kRate) return err("样本太短了：至少说 1 秒（建议 8–10 秒）");
  fs::path model = voicelock::model_path(sh_->dir);
  if (!path_exists(model)) return err("声纹模型还没下载：" + util::lossy_utf8(model.native()));
  return store_print(voicelock::embed(model, *samples));
}

Status DorvCore::store_print(std::optional<std::vector<float>> vec) {
  if (!vec) return err("这段音频算不出声纹（可能太安静或全是噪声）");
  voicelock::VoicePrint print;
  print.model = std::string(voicelock::kModelFile);
  print.dim = vec->size();
  print.created = util::local_time(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
  print.vec = std::move(*vec);
  if (Status s = voicelock::save(sh_->dir, print); !s) return s;
  sh_->voice_gate.lock()->reset();
  return {};
}

Status DorvCore::voice_clear() {
  if (Status s = voicelock::clear(sh_->dir); !s) return s;
  sh_->voice_gate.lock()->reset();
  return {};
}

std::string DorvCore::voice_state_json() {
  config::Config cfg = config_snapshot();
  auto print = voicelock::load(sh_->dir);
  fs::path model = voicelock::model_path(sh_->dir);
  json j{{"created", print ? print->created : std::string()},
         {"dim", print ? print->dim : 0},
         {"enabled", cfg.audio.voice_lock},
         {"enrolled", print.has_value()},
         {"model_path", util::lossy_utf8(model.native())},
         {"model_ready", path_exists(model)},
         {"threshold", static_cast<double>(cfg.audio.voice_lock_threshold)}};
  return j.dump();
}

std::vector<uint64_t> DorvCore::failed_indexes() {
  auto l = sh_->failed_indexes.try_lock_or_empty();
  if (!l) return {};
  return **l;
}

Status DorvCore::decode_wav(const fs::path& path) {
  auto samples = audio::read_wav16(path);
  if (!samples) return err(samples.error());
  // The stop pads the samples in place: make room here, off the worker.
  samples->reserve(samples->size() + kTailPadding);
  if (!sh_->send(Command::DecodeWav{std::move(*samples)})) return err("Dorv 正在退出");
  return {};
}

Status DorvCore::retry_segment(uint64_t index) {
  std::vector<uint64_t> failed = failed_indexes();
  if (std::find(failed.begin(), failed.end(), index) == failed.end())
    return err("第 " + std::to_string(index) + " 段没有可重试的音频");
  if (!sh_->send(Command::RetrySegment{index})) return err("Dorv 正在退出，没法重试");
  return {};
}

std::string DorvCore::models_list_json() { return models::list_json(config_snapshot()); }

int32_t DorvCore::models_pull(std::string_view id) {
  // The download thread keeps the shared block, not this object: freeing the
  // core must still run the shutdown, whose flag cancels the transfer.
  std::shared_ptr<Shared> sh = sh_;
  models::PullHandles handles{std::shared_ptr<models::Slot>(sh, &sh->model_download),
                              std::shared_ptr<const std::atomic<bool>>(sh, &sh->shutting_down),
                              [sh](std::string_view kind, const nlohmann::json& payload) {
                                if (!sh->callback.lock()->cb) return;
                                sh->deliver(events::envelope(kind, 0, 0, 0, payload));
                              }};
  return models::pull(id, config_snapshot(), std::move(handles));
}

Result<std::string> DorvCore::polish_test() {
  config::Config cfg = config_snapshot();
  profiles::Row active = sh_->profiles.lock()->active_row();
  return polish::sample_test(cfg, active);
}

Result<std::string> DorvCore::run_command(std::string_view instruction, std::string_view text) {
  config::Config cfg = config_snapshot();
  return polish::run_command(cfg.polish.endpoint, cfg.polish.model, cfg.polish.api_key,
                             std::max<uint64_t>(cfg.polish.timeout_ms, 15000), instruction, text);
}

}  // namespace dorv::lib
