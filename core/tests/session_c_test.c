// test-labels: threaded
/* A whole dictation through the C interface alone, as the shell drives it:
 * an injected text on the stub engine, the insertion request and report,
 * the insertion time-out, a wrong task id, cancel while inserting, engine
 * checks, two quick configuration patches, the null-handle table and the
 * worker fault. Events arrive on core threads; the test waits for them on
 * a condition variable with generous bounds. Exit status 0 = pass. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dorv.h"

// Capacity of the event list. on_event stores nothing past this count, though it still wakes the
// waiters.
#define MAX_EVENTS 4096
#define WAIT_SECS 30

// mu guards the event list, n_events and both hold flags. The one condition variable announces new
// events as well as flag changes, so it is always broadcast and each waiter checks its own
// condition again after waking.
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
// Copies of the event texts in order of arrival. Entries are only appended and stay until main
// frees them at the end, so an index or a pointer taken earlier remains good after mu is released.
static char* events[MAX_EVENTS];
static int n_events;
/* While set, the callback holds the worker inside a `state` "idle" event
 * until the test lowers it. */
static int hold_idle;
// The callback's answer to hold_idle: 1 while a core thread is parked inside it, which tells the
// test that the hold has taken effect.
static int holding;

// Written by the test thread alone, since the callback makes no checks; that is why it needs no
// lock.
static int failures;

static void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "FAIL: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  ++failures;
}

// A failed check is counted and the test goes on, so the code after it has to cope with an index
// of -1 or a null string. The message arguments are evaluated only on failure.
#define CHECK(cond, ...)            \
  do {                              \
    if (!(cond)) fail(__VA_ARGS__); \
  } while (0)

// Runs on core threads. It keeps its own copy of the text, so the list does not depend on how long
// the core keeps json alive.
static void on_event(const char* json, void* user) {
  (void)user;
  pthread_mutex_lock(&mu);
  if (n_events < MAX_EVENTS) events[n_events++] = strdup(json);
  pthread_cond_broadcast(&cv);
  // The event is stored before the hold, so the test can already find this "idle" while the thread
  // is parked. pthread_cond_wait gives up mu meanwhile; without that the test could neither read
  // the list nor lower the flag.
  if (hold_idle && strstr(json, "\"type\":\"state\"") && strstr(json, "\"phase\":\"idle\"")) {
    holding = 1;
    pthread_cond_broadcast(&cv);
    while (hold_idle) pthread_cond_wait(&cv, &mu);
    holding = 0;
  }
  pthread_mutex_unlock(&mu);
}

// Compares the type with the tail of the envelope, so a payload that happens to contain the same
// words does not count. For "state" the tail is the 15 characters "type":"state"} including
// quotes. The needle may stand anywhere in the text.
static int matches(const char* ev, const char* type, const char* needle) {
  char t[96];
  snprintf(t, sizeof t, "\"type\":\"%s\"}", type);
  /* The envelope ends with its type: keys are sorted and "type" is last. */
  size_t lt = strlen(t), le = strlen(ev);
  // The length goes first: for an event shorter than the tail, ev + le - lt would point before the
  // string.
  if (le < lt || strcmp(ev + le - lt, t) != 0) return 0;
  return needle == NULL || strstr(ev, needle) != NULL;
}

/* Index of the first event at or after `from` of that type holding
 * `needle`, waiting up to `secs`; -1 when none came. */
static int wait_event(int from, const char* type, const char* needle, int secs) {
  struct timespec deadline;
  // A condition variable with the static initialiser measures its deadline on the realtime clock,
  // so the deadline must come from the same clock. It is absolute and computed once; wake-ups for
  // other events do not extend it.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += secs;
  pthread_mutex_lock(&mu);
  for (;;) {
    // The list is searched before the first wait, so an event that has already arrived is returned
    // at once. Every wake-up searches again from the same start.
    for (int i = from; i < n_events; ++i)
      if (matches(events[i], type, needle)) {
        pthread_mutex_unlock(&mu);
        return i;
      }
    if (pthread_cond_timedwait(&cv, &mu, &deadline) == ETIMEDOUT) {
      pthread_mutex_unlock(&mu);
      return -1;
    }
  }
}

