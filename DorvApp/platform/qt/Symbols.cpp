/*
 * Draws icons by name as vector shapes, so they scale with their box and take the caller's colour.
 * A static map ties each name to a function that draws in a square of side s at the origin, with
 * coordinates as fractions of s. paintSymbol() looks the name up, centres that square in the given
 * box and restores the painter afterwards, so the drawing functions may leave pen and brush
 * changed. symbolImage() paints onto a transparent image, and symbolIcon() collects such images in
 * four sizes.
 */
#include "platform/qt/Symbols.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <cmath>
#include <functional>
#include <map>

namespace dorv::platform {
namespace {

// Draws into a box with its top left at the origin and side `s`, in the
// painter's current colour.
using Draw = std::function<void(QPainter&, double s, const QColor&)>;

void waveform(QPainter& p, double s, const QColor& c) {
  static constexpr double heights[] = {0.25, 0.5, 0.7, 0.5, 0.25};
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  const double w = s * 0.09;
  const double gap = s * 0.16;
  // The left edge of the first bar, chosen so that the third bar is centred. With s = 100 the bars
  // are 9 wide and 16 apart, x0 is 13.5, and the third bar runs from 45.5 to 54.5.
  const double x0 = s / 2 - 2 * gap - w / 2;
  for (int i = 0; i < 5; ++i) {
    const double h = s * heights[i];
    p.drawRoundedRect(QRectF(x0 + i * gap, (s - h) / 2, w, h), w / 2, w / 2);
  }
}

void ellipsis(QPainter& p, double s, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  const double r = s * 0.07;
  // The centres fall at 0.28, 0.50 and 0.72 of the side; with a radius of 0.07 that leaves gaps of
  // 0.08 between the dots.
  for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(s / 2 + i * s * 0.22, s / 2), r, r);
}

void arrowUp(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // The shaft stops at 0.27, below the head's tip at 0.25. Its round cap then reaches up to 0.22
  // and stays hidden under the head's round join, which reaches 0.20.
  p.drawLine(QPointF(s / 2, s * 0.75), QPointF(s / 2, s * 0.27));
  QPainterPath head;
  head.moveTo(s * 0.3, s * 0.45);
  head.lineTo(s / 2, s * 0.25);
  head.lineTo(s * 0.7, s * 0.45);
  p.drawPath(head);
}

// A four-pointed star with curved sides around `c` with radius `r`.
QPainterPath star(QPointF c, double r) {
  // Each side is one curve whose control point lies k from the centre on both axes. With r = 40, k
  // is 7.2 and the middle of a side is 13.6 from the centre on each axis, where a straight side
  // would be at 20. A larger k makes a fatter star.
  const double k = r * 0.18;  // how far the sides bow in
  QPainterPath path;
  path.moveTo(c.x(), c.y() - r);
  path.quadTo(c.x() + k, c.y() - k, c.x() + r, c.y());
  path.quadTo(c.x() + k, c.y() + k, c.x(), c.y() + r);
  path.quadTo(c.x() - k, c.y() + k, c.x() - r, c.y());
  path.quadTo(c.x() - k, c.y() - k, c.x(), c.y() - r);
  return path;
}

void sparkles(QPainter& p, double s, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // Centre and radius together keep the points inside the box: this star reaches from 0.02 to 0.82
  // across and from 0.18 to 0.98 down.
  p.drawPath(star(QPointF(s * 0.42, s * 0.58), s * 0.40));
  p.drawPath(star(QPointF(s * 0.80, s * 0.20), s * 0.18));
  p.drawPath(star(QPointF(s * 0.84, s * 0.74), s * 0.12));
}

// The stroke shared by most outlined symbols. Callers that pass s * 0.8 thin only the line, to
// 0.072 of the side; their shapes keep their full size.
QPen outline(double s, const QColor& c) { return QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

void message(QPainter& p, double s, const QColor& c) {
  QPainterPath bubble;
  bubble.addEllipse(QRectF(s * 0.06, s * 0.10, s * 0.88, s * 0.70));
  QPainterPath tail;
  tail.moveTo(s * 0.22, s * 0.66);
  tail.lineTo(s * 0.10, s * 0.92);
  tail.lineTo(s * 0.42, s * 0.78);
  tail.closeSubpath();
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  // Joined into one contour first; stroked separately, the outlines of bubble and tail would cross
  // where they overlap.
  p.drawPath(bubble.united(tail));
}

void envelope(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  const QRectF body(s * 0.06, s * 0.20, s * 0.88, s * 0.60);
  p.drawRoundedRect(body, s * 0.08, s * 0.08);
  QPainterPath flap;
  // The flap starts 0.06 in from the body's corners, at (0.12, 0.26), so its ends sit by the
  // rounded corners and not outside them.
  flap.moveTo(body.left() + s * 0.06, body.top() + s * 0.06);
  flap.lineTo(s * 0.5, s * 0.52);
  flap.lineTo(body.right() - s * 0.06, body.top() + s * 0.06);
  p.drawPath(flap);
}

void noteText(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.12, s * 0.07, s * 0.76, s * 0.86), s * 0.14, s * 0.14);
  p.drawLine(QPointF(s * 0.30, s * 0.34), QPointF(s * 0.70, s * 0.34));
  p.drawLine(QPointF(s * 0.30, s * 0.52), QPointF(s * 0.70, s * 0.52));
  p.drawLine(QPointF(s * 0.30, s * 0.70), QPointF(s * 0.54, s * 0.70));
}

