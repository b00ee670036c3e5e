/*
 * Drives a CapsuleController over a fake desktop and checks what the status capsule then shows:
 * its place, width, text, hint, bars, badge and log lines. The tests set up the fake caret,
 * screens and mouse first, then call setPhase and the show functions in the order a dictation
 * would, and read back the controller's frame, the real Qt window and the view. Two clocks are at
 * work: hiding, bars and caret run on the scheduler of the fake desktop, which moves only by
 * advance(), while width growth is a Qt animation that has to be waited for in real time. Frames
 * count y upwards from the bottom of the primary screen, window geometries downwards from its top.
 */
#include "capsule/Capsule.h"

#include <gtest/gtest.h>
#include <QAbstractAnimation>
#include <QFontMetricsF>

#include <mutex>
#include <string>

#include "Log.h"
#include "platform/fake/Fakes.h"
#include "settings/ProfilesEditor.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace geometry {
// GoogleTest finds these printers by the namespace of the argument, so they have to sit in
// dorv::geometry even though the tests write capsule::Point. They are static because
// CapsuleGeometry_test.cpp defines the same functions.
static void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
static void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
}  // namespace geometry

namespace {

using capsule::Point;
using capsule::Rect;
using platform::FakeAccessibleElement;
using platform::FakeDesktop;

constexpr qint64 kTargetPid = 4242;

// Gives each test a front application with a focused text field. The field has a selection but no
// caret rectangle and no frame, so a test that doesn't call caretAt gets the placement by the
// mouse's screen.
class CapsuleTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a table: it puts a new field, with nothing set by the
  // case before, into the same fake desktop.
  void SetUp() override {
    // Widgets and font metrics need the Qt application object first.
    testing::ensureApp();
    d.workspace->front = platform::FrontApp{QStringLiteral("Target"), kTargetPid};
    field = std::make_shared<FakeAccessibleElement>();
    // The field has to belong to the front application. With another process id its caret is
    // ignored, as one of the placement cases shows.
    field->processId = kTargetPid;
    // Position 3, length 0: a bare caret, not a selected range. Without a selection the caret
    // rectangle isn't used.
    field->selection = platform::TextRange{3, 0};
    d.accessibility->focused = field;
  }
  // The caret as the accessibility bus gives it (Qt coordinates).
  void caretAt(QRect r) { field->caretBounds = r; }
  // A new controller over the shared fakes. It starts without a placed origin and 190 wide, so
  // what an earlier controller did to its capsule doesn't carry over.
  std::unique_ptr<CapsuleController> make() { return std::make_unique<CapsuleController>(d.desktop); }
  // The capsule as laid out now.
  CapsuleView& laidOut(CapsuleController& o) {
    // Texts and widths change at once, but label and frames are worked out in the layout pass.
    // Reading them without it could give those of the call before.
    o.view()->layoutIfNeeded();
    return *o.view();
  }
  // The capsule once a growth animation has ended.
  CapsuleView& settle(CapsuleController& o) {
    // Growth doesn't run on the scheduler, so advance() would not finish it; this waits up to 5 s
    // of real time for it to stop.
    EXPECT_TRUE(testing::waitUntil([&] { return o.growth()->state() == QAbstractAnimation::Stopped; }, 5000));
    return laidOut(o);
  }

  // Declared in the fixture, so it outlives the controllers that the tests hold as locals.
  FakeDesktop d;
  std::shared_ptr<FakeAccessibleElement> field;
};

// The width of "_" in the capsule's font, from which the caret's width follows as cw() + 3.
// Expected numbers are computed from the font in use, since its metrics differ between machines.
double cw() { return QFontMetricsF(capsuleTextFont()).horizontalAdvance(QLatin1Char('_')); }
double textWidth(const QString& s) { return QFontMetricsF(capsuleTextFont()).horizontalAdvance(s); }

TEST_F(CapsuleTest, StartingThenListeningComesOnScreenOnceBelowTheCaret) {
  // The frame expected below: 582 - 6 (gap) - 56 (capsule and hint) = 520 from the bottom, and x =
  // (1440 - 190) / 2 = 625. Turned over for Qt, the top is 900 - 520 - 56 = 324, which is 318 + 6.
  caretAt(QRect(500, 300, 0, 18));  // bottom at y 318: 582 above the screen's bottom
  auto o = make();
  // Counts how often the badge is asked for. Both phases ask, but only the second finds a view to
  // put the answer in, hence 2 at the end with an empty badge in between.
  int asked = 0;
  o->profileProvider = [&] {
    ++asked;
    return Badge{QStringLiteral("envelope"), QStringLiteral("邮件")};
  };
  EXPECT_FALSE(o->isVisible());
  o->setPhase(Phase::Starting);
  ASSERT_TRUE(o->isVisible());
  EXPECT_EQ(d.panels->prepared, (std::vector<QWidget*>{o->panel()}));
  EXPECT_EQ(o->frame(), (Rect{625, 582 - 56 - 6, 190, 56}));
  EXPECT_EQ(o->panel()->geometry(), QRect(625, 318 + 6, 190, 56)) << "6 under the caret, centred on the screen";
  EXPECT_EQ(o->view()->badgeSymbol(), "") << "the view did not exist when the first phase came";
  EXPECT_TRUE(o->view()->timerRunning());
  // One tenth of a second is about three steps of the animation timer, enough for the view to have
  // taken over the phase.
  d.scheduler->advance(0.1);
  EXPECT_EQ(o->view()->phase, Phase::Starting) << "the first capsule looks like every later one";
  EXPECT_TRUE(o->view()->caretVisible());

  // A caret that moved between Starting and Listening. Were it looked up again, the capsule would
  // jump to y 724 in the middle of a dictation.
  caretAt(QRect(100, 700, 0, 18));
  o->setPhase(Phase::Listening);
  EXPECT_EQ(o->panel()->geometry(), QRect(625, 324, 190, 56)) << "placed once per dictation";
  EXPECT_EQ(o->lockedOrigin(), (Point{625, 520}));
  EXPECT_EQ(o->view()->phase, Phase::Listening);
  EXPECT_EQ(o->view()->badgeSymbol(), "envelope");
  EXPECT_EQ(o->view()->badgeName(), "邮件");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(d.panels->prepared.size(), 1u) << "one window for the life of the controller";
}

