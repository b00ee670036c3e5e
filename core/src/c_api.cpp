// The exported C interface (dorv.h). Every export is a fault barrier:
// nothing thrown inside the core unwinds into the caller. Status exports turn
// a fault into DORV_ERR_INVALID; the getters end the process instead (their callers could not tell a
// fault from "no value").
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core.h"
#include "dorv.h"
#include "lan.h"
#include "polish.h"
#include "util.h"
#include "worker_shared.h"

using dorv::lib::Command;
using dorv::lib::DorvCore;

// The heap cell behind the C handle: one reference to the core, and the
// calls in flight on it. dorv_core_free refuses new calls, gives those in
// flight on other threads a bounded while to end and shuts the core down; a
// call still out after that (or one of its own thread, when the callback of
// an event that call emitted frees the core) keeps the core object alive
// and deletes the cell when it leaves.
struct dorv_core {
  explicit dorv_core(std::shared_ptr<DorvCore> c) : core(std::move(c)) {}
  std::shared_ptr<DorvCore> core;
  std::mutex m;
  std::condition_variable idle;
  std::vector<std::thread::id> callers;  // one entry per call in flight
  bool closing = false;                  // dorv_core_free has begun
  bool orphaned = false;                 // ... and left the cell to the last call out
};

namespace {

// How long dorv_core_free waits for calls in flight on other threads: a
// voice enrolment records for up to 20 s, and quitting must not wait that.
constexpr auto kCallsWait = std::chrono::seconds(5);

// One export's use of the handle: counted while it runs and holding its own
// reference to the core, so that neither is freed under it; empty (the
// export answers DORV_ERR_SHUTDOWN) once dorv_core_free has begun, unless `while_closing`.
class Call {
 public:
  explicit Call(dorv_core* h, bool while_closing = false) {
    std::lock_guard<std::mutex> l(h->m);
    if (h->closing && !while_closing) return;
    h->callers.push_back(std::this_thread::get_id());
    h_ = h;
    core_ = h->core;
  }
  ~Call() {
    if (!h_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> l(h_->m);
      h_->callers.erase(std::find(h_->callers.begin(), h_->callers.end(), std::this_thread::get_id()));
      last = h_->orphaned && h_->callers.empty();
      h_->idle.notify_all();
    }
    if (last) delete h_;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  explicit operator bool() const { return h_ != nullptr; }
  DorvCore& operator*() const { return *core_; }
  DorvCore* operator->() const { return core_.get(); }

 private:
  dorv_core* h_ = nullptr;
  std::shared_ptr<DorvCore> core_;
};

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

// A status export's body with the core held for the call: DORV_ERR_INVALID
// for a null handle or a fault, DORV_ERR_SHUTDOWN once the free has begun.
template <class F>
int32_t with_core(dorv_core* h, F&& f) noexcept {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    Call call(h);
    if (!call) return DORV_ERR_SHUTDOWN;
    return f(*call);
  });
}

// A getter's body: null for a null handle and once the free has begun; a
// fault ends the process.
template <class F>
char* getter(dorv_core* h, F&& f) noexcept {
  if (!h) return nullptr;
  try {
    Call call(h);
    if (!call) return nullptr;
    return f(*call);
  } catch (const std::exception& e) {
    dorv::util::log_line(std::string("[dorv] 接口内部错误：") + e.what());
  } catch (...) {
    dorv::util::log_line("[dorv] 接口内部错误");
  }
  std::abort();
}

constexpr std::string_view kShutDown = "核心已关机";

// The result of a configuration change: its message with DORV_ERR_FAILED
// and DORV_ERR_UNAVAILABLE, a fixed one with DORV_ERR_SHUTDOWN.
int32_t changed(int32_t rc, const std::string& message, char** err_out) {
  if (rc == DORV_ERR_FAILED || rc == DORV_ERR_UNAVAILABLE) set_err(err_out, message);
  if (rc == DORV_ERR_SHUTDOWN) set_err(err_out, kShutDown);
  return rc;
}

// A save by a core without its configuration directory: refused, since it
// would replace another core's file with this one's memory.
bool foreign(DorvCore& core, char** err_out) {
  if (core.owns_dir()) return false;
  set_err(err_out, dorv::lib::foreign_dir_message(core.shared()->dir));
  return true;
}

// The common steps of a session command.
int32_t queue(DorvCore& core, Command cmd) {
  if (core.shutting_down()) return DORV_ERR_SHUTDOWN;
  return core.send(std::move(cmd)) ? DORV_OK : DORV_ERR_SHUTDOWN;
}

