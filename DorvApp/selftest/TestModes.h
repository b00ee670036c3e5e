// The command-line test modes' side of the shell: the hand-over to a
// self-test mode at the two points of the launch, and a listener on the
// dictation's signals that writes the modes' trail on standard output (the
// microphone test's PARTIAL/RESULT/FAILEDSEG lines and its verdict, the
// segment retry test, download progress and its end) and obeys the fault
// switches of the environment (DORV_KILL_ON_SUBMIT,
// DORV_FAULT_FAIL_SEGMENTS). A mode that ends the process halts the road
// first, so nothing follows its verdict. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace dorv {

class AppDelegate;
class Dictation;

class TestModes final : public QObject {
 public:
  struct Setup {
    QStringList arguments;  // the process arguments, program first
    // Ends the process at once with a status; standard output is flushed
    // first. Empty: std::exit.
    std::function<void(int)> exit;
    // DORV_KILL_ON_SUBMIT: the process kills itself. Empty: SIGKILL.
    std::function<void()> killSelf;
  };

  TestModes(AppDelegate& app, Setup setup);

  // Hands the process to a self-test mode of the first group (before the
  // interactive wiring) or the second (before the push-to-talk key); false
  // when none took it and the plain application starts.
  bool runFirstGroupSelfTest();
  bool runSecondGroupSelfTest();
  // --onboarding-selftest: prints the wizard probe's judge over its scripted
  // cases and its verdict; false when the option is absent.
  bool runOnboardingJudge();
  // The judge's verdict; true until it ran.
  bool onboardingJudgePassed() const { return onboardingJudgePassed_; }

  // Follows the dictation's signals for the trail.
  void listen(Dictation& dictation);

  // --mic-test with seconds.
  bool micTestRunning() const;
  // The microphone test's last recognised text.
  const QString& micTestText() const { return micTestText_; }
  // "PULLTEST OK <id> <path>" or "PULLTEST FAIL <id> <reason>" for the last
  // download that ended.
  const std::optional<QString>& pullVerdict() const { return pullVerdict_; }

  void exitProcess(int status);
  // DORV_KILL_ON_SUBMIT: standard output flushed, then SIGKILL.
  void killProcess();

 private:
  void partialText(const QString& text, double decodeMs);
  void failedSegments(const std::vector<int64_t>& indexes);
  void segmentResult(int64_t index, const QString& text);
  void submitRequested();
  void modelProgress(const QString& id, double received, double total);
  void dictationError(const QString& code, const QString& message, bool partialResult);

  AppDelegate& app_;
  Setup setup_;
  Dictation* dictation_ = nullptr;
  QString micTestText_;
  std::optional<QString> pullVerdict_;
  bool onboardingJudgePassed_ = true;
};

}  // namespace dorv
