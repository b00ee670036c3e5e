/*
 * Assembles the working desktop: one Desktop object is filled with the Qt, X11, D-Bus, AT-SPI and
 * XDG backends, and callers reach the platform through it. Permission questions are answered by
 * probing the sound server, the accessibility switch and the X extensions at every call, so no
 * result is kept here and a change shows at the next question. Session events are not part of the
 * first assembly; addSessionEvents puts them into a Desktop that already exists.
 */
#include "Log.h"
#include "platform/Desktop.h"
#include "platform/atspi/A11yBus.h"
#include "platform/atspi/AtspiAccessibility.h"
#include "platform/dbus/LogindSessionEvents.h"
#include "platform/dbus/MprisPlayers.h"
#include "platform/pulse/PulseProbe.h"
#include "platform/qt/QtAlerts.h"
#include "platform/qt/QtClipboard.h"
#include "platform/qt/QtScheduler.h"
#include "platform/qt/QtTrayIcon.h"
#include "platform/x11/X11.h"
#include "platform/x11/X11GlobalHotkeys.h"
#include "platform/x11/X11KeyEvents.h"
#include "platform/x11/X11KeySynth.h"
#include "platform/x11/X11KeyWatch.h"
#include "platform/x11/X11Panels.h"
#include "platform/x11/X11Workspace.h"
#include "platform/xdg/XdgAutostartEntry.h"

namespace dorv::platform {
namespace {

// The grants as this desktop has them: a microphone is a sound server that
// answers and has a source; accessibility is the desktop's accessibility
// switch; input monitoring is the X server's XInput 2 and XTEST. Only the
// switch can be asked for; there are no settings panes and nothing to
// reset, which one log line says.
class SystemGrants final : public AccessChecks {
 public:
  PermissionStatus status(Permission p) override {
    switch (p) {
      // A server or switch too slow to answer tells nothing either way.
      case Permission::microphone:
        // A server that answers but has no source counts as denied, just like one that cannot be
        // reached.
        switch (pulse::probeSoundServer()) {
          case pulse::SoundServer::hasSource:
            return PermissionStatus::granted;
          case pulse::SoundServer::unanswered:
            return PermissionStatus::unknown;
          case pulse::SoundServer::noSource:
          case pulse::SoundServer::unreachable:
            return PermissionStatus::denied;
        }
        return PermissionStatus::unknown;
      case Permission::accessibility: {
        bool timedOut = false;
        const std::optional<bool> on = atspi::accessibilityEnabled(&timedOut);
        // An answer decides first. Without one, timedOut separates a slow service (unknown) from a
        // missing bus or service (denied); it has to start as false because the call leaves it
        // untouched when there is no session bus.
        if (on) return *on ? PermissionStatus::granted : PermissionStatus::denied;
        return timedOut ? PermissionStatus::unknown : PermissionStatus::denied;
      }
      case Permission::inputMonitoring: {
        const std::shared_ptr<x11::Display> d = x11::openDisplay();
        // The null test comes first, so a missing display gives denied without asking for its
        // extensions.
        return d && x11::hasInputExtensions(d.get()) ? PermissionStatus::granted : PermissionStatus::denied;
      }
    }
    return PermissionStatus::unknown;
  }

  void requestAll() override {
    // The outcome is only logged; a caller learns the new state by asking status again.
    if (atspi::setAccessibilityEnabled(true)) {
      stderrLog("已打开桌面的辅助功能开关（AT-SPI）；麦克风和输入监控在这个桌面上不需要授权");
    } else {
      stderrLog("打不开桌面的辅助功能开关：会话总线上没有 AT-SPI 服务应答");
    }
  }

  bool openSettingsPane(Permission p) override {
    switch (p) {
      case Permission::microphone:
        stderrLog("这个桌面没有「麦克风」授权页：请在桌面的声音设置里选好输入设备");
        break;
      case Permission::accessibility:
        stderrLog("这个桌面没有「辅助功能」授权页：请打开桌面的辅助功能开关（AT-SPI）");
        break;
      case Permission::inputMonitoring:
        stderrLog("这个桌面没有「输入监控」授权页：X11 下监听和模拟按键不需要授权");
        break;
    }
    return false;
  }

  bool resetGrants() override {
    stderrLog("这个桌面没有可重置的授权：X11 下按键和辅助功能不按应用授权");
    return false;
  }
};

}  // namespace

std::unique_ptr<Desktop> makeSystemDesktop() {
  auto d = std::make_unique<Desktop>();
  // The scheduler has to exist before the key synthesizer and the clipboard below, which are built
  // from a reference to it.
  d->scheduler = std::make_unique<QtScheduler>();
  d->workspace = std::make_unique<X11Workspace>();
  // Stored as a factory, as is newKeyWatch: each call makes a separate object that the caller
  // owns.
  d->newTrayIcon = [] { return std::make_unique<QtTrayIcon>(); };
  d->hotkeys = std::make_unique<X11GlobalHotkeys>();
  d->newKeyWatch = [] { return std::make_unique<X11KeyWatch>(); };
  d->keyEventOf = x11::keyEventOf;
  d->keySynth = std::make_unique<X11KeySynth>(*d->scheduler);
  d->clipboard = std::make_unique<QtClipboard>(*d->scheduler);
  d->accessibility = std::make_unique<AtspiAccessibility>();
  d->accessChecks = std::make_unique<SystemGrants>();
  d->mediaPlayers = std::make_unique<MprisPlayers>();
  d->autostart = std::make_unique<XdgAutostartEntry>();
  d->panels = std::make_unique<X11Panels>();
  d->alerts = std::make_unique<QtAlerts>();
  return d;
}

void addSessionEvents(Desktop& desktop) {
  // A second call keeps the existing object, and with it the callbacks already set on it.
  if (!desktop.sessionEvents) desktop.sessionEvents = std::make_unique<LogindSessionEvents>();
}

}  // namespace dorv::platform
