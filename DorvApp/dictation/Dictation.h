// The main road of a dictation. The push-to-talk key and the buttons that
// stand in for it become the core's session commands: a short tap's release
// is held back 0.4 s (a second press in that time is a double tap: cancel
// and copy the last result), Esc cancels while recording, sleep and a
// session switch cancel a recording, wake registers the key again, and
// music pauses while the user speaks. The core's events arrive here, one
// switch over their kind; a submit_request is inserted into the focused
// application and its outcome goes back to the core. The road owns the
// session phase and publishes what happens as signals, to which the windows,
// the model and the command-line modes connect in the launch: each kind
// reaches them in the order of those connections. While the wizard's probe
// is active the dictation ends in the probe, never in another application.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "AppModel.h"
#include "Core.h"
#include "CoreEvent.h"
#include "dictation/EditObserver.h"
#include "dictation/Hotkey.h"
#include "dictation/Injector.h"
#include "dictation/KeyTap.h"
#include "dictation/MediaPause.h"
#include "platform/Desktop.h"

namespace dorv {

// A recognised text as the result event reports it.
struct DictationResult {
  QString text;
  double latencyMs = 0;  // from the key's release to the text
  double decodeMs = 0;   // of which recognition
};

// An error event of the core.
struct DictationError {
  QString code;
  QString message;
  // What a line shows: the message, or the code when there is none.
  QString shown() const { return message.isEmpty() ? code : message; }
  // Some segments of the recording failed; the rest was inserted.
  bool partialResult() const { return code.startsWith(QLatin1String("partial_result")); }
};

class Dictation final : public QObject {
  Q_OBJECT

 public:
  // `core` is the application's slot: empty before the launch made the core
  // and after the end freed it, when every command is dropped.
  Dictation(const std::unique_ptr<Core>& core, AppModel& model, platform::Desktop& desktop);
  ~Dictation() override;
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  Phase phase() const { return phase_; }
  // The configured privacy switch: texts are not shown or learned from.
  bool privacyOn() const { return privacyOn_; }

  // The wizard's probe page: while `active` answers true, the dictation's
  // texts and errors are the probe's, and `take` receives the result, which
  // is reported delivered without insertion.
  struct Probe {
    std::function<bool()> active;
    std::function<bool(const QString& text)> take;
  };
  void setProbe(Probe probe);
  bool probeActive() const;

  // The one consumer of the core's events.
  void handleEvent(const CoreEvent& event);
  // Sees every event before anything on the road does (the acceptance run
  // notes whether the capsule already showed when listening began).
  std::function<void(const CoreEvent&)> beforeRouting;
  // Nothing more happens on the road: the process is about to end.
  void halt();

  // --- push-to-talk ---
  // Makes the live key and registers the configured one, announced on the
  // detail line.
  void startKey();
  // Makes the live key, registering nothing (a test mode registers its own).
  void makeKey();
  void hotkeyDown();
  void hotkeyUp();
  // The mini window's talk button: starts a recording when idle, ends one.
  void toggleTalk();
  // The wizard's hold-to-talk button.
  void talkButtonDown();
  void talkButtonUp();
  void systemWillSleep();
  void systemDidWake();
  // Every permission is granted now: the key and Esc are tried again.
  void permissionsGranted();
  // Registers `spec` as the push-to-talk key; the reason when it could not
  // be (the previous key then stays registered).
  std::optional<QString> registerHotkey(const QString& spec, bool announce);
  // Puts the last result on the clipboard (the menu item and a double tap).
  void copyLastResult();
  // A failed segment's menu entry.
  void retrySegment(int64_t index);
  // The end of an insertion that a submit_request started.
  void insertionFinished(const QString& taskId, const QString& text, std::optional<QString> why,
                         Injector::Result result);
  // The edit observer learned a correction.
  void suggestionLearned(const Suggestion& suggestion);
  // Lets go of the key (the relaunch and the end).
  void releaseKey();
  // The end: the user's clipboard back, the key and Esc released.
  void shutDown();