// A snapshot that does not wait: zero means none so far. To prove absence, callers first wait for
// an event that comes after the point in question.
static int count_events(int from, const char* type, const char* needle) {
  int n = 0;
  pthread_mutex_lock(&mu);
  for (int i = from; i < n_events; ++i) n += matches(events[i], type, needle);
  pthread_mutex_unlock(&mu);
  return n;
}

// The index the next event will get. Taken before a command, it keeps later searches from matching
// events of earlier steps.
static int event_count(void) {
  pthread_mutex_lock(&mu);
  int n = n_events;
  pthread_mutex_unlock(&mu);
  return n;
}

// An index outside the list, such as the -1 of a failed wait, gives an empty string, so a strstr
// on it fails the check instead of crashing.
static const char* event_at(int i) {
  pthread_mutex_lock(&mu);
  const char* e = i >= 0 && i < n_events ? events[i] : "";
  pthread_mutex_unlock(&mu);
  return e;
}

// Monotonic, so setting the system clock cannot distort a measured time-out.
static double now_secs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int file_exists(const char* dir, const char* name) {
  char p[4096];
  snprintf(p, sizeof p, "%s/%s", dir, name);
  return access(p, F_OK) == 0;
}

// Reads at most 1 MiB less one byte, leaving room for the terminator. NULL when the file cannot be
// opened; otherwise the caller frees the buffer.
static char* slurp(const char* dir, const char* name) {
  char p[4096];
  snprintf(p, sizeof p, "%s/%s", dir, name);
  FILE* f = fopen(p, "rb");
  if (!f) return NULL;
  char* buf = calloc(1, 1 << 20);
  size_t n = fread(buf, 1, (1 << 20) - 1, f);
  buf[n] = 0;
  fclose(f);
  return buf;
}

/* Checks and frees a returned string. */
static int has(char* s, const char* needle) {
  int ok = s != NULL && strstr(s, needle) != NULL;
  dorv_string_free(s);
  return ok;
}

/* One injected dictation up to its insertion request; the request's index. */
static int dictate(dorv_core* core, const char* text) {
  // Taken before the text is submitted: the events come from another thread and may arrive before
  // the call returns.
  int from = event_count();
  CHECK(dorv_debug_submit_text(core, text) == 0, "debug_submit_text");
  int i = wait_event(from, "submit_request", text, WAIT_SECS);
  CHECK(i >= 0, "no submit_request for %s", text);
  return i;
}

