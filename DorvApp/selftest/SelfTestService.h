// The modes that run the core for longer or down one particular road: the
// event contract (--contract), repeated decodes with a memory check
// (--soak), the latency summary (--bench), the clipboard fallback of a
// failed insertion (--fallback-test), the recognised text kept out of the
// tray menu (--privacy-test), one model download (--pull-model) and the
// local-network service kept up for a while (--lan-serve). Each replaces the
// core's event handler where it watches the events itself and ends the
// process with its verdict. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "CommandLine.h"
#include "CoreApi.h"
#include "CoreEvent.h"
#include "platform/Desktop.h"

namespace dorv {

class AppDelegate;

class ServiceModes final : public QObject {
  Q_OBJECT

 public:
  // A child of the delegate: it goes with it, and with it every handler
  // and time-out of a mode.
  ServiceModes(AppDelegate& app, platform::Desktop& desktop, const CoreApi& api);

  static bool handles(cli::Mode mode);
  // Starts `planned`; false when it is none of these modes.
  bool run(const cli::PlannedMode& planned);

  // The process's resident megabytes, as the soak reads them.
  std::function<double()> residentMegabytes;

 private:
  // A soak run's state, from its start to its one summary.
  struct Soak {
    int64_t target = 1;
    QString path;
    int64_t done = 0;
    int64_t failures = 0;
    int64_t baseline = 0;
    bool baselineTaken = false;
    double decodeStart = 0;
    bool finished = false;
  };

  void runContract();
  void contractEvent(const CoreEvent& e);
  void runSoak(const QString& count, const QString& path);
  void soakEvent(const CoreEvent& e);
  enum class SoakEnd { normal, endedEarly, timedOut };
  void finishSoak(SoakEnd end);
  void runBench();
  void runFallback(const QString& path);
  void fallbackEvent(const CoreEvent& e);
  void runPrivacy(const QString& path);
  void privacyEvent(const CoreEvent& e);
  void runPullModel(const QString& id);
  void runLanServe(const QString& seconds);

  AppDelegate& app_;
  platform::Desktop& desktop_;
  const CoreApi& api_;

  struct Contract {
    int64_t count = 0;
    QString problem;
    bool state = false, result = false, submit = false;
  } contract_;
  Soak soak_;
  // --fallback-test and --privacy-test.
  QString resultText_;
  bool submitted_ = false;
  // The verdict is out: a late event or time-out adds nothing.
  bool ended_ = false;
};

}  // namespace dorv
