// The seam bound to the core library's exports: every entry is the export
// itself, of the type CoreApi takes from the header.
#include "CoreApi.h"

namespace dorv {

// The returned reference stays valid until the program ends, because the table is a function-local
// static. Core depends on that: it keeps a `const CoreApi&` rather than a copy and frees its
// handle through the table. A table returned by value would leave that reference dangling.
const CoreApi& realCoreApi() {
  // The designators follow the order of the members in CoreApi, as C++ requires. An entry left out
  // still compiles and becomes a null pointer that fails only when called, so a new member of
  // CoreApi needs its line here too. Swapping two exports of the same type, such as meter_start
  // and meter_stop, would also compile.
  static const CoreApi api{
      .abi_version = dorv_abi_version,
      .core_new = dorv_core_new,
      .core_free = dorv_core_free,
      .set_event_cb = dorv_set_event_cb,
      .clear_event_cb = dorv_clear_event_cb,
      .string_free = dorv_string_free,
      .hotkey_down = dorv_hotkey_down,
      .hotkey_up = dorv_hotkey_up,
      .cancel = dorv_cancel,
      .submit_result = dorv_submit_result,
      .note_foreground_app = dorv_note_foreground_app,
      .retry_failed = dorv_retry_failed,
      .retry_segment = dorv_retry_segment,
      .drop_last_result = dorv_drop_last_result,
      .meter_start = dorv_meter_start,
      .meter_stop = dorv_meter_stop,
      .set_test_mode = dorv_set_test_mode,
      .decode_wav = dorv_decode_wav,
      .debug_record = dorv_debug_record,
      .debug_submit_text = dorv_debug_submit_text,
      .debug_panic = dorv_debug_panic,
      .get_config_json = dorv_get_config_json,
      .set_config_json = dorv_set_config_json,
      .get_config_toml = dorv_get_config_toml,
      .set_config_toml = dorv_set_config_toml,
      .set_engine = dorv_set_engine,
      .get_hotwords = dorv_get_hotwords,
      .set_hotwords = dorv_set_hotwords,
      .get_profiles = dorv_get_profiles,
      .set_profiles = dorv_set_profiles,
      .set_active_profile = dorv_set_active_profile,
      .get_history = dorv_get_history,
      .delete_history = dorv_delete_history,
      .clear_history = dorv_clear_history,
      .get_stats = dorv_get_stats,
      .get_last_result = dorv_get_last_result,
      .failed_segments = dorv_failed_segments,
      .list_devices = dorv_list_devices,
      .models_list = dorv_models_list,
      .models_pull = dorv_models_pull,
      .lan_log = dorv_lan_log,
      .diagnose = dorv_diagnose,
      .voice_state = dorv_voice_state,
      .voice_enroll_mic = dorv_voice_enroll_mic,
      .voice_enroll_wav = dorv_voice_enroll_wav,
      .voice_clear = dorv_voice_clear,
      .polish_test = dorv_polish_test,
      .polish_models = dorv_polish_models,
      .run_command = dorv_run_command,
  };
  return api;
}

}  // namespace dorv
