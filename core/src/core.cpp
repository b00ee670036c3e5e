#include "core.h"

#include <algorithm>
#include <future>
#include <system_error>

#include "asr.h"
#include "audio.h"
#include "dorv.h"
#include "events.h"
#include "models.h"
#include "polish.h"
#include "punct.h"
#include "util.h"
#include "voicelock.h"
#include "worker.h"
#include "worker_shared.h"

namespace dorv::lib {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownWait = 5s;
constexpr const char* kEnrolmentBusy = "正在录入声纹，等这一次完成再试";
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
  fsutil::remove_stale(fsutil::tmp_path_for(dir / "pending" / "last_failed.wav"));
  // Copies of unusable files being set aside.
  for (const char* name :
       {config::kFileName, store::kHistoryFile, store::kStatsFile, hotwords::kFileName, profiles::kFileName})
    fsutil::remove_stale(fsutil::broken_tmp_path_for(dir / name));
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

namespace {

constexpr auto kWarmSilence = std::chrono::milliseconds(500);

Guarded<EngineFactory>& engine_factory() {
  static auto* slot = new Guarded<EngineFactory>();
  return *slot;
}

// What the first dictation would otherwise wait for: the detectors (the one
// that hears recordings and the one recognitions segment with) and the
// punctuation model, when they will be used.
void warm_models(Shared& sh, const config::Config& cfg) {
  if (path_exists(cfg.models.vad))
    for (vad::Spare* shelf : {&sh.stream_segmenter, &sh.spare_segmenter})
      if (auto seg = shelf->take(cfg.models.vad)) shelf->park(cfg.models.vad, std::move(*seg));
  fs::path punct_model = punct::model_path(cfg.dir);
  if (cfg.audio.punct && cfg.engine.active != "qwen3" && path_exists(punct_model)) punct::CACHE.warm(punct_model);
}

void install_engine(Shared& sh, EngineBox& slot, Result<EngineBox> built) {
  if (built) {
    slot = std::move(*built);
    sh.engine_fallback.store(false);
  } else {
    util::log_line(std::string(kFallbackLine) + built.error());
    slot = std::make_unique<asr::StubEngine>();
    sh.engine_fallback.store(true);
  }
}

// The start's dorv-engine run. It holds the engine slot from before the core
// is handed out until everything is warm, so a recognition asked for
// meanwhile (a dictation started during the load) waits for the engine
// instead of meeting the stand-in. `held` is set once the slot is taken.
void load_at_start(const std::shared_ptr<Shared>& sh, const config::Config& cfg, std::optional<EngineFactory> factory,
                   std::promise<void>& held) {
  auto slot = sh->engine.lock();
  held.set_value();
  try {
    warm_models(*sh, cfg);
    if (factory) install_engine(*sh, *slot, (*factory)(cfg));
    // The first recognition of a model engine sets up what later ones reuse
    // (hundreds of milliseconds): done here on silence, not in a dictation.
    if (!sh->shutting_down.load(std::memory_order_acquire)) {
      std::vector<float> silence(static_cast<size_t>(kRate * kWarmSilence.count() / 1000), 0.0f);
      (void)(*slot)->transcribe(silence, kRate);
    }
  } catch (const std::exception& e) {
    // The slot still holds a usable engine: a fault here is not one of it.
    util::log_line(std::string("[dorv] 引擎预热出错：") + e.what());
  }
  sh->engine_loading.store(false);
}

}  // namespace

void set_engine_factory_for_tests(EngineFactory factory) { *engine_factory().lock() = std::move(factory); }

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

  // Only a model takes long to load: the stand-in and a missing model's
  // fallback are settled here, a model loads on dorv-engine.
  std::optional<EngineFactory> factory;
  if (EngineFactory f = *engine_factory().lock())
    factory = std::move(f);
  else if ((cfg.engine.active == "sense" || cfg.engine.active == "qwen3") && cfg.models_ready())
    factory = EngineFactory(asr::make_engine);

  config::Config loader_cfg = cfg;
  auto sh = std::make_shared<Shared>(std::move(cfg), std::move(st), std::move(hw), std::move(pr),
                                     std::make_unique<asr::StubEngine>());
  if (!factory) install_engine(*sh, *sh->engine.lock(), asr::make_engine(loader_cfg));
  sh->engine_loading.store(factory.has_value());
  if (dir_lock) {
    sh->dir_lock = std::move(*dir_lock);
    sh->dir_owned.store(true);
  }

  std::shared_ptr<DorvCore> core(new DorvCore(sh));
  auto held = std::make_shared<std::promise<void>>();
  std::future<void> taken = held->get_future();
  try {
    std::thread t =
        spawn_named("dorv-engine", [sh, loader_cfg, factory, held] { load_at_start(sh, loader_cfg, factory, *held); });
    *core->loader_thread_.lock() = std::move(t);
    taken.wait();
  } catch (const std::system_error& e) {
    // Loaded here then, as the worker does not run yet.
    util::log_line(std::string("[dorv] 起不了引擎加载线程：") + e.what());
    load_at_start(sh, loader_cfg, factory, *held);
  }

  auto worker = std::make_shared<Worker>(sh);
  try {
    std::thread t = spawn_named("dorv-worker", [worker] { worker->run(); });
    *core->worker_thread_.lock() = std::move(t);
  } catch (const std::system_error& e) {
    // The shutdown below finds no worker to join; it joins the loader.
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
  // A model still loading is waited for (it skips the warm-up once the flag
  // is raised), except on the worker, which must return at once: the
  // loading thread holds its own reference to the shared state.
  {
    auto slot = loader_thread_.lock();
    if (slot->has_value()) {
      std::thread t = std::move(**slot);
      slot->reset();
      if (on_worker)
        t.detach();
      else if (t.joinable())
        t.join();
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

void DorvCore::clear_pending_result_files() { (void)fsutil::remove_synced(sh_->dir / "pending" / kLastResultFile); }

std::string DorvCore::devices_json() { return audio::devices_json(config_snapshot().audio.device); }

Status DorvCore::voice_enroll_mic(int32_t secs) {
  std::unique_lock<std::mutex> one(sh_->voice_enrolment, std::try_to_lock);
  if (!one.owns_lock()) return err(kEnrolmentBusy);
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
  std::unique_lock<std::mutex> one(sh_->voice_enrolment, std::try_to_lock);
  if (!one.owns_lock()) return err(kEnrolmentBusy);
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