// Where "starting" puts the capsule, for what the bus tells about the
// focused element. Screens: 1440 × 900 with a 25 high bar on top (primary),
// and a second one to its right with the mouse on it.
TEST_F(CapsuleTest, PlacementFollowsTheCaretTheFieldOrTheMouse) {
  // Each case changes one thing in a common setting: a caret at (500, 318) on the primary screen
  // and the mouse on the second. The second screen's middle is 1440 + 640 = 2080, so a capsule
  // centred there starts at 2080 - 95 = 1985. A result on that screen without a caret there means
  // that the mouse decided.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    QRect geometry;  // the capsule on screen
  } cases[] = {
      {"caret 20 above the bottom of the visible frame: 22 above the caret", [&] { caretAt(QRect(500, 862, 0, 18)); },
       QRect(625, 880 - 22 - 56, 190, 56)},
      {"a selection: placed by its right end, on its screen",
       [&] {
         // The right end is x 1500 + 60 = 1560, on the second screen, and the bottom is y 118. The
         // point chooses the screen and the height, but the capsule is still centred on that
         // screen.
         field->selection = platform::TextRange{0, 5};
         caretAt(QRect(1500, 100, 60, 18));
       },
       QRect(1440 + 640 - 95, 118 + 6, 190, 56)},
      {"no caret rectangle: the middle of the field's bottom edge",
       [&] {
         field->caretBounds.reset();
         field->frameRect = QRect(1460, 200, 300, 30);
       },
       QRect(1440 + 640 - 95, 230 + 6, 190, 56)},
      {"no selection: the field's frame as well",
       [&] {
         // The caret rectangle is set but has to be ignored: using it would give y 28 + 6 = 34
         // instead of 400 + 30 + 6 = 436.
         field->selection.reset();
         caretAt(QRect(10, 10, 0, 18));
         field->frameRect = QRect(100, 400, 300, 30);
       },
       QRect(625, 436, 190, 56)},
      {"nothing readable: 88 above the bottom of the screen under the mouse", [&] { field->caretBounds.reset(); },
       QRect(1440 + 640 - 95, 1024 - 88 - 56, 190, 56)},
      {"no front application", [&] { d.workspace->front.reset(); }, QRect(1440 + 640 - 95, 1024 - 88 - 56, 190, 56)},
      {"nothing focused", [&] { d.accessibility->focused.reset(); }, QRect(1440 + 640 - 95, 1024 - 88 - 56, 190, 56)},
      {"the focused field is another application's", [&] { field->processId = 7; },
       QRect(1440 + 640 - 95, 1024 - 88 - 56, 190, 56)},
  };
  for (const Case& c : cases) {
    // Brings back the front application, the focused field and its process id, which some cases
    // remove or change. The screens and the mouse are set again right after.
    SetUp();
    d.workspace->screenList = {{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875)},
                               {QRect(1440, 0, 1280, 1024), QRect(1440, 0, 1280, 1024)}};
    d.workspace->mouse = QPoint(2000, 500);
    caretAt(QRect(500, 300, 0, 18));
    c.arrange();
    // Needs to be new in each round, because a controller that was already placed would keep its
    // origin for the case after.
    auto o = make();
    o->setPhase(Phase::Starting);
    EXPECT_EQ(o->panel()->geometry(), c.geometry) << c.what;
  }
}

// With no screen there is nothing to place the capsule on. It still comes up, at the default
// origin, and no origin is locked, so nothing that was never computed is kept as a position.
TEST_F(CapsuleTest, WithoutScreensTheCapsuleKeepsItsFrame) {
  d.workspace->screenList.clear();
  auto o = make();
  o->setPhase(Phase::Starting);
  EXPECT_TRUE(o->isVisible());
  EXPECT_EQ(o->frame(), (Rect{0, 0, 190, 56}));
  EXPECT_EQ(o->lockedOrigin(), std::nullopt);
}

