// The seam bound to the core library's exports.
//
// The core's header grows export by export as its parts land, so the table
// is written to compile against any stage of it: every operation also has a
// stand-in below that overload resolution picks only when the header does
// not declare the real export. A stand-in answers as the core would for a
// null handle (NULL or -1). The lifecycle exports are always required.
#include "CoreApi.h"
#include "dorv.h"

namespace dorv {
namespace {

// A handle that converts to whatever pointer type the header declares.
struct AnyHandle {
  void* p;
  template <class T>
  operator T*() const {  // NOLINT: implicit on purpose
    return static_cast<T*>(p);
  }
};

AnyHandle h(CoreHandle p) { return AnyHandle{p}; }

}  // namespace
}  // namespace dorv

// At global scope, so that a using-directive puts the stand-ins into the same
// overload set as the header's exports instead of hiding them.
namespace dorv_missing {

struct Missing {};

#define DORV_STAND_IN(name) \
  [[maybe_unused]] inline Missing name(...) { return {}; }
DORV_STAND_IN(dorv_hotkey_down)
DORV_STAND_IN(dorv_hotkey_up)
DORV_STAND_IN(dorv_cancel)
DORV_STAND_IN(dorv_submit_result)
DORV_STAND_IN(dorv_note_foreground_app)
DORV_STAND_IN(dorv_retry_failed)
DORV_STAND_IN(dorv_retry_segment)
DORV_STAND_IN(dorv_drop_last_result)
DORV_STAND_IN(dorv_meter_start)
DORV_STAND_IN(dorv_meter_stop)
DORV_STAND_IN(dorv_decode_wav)
DORV_STAND_IN(dorv_debug_record)
DORV_STAND_IN(dorv_debug_submit_text)
DORV_STAND_IN(dorv_debug_panic)
DORV_STAND_IN(dorv_get_config_json)
DORV_STAND_IN(dorv_set_config_json)
DORV_STAND_IN(dorv_get_config_toml)
DORV_STAND_IN(dorv_set_config_toml)
DORV_STAND_IN(dorv_set_engine)
DORV_STAND_IN(dorv_get_hotwords)
DORV_STAND_IN(dorv_set_hotwords)
DORV_STAND_IN(dorv_get_profiles)
DORV_STAND_IN(dorv_set_profiles)
DORV_STAND_IN(dorv_set_active_profile)
DORV_STAND_IN(dorv_get_history)
DORV_STAND_IN(dorv_delete_history)
DORV_STAND_IN(dorv_clear_history)
DORV_STAND_IN(dorv_get_stats)
DORV_STAND_IN(dorv_get_last_result)
DORV_STAND_IN(dorv_failed_segments)
DORV_STAND_IN(dorv_list_devices)
DORV_STAND_IN(dorv_models_list)
DORV_STAND_IN(dorv_models_pull)
DORV_STAND_IN(dorv_lan_log)
DORV_STAND_IN(dorv_diagnose)
DORV_STAND_IN(dorv_voice_state)
DORV_STAND_IN(dorv_voice_enroll_mic)
DORV_STAND_IN(dorv_voice_enroll_wav)
DORV_STAND_IN(dorv_voice_clear)
DORV_STAND_IN(dorv_polish_test)
DORV_STAND_IN(dorv_polish_models)
DORV_STAND_IN(dorv_run_command)
#undef DORV_STAND_IN

// What a real export's result or a stand-in's Missing becomes.
inline char* text(char* s) { return s; }
inline char* text(Missing) { return nullptr; }
inline int32_t status(int32_t s) { return s; }
inline int32_t status(Missing) { return -1; }

}  // namespace dorv_missing

