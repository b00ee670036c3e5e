/*
 * Carries user operations to the core and mirrors its answers in fields that views watch. An
 * operation sends a JSON document or a plain argument, checks the returned status, and after a
 * success runs the refreshers for the data it touched, so those fields follow the core's reply and
 * not the request. The enrolment and the two polish checks split in two: a pool step that talks to
 * the core, then a returned step that publishes the result. Operations share a single toast, where
 * a newer message replaces the older one. Learned suggestions live in a separate file and are
 * filtered against the hotword rules, which therefore have to be loaded first.
 */
#include "AppModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <limits>

namespace dorv {
namespace {

// The writer of the platform cannot express every number: such a patch or
// document is dropped instead of sent with a null in its place.
bool serialisable(const QJsonValue& v) {
  if (v.isDouble()) return std::isfinite(v.toDouble());
  // Containers are checked to any depth, so one infinite number nested deep inside rejects the
  // whole document. An empty array or object passes, because all_of is true for an empty range.
  if (v.isArray()) {
    const QJsonArray a = v.toArray();
    return std::all_of(a.begin(), a.end(), [](const QJsonValue& x) { return serialisable(x); });
  }
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    return std::all_of(o.begin(), o.end(), [](const QJsonValue& x) { return serialisable(x); });
  }
  return true;
}

// An empty result means the document cannot be written. Callers then return before they reach the
// core, and without a toast.
std::optional<QString> compactJson(const QJsonObject& o) {
  if (!serialisable(o)) return std::nullopt;
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A side of a hotword rule counts when something is left after spaces and
// tabs are taken off its ends; a line break is something.
bool hasContent(const QString& s) {
  // An empty string has no content, and neither has " \t" or a lone no-break space, which is also
  // in the space separator category. A lone "\n" has content, since a line break is in another
  // category.
  return std::any_of(s.begin(), s.end(),
                     [](QChar c) { return c != QLatin1Char('\t') && c.category() != QChar::Separator_Space; });
}

// Keeps "no reply" distinct from an empty reply: the first stays nullopt and ends a refresher
// early, the second goes on to the decoder.
std::optional<QByteArray> utf8(const std::optional<QString>& reply) {
  if (!reply) return std::nullopt;
  return reply->toUtf8();
}

}  // namespace

AppModel::AppModel(Core& core, platform::Scheduler& scheduler, QObject* parent)
    : QObject(parent), core_(core), scheduler_(scheduler) {}

// The flag is held through a shared pointer that the enrolment work copies, so that work can still
// read it after the model itself is gone.
AppModel::~AppModel() {
  *alive_ = false;
  // The pending callback captures this and writes toast_, so it must not fire once the model is
  // destroyed.
  scheduler_.cancel(toastWork_);
}

void AppModel::setDeviceList(DeviceList value) { publish(deviceList_, std::move(value), &AppModel::deviceListChanged); }
void AppModel::setMeterActive(bool value) { publish(meterActive_, value, &AppModel::meterActiveChanged); }
void AppModel::setSuggestions(std::vector<Suggestion> value) {
  publish(suggestions_, std::move(value), &AppModel::suggestionsChanged);
}
void AppModel::setPendingPolishLevel(std::optional<QString> value) {
  publish(pendingPolishLevel_, std::move(value), &AppModel::pendingPolishLevelChanged);
}
void AppModel::setPendingPolishEnabled(bool value) {
  publish(pendingPolishEnabled_, value, &AppModel::pendingPolishEnabledChanged);
}
void AppModel::setPolishModelsHint(QString value) {
  publish(polishModelsHint_, std::move(value), &AppModel::polishModelsHintChanged);
}
void AppModel::setPulling(std::map<QString, PullProgress> value) {
  publish(pulling_, std::move(value), &AppModel::pullingChanged);
}
// Edits a copy and publishes the whole map, so listeners see one finished change. A reason
// replaces an earlier one for the same id.
void AppModel::setPullFailure(const QString& id, std::optional<QString> reason) {
  std::map<QString, QString> next = pullFailures_;
  if (reason) {
    next[id] = *reason;
  } else {
    // Erasing an id that has no entry does nothing, yet pullFailuresChanged is still emitted
    // below.
    next.erase(id);
  }
  publish(pullFailures_, std::move(next), &AppModel::pullFailuresChanged);
}

void AppModel::pullProgressed(const QString& id, const PullProgress& progress) {
  std::map<QString, PullProgress> next = pulling_;
  // Inserts or overwrites, so the first event replaces the "starting" entry made by pullModel, and
  // an id without an entry gets one.
  next[id] = progress;
  setPulling(std::move(next));
}

void AppModel::pullEnded(const QString& id, const std::optional<QString>& failure) {
  std::map<QString, PullProgress> next = pulling_;
  // The entry goes before the failure is published, so a listener to pullFailuresChanged no longer
  // finds the model among the running downloads. The models are read again before the toast tells
  // the user that the new one can be chosen.
  next.erase(id);
  setPulling(std::move(next));
  setPullFailure(id, failure);
  refreshModels();
  showToast(failure ? *failure : QStringLiteral("模型已装好，可在引擎列表里切换"));
}

// ---- Refreshers ----

void AppModel::refreshConfig() {
  const auto json = utf8(core_.configJson());
  // Both a missing reply and one that does not decode leave the last good value in place, with no
  // signal. The refreshers below follow the same pattern, except for the network log and the
  // diagnosis, which are emptied instead.
  if (!json) return;
  if (auto v = decodeRecord<DorvConfig>(*json)) publish(config_, std::move(*v), &AppModel::configChanged);
}

void AppModel::refreshModels() {
  const auto json = utf8(core_.modelsList());
  if (!json) return;
  if (auto v = decodeRecord<std::vector<ModelInfo>>(*json)) publish(models_, std::move(*v), &AppModel::modelsChanged);
}

void AppModel::refreshDevices() {
  const auto json = utf8(core_.devices());
  if (!json) return;
  if (auto v = decodeRecord<DeviceList>(*json)) publish(deviceList_, std::move(*v), &AppModel::deviceListChanged);
}

void AppModel::refreshStats() {
  const auto json = utf8(core_.stats());
  if (!json) return;
  // The field is optional so that "not read yet" differs from statistics that are all zero. Once
  // filled it is not emptied by a failed read.
  if (auto v = decodeRecord<StatsInfo>(*json))
    publish(stats_, std::optional<StatsInfo>(std::move(*v)), &AppModel::statsChanged);
}

void AppModel::refreshHistory() {
  const std::optional<QString> reply = core_.history(200);
  if (!reply) return;
  if (auto v = decodeRecord<std::vector<HistoryItem>>(reply->toUtf8())) {
    publish(history_, std::move(*v), &AppModel::historyChanged);
  }
}

void AppModel::refreshLanLog() {
  // Asked even without a core (a null handle gets no reply), and anything
  // but a good reply empties the log.
  const std::optional<QString> reply = core_.lanLog();
  std::optional<std::vector<LanLogEntry>> v;
  if (reply) v = decodeRecord<std::vector<LanLogEntry>>(reply->toUtf8());
  publish(lanLog_, v.value_or(std::vector<LanLogEntry>{}), &AppModel::lanLogChanged);
}

void AppModel::refreshHotwords() {
  const auto json = utf8(core_.hotwords());
  if (!json) return;
  std::optional<HotwordTable> t = decodeRecord<HotwordTable>(*json);
  if (!t) return;
  // The three fields come from one decoded table but are published one by one: a slot on
  // hotwordsChanged still sees the previous path and error. A table without an error publishes an
  // empty string, which clears an earlier message.
  publish(hotwords_, std::move(t->rules), &AppModel::hotwordsChanged);
  publish(hotwordsPath_, t->path.value_or(QString()), &AppModel::hotwordsPathChanged);
  publish(hotwordsError_, t->error.value_or(QString()), &AppModel::hotwordsErrorChanged);
}

void AppModel::refreshProfiles() {
  const auto json = utf8(core_.profiles());
  if (!json) return;
  std::optional<ProfileTable> t = decodeRecord<ProfileTable>(*json);
  if (!t) return;
  // As with the hotwords, the list is announced before the path, so a slot on profilesChanged
  // still reads the old path.
  publish(profiles_, std::move(t->profiles), &AppModel::profilesChanged);
  publish(profilesPath_, t->path.value_or(QString()), &AppModel::profilesPathChanged);
}

void AppModel::refreshVoiceState() {
  const auto json = utf8(core_.voiceState());
  if (!json) return;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(*json, &error);
  // Malformed JSON, or a document that is not an object, leaves both voice fields as they were. A
  // valid object that merely lacks a key resets the field for that key.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  const QJsonObject o = doc.object();
  // Marks "no whole number here". toInteger returns it for a value with a fraction, so 256 gives
  // 256, while 192.5, the string "256" and a missing key all end as a dimension of 0.
  constexpr qint64 none = std::numeric_limits<qint64>::min();
  const QJsonValue dim = o.value(QStringLiteral("dim"));
  const qint64 d = dim.isDouble() ? dim.toInteger(none) : none;
  const QJsonValue created = o.value(QStringLiteral("created"));
  publish(voiceDim_, int64_t(d == none ? 0 : d), &AppModel::voiceDimChanged);
  publish(voiceCreated_, created.isString() ? created.toString() : QString(), &AppModel::voiceCreatedChanged);
}

// Each refresher deals with its own failed read, so one missing reply does not keep the later ones
// from running.
void AppModel::refreshAll() {
  refreshConfig();
  refreshModels();
  refreshDevices();
  refreshStats();
  refreshLanLog();
  refreshHistory();
  refreshHotwords();
  refreshProfiles();
  refreshVoiceState();
  loadSuggestions();  // after the hotwords: rules already adopted are left out
  refreshDiagnose();
}

void AppModel::refreshDiagnose() {
  const std::optional<QString> report = core_.diagnose();
  publish(diagnose_, report.value_or(QString()), &AppModel::diagnoseChanged);
}

// ---- Configuration writer ----

void AppModel::setConfig(const QJsonObject& patch, bool toast) {
  const std::optional<QString> json = compactJson(patch);
  if (!json) return;
  std::optional<QString> error;
  // Starts as a failure so that the branch without a core, which sets only the error text, falls
  // through to the failure toast below.
  int32_t status = DORV_ERR_INVALID;
  if (!core_.handle()) {
    error = QStringLiteral("核心未初始化");
  } else {
    Core::Outcome outcome = core_.setConfigJson(*json);
    status = outcome.status;
    error = std::move(outcome.error);
  }
  if (status == DORV_OK) {
    // Fields are read back before the toast, so by the time the message appears config_ already
    // holds what the core stored. setPolishEnabled relies on this too when it looks at config_
    // after saving.
    refreshConfig();
    refreshModels();
    if (toast) showToast(QStringLiteral("已保存"));
    return;
  }
  showToast(QStringLiteral("保存失败：") + error.value_or(QStringLiteral("未知错误")));
  // The stored value has not changed here, but publish emits for an equal value too. That signal
  // is what makes a control drop the rejected input, so a check for equality in publish would
  // break it.
  refreshConfig();  // bound controls fall back to the stored value
}

void AppModel::setMiniWindow(bool on) {
  // Compares with the last value read from the core. As configChanged is emitted even when nothing
  // changed, a control that writes its state back on that signal would otherwise save again and
  // again.
  if (on == config_.mini_window) return;
  setConfig({{QStringLiteral("mini_window"), on}}, false);
}

void AppModel::markOnboardingProbeDone() {
  // Works in one direction only: once the stored flag is true, later calls send nothing.
  if (config_.onboarding_probe_done) return;
  setConfig({{QStringLiteral("onboarding_probe_done"), true}}, false);
}

void AppModel::setModelProxy(const QString& proxy) {
  setConfig({{QStringLiteral("model_proxy"), proxy}}, true);
  showToast(proxy.isEmpty() ? QStringLiteral("下载代理已改为自动（跟随系统）")
                            : QStringLiteral("下载代理已保存：") + proxy);
}

void AppModel::setModelMirror(const QString& mirror) {
  // Whitespace around the address is removed, so input made only of spaces is stored as an empty
  // string.
  setConfig({{QStringLiteral("model_mirror"), mirror.trimmed()}}, true);
  showToast(QStringLiteral("模型下载地址已保存"));
}

// ---- Engines, models, profiles, hotwords ----

void AppModel::setEngine(const QString& id) {
  const int32_t status = core_.setEngine(id);  // DORV_ERR_INVALID without a core
  // Told apart from the other failures because the user can act on it by downloading the model
  // first. The remaining codes, including the one for a missing core, are shown as a number.
  if (status == DORV_ERR_UNAVAILABLE) {
    showToast(QStringLiteral("模型未安装：先下载再切换"));
  } else if (status == DORV_OK) {
    showToast(QStringLiteral("已切换，下次录音生效"));
    // Read again only after a successful switch; a refused one leaves the published models and
    // configuration untouched.
    refreshModels();
    refreshConfig();
  } else {
    showToast(QStringLiteral("切换失败（%1）").arg(status));
  }
}

void AppModel::pullModel(const QString& id) {
  if (!core_.handle()) {
    showToast(QStringLiteral("core 未就绪"));
    return;
  }
  const Core::Outcome outcome = core_.pullModel(id);
  const int32_t status = outcome.status;
  const std::optional<QString>& error = outcome.error;
  if (status == DORV_ERR_INSTALLED) {
    // setPullFailure emits even when there is nothing to erase, so the lookup avoids a needless
    // signal. An installed model counts as a success here: its old failure goes and the list is
    // read again.
    if (pullFailures_.count(id)) setPullFailure(id, std::nullopt);
    refreshModels();
    showToast(QStringLiteral("这个模型已经装好了"));
  } else if (status == DORV_OK) {
    if (pullFailures_.count(id)) setPullFailure(id, std::nullopt);
    std::map<QString, PullProgress> next = pulling_;
    // A placeholder that lets views show the download before its first progress event. It is added
    // only once the core has accepted the request, so a refused start leaves no entry behind.
    next[id] = PullProgress{0, 0, QStringLiteral("starting")};
    publish(pulling_, std::move(next), &AppModel::pullingChanged);
    showToast(QStringLiteral("开始下载…"));
  } else {
    // The same text goes to the failure map and the toast. Without a message from the core, a
    // status of 5 would read "下载没能开始（5）".
    const QString reason = error.value_or(QStringLiteral("下载没能开始（%1）").arg(status));
    setPullFailure(id, reason);
    showToast(reason);
  }
}

void AppModel::setActiveProfile(const QString& name) {
  std::optional<QString> message;
  if (!core_.handle()) {
    message = QStringLiteral("core 未初始化");
  } else {
    const Core::Outcome outcome = core_.setActiveProfile(name);
    if (outcome.status == DORV_OK) {
      // The active flag lives in the profile rows, so the whole list is read again to move it to
      // the chosen name.
      refreshProfiles();
      showToast(QStringLiteral("润色档已切到「") + name + QStringLiteral("」，下一条录音生效"));
      return;
    }
    message = outcome.error;
  }
  showToast(QStringLiteral("切换失败：") + message.value_or(QStringLiteral("未知错误")));
}

bool AppModel::saveProfiles(const std::vector<PolishProfile>& profiles, std::optional<QString> active) {
  QString name;
  // The active name is chosen in this order: the caller's argument, the profile active in the
  // stored list, the first profile of the new list, and an empty string when there is none. The
  // stored name is not compared with the new list, so a caller that renames or removes the active
  // profile has to pass `active`. For example, with B active in the store and A and C passed in,
  // the name sent is still B.
  if (active) {
    name = *active;
  } else if (auto it =
                 std::find_if(profiles_.begin(), profiles_.end(), [](const PolishProfile& p) { return p.active; });
             it != profiles_.end()) {
    name = it->name;
  } else if (!profiles.empty()) {
    name = profiles.front().name;
  }
  QJsonArray rows;
  // The active flag of a row is not written. The single name beside the rows decides, so flags set
  // in the passed list have no effect.
  for (const PolishProfile& p : profiles) {
    rows.append(QJsonObject{{QStringLiteral("name"), p.name},
                            {QStringLiteral("icon"), p.icon},
                            {QStringLiteral("level"), p.level},
                            {QStringLiteral("prompt"), p.prompt},
                            {QStringLiteral("slot"), p.slot}});
  }
  const std::optional<QString> json =
      compactJson(QJsonObject{{QStringLiteral("active"), name}, {QStringLiteral("profiles"), rows}});
  if (!json) return false;
  std::optional<QString> message;
  if (!core_.handle()) {
    message = QStringLiteral("core 未初始化");
  } else {
    const Core::Outcome outcome = core_.setProfiles(*json);
    if (outcome.status == DORV_OK) {
      // Publishes the list as the core now reports it. After a failure nothing is read back, so
      // profiles_ keeps its value and the caller still has its own edited list.
      refreshProfiles();
      showToast(QStringLiteral("profile 已保存（%1 档）").arg(profiles.size()));
      return true;
    }
    message = outcome.error;
  }
  showToast(QStringLiteral("保存 profile 失败：") + message.value_or(QStringLiteral("未知错误")));
  return false;
}

bool AppModel::saveHotwords(const std::vector<HotwordRule>& rules) {
  QJsonArray kept;
  for (const HotwordRule& r : rules) {
    // A rule with one blank side is dropped silently, such as a half-filled row in an editor. The
    // text of the kept rules is sent as typed: " a" passes the test and keeps its leading space.
    if (!hasContent(r.from) || !hasContent(r.to)) continue;
    kept.append(QJsonObject{{QStringLiteral("from"), r.from}, {QStringLiteral("to"), r.to}});
  }
  const std::optional<QString> json = compactJson(QJsonObject{{QStringLiteral("rules"), kept}});
  if (!json) return false;
  if (!core_.handle()) {
    showToast(QStringLiteral("核心未就绪"));
    refreshHotwords();
    return false;
  }
  const Core::Outcome outcome = core_.setHotwords(*json);
  if (outcome.status != DORV_OK) {
    showToast(outcome.error.value_or(QStringLiteral("热词保存失败（错误码 %1）").arg(outcome.status)));
    // Emits hotwordsChanged when the read succeeds, so views return to the rules the core holds
    // instead of showing the refused edit.
    refreshHotwords();
    return false;
  }
  refreshHotwords();
  // Counts the rules that were sent: three rows of which one is blank give 2.
  showToast(QStringLiteral("热词已保存（%1 条），下一条录音生效").arg(kept.size()));
  return true;
}

// ---- Voice print ----

void AppModel::enrollVoice(int32_t seconds) {
  // The flag is set before the work is scheduled and cleared only in the step that comes back, so
  // a second request in between is ignored and two recordings cannot overlap.
  if (voiceBusy_) return;
  publish(voiceBusy_, true, &AppModel::voiceBusyChanged);
  showToast(QStringLiteral("开始录 %1 秒：请用平时说话的音量念一句话…").arg(seconds));
  // The recording blocks until it ends: off the main thread. The work
  // touches only the core; the answer comes back only while the model lives.
  scheduler_.background(this, [this, alive = alive_, core = &core_, seconds]() -> platform::Scheduler::Task {
    // Catches work that was still queued when the model was destroyed: no recording starts, and
    // the empty task leaves nothing to publish. The flag and the core pointer are captured
    // separately so that this step need not read members of the model.
    if (!*alive) return {};
    const Core::Outcome outcome = core->voiceEnrollMic(seconds);
    return [this, outcome] {
      // Cleared first and for both outcomes, so the user can try again after a failure.
      publish(voiceBusy_, false, &AppModel::voiceBusyChanged);
      if (outcome.status == DORV_OK) {
        refreshConfig();
        // Has to run before the toast, which reads voiceDim_; the other way round it would show
        // the dimension of the previous voice print.
        refreshVoiceState();
        showToast(QStringLiteral("声纹已保存（%1 维）").arg(voiceDim_));
      } else {
        showToast(outcome.error.value_or(QStringLiteral("声纹没录成（%1）").arg(outcome.status)));
      }
    };
  });
}

void AppModel::clearVoice() {
  if (!core_.handle()) {
    showToast(QStringLiteral("core 未初始化"));
    return;
  }
  const Core::Outcome outcome = core_.voiceClear();
  if (outcome.status == DORV_OK) {
    // The voice print shows in both the configuration and the voice state, so both are read again,
    // just as after an enrolment.
    refreshConfig();
    refreshVoiceState();
    showToast(QStringLiteral("已删除声纹：不再区分谁在说话"));
  } else {
    showToast(outcome.error.value_or(QStringLiteral("删除失败（%1）").arg(outcome.status)));
  }
}

// ---- Level meter ----

void AppModel::stopMeter() {
  // Without this test a stop from a view that never started the meter would reach the core as
  // well.
  if (!meterActive_) return;
  // The flag falls before the levels are zeroed. updateMeter ignores events while it is false, so
  // a level that arrives late cannot move the meter off zero again.
  publish(meterActive_, false, &AppModel::meterActiveChanged);
  core_.meterStop();
  publish(meterRms_, 0.0, &AppModel::meterRmsChanged);
  publish(meterPeak_, 0.0, &AppModel::meterPeakChanged);
}

void AppModel::updateMeter(double rms, double peak) {
  // Meter events of a dictation belong to the capsule, not to this meter.
  if (!meterActive_) return;
  publish(meterRms_, rms, &AppModel::meterRmsChanged);
  publish(meterPeak_, peak, &AppModel::meterPeakChanged);
}

// ---- Toast ----

void AppModel::showToast(const QString& message) {
  publish(toast_, std::optional<QString>(message), &AppModel::toastChanged);
  // Without the cancel, the timer of an older message would remove a newer one too soon. With A
  // shown at 0 s and B at 2 s, B stays until 4.4 s instead of vanishing at 2.4 s.
  scheduler_.cancel(toastWork_);
  toastWork_ = scheduler_.after(2.4, this, [this] {
    // The timer has fired, so its id is forgotten; otherwise the next toast or the destructor
    // would cancel an id that is already used up.
    toastWork_ = 0;
    publish(toast_, std::optional<QString>(), &AppModel::toastChanged);
  });
}

// ---- Learned suggestions ----

void AppModel::addSuggestion(const QString& from, const QString& to) {
  // Only the exact pair counts as known. With a rule a→b, the suggestion a→c is still added, and
  // accepting it replaces that rule.
  const bool isRule = std::any_of(hotwords_.begin(), hotwords_.end(),
                                  [&](const HotwordRule& r) { return r.from == from && r.to == to; });
  if (isRule || contains(suggestions_, from, to)) return;
  std::vector<Suggestion> next = suggestions_;
  // New pairs go to the end, and saveSuggestions relies on this order when it drops the oldest.
  next.push_back({from, to});
  publish(suggestions_, std::move(next), &AppModel::suggestionsChanged);
  saveSuggestions();
}

void AppModel::acceptSuggestion(const QString& from, const QString& to) {
  std::vector<HotwordRule> rules = hotwords_;
  // Replaces a rule with the same left side in place, so it keeps its position and no second rule
  // for that text is added. With a→b stored, accepting a→c leaves a→c only.
  auto same = std::find_if(rules.begin(), rules.end(), [&](const HotwordRule& r) { return r.from == from; });
  if (same != rules.end()) {
    *same = HotwordRule{from, to};
  } else {
    rules.push_back({from, to});
  }
  // A pair the core did not take stays, so the user can adopt it again.
  if (!saveHotwords(rules)) return;
  std::vector<Suggestion> next = suggestions_;
  // Removes only this exact pair; another suggestion for the same `from` stays on offer.
  std::erase(next, Suggestion{from, to});
  publish(suggestions_, std::move(next), &AppModel::suggestionsChanged);
  saveSuggestions();
}

void AppModel::saveSuggestions() {
  // Keeps the tail of the list: one entry over the limit drops the first, which is the oldest. The
  // shorter vector is built before publish assigns the field, so the iterators into suggestions_
  // are still valid while it is copied.
  if (suggestions_.size() > kMaxSuggestions) {
    publish(suggestions_, std::vector<Suggestion>(suggestions_.end() - kMaxSuggestions, suggestions_.end()),
            &AppModel::suggestionsChanged);
  }
  writeSuggestionsFile(suggestionsURL(), suggestions_);  // failures are silent
}

void AppModel::loadSuggestions() {
  std::optional<std::vector<Suggestion>> loaded = readSuggestionsFile(suggestionsURL());
  // Without a result from the file, the list in memory stays as it is.
  if (!loaded) return;
  // The file may still hold a pair that has become a rule since it was written. The filter changes
  // only the list in memory; the file catches up at the next saveSuggestions.
  std::erase_if(*loaded, [&](const Suggestion& s) {
    return std::any_of(hotwords_.begin(), hotwords_.end(),
                       [&](const HotwordRule& r) { return r.from == s.from && r.to == s.to; });
  });
  publish(suggestions_, std::move(*loaded), &AppModel::suggestionsChanged);
}

// ---- Polish ----

void AppModel::setPolishEnabled(bool on) {
  if (on == config_.polish_enabled) return;
  // Switching off needs no consent and leaves polish_level alone, so the chosen level is still
  // there when polishing is switched on again.
  if (!on) {
    setConfig({{QStringLiteral("polish_enabled"), false}}, true);
    return;
  }
  if (!polishConsent_) {
    // Nothing is sent until the user confirms the consent dialog.
    publish(pendingPolishEnabled_, true, &AppModel::pendingPolishEnabledChanged);
    return;
  }
  QJsonObject patch{{QStringLiteral("polish_enabled"), true}};
  // Switching on while the level is "off" would leave the two settings at odds, so both keys go in
  // one patch and are saved together.
  if (config_.polish_level == QLatin1String("off"))
    patch.insert(QStringLiteral("polish_level"), QStringLiteral("light"));
  setConfig(patch, true);
  if (!config_.polish_has_key) showToast(QStringLiteral("润色已开启，但还没填 API Key：填好之前不会生效"));
}

void AppModel::confirmPolishConsent() {
  polishConsent_ = true;
  // Handles one pending request per call, the switch before the level. The pending field is
  // cleared before saving, so a slot that runs during the save no longer sees an open request.
  if (pendingPolishEnabled_) {
    publish(pendingPolishEnabled_, false, &AppModel::pendingPolishEnabledChanged);
    setConfig({{QStringLiteral("polish_enabled"), true}}, true);
    return;
  }
  if (pendingPolishLevel_) {
    // Copied out first, because the next line empties the optional it comes from.
    const QString level = *pendingPolishLevel_;
    publish(pendingPolishLevel_, std::optional<QString>(), &AppModel::pendingPolishLevelChanged);
    setConfig({{QStringLiteral("polish_level"), level}}, true);
  }
}

void AppModel::savePolishApiKey(const QString& key) {
  const QString trimmed = key.trimmed();
  // Blank input is ignored and not sent, so an empty field cannot overwrite a stored key.
  if (trimmed.isEmpty()) return;
  setConfig({{QStringLiteral("polish_api_key"), trimmed}}, true);
}

void AppModel::detectPolishModels() {
  // Replaces the previous hint at once, as the answer may take a while; both outcomes below
  // overwrite it.
  publish(polishModelsHint_, QStringLiteral("正在问服务端…"), &AppModel::polishModelsHintChanged);
  scheduler_.background(this, [this, core = &core_]() -> platform::Scheduler::Task {
    // Runs on the pool, so the results are only moved into the returned task, and the fields are
    // written there on the main thread.
    auto [list, error] = core->polishModels();
    return [this, list = std::move(list), error = std::move(error)] {
      if (error) {
        // A failed check also clears the models of an earlier one, so the old list does not stand
        // beside the error. No error with an empty list is a success and reports 0 models.
        publish(polishModels_, QStringList(), &AppModel::polishModelsChanged);
        publish(polishModelsHint_, QStringLiteral("检测失败：") + *error, &AppModel::polishModelsHintChanged);
      } else {
        publish(polishModels_, list, &AppModel::polishModelsChanged);
        publish(polishModelsHint_, QStringLiteral("检测到 %1 个模型").arg(list.size()),
                &AppModel::polishModelsHintChanged);
      }
    };
  });
}

void AppModel::testPolish() {
  scheduler_.background(this, [this, core = &core_]() -> platform::Scheduler::Task {
    Core::TextOutcome outcome = core->polishTest();
    return [this, outcome = std::move(outcome)] {
      // The polished text wins when there is one; otherwise the core's error is shown, and a fixed
      // message if that is missing too. Success and failure share this one field, so views tell
      // them apart by the text alone.
      publish(polishTestResult_,
              outcome.text ? QStringLiteral("润色后：") + *outcome.text
                           : outcome.error.value_or(QStringLiteral("测试失败")),
              &AppModel::polishTestResultChanged);
    };
  });
}

}  // namespace dorv