// The outline circle the menu's state and detail images sit in.
void ring(QPainter& p, double s, const QColor& c, Qt::PenStyle style = Qt::SolidLine) {
  // The stroke lies half on either side of the ellipse, so the ring's outer edge is at 0.04 and
  // nothing is cut off at the box.
  QPen pen(c, s * 0.08, style, Qt::RoundCap, Qt::RoundJoin);
  // Dash lengths are counted in pen widths. A dash of 0.01 shows as little more than its round
  // caps, a dot, and the next one follows 2.21 widths on, about 0.177 of the side.
  if (style == Qt::DotLine) pen.setDashPattern({0.01, 2.2});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
}

// A wrapper is needed because a Draw is called with three arguments, and ring()'s default argument
// does not apply through std::function.
void circle(QPainter& p, double s, const QColor& c) { ring(p, s, c); }

void circleDotted(QPainter& p, double s, const QColor& c) { ring(p, s, c, Qt::DotLine); }

void ellipsisCircle(QPainter& p, double s, const QColor& c) {
  ring(p, s, c);
  p.save();
  // Centres the smaller drawing: a side of 0.8 leaves 0.1 on either side. The save and restore
  // around it keep this shift from reaching whatever is drawn next.
  p.translate(s * 0.1, s * 0.1);
  ellipsis(p, s * 0.8, c);
  p.restore();
}

void arrowUpCircle(QPainter& p, double s, const QColor& c) {
  ring(p, s, c);
  p.save();
  // Same scheme at 0.7 of the side: the shaft runs from 0.675 up to 0.325, evenly about the ring's
  // middle.
  p.translate(s * 0.15, s * 0.15);
  arrowUp(p, s * 0.7, c);
  p.restore();
}

void infoCircle(QPainter& p, double s, const QColor& c) {
  ring(p, s, c);
  p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s / 2, s * 0.45), QPointF(s / 2, s * 0.70));
  // The dot is filled without a pen; the stroke's pen would add 0.045 to its radius of 0.06.
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(s / 2, s * 0.30), s * 0.06, s * 0.06);
}