// A session command without arguments.
int32_t command(dorv_core* h, Command cmd) {
  return with_core(h, [&](DorvCore& core) -> int32_t { return queue(core, std::move(cmd)); });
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
    return new dorv_core(std::move(*core));
  } catch (...) {
    return nullptr;
  }
}

DORV_API void dorv_core_free(dorv_core* h) {
  if (!h) return;
  try {
    std::shared_ptr<DorvCore> core;
    {
      std::unique_lock<std::mutex> l(h->m);
      if (h->closing) return;  // freed again while a call is still out: the first free owns the cell
      h->closing = true;
      const auto me = std::this_thread::get_id();
      h->idle.wait_for(l, kCallsWait, [&] {
        return std::all_of(h->callers.begin(), h->callers.end(), [&](auto id) { return id == me; });
      });
      core = h->core;
    }
    // The calls still out meet DORV_ERR_SHUTDOWN or an error from here on. The handle stays
    // whole meanwhile: the callback may still use it on the worker.
    core->shutdown();
    bool orphaned = false;
    {
      std::lock_guard<std::mutex> l(h->m);
      orphaned = h->orphaned = !h->callers.empty();
    }
    if (!orphaned) delete h;
  } catch (...) {
  }
}

DORV_API int32_t dorv_set_event_cb(dorv_core* h, dorv_event_cb cb, void* user) {
  if (!cb) return DORV_ERR_INVALID;
  return with_core(h, [&](DorvCore& core) -> int32_t { return core.set_cb(cb, user); });
}

// Also while the core is being freed: a callback may clear itself then.
DORV_API int32_t dorv_clear_event_cb(dorv_core* h) {
  return guarded([&]() -> int32_t {
    if (!h) return DORV_ERR_INVALID;
    Call call(h, true);
    call->clear_cb();
    return DORV_OK;
  });
}

DORV_API void dorv_string_free(char* s) { std::free(s); }

// --- session commands -------------------------------------------------------------

DORV_API int32_t dorv_hotkey_down(dorv_core* h) { return command(h, Command::HotkeyDown{}); }

DORV_API int32_t dorv_hotkey_up(dorv_core* h) { return command(h, Command::HotkeyUp{}); }

DORV_API int32_t dorv_cancel(dorv_core* h) { return command(h, Command::Cancel{}); }

DORV_API int32_t dorv_submit_result(dorv_core* h, const char* task_id, const char* status, const char* detail) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto task = text_arg(task_id);
    auto st = text_arg(status);
    if (!task || !st) return DORV_ERR_INVALID;
    return queue(core, Command::SubmitResult{std::move(*task), std::move(*st), text_arg(detail).value_or("")});
  });
}

DORV_API int32_t dorv_note_foreground_app(dorv_core* h, const char* app) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto name = text_arg(app);
    if (!name) return DORV_ERR_INVALID;
    return queue(core, Command::NoteForegroundApp{std::move(*name)});
  });
}

DORV_API int32_t dorv_retry_failed(dorv_core* h) { return command(h, Command::RetryFailed{}); }

DORV_API int32_t dorv_meter_start(dorv_core* h) { return command(h, Command::MeterStart{}); }

DORV_API int32_t dorv_meter_stop(dorv_core* h) { return command(h, Command::MeterStop{}); }

DORV_API int32_t dorv_debug_record(dorv_core* h, int32_t secs) {
  return command(h, Command::DebugRecord{static_cast<float>(secs)});
}

DORV_API int32_t dorv_debug_submit_text(dorv_core* h, const char* text) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto t = text_arg(text);
    if (!t) return DORV_ERR_INVALID;
    (void)queue(core, Command::DebugSubmitText{std::move(*t)});  // a refused text is dropped
    return DORV_OK;
  });
}

DORV_API int32_t dorv_debug_panic(dorv_core* h) { return command(h, Command::DebugPanic{}); }

DORV_API int32_t dorv_set_test_mode(dorv_core* h, int32_t on) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    core.set_test_mode(on != 0);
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
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(patch);
    if (!text) return set_err(err_out, "配置内容为空"), DORV_ERR_INVALID;
    std::string message;
    int32_t rc = core.change_config([&](dorv::config::Config& cfg) { return cfg.merge_json(*text); }, message);
    return changed(rc, message, err_out);
  });
}

DORV_API int32_t dorv_set_config_toml(dorv_core* h, const char* toml, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(toml);
    if (!text) return set_err(err_out, "配置文本为空"), DORV_ERR_INVALID;
    std::string message;
    auto replace = [&](dorv::config::Config& cfg) -> dorv::Status {
      auto merged = cfg.validate_toml(*text);
      if (!merged) return dorv::err(merged.error());
      cfg = std::move(*merged);
      return {};
    };
    return changed(core.change_config(replace, message), message, err_out);
  });
}

