/*
 * Checks the palette's geometry, then drives a selection rewrite from end to end against fake
 * desktop facilities and a fake core. The fixture holds a focused text field with "brave"
 * selected. A test opens the palette with start(), sends a key or click to its window, and calls
 * settle() to run the queued work and bring the answer back. What a test changes between the pick
 * and settle() therefore happens while the rewrite is pending. Results are read from the field,
 * the clipboard, the posted keys, the collected messages and the log.
 */
#include "palette/SelectionLane.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>
#include <mutex>
#include <string>

#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/FakeCore.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeAccessibleElement;
using Posted = platform::FakeKeySynth::Posted;

// Here y counts upward from the bottom edge. Rows are 42 high and start 46 apart, so the first of
// five sits at 10 + 4 * 46 = 194 and the last at 10.
TEST(PaletteGeometry, FiveRowsMakeItTwoHundredEightySixHighWithTheFirstRowAt194) {
  EXPECT_EQ(palette::height(5), 286);
  EXPECT_EQ(palette::rowFrame(0, 5), (geometry::Rect{6, 194, 448, 42}));
  EXPECT_EQ(palette::rowFrame(4, 5), (geometry::Rect{6, 10, 448, 42})) << "10 above the bottom";
  // Centred in the visible area: x = (1440 - 460) / 2 = 490 and y = 25 + (875 - 286) / 2 = 319.5.
  // The half is kept here and rounded only when the window is placed.
  EXPECT_EQ(palette::origin({0, 25, 1440, 875}, 5), (geometry::Point{490, 319.5}));
}

class SelectionLaneTest : public ::testing::Test {
 protected:
  // Starts each test with the same state: characters 6 to 10 of the field, "brave", are selected
  // and the field has the focus. Tests change the fakes afterwards, before or after start().
  void SetUp() override {
    testing::ensureApp();
    core = Core::create(testing::FakeCore::api());
    ASSERT_NE(core, nullptr);
    field = std::make_shared<FakeAccessibleElement>();
    field->valueText = QStringLiteral("hello brave world");
    field->selection = platform::TextRange{6, 5};
    d.accessibility->focused = field;
    // The full screen, then its visible part in Qt coordinates, where y grows downward. The 25
    // rows missing at the bottom match the y of 25 in the geometry test's upward rectangle.
    d.workspace->screenList = {{QRect(0, 0, 1440, 900), QRect(0, 0, 1440, 875)}};
    // The lane gets a function instead of a core pointer, so a test can drop the core after the
    // palette has opened and the lane sees that it is gone.
    lane = std::make_unique<SelectionLane>([this] { return core.get(); }, d.desktop);
    lane->onStatus = [this](const QString& t) { messages.push_back(QStringLiteral("status: ") + t); };
    lane->onError = [this](const QString& t) { messages.push_back(QStringLiteral("error: ") + t); };
    // Lines are appended to one string with no separator added, so tests look for a part of the
    // log and don't compare the whole.
    setLogSinkForTests([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log += line;
    });
  }
  // The lane goes first, while the core, the desktop and the log sink are still there for it. The
  // sink captures this fixture, so it must be removed before the fixture's members are destroyed.
  void TearDown() override {
    lane.reset();
    setLogSinkForTests(nullptr);
  }
  // Valid only while the lane holds a palette. A picked row drops it at once, so tests check
  // lane->palette() itself after a pick.
  CommandPalette& palette() { return *lane->palette(); }
  // Delivers the key synchronously, so its effects are visible on return. The assertion inside
  // leaves only this helper when no panel is open; the calling test goes on.
  void key(int qtKey, const QString& text = {}) {
    QWidget* panel = palette().panel();
    ASSERT_NE(panel, nullptr);
    QKeyEvent e(QEvent::KeyPress, qtKey, Qt::NoModifier, text);
    QCoreApplication::sendEvent(panel, &e);
  }
  // Runs the rewrite's work and its return to the main thread.
  void settle() { d.scheduler->advance(0); }
  // Keeps the recorded core calls whose name starts with run_command, in order, so other calls to
  // the core don't disturb the comparisons.
  std::vector<std::string> rewrites() {
    std::vector<std::string> out;
    for (const std::string& c : fake.calls()) {
      if (c.rfind("run_command", 0) == 0) out.push_back(c);
    }
    return out;
  }

