/*
 * Wraps the C interface of the core in an object that owns the handle and speaks Qt types. Calls
 * go out through the function table with UTF-8 copies of their arguments, and returned strings
 * come back through take. Events travel the other way: the core calls the trampoline on its own
 * thread, EventContext queues the parsed event, and deliverEvent runs on the thread of the Core
 * object. create has to succeed before there is a handle; without one, most calls answer with an
 * error or nothing and do not reach the core.
 */
#include "Core.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>
#include <limits>
#include <mutex>

#include "Log.h"

namespace dorv {

// What the core's user pointer points at. The core may still be inside a
// callback when dorv_clear_event_cb returns (it calls outside its lock), and
// a thread that holds its own reference to the core can outlive
// dorv_core_free. So the context is shared and never freed while the process
// runs: the Core detaches itself from it and parks its reference, and a call
// in flight holds a reference of its own while it runs.
class EventContext : public std::enable_shared_from_this<EventContext> {
 public:
  explicit EventContext(Core* target) : target_(target) {}

  // On the emitting core thread: hands the event to the main thread.
  void post(CoreEvent event) {
    // The lock is held over both the check and the posting, so detach cannot clear the target
    // between them. The queued call only places the block in the event queue, so no consumer code
    // runs under this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!target_) return;
    Core* target = target_;
    // Posted to the Core itself: a Core destroyed before the block runs
    // takes its pending blocks with it.
    QMetaObject::invokeMethod(
        target, [target, event = std::move(event)] { target->deliverEvent(event); }, Qt::QueuedConnection);
  }

  // Once this returns no call posts to the Core again.
  void detach() {
    // Waits for a post that is already under way. What that post queued belongs to the Core and
    // goes away with it.
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = nullptr;
  }

  // Keeps a detached context alive for the rest of the process.
  static void park(std::shared_ptr<EventContext> context) {
    static std::mutex parkMutex;
    // The vector itself is never deleted, so static destruction at process exit does not release
    // contexts that a late core thread may still reach.
    static auto* parked = new std::vector<std::shared_ptr<EventContext>>();
    std::lock_guard<std::mutex> lock(parkMutex);
    parked->push_back(std::move(context));
  }