// Two opening quotation marks: a filled dot with a tail each.
void textQuote(QPainter& p, double s, const QColor& c) {
  for (double x : {0.30, 0.66}) {
    // Set again in each pass, because the first mark's tail leaves a stroking pen and no brush,
    // and the second dot would come out as an outline.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(s * x, s * 0.58), s * 0.11, s * 0.11);
    p.setPen(QPen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath tail;
    // The tail begins 0.10 left of the dot's centre, just within its radius of 0.11, so the two
    // join without a gap.
    tail.moveTo(s * (x - 0.10), s * 0.56);
    tail.quadTo(s * (x - 0.10), s * 0.30, s * (x + 0.08), s * 0.24);
    p.drawPath(tail);
  }
}

// The mini window's images: the close cross, the talk button's microphone
// and stop square, and the settings gear.
void xmark(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.14, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
  p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
}

void micFill(QPainter& p, double s, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(s * 0.35, s * 0.06, s * 0.30, s * 0.54), s * 0.15, s * 0.15);
  p.setPen(QPen(c, s * 0.07, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // drawArc() counts sixteenths of a degree, anticlockwise from three o'clock. Starting at 180
  // degrees and sweeping 180 more goes from the left through the bottom to the right, a cradle
  // whose lowest point, 0.74, is where the stand begins.
  p.drawArc(QRectF(s * 0.24, s * 0.22, s * 0.52, s * 0.52), 180 * 16, 180 * 16);
  p.drawLine(QPointF(s * 0.5, s * 0.74), QPointF(s * 0.5, s * 0.88));
  p.drawLine(QPointF(s * 0.36, s * 0.90), QPointF(s * 0.64, s * 0.90));
}

void stopFill(QPainter& p, double s, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(s * 0.2, s * 0.2, s * 0.6, s * 0.6), s * 0.08, s * 0.08);
}

void gearshape(QPainter& p, double s, const QColor& c) {
  QPainterPath gear;
  const QPointF m(s / 2, s / 2);
  for (int i = 0; i < 8; ++i) {
    QPainterPath tooth;
    // The tooth is built upright about the origin, from 0.26 to 0.46 above it, so that it can be
    // turned before it is placed. Its inner end lies within the disc's radius of 0.33.
    tooth.addRoundedRect(QRectF(-s * 0.08, -s * 0.46, s * 0.16, s * 0.2), s * 0.03, s * 0.03);
    // The call made last acts first: the tooth is turned about the origin, then moved to the
    // middle. For i = 2 the turn is 90 degrees and the outer end lands at (0.96, 0.5), pointing
    // right. With the calls swapped the teeth would swing about the box's corner.
    gear.addPath(QTransform().translate(m.x(), m.y()).rotate(i * 45).map(tooth));
  }
  gear.addEllipse(m, s * 0.33, s * 0.33);
  gear = gear.simplified();
  QPainterPath hole;
  hole.addEllipse(m, s * 0.13, s * 0.13);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(gear.subtracted(hole));
}

// The wizard's marks: a filled circle with a tick cut out, a filled warning
// triangle with the exclamation mark cut out, and the chosen radio button.
void checkmarkCircleFill(QPainter& p, double s, const QColor& c) {
  QPainterPath disc;
  disc.addEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
  QPainterPath tick;
  tick.moveTo(s * 0.30, s * 0.52);
  tick.lineTo(s * 0.44, s * 0.66);
  tick.lineTo(s * 0.71, s * 0.37);
  // Subtraction works on areas, so the stroker first turns the open tick line into a shape 0.10
  // wide; the bare line would count as a closed triangle. The tick becomes a hole, and the
  // background shows through it whatever its colour.
  QPainterPathStroker stroker;
  stroker.setWidth(s * 0.10);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(disc.subtracted(stroker.createStroke(tick)));
}

void exclamationmarkTriangleFill(QPainter& p, double s, const QColor& c) {
  QPainterPath triangle;
  triangle.moveTo(s * 0.5, s * 0.08);
  triangle.lineTo(s * 0.95, s * 0.88);
  triangle.lineTo(s * 0.05, s * 0.88);
  triangle.closeSubpath();
  QPainterPath mark;
  // The bar is centred on 0.5 and its corner radius is half its width, which rounds the ends
  // fully. It ends at 0.64 and the dot starts at 0.695, so the two stay apart as separate holes.
  mark.addRoundedRect(QRectF(s * 0.455, s * 0.34, s * 0.09, s * 0.30), s * 0.045, s * 0.045);
  mark.addEllipse(QPointF(s * 0.5, s * 0.75), s * 0.055, s * 0.055);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(triangle.subtracted(mark));
}

void largecircleFillCircle(QPainter& p, double s, const QColor& c) {
  ring(p, s, c);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  // The ring's inner edge has a radius of 0.38, so a dot of 0.24 leaves a clear band of 0.14
  // between them.
  p.drawEllipse(QPointF(s / 2, s / 2), s * 0.24, s * 0.24);
}

// The settings window's tab images and its delete button.
void keyboard(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s * 0.8, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.06, s * 0.22, s * 0.88, s * 0.56), s * 0.08, s * 0.08);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  const double k = s * 0.09;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 5; ++col) {
      // Keys 0.09 wide at steps of 0.14 and 0.13 leave gaps of 0.05 across and 0.04 down. The last
      // column starts at 0.17 + 4 * 0.14 = 0.73 and ends at 0.82, inside the frame's edge at 0.94.
      p.drawRect(QRectF(s * (0.17 + col * 0.14), s * (0.32 + row * 0.13), k, k));
    }
  }
  p.drawRoundedRect(QRectF(s * 0.28, s * 0.60, s * 0.44, k), k / 3, k / 3);
}

void cpu(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s * 0.8, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56), s * 0.08, s * 0.08);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(s * 0.36, s * 0.36, s * 0.28, s * 0.28), s * 0.04, s * 0.04);
  p.setPen(QPen(c, s * 0.06, Qt::SolidLine, Qt::RoundCap));
  // Each pass draws one pin on each of the four sides. A pin ends at 0.18 and its round cap
  // reaches 0.21, into the chip's outline, which starts at 0.184, so they touch.
  for (double t : {0.36, 0.5, 0.64}) {
    p.drawLine(QPointF(s * t, s * 0.06), QPointF(s * t, s * 0.18));
    p.drawLine(QPointF(s * t, s * 0.82), QPointF(s * t, s * 0.94));
    p.drawLine(QPointF(s * 0.06, s * t), QPointF(s * 0.18, s * t));
    p.drawLine(QPointF(s * 0.82, s * t), QPointF(s * 0.94, s * t));
  }
}

// The cradle and stand have the same coordinates as in micFill(); change both together to keep the
// two microphones alike.
void mic(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s * 0.8, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.36, s * 0.08, s * 0.28, s * 0.50), s * 0.14, s * 0.14);
  p.drawArc(QRectF(s * 0.24, s * 0.22, s * 0.52, s * 0.52), 180 * 16, 180 * 16);
  p.drawLine(QPointF(s * 0.5, s * 0.74), QPointF(s * 0.5, s * 0.88));
  p.drawLine(QPointF(s * 0.36, s * 0.90), QPointF(s * 0.64, s * 0.90));
}

void textBadgeCheckmark(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.10, s * 0.22), QPointF(s * 0.78, s * 0.22));
  p.drawLine(QPointF(s * 0.10, s * 0.42), QPointF(s * 0.66, s * 0.42));
  // The last line stops at 0.42 to leave the lower right corner to the tick, which starts at 0.52.
  p.drawLine(QPointF(s * 0.10, s * 0.62), QPointF(s * 0.42, s * 0.62));
  p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(s * 0.52, s * 0.72);
  tick.lineTo(s * 0.64, s * 0.84);
  tick.lineTo(s * 0.90, s * 0.56);
  p.drawPath(tick);
}