  testing::FakeCore fake;
  platform::FakeDesktop d;
  std::unique_ptr<Core> core;
  std::shared_ptr<FakeAccessibleElement> field;
  std::unique_ptr<SelectionLane> lane;
  // Statuses and errors share one list, told apart by prefix, so a test also sees their order
  // relative to each other.
  std::vector<QString> messages;
  std::mutex logMutex;
  std::string log;
};

TEST_F(SelectionLaneTest, KeyThreePicksShorterClosesThePaletteAndReplacesTheSelection) {
  fake.replies["run_command"] = "BRAVE";
  lane->start();
  ASSERT_NE(lane->palette(), nullptr);
  QWidget* panel = palette().panel();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  // The upward y of 319.5 becomes a downward top of 900 - 319.5 - 286 = 294.5, which is placed at
  // 295.
  EXPECT_EQ(panel->geometry(), QRect(490, 295, 460, 286)) << "centred on the visible frame";
  EXPECT_FALSE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus) << "the palette takes the keys";
  EXPECT_EQ(palette().headerText(), QStringLiteral("改写选中的 5 字"));
  ASSERT_EQ(palette().rows().size(), 5u);
  // The same first row as in the geometry test, measured from the top: 286 - 194 - 42 = 50.
  EXPECT_EQ(palette().rows()[0]->geometry(), QRect(6, 50, 448, 42));
  EXPECT_TRUE(palette().rowHighlighted(0));
  EXPECT_NE(log.find("[dorv] palette shown=1 frame={{490, 319.5}, {460, 286}}"), std::string::npos) << log;

  // A guarded pointer, because closing may delete the window; it then reads as null instead of
  // dangling.
  QPointer<QWidget> window = panel;
  key(Qt::Key_3, QStringLiteral("3"));
  EXPECT_EQ(lane->palette(), nullptr) << "closed and dropped before the rewrite";
  EXPECT_TRUE(window.isNull() || !window->isVisible());
  EXPECT_TRUE(lane->busy());
  settle();
  // Key 3 means index 2. The call carries that command's instruction and the selected text, and
  // there is exactly one of it.
  EXPECT_EQ(rewrites(), std::vector<std::string>{"run_command(" +
                                                 builtinSelectionCommands()[2].instruction.toStdString() + ",brave)"});
  EXPECT_EQ(field->valueText, QStringLiteral("hello BRAVE world"));
  EXPECT_EQ(messages, (std::vector<QString>{QStringLiteral("status: 已选中 5 字，选一条指令"),
                                            QStringLiteral("status: 正在精炼…（5 字）"),
                                            QStringLiteral("status: 已精炼：替换了 5 字")}));
  EXPECT_FALSE(lane->busy());
}

// Without a compositor the palette's transparent corners would show black:
// the window is cut to its rounded shape, and left whole with one.
TEST_F(SelectionLaneTest, ThePaletteIsCutToItsRoundedShapeWithoutACompositor) {
  // Both cases run on one lane; the Escape at the end of the loop closes the palette so that the
  // next start() opens a new one under the other setting.
  for (const bool compositor : {false, true}) {
    d.panels->compositor = compositor;
    lane->start();
    const QWidget* panel = palette().panel();
    ASSERT_NE(panel, nullptr);
    const QRegion mask = panel->mask();
    if (compositor) {
      // In Qt an empty mask region means that no mask is set, so the window is whole.
      EXPECT_TRUE(mask.isEmpty()) << "a compositor blends the corners";
    } else {
      // The corner pixels of a 460 by 286 window, whose last column is 459 and last row 285.
      for (QPoint corner : {QPoint(0, 0), QPoint(459, 0), QPoint(0, 285), QPoint(459, 285)})
        EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
      EXPECT_TRUE(mask.contains(QPoint(230, 143)));
      EXPECT_TRUE(mask.contains(QPoint(8, 143))) << "the straight edge stays";
    }
    key(Qt::Key_Escape);
  }
}

