// The command-line modes around the push-to-talk key: the hot-key self-test
// (real key events through the registered right Alt), the double and the
// single tap through the dictation's own handlers, the registration when
// the single-key listener cannot start, the key and the engine switched
// while running, and the polish profiles' slot keys. Before the interactive
// set-up there is no dictation: those modes use a counting hot key of their
// own, whose every edge is counted and goes to the core at once. Main
// thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "CommandLine.h"
#include "platform/Keys.h"

namespace dorv {

class AppDelegate;
class Hotkey;
class ProfileHotkeys;
struct CoreEvent;

namespace selftest {

// ["A", "B"]; an empty list is "[]".
QString nameList(const QStringList& names);

// The verdict line of the degraded registration, from what it found.
struct DegradeFindings {
  std::optional<QString> singleKeyReason;  // why "ALT_R" was refused; none when it went through
  std::optional<QString> comboReason;      // why "CTRL+ALT+SPACE" was refused
  std::optional<QString> missing;          // the missing-permission summary
};
struct DegradeVerdict {
  QString line;
  bool ok = false;
};
DegradeVerdict degradeVerdict(const DegradeFindings& found);

}  // namespace selftest

class HotkeyModes {
 public:
  explicit HotkeyModes(AppDelegate& app);
  ~HotkeyModes();
  HotkeyModes(const HotkeyModes&) = delete;
  HotkeyModes& operator=(const HotkeyModes&) = delete;

  // Runs `planned` when it is one of these modes; true when it took the
  // process over.
  bool run(const cli::PlannedMode& planned);
  // The live part of --hotkey-selftest, from the post-launch set-up.
  void startHotkeySelfTest();

  // The counting hot key's presses and releases so far.
  int countedDown() const { return down_; }
  int countedUp() const { return up_; }

 private:
  void countHotkeyEdge(bool down);
  // Registers `spec` on the counting hot key (made on first use); the reason
  // when it was refused, logged as the dictation logs its own.
  std::optional<QString> registerCounting(const QString& spec);

  void runDoubleTapTest();
  void runSingleTapTest();
  void runDegradeTest();
  void runSettingsLiveTest();
  void runSlotTest();
  void hotkeySelfTestCheck();
  void settingsLiveCheckKeys(int first, int second);
  void settingsLiveFinish(bool ready, bool switched);

  AppDelegate& app_;
  std::unique_ptr<Hotkey> counting_;
  int down_ = 0;
  int up_ = 0;
  std::unique_ptr<ProfileHotkeys> slots_;
  // --settings-live-test
  QStringList problems_;
  QString startEngine_;
};

}  // namespace dorv
