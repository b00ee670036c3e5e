// The application delegate, the shell's composition root: owns every object
// of the shell for the life of the process, runs the launch (command-line
// screening, the informational options, the interface version line, the
// single-instance lock, the core, the status capsule, then the interactive
// wiring, where the windows, the model and the test modes connect to the
// dictation, and the post-launch setup), and runs the orderly termination
// that releases the hot key and then clears the core's callback and frees
// it. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "AppModel.h"
#include "CommandLine.h"
#include "Core.h"
#include "InstanceLock.h"
#include "PermissionWatch.h"
#include "capsule/Capsule.h"
#include "dictation/Dictation.h"
#include "dictation/ProfileHotkeys.h"
#include "mini/MiniWindow.h"
#include "palette/SelectionLane.h"
#include "platform/Desktop.h"
#include "selftest/AcceptanceRun.h"
#include "selftest/HotkeyModes.h"
#include "selftest/SimulateRun.h"
#include "selftest/TestModes.h"
#include "settings/SettingsWindow.h"
#include "tray/StatusController.h"
#include "wizard/FirstRunModels.h"
#include "wizard/Onboarding.h"

namespace dorv {

class StatusController;
namespace selftest {
class PipelineModes;
}

class AppDelegate final : public QObject {
 public:
  // What the delegate is given by the entry (or by a test).
  struct Setup {
    QStringList arguments;  // the process arguments, program first
    const CoreApi* coreApi = nullptr;
    platform::Desktop* desktop = nullptr;
    QString version;
    QString lockPath;                 // InstanceLock::defaultPath() in the application
    std::function<void()> terminate;  // the normal terminate request
    // Ends the process at once with a status (the test modes); standard
    // output is flushed first. Empty: std::exit.
    std::function<void(int)> exit;
    // DORV_KILL_ON_SUBMIT: the process kills itself. Empty: SIGKILL.
    std::function<void()> killSelf;
    // When the process started, taken first thing by the entry.
    std::chrono::steady_clock::time_point started;
  };

  explicit AppDelegate(Setup setup);
  ~AppDelegate() override;

  // The screening and the informational options, which need neither a
  // display nor a core: prints to standard output and returns the exit
  // status when the process is to end here.
  static std::optional<int> answerCommandLine(const QStringList& args, platform::Desktop& desktop,
                                              const QString& version);

  // The launch handler, once the event loop runs.
  void applicationDidFinishLaunching();
  // The termination handler; runs once, from the terminate request.
  void applicationWillTerminate();

  // The status menu's twelve commands, each holding the delegate weakly.
  StatusController::Commands menuCommands();
  // Brings the settings window forward on the tab it shows (the tray's
  // 设置…, the mini window's button, --show-settings).
  void openSettings();

  // --- the self-test modes (selftest/) ---
  // Runs the modes of `group` that the command line asks for, in order;
  // true when one of them took the process over.
  bool runSelfTestModes(cli::ModeGroup group);
  // The engine guard of the modes that need real recognition: false after
  // it printed why not and ended the process with status 1.
  bool requireRealEngine(const QString& tag);
  // Clears the core's events and frees it.
  void dropCore();
  void exitDroppingCore(bool ok);
  void exitZero();
  // One transition of a modifier key, as the keyboard would send it.
  void postFlagsChanged(platform::KeyCode key, bool down);
  // A key's press, and its release 0.05 s later.
  void tapKey(platform::KeyCode key);
  // Runs `task` after a mode's time-out, however large or small the number
  // (selftest::modeDelay), unless the delegate is gone by then.
  platform::Scheduler::TimerId afterModeDelay(double seconds, std::function<void()> task);
  // --onboarding-selftest's live part: reads DORV_MIC_WAV through the wizard's probe, then ends with its verdict.
  void runOnboardingSelfTest(OnboardingController& controller);
  platform::Desktop& desktop() const { return *setup_.desktop; }
  // The dictation's road without the windows, for a mode of the first group
  // that sends the core's events their normal way: the model, the
  // dictation with insertion as a dry run, the capsule (where there is a
  // screen) and the test modes' trail, and the core's events routed to it.
  void makeModeRoad();
  // The pipeline tests (selftest/PipelineModes.cpp); false for any other mode.
  bool runPipelineMode(const cli::PlannedMode& mode);