// The palette takes the keyboard; closing it hands the keyboard back to the
// window that had it, unless the user went to another one meanwhile.
TEST_F(SelectionLaneTest, ClosingThePaletteGivesTheKeyboardBackToTheWindowThatHadIt) {
  enum class AtClose { palette, other, none };
  const struct {
    std::optional<quint64> before;
    AtClose atClose;
    int key;
    // The windows expected to be activated on closing. When nothing has the keyboard at that
    // moment it still goes back to 0x42; it stays put when another window took it, or when no
    // window had it before.
    std::vector<quint64> activated;
  } cases[] = {
      {0x42, AtClose::palette, Qt::Key_3, {0x42}},          {0x42, AtClose::palette, Qt::Key_Escape, {0x42}},
      {0x42, AtClose::none, Qt::Key_Escape, {0x42}},        {0x42, AtClose::other, Qt::Key_Escape, {}},
      {std::nullopt, AtClose::palette, Qt::Key_Escape, {}},
  };
  fake.replies["run_command"] = "BRAVE";
  for (const auto& c : cases) {
    // The case that picks a row rewrites the field, so text and selection are set again for each
    // round.
    field->valueText = QStringLiteral("hello brave world");
    field->selection = platform::TextRange{6, 5};
    d.workspace->active = c.before;
    d.workspace->activated.clear();
    lane->start();
    ASSERT_NE(palette().panel(), nullptr);
    EXPECT_TRUE(d.workspace->activated.empty()) << "nothing while it is open";
    // Set only after start(), since the palette's window id doesn't exist before it is open.
    d.workspace->active = c.atClose == AtClose::palette ? std::optional<quint64>(palette().panel()->winId())
                          : c.atClose == AtClose::other ? std::optional<quint64>(0x77)
                                                        : std::nullopt;
    key(c.key, c.key == Qt::Key_3 ? QStringLiteral("3") : QString());
    settle();
    EXPECT_EQ(d.workspace->activated, c.activated) << c.key << " " << static_cast<int>(c.atClose);
    if (c.key == Qt::Key_3) {
      EXPECT_EQ(field->valueText, "hello BRAVE world") << "the rewrite went on";
    }
  }
}

TEST_F(SelectionLaneTest, ArrowsWrapAndOtherKeysGoToTheWindow) {
  lane->start();
  key(Qt::Key_Up);
  EXPECT_EQ(palette().selected(), 4) << "Up from the first row is the last";
  key(Qt::Key_Down);
  EXPECT_EQ(palette().selected(), 0) << "Down from the last row is the first";
  key(Qt::Key_Down);
  EXPECT_TRUE(palette().rowHighlighted(1));
  EXPECT_FALSE(palette().rowHighlighted(0));
  // With -1 as the key, only the text can decide. Five rows take the digits 1 to 5, so 6, 0 and a
  // letter are left unhandled and the palette stays open.
  EXPECT_FALSE(palette().handleKey(-1, QStringLiteral("6")));
  EXPECT_FALSE(palette().handleKey(-1, QStringLiteral("0")));
  EXPECT_FALSE(palette().handleKey(-1, QStringLiteral("a")));
  EXPECT_NE(lane->palette()->panel(), nullptr) << "still open";
  // Return picks the highlighted row: "正式".
  fake.replies["run_command"] = "正式的话";
  key(Qt::Key_Return);
  settle();
  EXPECT_EQ(messages.back(), QStringLiteral("status: 已正式：替换了 5 字"));
}

TEST_F(SelectionLaneTest, EscapeClosesWithoutAMessageAndAClickPicksItsRow) {
  lane->start();
  // Drops the status sent on opening, so an empty list below shows that Escape itself said
  // nothing.
  messages.clear();
  key(Qt::Key_Escape);
  // After Escape the lane still holds the palette object, only without a panel; after a pick the
  // object is gone as well.
  EXPECT_EQ(palette().panel(), nullptr);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(rewrites().empty());

  lane->start();
  fake.replies["run_command"] = "x";
  QTest::mouseClick(palette().rows()[1], Qt::LeftButton);
  settle();
  ASSERT_EQ(rewrites().size(), 1u);
  EXPECT_NE(rewrites()[0].find(builtinSelectionCommands()[1].instruction.toStdString()), std::string::npos);
}

