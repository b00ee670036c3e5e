// The desktop around the application: which application is in front, the
// screens, the mouse, opening addresses and starting a new copy of Dorv.
// Rectangles and points are in Qt's screen coordinates (origin top left);
// code that follows the bottom-left arithmetic flips them in one place.
// Main thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <vector>

namespace dorv::platform {

struct FrontApp {
  QString name;    // what the user would call it: the window class, else the process name
  qint64 pid = 0;  // 0 when the window does not say
  bool operator==(const FrontApp&) const = default;
};

struct ScreenInfo {
  QRect frame;
  QRect visibleFrame;  // without panels and docks
  bool operator==(const ScreenInfo&) const = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  virtual std::optional<FrontApp> frontmostApplication() = 0;
  // The active window as an opaque handle, to give it the focus back
  // later; none when no window is active.
  virtual std::optional<quint64> activeWindow() = 0;
  // Asks the window manager to make `window` the active window again;
  // false when the window is gone or the request could not be sent.
  virtual bool activateWindow(quint64 window) = 0;
  // The primary screen first.
  virtual std::vector<ScreenInfo> screens() = 0;
  virtual QPoint mouseLocation() = 0;
  virtual bool openUrl(const QUrl& url) = 0;
  // Starts `program` as a new process that outlives this one; the caller
  // releases the single-instance lock first. The error text on failure.
  virtual std::optional<QString> launchDetached(const QString& program, const QStringList& args) = 0;
};

}  // namespace dorv::platform
