// The seam between the shell and the core's C interface: one table of
// function pointers with the dorv_* signatures. The application uses the
// table bound to the real exports (realCoreApi); tests hand Core a table of
// their own to play a core that misbehaves on purpose.
#pragma once

#include <cstdint>

namespace dorv {

// The core's opaque handle, as the shell sees it.
using CoreHandle = void*;
using CoreEventCallback = void (*)(const char* json, void* user);

struct CoreApi {
  // Lifecycle and the event callback.
  uint32_t (*abi_version)();
  CoreHandle (*core_new)(const char* config_dir);
  void (*core_free)(CoreHandle);
  int32_t (*set_event_cb)(CoreHandle, CoreEventCallback, void* user);
  int32_t (*clear_event_cb)(CoreHandle);
  void (*string_free)(char*);

  // Dictation session commands.
  int32_t (*hotkey_down)(CoreHandle);
  int32_t (*hotkey_up)(CoreHandle);
  int32_t (*cancel)(CoreHandle);
  int32_t (*submit_result)(CoreHandle, const char* task_id, const char* status, const char* detail);
  int32_t (*note_foreground_app)(CoreHandle, const char* name);
  int32_t (*retry_failed)(CoreHandle);
  int32_t (*retry_segment)(CoreHandle, int32_t index, char** err_out);
  int32_t (*drop_last_result)(CoreHandle);
  int32_t (*meter_start)(CoreHandle);
  int32_t (*meter_stop)(CoreHandle);

  // Testing.
  int32_t (*set_test_mode)(CoreHandle, int32_t on);
  int32_t (*decode_wav)(CoreHandle, const char* path, char** err_out);
  int32_t (*debug_record)(CoreHandle, int32_t seconds);
  int32_t (*debug_submit_text)(CoreHandle, const char* text);
  int32_t (*debug_panic)(CoreHandle);

  // Configuration.
  char* (*get_config_json)(CoreHandle);
  int32_t (*set_config_json)(CoreHandle, const char* patch, char** err_out);
  char* (*get_config_toml)(CoreHandle);
  int32_t (*set_config_toml)(CoreHandle, const char* toml, char** err_out);
  int32_t (*set_engine)(CoreHandle, const char* name);
  char* (*get_hotwords)(CoreHandle);
  int32_t (*set_hotwords)(CoreHandle, const char* json, char** err_out);
  char* (*get_profiles)(CoreHandle);
  int32_t (*set_profiles)(CoreHandle, const char* json, char** err_out);
  int32_t (*set_active_profile)(CoreHandle, const char* name, char** err_out);

  // Data.
  char* (*get_history)(CoreHandle, int32_t limit);
  int32_t (*delete_history)(CoreHandle, const char* id);
  int32_t (*clear_history)(CoreHandle);
  char* (*get_stats)(CoreHandle);
  char* (*get_last_result)(CoreHandle);
  char* (*failed_segments)(CoreHandle);
  char* (*list_devices)(CoreHandle);
  char* (*models_list)(CoreHandle);
  int32_t (*models_pull)(CoreHandle, const char* model_id, char** err_out);
  char* (*lan_log)(CoreHandle);
  char* (*diagnose)(CoreHandle);

  // Voice lock.
  char* (*voice_state)(CoreHandle);
  int32_t (*voice_enroll_mic)(CoreHandle, int32_t seconds, char** err_out);
  int32_t (*voice_enroll_wav)(CoreHandle, const char* path, char** err_out);
  int32_t (*voice_clear)(CoreHandle, char** err_out);

  // Polish.
  char* (*polish_test)(CoreHandle, char** err_out);
  char* (*polish_models)(CoreHandle, char** err_out);
  char* (*run_command)(CoreHandle, const char* instruction, const char* text, char** err_out);
};

// The table bound to the dorv_* exports of the core library.
const CoreApi& realCoreApi();

}  // namespace dorv