DORV_API int32_t dorv_set_engine(dorv_core* h, const char* name) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto n = text_arg(name);
    if (!n) return DORV_ERR_INVALID;
    return core.set_engine(*n);
  });
}

DORV_API int32_t dorv_set_hotwords(dorv_core* h, const char* json, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(json);
    if (!text) return set_err(err_out, "热词表为空"), DORV_ERR_INVALID;
    if (foreign(core, err_out)) return DORV_ERR_UNAVAILABLE;
    if (dorv::Status s = core.set_hotwords_json(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_set_profiles(dorv_core* h, const char* json, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(json);
    if (!text) return set_err(err_out, "profile 列表为空"), DORV_ERR_INVALID;
    if (foreign(core, err_out)) return DORV_ERR_UNAVAILABLE;
    if (dorv::Status s = core.set_profiles_json(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_set_active_profile(dorv_core* h, const char* name, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(name);
    if (!text) return set_err(err_out, "profile 名为空"), DORV_ERR_INVALID;
    if (foreign(core, err_out)) return DORV_ERR_UNAVAILABLE;
    if (dorv::Status s = core.set_active_profile(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_delete_history(dorv_core* h, const char* id) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(id);
    if (!text) return DORV_ERR_INVALID;
    return core.store_delete(*text);
  });
}

DORV_API int32_t dorv_clear_history(dorv_core* h) {
  return with_core(h, [&](DorvCore& core) -> int32_t { return core.store_clear(); });
}

DORV_API int32_t dorv_drop_last_result(dorv_core* h) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    core.clear_pending_result_files();
    return DORV_OK;
  });
}

DORV_API int32_t dorv_decode_wav(dorv_core* h, const char* path, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(path);
    if (!text) return DORV_ERR_INVALID;
    if (dorv::Status s = core.decode_wav(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_voice_enroll_mic(dorv_core* h, int32_t secs, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    if (dorv::Status s = core.voice_enroll_mic(secs < 1 ? 8 : secs); !s)
      return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_voice_enroll_wav(dorv_core* h, const char* path, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    auto text = text_arg(path);
    if (!text) return set_err(err_out, "WAV 路径为空"), DORV_ERR_INVALID;
    if (dorv::Status s = core.voice_enroll_wav(*text); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API int32_t dorv_voice_clear(dorv_core* h, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    if (dorv::Status s = core.voice_clear(); !s) return set_err(err_out, s.error()), DORV_ERR_FAILED;
    return DORV_OK;
  });
}

DORV_API char* dorv_voice_state(dorv_core* h) {
  return getter(h, [](DorvCore& c) { return to_c(c.voice_state_json()); });
}

DORV_API int32_t dorv_retry_segment(dorv_core* h, int32_t index, char** err_out) {
  return with_core(h, [&](DorvCore& core) -> int32_t {
    if (index < 0) return DORV_ERR_INVALID;
    if (dorv::Status s = core.retry_segment(static_cast<uint64_t>(index)); !s)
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
    Call call(h);
    if (!call) return DORV_ERR_SHUTDOWN;
    int32_t rc = call->models_pull(*text);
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
  bool closing = true;
  char* text = getter(h, [&](DorvCore& core) -> char* {
    closing = false;
    auto polished = core.polish_test();
    if (!polished) return set_err(err_out, polished.error()), nullptr;
    return to_c(*polished);
  });
  if (closing) set_err(err_out, kShutDown);
  return text;
}

DORV_API char* dorv_polish_models(dorv_core* h, char** err_out) {
  if (!err_out) return nullptr;
  *err_out = nullptr;
  if (!h) return set_err(err_out, "参数错误：core 为空"), nullptr;
  try {
    Call call(h);
    if (!call) return set_err(err_out, kShutDown), nullptr;
    dorv::config::Config cfg = call->config_snapshot();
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
    Call call(h);
    if (!call) return set_err(err_out, kShutDown), nullptr;
    auto ins = text_arg(instruction);
    if (!ins) return set_err(err_out, "指令不是合法 UTF-8"), nullptr;
    auto selected = text_arg(text);
    if (!selected) return set_err(err_out, "文本不是合法 UTF-8"), nullptr;
    auto rewritten = call->run_command(*ins, *selected);
    if (!rewritten) return set_err(err_out, rewritten.error()), nullptr;
    return to_c(*rewritten);
  } catch (...) {
    return set_err(err_out, "内部错误（panic，已拦截）"), nullptr;
  }
}

}  // extern "C"
