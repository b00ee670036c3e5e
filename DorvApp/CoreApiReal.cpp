// The seam bound to the core library's exports. The handle type is taken
// from the header, so the table follows whatever opaque type it declares.
#include <type_traits>

#include "CoreApi.h"
#include "dorv.h"

namespace dorv {
namespace {

using RealHandle = std::remove_pointer_t<decltype(dorv_core_new(nullptr))>;

RealHandle* h(CoreHandle p) { return static_cast<RealHandle*>(p); }

}  // namespace

const CoreApi& realCoreApi() {
  static const CoreApi api{
      .abi_version = [] { return static_cast<uint32_t>(dorv_abi_version()); },
      .core_new = [](const char* dir) -> CoreHandle { return dorv_core_new(dir); },
      .core_free = [](CoreHandle c) { dorv_core_free(h(c)); },
      .set_event_cb = [](CoreHandle c, CoreEventCallback cb,
                         void* user) -> int32_t { return dorv_set_event_cb(h(c), cb, user); },
      .clear_event_cb = [](CoreHandle c) -> int32_t { return dorv_clear_event_cb(h(c)); },
      .string_free = [](char* s) { dorv_string_free(s); },

      .hotkey_down = [](CoreHandle c) -> int32_t { return dorv_hotkey_down(h(c)); },
      .hotkey_up = [](CoreHandle c) -> int32_t { return dorv_hotkey_up(h(c)); },
      .cancel = [](CoreHandle c) -> int32_t { return dorv_cancel(h(c)); },
      .submit_result = [](CoreHandle c, const char* task, const char* status,
                          const char* detail) -> int32_t {
        return dorv_submit_result(h(c), task, status, detail);
      },
      .note_foreground_app = [](CoreHandle c, const char* name) -> int32_t {
        return dorv_note_foreground_app(h(c), name);
      },
      .retry_failed = [](CoreHandle c) -> int32_t { return dorv_retry_failed(h(c)); },
      .retry_segment = [](CoreHandle c, int32_t index, char** err) -> int32_t {
        return dorv_retry_segment(h(c), index, err);
      },
      .drop_last_result = [](CoreHandle c) -> int32_t { return dorv_drop_last_result(h(c)); },
      .meter_start = [](CoreHandle c) -> int32_t { return dorv_meter_start(h(c)); },
      .meter_stop = [](CoreHandle c) -> int32_t { return dorv_meter_stop(h(c)); },

      .set_test_mode = [](CoreHandle c, int32_t on) -> int32_t { return dorv_set_test_mode(h(c), on); },
      .decode_wav = [](CoreHandle c, const char* path, char** err) -> int32_t {
        return dorv_decode_wav(h(c), path, err);
      },
      .debug_record = [](CoreHandle c, int32_t secs) -> int32_t { return dorv_debug_record(h(c), secs); },
      .debug_submit_text = [](CoreHandle c, const char* text) -> int32_t {
        return dorv_debug_submit_text(h(c), text);
      },
      .debug_panic = [](CoreHandle c) -> int32_t { return dorv_debug_panic(h(c)); },

      .get_config_json = [](CoreHandle c) -> char* { return dorv_get_config_json(h(c)); },
      .set_config_json = [](CoreHandle c, const char* patch, char** err) -> int32_t {
        return dorv_set_config_json(h(c), patch, err);
      },
      .get_config_toml = [](CoreHandle c) -> char* { return dorv_get_config_toml(h(c)); },
      .set_config_toml = [](CoreHandle c, const char* toml, char** err) -> int32_t {
        return dorv_set_config_toml(h(c), toml, err);
      },
      .set_engine = [](CoreHandle c, const char* name) -> int32_t { return dorv_set_engine(h(c), name); },
      .get_hotwords = [](CoreHandle c) -> char* { return dorv_get_hotwords(h(c)); },
      .set_hotwords = [](CoreHandle c, const char* json, char** err) -> int32_t {
        return dorv_set_hotwords(h(c), json, err);
      },
      .get_profiles = [](CoreHandle c) -> char* { return dorv_get_profiles(h(c)); },
      .set_profiles = [](CoreHandle c, const char* json, char** err) -> int32_t {
        return dorv_set_profiles(h(c), json, err);
      },
      .set_active_profile = [](CoreHandle c, const char* name, char** err) -> int32_t {
        return dorv_set_active_profile(h(c), name, err);
      },

      .get_history = [](CoreHandle c, int32_t limit) -> char* { return dorv_get_history(h(c), limit); },
      .delete_history = [](CoreHandle c, const char* id) -> int32_t { return dorv_delete_history(h(c), id); },
      .clear_history = [](CoreHandle c) -> int32_t { return dorv_clear_history(h(c)); },
      .get_stats = [](CoreHandle c) -> char* { return dorv_get_stats(h(c)); },
      .get_last_result = [](CoreHandle c) -> char* { return dorv_get_last_result(h(c)); },
      .failed_segments = [](CoreHandle c) -> char* { return dorv_failed_segments(h(c)); },
      .list_devices = [](CoreHandle c) -> char* { return dorv_list_devices(h(c)); },
      .models_list = [](CoreHandle c) -> char* { return dorv_models_list(h(c)); },
      .models_pull = [](CoreHandle c, const char* id, char** err) -> int32_t {
        return dorv_models_pull(h(c), id, err);
      },
      .lan_log = [](CoreHandle c) -> char* { return dorv_lan_log(h(c)); },
      .diagnose = [](CoreHandle c) -> char* { return dorv_diagnose(h(c)); },

      .voice_state = [](CoreHandle c) -> char* { return dorv_voice_state(h(c)); },
      .voice_enroll_mic = [](CoreHandle c, int32_t secs, char** err) -> int32_t {
        return dorv_voice_enroll_mic(h(c), secs, err);
      },
      .voice_enroll_wav = [](CoreHandle c, const char* path, char** err) -> int32_t {
        return dorv_voice_enroll_wav(h(c), path, err);
      },
      .voice_clear = [](CoreHandle c, char** err) -> int32_t { return dorv_voice_clear(h(c), err); },

      .polish_test = [](CoreHandle c, char** err) -> char* { return dorv_polish_test(h(c), err); },
      .polish_models = [](CoreHandle c, char** err) -> char* { return dorv_polish_models(h(c), err); },
      .run_command = [](CoreHandle c, const char* instruction, const char* text, char** err) -> char* {
        return dorv_run_command(h(c), instruction, text, err);
      },
  };
  return api;
}

}  // namespace dorv
