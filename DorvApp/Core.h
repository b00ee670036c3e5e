// Core: the shell's one owner of the core handle. It checks the interface
// version, registers the event callback, turns each event envelope into a
// CoreEvent on the main thread, remembers the last result text and wraps the
// dorv_* calls whose texts, error out-parameters or JSON replies need
// converting. Main thread only, except the trampoline, which runs on
// whichever core thread emits an event.
#pragma once

#include <QByteArrayView>
#include <QJsonObject>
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
#include "dorv.hpp"

namespace dorv {

// One event envelope of the core, on the shell's side. Accessors of the
// payload never fail: absent keys and other JSON types read as "" or 0.
struct CoreEvent {
  QString kind = QStringLiteral("unknown");
  uint64_t seq = 0;
  uint64_t session = 0;
  uint64_t generation = 0;
  QJsonObject payload;

  QString string(const QString& key) const;
  QString code() const { return string(QStringLiteral("code")); }
  QString message() const { return string(QStringLiteral("message")); }
  QString text() const { return string(QStringLiteral("text")); }
  QString taskId() const { return string(QStringLiteral("task_id")); }
  QString phase() const { return string(QStringLiteral("phase")); }
  QString toml() const { return string(QStringLiteral("toml")); }
  QString mode() const;  // "paste" unless the payload says otherwise
  double rms() const;

  // The envelope text parsed; none for malformed JSON or a non-object.
  static std::optional<CoreEvent> fromJson(QByteArrayView text);
};

class EventContext;

class Core final : public QObject {
 public:
  // Creates the core through `api`; null when the interface's major version
  // is not 1, the core cannot be made, or its callback cannot be set.
  static std::unique_ptr<Core> create(const CoreApi& api);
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
  const CoreApi& api() const { return api_; }

  // The text of the last `result` event, or of the last lastResult() reply.
  std::optional<QString> lastText;
  // The single consumer of events; set once by the application delegate.
  std::function<void(const CoreEvent&)> onEvent;

  struct Outcome {
    int32_t status = -1;
    std::optional<QString> error;
  };
  struct TextOutcome {
    std::optional<QString> text;
    std::optional<QString> error;
  };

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
  // The reports of the core as texts; none without a handle or a reply.
  std::optional<QString> diagnose();
  std::optional<QString> configToml();
  std::optional<QString> voiceState();
  std::optional<QString> lanLog();

  // Copies a string the core returned and releases it through the table;
  // none for NULL.
  std::optional<QString> take(char* s) const;

  // Runs on the main thread for every event, in the order the core called
  // the callback.
  void deliverEvent(const CoreEvent& event);

  // The one C callback registered with the core.
  static void coreEventTrampoline(const char* json, void* user);

 private:
  explicit Core(const CoreApi& api);
  Outcome callWithError(int32_t (*fn)(CoreHandle, const char*, char**), const QString& arg);
  void passText(int32_t (*fn)(CoreHandle, const char*), const QString& text);

  const CoreApi& api_;
  CorePtr handle_;  // freed through the table's core_free, never dorv_core_free itself
  std::shared_ptr<EventContext> context_;
};

}  // namespace dorv