void wandAndStars(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.10, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.12, s * 0.88), QPointF(s * 0.62, s * 0.38));
  // The stars are filled only: the wand's thick round pen would swell them and blunt their points.
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(star(QPointF(s * 0.74, s * 0.24), s * 0.18));
  p.drawPath(star(QPointF(s * 0.34, s * 0.20), s * 0.11));
  p.drawPath(star(QPointF(s * 0.82, s * 0.64), s * 0.10));
}

void clockArrowCirclepath(QPainter& p, double s, const QColor& c) {
  const QPen pen(c, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // An open ring from the left round the top and back, with its arrow head
  // at the start: the way back in time.
  p.drawArc(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76), 200 * 16, -310 * 16);
  QPainterPath head;
  head.moveTo(s * 0.04, s * 0.50);
  // The head's tip sits on the start of the arc: 200 degrees on a circle of radius 0.38 is (0.143,
  // 0.630). The negative span runs clockwise for 310 degrees, leaving a gap of 50 degrees. Moving
  // the start angle means moving the head too.
  head.lineTo(s * 0.15, s * 0.64);
  head.lineTo(s * 0.28, s * 0.52);
  p.drawPath(head);
  p.drawLine(QPointF(s * 0.5, s * 0.30), QPointF(s * 0.5, s * 0.52));
  p.drawLine(QPointF(s * 0.5, s * 0.52), QPointF(s * 0.64, s * 0.62));
}

void stethoscope(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s * 0.8, c));
  p.setBrush(Qt::NoBrush);
  QPainterPath tubes;
  tubes.moveTo(s * 0.18, s * 0.08);
  tubes.lineTo(s * 0.18, s * 0.36);
  tubes.quadTo(s * 0.18, s * 0.60, s * 0.34, s * 0.60);
  tubes.quadTo(s * 0.50, s * 0.60, s * 0.50, s * 0.36);
  tubes.lineTo(s * 0.50, s * 0.08);
  // A new subpath from the lowest point of the U, where its two curves meet, so the stem branches
  // off without a line back from the right ear tube.
  tubes.moveTo(s * 0.34, s * 0.60);
  tubes.lineTo(s * 0.34, s * 0.74);
  tubes.quadTo(s * 0.34, s * 0.90, s * 0.54, s * 0.90);
  tubes.quadTo(s * 0.76, s * 0.90, s * 0.76, s * 0.70);
  tubes.lineTo(s * 0.76, s * 0.52);
  p.drawPath(tubes);
  // The circle's lowest point, 0.42 + 0.10, is the 0.52 at which the tube ends.
  p.drawEllipse(QPointF(s * 0.76, s * 0.42), s * 0.10, s * 0.10);
}

void trash(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s * 0.8, c));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(s * 0.14, s * 0.22), QPointF(s * 0.86, s * 0.22));
  p.drawLine(QPointF(s * 0.38, s * 0.22), QPointF(s * 0.40, s * 0.10));
  p.drawLine(QPointF(s * 0.40, s * 0.10), QPointF(s * 0.60, s * 0.10));
  p.drawLine(QPointF(s * 0.60, s * 0.10), QPointF(s * 0.62, s * 0.22));
  // The can is left open at the top, since the lid's line at 0.22 already runs across it.
  QPainterPath can;
  can.moveTo(s * 0.22, s * 0.22);
  can.lineTo(s * 0.27, s * 0.90);
  can.lineTo(s * 0.73, s * 0.90);
  can.lineTo(s * 0.78, s * 0.22);
  p.drawPath(can);
  // The two ribs lean in by 0.01 towards the bottom, following the can's tapering sides.
  p.drawLine(QPointF(s * 0.42, s * 0.36), QPointF(s * 0.43, s * 0.76));
  p.drawLine(QPointF(s * 0.58, s * 0.36), QPointF(s * 0.57, s * 0.76));
}

// The settings window's images: the audio tab's advice rows (a building, two
// people, headphones, a person with a tick, a speech bubble with lines, a
// shield with a lock), the arrow between two texts, the history's search
// glass and clear button, and the copy button's two sheets.
void building(QPainter& p, double s, const QColor& c) {
  QPainterPath body;
  body.addRoundedRect(QRectF(s * 0.22, s * 0.10, s * 0.56, s * 0.82), s * 0.05, s * 0.05);
  QPainterPath holes;
  for (double y : {0.22, 0.40, 0.58}) {
    for (double x : {0.32, 0.56}) holes.addRect(QRectF(s * x, s * y, s * 0.12, s * 0.10));
  }
  // The door ends at 0.92, the body's own lower edge, so it opens to the ground and is not a
  // closed window.
  holes.addRect(QRectF(s * 0.43, s * 0.74, s * 0.14, s * 0.18));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(body.subtracted(holes));
}

