// A core played by the tests behind the CoreApi seam: it records every call
// in order, answers from settable replies, keeps the one callback slot the
// way the real core does (read under a lock, called outside it) and counts
// the strings it handed out so that a test can see each one released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreApi.h"

namespace dorv::testing {

class FakeCore {
 public:
  FakeCore();  // becomes the fake that api() dispatches to
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  static const CoreApi& api();

  // Set before the core is created.
  uint32_t abiVersion = (DORV_ABI_MAJOR << 16) | DORV_ABI_MINOR;
  bool failNew = false;
  int32_t setCallbackStatus = 0;
  std::function<void()> onFree;  // runs inside core_free

  // Replies: a getter or text call by export name ("get_last_result", ...)
  // returns the text, or NULL when absent. Status calls return `status` and
  // store `error` through err_out when it is set.
  std::map<std::string, std::optional<std::string>> replies;
  int32_t status = 0;
  std::optional<std::string> error;

  // Every call, in order, as "name" or "name(arg,...)".
  std::vector<std::string> calls() const;
  bool called(const std::string& name) const;
  void record(std::string call);

  // The callback slot as the core keeps it.
  std::pair<CoreEventCallback, void*> slot() const;
  void setSlot(CoreEventCallback cb, void* user);
  // Emits one event as the core does: the slot is read under the lock and
  // the callback called after the lock is released, on the calling thread.
  void emitEvent(const std::string& json) const;

  // The handle the fake hands out: this object, behind the core's opaque type.
  CoreHandle handle() { return reinterpret_cast<CoreHandle>(this); }
  bool freed() const { return freed_; }
  bool testMode() const { return testMode_; }
  void setTestMode(bool on) { testMode_ = on; }
  void setFreed() { freed_ = true; }

  // Strings handed out and not yet given back to string_free.
  int liveStrings() const { return live_; }
  char* hand(const std::optional<std::string>& text);
  void release(char* s);
  void storeError(char** err_out);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  CoreEventCallback cb_ = nullptr;
  void* user_ = nullptr;
  std::atomic<bool> freed_{false};
  std::atomic<bool> testMode_{false};
  std::atomic<int> live_{0};
};

}  // namespace dorv::testing