 private:
  std::mutex mutex_;
  // Not owned, guarded by mutex_, and null once detached.
  Core* target_;
};

namespace {

// Counts code points, not UTF-16 units, so the cut never splits a surrogate pair. For a letter, an
// emoji and another letter with n = 2, i goes 0, 1, 3 and three units are kept. A lone surrogate
// counts as one.
QString firstCodePoints(const QString& s, qsizetype n) {
  qsizetype i = 0;
  for (qsizetype count = 0; i < s.size() && count < n; ++count) {
    i += (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) ? 2 : 1;
  }
  return s.left(i);
}

// A JSON array of integral numbers, or none.
std::optional<std::vector<int64_t>> integerArray(const QByteArray& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
  std::vector<int64_t> out;
  // Serves as the mark for "not integral", since toInteger returns its default for a number such
  // as 2.5. The smallest 64-bit value is therefore refused as well.
  constexpr qint64 none = std::numeric_limits<qint64>::min();
  for (const QJsonValue& v : doc.array()) {
    const qint64 i = v.isDouble() ? v.toInteger(none) : none;
    // One bad element rejects the whole array, so [1, 2.5] gives none and not a shortened list. An
    // empty array is valid and gives an empty vector.
    if (i == none) return std::nullopt;
    out.push_back(i);
  }
  return out;
}

}  // namespace

Core::Core(const CoreApi& api) : api_(api), handle_(nullptr, CoreDeleter{api.core_free}) {}

uint32_t Core::abiVersion(const CoreApi& api) { return static_cast<uint32_t>(api.abi_version()); }

std::unique_ptr<Core> Core::create(const CoreApi& api) {
  const uint32_t version = abiVersion(api);
  // The upper 16 bits hold the major version: 0x00020005 gives 2. It is compared before core_new,
  // so no handle is made through a table whose layout may not match.
  if ((version >> 16) != DORV_ABI_MAJOR) {
    systemLog(QStringLiteral("Dorv: ABI 不兼容 major=%1").arg(version >> 16));
    return nullptr;
  }
  CorePtr handle(api.core_new(nullptr), CoreDeleter{api.core_free});
  if (!handle) return nullptr;
  std::unique_ptr<Core> core(new Core(api));
  core->handle_ = std::move(handle);
  // Must exist before the callback is set, because an event may arrive as soon as it is. The
  // trampoline's weak_from_this also works only once a shared_ptr owns the context. The core gets
  // a bare pointer and no share in the ownership.
  core->context_ = std::make_shared<EventContext>(core.get());
  if (api.set_event_cb(core->handle(), &Core::coreEventTrampoline, core->context_.get()) != DORV_OK) {
    // With the handle already reset, the destructor's freeCore returns at once and does not try to
    // clear a callback that was never registered.
    core->handle_.reset();
    core->context_->detach();
    return nullptr;
  }
  return core;
}

std::unique_ptr<Core> Core::withoutHandle(const CoreApi& api) { return std::unique_ptr<Core>(new Core(api)); }

Core::~Core() {
  freeCore();
  onEvent = nullptr;
}

void Core::freeCore() {
  // Makes a second call harmless, such as the destructor after an explicit freeCore: context_ has
  // been moved away by then and must not be used.
  if (!handle()) return;
  // The order matters. The callback is removed first so that no new events start, then detaching
  // stops those in flight from posting. context_ keeps its reference while the core shuts down and
  // gives it up only afterwards.
  api_.clear_event_cb(handle());
  context_->detach();
  handle_.reset();
  EventContext::park(std::move(context_));
}

void Core::coreEventTrampoline(const char* json, void* user) {
  if (!json || !user) return;
  // Taking the reference reads the context object itself, so the memory behind user must still be
  // valid even after the Core has gone; parking provides that.
  std::shared_ptr<EventContext> context = static_cast<EventContext*>(user)->weak_from_this().lock();
  if (!context) return;
  // The text is valid only during this call: copy it before anything else.
  const QByteArray text(json);
  std::optional<CoreEvent> event = CoreEvent::fromJson(text);
  // An event that cannot be parsed is dropped without a report.
  if (!event) return;
  context->post(std::move(*event));
}

void Core::deliverEvent(const CoreEvent& event) {
  if (event.kind == EventKind::Result) {
    const QJsonValue t = event.payload.value(QStringLiteral("text"));
    // Stored before the consumer runs, so a consumer that asks for the last text already finds
    // this one. A result whose text is missing or not a string clears the older text.
    lastText = t.isString() ? std::optional<QString>(t.toString()) : std::nullopt;
  }
  if (onEvent) {
    auto consumer = onEvent;  // stays alive even if the consumer replaces onEvent
    consumer(event);
  }
}

std::optional<QString> Core::take(char* s) const {
  std::optional<std::string> text = take_string(s, api_.string_free);
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// Does not check the handle; callers that need one do so first. err starts as null, so a function
// that leaves it alone yields no message. The UTF-8 copy has to live until fn returns, as fn
// receives only a pointer into it.
Core::Outcome Core::callWithError(int32_t (*fn)(CoreHandle, const char*, char**), const QString& arg) {
  const QByteArray utf8 = arg.toUtf8();
  char* err = nullptr;
  const int32_t status = fn(handle(), utf8.constData(), &err);
  return {status, take(err)};
}

// The status of fn is discarded, so a caller learns neither of a failure nor of a missing handle.
void Core::passText(int32_t (*fn)(CoreHandle, const char*), const QString& text) {
  if (!handle_) return;
  const QByteArray utf8 = text.toUtf8();
  fn(handle(), utf8.constData());
}

std::optional<QString> Core::fetch(char* (*getter)(CoreHandle)) {
  if (!handle_) return std::nullopt;
  return take(getter(handle()));
}

int32_t Core::command(int32_t (*fn)(CoreHandle)) {
  if (!handle_) return DORV_ERR_INVALID;
  return fn(handle());
}

int32_t Core::hotkeyDown() { return command(api_.hotkey_down); }
int32_t Core::hotkeyUp() { return command(api_.hotkey_up); }
int32_t Core::cancel() { return command(api_.cancel); }
int32_t Core::retryFailed() { return command(api_.retry_failed); }
int32_t Core::dropLastResult() { return command(api_.drop_last_result); }
int32_t Core::meterStart() { return command(api_.meter_start); }
int32_t Core::meterStop() { return command(api_.meter_stop); }
int32_t Core::clearHistory() { return command(api_.clear_history); }

int32_t Core::setTestMode(bool on) {
  if (!handle_) return DORV_ERR_INVALID;
  return api_.set_test_mode(handle(), on ? 1 : 0);
}

int32_t Core::debugRecord(int32_t seconds) {
  if (!handle_) return DORV_ERR_INVALID;
  return api_.debug_record(handle(), seconds);
}

std::optional<QString> Core::configJson() { return fetch(api_.get_config_json); }
std::optional<QString> Core::modelsList() { return fetch(api_.models_list); }
std::optional<QString> Core::devices() { return fetch(api_.list_devices); }
std::optional<QString> Core::stats() { return fetch(api_.get_stats); }
std::optional<QString> Core::hotwords() { return fetch(api_.get_hotwords); }
std::optional<QString> Core::profiles() { return fetch(api_.get_profiles); }
std::optional<QString> Core::voiceState() { return fetch(api_.voice_state); }
std::optional<QString> Core::diagnose() { return fetch(api_.diagnose); }

std::optional<QString> Core::history(int32_t limit) {
  if (!handle_) return std::nullopt;
  return take(api_.get_history(handle(), limit));
}

// Goes to the core without a handle check, unlike history above, so the getter receives null when
// there is no core.
std::optional<QString> Core::lanLog() { return take(api_.lan_log(handle())); }

Core::Outcome Core::pullModel(const QString& id) {
  if (!handle_) return {DORV_ERR_INVALID, QStringLiteral("core 未就绪")};
  return callWithError(api_.models_pull, id);
}

Core::Outcome Core::voiceEnrollMic(int32_t seconds) {
  if (!handle_) return {DORV_ERR_INVALID, QStringLiteral("core 未初始化")};
  char* err = nullptr;
  const int32_t status = api_.voice_enroll_mic(handle(), seconds, &err);
  return {status, take(err)};
}

Core::Outcome Core::voiceEnrollWav(const QString& path) {
  if (!handle_) return {DORV_ERR_INVALID, QStringLiteral("core 未初始化")};
  return callWithError(api_.voice_enroll_wav, path);
}

Core::Outcome Core::voiceClear() {
  if (!handle_) return {DORV_ERR_INVALID, QStringLiteral("core 未初始化")};
  char* err = nullptr;
  const int32_t status = api_.voice_clear(handle(), &err);
  return {status, take(err)};
}

Core::Outcome Core::retrySegment(int64_t index) {
  if (!handle_) return {DORV_ERR_INVALID, std::nullopt};
  // Without this check the cast below would wrap: 4294967296 would become 0 and retry the wrong
  // segment.
  if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max()) {
    return {DORV_ERR_INVALID, std::nullopt};
  }
  char* err = nullptr;
  const int32_t status = api_.retry_segment(handle(), static_cast<int32_t>(index), &err);
  return {status, take(err)};
}

void Core::submitResult(const QString& taskId, const QString& status, const QString& detail) {
  if (!handle_) return;
  const QByteArray t = taskId.toUtf8(), s = status.toUtf8(), d = detail.toUtf8();
  api_.submit_result(handle(), t.constData(), s.constData(), d.constData());
}

Core::Outcome Core::decodeWav(const QString& path) {
  // Called even without a handle: the core answers -1 for NULL.
  return callWithError(api_.decode_wav, path);
}

std::optional<QString> Core::lastResult() {
  if (!handle_) return lastText;
  // A reply refreshes the cached text, and no reply leaves it as it was. The cache is filled by
  // result events too, and it is what remains readable after freeCore.
  if (std::optional<QString> reply = take(api_.get_last_result(handle()))) lastText = reply;
  return lastText;
}

// A missing handle, a missing reply and a malformed reply all give an empty list, so the caller
// cannot tell them from "nothing failed".
std::vector<int64_t> Core::failedSegments() {
  if (!handle_) return {};
  const std::optional<QString> reply = take(api_.failed_segments(handle()));
  if (!reply) return {};
  return integerArray(reply->toUtf8()).value_or(std::vector<int64_t>{});
}

void Core::debugSubmitText(const QString& text) { passText(api_.debug_submit_text, text); }

void Core::noteForegroundApp(const QString& name) { passText(api_.note_foreground_app, name); }

std::pair<QStringList, std::optional<QString>> Core::polishModels() {
  if (!handle_) return {{}, QStringLiteral("核心未初始化")};
  char* err = nullptr;
  const std::optional<QString> reply = take(api_.polish_models(handle(), &err));
  // Both strings are taken before either is examined, so neither is left behind on an early
  // return. When there is a reply, the error text is not used.
  const std::optional<QString> error = take(err);
  if (!reply) return {{}, error.value_or(QStringLiteral("没有返回"))};
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(reply->toUtf8(), &parseError);
  bool ok = parseError.error == QJsonParseError::NoError && doc.isArray();
  QStringList models;
  if (ok) {
    for (const QJsonValue& v : doc.array()) {
      if (!v.isString()) {
        // A single entry that is not a string makes the whole reply invalid: ["a", 1] returns no
        // models and an error. An empty array is a valid answer with no models and no error.
        ok = false;
        break;
      }
      models.push_back(v.toString());
    }
  }
  if (!ok) return {{}, QStringLiteral("返回格式不对：") + firstCodePoints(*reply, 120)};
  return {models, std::nullopt};
}

Core::TextOutcome Core::polishTest() {
  if (!handle_) return {std::nullopt, QStringLiteral("core 未初始化")};
  char* err = nullptr;
  std::optional<QString> reply = take(api_.polish_test(handle(), &err));
  // Passes on both the reply and the error as they came, whereas runCommand below returns exactly
  // one of them.
  return {std::move(reply), take(err)};
}

Core::TextOutcome Core::runCommand(const QString& instruction, const QString& text) {
  if (!handle_) return {std::nullopt, QStringLiteral("core 未初始化")};
  const QByteArray i = instruction.toUtf8(), t = text.toUtf8();
  char* err = nullptr;
  std::optional<QString> reply = take(api_.run_command(handle(), i.constData(), t.constData(), &err));
  std::optional<QString> error = take(err);
  // A reply wins over an error reported with it. Without a reply there is always a message, if
  // need be the fixed one below.
  if (reply) return {std::move(reply), std::nullopt};
  return {std::nullopt, error.value_or(QStringLiteral("改写失败"))};
}

// This and the four setters after it return DORV_ERR_INVALID without a message when there is no
// handle, so a caller that shows the error needs a text of its own.
Core::Outcome Core::setConfigToml(const QString& toml) {
  if (!handle_) return {DORV_ERR_INVALID, std::nullopt};
  return callWithError(api_.set_config_toml, toml);
}

Core::Outcome Core::setConfigJson(const QString& json) {
  if (!handle_) return {DORV_ERR_INVALID, std::nullopt};
  return callWithError(api_.set_config_json, json);
}

Core::Outcome Core::setHotwords(const QString& json) {
  if (!handle_) return {DORV_ERR_INVALID, std::nullopt};
  return callWithError(api_.set_hotwords, json);
}

Core::Outcome Core::setProfiles(const QString& json) {
  if (!handle_) return {DORV_ERR_INVALID, std::nullopt};
  return callWithError(api_.set_profiles, json);
}

Core::Outcome Core::setActiveProfile(const QString& name) {
  if (!handle_) return {DORV_ERR_INVALID, std::nullopt};
  return callWithError(api_.set_active_profile, name);
}

int32_t Core::setEngine(const QString& name) {
  if (!handle_) return DORV_ERR_INVALID;
  const QByteArray utf8 = name.toUtf8();
  return api_.set_engine(handle(), utf8.constData());
}

int32_t Core::deleteHistory(const QString& id) {
  if (!handle_) return DORV_ERR_INVALID;
  const QByteArray utf8 = id.toUtf8();
  return api_.delete_history(handle(), utf8.constData());
}

}  // namespace dorv
