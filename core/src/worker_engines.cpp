// The worker's side of the configuration: applying a new record, switching
// engines on dorv-engine, and the local-network service that follows its
// settings.
#include "worker.h"

#include <system_error>

#include "core_internal.h"
#include "hotwords.h"
#include "store.h"
#include "util.h"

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
  {
    auto l = sh_->config.lock();
    *l = cfg;
    sh_->config_latest.store(c.version);
  }
  {
    auto st = sh_->store.lock();
    if (st->enabled() != cfg.history.enabled) {
      *st = store::Store::load(cfg);
      if (sh_->second_core) st->set_read_only();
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
