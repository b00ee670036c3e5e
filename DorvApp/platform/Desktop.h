// Every desktop facility the shell uses, in one bundle that the application
// delegate receives: the system's backends in the application
// (makeSystemDesktop), the fakes in unit tests (fake/Fakes.h).
#pragma once

#include <functional>
#include <memory>

#include "platform/AccessChecks.h"
#include "platform/Accessibility.h"
#include "platform/Alerts.h"
#include "platform/AutostartEntry.h"
#include "platform/Clipboard.h"
#include "platform/GlobalHotkeys.h"
#include "platform/KeySynth.h"
#include "platform/KeyWatch.h"
#include "platform/MediaPlayers.h"
#include "platform/Panels.h"
#include "platform/Scheduler.h"
#include "platform/SessionEvents.h"
#include "platform/TrayIcon.h"
#include "platform/Workspace.h"

class QKeyEvent;

namespace dorv::platform {

struct Desktop {
  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  // Work on the scheduler's threads may still use the other facilities
  // (the grants asked off the main thread): it ends before they go.
  ~Desktop() {
    if (scheduler) scheduler->waitForBackground();
  }

  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<Workspace> workspace;
  // The tray icon is made by the interactive launch only.
  std::function<std::unique_ptr<TrayIcon>()> newTrayIcon;
  std::unique_ptr<GlobalHotkeys> hotkeys;
  std::function<std::unique_ptr<KeyWatch>()> newKeyWatch;
  // A key event Qt delivered to one of Dorv's windows in Dorv's key numbers
  // (none for a key without one): shared code never sees the desktop's own
  // key codes.
  std::function<std::optional<KeyEvent>(const QKeyEvent&)> keyEventOf;
  std::unique_ptr<KeySynth> keySynth;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Accessibility> accessibility;
  std::unique_ptr<AccessChecks> accessChecks;
  std::unique_ptr<MediaPlayers> mediaPlayers;
  std::unique_ptr<AutostartEntry> autostart;
  std::unique_ptr<SessionEvents> sessionEvents;
  std::unique_ptr<Alerts> alerts;
  std::unique_ptr<Panels> panels;
};

// The backends of this desktop (X11, Qt, D-Bus, XDG). Needs a QApplication
// for the parts that show something; the rest work without one.
std::unique_ptr<Desktop> makeSystemDesktop();
// The session events (logind on the system bus), which need the application
// object: a bus connection made before it would warn and misbehave.
void addSessionEvents(Desktop& desktop);

}  // namespace dorv::platform
