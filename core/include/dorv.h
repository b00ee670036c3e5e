/*
 * dorv.h - the C interface of the Dorv core library.
 *
 * Use, in short (each call's own comment below says more):
 *
 *   static void on_event(const char* json, void* user) {
 *     // One JSON envelope, on a core thread; copy what you need.
 *   }
 *
 *   if ((dorv_abi_version() >> 16) != DORV_ABI_MAJOR) return;  // built for another core
 *   dorv_core* core = dorv_core_new(NULL);  // DORV_CONFIG_DIR, else ~/.dorv
 *   if (!core) return;
 *   dorv_set_event_cb(core, on_event, NULL);
 *   dorv_hotkey_down(core);  // recording starts
 *   dorv_hotkey_up(core);    // later: events "result", then "submit_request"
 *   // On "submit_request": insert its "text", then report with its task_id:
 *   dorv_submit_result(core, task_id, "ok", NULL);
 *
 *   char* err = NULL;
 *   if (dorv_set_config_json(core, "{\"min_record_ms\":500}", &err) != DORV_OK) {
 *     fprintf(stderr, "%s\n", err);
 *     dorv_string_free(err);
 *   }
 *   char* config = dorv_get_config_json(core);
 *   dorv_string_free(config);
 *   dorv_core_free(core);
 *
 * C++ callers get the same ownership from dorv.hpp.
 *
 * Handle: dorv_core_new() returns an opaque handle; every other function
 * takes it first (except dorv_abi_version and dorv_string_free). It stays
 * valid until dorv_core_free().
 *
 * Ownership: every text the core returns (JSON, TOML, plain text, and every
 * message stored through an `err_out` parameter) is a NUL-terminated UTF-8
 * string allocated by the core. The caller owns it and releases it exactly
 * once with dorv_string_free(). A text that would hold a NUL byte is never
 * returned: the function returns (or stores) null instead.
 *
 * Status codes (enum dorv_status, returned as int32_t; the values never
 * change):
 *   DORV_OK               0  success; for a session command: queued for the
 *                            worker, not yet carried out
 *   DORV_ERR_INVALID     -1  a null handle, a null or non-UTF-8 text
 *                            argument, another invalid argument, or a fault
 *                            caught inside the call
 *   DORV_ERR_SHUTDOWN    -2  the core is shutting down or its worker has
 *                            ended
 *   DORV_ERR_FAILED      -3  failure, with a message through `err_out`
 *   DORV_ERR_UNAVAILABLE -4  dorv_set_engine and dorv_models_pull, and the
 *                            saves of settings, hot words and profiles by a
 *                            core that does not hold its configuration
 *                            directory (another core on it kept its lock)
 *   DORV_ERR_INSTALLED   -5  dorv_models_pull only
 * Each function's comment says which codes it gives and what -2, -4 and -5
 * mean there. A null `err_out` drops the message; on success `*err_out` is
 * left untouched, so initialise it to null.
 *
 * Events: the callback registered with dorv_set_event_cb() is called
 * synchronously on whichever core thread emits an event, with one JSON
 * envelope (keys generation, payload, schema, seq, session, type) that is
 * valid only during the call. The callback may set or clear the callback.
 *
 * Threads: every function may be called from any thread, also concurrently.
 * Nothing is thrown across this interface.
 */
#ifndef DORV_H
#define DORV_H

#include <stdint.h>

#include "dorv_version.h"

#if defined(DORV_BUILDING_CORE)
#define DORV_API __attribute__((visibility("default")))
#else
#define DORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dorv_core dorv_core;

/* The status codes (see the top of this file); the values are part of the
 * interface. */
enum dorv_status {
  DORV_OK = 0,
  DORV_ERR_INVALID = -1,
  DORV_ERR_SHUTDOWN = -2,
  DORV_ERR_FAILED = -3,
  DORV_ERR_UNAVAILABLE = -4, /* dorv_set_engine: model missing; dorv_models_pull: a download runs;
                                saves: another core holds the configuration directory */
  DORV_ERR_INSTALLED = -5    /* dorv_models_pull: the model is installed already */
};

/* One event envelope as JSON text, and the user pointer given at registration. */
typedef void (*dorv_event_cb)(const char* json, void* user);

/* --- lifecycle ------------------------------------------------------------ */

/* (DORV_ABI_MAJOR << 16) | DORV_ABI_MINOR of the library: 1.14. A caller
 * built with another major version must not use it. */