  // Fields, in the order the launch fills them.
  std::unique_ptr<Core> core;
  std::unique_ptr<TestModes> testModes;
  // The modes around the push-to-talk key; made when one of them runs.
  std::unique_ptr<HotkeyModes> hotkeyModes;
  // The running pipeline test, if any.
  std::unique_ptr<selftest::PipelineModes> pipelineModes;
  std::unique_ptr<ProfileHotkeys> profileHotkeys;
  // The status capsule, in every mode once the core exists.
  std::unique_ptr<CapsuleController> overlay;
  std::unique_ptr<StatusController> status;
  // Made by the interactive wiring; none before it and in the self-test
  // modes of the first group.
  std::unique_ptr<AppModel> model;
  // Made by the interactive wiring after the model, and gone before it.
  std::unique_ptr<Dictation> dictation;
  std::unique_ptr<MiniWindowController> mini;
  // The settings window, made hidden by the interactive wiring right after
  // the model; gone before the core at termination.
  std::unique_ptr<SettingsWindowController> settings;
  // The first-run wizard, when the launch opens it; gone before the model.
  std::unique_ptr<OnboardingController> onboarding;
  std::unique_ptr<SelectionLane> selectionLane;
  // --demo-palette's palette while it is open.
  std::unique_ptr<CommandPalette> paletteDemo;
  std::unique_ptr<FirstRunModels> firstRunModels;
  std::unique_ptr<PermissionWatch> permissionWatch;
  // --simulate and the acceptance run, while one runs.
  std::unique_ptr<selftest::SimulateRun> simulation;
  std::unique_ptr<selftest::AcceptanceRun> acceptance;
  InstanceLock lock;
  // Why the single-instance lock could not be taken; none when it was (or
  // when this mode runs without it).
  std::optional<QString> lockProblem;
  const bool selfTest;
  // --onboarding-selftest: the wizard opens on the probe after its judge ran.
  bool onboardingSelftest = false;
  // --show-settings: the settings window opens instead of the wizard.
  bool showSettings = false;
  bool cliBench = false;
  bool cliDiagnose = false;
  bool cliDumpConfig = false;

 private:
  // The second stage of the launch and the setup after it.
  void launchInteractive();
  // Every listener of the dictation's signals, in the order each kind
  // reaches them.
  void connectDictation();
  // The capsule's share of them.
  void connectCapsule();
  void finishLaunchSetup();
  void buildStatusMenu();
  void makeMiniWindow();
  void makeSelectionLane();
  void makeFirstRunModels();
  // Opens the first-run wizard when it is due; true when it will show.
  bool scheduleOnboarding();
  // The report file, the watch and the once-a-day prompt.
  void startPermissionWatch();
  void subscribeSessionEvents();

  // The active polish profile's badge for the capsule: the first profile
  // of the model flagged active, else ("sparkles", "日常").
  Badge activeProfileBadge() const;
  // The detail line of the status menu; nothing while the menu is absent.
  void setDetail(const QString& text);
  void selectionError(const QString& message);

  // The menu's commands and the profile hot keys.
  void runMenuSelfTest();
  void runMenuMicTest();
  void showMainWindow();
  void runSelectionCommand();
  // Starts a new copy of the running executable and ends this process 0.4 s
  // later.
  void relaunchApp();
  void resetPermissions();
  // "权限状态…": the permission report with a copy button.
  void showPermissionReport();
  // Creates the profile hot keys and registers the slots of the model's
  // profiles.
  void makeProfileHotkeys();
  void profileSlotTriggered(const QString& name);
  void registerProfileSlots(const std::vector<PolishProfile>& profiles);

  // The modes that print a report or do one maintenance step and end;
  // false for any other mode.
  bool runMaintenanceMode(const cli::PlannedMode& mode);
  // The endurance, fallback, privacy and service modes (ServiceModes);
  // false for any other mode.
  bool runServiceMode(const cli::PlannedMode& mode);
  // The demonstrations and the keymap's round trip (SelfTestDemos.cpp).
  bool runDemoMode(const cli::PlannedMode& mode);
  void runOverlayDemo();
  void runPaletteDemo();
  void runTypeEventTest();
  // The insertion and read-back modes (selftest/InsertionModes.h); false
  // for any other mode.
  bool runInsertionMode(const cli::PlannedMode& mode);
  // --simulate and the acceptance run; false for any other mode.
  bool runDictationMode(const cli::PlannedMode& mode);
  void runAskPermissions();
  void runPermCheck();
  void printPermissionCheck(const QString& name, bool granted, const QString& hint);
  void runSleepTest();
  void runBaseline();
  void runLanInfo();

  Setup setup_;
  // What the command line asks of the launch.
  cli::LaunchPlan plan_;
  bool terminated_ = false;
};

// Names of this process's threads that belong to the core ("dorv-..."),
// for the check after the core was freed.
QStringList coreThreadsAlive();

}  // namespace dorv
