/*
 * Shows an icon, tooltip and menu through a QSystemTrayIcon. A symbol outranks a title: it
 * replaces one drawn earlier and makes later ones have no effect.
 */
#include "platform/qt/QtStatusItem.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

#include "Log.h"
#include "platform/qt/SymbolIcons.h"

namespace dorv::platform {

QtStatusItem::QtStatusItem() = default;

bool QtStatusItem::setSymbol(const QString& symbol, const QString& /*description*/) {
  const QIcon icon = symbolIcon(symbol);
  // An unknown name leaves the icon and hasSymbol_ as they were, so a title can still stand in if
  // no symbol was set before.
  if (icon.isNull()) return false;
  tray_.setIcon(icon);
  hasSymbol_ = true;
  return true;
}

void QtStatusItem::setTitle(const QString& title) {
  // A tray shows no text: a title stands in only where no symbol is set.
  if (hasSymbol_ || title.isEmpty()) return;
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
  // The square has room for two characters: "Dorv" is drawn as "Do".
  p.drawText(QRect(0, 0, 22, 22), Qt::AlignCenter, title.left(2));
  p.end();
  tray_.setIcon(QIcon(pm));
}

void QtStatusItem::setToolTip(const QString& tip) { tray_.setToolTip(tip); }

void QtStatusItem::setMenu(QMenu* menu) { tray_.setContextMenu(menu); }

void QtStatusItem::show() {
  // A missing tray is only logged; the icon is shown regardless.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    stderrLog("这个桌面没有托盘区：Dorv 照常运行，但看不到它的图标和菜单");
  }
  tray_.show();
}

bool QtStatusItem::visible() const { return tray_.isVisible(); }

}  // namespace dorv::platform