DORV_API int32_t dorv_abi_version(void);

/* Starts a core on `config_dir`; null or non-UTF-8 means DORV_CONFIG_DIR,
 * else ~/.dorv. Missing models do not fail it (a stub engine stands in).
 * Returns before the recognition model has loaded: it loads and warms on a
 * core thread, and a dictation started meanwhile records at once and is
 * recognised when the model is ready. Null when the core cannot start. */
DORV_API dorv_core* dorv_core_new(const char* config_dir);

/* Shuts the core down and frees the handle; null is ignored. From its start
 * on, other calls on the handle return -2 (getters null; dorv_clear_event_cb
 * still clears). Calls already running on other threads get up to 5 s to
 * end; one still running after that keeps the core alive until it returns.
 * Blocks until the worker has ended and a model still loading has loaded
 * (and up to 5 s for a running segment retry). Called from inside the event callback on the worker thread, it
 * returns at once and the worker ends by itself after the callback. */
DORV_API void dorv_core_free(dorv_core* core);

/* Replaces any earlier callback: DORV_OK; DORV_ERR_INVALID for a null
 * handle or callback (the previous one stays); DORV_ERR_SHUTDOWN while the
 * core is being freed. */
DORV_API int32_t dorv_set_event_cb(dorv_core* core, dorv_event_cb cb, void* user);

/* No event is delivered after it returns (from other threads: after the
 * call in progress). DORV_OK; DORV_ERR_INVALID for a null handle. */
DORV_API int32_t dorv_clear_event_cb(dorv_core* core);

/* Frees a string returned by the core; null is ignored. */
DORV_API void dorv_string_free(char* s);

/* --- session commands: queued for the worker -------------------------------
 * DORV_OK queued; DORV_ERR_INVALID for a null handle or a null or non-UTF-8
 * text; DORV_ERR_SHUTDOWN when the core is shutting down or its worker has
 * ended (after a fault, see dorv_debug_panic): the command is dropped. */

/* A press records from idle, and also while the last result's insertion
 * report is awaited (its text is on the screen by then): that report is still
 * taken, by its own task id, while the new recording runs. */
DORV_API int32_t dorv_hotkey_down(dorv_core* core);
DORV_API int32_t dorv_hotkey_up(dorv_core* core);
DORV_API int32_t dorv_cancel(dorv_core* core);
/* The shell's insertion report for a `submit_request`: status "ok", "unknown"
 * or "undelivered". The task id and status are required; the detail may be
 * null. */
DORV_API int32_t dorv_submit_result(dorv_core* core, const char* task_id, const char* status, const char* detail);
DORV_API int32_t dorv_note_foreground_app(dorv_core* core, const char* app);
DORV_API int32_t dorv_retry_failed(dorv_core* core);
DORV_API int32_t dorv_meter_start(dorv_core* core);
DORV_API int32_t dorv_meter_stop(dorv_core* core);
/* A timed test recording of 0.5 to 10 seconds. */
DORV_API int32_t dorv_debug_record(dorv_core* core, int32_t secs);
/* Runs a short session whose result is `text`. DORV_OK even when the core
 * is shutting down (the text is dropped then, never DORV_ERR_SHUTDOWN);
 * DORV_ERR_INVALID for a null or non-UTF-8 text. */
DORV_API int32_t dorv_debug_submit_text(dorv_core* core, const char* text);
/* Makes the worker fault: one `worker_panic` event, then DORV_ERR_SHUTDOWN
 * from every session command. */
DORV_API int32_t dorv_debug_panic(dorv_core* core);
/* Test mode (non-zero on): no history entries and no kept files. DORV_OK,
 * also while shutting down; DORV_ERR_INVALID for a null handle. */
DORV_API int32_t dorv_set_test_mode(dorv_core* core, int32_t on);

/* --- getters: a new string, or null for a null handle ---------------------- */

/* The flat configuration JSON (secrets shown only as polish_has_key and
 * lan_has_token). */
DORV_API char* dorv_get_config_json(dorv_core* core);
/* The configuration file text without the API key and the LAN token; handed
 * back through dorv_set_config_toml it keeps the stored ones. */