// A head and shoulders with its top left at `o`, `w` wide.
QPainterPath person(QPointF o, double w) {
  QPainterPath path;
  path.addEllipse(QRectF(o.x() + w * 0.28, o.y(), w * 0.44, w * 0.44));
  QPainterPath shoulders;
  shoulders.moveTo(o.x(), o.y() + w * 1.05);
  // The control points only pull the curve: it peaks at 0.675 of w, not at 0.55. The head ends at
  // 0.44, so a gap of 0.235 separates it from the shoulders and the union keeps two shapes.
  shoulders.cubicTo(o.x(), o.y() + w * 0.55, o.x() + w, o.y() + w * 0.55, o.x() + w, o.y() + w * 1.05);
  shoulders.closeSubpath();
  return path.united(shoulders);
}

void person2(QPainter& p, double s, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  QColor back = c;
  // Scales the caller's opacity instead of replacing it: 0.8 becomes 0.44. This paler figure is
  // painted first because the front one overlaps it from 0.42 to 0.62 across.
  back.setAlphaF(c.alphaF() * 0.55);
  p.setBrush(back);
  p.drawPath(person(QPointF(s * 0.42, s * 0.16), s * 0.52));
  p.setBrush(c);
  p.drawPath(person(QPointF(s * 0.04, s * 0.26), s * 0.58));
}

void headphones(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.09, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // From three o'clock anticlockwise over the top to the left. Both ends are at a height of 0.48,
  // where the straight pieces below take over.
  p.drawArc(QRectF(s * 0.14, s * 0.12, s * 0.72, s * 0.72), 0, 180 * 16);
  p.drawLine(QPointF(s * 0.14, s * 0.48), QPointF(s * 0.14, s * 0.62));
  p.drawLine(QPointF(s * 0.86, s * 0.48), QPointF(s * 0.86, s * 0.62));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(s * 0.10, s * 0.54, s * 0.18, s * 0.34), s * 0.06, s * 0.06);
  p.drawRoundedRect(QRectF(s * 0.72, s * 0.54, s * 0.18, s * 0.34), s * 0.06, s * 0.06);
}

void personCropCircleBadgeCheckmark(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.70, s * 0.70));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  QPainterPath inside;
  inside.addEllipse(QRectF(s * 0.06, s * 0.06, s * 0.70, s * 0.70));
  p.drawPath(person(QPointF(s * 0.19, s * 0.18), s * 0.44).intersected(inside));
  // The badge is painted last, over the circle's lower right edge, which it overlaps; its far side
  // reaches 0.96 and stays inside the box.
  QPainterPath badge;
  badge.addEllipse(QPointF(s * 0.74, s * 0.74), s * 0.22, s * 0.22);
  QPainterPath tick;
  tick.moveTo(s * 0.64, s * 0.75);
  tick.lineTo(s * 0.71, s * 0.82);
  tick.lineTo(s * 0.84, s * 0.67);
  QPainterPathStroker stroker;
  stroker.setWidth(s * 0.06);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  p.drawPath(badge.subtracted(stroker.createStroke(tick)));
}

void textBubble(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(s * 0.08, s * 0.12, s * 0.84, s * 0.60), s * 0.14, s * 0.14);
  QPainterPath tail;
  tail.moveTo(s * 0.26, s * 0.66);
  tail.lineTo(s * 0.22, s * 0.90);
  tail.lineTo(s * 0.46, s * 0.70);
  tail.closeSubpath();
  // The tail's upper corners, at 0.66 and 0.70, lie inside the bubble, which ends at 0.72. That
  // overlap is what lets the union give a single outline.
  p.drawPath(bubble.united(tail));
  p.drawLine(QPointF(s * 0.26, s * 0.34), QPointF(s * 0.74, s * 0.34));
  p.drawLine(QPointF(s * 0.26, s * 0.50), QPointF(s * 0.60, s * 0.50));
}

void lockShield(QPainter& p, double s, const QColor& c) {
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.05);
  // The right half of the shield; the left half below mirrors it about 0.5, as 0.66 against 0.34
  // and 0.88 against 0.12. A change to one side needs its mirror on the other.
  shield.cubicTo(s * 0.66, s * 0.14, s * 0.78, s * 0.16, s * 0.88, s * 0.16);
  shield.cubicTo(s * 0.88, s * 0.60, s * 0.74, s * 0.82, s * 0.5, s * 0.95);
  shield.cubicTo(s * 0.26, s * 0.82, s * 0.12, s * 0.60, s * 0.12, s * 0.16);
  shield.cubicTo(s * 0.22, s * 0.16, s * 0.34, s * 0.14, s * 0.5, s * 0.05);
  QPainterPath lock;
  lock.addRoundedRect(QRectF(s * 0.36, s * 0.44, s * 0.28, s * 0.22), s * 0.03, s * 0.03);
  QPainterPath shackle;
  shackle.addEllipse(QRectF(s * 0.40, s * 0.30, s * 0.20, s * 0.24));
  QPainterPath hole;
  hole.addEllipse(QRectF(s * 0.445, s * 0.345, s * 0.11, s * 0.15));
  // The hole is taken from the shackle before the lock's body is added. It reaches down to 0.495
  // while the body starts at 0.44, so cutting it afterwards would notch the body.
  lock = lock.united(shackle.subtracted(hole));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(shield.subtracted(lock));
}