TEST_F(CapsuleTest, GrowsForLongerTextAroundItsCentreAndKeepsItUntilTheNextDictation) {
  caretAt(QRect(500, 300, 0, 18));
  auto o = make();
  o->setPhase(Phase::Starting);
  o->setPhase(Phase::Listening);
  // The value that must not move: growth changes x and width together, so that x + width / 2 stays
  // 720.
  const double centre = o->frame().midX();
  EXPECT_EQ(centre, 720);
  double width = 190;
  QString text;
  // The estimate is the text's width plus 88.5, held between 190 and 420, so this ends once the
  // text is at least 331.5 wide.
  while (o->estimatedWidth(text) < 420) {
    // Adds two characters when the length is a multiple of three and one otherwise, giving lengths
    // 2, 3, 5, 6, 8 and so on, so that growth is met from different distances to the next step.
    text += text.size() % 3 ? QStringLiteral("字") : QStringLiteral("词语");
    o->showPartial(text);
    // Follows the controller's two rules in their order: first the step by the estimate, then the
    // width the layout needs to show the text uncut. The second can widen the capsule where the
    // first still allows 12 of slack.
    if (std::optional<double> w = capsule::grownWidth(width, o->estimatedWidth(text))) width = *w;
    if (std::optional<double> w = capsule::widthToShow(width, capsule::widthForText(textWidth(text), cw()))) {
      width = *w;
    }
    // Holds right after showPartial: width(), frame() and the locked origin take their final
    // values at once, and only the window lags behind in the animation.
    ASSERT_EQ(o->width(), width) << text.toStdString();
    EXPECT_EQ(o->frame().midX(), centre) << width;
    EXPECT_EQ(o->frame().y, 520);
    EXPECT_EQ(o->lockedOrigin(), (Point{o->frame().x, 520})) << "the lock moves with the growth";
  }
  // The estimate stops at 420.
  EXPECT_GE(width, 420 - 12);
  EXPECT_LE(width, 420);
  o->showPartial(text + text);
  EXPECT_EQ(o->width(), width) << "never past 420";
  o->showPartial(QStringLiteral("短"));
  EXPECT_EQ(o->width(), width) << "never narrower within a dictation";
  o->showPartial(QString());
  EXPECT_EQ(o->view()->partial, "短") << "an empty partial text is ignored";

  // The window follows in a short animation and ends where the frame says.
  const QRect grown(static_cast<int>(720 - width / 2), 324, static_cast<int>(width), 56);
  EXPECT_TRUE(testing::waitUntil([&] { return o->growth()->state() == QAbstractAnimation::Stopped; }, 5000));
  EXPECT_EQ(o->panel()->geometry(), grown);

  // A second dictation before the first reached idle keeps both.
  caretAt(QRect(100, 700, 0, 18));
  o->setPhase(Phase::Processing);
  o->setPhase(Phase::Starting);
  EXPECT_EQ(o->width(), width);
  EXPECT_EQ(o->lockedOrigin(), (Point{720 - width / 2, 520}));
  EXPECT_EQ(o->panel()->geometry(), grown);

  // From idle: 190 wide again, placed anew.
  o->setPhase(Phase::Idle);
  // Longer than the 0.6 s after which an idle capsule hides. Hiding drops the locked origin, so
  // the next Starting reads the caret at y 718 and places the window at 724.
  d.scheduler->advance(1);
  ASSERT_FALSE(o->isVisible());
  o->setPhase(Phase::Starting);
  EXPECT_EQ(o->width(), 190);
  EXPECT_EQ(o->panel()->geometry(), QRect(625, 724, 190, 56));
}

// Here the 0.6 s after Idle have not passed when the next dictation starts. The width goes back to
// 190 although the window never left the screen.
TEST_F(CapsuleTest, ADictationFromIdleWhileStillVisibleNarrowsAroundTheCentre) {
  auto o = make();
  o->setPhase(Phase::Listening);
  o->showPartial(QString(30, QChar(0x5b57)));
  ASSERT_GT(o->width(), 190);
  // Lets the growth finish first, so that the width of 190 checked below comes from the new
  // dictation and not from a window that had hardly begun to grow.
  EXPECT_TRUE(testing::waitUntil([&] { return o->growth()->state() == QAbstractAnimation::Stopped; }, 5000));
  o->setPhase(Phase::Idle);
  o->setPhase(Phase::Starting);
  EXPECT_TRUE(o->isVisible());
  EXPECT_EQ(o->width(), 190);
  EXPECT_EQ(o->frame().midX(), 720);
  EXPECT_EQ(o->panel()->geometry().width(), 190) << "at once, not animated";
}

