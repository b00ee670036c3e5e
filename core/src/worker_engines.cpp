// The worker's side of the configuration: applying a new record, taking
// over the configuration directory once its lock comes free, switching
// engines on dorv-engine, and the local-network service that follows its
// settings.
#include "worker.h"

#include <system_error>

#include "fsutil.h"
#include "hotwords.h"
#include "profiles.h"
#include "store.h"
#include "util.h"
#include "worker_shared.h"

namespace dorv::lib {

using nlohmann::json;

// --- configuration --------------------------------------------------------------------------------

void Worker::config_changed(const std::string& engine) {
  // The shell never sees the API key or the LAN token.
  emit("config_changed", json{{"engine", engine}, {"toml", config().to_toml_for_shell()}});
}

void Worker::on(Command::ApplyConfig& c) {
  if (c.version < sh_->config_latest.load()) return;  // a newer one is on its way
  const config::Config& cfg = *c.config;
  if (Status s = cfg.save(); !s) {
    emit_error("config_save_failed", "保存配置失败：" + s.error());
    return;
  }
  install_config(cfg, c.version);
}

void Worker::install_config(const config::Config& cfg, uint64_t version) {
  {
    auto l = sh_->config.lock();
    *l = cfg;
    sh_->config_latest.store(version);
  }
  {
    auto st = sh_->store.lock();
    if (st->enabled() != cfg.history.enabled) {
      *st = store::Store::load(cfg);
      st->set_read_only(!sh_->dir_owned.load());
    }
  }
  {
    // Read and installed as one step: a table saved meanwhile by
    // dorv_set_hotwords is never replaced by the older file.
    std::lock_guard<std::mutex> file(sh_->hotwords_file);
    hotwords::Hotwords table = hotwords::Hotwords::load(cfg.dir);
    *sh_->hotwords.lock() = std::move(table);
  }
  config_changed(cfg.engine.active);
  if (cfg.engine.active != engine_in_force_) {
    engine_in_force_ = cfg.engine.active;
    switch_engine(cfg.engine.active);
  }
  restart_lan_if_changed();
}

void Worker::on(Command::HotwordsChanged& h) { emit("hotwords_changed", json{{"count", h.count}}); }

// --- the configuration directory --------------------------------------------------------------

void Worker::retry_dir_lock(Instant now) {
  if (!dir_retry_until_ || now < dir_next_try_) return;
  dir_next_try_ = now + kDirRetryEvery;
  if (auto lock = fsutil::DirLock::take(sh_->dir)) {
    dir_retry_until_.reset();
    take_over_dir(std::move(*lock));
    return;
  }
  if (now < *dir_retry_until_) return;
  dir_retry_until_.reset();
  util::log_line("[dorv] 另一个 Dorv 正在使用配置目录 " + util::lossy_utf8(sh_->dir.native()) +
                 "：这次不写历史和统计，也不保存设置、热词和 profile，以免覆盖它的记录");
}

// Until now this core saved nothing: its settings, hot words and profiles
// are what it read at its start, and the core that held the directory may
// have saved after that, so all three are read again. Its history and
// statistics are read again too, unless dictations changed them here in
// the meantime: then this core's are written (the other core, on its way
// out, rarely wrote after this one started).
void Worker::take_over_dir(fsutil::DirLock lock) {
  sh_->dir_lock = std::move(lock);
  remove_stale_temporaries(sh_->dir);
  std::optional<std::pair<config::Config, uint64_t>> reread;
  {
    std::lock_guard<std::mutex> serial(sh_->config_change);
    sh_->dir_owned.store(true);
    config::Config disk = config::Config::load(sh_->dir);
    config::Config now = config();
    config::Config compared = disk;
    compared.load_warning = now.load_warning;
    if (compared != now) {
      uint64_t v = sh_->config_issuer.fetch_add(1) + 1;
      *sh_->config.lock() = disk;
      sh_->config_latest.store(v);
      reread.emplace(std::move(disk), v);
    }
  }
  // Installed outside the change lock: the events may reach a callback
  // that changes the configuration.
  if (reread) install_config(reread->first, reread->second);
  std::optional<uint64_t> rules;
  {
    std::lock_guard<std::mutex> file(sh_->hotwords_file);
    hotwords::Hotwords table = hotwords::Hotwords::load(sh_->dir);
    auto installed = sh_->hotwords.lock();
    if (table != *installed) {
      rules = table.rules.size();
      *installed = std::move(table);
    }
  }
  if (rules) emit("hotwords_changed", json{{"count", *rules}});
  *sh_->profiles.lock() = profiles::Profiles::load(sh_->dir);
  std::optional<json> stats;
  config::Config cfg = config();
  {
    auto st = sh_->store.lock();
    if (st->unsaved()) {
      st->set_read_only(false);
      st->flush();
    } else {
      store::Store fresh = store::Store::load(cfg);
      if (fresh.history() != st->history() || fresh.stats() != st->stats()) stats = fresh.stats_value();
      *st = std::move(fresh);
    }
  }
  if (stats) emit("history_changed", std::move(*stats));
}

// --- engines --------------------------------------------------------------------------------------

void Worker::on(Command::SetEngine& e) {
  const std::string& name = e.name;
  config::Config cfg = config();
  if (name == "sense") {
    config::Config probe = cfg;
    probe.engine.active = "sense";
    if (!probe.models_ready()) return emit_error("model_missing", "SenseVoice 模型未安装：设置页可下载");
  } else if (name == "qwen3") {
    if (!path_exists(cfg.models.qwen3 / "encoder.int8.onnx"))
      return emit_error("model_missing", "Qwen3 模型未安装：设置页可下载");
  } else if (name != "stub") {
    return emit_error("bad_engine", "未知引擎：" + name);
  }
  cfg.engine.active = name;
  if (Status s = cfg.save(); !s) return emit_error("config_save_failed", "保存配置失败：" + s.error());
  *sh_->config.lock() = cfg;
  engine_in_force_ = name;
  config_changed(name);
  switch_engine(name);
}

void Worker::switch_engine(const std::string& name) {
  auto sh = sh_;
  auto snapshot = std::make_shared<config::Config>(config());
  try {
    spawn_named("dorv-engine", [sh, snapshot, name] {
      auto built = asr::make_engine(*snapshot);
      if (built) util::log_line("[dorv] 引擎已切换：" + std::string((*built)->name()));
      (void)sh->channel.send(Command::EngineLoaded{name, std::move(built)});
    }).detach();
  } catch (const std::system_error&) {
    // Not reported: the old engine keeps serving.
  }
}

void Worker::on(Command::EngineLoaded& e) {
  if (!e.engine) return emit_error("engine_switch_failed", "切换引擎失败：" + e.engine.error());
  EngineBox old;
  {
    auto slot = sh_->engine.lock();
    old = std::exchange(*slot, std::move(*e.engine));
  }
  old.reset();  // a model engine's teardown happens outside the slot lock
  sh_->engine_fallback.store(false);
  emit_error("engine_ready", "已切换到 " + e.name + "，下次录音生效");
}

// --- the local-network service --------------------------------------------------------------------

void Worker::start_lan() {
  config::Config cfg = config();
  lan_applied_ = LanApplied{cfg.lan.token, cfg.lan.port, cfg.lan.enabled, cfg.lan.allow_lan};
  if (!cfg.lan.enabled) return;
  if (cfg.lan.allow_lan && util::is_blank(cfg.lan.token)) {
    // Listening on every address always takes a token.
    const std::string message =
        "局域网接口开了「允许其它设备访问」，但没设 token：为了安全没有启动。请在设置 → 音频里设一个 "
        "token（或关掉「允许局域网」只给本机用）。";
    util::log_line("[dorv][lan] 拒绝启动：" + message);
    return emit_error("lan_no_token", message);
  }
  if (!lan_) lan_ = std::make_unique<lan::Service>(std::shared_ptr<lan::EngineSlot>(sh_, &sh_->engine));
  auto port = lan_->spawn(cfg.models.vad, cfg.lan.token, cfg.lan.port, cfg.lan.allow_lan);
  if (!port) return emit_error("lan_failed", "局域网听写接口起不来：" + port.error());
  std::string address = std::string(cfg.lan.allow_lan ? "0.0.0.0" : "127.0.0.1") + ":" + std::to_string(*port);
  util::log_line("[dorv][lan] 监听 http://" + address + "/transcribe");
  emit_notice("lan_listening", "局域网听写接口已开：http://" + address + "（POST /transcribe，不上屏、不写历史）");
}

void Worker::restart_lan_if_changed() {
  config::Config cfg = config();
  LanApplied wanted{cfg.lan.token, cfg.lan.port, cfg.lan.enabled, cfg.lan.allow_lan};
  if (lan_applied_ == wanted) return;
  // The old accept loop is joined, its port closed, before the new one
  // binds; requests already being handled finish normally.
  if (lan_) lan_->stop();
  start_lan();
}

}  // namespace dorv::lib