void arrowRight(QPainter& p, double s, const QColor& c) {
  p.save();
  // A quarter turn clockwise about the origin swings the square out to the left, and this shift
  // brings it back. The arrow's tip at (0.5, 0.25) turns to (-0.25, 0.5) and ends at (0.75, 0.5).
  p.translate(s, 0);
  p.rotate(90);
  arrowUp(p, s, c);
  p.restore();
}

void magnifyingglass(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.10, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.52, s * 0.52));
  // The glass's rim passes the diagonal at about 0.564. The handle starts at 0.58 and its round
  // cap of 0.05 overlaps the rim, so no gap shows.
  p.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s * 0.86, s * 0.86));
}

void xmarkCircleFill(QPainter& p, double s, const QColor& c) {
  QPainterPath disc;
  disc.addEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
  QPainterPath cross;
  cross.moveTo(s * 0.35, s * 0.35);
  cross.lineTo(s * 0.65, s * 0.65);
  // Starts the second bar as its own subpath; a lineTo here would add a side between the two bars.
  cross.moveTo(s * 0.65, s * 0.35);
  cross.lineTo(s * 0.35, s * 0.65);
  QPainterPathStroker stroker;
  stroker.setWidth(s * 0.09);
  stroker.setCapStyle(Qt::RoundCap);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(disc.subtracted(stroker.createStroke(cross)));
}

void docOnDoc(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  // With no brush neither sheet covers the other: both outlines show where they overlap, from 0.30
  // to 0.68 across.
  p.drawRoundedRect(QRectF(s * 0.30, s * 0.08, s * 0.54, s * 0.64), s * 0.08, s * 0.08);
  p.drawRoundedRect(QRectF(s * 0.14, s * 0.26, s * 0.54, s * 0.66), s * 0.08, s * 0.08);
}

// The polish profiles' icons beyond the built-in ones, and the profile
// list's "plus".
void docText(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  QPainterPath page;
  page.moveTo(s * 0.18, s * 0.10);
  page.lineTo(s * 0.58, s * 0.10);
  page.lineTo(s * 0.82, s * 0.34);
  page.lineTo(s * 0.82, s * 0.90);
  page.lineTo(s * 0.18, s * 0.90);
  page.closeSubpath();
  p.drawPath(page);
  // The fold shares its two ends with the slanted edge of the page, (0.58, 0.10) and (0.82, 0.34),
  // and so closes a triangle with it. Moving the cut corner means moving these points as well.
  p.drawPolyline(QPolygonF({QPointF(s * 0.58, s * 0.10), QPointF(s * 0.58, s * 0.34), QPointF(s * 0.82, s * 0.34)}));
  p.drawLine(QPointF(s * 0.32, s * 0.54), QPointF(s * 0.68, s * 0.54));
  p.drawLine(QPointF(s * 0.32, s * 0.72), QPointF(s * 0.60, s * 0.72));
}

void pencilLine(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  QPainterPath pencil;
  pencil.moveTo(s * 0.66, s * 0.08);
  pencil.lineTo(s * 0.84, s * 0.26);
  pencil.lineTo(s * 0.36, s * 0.74);
  pencil.lineTo(s * 0.14, s * 0.80);
  pencil.lineTo(s * 0.20, s * 0.58);
  pencil.closeSubpath();
  p.drawPath(pencil);
  // The pencil's blunt end edge moved 0.10 left and 0.10 down, so this band stays parallel to it
  // across the barrel.
  p.drawLine(QPointF(s * 0.56, s * 0.18), QPointF(s * 0.74, s * 0.36));
  p.drawLine(QPointF(s * 0.46, s * 0.92), QPointF(s * 0.90, s * 0.92));
}

void quoteBubble(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(s * 0.08, s * 0.10, s * 0.84, s * 0.62), s * 0.16, s * 0.16);
  QPainterPath tail;
  tail.moveTo(s * 0.26, s * 0.66);
  tail.lineTo(s * 0.20, s * 0.92);
  tail.lineTo(s * 0.46, s * 0.70);
  tail.closeSubpath();
  p.drawPath(bubble.united(tail));
  p.save();
  // Places the marks at 0.6 of their size in the bubble: the dots land at 0.38 and 0.596 across
  // and at 0.408 down, close to the bubble's middle height of 0.41.
  p.translate(s * 0.20, s * 0.06);
  textQuote(p, s * 0.60, c);
  p.restore();
}