  // --hotkey-selftest: presses and releases are only counted.
  bool countKeysOnly = false;
  struct KeyCounts {
    int down = 0;
    int up = 0;
    int submits = 0;
  };
  const KeyCounts& keyCounts() const { return counts_; }
  // A double tap happened since the start (never reset).
  bool doubleTapped() const { return doubleTapped_; }

  Hotkey* hotkey() const { return hotkey_.get(); }
  KeyTap* escTap() const { return escTap_.get(); }
  Injector& injector() { return injector_; }
  bool quickTapPending() const { return quickTapPending_; }
  // When the key was last let go while a WAV stands in for the microphone
  // (the scheduler's seconds): --simulate measures from it.
  std::optional<double> simUpAt;

 signals:
  void phaseChanged(Phase phase);
  void partialText(const QString& text, double decodeMs);
  void result(const DictationResult& result);
  void error(const DictationError& error);
  // A short message for the capsule (a notice that stopped the recording,
  // Esc's cancel).
  void alert(const QString& message);
  void detail(const QString& text);
  void toast(const QString& text);
  void meter(double rms, double peak);
  void failedSegments(const std::vector<int64_t>& indexes);
  void segmentResult(int64_t index, const QString& text);
  // Before the text is inserted.
  void submitRequested(const QString& taskId, const QString& text);
  void historyChanged();
  void statsChanged();
  void configChanged();
  void modelProgress(const QString& id, const PullProgress& progress);
  void modelDone(const QString& id, const QString& path);
  void modelFailed(const QString& id, const QString& message);
  // A recording is asked for: by a held key or button (let go to end it),
  // or by a click (click again).
  void recordingStarts(bool byKey);
  // The key that works, for the tray's tooltip.
  void hotkeyShown(const QString& spec);
  // Something the user has to look at went wrong.
  void trouble();
  // Every event once the road has handled it, for the trail of the
  // command-line tests that watch the road.
  void eventHandled(const CoreEvent& event);

 private:
  Core* core() const { return core_.get(); }
  void onState(Phase phase);
  void onResult(const CoreEvent& event);
  void onNotice(const CoreEvent& event);
  void onError(const CoreEvent& event);
  void onSubmitRequest(const CoreEvent& event);
  void onPendingResult(const CoreEvent& event);
  void onSegmentResult(const CoreEvent& event);
  void onConfigChanged(const CoreEvent& event);
  void onModelProgress(const CoreEvent& event);
  void copyToClipboard(const QString& text);
  void noteForegroundApp();
  void quickTapExpired();
  // Forgets a short tap's held-back release.
  void dropQuickTap();
  // The core's phase for a pending tap: idle ends it.
  void quickTapPhase(Phase phase);
  // A grant arrived or the machine woke: the configured key is registered
  // again only where it is not registered as configured, and never under a
  // running recording (then at its end), which would lose the key's release.
  void refreshHotkey();
  void updateEscTap(Phase phase);
  void updateMediaPause(Phase phase);
  void cancelRecordingByEsc();

  const std::unique_ptr<Core>& core_;
  AppModel& model_;
  platform::Desktop& desktop_;
  Phase phase_ = Phase::Idle;
  bool privacyOn_ = false;
  Probe probe_;
  bool halted_ = false;
  std::unique_ptr<Hotkey> hotkey_;
  // Exists only while a recording starts or runs.
  std::unique_ptr<KeyTap> escTap_;
  platform::Scheduler::TimerId quickTapTimer_ = 0;
  std::optional<double> quickTapDownAt_;
  bool quickTapPending_ = false;
  // refreshHotkey() waits for the recording to end.
  bool hotkeyRefreshDeferred_ = false;
  KeyCounts counts_;
  bool doubleTapped_ = false;
  EditObserver editObserver_;
  MediaPause mediaPause_;
  Injector injector_;
};

}  // namespace dorv