// Timelines on the virtual clock: what is done when, and whether the
// capsule is on screen at given times.
TEST_F(CapsuleTest, HidesAfterIdleAndAfterAMessageUnlessAPhaseIntervenes) {
  // One call at a time given in seconds from the start of the case. Both the steps and the checks
  // have to be listed in rising order of time, because the clock only moves forward.
  struct Step {
    double at;
    std::function<void(CapsuleController&)> act;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::pair<double, bool>> visible;
  };
  const auto phase = [](Phase p) { return [p](CapsuleController& o) { o.setPhase(p); }; };
  const auto error = [](CapsuleController& o) { o.showError(QStringLiteral("已取消")); };
  // The checks lie 0.01 s on either side of a deadline, so that rounding in the summed times can't
  // decide them. Example: a message at 1.2 s takes the place of the idle hide due at 1.6 s, so the
  // capsule is still up at 1.7 and 4.19 and gone at 4.21.
  const Case cases[] = {
      {"idle hides 0.6 s later",
       {{0, phase(Phase::Listening)}, {1, phase(Phase::Idle)}},
       {{1.59, true}, {1.61, false}}},
      {"a message stays 3 s", {{0, error}}, {{2.99, true}, {3.01, false}}},
      {"starting within 0.6 s of idle keeps it",
       {{0, phase(Phase::Listening)}, {1, phase(Phase::Idle)}, {1.3, phase(Phase::Starting)}},
       {{1.7, true}, {10, true}}},
      {"a message keeps its 3 s when the core goes idle right after it",
       {{0, phase(Phase::Listening)}, {1, error}, {1.1, phase(Phase::Idle)}},
       {{3.99, true}, {4.01, false}}},
      {"a second message gets 3 s of its own", {{0, error}, {2, error}}, {{4.99, true}, {5.01, false}}},
      {"a message running out while the core still works leaves the capsule up until idle",
       {{0, phase(Phase::Listening)}, {1, error}, {1.1, phase(Phase::Processing)}, {5, phase(Phase::Idle)}},
       {{4.5, true}, {5.59, true}, {5.61, false}}},
      {"a new recording ends the message", {{0, error}, {1, phase(Phase::Starting)}}, {{3.5, true}, {10, true}}},
      {"a message while idle is pending: the idle hide passes, the message's runs",
       {{0, phase(Phase::Listening)}, {1, phase(Phase::Idle)}, {1.2, error}},
       {{1.7, true}, {4.19, true}, {4.21, false}}},
      {"processing and inserting show it",
       {{0, phase(Phase::Processing)}, {1, phase(Phase::Idle)}, {2, phase(Phase::Inserting)}},
       {{0.5, true}, {1.7, false}, {2.1, true}}},
  };
  for (const Case& c : cases) {
    // A desktop of its own for each case: its clock starts at 0 and holds no timers of the case
    // before. The controller is declared after it and so is destroyed first.
    FakeDesktop fresh;
    auto o = std::make_unique<CapsuleController>(fresh.desktop);
    std::vector<Step> steps = c.steps;
    std::vector<std::pair<double, bool>> checks = c.visible;
    double now = 0;
    size_t s = 0;
    for (const auto& [at, expected] : checks) {
      // Runs the steps due up to this check, moving the clock to each one's time before acting,
      // then goes the rest of the way. Steps later than the last check would not run.
      for (; s < steps.size() && steps[s].at <= at; ++s) {
        fresh.scheduler->advance(steps[s].at - now);
        now = steps[s].at;
        steps[s].act(*o);
      }
      fresh.scheduler->advance(at - now);
      now = at;
      EXPECT_EQ(o->isVisible(), expected) << c.what << " at " << at;
    }
  }
}

// The hint under the capsule as drawn: grey letters in its bottom 12 rows.
bool hintDrawn(CapsuleController& o) {
  o.view()->layoutIfNeeded();
  const QImage shot = o.view()->grab().toImage();
  int grey = 0;
  for (int y = shot.height() - 12; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // Counts a pixel when it is mostly opaque and its red and blue are within 24 of the hint's
      // grey. The alpha test leaves out the transparent ground between the letters.
      grey += c.alpha() > 128 && std::abs(c.red() - 0x8e) < 24 && std::abs(c.blue() - 0x93) < 24 ? 1 : 0;
    }
  }
  // More than a few stray pixels, so smoothed edges alone don't pass for a hint.
  return grey > 10;
}