// Must be the first session on a fresh core, because it expects task t1-1, history entry h1 and a
// session count of 1.
static void whole_session(dorv_core* core, const char* dir) {
  int from = event_count();
  int req = dictate(core, "你好世界");
  /* The road in order: starting, listening, result, inserting, request. */
  const char* road[][2] = {{"state", "\"phase\":\"starting\""},
                           {"state", "\"phase\":\"listening\""},
                           {"result", "\"task_id\":\"t1-1\""},
                           {"state", "\"phase\":\"inserting\""},
                           {"submit_request", "\"task_id\":\"t1-1\""}};
  int at = from;
  for (size_t k = 0; k < sizeof road / sizeof road[0]; ++k) {
    int i = wait_event(at, road[k][0], road[k][1], 1);
    CHECK(i >= 0 && i <= req, "step %zu (%s %s) missing or out of order", k, road[k][0], road[k][1]);
    // The next step is sought only behind this one, which turns the search into a check of order.
    // The last step is the request itself, hence i <= req and not i < req.
    if (i >= 0) at = i + 1;
  }
  CHECK(count_events(from, "state", "\"phase\":\"processing\"") == 0, "an injected text is never processing");
  const char* r = event_at(req);
  CHECK(strstr(r, "\"mode\":\"paste\"") && strstr(r, "\"phase\":\"inserting\"") && strstr(r, "\"text\":\"你好世界\"") &&
            strstr(r, "\"session\":1"),
        "submit_request payload: %s", r);
  // Searched from the start of the dictation, since the result precedes the request.
  int res = wait_event(from, "result", NULL, 1);
  CHECK(strstr(event_at(res), "\"history_id\":\"h1\"") != NULL, "result names its history entry: %s", event_at(res));
  /* The files are written after the request, before the statistics. */
  CHECK(wait_event(req, "stats", NULL, WAIT_SECS) >= 0, "no stats after the request");
  CHECK(file_exists(dir, "pending/last_result.txt"), "last result kept until the report");
  CHECK(has(dorv_get_last_result(core), "你好世界"), "last result slot");
  CHECK(has(dorv_get_history(core, 10), "\"status\":\"pending\""), "history entry pending before the report");

  // A new starting point: a stats event has already come for the request, and the one awaited
  // below must belong to the report.
  from = event_count();
  CHECK(dorv_submit_result(core, "t1-1", "ok", NULL) == 0, "submit_result ok");
  CHECK(wait_event(from, "state", "\"phase\":\"idle\"", WAIT_SECS) >= 0, "idle after the report");
  CHECK(wait_event(from, "stats", "\"sessions\":1", WAIT_SECS) >= 0, "stats after the report");
  CHECK(has(dorv_get_history(core, 10), "\"id\":\"h1\",\"at\""), "history entry h1");
  CHECK(has(dorv_get_history(core, 10), "\"status\":\"inserted\""), "history entry inserted");
  CHECK(!file_exists(dir, "pending/last_result.txt"), "last_result.txt gone after ok");
}

static void insertion_timeout(dorv_core* core) {
  // No report is sent for this task, so the core's own timer has to end the insertion.
  int req = dictate(core, "超时的文字");
  CHECK(strstr(event_at(req), "\"task_id\":\"t2-2\"") != NULL, "second task is t2-2");
  double t0 = now_secs();
  int e = wait_event(req, "error", "\"code\":\"submit_timeout\"", WAIT_SECS);
  double waited = now_secs() - t0;
  CHECK(e >= 0, "submit_timeout");
  // The clock starts only once the test has seen the request, a little after the core's timer, so
  // slightly under 6 s can be measured. Half a second is allowed for that; the upper bound is
  // WAIT_SECS.
  CHECK(waited > 5.5, "time-out came after %.2f s, not 6", waited);
  CHECK(strstr(event_at(e), "上屏结果未知（任务 t2-2），文字已保存，可从菜单复制") != NULL, "time-out text: %s",
        event_at(e));
  // Exactly the next index: no other event may come between the error and the return to idle.
  CHECK(wait_event(e, "state", "\"phase\":\"idle\"", 1) == e + 1, "idle right after the time-out");
  /* A late "ok" still marks the entry inserted. */
  int from = event_count();
  // The session is already idle here, so this shows that a report can still reach the history
  // entry of a task that has timed out.
  CHECK(dorv_submit_result(core, "t2-2", "ok", "") == 0, "late report");
  CHECK(wait_event(from, "stats", NULL, WAIT_SECS) >= 0, "late report handled");
  char* h = dorv_get_history(core, 1);
  CHECK(h && strstr(h, "\"id\":\"h2\"") && strstr(h, "\"status\":\"inserted\""), "late ok marks h2: %s", h);
  dorv_string_free(h);
}

