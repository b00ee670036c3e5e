/*
 * Implements the core's function table with captureless functions that log calls as text and
 * answer from what the test has set. The table holds no state: its functions log to the fake
 * registered in `current`, while status, replies and the callback slot come from the object behind
 * the handle. Four helpers cover the usual shapes of a call, and the rest are written out in the
 * table. Text goes out through hand() and has to come back through string_free, which keeps the
 * live count right. A fake must be alive whenever the table is used.
 */
#include "testing/FakeCore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace dorv::testing {
namespace {

// The fake built last. Plain function pointers cannot capture an object, so the table finds its
// fake here.
FakeCore* current = nullptr;

FakeCore& fake() {
  if (!current) throw std::logic_error("no FakeCore alive");
  return *current;
}

// Undoes the cast in FakeCore::handle(); the handle is the fake's own address, so it is valid only
// while that fake lives.
FakeCore* of(CoreHandle h) { return reinterpret_cast<FakeCore*>(h); }

// Makes a null argument visible in the log: a null path is recorded as decode_wav(NULL).
std::string text(const char* s) { return s ? std::string(s) : std::string("NULL"); }

// The call is recorded before the handle is checked, so a call with a null handle still appears in
// calls(), here with -1 as its result.
int32_t statusCall(CoreHandle h, const std::string& call) {
  fake().record(call);
  return h ? of(h)->status : -1;
}

// The error text is handed out only when `status` is non-zero; on success err is left untouched,
// even if `error` is set.
int32_t errorCall(CoreHandle h, const std::string& call, char** err) {
  fake().record(call);
  if (!h) return DORV_ERR_INVALID;
  if (of(h)->status != 0) of(h)->storeError(err);
  return of(h)->status;
}

// The export name is both the log entry and the key into `replies`. A missing key and a key
// holding nullopt both give null.
char* getter(CoreHandle h, const std::string& name) {
  fake().record(name);
  if (!h) return nullptr;
  auto it = of(h)->replies.find(name);
  return it == of(h)->replies.end() ? nullptr : of(h)->hand(it->second);
}

// `name` finds the reply and `call` is what gets logged, so one reply serves whatever the
// arguments are. Unlike errorCall(), this does not look at `status`: a set `error` is stored even
// when a reply is returned too.
char* textCall(CoreHandle h, const std::string& name, const std::string& call, char** err) {
  fake().record(call);
  if (!h) return nullptr;
  of(h)->storeError(err);
  auto it = of(h)->replies.find(name);
  return it == of(h)->replies.end() ? nullptr : of(h)->hand(it->second);
}

}  // namespace

FakeCore::FakeCore() { current = this; }

FakeCore::~FakeCore() {
  // A newer fake may have taken over; destroying the older one must not unregister it.
  if (current == this) current = nullptr;
}

std::vector<std::string> FakeCore::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool FakeCore::called(const std::string& name) const {
  // Works on the copy from calls(), which has released the mutex by the time the search runs.
  const auto all = calls();
  // The opening bracket in the prefix keeps names apart: set_config matches neither
  // set_config_json nor set_config_json(x), while set_config_json matches both.
  return std::any_of(all.begin(), all.end(),
                     [&](const std::string& c) { return c == name || c.rfind(name + "(", 0) == 0; });
}

void FakeCore::record(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

std::pair<CoreEventCallback, void*> FakeCore::slot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both halves are read under one lock, so a callback is never paired with another registration's
  // user pointer.
  return {cb_, user_};
}

void FakeCore::setSlot(CoreEventCallback cb, void* user) {
  std::lock_guard<std::mutex> lock(mutex_);
  cb_ = cb;
  user_ = user;
}

void FakeCore::emitEvent(const std::string& json) const {
  auto [cb, user] = slot();
  // The callback may call back into the fake, and record() locks the same non-recursive mutex;
  // holding it here would deadlock.
  if (cb) cb(json.c_str(), user);
}

