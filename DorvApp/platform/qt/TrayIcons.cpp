/*
 * Builds tray, menu and application icons at run time from layers: a blue base, a white glyph and,
 * for one icon, a warning badge. drawTrayIcon picks a recipe by exact name and paint runs it once
 * per pixel size. Recipes measure in fractions of the side, and later layers cover earlier ones,
 * so the base comes first and the badge last.
 */
#include "platform/qt/TrayIcons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <functional>

#include "platform/qt/Symbols.h"

namespace dorv::platform {
namespace {

using Draw = std::function<void(QPainter&, double s)>;

QIcon paint(const Draw& draw) {
  QIcon icon;
  // Each size is drawn afresh, not scaled from one bitmap, so edges stay sharp.
  for (int size : {16, 22, 24, 32, 44, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, size);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

void roundedBase(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(kDorvBlue);
  // The half-pixel inset keeps the smoothed edge inside the pixmap: at 16 the shape spans 0.5 to
  // 15.5.
  p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.22, s * 0.22);
}

void circleBase(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(kDorvBlue);
  p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
}

// A glyph of the symbol registry in white, `scale` of the icon's side,
// centred.
void glyph(QPainter& p, double s, const char* name, double scale = 1.0) {
  // With s 16 and scale 0.8 the box is 12.8 wide and starts at 1.6.
  const double side = s * scale;
  paintSymbol(p, QString::fromLatin1(name), QRectF((s - side) / 2, (s - side) / 2, side, side), Qt::white);
}

void badge(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xe8, 0x6a, 0x10));
  const QRectF r(s * 0.5, s * 0.5, s * 0.5, s * 0.5);
  p.drawEllipse(r);
  p.setPen(QPen(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap));
  // At 32 the disc spans 16 to 32, the bar runs from y 19.2 to 25.28 and the dot sits at 28.8.
  p.drawLine(QPointF(r.center().x(), r.top() + s * 0.1), QPointF(r.center().x(), r.center().y() + s * 0.04));
  p.drawPoint(QPointF(r.center().x(), r.bottom() - s * 0.1));
}

}  // namespace

QIcon drawTrayIcon(const QString& name) {
  if (name == QLatin1String("waveform")) {
    return paint([](QPainter& p, double s) {
      roundedBase(p, s);
      glyph(p, s, "waveform");
    });
  }
  if (name == QLatin1String("waveform.circle.fill")) {
    return paint([](QPainter& p, double s) {
      circleBase(p, s);
      glyph(p, s, "waveform", 0.8);
    });
  }
  if (name == QLatin1String("ellipsis.circle.fill")) {
    return paint([](QPainter& p, double s) {
      circleBase(p, s);
      glyph(p, s, "ellipsis");
    });
  }
  if (name == QLatin1String("arrow.up.circle.fill")) {
    return paint([](QPainter& p, double s) {
      circleBase(p, s);
      glyph(p, s, "arrow.up");
    });
  }
  if (name == QLatin1String("waveform.badge.exclamationmark")) {
    return paint([](QPainter& p, double s) {
      roundedBase(p, s);
      glyph(p, s, "waveform");
      badge(p, s);
    });
  }
  return {};
}

QIcon menuItemIcon(const QString& name) {
  // The registry is asked first, so "waveform" gives the bare glyph, not the blue tile. The
  // palette is read at this call.
  const QIcon symbol = symbolIcon(name, QGuiApplication::palette().color(QPalette::WindowText));
  return symbol.isNull() ? drawTrayIcon(name) : symbol;
}

QIcon applicationIcon() { return drawTrayIcon(QStringLiteral("waveform")); }

}  // namespace dorv::platform