void characterBookClosed(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.18, s * 0.08, s * 0.66, s * 0.72), s * 0.06, s * 0.06);
  QPainterPath pages;
  // The page edge starts at the cover's lower right corner and curves back up to its left side, so
  // the cover's bottom line serves as the top of the page block.
  pages.moveTo(s * 0.84, s * 0.80);
  pages.lineTo(s * 0.84, s * 0.92);
  pages.lineTo(s * 0.28, s * 0.92);
  pages.quadTo(s * 0.18, s * 0.92, s * 0.18, s * 0.82);
  p.drawPath(pages);
  // A letter "A" on the cover.
  QPainterPath a;
  a.moveTo(s * 0.38, s * 0.62);
  a.lineTo(s * 0.51, s * 0.24);
  a.lineTo(s * 0.64, s * 0.62);
  // The crossbar, as a separate subpath. At a height of 0.49 the legs stand at about 0.424 and
  // 0.596, so the bar's ends lie within their strokes.
  a.moveTo(s * 0.43, s * 0.49);
  a.lineTo(s * 0.59, s * 0.49);
  p.setPen(QPen(c, s * 0.07, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(a);
}

void bolt(QPainter& p, double s, const QColor& c) {
  QPainterPath b;
  // Opposite corners add up to about 1 on each axis, as 0.18 + 0.82 and 0.56 + 0.42 do. The lower
  // half is thus nearly the upper half turned around, which keeps the bolt centred.
  b.moveTo(s * 0.60, s * 0.04);
  b.lineTo(s * 0.18, s * 0.56);
  b.lineTo(s * 0.46, s * 0.56);
  b.lineTo(s * 0.38, s * 0.96);
  b.lineTo(s * 0.82, s * 0.42);
  b.lineTo(s * 0.54, s * 0.42);
  b.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(b);
}

void globe(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  const QRectF ball(s * 0.08, s * 0.08, s * 0.84, s * 0.84);
  p.drawEllipse(ball);
  p.drawEllipse(QRectF(s * 0.30, s * 0.08, s * 0.40, s * 0.84));
  p.drawLine(QPointF(s * 0.08, s * 0.5), QPointF(s * 0.92, s * 0.5));
  p.drawLine(QPointF(s * 0.5, s * 0.08), QPointF(s * 0.5, s * 0.92));
  // At this height the ball runs from about 0.131 to 0.869. The line stops a little short at 0.16,
  // and its round caps of 0.045 run into the ball's outline without passing it.
  p.drawLine(QPointF(s * 0.16, s * 0.30), QPointF(s * 0.84, s * 0.30));
  p.drawLine(QPointF(s * 0.16, s * 0.70), QPointF(s * 0.84, s * 0.70));
}

void briefcase(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.08, s * 0.28, s * 0.84, s * 0.60), s * 0.08, s * 0.08);
  // The handle's lower edge, 0.12 + 0.16, lies exactly on the top of the case at 0.28, so the two
  // share one line.
  p.drawRoundedRect(QRectF(s * 0.36, s * 0.12, s * 0.28, s * 0.16), s * 0.04, s * 0.04);
  p.drawLine(QPointF(s * 0.08, s * 0.54), QPointF(s * 0.92, s * 0.54));
}

void graduationcap(QPainter& p, double s, const QColor& c) {
  QPainterPath board;
  board.moveTo(s * 0.5, s * 0.16);
  board.lineTo(s * 0.96, s * 0.38);
  board.lineTo(s * 0.5, s * 0.60);
  board.lineTo(s * 0.04, s * 0.38);
  board.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(board);
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  QPainterPath cap;
  // The board's lower edge is at about 0.476 here. The cap starts at 0.50 and its round line end
  // reaches 0.455, so it meets the filled board.
  cap.moveTo(s * 0.24, s * 0.50);
  cap.lineTo(s * 0.24, s * 0.70);
  cap.quadTo(s * 0.5, s * 0.86, s * 0.76, s * 0.70);
  cap.lineTo(s * 0.76, s * 0.50);
  p.drawPath(cap);
  p.drawLine(QPointF(s * 0.88, s * 0.42), QPointF(s * 0.88, s * 0.74));
}

void heartTextSquare(QPainter& p, double s, const QColor& c) {
  p.setPen(outline(s, c));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84), s * 0.16, s * 0.16);
  QPainterPath heart;
  // Four curves run from the lower tip up the left side, down to the notch at (0.5, 0.26) and back
  // again, mirrored about 0.5. The last one ends on the starting point, so the path needs no
  // closing line.
  heart.moveTo(s * 0.5, s * 0.50);
  heart.cubicTo(s * 0.30, s * 0.38, s * 0.30, s * 0.18, s * 0.42, s * 0.18);
  heart.cubicTo(s * 0.47, s * 0.18, s * 0.5, s * 0.22, s * 0.5, s * 0.26);
  heart.cubicTo(s * 0.5, s * 0.22, s * 0.53, s * 0.18, s * 0.58, s * 0.18);
  heart.cubicTo(s * 0.70, s * 0.18, s * 0.70, s * 0.38, s * 0.5, s * 0.50);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(heart);
  // The heart was filled with the pen off; the text lines need the stroke back.
  p.setPen(outline(s, c));
  p.drawLine(QPointF(s * 0.26, s * 0.64), QPointF(s * 0.74, s * 0.64));
  p.drawLine(QPointF(s * 0.26, s * 0.78), QPointF(s * 0.58, s * 0.78));
}

