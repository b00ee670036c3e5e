/*
 * Pure arithmetic without state: text widths become capsule widths, a caret or mouse point picks a
 * screen and an origin, and a level and a time become bar heights. The width functions and the
 * content layout share the same fixed spacing, so a change to the icon, bars or margins must reach
 * all of them.
 */
#include "capsule/CapsuleGeometry.h"

#include <algorithm>
#include <cmath>

namespace dorv::capsule {

double estimatedWidth(double textWidth) { return std::clamp(textWidth + 88.5, kMinWidth, kMaxWidth); }

std::optional<double> grownWidth(double current, double estimate, double maxWidth) {
  // From 220, an estimate of 232 changes nothing, while 233 gives 240.
  if (!(estimate > current + 12)) return std::nullopt;
  return std::min(std::ceil(estimate / 24) * 24, maxWidth);
}

// The inverse of availableTextWidth(); 77 is where contentLayout() starts the text: 51 + 18 for
// the icon, plus 8.
double widthForText(double textWidth, double cw) { return textWidth + 77 + (cw + 3) + 14; }

std::optional<double> widthToShow(double current, double needed, double maxWidth) {
  if (needed <= current || current >= maxWidth) return std::nullopt;
  return std::min(std::ceil(needed / 24) * 24, maxWidth);
}

double centredX(double x, double oldWidth, double newWidth) { return x + (oldWidth - newWidth) / 2; }

Point placedOrigin(const Rect& vf, std::optional<Point> caret, double width, double height) {
  double y = vf.minY() + 88;
  if (caret) {
    const double below = caret->y - height - 6;
    // With the visible bottom at 0 and height 56, a caret at 100 puts the capsule at 38; one at 80
    // would give 18, under 28, so it goes to 102.
    y = below >= vf.minY() + 28 ? below : caret->y + 22;
  }
  double x = vf.midX() - width / 2;
  // The upper limit is applied last, so on a screen too narrow for both margins the right one is
  // kept.
  x = std::min(std::max(x, vf.minX() + 8), vf.maxX() - width - 8);
  y = std::min(std::max(y, vf.minY() + 8), vf.maxY() - height - 8);
  return {x, y};
}

bool mouseInRect(Point p, const Rect& r) {
  return p.x >= r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y <= r.maxY();
}

std::optional<size_t> screenFor(const std::vector<Screen>& screens, std::optional<Point> caret, Point mouse) {
  if (screens.empty()) return std::nullopt;
  const auto holding = [&](Point p) -> std::optional<size_t> {
    for (size_t i = 0; i < screens.size(); ++i) {
      if (mouseInRect(p, screens[i].frame)) return i;
    }
    return std::nullopt;
  };
  // A caret outside every screen falls through to the mouse.
  if (caret) {
    if (std::optional<size_t> i = holding(*caret)) return i;
  }
  if (std::optional<size_t> i = holding(mouse)) return i;
  return 0;
}

Point caretOfBounds(const Rect& r) { return {r.maxX(), r.minY()}; }

Point caretOfFrame(const Rect& r) { return {r.midX(), r.minY()}; }

double availableTextWidth(double width, double cw) { return std::max(width - 77 - (cw + 3) - 14, 20.0); }

ContentLayout contentLayout(double width, double cw, std::optional<double> fittedWidth) {
  ContentLayout l;
  l.capsule = {0, 16, width, 40};
  l.hint = {0, 0, width, 12};
  for (int i = 0; i < kBarCount; ++i) l.barX[static_cast<size_t>(i)] = 12 + 6 * i;
  l.icon = {kBarCount * 6 + 12 + 9, 11, 18, 18};
  const double x0 = l.icon.maxX() + 8;
  l.avail = availableTextWidth(width, cw);
  double caretX = 0;
  if (!fittedWidth) {
    l.text = {x0, 10.5, 0, 19};
    caretX = (width - (cw + 3)) / 2;
  } else {
    const double w = std::min(*fittedWidth, l.avail);
    l.text = {x0, 10.5, w, 19};
    caretX = x0 + w + 1;
  }
  l.caret = {caretX, 9.5, cw + 3, 19};
  return l;
}

double normalizedLevel(float level) {
  // Written so that a level that is not a number counts as silence.
  const double floor = 0.00001;
  // The floor also keeps zero out of the logarithm. A level of 0.1 is -20 dB and already gives 1.
  const double db = 20 * std::log10(static_cast<double>(level) > floor ? static_cast<double>(level) : floor);
  return std::clamp((db + 60) / 40, 0.0, 1.0);
}

std::array<Bar, kBarCount> barsFor(bool moving, float level, double tick) {
  std::array<Bar, kBarCount> bars{};
  if (!moving) return bars;  // all 8 high at 0.35
  const double n = normalizedLevel(level);
  const double amplitude = 0.14 + 0.86 * n;
  for (int i = 0; i < kBarCount; ++i) {
    // The wave runs from 0.35 to 1, shifted by 0.9 radians per bar. At silence the height stays
    // below 8 and is clamped flat, though brighter than bars at rest.
    const double wave = ((std::sin(0.9 * i + 6 * tick) + 1) * 0.5) * 0.65 + 0.35;
    bars[static_cast<size_t>(i)] = {std::clamp(amplitude * wave * 14 + 6, 8.0, 20.0), 0.55 + 0.45 * n};
  }
  return bars;
}

}  // namespace dorv::capsule
