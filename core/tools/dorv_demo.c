/* A small command-line demonstration of the core through its C interface:
 * decodes one 16 kHz WAV file with the configured models (DORV_CONFIG_DIR,
 * else ~/.dorv) through dorv_decode_wav and prints the text. Test mode is
 * on, so nothing lands in the history or the kept files.
 *
 *   dorv_demo <file.wav>
 *
 * Exit status: 0 text printed, 1 the core reported an error, 2 usage or a
 * failure to start, 3 no answer within two minutes. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dorv.h"

#define WAIT_SECS 120

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static char* request; /* the submit_request event */
static char* failure; /* the first error event */
static int finished;  /* a request, or an error followed by idle */

static int has_type(const char* ev, const char* type) {
  char t[64];
  snprintf(t, sizeof t, "\"type\":\"%s\"}", type);
  size_t lt = strlen(t), le = strlen(ev);
  return le >= lt && strcmp(ev + le - lt, t) == 0; /* keys are sorted: type is last */
}

static void on_event(const char* json, void* user) {
  (void)user;
  pthread_mutex_lock(&mu);
  if (has_type(json, "submit_request") && !request) {
    request = strdup(json);
    finished = 1;
  } else if (has_type(json, "error") && !failure) {
    failure = strdup(json);
  } else if (has_type(json, "notice")) {
    fprintf(stderr, "notice: %s\n", json);
  } else if (failure && has_type(json, "state") && strstr(json, "\"phase\":\"idle\"")) {
    finished = 1;
  }
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

/* The string value of "key" in a compact JSON text, unescaped (the core
 * writes UTF-8 as it is and escapes only quotes, backslashes and control
 * characters); a heap string, or NULL when the key is missing. */
static char* string_field(const char* json, const char* key) {
  char k[64];
  snprintf(k, sizeof k, "\"%s\":\"", key);
  const char* p = strstr(json, k);
  if (!p) return NULL;
  p += strlen(k);
  char *out = malloc(strlen(p) + 1), *o = out;
  while (*p && *p != '"') {
    if (*p != '\\') {
      *o++ = *p++;
      continue;
    }
    ++p;
    switch (*p) {
      case 'n':
        *o++ = '\n';
        break;
      case 't':
        *o++ = '\t';
        break;
      case 'r':
        *o++ = '\r';
        break;
      case 'b':
        *o++ = '\b';
        break;
      case 'f':
        *o++ = '\f';
        break;
      case 'u': { /* only control characters come as \u00XX */
        unsigned v = 0;
        if (sscanf(p + 1, "%4x", &v) == 1) *o++ = (char)v;
        p += 4;
        break;
      }
      default:
        *o++ = *p;
        break; /* \" \\ \/ */
    }
    if (*p) ++p;
  }
  *o = 0;
  return out;
}

int main(int argc, char** argv) {
  int32_t v = dorv_abi_version();
  fprintf(stderr, "Dorv core ABI v%d.%d\n", (int)(v >> 16), (int)(v & 0xFFFF));
  if (argc != 2) {
    fprintf(stderr, "usage: %s <16 kHz WAV file>\n", argv[0]);
    return 2;
  }

  dorv_core* core = dorv_core_new(NULL);
  if (!core) {
    fprintf(stderr, "the core did not start\n");
    return 2;
  }
  dorv_set_test_mode(core, 1);
  dorv_set_event_cb(core, on_event, NULL);

  char* err = NULL;
  int32_t rc = dorv_decode_wav(core, argv[1], &err);
  if (rc != 0) {
    fprintf(stderr, "%s\n", err ? err : "dorv_decode_wav failed");
    dorv_string_free(err);
    dorv_core_free(core);
    return 2;
  }

  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += WAIT_SECS;
  pthread_mutex_lock(&mu);
  while (!finished && pthread_cond_timedwait(&cv, &mu, &deadline) != ETIMEDOUT) {
  }
  int status = 3;
  if (request) {
    char* text = string_field(request, "text");
    char* task = string_field(request, "task_id");
    printf("%s\n", text ? text : "");
    if (task) dorv_submit_result(core, task, "ok", NULL);
    free(text);
    free(task);
    status = 0;
  } else if (failure) {
    char* code = string_field(failure, "code");
    char* message = string_field(failure, "message");
    fprintf(stderr, "%s: %s\n", code ? code : "error", message ? message : "");
    free(code);
    free(message);
    status = 1;
  } else {
    fprintf(stderr, "no answer within %d s\n", WAIT_SECS);
  }
  /* An error before the request (partial_result, a polish notice) is only
   * shown when no text came. */
  if (request && failure) fprintf(stderr, "note: %s\n", failure);
  pthread_mutex_unlock(&mu);

  dorv_core_free(core);
  free(request);
  free(failure);
  return status;
}
