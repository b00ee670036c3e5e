// The offer to download missing models shortly after every interactive
// launch: recognition (SenseVoice, Qwen3), punctuation and, with denoising
// on, the denoiser. One modal dialog; "现在下载" pulls the listed models one
// after another, because the core runs one download at a time: the next when
// the previous one ended (done or failed, as the event routing reports).
// When the last one ended, one alert names every download of the offer that
// failed and why. A declined offer comes back at the next launch. Main
// thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "AppModel.h"
#include "platform/Desktop.h"

namespace dorv {

// The ids to offer, in order: the engines not installed, in list order;
// "punct" unless its model is ready; "gtcrn" when denoising is on and its
// model is not ready.
QStringList missingModels(const std::vector<ModelInfo>& models, const DorvConfig& config);
// The offer's own size in MB (0 for an id it does not know) and name (the
// id for an unknown one).
int offeredMb(const QString& id);
QString offeredName(const QString& id);

class FirstRunModels final : public QObject {
 public:
  struct Setup {
    AppModel* model = nullptr;
    platform::Scheduler* scheduler = nullptr;
    platform::Alerts* alerts = nullptr;  // none: no dialog
    std::function<void(const QString&)> setDetail;
    // A line on standard output.
    std::function<void(const QString&)> printLine;
  };

  explicit FirstRunModels(Setup setup, QObject* parent = nullptr);

  // Any "--" option but --no-permission-prompt skips the check (`args`
  // with the program first).
  static bool skippedBy(const QStringList& args);
  // Starts the check unless the command line skips it.
  void schedule(const QStringList& args);
  // Refreshes the model list and decides 1 s later.
  void refreshThenCheck(int attempt);
  // The decision: an empty list is fetched again up to three times.
  void check(int attempt);
  // A download ended, done or failed (`failure` then says why): the next
  // listed one starts.
  void downloadEnded(const QString& id, std::optional<QString> failure = std::nullopt);

  // The models still to be pulled after the current one.
  const QStringList& queue() const { return queue_; }
  const QString& current() const { return current_; }

  // The alert about the offer's failed downloads: (id, reason) in order.
  static platform::Alert failureAlert(const std::vector<std::pair<QString, QString>>& failures);

 private:
  void pullNext();
  void reportFailures();

  Setup setup_;
  QPointer<AppModel> model_;
  QStringList queue_;
  QString current_;  // the download running now; empty when none
  std::vector<std::pair<QString, QString>> failures_;
};

}  // namespace dorv
