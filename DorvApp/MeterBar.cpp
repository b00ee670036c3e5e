/*
 * Turns a linear level and peak into a painted bar: setLevels stores the pair and asks for a
 * repaint, and paintEvent maps both to pixels at the current width. The track goes first, then the
 * level, then the mark, so the peak stays visible where it lies on the level.
 */
#include "MeterBar.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace dorv {

namespace meter {

namespace {
constexpr double kGain = 1.6;
}

double levelWidth(double rms, double width) {
  const double s = rms * kGain;
  // In a bar 200 wide, 0.3125 gives 0.3125 × 1.6 × 200 = 100. NaN fails the comparison and fills
  // the bar.
  return std::max(s < 1 ? s * width : width, 2.0);
}

double peakX(double peak, double width) {
  const double p = peak * kGain;
  return std::max(p < 1 ? p * width : width, 0.0);
}

}  // namespace meter

MeterBar::MeterBar(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); }

void MeterBar::setLevels(double rms, double peak) {
  if (rms == rms_ && peak == peak_) return;
  rms_ = rms;
  peak_ = peak;
  update();
}

void MeterBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double w = width();
  const double h = height();
  constexpr double kRadius = 4;
  QColor primary = palette().color(QPalette::WindowText);

  QColor track = primary;
  track.setAlphaF(0.08);
  p.setBrush(track);
  p.drawRoundedRect(QRectF(0, 0, w, h), kRadius, kRadius);

  // The gradient spans the level itself, so a short level is mostly green
  // and still ends in red.
  const QRectF level(0, 0, meter::levelWidth(rms_, w), h);
  QLinearGradient gradient(level.topLeft(), level.topRight());
  gradient.setColorAt(0, QColor(52, 199, 89));
  gradient.setColorAt(0.5, QColor(255, 204, 0));
  gradient.setColorAt(1, QColor(255, 59, 48));
  p.setBrush(gradient);
  // A sliver 2 wide gets a horizontal radius of 1; from 8 wide on it is the full 4.
  p.drawRoundedRect(level, std::min(kRadius, level.width() / 2), kRadius);

  QColor mark = primary;
  mark.setAlphaF(0.35);
  p.fillRect(QRectF(meter::peakX(peak_, w), 0, 1.5, h), mark);
}

}  // namespace dorv