DORV_API char* dorv_get_config_toml(dorv_core* core);
DORV_API char* dorv_get_hotwords(dorv_core* core);
DORV_API char* dorv_get_profiles(dorv_core* core);
DORV_API char* dorv_get_stats(dorv_core* core);
/* The newest `limit` history entries (a negative limit counts as 0). */
DORV_API char* dorv_get_history(dorv_core* core, int32_t limit);
/* The kept last result text, or null when there is none. */
DORV_API char* dorv_get_last_result(dorv_core* core);
/* The retryable failed segments of the last recording, e.g. [0,2]. */
DORV_API char* dorv_failed_segments(dorv_core* core);
/* The model list: sense, qwen3, punct, gtcrn, speaker and stub, each with
 * name, note, engine, installed, active, size_bytes and approx_mb. */
DORV_API char* dorv_models_list(dorv_core* core);
/* The input devices: {"default":name or null,"devices":[{"default":bool,
 * "name":text},...],"selected":the configured device ("" = system default)}. */
DORV_API char* dorv_list_devices(dorv_core* core);

/* The local-network service's last requests (at most 40, oldest first), as
 * [{"at":unix seconds,"src":peer address,"path":path without query,
 * "code":status or 0,"ms":handling time,"bytes":body length},...]. */
DORV_API char* dorv_lan_log(dorv_core* core);
/* A multi-line plain-text report of the core's state (version, directories,
 * engine and model readiness, devices, history, profiles, hotwords, switches,
 * voice print, memory, latency). Blocks briefly; call it off the UI thread. */
DORV_API char* dorv_diagnose(dorv_core* core);

/* --- configuration and data -------------------------------------------------- */

/* Merges a JSON patch of the flat form. The new configuration is visible to
 * the getters at once; the worker saves it. DORV_OK; DORV_ERR_INVALID with
 * "配置内容为空" for a null or non-UTF-8 patch; DORV_ERR_FAILED with the
 * merge error (nothing changed); DORV_ERR_UNAVAILABLE with "另一个 Dorv 正在
 * 使用配置目录 <dir>：这里的改动没有保存，以免覆盖它的设置" when another core
 * holds the configuration directory (nothing changed; a core that finds it
 * taken at its start tries for it again for about 5 s, then settles for
 * that until it is freed); DORV_ERR_SHUTDOWN with "核心已关机" when the core
 * is shutting down or its worker has ended (the change is visible but not
 * saved). The same refusal applies to every setter below that saves. */
DORV_API int32_t dorv_set_config_json(dorv_core* core, const char* patch, char** err_out);
/* Replaces the whole file text; the codes as for dorv_set_config_json:
 * DORV_ERR_INVALID with "配置文本为空", DORV_ERR_FAILED with the validation
 * error, DORV_ERR_UNAVAILABLE when another core holds the directory,
 * DORV_ERR_SHUTDOWN with "核心已关机" (visible, not saved). */
DORV_API int32_t dorv_set_config_toml(dorv_core* core, const char* toml, char** err_out);
/* "sense", "qwen3" or "stub" (exactly). DORV_OK queued, the outcome
 * arriving as events (`engine_ready`, `engine_switch_failed`, ...);
 * DORV_ERR_INVALID for any other name; DORV_ERR_UNAVAILABLE when the
 * engine's model files are missing or another core holds the configuration
 * directory (nothing changed); DORV_ERR_SHUTDOWN when
 * the core is shutting down or its worker has ended. */
DORV_API int32_t dorv_set_engine(dorv_core* core, const char* name);
/* DORV_OK; DORV_ERR_INVALID with "热词表为空" for a null or non-UTF-8 text;
 * DORV_ERR_UNAVAILABLE when another core holds the directory;
 * DORV_ERR_FAILED with the error. */
DORV_API int32_t dorv_set_hotwords(dorv_core* core, const char* json, char** err_out);
/* DORV_OK; DORV_ERR_INVALID with "profile 列表为空" for a null or non-UTF-8
 * text; DORV_ERR_UNAVAILABLE when another core holds the directory;
 * DORV_ERR_FAILED with the error. */
DORV_API int32_t dorv_set_profiles(dorv_core* core, const char* json, char** err_out);
/* DORV_OK; DORV_ERR_INVALID with "profile 名为空" for a null or non-UTF-8
 * name; DORV_ERR_UNAVAILABLE when another core holds the directory;
 * DORV_ERR_FAILED with the error. */
DORV_API int32_t dorv_set_active_profile(dorv_core* core, const char* name, char** err_out);
/* DORV_OK after the entry was removed (then `history_changed` is emitted on
 * the calling thread); DORV_ERR_INVALID for an unknown id. */