// What the capsule says after a sequence of calls: the text of this state,
// never one left over from the one before, and the hint "let go to insert"
// only while a held key records.
TEST_F(CapsuleTest, EachStateShowsItsOwnTextAndTheHintOnlyWhileRecording) {
  using Act = std::function<void(CapsuleController&)>;
  const auto phase = [](Phase p) -> Act { return [p](CapsuleController& o) { o.setPhase(p); }; };
  const auto partial = [](const char* t) -> Act {
    return [t](CapsuleController& o) { o.showPartial(QString::fromUtf8(t)); };
  };
  const auto result = [](const char* t) -> Act {
    return [t](CapsuleController& o) { o.showResult(QString::fromUtf8(t)); };
  };
  const auto error = [](const char* t) -> Act {
    return [t](CapsuleController& o) { o.showError(QString::fromUtf8(t)); };
  };
  const Act privateResult = [](CapsuleController& o) { o.showRedactedResult(6); };
  // Moves the fixture's clock, which the controllers of all cases share. A wait of 1 s lets the
  // capsule hide before the next phase, one of 0.3 s keeps it up.
  const auto wait = [this](double s) -> Act { return [this, s](CapsuleController&) { d.scheduler->advance(s); }; };
  const struct {
    const char* what;
    std::vector<Act> acts;
    QString label;
    bool hint;
  } cases[] = {
      {"speaking", {phase(Phase::Starting), phase(Phase::Listening), partial("你好")}, QStringLiteral("你好"), true},
      {"the same recording keeps its text",
       {phase(Phase::Starting), partial("你"), phase(Phase::Listening)},
       QStringLiteral("你"),
       true},
      {"the result",
       {phase(Phase::Listening), phase(Phase::Processing), result("你好，世界。")},
       QStringLiteral("你好，世界。"),
       false},
      {"the result while idle",
       {phase(Phase::Listening), phase(Phase::Processing), result("你好，世界。"), phase(Phase::Idle)},
       QStringLiteral("你好，世界。"),
       false},
      {"Esc", {phase(Phase::Listening), partial("你好"), error("已取消")}, QStringLiteral("已取消"), false},
      {"Esc, then idle",
       {phase(Phase::Listening), error("已取消"), phase(Phase::Idle)},
       QStringLiteral("已取消"),
       false},
      {"the next recording after a result",
       {phase(Phase::Listening), phase(Phase::Processing), result("你好，世界。"), phase(Phase::Idle), wait(1),
        phase(Phase::Starting)},
       QString(),
       true},
      {"the next recording after a result, before the capsule went",
       {phase(Phase::Listening), phase(Phase::Processing), result("你好，世界。"), phase(Phase::Idle),
        phase(Phase::Starting)},
       QString(),
       true},
      {"the next recording after Esc",
       {phase(Phase::Listening), error("已取消"), phase(Phase::Idle), wait(0.3), phase(Phase::Starting),
        phase(Phase::Listening)},
       QString(),
       true},
      {"a recording started before the last one reached idle",
       {phase(Phase::Listening), phase(Phase::Processing), result("上一句"), phase(Phase::Starting)},
       QString(),
       true},
      {"the next recording after a private result",
       {phase(Phase::Listening), phase(Phase::Processing), privateResult, phase(Phase::Idle), phase(Phase::Starting)},
       QString(),
       true},
      {"an error before the capsule was ever shown", {error("没有模型")}, QStringLiteral("没有模型"), false},
  };
  for (const auto& c : cases) {
    auto o = make();
    for (const Act& act : c.acts) act(*o);
    ASSERT_TRUE(o->isVisible()) << c.what;
    EXPECT_EQ(laidOut(*o).labelText(), c.label) << c.what;
    EXPECT_EQ(hintDrawn(*o), c.hint) << c.what;
  }
}

TEST_F(CapsuleTest, HidingStopsTheAnimationTimerAndUnlocks) {
  auto o = make();
  o->setPhase(Phase::Listening);
  ASSERT_TRUE(o->view()->timerRunning());
  const double tick = o->view()->tick();
  d.scheduler->advance(1);
  // One step is 1/30 s, about 0.033, so the tolerance of 0.04 allows for a single step more or
  // less.
  EXPECT_NEAR(o->view()->tick() - tick, 1.0, 0.04) << "30 steps a second";
  // Hiding also gives up the locked origin, so that the next dictation is placed by its own caret.
  o->hide();
  EXPECT_FALSE(o->isVisible());
  EXPECT_FALSE(o->view()->timerRunning());
  EXPECT_EQ(o->lockedOrigin(), std::nullopt);
  const double stopped = o->view()->tick();
  d.scheduler->advance(1);
  EXPECT_EQ(o->view()->tick(), stopped);
  // isVisible() takes the window's opacity into account besides whether it is shown, and show()
  // leaves the opacity at 0 here.
  o->panel()->setWindowOpacity(0);
  o->show();
  EXPECT_FALSE(o->isVisible()) << "a window made fully transparent does not count";
}

// The bars and the caret as the timer moves them.
TEST_F(CapsuleTest, BarsAndCaretFollowPhaseAndLevel) {
  auto o = make();
  o->setPhase(Phase::Listening);
  CapsuleView& v = *o->view();
  // An amplitude of 0.001 is -60 dB, which counts as silence: the opacity is at its floor for
  // listening, 0.55, and the heights are raised to 8.
  v.level = 0.001f;
  d.scheduler->advance(0.5);
  for (const capsule::Bar& b : v.bars()) {
    EXPECT_EQ(b.height, 8);
    EXPECT_NEAR(b.opacity, 0.55, 1e-6);
  }
  EXPECT_TRUE(v.caretVisible());
  v.level = 1.0f;
  // Start values outside the possible range, so that the first bar replaces both. Sixty steps of
  // 1/30 s are two seconds of the wave, time enough to come close to its top and bottom.
  double lowest = 99, highest = 0;
  for (int i = 0; i < 60; ++i) {
    d.scheduler->advance(1.0 / 30);
    for (const capsule::Bar& b : v.bars()) {
      EXPECT_DOUBLE_EQ(b.opacity, 1.0);
      lowest = std::min(lowest, b.height);
      highest = std::max(highest, b.height);
    }
  }
  EXPECT_GE(lowest, 10.9 - 1e-9);
  EXPECT_LE(highest, 20);
  EXPECT_GT(highest - lowest, 8) << "they move";

  // The caret blinks: bright and dim in turns of about half a second.
  std::vector<double> alphas;
  // Twelve samples 0.1 s apart cover 1.2 s. That is longer than one bright and one dim turn
  // together, so both alphas turn up wherever in the blink the sampling starts.
  for (int i = 0; i < 12; ++i) {
    d.scheduler->advance(0.1);
    alphas.push_back(v.caretAlpha());
  }
  EXPECT_NE(std::count(alphas.begin(), alphas.end(), 1.0), 0);
  EXPECT_NE(std::count(alphas.begin(), alphas.end(), 0.25), 0);

  for (Phase phase : {Phase::Processing, Phase::Inserting, Phase::Idle}) {
    o->setPhase(phase);
    // A full level that has to be without effect: outside listening the bars stay flat at 8 and
    // dim at 0.35, however loud the input is.
    v.level = 1.0f;
    o->show();
    // Lets the timer take a few steps but stays below the 0.6 s after which Idle would hide the
    // capsule.
    d.scheduler->advance(0.1);
    for (const capsule::Bar& b : v.bars()) EXPECT_EQ(b, (capsule::Bar{8, 0.35})) << phaseName(phase).toStdString();
    EXPECT_FALSE(v.caretVisible()) << phaseName(phase).toStdString();
  }
  o->showError(QStringLiteral("出错了"));
  d.scheduler->advance(0.1);
  EXPECT_EQ(v.bars()[2], (capsule::Bar{8, 0.35}));
  EXPECT_FALSE(v.caretVisible());
  EXPECT_EQ(v.level, 1.0f) << "an error leaves the level alone";
}

