#include "platform/qt/TrayIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace dorv::platform {
namespace {

using Draw = std::function<void(QPainter&, double s)>;

QIcon paint(const Draw& draw) {
  QIcon icon;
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
  p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.22, s * 0.22);
}

void circleBase(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(kDorvBlue);
  p.drawEllipse(QRectF(0.5, 0.5, s - 1, s - 1));
}

void bars(QPainter& p, double s, double scale) {
  static constexpr double heights[] = {0.25, 0.5, 0.7, 0.5, 0.25};
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double w = s * 0.09 * scale;
  const double gap = s * 0.16 * scale;
  const double x0 = s / 2 - 2 * gap - w / 2;
  for (int i = 0; i < 5; ++i) {
    const double h = s * heights[i] * scale;
    p.drawRoundedRect(QRectF(x0 + i * gap, (s - h) / 2, w, h), w / 2, w / 2);
  }
}

void dots(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const double r = s * 0.07;
  for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(s / 2 + i * s * 0.22, s / 2), r, r);
}

void arrowUp(QPainter& p, double s) {
  QPen pen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(s / 2, s * 0.75), QPointF(s / 2, s * 0.27));
  QPainterPath head;
  head.moveTo(s * 0.3, s * 0.45);
  head.lineTo(s / 2, s * 0.25);
  head.lineTo(s * 0.7, s * 0.45);
  p.drawPath(head);
}

void badge(QPainter& p, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xe8, 0x6a, 0x10));
  const QRectF r(s * 0.5, s * 0.5, s * 0.5, s * 0.5);
  p.drawEllipse(r);
  p.setPen(QPen(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(r.center().x(), r.top() + s * 0.1), QPointF(r.center().x(), r.center().y() + s * 0.04));
  p.drawPoint(QPointF(r.center().x(), r.bottom() - s * 0.1));
}

}  // namespace

QIcon drawTrayIcon(const QString& name) {
  if (name == QLatin1String("waveform")) {
    return paint([](QPainter& p, double s) {
      roundedBase(p, s);
      bars(p, s, 1.0);
    });
  }
  if (name == QLatin1String("waveform.circle.fill")) {
    return paint([](QPainter& p, double s) {
      circleBase(p, s);
      bars(p, s, 0.8);
    });
  }
  if (name == QLatin1String("ellipsis.circle.fill")) {
    return paint([](QPainter& p, double s) {
      circleBase(p, s);
      dots(p, s);
    });
  }
  if (name == QLatin1String("arrow.up.circle.fill")) {
    return paint([](QPainter& p, double s) {
      circleBase(p, s);
      arrowUp(p, s);
    });
  }
  if (name == QLatin1String("waveform.badge.exclamationmark")) {
    return paint([](QPainter& p, double s) {
      roundedBase(p, s);
      bars(p, s, 1.0);
      badge(p, s);
    });
  }
  return {};
}

QIcon applicationIcon() { return drawTrayIcon(QStringLiteral("waveform")); }

}  // namespace dorv::platform
