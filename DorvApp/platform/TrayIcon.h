// The application's one permanent face: an icon in the system tray with its
// menu. Icons are named by what they show ("waveform",
// "waveform.circle.fill", ...); the backend draws them. Main thread only.
#pragma once

#include <QString>

class QMenu;

namespace dorv::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Sets the icon; false when the backend cannot draw an icon of that name
  // (the icon is left unchanged and the caller falls back to a title).
  virtual bool setIcon(const QString& name, const QString& description) = 0;
  // A short text drawn in place of an icon.
  virtual void setTitle(const QString& title) = 0;
  virtual void setToolTip(const QString& tip) = 0;
  // The menu stays owned by the caller.
  virtual void setMenu(QMenu* menu) = 0;
  virtual void show() = 0;
  virtual bool visible() const = 0;
};

}  // namespace dorv::platform