char* FakeCore::hand(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // One extra byte for the terminator. The block comes from malloc because release() gives it back
  // with free.
  char* s = static_cast<char*>(std::malloc(text->size() + 1));
  std::memcpy(s, text->c_str(), text->size() + 1);
  ++live_;
  return s;
}

void FakeCore::release(char* s) {
  // Null was never counted by hand(), so it must not lower the count.
  if (!s) return;
  --live_;
  std::free(s);
}

void FakeCore::storeError(char** err_out) {
  // With no `error` set, *err_out keeps its old value, so the caller has to initialise it. A
  // stored text counts as live until it is released.
  if (err_out && error) *err_out = hand(error);
}

const CoreApi& FakeCore::api() {
  // Built once and shared by every fake, so a reference to it stays valid from one test to the
  // next. Designated initialisers must follow the declaration order in CoreApi.
  static const CoreApi table{
      .abi_version = []() -> int32_t { return static_cast<int32_t>(fake().abiVersion); },
      .core_new = [](const char* dir) -> CoreHandle {
        fake().record("core_new(" + text(dir) + ")");
        // A refused creation is still in the log, recorded before null is returned.
        return fake().failNew ? nullptr : fake().handle();
      },
      .core_free =
          [](CoreHandle h) {
            fake().record("core_free");
            if (!h) return;
            // Runs before freed() turns true, so the hook sees the fake as not yet freed. The
            // object itself is not destroyed; it belongs to the test.
            if (of(h)->onFree) of(h)->onFree();
            of(h)->setFreed();
          },
      .set_event_cb = [](CoreHandle h, CoreEventCallback cb, void* user) -> int32_t {
        fake().record("set_event_cb");
        if (!h || !cb) return DORV_ERR_INVALID;
        // A refused registration leaves the slot as it was.
        if (of(h)->setCallbackStatus != 0) return of(h)->setCallbackStatus;
        of(h)->setSlot(cb, user);
        return 0;
      },
      .clear_event_cb = [](CoreHandle h) -> int32_t {
        fake().record("clear_event_cb");
        if (!h) return DORV_ERR_INVALID;
        of(h)->setSlot(nullptr, nullptr);
        return 0;
      },
      .string_free = [](char* s) { fake().release(s); },

      .hotkey_down = [](CoreHandle h) { return statusCall(h, "hotkey_down"); },
      .hotkey_up = [](CoreHandle h) { return statusCall(h, "hotkey_up"); },
      .cancel = [](CoreHandle h) { return statusCall(h, "cancel"); },
      .submit_result =
          [](CoreHandle h, const char* task, const char* st, const char* detail) {
            // With a null detail the entry reads, for instance, submit_result(t1,ok,NULL).
            return statusCall(h, "submit_result(" + text(task) + "," + text(st) + "," + text(detail) + ")");
          },
      .note_foreground_app = [](CoreHandle h,
                                const char* name) { return statusCall(h, "note_foreground_app(" + text(name) + ")"); },
      .retry_failed = [](CoreHandle h) { return statusCall(h, "retry_failed"); },
      .retry_segment = [](CoreHandle h, int32_t i,
                          char** err) { return errorCall(h, "retry_segment(" + std::to_string(i) + ")", err); },
      .drop_last_result = [](CoreHandle h) { return statusCall(h, "drop_last_result"); },
      .meter_start = [](CoreHandle h) { return statusCall(h, "meter_start"); },
      .meter_stop = [](CoreHandle h) { return statusCall(h, "meter_stop"); },

      .set_test_mode = [](CoreHandle h, int32_t on) -> int32_t {
        // Logs the number as passed, while testMode() keeps only whether it was non-zero: 2 is
        // logged as 2 and stored as true. `status` plays no part here.
        fake().record("set_test_mode(" + std::to_string(on) + ")");
        if (!h) return DORV_ERR_INVALID;
        of(h)->setTestMode(on != 0);
        return 0;
      },
      .decode_wav = [](CoreHandle h, const char* path,
                       char** err) { return errorCall(h, "decode_wav(" + text(path) + ")", err); },
      .debug_record = [](CoreHandle h, int32_t s) { return statusCall(h, "debug_record(" + std::to_string(s) + ")"); },
      .debug_submit_text = [](CoreHandle h,
                              const char* t) { return statusCall(h, "debug_submit_text(" + text(t) + ")"); },
      .debug_panic = [](CoreHandle h) { return statusCall(h, "debug_panic"); },

      .get_config_json = [](CoreHandle h) { return getter(h, "get_config_json"); },
      .set_config_json = [](CoreHandle h, const char* p,
                            char** err) { return errorCall(h, "set_config_json(" + text(p) + ")", err); },
      .get_config_toml = [](CoreHandle h) { return getter(h, "get_config_toml"); },
      .set_config_toml = [](CoreHandle h, const char* t,
                            char** err) { return errorCall(h, "set_config_toml(" + text(t) + ")", err); },
      .set_engine = [](CoreHandle h, const char* n) { return statusCall(h, "set_engine(" + text(n) + ")"); },
      .get_hotwords = [](CoreHandle h) { return getter(h, "get_hotwords"); },
      .set_hotwords = [](CoreHandle h, const char* j,
                         char** err) { return errorCall(h, "set_hotwords(" + text(j) + ")", err); },
      .get_profiles = [](CoreHandle h) { return getter(h, "get_profiles"); },
      .set_profiles = [](CoreHandle h, const char* j,
                         char** err) { return errorCall(h, "set_profiles(" + text(j) + ")", err); },
      .set_active_profile = [](CoreHandle h, const char* n,
                               char** err) { return errorCall(h, "set_active_profile(" + text(n) + ")", err); },

      .get_history = [](CoreHandle h, int32_t) { return getter(h, "get_history"); },
      .delete_history = [](CoreHandle h, const char* id) { return statusCall(h, "delete_history(" + text(id) + ")"); },
      .clear_history = [](CoreHandle h) { return statusCall(h, "clear_history"); },
      .get_stats = [](CoreHandle h) { return getter(h, "get_stats"); },
      .get_last_result = [](CoreHandle h) { return getter(h, "get_last_result"); },
      .failed_segments = [](CoreHandle h) { return getter(h, "failed_segments"); },
      .list_devices = [](CoreHandle h) { return getter(h, "list_devices"); },
      .models_list = [](CoreHandle h) { return getter(h, "models_list"); },
      .models_pull = [](CoreHandle h, const char* id,
                        char** err) { return errorCall(h, "models_pull(" + text(id) + ")", err); },
      .lan_log = [](CoreHandle h) { return getter(h, "lan_log"); },
      .diagnose = [](CoreHandle h) { return getter(h, "diagnose"); },

      .voice_state = [](CoreHandle h) { return getter(h, "voice_state"); },
      .voice_enroll_mic = [](CoreHandle h, int32_t s,
                             char** err) { return errorCall(h, "voice_enroll_mic(" + std::to_string(s) + ")", err); },
      .voice_enroll_wav = [](CoreHandle h, const char* p,
                             char** err) { return errorCall(h, "voice_enroll_wav(" + text(p) + ")", err); },
      .voice_clear = [](CoreHandle h, char** err) { return errorCall(h, "voice_clear", err); },

      .polish_test = [](CoreHandle h, char** err) { return textCall(h, "polish_test", "polish_test", err); },
      .polish_models = [](CoreHandle h, char** err) { return textCall(h, "polish_models", "polish_models", err); },
      .run_command =
          [](CoreHandle h, const char* i, const char* t, char** err) {
            // The reply is looked up under plain run_command, while the log entry carries both
            // arguments.
            return textCall(h, "run_command", "run_command(" + text(i) + "," + text(t) + ")", err);
          },
  };
  return table;
}

}  // namespace dorv::testing
