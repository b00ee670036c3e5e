// The shell's one observable object: its copy of what the core knows that a
// view shows (configuration, models, devices, statistics, history, the
// network log, hotword rules, learned suggestions, profiles, downloads, the
// voice print, the level meter) and the operations that change it. Views
// call an operation, the operation calls the core, and the model reads the
// core's view back; it never writes a configuration file. Every published
// field has its own change signal, emitted once per assignment, also of an
// equal value. Main thread only; the three long core calls run on the
// scheduler's pool and come back to the main thread.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "Core.h"
#include "Records.h"
#include "dictation/Suggestions.h"
#include "platform/Scheduler.h"

namespace dorv {

class AppModel final : public QObject {
  Q_OBJECT

 public:
  // Makes no core call; the first refreshAll() fills the fields.
  AppModel(Core& core, platform::Scheduler& scheduler, QObject* parent = nullptr);
  ~AppModel() override;
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  Core& core() const { return core_; }

  // Published fields.
  const DorvConfig& config() const { return config_; }
  const std::vector<ModelInfo>& models() const { return models_; }
  const DeviceList& deviceList() const { return deviceList_; }
  const std::optional<StatsInfo>& stats() const { return stats_; }
  const std::vector<HistoryItem>& history() const { return history_; }
  const QString& diagnose() const { return diagnose_; }
  const std::vector<LanLogEntry>& lanLog() const { return lanLog_; }
  const std::vector<HotwordRule>& hotwords() const { return hotwords_; }
  const std::vector<Suggestion>& suggestions() const { return suggestions_; }
  const std::map<QString, PullProgress>& pulling() const { return pulling_; }
  // Why the last download of a model failed or did not start, by id, until
  // the next one starts or one succeeds.
  const std::map<QString, QString>& pullFailures() const { return pullFailures_; }
  const QString& hotwordsPath() const { return hotwordsPath_; }
  const QString& hotwordsError() const { return hotwordsError_; }
  const std::vector<PolishProfile>& profiles() const { return profiles_; }
  const QString& profilesPath() const { return profilesPath_; }
  const QString& polishTestResult() const { return polishTestResult_; }
  const QStringList& polishModels() const { return polishModels_; }
  const QString& polishModelsHint() const { return polishModelsHint_; }
  const std::optional<QString>& pendingPolishLevel() const { return pendingPolishLevel_; }
  bool pendingPolishEnabled() const { return pendingPolishEnabled_; }
  double meterRms() const { return meterRms_; }
  double meterPeak() const { return meterPeak_; }
  bool meterActive() const { return meterActive_; }
  const std::optional<QString>& toast() const { return toast_; }
  bool voiceBusy() const { return voiceBusy_; }
  int64_t voiceDim() const { return voiceDim_; }
  const QString& voiceCreated() const { return voiceCreated_; }

  // The user confirmed the polish consent during this run; never stored.
  bool polishConsent() const { return polishConsent_; }

  // The fields views and the event routing assign themselves: the device
  // list (pages that query the devices), the meter flag (set by the view
  // that starts the meter), the suggestions (the ignore action), the two
  // pending polish fields (the consent dialog's cancel), the models line
  // (cleared when a provider is chosen) and the downloads (progress events).
  void setDeviceList(DeviceList value);
  void setMeterActive(bool value);
  void setSuggestions(std::vector<Suggestion> value);
  void setPendingPolishLevel(std::optional<QString> value);
  void setPendingPolishEnabled(bool value);
  void setPolishModelsHint(QString value);
  void setPulling(std::map<QString, PullProgress> value);
  // A download's end as the events report it: the reason it failed, or
  // none when it succeeded.
  void setPullFailure(const QString& id, std::optional<QString> reason);
  // A download's progress event.
  void pullProgressed(const QString& id, const PullProgress& progress);
  // A download ended: off the list, its failure kept (or cleared when it
  // succeeded), the models read again and a toast.
  void pullEnded(const QString& id, const std::optional<QString>& failure);

  // Set once by the application delegate: registers a push-to-talk key a
  // view chose (the reason when it could not be registered; the previous
  // key then stays), and the profile hot keys after the settings window
  // saved the profiles.
  std::function<std::optional<QString>(const QString& spec)> onHotkeyChanged;
  std::function<void(const std::vector<PolishProfile>& profiles)> onProfileSlots;

