// The seam between the shell and the core's C interface: one table of
// function pointers, each of the type of the dorv_* export it stands for, so
// that a changed or removed export breaks the shell's build. The application
// uses the table of the real exports (realCoreApi); tests hand Core a table
// of their own to play a core that misbehaves on purpose.
#pragma once

#include <cstdint>

#include "dorv.h"

namespace dorv {

using CoreHandle = dorv_core*;
using CoreEventCallback = dorv_event_cb;

struct CoreApi {
  // Lifecycle and the event callback.
  decltype(&dorv_abi_version) abi_version;
  decltype(&dorv_core_new) core_new;
  decltype(&dorv_core_free) core_free;
  decltype(&dorv_set_event_cb) set_event_cb;
  decltype(&dorv_clear_event_cb) clear_event_cb;
  decltype(&dorv_string_free) string_free;

  // Dictation session commands.
  decltype(&dorv_hotkey_down) hotkey_down;
  decltype(&dorv_hotkey_up) hotkey_up;
  decltype(&dorv_cancel) cancel;
  decltype(&dorv_submit_result) submit_result;
  decltype(&dorv_note_foreground_app) note_foreground_app;
  decltype(&dorv_retry_failed) retry_failed;
  decltype(&dorv_retry_segment) retry_segment;
  decltype(&dorv_drop_last_result) drop_last_result;
  decltype(&dorv_meter_start) meter_start;
  decltype(&dorv_meter_stop) meter_stop;

  // Testing.
  decltype(&dorv_set_test_mode) set_test_mode;
  decltype(&dorv_decode_wav) decode_wav;
  decltype(&dorv_debug_record) debug_record;
  decltype(&dorv_debug_submit_text) debug_submit_text;
  decltype(&dorv_debug_panic) debug_panic;

  // Configuration.
  decltype(&dorv_get_config_json) get_config_json;
  decltype(&dorv_set_config_json) set_config_json;
  decltype(&dorv_get_config_toml) get_config_toml;
  decltype(&dorv_set_config_toml) set_config_toml;
  decltype(&dorv_set_engine) set_engine;
  decltype(&dorv_get_hotwords) get_hotwords;
  decltype(&dorv_set_hotwords) set_hotwords;
  decltype(&dorv_get_profiles) get_profiles;
  decltype(&dorv_set_profiles) set_profiles;
  decltype(&dorv_set_active_profile) set_active_profile;

  // Data.
  decltype(&dorv_get_history) get_history;
  decltype(&dorv_delete_history) delete_history;
  decltype(&dorv_clear_history) clear_history;
  decltype(&dorv_get_stats) get_stats;
  decltype(&dorv_get_last_result) get_last_result;
  decltype(&dorv_failed_segments) failed_segments;
  decltype(&dorv_list_devices) list_devices;
  decltype(&dorv_models_list) models_list;
  decltype(&dorv_models_pull) models_pull;
  decltype(&dorv_lan_log) lan_log;
  decltype(&dorv_diagnose) diagnose;

  // Voice lock.
  decltype(&dorv_voice_state) voice_state;
  decltype(&dorv_voice_enroll_mic) voice_enroll_mic;
  decltype(&dorv_voice_enroll_wav) voice_enroll_wav;
  decltype(&dorv_voice_clear) voice_clear;

  // Polish.
  decltype(&dorv_polish_test) polish_test;
  decltype(&dorv_polish_models) polish_models;
  decltype(&dorv_run_command) run_command;
};

// The table bound to the dorv_* exports of the core library.
const CoreApi& realCoreApi();

}  // namespace dorv