void plus(QPainter& p, double s, const QColor& c) {
  p.setPen(QPen(c, s * 0.12, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.5, s * 0.16), QPointF(s * 0.5, s * 0.84));
  p.drawLine(QPointF(s * 0.16, s * 0.5), QPointF(s * 0.84, s * 0.5));
}

const std::map<QString, Draw>& registry() {
  // Built on the first call and shared from then on. Names match exactly, case included, and a new
  // symbol can be found only once it is listed here. If a name were listed twice, just one entry
  // would be kept, without an error.
  static const std::map<QString, Draw> symbols{
      {QStringLiteral("waveform"), waveform},
      {QStringLiteral("ellipsis"), ellipsis},
      {QStringLiteral("arrow.up"), arrowUp},
      {QStringLiteral("sparkles"), sparkles},
      {QStringLiteral("message"), message},
      {QStringLiteral("envelope"), envelope},
      {QStringLiteral("note.text"), noteText},
      {QStringLiteral("circle"), circle},
      {QStringLiteral("circle.dotted"), circleDotted},
      {QStringLiteral("ellipsis.circle"), ellipsisCircle},
      {QStringLiteral("arrow.up.circle"), arrowUpCircle},
      {QStringLiteral("info.circle"), infoCircle},
      {QStringLiteral("text.quote"), textQuote},
      {QStringLiteral("xmark"), xmark},
      {QStringLiteral("mic.fill"), micFill},
      {QStringLiteral("stop.fill"), stopFill},
      {QStringLiteral("gearshape"), gearshape},
      {QStringLiteral("checkmark.circle.fill"), checkmarkCircleFill},
      {QStringLiteral("exclamationmark.triangle.fill"), exclamationmarkTriangleFill},
      {QStringLiteral("largecircle.fill.circle"), largecircleFillCircle},
      {QStringLiteral("keyboard"), keyboard},
      {QStringLiteral("cpu"), cpu},
      {QStringLiteral("mic"), mic},
      {QStringLiteral("text.badge.checkmark"), textBadgeCheckmark},
      {QStringLiteral("wand.and.stars"), wandAndStars},
      {QStringLiteral("clock.arrow.circlepath"), clockArrowCirclepath},
      {QStringLiteral("stethoscope"), stethoscope},
      {QStringLiteral("trash"), trash},
      {QStringLiteral("arrow.right"), arrowRight},
      {QStringLiteral("building"), building},
      {QStringLiteral("doc.on.doc"), docOnDoc},
      {QStringLiteral("headphones"), headphones},
      {QStringLiteral("lock.shield"), lockShield},
      {QStringLiteral("magnifyingglass"), magnifyingglass},
      {QStringLiteral("person.2"), person2},
      {QStringLiteral("person.crop.circle.badge.checkmark"), personCropCircleBadgeCheckmark},
      {QStringLiteral("text.bubble"), textBubble},
      {QStringLiteral("xmark.circle.fill"), xmarkCircleFill},
      {QStringLiteral("doc.text"), docText},
      {QStringLiteral("pencil.line"), pencilLine},
      {QStringLiteral("quote.bubble"), quoteBubble},
      {QStringLiteral("character.book.closed"), characterBookClosed},
      {QStringLiteral("bolt"), bolt},
      {QStringLiteral("globe"), globe},
      {QStringLiteral("briefcase"), briefcase},
      {QStringLiteral("graduationcap"), graduationcap},
      {QStringLiteral("heart.text.square"), heartTextSquare},
      {QStringLiteral("plus"), plus},
  };
  return symbols;
}

}  // namespace

bool hasSymbol(const QString& name) { return registry().count(name) > 0; }

bool paintSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& color) {
  const auto it = registry().find(name);
  // Leaves before the painter is touched, so a caller that gets false can draw something else in
  // its place.
  if (it == registry().end()) return false;
  const double side = std::min(box.width(), box.height());
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The largest centred square: a box of 40 by 20 at the origin gives a side of 20 and a shift of
  // (10, 0). The symbol is never stretched to fill a wider or taller box.
  p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  it->second(p, side, color);
  p.restore();
  return true;
}

QIcon symbolIcon(const QString& name, const QColor& color) {
  if (!hasSymbol(name)) return {};
  QIcon icon;
  // Each size is drawn afresh, not scaled from one picture, so edges stay sharp: the usual outline
  // is 1.44 pixels wide at 16 and 4.32 at 48.
  for (int side : {16, 22, 32, 48}) icon.addPixmap(QPixmap::fromImage(symbolImage(name, side, color)));
  return icon;
}

QImage symbolImage(const QString& name, int side, const QColor& color) {
  // An unknown name or a side of 0 or less gives a null image.
  if (!hasSymbol(name) || side <= 0) return {};
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, and the symbols cover only part of it; without this,
  // stray pixels would show around them.
  image.fill(Qt::transparent);
  QPainter p(&image);
  paintSymbol(p, name, QRectF(0, 0, side, side), color);
  return image;
}

}  // namespace dorv::platform
