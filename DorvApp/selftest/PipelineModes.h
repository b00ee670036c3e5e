// The command-line tests of the core's pipeline, which report by exit
// status: --self-test (a text handed to the core as if recognised must be
// inserted and the road back at idle within 5 s), --mic-test (a timed
// recording from the microphone through the whole road), --decode-wav (a
// WAV decoded like a recording, with the fault switch of one segment and
// its retry) and --segment-test (the failed-segment interface when nothing
// failed). The first two watch the dictation's road; --decode-wav takes the
// core's events itself, so nothing is inserted anywhere. A test that ends
// halts the road and frees the core first, so nothing follows its verdict.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "CommandLine.h"
#include "CoreEvent.h"

namespace dorv {
class AppDelegate;
}

namespace dorv::selftest {

// "[2, 5]", "[]".
QString indexList(const std::vector<int64_t>& indexes);

// How long --decode-wav waits for its verdict: 20 s and 1.2 times the
// recording, at least 25 s; 25 s when the length is unknown.
double decodeBudget(std::optional<double> durationSeconds);

class PipelineModes final : public QObject {
 public:
  explicit PipelineModes(AppDelegate& app);

  // Starts `planned` when it is one of these tests; false for any other.
  bool run(const cli::PlannedMode& planned);

  // --self-test: "state:<phase>" and "error:<code>" in arrival order.
  const QStringList& selfTestSeen() const { return seen_; }

 private:
  void runSelfTest();
  void runMicTest(int32_t seconds);
  void runDecodeWav(const QString& path);
  void runSegmentTest();

  // After the road handled an event: the trail and the verdicts of the
  // tests that watch the road.
  void eventHandled(const CoreEvent& event);
  void selfTestPass();
  void selfTestFail(const QString& reason);
  // The handler of --decode-wav.
  void decodeWavEvent(const CoreEvent& event);
  // The verdict is out: the road stops, the core is freed (it may be
  // delivering this very event, so the bridge stays), the process ends.
  void end(int status);

  AppDelegate& app_;
  bool selfTest_ = false;
  std::optional<int32_t> micSeconds_;
  // DORV_FAULT_FAIL_SEGMENTS as --decode-wav found it when it started.
  std::optional<QString> faultValue_;
  QStringList seen_;
  bool ended_ = false;
};

}  // namespace dorv::selftest