TEST_F(CapsuleTest, TextAndCaretInTheCapsule) {
  auto o = make();
  o->setPhase(Phase::Listening);
  CapsuleView& v = laidOut(*o);
  // What is left of 190 after the 77 before the text, the caret's cw() + 3 and 14 at the right,
  // but at least 20. With a cw() of 8 that is 190 - 77 - 11 - 14 = 88.
  const double avail = std::max(190 - 77 - (cw() + 3) - 14, 20.0);
  EXPECT_DOUBLE_EQ(v.frames().avail, avail);
  EXPECT_EQ(v.labelText(), "");
  EXPECT_DOUBLE_EQ(v.frames().caret.x, (190 - (cw() + 3)) / 2) << "an empty text: the caret in the middle";

  o->showPartial(QStringLiteral("你好"));
  laidOut(*o);
  EXPECT_EQ(v.labelText(), "你好");
  // The measured width is rounded up and given 2 more. The caret then follows 1 after the text's
  // frame, not after its last letter.
  EXPECT_DOUBLE_EQ(v.frames().text.width, std::ceil(textWidth(QStringLiteral("你好"))) + 2);
  EXPECT_DOUBLE_EQ(v.frames().caret.x, 77 + v.frames().text.width + 1);

  // Wider than the widest capsule: "…" and its tail, ending right before
  // the caret.
  o->maxWidth = 190;
  const QString longText = QStringLiteral("今天我们讨论一下第三季度的销售数字和下一步的计划安排");
  o->showPartial(longText);
  laidOut(*o);
  ASSERT_EQ(o->width(), 190);
  const QString label = v.labelText();
  ASSERT_TRUE(label.startsWith(QStringLiteral("…"))) << label.toStdString();
  EXPECT_TRUE(longText.endsWith(label.mid(1))) << label.toStdString();
  EXPECT_LT(label.size(), longText.size());
  EXPECT_LE(textWidth(label), avail);
  // The label is "…" plus a tail one shorter than the label itself, so right(label.size()) is that
  // tail with one more character. This must no longer fit.
  EXPECT_GT(textWidth(QStringLiteral("…") + longText.right(label.size())), avail) << "the longest tail that fits";
  EXPECT_DOUBLE_EQ(v.frames().caret.x, 77 + v.frames().text.width + 1);
  EXPECT_LE(v.frames().text.width, avail);
}

// Text wider than the capsule at its widest: the words being dictated show
// their end, a message its beginning; either way "…" marks the cut.
TEST_F(CapsuleTest, ACutTextShowsAnEllipsisOnTheSideItLost) {
  // Short enough for a wider capsule: no cut at all. The width estimate
  // alone leaves such a text a caret's width short.
  for (const QString& result : {QStringLiteral("今天我们讨论一下。"), QStringLiteral("好的，明天下午三点见。"),
                                QStringLiteral("识别中…（隐私模式）")}) {
    // A controller for each text, since the width never shrinks within a dictation and an earlier
    // text could have made the room for a later one.
    auto fresh = make();
    fresh->setPhase(Phase::Processing);
    fresh->showResult(result);
    EXPECT_EQ(settle(*fresh).labelText(), result) << fresh->width();
  }

  const QString message = QStringLiteral("麦克风没有收到声音：检查「声音设置 → 输入」是否选对设备，以及设备是否被静音");
  const QString words = QStringLiteral("今天我们讨论一下第三季度的销售数字和下一步的计划安排，请大家提前准备");
  auto o = make();
  o->setPhase(Phase::Listening);
  o->showPartial(words);
  QString label = settle(*o).labelText();
  EXPECT_TRUE(label.startsWith(QStringLiteral("…"))) << label.toStdString();
  EXPECT_TRUE(words.endsWith(label.mid(1))) << label.toStdString();
  EXPECT_LE(textWidth(label), o->view()->frames().avail);

  // A result is cut like the words being dictated, at its beginning. Only the error message below
  // keeps its beginning.
  o->showResult(words);
  label = settle(*o).labelText();
  EXPECT_TRUE(label.startsWith(QStringLiteral("…")) && words.endsWith(label.mid(1))) << label.toStdString();

  o->showError(message);
  label = settle(*o).labelText();
  EXPECT_EQ(o->width(), 420);
  EXPECT_TRUE(label.startsWith(QStringLiteral("麦克风没有收到声音"))) << label.toStdString();
  EXPECT_TRUE(label.endsWith(QStringLiteral("…"))) << label.toStdString();
  // Without the "…" at its end the label has to be an unchanged beginning of the message.
  EXPECT_TRUE(message.startsWith(label.chopped(1))) << label.toStdString();
  EXPECT_LE(textWidth(label), o->view()->frames().avail);
}