TEST_F(SelectionLaneTest, LongSelectionsAreCountedAndShownOnOneLine) {
  // 60 characters, a line break and 59 more make 120, so the break counts as one. The preview is
  // also 120 long without the break, which means it was exchanged for another character and not
  // just removed.
  field->valueText = QString(60, QChar(0x5B57)) + QLatin1Char('\n') + QString(59, QChar(0x5B57));
  field->selection = platform::TextRange{0, 120};
  lane->start();
  EXPECT_EQ(palette().headerText(), QStringLiteral("改写选中的 120 字"));
  EXPECT_EQ(messages.back(), QStringLiteral("status: 已选中 120 字，选一条指令"));
  EXPECT_FALSE(palette().previewText().contains(QLatin1Char('\n')));
  EXPECT_EQ(palette().previewText().size(), 120);
}

TEST_F(SelectionLaneTest, BusyNoSelectionAndFailedAnswers) {
  // No selection.
  field->selection = platform::TextRange{3, 0};
  lane->start();
  EXPECT_EQ(messages.back(), QStringLiteral("error: 没有选中文字：先在应用里选中一段话，再按「选区改写」"));
  EXPECT_NE(log.find("[dorv] AX selectedText empty"), std::string::npos);
  EXPECT_EQ(lane->palette(), nullptr);
  // A failed lookup gives the user no other message than an empty selection would; the log tells
  // them apart by the error code and the state of the bus.
  d.accessibility->lookupError = -25204;
  d.accessibility->busEnabled = false;
  lane->start();
  EXPECT_NE(log.find("[dorv] AX selectedText error=-25204 trusted=0"), std::string::npos) << log;
  d.accessibility->lookupError = 0;
  d.accessibility->busEnabled = true;

  // Busy: the menu command answers and opens nothing.
  field->selection = platform::TextRange{6, 5};
  lane->start();
  // An empty answer counts as a failure, so the selection is not replaced by nothing.
  fake.replies["run_command"] = "";
  key(Qt::Key_3, QStringLiteral("3"));
  // The rewrite stays pending until settle(), which is what lets the second start() meet a busy
  // lane.
  ASSERT_TRUE(lane->busy());
  lane->start();
  EXPECT_EQ(messages.back(), QStringLiteral("status: 上一次改写还在跑"));
  EXPECT_EQ(lane->palette(), nullptr);
  settle();
  EXPECT_EQ(messages.back(), QStringLiteral("error: 精炼失败：服务没返回内容"));

  // The service's own message.
  lane->start();
  // With no scripted reply left, the fake answers with its error text and status, and that text
  // must reach the user after the command's name.
  fake.replies.erase("run_command");
  fake.error = "润色服务超时";
  fake.status = DORV_ERR_INVALID;
  key(Qt::Key_1, QStringLiteral("1"));
  settle();
  EXPECT_EQ(messages.back(), QStringLiteral("error: 润色失败：润色服务超时"));
  EXPECT_EQ(field->valueText, QStringLiteral("hello brave world"));
}

TEST_F(SelectionLaneTest, WithoutTheCoreNothingRuns) {
  lane->start();
  // The core goes away while the palette is open. The pick reports it at once, without settle(),
  // and must not leave the lane busy.
  core.reset();
  key(Qt::Key_1, QStringLiteral("1"));
  EXPECT_EQ(messages.back(), QStringLiteral("error: core 未初始化"));
  EXPECT_FALSE(lane->busy());
}