static void wrong_task_and_cancel(dorv_core* core) {
  int req = dictate(core, "第三次");
  CHECK(strstr(event_at(req), "\"task_id\":\"t3-3\"") != NULL, "third task is t3-3");
  // Taken after the request, so the state count below covers just the stale report and the cancel.
  int from = event_count();
  CHECK(dorv_submit_result(core, "t9-9", "ok", NULL) == 0, "stale report queued");
  int e = wait_event(from, "error", "\"code\":\"stale_submit\"", WAIT_SECS);
  CHECK(e >= 0 && strstr(event_at(e), "上屏回报与当前任务不匹配，已忽略"), "stale_submit");
  CHECK(dorv_cancel(core) == 0, "cancel queued");
  e = wait_event(from, "error", "\"code\":\"cancel_rejected\"", WAIT_SECS);
  CHECK(e >= 0 && strstr(event_at(e), "文字已在粘贴中，无法取消"), "cancel_rejected");
  // Both error answers have arrived by now, so both commands were handled. With no needle, a state
  // event of any phase would count.
  CHECK(count_events(from, "state", NULL) == 0, "neither moved the session");
  /* The right task still closes it; a failed insertion keeps the entry pending. */
  CHECK(dorv_submit_result(core, "t3-3", "unknown", NULL) == 0, "report unknown");
  e = wait_event(from, "error", "\"code\":\"submit_unknown\"", WAIT_SECS);
  CHECK(e >= 0 && strstr(event_at(e), "无法自动粘贴，文字已保存，可从菜单复制"), "submit_unknown default text");
  CHECK(wait_event(e, "state", "\"phase\":\"idle\"", WAIT_SECS) >= 0, "idle after unknown");
  char* h = dorv_get_history(core, 1);
  CHECK(h && strstr(h, "\"id\":\"h3\"") && strstr(h, "\"status\":\"pending\""), "unknown leaves h3 pending: %s", h);
  dorv_string_free(h);
}

// Two kinds of refusal: -1 for a string that is not an engine name, compared exactly including
// case and spaces, and -4 for a known engine whose models are absent from the fresh directory.
static void engine_checks(dorv_core* core, const char* dir) {
  CHECK(dorv_set_engine(core, "Sense") == -1, "Sense is not a name");
  CHECK(dorv_set_engine(core, " sense") == -1, "names are exact");
  CHECK(dorv_set_engine(core, "whisper") == -1, "unknown name");
  CHECK(dorv_set_engine(core, NULL) == -1, "null name");
  CHECK(dorv_set_engine(core, "sense") == -4, "sense without models");
  CHECK(dorv_set_engine(core, "qwen3") == -4, "qwen3 without models");
  int from = event_count();
  CHECK(dorv_set_engine(core, "stub") == 0, "stub always goes");
  int c = wait_event(from, "config_changed", "\"engine\":\"stub\"", WAIT_SECS);
  CHECK(c >= 0, "config_changed for stub");
  int e = wait_event(from, "error", "\"code\":\"engine_ready\"", WAIT_SECS);
  CHECK(e > c && strstr(event_at(e), "已切换到 stub，下次录音生效"), "engine_ready after config_changed");
  char* toml = slurp(dir, "config.toml");
  CHECK(toml && strstr(toml, "active = \"stub\""), "config.toml names stub");
  free(toml);
  CHECK(has(dorv_get_config_json(core), "\"engine\":\"stub\""), "configuration names stub");
}

