// The application's one permanent face: an icon in the system tray (the
// stand-in for the menu-bar status item) with its menu. Icons are named by
// the symbol names the status menu uses ("waveform", "circle", ...); the
// backend draws them. Main thread only.
#pragma once

#include <QString>

class QMenu;

namespace dorv::platform {

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Sets the icon; false when the backend cannot draw that symbol (the icon
  // is left unchanged and the caller falls back to a title).
  virtual bool setSymbol(const QString& symbol, const QString& description) = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual void setToolTip(const QString& tip) = 0;
  // The menu stays owned by the caller.
  virtual void setMenu(QMenu* menu) = 0;
  virtual void show() = 0;
  virtual bool visible() const = 0;
};

}  // namespace dorv::platform
