// --simulate <wav>: one whole dictation driven like a user drives it. The
// WAV stands in for the microphone (the launch set DORV_MIC_WAV before the
// core started), a synthetic right Alt held for the file's length stands in
// for the finger, and the run watches the core's events after the road has
// routed them, printing SIM* lines and one verdict: OK once a text came
// back and the session is idle again, or with DORV_SIM_ESC=1 whether an Esc
// tap cancelled the recording. Main thread only.
#pragma once

#include <QObject>
#include <QString>

namespace dorv {

class AppDelegate;
struct CoreEvent;

namespace platform {
struct Desktop;
}

namespace selftest {

class SimulateRun final : public QObject {
 public:
  SimulateRun(AppDelegate& app, platform::Desktop& desktop);

  // Checks the file, registers the key and lays out the timeline; a file
  // that is no readable WAV ends the process with status 1 at once.
  void start(const QString& wav);
  // One core event: first the road's own handling, then the run's.
  void handle(const CoreEvent& event);

 private:
  void press();
  void release();
  void tapEsc();
  void checkEsc();
  void timeOut();
  // Unless the run already ended: lets the core go and ends the process.
  void finish(bool ok);

  AppDelegate& app_;
  platform::Desktop& desktop_;
  bool escArmed_ = false;
  QString lastPartial_;
  QString resultText_;
  double latencyMs_ = 0;
  bool finished_ = false;
};

}  // namespace selftest
}  // namespace dorv