// Whole characters kept from one end, "…" at the other, and at least one
// character even when nothing fits.
TEST(CapsuleTextFitting, KeepsWholeCharactersFromOneEndAndMarksTheCut) {
  // A plain TEST without the fixture, so the application object that font metrics need is made
  // here.
  testing::ensureApp();
  const QFontMetricsF m(capsuleTextFont());
  const auto w = [&](const QString& s) { return m.horizontalAdvance(s); };
  const QString e = QStringLiteral("…");
  const QString family = QStringLiteral("👨‍👩‍👧");  // one character of five code points
  struct Case {
    QString text;
    double width;
    QString tail, head;
  } cases[] = {
      {QString(), 0, QString(), QString()},
      {QStringLiteral("你好"), w(QStringLiteral("你好")), QStringLiteral("你好"), QStringLiteral("你好")},
      {QStringLiteral("一二三四"), w(e + QStringLiteral("三四")), e + QStringLiteral("三四"),
       QStringLiteral("一二") + e},
      {QStringLiteral("一二三四"), w(e + QStringLiteral("三四")) - 0.5, e + QStringLiteral("四"),
       QStringLiteral("一") + e},
      // A single character too wide is still shown.
      {QStringLiteral("很abc"), 3, e + QStringLiteral("c"), QStringLiteral("很") + e},
      {QStringLiteral("很"), 3, QStringLiteral("很"), QStringLiteral("很")},
      {QStringLiteral("很") + family, 3, e + family, QStringLiteral("很") + e},
      {family + QStringLiteral("很很"), w(e + family) + 0.5, e + QStringLiteral("很"), family + e},
      {QStringLiteral("已上屏 一二"), w(QStringLiteral("已上屏 ") + e), e + QStringLiteral("屏 一二"),
       QStringLiteral("已上屏") + e},  // no space before the "…"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tailFitting(c.text, c.width), c.tail) << c.text.toStdString() << " " << c.width;
    EXPECT_EQ(headFitting(c.text, c.width), c.head) << c.text.toStdString() << " " << c.width;
  }
}

// Privacy mode: the capsule shows what happens, never what was said.
TEST_F(CapsuleTest, RedactedTextsWinOverThePlainOne) {
  auto o = make();
  o->setPhase(Phase::Listening);
  CapsuleView& v = *o->view();
  o->showPartial(QStringLiteral("明文内容"));
  o->showRedactedPartial();
  settle(*o);
  // The plain text stays stored in the view; the redacted one takes precedence when the label is
  // chosen.
  EXPECT_EQ(v.partial, "明文内容");
  EXPECT_EQ(v.redacted, "识别中…（隐私模式）");
  EXPECT_EQ(v.labelText(), "识别中…（隐私模式）") << "shown whole instead of the plain text";

  o->showRedactedResult(12);
  // The result does drop the plain text, and it moves the view to Processing although setPhase was
  // not called.
  EXPECT_EQ(v.partial, "");
  EXPECT_EQ(v.phase, Phase::Processing);
  const std::optional<double> grown =
      capsule::grownWidth(190, o->estimatedWidth(QStringLiteral("已上屏 000 字 · 隐私模式不显示内容")));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(o->width(), *grown) << "grown for the widest count";
  settle(*o);
  EXPECT_EQ(v.labelText(), "已上屏 12 字 · 隐私模式不显示内容");

  o->showError(QStringLiteral("已取消"));
  laidOut(*o);
  EXPECT_EQ(v.labelText(), "已取消");
  EXPECT_EQ(v.message, "已取消") << "the error look";

  // The new recording clears the redacted text and the message. If either stayed, it would go on
  // covering the plain text that follows.
  o->setPhase(Phase::Idle);
  o->setPhase(Phase::Starting);
  o->showPartial(QStringLiteral("下一句"));
  laidOut(*o);
  EXPECT_EQ(v.labelText(), "下一句") << "privacy mode turned off: plain again";

  o->showResult(QStringLiteral("最后的结果"));
  laidOut(*o);
  EXPECT_EQ(v.labelText(), "最后的结果");
  EXPECT_EQ(v.phase, Phase::Processing);
  EXPECT_TRUE(o->isVisible()) << "a result neither shows nor hides";
}