static void two_quick_patches(dorv_core* core, const char* dir) {
  /* Hold the worker inside an event so both patches are published before
   * it sees either. */
  pthread_mutex_lock(&mu);
  // Raised under mu because the callback reads it under mu. It must be up before the cancel, or
  // the idle event could pass without being held.
  hold_idle = 1;
  pthread_mutex_unlock(&mu);
  int from = event_count();
  // With no session running, a cancel is answered by an idle state event, and that is the event
  // the callback holds.
  CHECK(dorv_cancel(core) == 0, "cancel to hold the worker");
  pthread_mutex_lock(&mu);
  while (!holding) pthread_cond_wait(&cv, &mu);
  pthread_mutex_unlock(&mu);

  char* err = NULL;
  // The worker is parked at this point, so a return of 0 shows that the call does not wait for it.
  CHECK(dorv_set_config_json(core, "{\"min_record_ms\":500}", &err) == 0 && err == NULL, "first patch");
  CHECK(dorv_set_config_json(core, "{\"min_record_ms\":600,\"polish_api_key\":\"sk-secret\"}", &err) == 0,
        "second patch");
  CHECK(has(dorv_get_config_json(core), "\"min_record_ms\":600"), "published at once");
  // The refused patch sets err to a string the caller must free. It also must not add to the count
  // of applied configurations below.
  CHECK(dorv_set_config_json(core, "{\"engine\":\"whisper\"}", &err) == -3 && err && strstr(err, "whisper"),
        "bad patch gives -3");
  dorv_string_free(err);
  err = NULL;

  pthread_mutex_lock(&mu);
  hold_idle = 0;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
  /* A later command marks the point where both patches were handled. */
  CHECK(dorv_cancel(core) == 0, "second cancel");
  // The first idle is the held one, as from was taken before the first cancel; the search from
  // idle + 1 finds that of the second cancel. Only then is the count of config_changed final.
  int idle = wait_event(from, "state", "\"phase\":\"idle\"", WAIT_SECS);
  idle = wait_event(idle + 1, "state", "\"phase\":\"idle\"", WAIT_SECS);
  CHECK(idle >= 0, "worker went on");
  CHECK(count_events(from, "config_changed", NULL) == 1, "one configuration applied, not two");
  int c = wait_event(from, "config_changed", NULL, 1);
  CHECK(c >= 0 && strstr(event_at(c), "min_record_ms = 600"), "the second one: %s", event_at(c));
  CHECK(c >= 0 && !strstr(event_at(c), "sk-secret"), "the event never carries the API key");
  char* toml = slurp(dir, "config.toml");
  CHECK(toml && strstr(toml, "min_record_ms = 600") && strstr(toml, "sk-secret"), "saved with the key");
  free(toml);
  CHECK(!has(dorv_get_config_toml(core), "sk-secret"), "the shell's TOML leaves the key out");
}

static void null_handles(void) {
  // A marker compared by address only and never freed. If any of the calls below cleared or set
  // err_out, err would no longer equal it.
  char* sentinel = (char*)"untouched";
  char* err = sentinel;
  int32_t (*plain[])(dorv_core*) = {dorv_hotkey_down,   dorv_hotkey_up,       dorv_cancel,      dorv_retry_failed,
                                    dorv_meter_start,   dorv_meter_stop,      dorv_debug_panic, dorv_clear_event_cb,
                                    dorv_clear_history, dorv_drop_last_result};
  for (size_t i = 0; i < sizeof plain / sizeof plain[0]; ++i) CHECK(plain[i](NULL) == -1, "plain export %zu", i);
  CHECK(dorv_set_event_cb(NULL, on_event, NULL) == -1, "set_event_cb");
  CHECK(dorv_submit_result(NULL, "t1-1", "ok", NULL) == -1, "submit_result");
  CHECK(dorv_note_foreground_app(NULL, "Editor") == -1, "note_foreground_app");
  CHECK(dorv_debug_record(NULL, 1) == -1, "debug_record");
  CHECK(dorv_debug_submit_text(NULL, "x") == -1, "debug_submit_text");
  CHECK(dorv_set_test_mode(NULL, 1) == -1, "set_test_mode");
  CHECK(dorv_set_engine(NULL, "stub") == -1, "set_engine");
  CHECK(dorv_delete_history(NULL, "h1") == -1, "delete_history");
  CHECK(dorv_set_config_json(NULL, "{}", &err) == -1, "set_config_json");
  CHECK(dorv_set_config_toml(NULL, "", &err) == -1, "set_config_toml");
  CHECK(dorv_set_hotwords(NULL, "[]", &err) == -1, "set_hotwords");
  CHECK(dorv_set_profiles(NULL, "[]", &err) == -1, "set_profiles");
  CHECK(dorv_set_active_profile(NULL, "x", &err) == -1, "set_active_profile");
  CHECK(dorv_decode_wav(NULL, "/x.wav", &err) == -1, "decode_wav");
  CHECK(dorv_retry_segment(NULL, 0, &err) == -1, "retry_segment");
  CHECK(err == sentinel, "a null handle leaves err_out untouched");
  char* (*getters[])(dorv_core*) = {dorv_get_config_json, dorv_get_config_toml, dorv_get_hotwords,   dorv_get_profiles,
                                    dorv_get_stats,       dorv_get_last_result, dorv_failed_segments};
  for (size_t i = 0; i < sizeof getters / sizeof getters[0]; ++i) CHECK(getters[i](NULL) == NULL, "getter %zu", i);
  CHECK(dorv_get_history(NULL, 5) == NULL, "get_history");
  // Both release functions accept null; returning from them is the whole check.
  dorv_core_free(NULL);
  dorv_string_free(NULL);
}

