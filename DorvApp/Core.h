// Core: the shell's one owner of the core handle and its one way to the
// core. It checks the interface version, registers the event callback,
// turns each event envelope into a CoreEvent on the main thread, remembers
// the last result text and wraps every dorv_* call the shell makes: texts in
// and out as QString, returned strings released here, statuses as dorv.h
// names them (a bridge without a core answers DORV_ERR_INVALID and calls
// nothing). Main thread only, except the trampoline, which runs on whichever
// core thread emits an event, and voiceEnrollMic(), which blocks and runs on
// a pool thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CoreApi.h"
#include "CoreEvent.h"
#include "dorv.hpp"

namespace dorv {

class EventContext;

class Core final : public QObject {
 public:
  // Creates the core through `api`; null when the interface's major version
  // is not 1, the core cannot be made, or its callback cannot be set.
  static std::unique_ptr<Core> create(const CoreApi& api);
  // The interface version the library reports (major << 16 | minor).
  static uint32_t abiVersion(const CoreApi& api);
  // A bridge with no core behind it, as after a failed start: every wrapper
  // answers as it does without a handle. For tests of the callers.
  static std::unique_ptr<Core> withoutHandle(const CoreApi& api);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Clears the callback and frees the core now (its threads joined, its
  // configuration directory let go); the bridge stays and answers as one
  // without a handle.
  void freeCore();

  CoreHandle handle() const { return handle_.get(); }

  // The text of the last `result` event, or of the last lastResult() reply.
  std::optional<QString> lastText;
  // The single consumer of events; set once by the application delegate.
  std::function<void(const CoreEvent&)> onEvent;

  struct Outcome {
    int32_t status = DORV_ERR_INVALID;
    std::optional<QString> error;
  };
  struct TextOutcome {
    std::optional<QString> text;
    std::optional<QString> error;
  };

  // Session commands; the core reports what follows through its events.
  int32_t hotkeyDown();
  int32_t hotkeyUp();
  int32_t cancel();
  int32_t retryFailed();
  int32_t dropLastResult();
  int32_t meterStart();
  int32_t meterStop();
  int32_t clearHistory();
  int32_t setTestMode(bool on);
  int32_t debugRecord(int32_t seconds);

  // The JSON documents of the getters; none without a core or a reply.
  std::optional<QString> configJson();
  std::optional<QString> modelsList();
  std::optional<QString> devices();
  std::optional<QString> stats();
  std::optional<QString> history(int32_t limit);
  // Asked even without a core: the core answers a null handle with nothing.
  std::optional<QString> lanLog();
  std::optional<QString> hotwords();
  std::optional<QString> profiles();
  std::optional<QString> voiceState();
  std::optional<QString> diagnose();

  Outcome pullModel(const QString& id);
  // Records from the microphone for `seconds` and blocks until it ends.
  Outcome voiceEnrollMic(int32_t seconds);
  Outcome voiceEnrollWav(const QString& path);
  Outcome voiceClear();
  Outcome retrySegment(int64_t index);
  void submitResult(const QString& taskId, const QString& status, const QString& detail);
  Outcome decodeWav(const QString& path);
  std::optional<QString> lastResult();
  std::vector<int64_t> failedSegments();
  void debugSubmitText(const QString& text);
  void noteForegroundApp(const QString& name);
  std::pair<QStringList, std::optional<QString>> polishModels();
  TextOutcome polishTest();
  TextOutcome runCommand(const QString& instruction, const QString& text);
  Outcome setConfigToml(const QString& toml);
  Outcome setConfigJson(const QString& json);
  Outcome setHotwords(const QString& json);
  Outcome setProfiles(const QString& json);
  Outcome setActiveProfile(const QString& name);
  int32_t setEngine(const QString& name);
  int32_t deleteHistory(const QString& id);

  // Runs on the main thread for every event, in the order the core called
  // the callback.
  void deliverEvent(const CoreEvent& event);

  // The one C callback registered with the core.
  static void coreEventTrampoline(const char* json, void* user);

 private:
  explicit Core(const CoreApi& api);
  // Copies a string the core returned and releases it through the table;
  // none for NULL.
  std::optional<QString> take(char* s) const;
  std::optional<QString> fetch(char* (*getter)(CoreHandle));
  int32_t command(int32_t (*fn)(CoreHandle));
  Outcome callWithError(int32_t (*fn)(CoreHandle, const char*, char**), const QString& arg);
  void passText(int32_t (*fn)(CoreHandle, const char*), const QString& text);

  const CoreApi& api_;
  CorePtr handle_;  // freed through the table's core_free, never dorv_core_free itself
  std::shared_ptr<EventContext> context_;
};

}  // namespace dorv
