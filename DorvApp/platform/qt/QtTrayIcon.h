// The tray icon as a QSystemTrayIcon. It needs a tray host on the desktop
// (the tests run trayer); without one the icon is simply not shown.
#pragma once

#include <QSystemTrayIcon>

#include "platform/TrayIcon.h"

namespace dorv::platform {

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon();

  bool setIcon(const QString& name, const QString& description) override;
  void setTitle(const QString& title) override;
  void setToolTip(const QString& tip) override;
  void setMenu(QMenu* menu) override;
  void show() override;
  bool visible() const override;

 private:
  QSystemTrayIcon tray_;
  bool hasIcon_ = false;
};

}  // namespace dorv::platform