// Has to be the last scenario: the worker does not come back after the fault, and later commands
// are refused with -2.
static void worker_fault(dorv_core* core) {
  int from = event_count();
  CHECK(dorv_debug_panic(core) == 0, "debug_panic queued");
  int e = wait_event(from, "error", "\"code\":\"worker_panic\"", WAIT_SECS);
  CHECK(e >= 0 && strstr(event_at(e), "核心内部错误，请重启 Dorv（详情见控制台日志）"), "worker_panic");
  int32_t (*plain[])(dorv_core*) = {dorv_hotkey_down, dorv_hotkey_up,  dorv_cancel,     dorv_retry_failed,
                                    dorv_meter_start, dorv_meter_stop, dorv_debug_panic};
  for (size_t i = 0; i < sizeof plain / sizeof plain[0]; ++i) CHECK(plain[i](core) == -2, "-2 after a fault: %zu", i);
  CHECK(dorv_submit_result(core, "t1-1", "ok", NULL) == -2, "submit_result -2");
  CHECK(dorv_note_foreground_app(core, "x") == -2, "note_foreground_app -2");
  CHECK(dorv_debug_record(core, 1) == -2, "debug_record -2");
  CHECK(dorv_set_engine(core, "stub") == -2, "set_engine -2");
  CHECK(dorv_set_event_cb(core, on_event, NULL) == -2, "set_event_cb -2");
  // Unlike the other commands here, this one still returns 0 though its text goes nowhere.
  CHECK(dorv_debug_submit_text(core, "dropped") == 0, "debug_submit_text still 0");
  char* err = NULL;
  // The -2 does not mean that nothing changed: the getter below already shows 700, so the patch
  // was published although no worker is left to apply it.
  CHECK(dorv_set_config_json(core, "{\"min_record_ms\":700}", &err) == -2 && err && strcmp(err, "核心已关机") == 0,
        "set_config_json -2 with its message");
  dorv_string_free(err);
  /* Getters keep answering. */
  CHECK(has(dorv_get_config_json(core), "\"min_record_ms\":700"), "getter after the fault");
}

int main(void) {
  // mkdtemp rewrites this array in place and dir points into it, so it must live as long as main
  // uses the directory.
  char tmpl[] = "/tmp/dorv-c-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;

  null_handles();

  dorv_core* core = dorv_core_new(dir);
  if (!core) {
    fprintf(stderr, "FAIL: dorv_core_new\n");
    return 1;
  }
  CHECK(dorv_set_event_cb(core, NULL, NULL) == -1, "null callback refused");
  // Installed before the first command, so the list holds the events of every scenario.
  CHECK(dorv_set_event_cb(core, on_event, NULL) == 0, "callback installed");

  // The order is fixed: the task and history numbers checked in the first three count up from one
  // scenario to the next, and the worker fault ends all further work.
  whole_session(core, dir);
  insertion_timeout(core);
  wrong_task_and_cancel(core);
  engine_checks(core, dir);
  two_quick_patches(core, dir);
  worker_fault(core);

  dorv_core_free(core);
  int after = event_count();
  // worker_fault called dorv_debug_panic a second time; that call was refused and must not have
  // produced another event.
  CHECK(count_events(0, "error", "\"code\":\"worker_panic\"") == 1, "exactly one worker_panic");
  CHECK(event_count() == after, "nothing after free");

  for (int i = 0; i < n_events; ++i) free(events[i]);
  char cmd[4200];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  // A directory that cannot be removed is only reported and does not fail the test.
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  return failures ? 1 : 0;
}
