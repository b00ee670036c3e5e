/*
 * Converts by mirroring y about the primary screen's bottom edge, taking the first screen in the
 * list as the primary one.
 */
#include "ScreenGeometry.h"

#include <cmath>

namespace dorv::geometry {

Flip Flip::forScreens(const std::vector<platform::ScreenInfo>& screens) {
  if (screens.empty()) return {};
  const QRect& primary = screens.front().frame;
  return {static_cast<double>(primary.y()) + primary.height()};
}

Rect Flip::fromQt(const QRectF& r) const {
  return {r.x(), primaryBottom - (r.y() + r.height()), r.width(), r.height()};
}

Point Flip::fromQt(const QPointF& p) const { return {p.x(), primaryBottom - p.y()}; }

// Each edge and size is rounded by itself. With a primary bottom of 1080, a rectangle at y 100 and
// 40 high gets top 1080 - 140 = 940.
QRect Flip::toQt(const Rect& r) const {
  return {static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(primaryBottom - (r.y + r.height))),
          static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))};
}

Screen Flip::fromQt(const platform::ScreenInfo& s) const {
  return {fromQt(QRectF(s.frame)), fromQt(QRectF(s.visibleFrame))};
}

}  // namespace dorv::geometry
