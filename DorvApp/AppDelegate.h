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
#include "InstanceLock.h"
#include "Overlay.h"
#include "platform/Desktop.h"

class QMenu;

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

  // Fields, in the order the launch fills them.
  std::unique_ptr<Core> core;
  InstanceLock lock;
  const bool selfTest;
  // The status capsule, in every mode once the core exists.
  std::unique_ptr<OverlayController> overlay;
  std::unique_ptr<platform::TrayIcon> trayIcon;
  // Made by the interactive wiring; none before it and in the self-test
  // modes.
  std::unique_ptr<AppModel> model;

 private:
  void launchInteractive();

  Setup setup_;
  std::unique_ptr<QMenu> menu_;
  bool terminated_ = false;
};

// Names of this process's threads that belong to the core ("dorv-..."),
// for the check after the core was freed.
QStringList coreThreadsAlive();

}  // namespace dorv