// The answer replaces the text the user picked or nothing: when the field no
// longer holds that selection (same text at the same place) once the answer
// arrives, the answer waits on the clipboard and the field is left alone,
// whether the field takes edits or would get a paste.
TEST_F(SelectionLaneTest, AnAnswerForASelectionThatChangedMeanwhileGoesToTheClipboard) {
  const QString kept = QStringLiteral("error: 润色好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可");
  // Each case breaks one part of the match. "brave" at 12 has the right text at the wrong place,
  // "grand" at 6 the right place with the wrong text, and 17 is the caret at the end of the text.
  const struct {
    const char* what;
    QString before;  // the field's text when the palette opens, "brave" selected at 6
    QString after;   // its text when the answer arrives
    std::optional<platform::TextRange> selection;
    bool refuseEdits;
  } cases[] = {
      {"another sentence selected", QStringLiteral("hello brave world"), QStringLiteral("hello brave world"),
       platform::TextRange{0, 5}, false},
      {"the same words elsewhere", QStringLiteral("hello brave brave"), QStringLiteral("hello brave brave"),
       platform::TextRange{12, 5}, false},
      {"typed over at the same place", QStringLiteral("hello brave world"), QStringLiteral("hello grand world"),
       platform::TextRange{6, 5}, false},
      {"the selection dropped", QStringLiteral("hello brave world"), QStringLiteral("hello brave world"),
       platform::TextRange{17, 0}, false},
      {"no selection to read", QStringLiteral("hello brave world"), QStringLiteral("hello brave world"), std::nullopt,
       false},
      {"another selection in a field that takes a paste", QStringLiteral("hello brave world"),
       QStringLiteral("hello brave world"), platform::TextRange{0, 5}, true},
  };
  fake.replies["run_command"] = "BRAVE";
  for (const auto& c : cases) {
    field->valueText = c.before;
    field->selection = platform::TextRange{6, 5};
    field->refuseEdits = c.refuseEdits;
    d.keySynth->posted.clear();
    // Puts foreign text on the clipboard first, so finding BRAVE there proves that this round
    // wrote it and that no earlier one left it behind.
    d.clipboard->writeByOther(QStringLiteral("用户的"));
    lane->start();
    key(Qt::Key_1, QStringLiteral("1"));
    // The change falls between the pick and the answer, so the lane has to read the field again
    // when the answer arrives.
    field->valueText = c.after;
    field->selection = c.selection;
    settle();
    EXPECT_EQ(field->valueText, c.after) << c.what;
    EXPECT_TRUE(d.keySynth->posted.empty()) << c.what;
    EXPECT_EQ(d.clipboard->text(), QStringLiteral("BRAVE")) << c.what;
    EXPECT_EQ(messages.back(), kept) << c.what;
    EXPECT_FALSE(lane->busy());
  }

  // Unchanged: replaced in place as before.
  field->refuseEdits = false;
  field->valueText = QStringLiteral("hello brave world");
  field->selection = platform::TextRange{6, 5};
  lane->start();
  key(Qt::Key_1, QStringLiteral("1"));
  settle();
  EXPECT_EQ(field->valueText, QStringLiteral("hello BRAVE world"));
  EXPECT_EQ(messages.back(), QStringLiteral("status: 已润色：替换了 5 字"));
}

// A control that shows its selection but takes no edits gets the answer by
// Ctrl+V, while it still has the focus; once the focus moved the answer
// stays on the clipboard.
TEST_F(SelectionLaneTest, ARefusedWritePastesOnlyIntoTheSameControl) {
  field->refuseEdits = true;
  fake.replies["run_command"] = "BRAVE!";
  lane->start();
  key(Qt::Key_3, QStringLiteral("3"));
  settle();
  // The paste message counts the answer, 6 characters in "BRAVE!", while the message for a direct
  // replacement counts the 5 that were selected.
  EXPECT_EQ(messages.back(), QStringLiteral("status: 已精炼：用粘贴替换（6 字）")) << "the answer's characters";
  EXPECT_EQ(d.clipboard->text(), QStringLiteral("BRAVE!"));
  EXPECT_EQ(d.keySynth->posted, (std::vector<Posted>{{platform::KeyCode::V, true, platform::Modifier::Control, 0},
                                                     {platform::KeyCode::V, false, platform::Modifier::Control, 0}}));

  // The focus moved to another control while the service worked.
  d.keySynth->posted.clear();
  lane->start();
  key(Qt::Key_3, QStringLiteral("3"));
  auto other = std::make_shared<FakeAccessibleElement>();
  other->valueText = QStringLiteral("$ ");
  // Identities are equal when bus name and path both match, so a path of its own makes this a
  // different control.
  other->id.path = QStringLiteral("/org/a11y/atspi/accessible/99");
  d.accessibility->focused = other;
  settle();
  EXPECT_TRUE(d.keySynth->posted.empty()) << "nothing pasted into the other control";
  EXPECT_EQ(d.clipboard->text(), QStringLiteral("BRAVE!"));
  EXPECT_EQ(messages.back(), QStringLiteral("error: 精炼好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可"));

  // Keys refused: the clipboard and the same message.
  d.accessibility->focused = field;
  d.keySynth->posting = false;
  lane->start();
  key(Qt::Key_3, QStringLiteral("3"));
  settle();
  EXPECT_EQ(messages.back(), QStringLiteral("error: 精炼好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可"));
}

}  // namespace
}  // namespace dorv
