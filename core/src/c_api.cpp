// The exported C interface (dorv.h). Every export is a fault barrier:
// nothing thrown inside the core unwinds into the caller. Status exports turn
// a fault into DORV_ERR_INVALID; the getters end the process instead (their callers could not tell a
// fault from "no value").
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core.h"
#include "dorv.h"
#include "lan.h"
#include "polish.h"
#include "util.h"

using dorv::lib::Command;
using dorv::lib::DorvCore;

// The heap cell behind the C handle: one reference to the core.
struct dorv_core {
  std::shared_ptr<DorvCore> core;
};

namespace {

// A copy for the caller, or null when the text holds a NUL byte.
char* to_c(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return nullptr;
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void set_err(char** err_out, std::string_view message) {
  if (err_out) *err_out = to_c(message);
}

// The text of a required argument: none when null or not UTF-8.
std::optional<std::string> text_arg(const char* s) {
  if (!s) return std::nullopt;
  std::string_view v(s);
  if (!dorv::util::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A status export's body behind the fault barrier.
template <class F>
int32_t guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return DORV_ERR_INVALID;
  }
}

// A getter's body: a fault ends the process.
template <class F>
char* getter(dorv_core* h, F&& f) noexcept {
  if (!h) return nullptr;
  try {
    return f(*h->core);
  } catch (const std::exception& e) {
    dorv::util::log_line(std::string("[dorv] 接口内部错误：") + e.what());
  } catch (...) {
    dorv::util::log_line("[dorv] 接口内部错误");
  }
  std::abort();
}

// The result of a configuration change: its message with DORV_ERR_FAILED, a
// fixed one with DORV_ERR_SHUTDOWN.
int32_t changed(int32_t rc, const std::string& message, char** err_out) {
  if (rc == DORV_ERR_FAILED) set_err(err_out, message);
  if (rc == DORV_ERR_SHUTDOWN) set_err(err_out, "核心已关机");
  return rc;
}

// The common steps of a session command.
int32_t queue(dorv_core* h, Command cmd) {
  if (!h) return DORV_ERR_INVALID;
  if (h->core->shutting_down()) return DORV_ERR_SHUTDOWN;
  return h->core->send(std::move(cmd)) ? DORV_OK : DORV_ERR_SHUTDOWN;
}

}  // namespace

extern "C" {

// --- lifecycle ------------------------------------------------------------------

DORV_API int32_t dorv_abi_version(void) { return (DORV_ABI_MAJOR << 16) | DORV_ABI_MINOR; }

DORV_API dorv_core* dorv_core_new(const char* config_dir) {
  try {
    std::optional<std::filesystem::path> dir;
    if (auto d = text_arg(config_dir)) dir = std::filesystem::path(*d);
    auto core = DorvCore::start(dir);
    if (!core) {
      dorv::util::log_line("[dorv] " + core.error());
      return nullptr;
    }
    return new dorv_core{std::move(*core)};
  } catch (...) {
    return nullptr;
  }
}

DORV_API void dorv_core_free(dorv_core* h) {
  if (!h) return;
  try {
    delete h;
  } catch (...) {
  }
}

DORV_API int32_t dorv_set_event_cb(dorv_core* h, dorv_event_cb cb, void* user) {
  return guarded([&]() -> int32_t {
    if (!h || !cb) return DORV_ERR_INVALID;
    return h->core->set_cb(cb, user);
  });
}

DORV_API int32_t dorv_clear_event_cb(dorv_core* h) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    h->core->clear_cb();
    return DORV_OK;
  });
}

DORV_API void dorv_string_free(char* s) { std::free(s); }

// --- session commands -------------------------------------------------------------

DORV_API int32_t dorv_hotkey_down(dorv_core* h) {
  return guarded([&] { return queue(h, Command::HotkeyDown{}); });
}

DORV_API int32_t dorv_hotkey_up(dorv_core* h) {
  return guarded([&] { return queue(h, Command::HotkeyUp{}); });
}

DORV_API int32_t dorv_cancel(dorv_core* h) {
  return guarded([&] { return queue(h, Command::Cancel{}); });
}

DORV_API int32_t dorv_submit_result(dorv_core* h, const char* task_id, const char* status, const char* detail) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto task = text_arg(task_id);
    auto st = text_arg(status);
    if (!task || !st) return DORV_ERR_INVALID;
    return queue(h, Command::SubmitResult{std::move(*task), std::move(*st), text_arg(detail).value_or("")});
  });
}

