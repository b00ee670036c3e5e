// The Workspace on X11 and Qt: the front application from the window
// manager's _NET_ACTIVE_WINDOW (its WM_CLASS and _NET_WM_PID), activation
// by a _NET_ACTIVE_WINDOW request to the window manager, screens from
// QScreen, the mouse from QCursor, addresses through QDesktopServices and a
// new copy through QProcess::startDetached.
#pragma once

#include <memory>

#include "platform/Workspace.h"
#include "platform/x11/X11.h"

namespace dorv::platform {

class X11Workspace final : public Workspace {
 public:
  X11Workspace();

  std::optional<FrontApp> frontmostApplication() override;
  std::optional<quint64> activeWindow() override;
  bool activateWindow(quint64 window) override;
  std::vector<ScreenInfo> screens() override;
  QPoint mouseLocation() override;
  bool openUrl(const QUrl& url) override;
  std::optional<QString> launchDetached(const QString& program, const QStringList& args) override;

 private:
  std::shared_ptr<x11::Display> display_;
};

}  // namespace dorv::platform
