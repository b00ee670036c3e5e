// Used only while the core library exports no more than its version and
// string release: a placeholder core that starts, accepts its callback and
// does nothing else, so that the shell can run. The build switches to
// CoreApiReal.cpp as soon as dorv.h declares dorv_core_new.
#include "CoreApi.h"
#include "Log.h"
#include "dorv.h"

namespace dorv {
namespace {

// Only the address matters: core_new hands it out as the handle, so that checks for a null handle
// pass. The value is not read or written here, and with static storage core_free has nothing to
// release.
int placeholder;

// Fits the commands whose only argument is the handle. Entries with more arguments need a lambda
// of their own, because the function pointer types must match exactly.
int32_t refuse(CoreHandle) { return -1; }
// Core's take() turns a null string into none, so a getter bound to this reads as one without a
// reply.
char* nothing(CoreHandle) { return nullptr; }

}  // namespace

// Defines the same function as CoreApiReal.cpp, so a program can link only one of the two.
const CoreApi& realCoreApi() {
  // Lambdas without captures convert to the plain function pointers the table holds. set_event_cb
  // answers 0 when handle and callback are both non-null but stores neither, so no event ever
  // arrives. Entries that take a `char**` return without writing through it, so a caller that
  // reads its error pointer afterwards must have set it to null before the call.
  static const CoreApi api{
      .abi_version = [] { return static_cast<uint32_t>(dorv_abi_version()); },
      .core_new = [](const char*) -> CoreHandle {
        // Logged on each call, and each call returns the same address: two cores made from this
        // table would share one handle.
        stderrLog("核心库还没有导出创建接口：用占位核心（不录音、不识别）");
        return &placeholder;
      },
      .core_free = [](CoreHandle) {},
      .set_event_cb = [](CoreHandle c, CoreEventCallback cb, void*) -> int32_t { return c && cb ? 0 : -1; },
      .clear_event_cb = [](CoreHandle c) -> int32_t { return c ? 0 : -1; },
      .string_free = [](char* s) { dorv_string_free(s); },
      .hotkey_down = refuse,
      .hotkey_up = refuse,
      .cancel = refuse,
      .submit_result = [](CoreHandle, const char*, const char*, const char*) -> int32_t { return -1; },
      .note_foreground_app = [](CoreHandle, const char*) -> int32_t { return -1; },
      .retry_failed = refuse,
      .retry_segment = [](CoreHandle, int32_t, char**) -> int32_t { return -1; },
      .drop_last_result = refuse,
      .meter_start = refuse,
      .meter_stop = refuse,
      .set_test_mode = [](CoreHandle c, int32_t) -> int32_t { return c ? 0 : -1; },
      .decode_wav = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .debug_record = [](CoreHandle, int32_t) -> int32_t { return -1; },
      .debug_submit_text = [](CoreHandle, const char*) -> int32_t { return -1; },
      .debug_panic = refuse,
      .get_config_json = nothing,
      .set_config_json = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .get_config_toml = nothing,
      .set_config_toml = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .set_engine = [](CoreHandle, const char*) -> int32_t { return -1; },
      .get_hotwords = nothing,
      .set_hotwords = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .get_profiles = nothing,
      .set_profiles = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .set_active_profile = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .get_history = [](CoreHandle, int32_t) -> char* { return nullptr; },
      .delete_history = [](CoreHandle, const char*) -> int32_t { return -1; },
      .clear_history = refuse,
      .get_stats = nothing,
      .get_last_result = nothing,
      .failed_segments = nothing,
      .list_devices = nothing,
      .models_list = nothing,
      .models_pull = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .lan_log = nothing,
      .diagnose = nothing,
      .voice_state = nothing,
      .voice_enroll_mic = [](CoreHandle, int32_t, char**) -> int32_t { return -1; },
      .voice_enroll_wav = [](CoreHandle, const char*, char**) -> int32_t { return -1; },
      .voice_clear = [](CoreHandle, char**) -> int32_t { return -1; },
      .polish_test = [](CoreHandle, char**) -> char* { return nullptr; },
      .polish_models = [](CoreHandle, char**) -> char* { return nullptr; },
      .run_command = [](CoreHandle, const char*, const char*, char**) -> char* { return nullptr; },
  };
  return api;
}

}  // namespace dorv
