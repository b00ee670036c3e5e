#include "capsule/CapsuleGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorv::geometry {
static void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
static void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
}  // namespace dorv::geometry

namespace dorv::capsule {

static void PrintTo(const Bar& b, std::ostream* os) { *os << "{" << b.height << ", " << b.opacity << "}"; }

namespace {

TEST(CapsuleWidth, EstimatesStayWithin190And420) {
  struct Case {
    double textWidth, estimate;
  } cases[] = {{0, 190}, {101.5, 190}, {151.5, 240}, {200, 288.5}, {331.5, 420}, {5000, 420}};
  for (const Case& c : cases) EXPECT_EQ(estimatedWidth(c.textWidth), c.estimate) << c.textWidth;
}

// One dictation's partial texts one after the other: the capsule grows in
// steps of 24 once the text needs 12 more, never shrinks, never passes 420.
TEST(CapsuleWidth, GrowsInStepsOf24OnlyWhenTheTextNeedsMoreThan12) {
  struct Step {
    double estimate;
    double width;  // after the step
  } steps[] = {
      {190, 190},  // the width of a fresh dictation
      {202, 190},  // 12 more is not enough
      {240, 240},  // more than 190 + 12, and already a multiple of 24
      {250, 240},  // 250 <= 240 + 12
      {253, 264},  // ⌈253 / 24⌉ × 24
      {200, 264},  // a shorter text never narrows it
      {419, 420},  // 432 would be the next step: capped
      {420, 420},
  };
  double width = kMinWidth;
  for (const Step& s : steps) {
    if (std::optional<double> w = grownWidth(width, s.estimate)) {
      EXPECT_GT(*w, width);
      width = *w;
    }
    EXPECT_EQ(width, s.width) << "estimate " << s.estimate;
  }
  EXPECT_EQ(grownWidth(190, 300, 250), 250) << "a smaller maximum caps it";
}

// What the layout needs beside the text decides too: a text it would cut
// while the capsule could be wider makes it wider.
TEST(CapsuleWidth, GrowsToShowATextWholeWhenItCan) {
  const double cw = 8;
  EXPECT_EQ(widthForText(100, cw), 100 + 77 + 11 + 14);
  EXPECT_DOUBLE_EQ(availableTextWidth(widthForText(123.5, cw), cw), 123.5) << "exactly the room the layout leaves";
  struct Case {
    double current, needed, maxWidth;
    std::optional<double> width;
  } cases[] = {
      {190, 190, 420, std::nullopt}, {190, 202, 420, 216},          {216, 216.5, 420, 240},
      {240, 500, 420, 420},          {420, 500, 420, std::nullopt}, {190, 250, 190, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(widthToShow(c.current, c.needed, c.maxWidth), c.width) << c.needed;
}

TEST(CapsuleWidth, GrowthKeepsTheCentre) {
  double x = 625;  // centred on a 1440 wide screen at 190
  double width = 190;
  for (double next : {240.0, 264.0, 420.0}) {
    x = centredX(x, width, next);
    width = next;
    EXPECT_DOUBLE_EQ(x + width / 2, 720) << width;
  }
}

// Visible frame of a 1440 × 900 screen with a 25 high bar on top.
const Rect kVisible{0, 0, 1440, 875};

TEST(CapsulePlacement, BelowTheCaretAboveItOrOnTheLowerPartOfTheScreen) {
  struct Case {
    const char* what;
    Rect vf;
    std::optional<Point> caret;
    double width;
    Point origin;
  } cases[] = {
      {"room below: 6 under the caret", kVisible, Point{300, 500}, 190, {625, 438}},
      {"just enough room below", kVisible, Point{300, 90}, 190, {625, 28}},
      {"caret 20 above the bottom: 22 above the caret", kVisible, Point{300, 20}, 190, {625, 42}},
      {"no caret: 88 above the bottom", kVisible, std::nullopt, 240, {600, 88}},
      {"caret above the visible frame: 8 below its top", kVisible, Point{300, 899}, 190, {625, 811}},
      {"caret in a dock at the bottom: 8 above the frame's bottom",
       Rect{0, 50, 1440, 825},
       Point{300, 10},
       190,
       {625, 58}},
      {"a screen to the right, its own middle", Rect{1440, 0, 1280, 800}, Point{1500, 400}, 264, {1948, 338}},
      {"wider than the screen: the right margin wins", Rect{0, 0, 400, 300}, std::nullopt, 420, {-28, 88}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placedOrigin(c.vf, c.caret, c.width), c.origin) << c.what;
  }
}

TEST(CapsulePlacement, TheScreenOfTheCaretElseOfTheMouseElseThePrimary) {
  const std::vector<Screen> screens{{{0, 0, 1440, 900}, kVisible}, {{1440, 0, 1280, 1024}, {1440, 0, 1280, 1000}}};
  EXPECT_EQ(screenFor(screens, Point{1500, 300}, Point{10, 10}), 1u) << "the caret decides";
  EXPECT_EQ(screenFor(screens, Point{5000, 300}, Point{1600, 10}), 1u) << "a caret off every screen: the mouse";
  EXPECT_EQ(screenFor(screens, std::nullopt, Point{1600, 10}), 1u);
  EXPECT_EQ(screenFor(screens, std::nullopt, Point{-5, -5}), 0u) << "nothing holds the mouse: the primary";
  EXPECT_EQ(screenFor({}, Point{1, 1}, Point{1, 1}), std::nullopt);
  // The edges: left and top inside, right and bottom outside.
  EXPECT_EQ(screenFor(screens, Point{1440, 900}, Point{-5, -5}), 1u);
  EXPECT_EQ(screenFor(screens, Point{1439, 900}, Point{-5, -5}), 0u);
  EXPECT_EQ(screenFor(screens, Point{1439, 0}, Point{-5, -5}), 0u) << "bottom edge of both: neither, the primary";
  EXPECT_FALSE(mouseInRect({1439, 0}, {0, 0, 1440, 900}));
}

// Qt rectangles in, the bottom-left convention out, and back: a field at
// the top of the primary screen is high up, a window placed at y 42 lies
// 42 + 56 above the screen's bottom edge.
TEST(CapsulePlacement, FlipsAboutTheBottomOfThePrimaryScreen) {
  const Flip flip = Flip::forScreens(
      {{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875)}, {QRect(1440, 0, 1280, 1024), QRect(1440, 0, 1280, 1024)}});
  EXPECT_EQ(flip.primaryBottom, 900);
  EXPECT_EQ(flip.fromQt(QRectF(0, 25, 1440, 875)), (Rect{0, 0, 1440, 875}));
  EXPECT_EQ(flip.fromQt(QRectF(1440, 0, 1280, 1024)), (Rect{1440, -124, 1280, 1024}));
  EXPECT_EQ(flip.toQt({625, 42, 190, 56}), QRect(625, 802, 190, 56));
  EXPECT_EQ(flip.toQt({625.4, 42, 190, 56}), QRect(625, 802, 190, 56));
  // A zero-width caret from y 862 to 880: its bottom is 20 above the
  // screen's bottom.
  EXPECT_EQ(caretOfBounds(flip.fromQt(QRectF(500, 862, 0, 18))), (Point{500, 20}));
  // A selection: its right end.
  EXPECT_EQ(caretOfBounds(flip.fromQt(QRectF(500, 862, 40, 18))), (Point{540, 20}));
  // A field without a caret: the middle of its bottom edge.
  EXPECT_EQ(caretOfFrame(flip.fromQt(QRectF(400, 100, 300, 30))), (Point{550, 770}));
  EXPECT_EQ(flip.fromQt(QPointF(100, 100)), (Point{100, 800}));
  EXPECT_EQ(Flip::forScreens({}).primaryBottom, 0);
}

TEST(CapsuleContent, FramesForAWidthAndAText) {
  const double cw = 8;
  const ContentLayout empty = contentLayout(190, cw, std::nullopt);
  EXPECT_EQ(empty.capsule, (Rect{0, 16, 190, 40}));
  EXPECT_EQ(empty.hint, (Rect{0, 0, 190, 12}));
  EXPECT_EQ(empty.icon, (Rect{51, 11, 18, 18}));
  EXPECT_EQ(empty.barX, (std::array<double, 5>{12, 18, 24, 30, 36}));
  EXPECT_EQ(empty.avail, 190 - 77 - 11 - 14);
  EXPECT_EQ(empty.text, (Rect{77, 10.5, 0, 19}));
  EXPECT_EQ(empty.caret, (Rect{(190 - 11) / 2.0, 9.5, 11, 19})) << "an empty text: the caret in the middle";

  const ContentLayout text = contentLayout(190, cw, 40);
  EXPECT_EQ(text.text, (Rect{77, 10.5, 40, 19}));
  EXPECT_EQ(text.caret.x, 77 + 40 + 1) << "right after the text";

  const ContentLayout full = contentLayout(190, cw, 500);
  EXPECT_EQ(full.text.width, full.avail) << "never wider than the space left";
  EXPECT_EQ(full.caret.x, 77 + full.avail + 1);

  EXPECT_EQ(availableTextWidth(100, cw), 20) << "at least 20";
  EXPECT_EQ(availableTextWidth(420, cw), 420 - 77 - 11 - 14);
}

TEST(CapsuleBars, FollowThePhaseAndTheLevel) {
  // Quiet while listening: the formula gives 6.7 to 8, every bar is raised
  // to 8, at 0.55.
  for (double tick = 0; tick < 2; tick += 1.0 / 30) {
    for (float quiet : {0.001f, 0.0f, 0.0000001f}) {
      for (const Bar& b : barsFor(true, quiet, tick)) {
        EXPECT_EQ(b.height, 8) << quiet;
        EXPECT_NEAR(b.opacity, 0.55, 1e-6) << quiet;
      }
    }
  }
  // Full level: opacity 1, heights from 10.9 to 20 as the wave moves.
  double lowest = 99, highest = 0;
  for (double tick = 0; tick < 2; tick += 1.0 / 30) {
    for (const Bar& b : barsFor(true, 1.0f, tick)) {
      EXPECT_DOUBLE_EQ(b.opacity, 1.0);
      lowest = std::min(lowest, b.height);
      highest = std::max(highest, b.height);
    }
  }
  EXPECT_GE(lowest, 10.9 - 1e-9);
  EXPECT_LE(highest, 20);
  EXPECT_LT(lowest, 11.2) << "the wave reaches its bottom";
  EXPECT_GT(highest, 19.8) << "and its top";
  // -40 dB: half way.
  EXPECT_NEAR(normalizedLevel(0.01f), 0.5, 1e-6);
  EXPECT_NEAR(barsFor(true, 0.01f, 0)[0].opacity, 0.775, 1e-6);
  EXPECT_EQ(normalizedLevel(std::nanf("")), 0) << "not a number counts as silence";
  // Any level while the bars stand still: flat and dim.
  for (const Bar& b : barsFor(false, 1.0f, 0.3)) EXPECT_EQ(b, (Bar{8, 0.35}));
}

}  // namespace
}  // namespace dorv::capsule
