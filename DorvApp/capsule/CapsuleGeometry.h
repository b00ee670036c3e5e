// The status capsule's arithmetic, free of Qt widgets: its width and growth,
// where it goes on the screen, the frames inside it and its level bars. All
// of it works in points with y growing upwards and the origin at the bottom
// left of the primary screen, so that a capsule "22 above the caret" reads as
// +22 (ScreenGeometry.h).
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "ScreenGeometry.h"
#include "platform/Workspace.h"

namespace dorv::capsule {

using geometry::Flip;
using geometry::Point;
using geometry::Rect;
using geometry::Screen;

inline constexpr double kHeight = 56;       // the capsule with its hint line
inline constexpr double kStartWidth = 220;  // before any dictation
inline constexpr double kMinWidth = 190;    // every dictation from idle starts here
inline constexpr double kMaxWidth = 420;

// --- width ---

// The width a text needs: its width in the 14 px font plus the capsule's
// bars, badge, caret and margins, within 190…420.
double estimatedWidth(double textWidth);
// The new width when `estimate` is more than 12 past `current`: the next
// multiple of 24, at most `maxWidth`; none when the capsule stays as it is.
// Never narrower.
std::optional<double> grownWidth(double current, double estimate, double maxWidth = kMaxWidth);
// The width that shows a text `textWidth` wide whole, with the capsule's
// bars, badge, caret and margins beside it (cw: the width of "_").
double widthForText(double textWidth, double cw);
// A capsule that would cut a text it has room for grows to the next
// multiple of 24 that shows it whole, at most `maxWidth`; none when it
// already shows it or cannot grow. The estimate above falls short of what
// the layout takes by about a caret, so this comes after the growth rule.
std::optional<double> widthToShow(double current, double needed, double maxWidth = kMaxWidth);
// The x that keeps the centre when the width changes.
double centredX(double x, double oldWidth, double newWidth);

// --- placement ---

// Where a capsule of `width` × `height` goes on a screen with visible frame
// `vf`: below the caret when there is room, else above it; without a caret
// 88 above the bottom; always centred horizontally; 8 from every edge.
Point placedOrigin(const Rect& vf, std::optional<Point> caret, double width, double height = kHeight);
// Pointer containment as the bottom-left convention has it: the left and
// top edges are inside, the right and bottom edges outside (exactly the
// pixels of the flipped rectangle).
bool mouseInRect(Point p, const Rect& r);
// The screen holding the caret, else the one holding the mouse, else the
// primary (index 0); none without screens.
std::optional<size_t> screenFor(const std::vector<Screen>& screens, std::optional<Point> caret, Point mouse);
// The caret point of a caret rectangle: its right end at its bottom edge.
Point caretOfBounds(const Rect& r);
// The caret point when only the element's frame is known: the middle of its
// bottom edge.
Point caretOfFrame(const Rect& r);

// --- the content: frames inside a view `width` wide and 56 high ---

inline constexpr int kBarCount = 5;

struct ContentLayout {
  Rect capsule;  // in the view
  Rect hint;     // in the view
  // The rest in the capsule.
  std::array<double, kBarCount> barX{};
  Rect icon;
  Rect text;
  Rect caret;
  double avail = 0;  // the widest the text may be
};

// cw: the width of "_" in the 14 px font. fittedWidth: the width the text
// label asks for (none for an empty text, which puts the caret in the
// middle).
double availableTextWidth(double width, double cw);
ContentLayout contentLayout(double width, double cw, std::optional<double> fittedWidth);

struct Bar {
  double height = 8;
  double opacity = 0.35;
  bool operator==(const Bar&) const = default;
};

// The level (linear RMS, 0…1) on a scale from -60 dB (0) to 0 dB (1).
double normalizedLevel(float level);
// The five bars for a level and the animation time in seconds; flat and
// dim unless they move (a recording on show).
std::array<Bar, kBarCount> barsFor(bool moving, float level, double tick);

}  // namespace dorv::capsule