namespace dorv {

const CoreApi& realCoreApi() {
  using namespace dorv_missing;
  static const CoreApi api{
      .abi_version = [] { return static_cast<uint32_t>(dorv_abi_version()); },
      .core_new = [](const char* dir) -> CoreHandle { return dorv_core_new(dir); },
      .core_free = [](CoreHandle c) { dorv_core_free(h(c)); },
      .set_event_cb = [](CoreHandle c, CoreEventCallback cb, void* user) -> int32_t {
        return dorv_set_event_cb(h(c), cb, user);
      },
      .clear_event_cb = [](CoreHandle c) -> int32_t { return dorv_clear_event_cb(h(c)); },
      .string_free = [](char* s) { dorv_string_free(s); },

      .hotkey_down = [](CoreHandle c) -> int32_t { return status(dorv_hotkey_down(h(c))); },
      .hotkey_up = [](CoreHandle c) -> int32_t { return status(dorv_hotkey_up(h(c))); },
      .cancel = [](CoreHandle c) -> int32_t { return status(dorv_cancel(h(c))); },
      .submit_result = [](CoreHandle c, const char* task, const char* st, const char* detail) -> int32_t {
        return status(dorv_submit_result(h(c), task, st, detail));
      },
      .note_foreground_app = [](CoreHandle c, const char* name) -> int32_t {
        return status(dorv_note_foreground_app(h(c), name));
      },
      .retry_failed = [](CoreHandle c) -> int32_t { return status(dorv_retry_failed(h(c))); },
      .retry_segment = [](CoreHandle c, int32_t index, char** err) -> int32_t {
        return status(dorv_retry_segment(h(c), index, err));
      },
      .drop_last_result = [](CoreHandle c) -> int32_t { return status(dorv_drop_last_result(h(c))); },
      .meter_start = [](CoreHandle c) -> int32_t { return status(dorv_meter_start(h(c))); },
      .meter_stop = [](CoreHandle c) -> int32_t { return status(dorv_meter_stop(h(c))); },

      .set_test_mode = [](CoreHandle c, int32_t on) -> int32_t { return dorv_set_test_mode(h(c), on); },
      .decode_wav = [](CoreHandle c, const char* path, char** err) -> int32_t {
        return status(dorv_decode_wav(h(c), path, err));
      },
      .debug_record = [](CoreHandle c, int32_t secs) -> int32_t { return status(dorv_debug_record(h(c), secs)); },
      .debug_submit_text = [](CoreHandle c, const char* t) -> int32_t {
        return status(dorv_debug_submit_text(h(c), t));
      },
      .debug_panic = [](CoreHandle c) -> int32_t { return status(dorv_debug_panic(h(c))); },

      .get_config_json = [](CoreHandle c) -> char* { return text(dorv_get_config_json(h(c))); },
      .set_config_json = [](CoreHandle c, const char* patch, char** err) -> int32_t {
        return status(dorv_set_config_json(h(c), patch, err));
      },
      .get_config_toml = [](CoreHandle c) -> char* { return text(dorv_get_config_toml(h(c))); },
      .set_config_toml = [](CoreHandle c, const char* toml, char** err) -> int32_t {
        return status(dorv_set_config_toml(h(c), toml, err));
      },
      .set_engine = [](CoreHandle c, const char* name) -> int32_t { return status(dorv_set_engine(h(c), name)); },
      .get_hotwords = [](CoreHandle c) -> char* { return text(dorv_get_hotwords(h(c))); },
      .set_hotwords = [](CoreHandle c, const char* json, char** err) -> int32_t {
        return status(dorv_set_hotwords(h(c), json, err));
      },
      .get_profiles = [](CoreHandle c) -> char* { return text(dorv_get_profiles(h(c))); },
      .set_profiles = [](CoreHandle c, const char* json, char** err) -> int32_t {
        return status(dorv_set_profiles(h(c), json, err));
      },
      .set_active_profile = [](CoreHandle c, const char* name, char** err) -> int32_t {
        return status(dorv_set_active_profile(h(c), name, err));
      },

      .get_history = [](CoreHandle c, int32_t limit) -> char* { return text(dorv_get_history(h(c), limit)); },
      .delete_history = [](CoreHandle c, const char* id) -> int32_t { return status(dorv_delete_history(h(c), id)); },
      .clear_history = [](CoreHandle c) -> int32_t { return status(dorv_clear_history(h(c))); },
      .get_stats = [](CoreHandle c) -> char* { return text(dorv_get_stats(h(c))); },
      .get_last_result = [](CoreHandle c) -> char* { return text(dorv_get_last_result(h(c))); },
      .failed_segments = [](CoreHandle c) -> char* { return text(dorv_failed_segments(h(c))); },
      .list_devices = [](CoreHandle c) -> char* { return text(dorv_list_devices(h(c))); },
      .models_list = [](CoreHandle c) -> char* { return text(dorv_models_list(h(c))); },
      .models_pull = [](CoreHandle c, const char* id, char** err) -> int32_t {
        return status(dorv_models_pull(h(c), id, err));
      },
      .lan_log = [](CoreHandle c) -> char* { return text(dorv_lan_log(h(c))); },
      .diagnose = [](CoreHandle c) -> char* { return text(dorv_diagnose(h(c))); },

      .voice_state = [](CoreHandle c) -> char* { return text(dorv_voice_state(h(c))); },
      .voice_enroll_mic = [](CoreHandle c, int32_t secs, char** err) -> int32_t {
        return status(dorv_voice_enroll_mic(h(c), secs, err));
      },
      .voice_enroll_wav = [](CoreHandle c, const char* path, char** err) -> int32_t {
        return status(dorv_voice_enroll_wav(h(c), path, err));
      },
      .voice_clear = [](CoreHandle c, char** err) -> int32_t { return status(dorv_voice_clear(h(c), err)); },

      .polish_test = [](CoreHandle c, char** err) -> char* { return text(dorv_polish_test(h(c), err)); },
      .polish_models = [](CoreHandle c, char** err) -> char* { return text(dorv_polish_models(h(c), err)); },
      .run_command = [](CoreHandle c, const char* instruction, const char* t, char** err) -> char* {
        return text(dorv_run_command(h(c), instruction, t, err));
      },
  };
  return api;
}

}  // namespace dorv
