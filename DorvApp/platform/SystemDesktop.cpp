
#include "platform/Desktop.h"
#include "platform/dbus/MprisPlayers.h"
#include "platform/qt/QtScheduler.h"
#include "platform/qt/QtTrayIcon.h"
#include "platform/x11/X11EventTap.h"
#include "platform/x11/X11GlobalHotkeys.h"
#include "platform/x11/X11Workspace.h"
#include "platform/xdg/XdgLoginItem.h"

namespace dorv::platform {
namespace {

// With no backend behind them, the grants answer "unknown" and the
// accessibility bus and key posting "not available", so that the permission
// report says what it cannot tell instead of guessing.
class UnknownGrants final : public PrivacyGrants {
 public:
  PermissionStatus status(Permission) override { return PermissionStatus::unknown; }
  void requestAll() override {}
  bool openSettingsPane(Permission) override { return false; }
  bool resetGrants() override { return false; }
};

class NoAccessibility final : public Accessibility {
 public:
  bool trusted() override { return false; }
  std::shared_ptr<AccessibleElement> focusedElement() override { return nullptr; }
};

class NoKeySynth final : public KeySynth {
 public:
  bool canPost() override { return false; }
  bool postKey(KeyCode, bool, Modifiers) override { return false; }
  bool typeText(const QString&) override { return false; }
};

}  // namespace

std::unique_ptr<Desktop> makeSystemDesktop() {
  auto d = std::make_unique<Desktop>();
  d->scheduler = std::make_unique<QtScheduler>();
  d->workspace = std::make_unique<X11Workspace>();
  d->newTrayIcon = [] { return std::make_unique<QtTrayIcon>(); };
  d->hotkeys = std::make_unique<X11GlobalHotkeys>();
  d->newEventTap = [] { return std::make_unique<X11EventTap>(); };
  d->keySynth = std::make_unique<NoKeySynth>();
  d->accessibility = std::make_unique<NoAccessibility>();
  d->privacyGrants = std::make_unique<UnknownGrants>();
  d->mediaPlayers = std::make_unique<MprisPlayers>();
  d->loginItem = std::make_unique<XdgLoginItem>();
  return d;
}

}  // namespace dorv::platform