TEST_F(CapsuleTest, BadgeSymbols) {
  auto o = make();
  // The view is made together with the window, so the capsule has to be shown once before its
  // badge can be set.
  o->show();
  CapsuleView& v = *o->view();
  // No icon falls back to "sparkles", while a name without a symbol gives an empty one instead of
  // the fallback. The badge's name is kept in both cases.
  struct Case {
    QString icon, symbol;
  } cases[] = {
      {QString(), QStringLiteral("sparkles")},
      {QStringLiteral("sparkles"), QStringLiteral("sparkles")},
      {QStringLiteral("message"), QStringLiteral("message")},
      {QStringLiteral("envelope"), QStringLiteral("envelope")},
      {QStringLiteral("note.text"), QStringLiteral("note.text")},
      {QStringLiteral("no.such.symbol"), QString()},
  };
  for (const Case& c : cases) {
    v.setBadge(c.icon, QStringLiteral("档"));
    EXPECT_EQ(v.badgeSymbol(), c.symbol) << c.icon.toStdString();
    EXPECT_EQ(v.badgeName(), "档");
  }
  // Drawn: the symbol leaves white pixels in the badge's square, for every
  // icon a profile can choose.
  std::vector<QString> drawn{QStringLiteral("envelope")};
  for (const profiles::IconChoice& c : profiles::iconChoices()) drawn.push_back(QString::fromUtf8(c.symbol));
  for (const QString& symbol : drawn) {
    v.setBadge(symbol, QStringLiteral("档"));
    EXPECT_EQ(v.badgeSymbol(), symbol);
    const QImage shot = v.grab().toImage();
    // The layout puts the icon 11 above the capsule's bottom edge. The capsule fills the upper 40
    // rows of the view, so counted from the top the square starts at 40 - 11 - 18 = 11.
    const QRect icon(51, 40 - 11 - 18, 18, 18);
    int white = 0;
    for (int y = icon.top(); y <= icon.bottom(); ++y) {
      for (int x = icon.left(); x <= icon.right(); ++x) white += qGray(shot.pixel(x, y)) > 200 ? 1 : 0;
    }
    EXPECT_GT(white, 10) << symbol.toStdString();
  }
}

// Without a compositor the window is cut to the capsule and the hint, so
// its corners show what is behind it instead of black.
TEST_F(CapsuleTest, WithoutACompositorTheWindowIsCutToItsShape) {
  auto o = make();
  o->setPhase(Phase::Listening);
  const QRegion mask = o->panel()->mask();
  const int w = o->panel()->width();
  // The window is 56 high, so row 55 is its last. The hint's letters are part of the mask, but the
  // corners beside them are not.
  for (QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, 55), QPoint(w - 1, 55)}) {
    EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
  }
  EXPECT_TRUE(mask.contains(QPoint(w / 2, 20))) << "the capsule";
  EXPECT_FALSE(mask.contains(QPoint(3, 3))) << "its rounded end";
  EXPECT_FALSE(mask.intersected(QRect(0, 44, w, 12)).isEmpty()) << "the hint's letters";

  // The capsule is shown again after the change, and this second showing has to take away the mask
  // that the first one set.
  o->hide();
  d.panels->compositor = true;
  o->show();
  EXPECT_TRUE(o->panel()->mask().isEmpty()) << "a compositor blends the corners";
}

TEST_F(CapsuleTest, DebugLinesOnlyWhenAsked) {
  std::mutex m;
  std::string log;
  setLogSinkForTests([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    log += line;
  });
  auto o = make();
  o->setPhase(Phase::Listening);
  o->showPartial(QStringLiteral("你好"));
  laidOut(*o);
  // The timer runs through this second too, so the empty log covers the periodic lines as well as
  // those of a new text.
  d.scheduler->advance(1);
  EXPECT_EQ(log, "");

  // Set while the controller already exists: the switch takes effect on a running capsule, not
  // just on one made afterwards.
  qputenv("DORV_OVERLAY_DEBUG", "1");
  o->showPartial(QStringLiteral("你好世界"));
  laidOut(*o);
  d.scheduler->advance(2);
  qunsetenv("DORV_OVERLAY_DEBUG");
  // The sink refers to the local log and mutex and has to be taken out before they go. No ASSERT
  // stands before this line that could leave the test early.
  setLogSinkForTests(nullptr);
  // Computed for a width of 190, as the four characters fit without growth.
  const QString avail = QString::number(std::max(190 - 77 - (cw() + 3) - 14, 20.0));
  EXPECT_NE(log.find(("[ov2] full=4字 fitted=4字 avail=" + avail + " label=你好世界\n").toStdString()),
            std::string::npos)
      << log;
  // The expected text stops after the frame's origin, since the width that follows depends on the
  // font.
  EXPECT_NE(log.find("[ov] bars=[8, 8, 8, 8, 8] levels=0 bounds=QSizeF(190, 56) capsule=QRectF(0,16 190x40) "
                     "hint=QRectF(0,0 190x12) text='你好世界' textFrame=QRectF(77,10.5 "),
            std::string::npos)
      << log;
  const size_t ov3 = log.find("[ov3] level=0 bars=[8, 8, 8, 8, 8]\n");
  EXPECT_NE(ov3, std::string::npos) << log;
  // Two virtual seconds at about two lines a second give around four; the range from 3 to 6 leaves
  // room for where the first one falls.
  size_t lines = 0;
  for (size_t at = log.find("[ov3]"); at != std::string::npos; at = log.find("[ov3]", at + 1)) ++lines;
  EXPECT_GE(lines, 3u) << "about twice a second";
  EXPECT_LE(lines, 6u);
}

}  // namespace
}  // namespace dorv
