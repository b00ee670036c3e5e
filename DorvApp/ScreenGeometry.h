// Points and rectangles of the floating windows (the status capsule, the
// mini window, the palette) in points with y growing upwards and the origin
// at the bottom left of the primary screen, as their placement rules are
// written. `Flip` is the one place that converts to and from Qt's screen
// coordinates (origin top left).
#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <vector>

#include "platform/Workspace.h"

namespace dorv::geometry {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// y is the bottom edge.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double maxX() const { return x + width; }
  double midX() const { return x + width / 2; }
  double minY() const { return y; }
  double maxY() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect frame;
  Rect visibleFrame;
  bool operator==(const Screen&) const = default;
};

// Converts between Qt's screen coordinates and the bottom-left ones, about
// the bottom edge of the primary screen (0 without screens).
struct Flip {
  double primaryBottom = 0;

  static Flip forScreens(const std::vector<platform::ScreenInfo>& screens);
  Rect fromQt(const QRectF& r) const;
  Point fromQt(const QPointF& p) const;
  // Rounded to whole pixels, as windows are placed.
  QRect toQt(const Rect& r) const;
  Screen fromQt(const platform::ScreenInfo& s) const;
};

}  // namespace dorv::geometry
