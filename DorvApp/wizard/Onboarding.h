// The first-run wizard's window and its recognition probe. The controller
// owns the window (a normal, focus-taking window of fixed size) and passes
// the core's events to the probe, which follows one reading of the test
// sentence on the wizard's probe page and judges it. While the probe is
// active every dictation ends in the probe and is never inserted anywhere.
// Main thread only.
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

class QWidget;

namespace dorv {

class OnboardingView;

class OnboardingProbe final : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  static inline const QString expectedSentence = QStringLiteral("今天天气不错，我们开始吧");

  // Published fields.
  bool active() const { return active_; }
  Phase phase() const { return phase_; }
  const QString& partial() const { return partial_; }
  const QString& finalText() const { return finalText_; }
  bool passed() const { return passed_; }
  const std::optional<QString>& failure() const { return failure_; }

  // The wizard sets it false when it leaves the probe page.
  void setActive(bool value);
  void setPartial(const QString& value);

  // A new run on the probe page: active, texts and failure cleared; a
  // reading that passed keeps counting.
  void start();
  // The dictation's phase; a recording that starts clears the last reading.
  void setPhase(Phase phase);
  void fail(const QString& text);
  // Judges a final text; returns whether the probe was active.
  bool finish(const QString& text);

  // The match rule: more than 3 characters, and at least half of the
  // sentence's characters heard.
  static bool passes(const QString& text);
  // Characters (grapheme clusters) of a text that count for matching:
  // without white space, line breaks, and single-code-point punctuation or
  // symbols. Case is kept.
  static QStringList normalized(const QString& text);
  // Size of the multiset intersection of the two character lists.
  static int overlapCount(const QStringList& heard, const QStringList& expected);
  // Prints the "PROBE …" lines of the scripted cases (to standard output
  // unless a printer is given); true when all came out as expected.
  static bool runSelfTest(const std::function<void(const QString&)>& print = {});

 signals:
  void activeChanged();
  void phaseChanged();
  void partialChanged();
  void finalTextChanged();
  void passedChanged();
  void failureChanged();

 private:
  bool active_ = false;
  Phase phase_ = Phase::Idle;
  QString partial_;
  QString finalText_;
  bool passed_ = false;
  std::optional<QString> failure_;
};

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