DORV_API int32_t dorv_note_foreground_app(dorv_core* h, const char* app) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto name = text_arg(app);
    if (!name) return DORV_ERR_INVALID;
    return queue(h, Command::NoteForegroundApp{std::move(*name)});
  });
}

DORV_API int32_t dorv_retry_failed(dorv_core* h) {
  return guarded([&] { return queue(h, Command::RetryFailed{}); });
}

DORV_API int32_t dorv_meter_start(dorv_core* h) {
  return guarded([&] { return queue(h, Command::MeterStart{}); });
}

DORV_API int32_t dorv_meter_stop(dorv_core* h) {
  return guarded([&] { return queue(h, Command::MeterStop{}); });
}

DORV_API int32_t dorv_debug_record(dorv_core* h, int32_t secs) {
  return guarded([&] { return queue(h, Command::DebugRecord{static_cast<float>(secs)}); });
}

DORV_API int32_t dorv_debug_submit_text(dorv_core* h, const char* text) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto t = text_arg(text);
    if (!t) return DORV_ERR_INVALID;
    (void)queue(h, Command::DebugSubmitText{std::move(*t)});  // a refused text is dropped
    return DORV_OK;
  });
}

DORV_API int32_t dorv_debug_panic(dorv_core* h) {
  return guarded([&] { return queue(h, Command::DebugPanic{}); });
}

DORV_API int32_t dorv_set_test_mode(dorv_core* h, int32_t on) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    h->core->set_test_mode(on != 0);
    return DORV_OK;
  });
}

// --- getters ----------------------------------------------------------------------------

DORV_API char* dorv_get_config_json(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.config_snapshot().to_json()); });
}

DORV_API char* dorv_get_config_toml(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.config_snapshot().to_toml_for_shell()); });
}

DORV_API char* dorv_get_hotwords(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.hotwords_json()); });
}

DORV_API char* dorv_get_profiles(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.profiles_json()); });
}

DORV_API char* dorv_list_devices(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.devices_json()); });
}

DORV_API char* dorv_get_stats(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.store_json_stats()); });
}

DORV_API char* dorv_get_history(dorv_core* h, int32_t limit) {
  return getter(h, [limit](DorvCore& c) { return to_c(c.store_json_history(limit)); });
}

DORV_API char* dorv_get_last_result(dorv_core* h) {
  return getter(h, [](DorvCore& c) -> char* {
    auto text = c.last_result();
    return text ? to_c(*text) : nullptr;
  });
}

DORV_API char* dorv_failed_segments(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(nlohmann::json(c.failed_indexes()).dump()); });
}

// The request log of the local-network service; it belongs to the process,
// so the handle is only checked for null.
DORV_API char* dorv_lan_log(dorv_core* h) {
  return getter(h, [](DorvCore&) { return to_c(dorv::lan::recent_json()); });
}

DORV_API char* dorv_diagnose(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.diagnose()); });
}

DORV_API char* dorv_models_list(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.models_list_json()); });
}

// --- configuration and data ------------------------------------------------------------------

DORV_API int32_t dorv_set_config_json(dorv_core* h, const char* patch, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(patch);
    if (!text) return set_err(err_out, "配置内容为空"), DORV_ERR_INVALID;
    std::string message;
    int32_t rc = h->core->change_config([&](dorv::config::Config& cfg) { return cfg.merge_json(*text); }, message);
    return changed(rc, message, err_out);
  });
}

DORV_API int32_t dorv_set_config_toml(dorv_core* h, const char* toml, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(toml);
    if (!text) return set_err(err_out, "配置文本为空"), DORV_ERR_INVALID;
    std::string message;
    auto replace = [&](dorv::config::Config& cfg) -> dorv::Status {
      auto merged = cfg.validate_toml(*text);
      if (!merged) return dorv::err(merged.error());
      cfg = std::move(*merged);
      return {};
    };
    return changed(h->core->change_config(replace, message), message, err_out);
  });
}

DORV_API int32_t dorv_set_engine(dorv_core* h, const char* name) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto n = text_arg(name);
    if (!n) return DORV_ERR_INVALID;
    return h->core->set_engine(*n);
  });
}

DORV_API int32_t dorv_set_hotwords(dorv_core* h, const char* json, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(json);
    if (!text) return set_err(err_out, "热词表为空"), DORV_ERR_INVALID;
    if (dorv::Status s = h->core->set_hotwords_json(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_set_profiles(dorv_core* h, const char* json, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(json);
    if (!text) return set_err(err_out, "profile 列表为空"), DORV_ERR_INVALID;
    if (dorv::Status s = h->core->set_profiles_json(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_set_active_profile(dorv_core* h, const char* name, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(name);
    if (!text) return set_err(err_out, "profile 名为空"), DORV_ERR_INVALID;
    if (dorv::Status s = h->core->set_active_profile(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_delete_history(dorv_core* h, const char* id) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(id);
    if (!text) return DORV_ERR_INVALID;
    return h->core->store_delete(*text);
  });
}

DORV_API int32_t dorv_clear_history(dorv_core* h) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    return h->core->store_clear();
  });
}

DORV_API int32_t dorv_drop_last_result(dorv_core* h) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    h->core->clear_pending_result_files();
    return DORV_OK;
  });
}

