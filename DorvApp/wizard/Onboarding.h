// The first-run wizard's window. The controller owns the window (a normal,
// focus-taking window of fixed size) and passes the core's events to the
// probe (OnboardingProbe.h). Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "AppModel.h"
#include "platform/Desktop.h"
#include "wizard/OnboardingProbe.h"

class QWidget;

namespace dorv {

class OnboardingView;

class OnboardingController final : public QObject {
  Q_OBJECT

 public:
  OnboardingController(AppModel& model, platform::Desktop& desktop, QObject* parent = nullptr);
  ~OnboardingController() override;

  OnboardingProbe& probe() { return probe_; }
  AppModel& model() { return model_; }

  // The page to open on (0 to 4); set by the launch.
  int startStep = 0;
  std::function<void()> onFinish;
  // Only the self-test mode listens.
  std::function<void(bool passed, const QString& text)> onProbeVerdict;
  std::function<void()> onTalkDown;
  std::function<void()> onTalkUp;

  // Builds the window on the first call, then brings it forward.
  void show();
  // Probe off, meter stopped, window gone.
  void close();

  // The core's events while a controller exists.
  void probeFailed(const QString& code, const QString& message);
  bool takeProbeResult(const QString& text);
  void probePartial(const QString& text);

  // None before the first show and after close().
  QWidget* window() const;
  OnboardingView* view() const;

 private:
  class Window;
  void finishWizard();
  void cancelWizard();
  // Probe off and meter stopped: the view is gone or hidden.
  void leave();

  AppModel& model_;
  platform::Desktop& desktop_;
  OnboardingProbe probe_;
  QPointer<Window> window_;
  // Closed windows whose deletion waits for the end of their own click;
  // the controller takes them along when it goes first.
  std::vector<QPointer<Window>> closing_;
};

}  // namespace dorv