  // Refreshers: each reads one document and assigns it when it decodes.
  void refreshConfig();
  void refreshModels();
  void refreshDevices();
  void refreshStats();
  void refreshHistory();
  void refreshLanLog();
  void refreshHotwords();
  void refreshProfiles();
  void refreshVoiceState();
  // The report; empty without a core or a reply.
  void refreshDiagnose();
  void refreshAll();

  // The one path by which the shell changes configuration keys: a one-key
  // patch (or polish_enabled with polish_level); `toast` asks for "已保存".
  void setConfig(const QJsonObject& patch, bool toast);
  void setMiniWindow(bool on);
  void markOnboardingProbeDone();
  void setModelProxy(const QString& proxy);
  void setModelMirror(const QString& mirror);

  void setEngine(const QString& id);
  void pullModel(const QString& id);
  void setActiveProfile(const QString& name);
  // True when the core took the list.
  bool saveProfiles(const std::vector<PolishProfile>& profiles, std::optional<QString> active = std::nullopt);
  // True when the core took the rules.
  bool saveHotwords(const std::vector<HotwordRule>& rules);

  void enrollVoice(int32_t seconds);
  void clearVoice();

  void stopMeter();
  // A meter event's levels.
  void updateMeter(double rms, double peak);

  // Shows a message until 2.4 s after the last call.
  void showToast(const QString& message);

  // Learned suggestions and their file.
  QString suggestionsURL() const { return suggestionsPath(); }
  void addSuggestion(const QString& from, const QString& to);
  void acceptSuggestion(const QString& from, const QString& to);
  void saveSuggestions();
  void loadSuggestions();

  // Polish switch, consent, key and the two checks of the service.
  void setPolishEnabled(bool on);
  void confirmPolishConsent();
  void savePolishApiKey(const QString& key);
  void detectPolishModels();
  void testPolish();

 signals:
  void configChanged();
  void modelsChanged();
  void deviceListChanged();
  void statsChanged();
  void historyChanged();
  void diagnoseChanged();
  void lanLogChanged();
  void hotwordsChanged();
  void suggestionsChanged();
  void pullingChanged();
  void pullFailuresChanged();
  void hotwordsPathChanged();
  void hotwordsErrorChanged();
  void profilesChanged();
  void profilesPathChanged();
  void polishTestResultChanged();
  void polishModelsChanged();
  void polishModelsHintChanged();
  void pendingPolishLevelChanged();
  void pendingPolishEnabledChanged();
  void meterRmsChanged();
  void meterPeakChanged();
  void meterActiveChanged();
  void toastChanged();
  void voiceBusyChanged();
  void voiceDimChanged();
  void voiceCreatedChanged();

 private:
  // Assigns and notifies once, whatever the old value was.
  template <class T>
  void publish(T& field, std::type_identity_t<T> value, void (AppModel::*changed)()) {
    field = std::move(value);
    emit(this->*changed)();
  }

  Core& core_;
  platform::Scheduler& scheduler_;

  DorvConfig config_;
  std::vector<ModelInfo> models_;
  DeviceList deviceList_;
  std::optional<StatsInfo> stats_;
  std::vector<HistoryItem> history_;
  QString diagnose_;
  std::vector<LanLogEntry> lanLog_;
  std::vector<HotwordRule> hotwords_;
  std::vector<Suggestion> suggestions_;
  std::map<QString, PullProgress> pulling_;
  std::map<QString, QString> pullFailures_;
  QString hotwordsPath_;
  QString hotwordsError_;
  std::vector<PolishProfile> profiles_;
  QString profilesPath_;
  QString polishTestResult_;
  QStringList polishModels_;
  QString polishModelsHint_;
  std::optional<QString> pendingPolishLevel_;
  bool pendingPolishEnabled_ = false;
  bool polishConsent_ = false;
  double meterRms_ = 0;
  double meterPeak_ = 0;
  bool meterActive_ = false;
  std::optional<QString> toast_;
  platform::Scheduler::TimerId toastWork_ = 0;
  bool voiceBusy_ = false;
  int64_t voiceDim_ = 0;
  QString voiceCreated_;

  // Read by background work to see that the model is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace dorv