DORV_API int32_t dorv_decode_wav(dorv_core* h, const char* path, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(path);
    if (!text) return DORV_ERR_INVALID;
    if (dorv::Status s = h->core->decode_wav(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_voice_enroll_mic(dorv_core* h, int32_t secs, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    if (dorv::Status s = h->core->voice_enroll_mic(secs < 1 ? 8 : secs); !s)
      return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_voice_enroll_wav(dorv_core* h, const char* path, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(path);
    if (!text) return set_err(err_out, "WAV 路径为空"), DORV_ERR_INVALID;
    if (dorv::Status s = h->core->voice_enroll_wav(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_voice_clear(dorv_core* h, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    if (dorv::Status s = h->core->voice_clear(); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API char* dorv_voice_state(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.voice_state_json()); });
}

DORV_API int32_t dorv_retry_segment(dorv_core* h, int32_t index, char** err_out) {
  return guarded([&]() -> int32_t {
    if (!h || index < 0) return DORV_ERR_INVALID;
    if (dorv::Status s = h->core->retry_segment(static_cast<uint64_t>(index)); !s)
      return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

// --- models ----------------------------------------------------------------------------------

DORV_API int32_t dorv_models_pull(dorv_core* h, const char* id, char** err_out) {
  try {
    if (!h) return DORV_ERR_INVALID;
    auto text = text_arg(id);
    if (!text) return DORV_ERR_INVALID;
    int32_t rc = h->core->models_pull(*text);
    switch (rc) {
      case DORV_OK:
        return DORV_OK;
      case DORV_ERR_FAILED:
        set_err(err_out, "未知的模型：" + *text);
        break;
      case DORV_ERR_UNAVAILABLE:
        set_err(err_out, "已经有模型在下载了，等它完成");
        break;
      case DORV_ERR_INSTALLED:
        set_err(err_out, "这个模型已经装好了");
        break;
      default:
        set_err(err_out, "参数错误");
        break;
    }
    return rc;
  } catch (...) {
    return DORV_ERR_SHUTDOWN;  // this export's fault code
  }
}

// --- language-model polish ---------------------------------------------------------------

DORV_API char* dorv_polish_test(dorv_core* h, char** err_out) {
  if (!h) return set_err(err_out, "core 未初始化"), nullptr;
  return getter(h, [&](DorvCore& core) -> char* {
    auto polished = core.polish_test();
    if (!polished) return set_err(err_out, polished.error()), nullptr;
    return to_c(*polished);
  });
}

DORV_API char* dorv_polish_models(dorv_core* h, char** err_out) {
  if (!err_out) return nullptr;
  *err_out = nullptr;
  if (!h) return set_err(err_out, "参数错误：core 为空"), nullptr;
  try {
    dorv::config::Config cfg = h->core->config_snapshot();
    auto ids = dorv::polish::list_models(cfg.polish.endpoint, cfg.polish.api_key, 8000);
    if (!ids) return set_err(err_out, ids.error()), nullptr;
    std::string text;
    try {
      text = nlohmann::json(*ids).dump();
    } catch (const nlohmann::json::exception&) {
      text = "[]";
    }
    return to_c(text);
  } catch (...) {
    return set_err(err_out, "内部错误：取模型列表时崩了"), nullptr;
  }
}

DORV_API char* dorv_run_command(dorv_core* h, const char* instruction, const char* text, char** err_out) {
  if (!h) return set_err(err_out, "core 未初始化"), nullptr;
  try {
    auto ins = text_arg(instruction);
    if (!ins) return set_err(err_out, "指令不是合法 UTF-8"), nullptr;
    auto selected = text_arg(text);
    if (!selected) return set_err(err_out, "文本不是合法 UTF-8"), nullptr;
    auto rewritten = h->core->run_command(*ins, *selected);
    if (!rewritten) return set_err(err_out, rewritten.error()), nullptr;
    return to_c(*rewritten);
  } catch (...) {
    return set_err(err_out, "内部错误（panic，已拦截）"), nullptr;
  }
}

}  // extern "C"
