// The application delegate: owns every object of the shell for the life of
// the process, runs the launch (command-line screening, the informational
// options, the interface version line, the single-instance lock, the core,
// the status capsule) and the orderly termination that clears the core's callback and frees it.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "AppModel.h"
#include "Core.h"
#include "Hotkey.h"
#include "InstanceLock.h"
#include "Overlay.h"
#include "ProfileHotkeys.h"
#include "StatusController.h"
#include "platform/Desktop.h"

namespace dorv {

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

  // The active polish profile's badge for the capsule: the first profile
  // of the model flagged active, else ("sparkles", "日常").
  Badge activeProfileBadge() const;

  // --- the status menu's commands and the profile hot keys ---
  // The menu's twelve commands, each holding the delegate weakly.
  StatusController::Commands menuCommands();
  void runMenuSelfTest();
  void runMenuMicTest();
  void openSettings();
  void showMainWindow();
  void runSelectionCommand();
  // Starts a new copy of the running executable and ends this process 0.4 s
  // later.
  void relaunchApp();
  void resetPermissions();
  // Creates the profile hot keys and registers the slots of the model's
  // profiles.
  void makeProfileHotkeys();
  void profileSlotTriggered(const QString& name);
  void registerProfileSlots(const std::vector<PolishProfile>& profiles);

  // Fields, in the order the launch fills them.
  std::unique_ptr<Core> core;
  std::unique_ptr<Hotkey> hotkey;
  std::unique_ptr<ProfileHotkeys> profileHotkeys;
  InstanceLock lock;
  const bool selfTest;
  // The status capsule, in every mode once the core exists.
  std::unique_ptr<OverlayController> overlay;
  std::unique_ptr<StatusController> status;
  // Made by the interactive wiring; none before it and in the self-test
  // modes.
  std::unique_ptr<AppModel> model;

 private:
  void launchInteractive();
  void exitProcess(int status);

  Setup setup_;
  bool terminated_ = false;
};

// Names of this process's threads that belong to the core ("dorv-..."),
// for the check after the core was freed.
QStringList coreThreadsAlive();

}  // namespace dorv