DORV_API int32_t dorv_delete_history(dorv_core* core, const char* id);
/* DORV_OK after the history was cleared and `history_changed` emitted. */
DORV_API int32_t dorv_clear_history(dorv_core* core);
/* Removes the kept last result file; the text stays in memory. */
DORV_API int32_t dorv_drop_last_result(dorv_core* core);
/* Reads a 16 kHz WAV file and runs it through a session of its own:
 * DORV_OK queued; DORV_ERR_INVALID (no message) for a null or non-UTF-8
 * path; DORV_ERR_FAILED with the reader's error, or with "Dorv 正在退出"
 * when the core is shutting down (never DORV_ERR_SHUTDOWN). */
DORV_API int32_t dorv_decode_wav(dorv_core* core, const char* path, char** err_out);
/* Records the voice print from the default input for `secs` seconds (below 1:
 * 8; at most 20, at least 3), blocking the calling thread: DORV_OK, or
 * DORV_ERR_FAILED with the error. One enrolment (from the input or a file)
 * at a time: another one meanwhile fails at once with
 * "正在录入声纹，等这一次完成再试". */
DORV_API int32_t dorv_voice_enroll_mic(dorv_core* core, int32_t secs, char** err_out);
/* The same from a 16 kHz WAV file: DORV_ERR_INVALID with "WAV 路径为空" for
 * a null or non-UTF-8 path, DORV_ERR_FAILED with the error. */
DORV_API int32_t dorv_voice_enroll_wav(dorv_core* core, const char* path, char** err_out);
/* Removes the voice print (none stored is fine): DORV_OK, or DORV_ERR_FAILED
 * with the error. */
DORV_API int32_t dorv_voice_clear(dorv_core* core, char** err_out);
/* {"created","dim","enabled","enrolled","model_path","model_ready","threshold"};
 * null for a null handle. */
DORV_API char* dorv_voice_state(dorv_core* core);
/* Retries one failed segment: DORV_OK queued; DORV_ERR_INVALID for a
 * negative index; DORV_ERR_FAILED with the error (also when the core is
 * shutting down: never DORV_ERR_SHUTDOWN). */
DORV_API int32_t dorv_retry_segment(dorv_core* core, int32_t index, char** err_out);

/* --- models ------------------------------------------------------------------ */

/* Starts downloading a catalogue model ("sense", "qwen3", "speaker", "punct",
 * "gtcrn", "vad") into <config dir>/models on a thread of its own: DORV_OK
 * started, then `model_progress` events and one `model_done` or
 * `model_failed`, all emitted on that thread with seq 0. DORV_ERR_INVALID
 * for a null handle or a null or non-UTF-8 id; DORV_ERR_FAILED with
 * "未知的模型：<id>"; DORV_ERR_INSTALLED (-5) with "这个模型已经装好了" when
 * it is installed already; DORV_ERR_UNAVAILABLE (-4) with
 * "已经有模型在下载了，等它完成" while another download runs; here
 * DORV_ERR_SHUTDOWN (-2) stands for a fault inside (the download thread
 * could not start), not for shutting down. Freeing the
 * core cancels a running transfer (the partial file is kept for a resume);
 * its final event ("已取消") may reach the callback during dorv_core_free or
 * just after it returns, so the callback's user data must outlive both. */
DORV_API int32_t dorv_models_pull(dorv_core* core, const char* id, char** err_out);

/* --- language-model polish: blocking, call them off the UI thread ------------- */

/* Polishes a fixed sample sentence with the current polish settings and the
 * active profile; the text, or null with the message ("core 未初始化" for a
 * null handle). A fault ends the process. */
DORV_API char* dorv_polish_test(dorv_core* core, char** err_out);
/* The configured service's model ids as a JSON array of strings, sorted and
 * without repeats, asked with an 8 s limit. `err_out` is required: without
 * it nothing is asked and null comes back. Otherwise *err_out is set to null
 * first; on failure null is returned with the message there. */
DORV_API char* dorv_polish_models(dorv_core* core, char** err_out);
/* Rewrites `text` by `instruction` through the polish service; the new text,
 * or null with the message ("指令不是合法 UTF-8", "文本不是合法 UTF-8", the
 * service's error, "内部错误（panic，已拦截）" for a fault). */
DORV_API char* dorv_run_command(dorv_core* core, const char* instruction, const char* text, char** err_out);

#ifdef __cplusplus
}
#endif

#endif /* DORV_H */
