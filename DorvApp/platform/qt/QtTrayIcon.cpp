#include "platform/qt/QtTrayIcon.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

#include "Log.h"
#include "platform/qt/TrayIcons.h"

namespace dorv::platform {

QtTrayIcon::QtTrayIcon() = default;

bool QtTrayIcon::setIcon(const QString& name, const QString& /*description*/) {
  const QIcon icon = drawTrayIcon(name);
  if (icon.isNull()) return false;
  tray_.setIcon(icon);
  hasIcon_ = true;
  return true;
}

void QtTrayIcon::setTitle(const QString& title) {
  // A tray shows no text: a title stands in only where no icon is set.
  if (hasIcon_ || title.isEmpty()) return;
  QPixmap pm(22, 22);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kDorvBlue);
  p.drawRoundedRect(QRectF(0.5, 0.5, 21, 21), 5, 5);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(14);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 22, 22), Qt::AlignCenter, title.left(2));
  p.end();
  tray_.setIcon(QIcon(pm));
}

void QtTrayIcon::setToolTip(const QString& tip) { tray_.setToolTip(tip); }

void QtTrayIcon::setMenu(QMenu* menu) { tray_.setContextMenu(menu); }

void QtTrayIcon::show() {
  // A report mode run without a display: there is no tray to miss.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    stderrLog("这个桌面没有托盘区：Dorv 照常运行，但看不到它的图标和菜单");
  }
  tray_.show();
}

bool QtTrayIcon::visible() const { return tray_.isVisible(); }

}  // namespace dorv::platform
