// The edit observer on a virtual clock: what counts as a learned
// correction, and how long a watch lasts.
#include "dictation/EditObserver.h"

#include <gtest/gtest.h>

#include <ostream>

#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {

// Found by gtest through argument-dependent lookup, so it stays in the type's namespace.
static void PrintTo(const Suggestion& s, std::ostream* os) {
  *os << s.from.toStdString() << " → " << s.to.toStdString();
}

namespace {

using platform::FakeAccessibleElement;
using platform::FakeScheduler;

// Each row changes one condition of suggestion(), and the pairs around a limit hold its two sides.
TEST(EditObserverSuggestion, LearnsOneReplacedWordOrPhrase) {
  struct Case {
    const char* name;
    QString expected, actual;
    std::optional<Suggestion> learned;
  };
  // Ten characters put the ratios right on the limits: 16/10 and 6/10 are refused. The
  // neighbouring rows have 15 and 7 characters and are accepted.
  const QString ten = QStringLiteral("一二三四五六七八九十");
  // In the row "cat dog" the common start is "cat", which leaves " dog" against "s dogs"; the new
  // part contains the old one, so nothing is learned. The row with one changed character fails
  // because the replaced part needs at least two.
  const Case cases[] = {
      {"replaced word", "我们用深度学习来写代码", "我们用机器学习来写代码", Suggestion{"深度", "机器"}},
      {"one character", "我们用深度学习来写代码", "我们用浅度学习来写代码", std::nullopt},
      {"insert only", "我们学习来写代码", "我们用深度学习来写代码", std::nullopt},
      {"r = 1.6", ten, ten + "甲乙丙丁戊己", std::nullopt},
      {"just under 1.6", ten, ten.left(8) + "甲乙丙丁戊己庚", Suggestion{"九十", "甲乙丙丁戊己庚"}},
      {"r = 0.6", ten, ten.left(6), std::nullopt},
      {"just over 0.6", ten, ten.left(5) + "甲乙", Suggestion{"六七八九十", "甲乙"}},
      {"ASCII punctuation", "你好,,世界", "你好..世界", std::nullopt},
      {"full-width punctuation", "你好，，世界", "你好。。世界", Suggestion{"，，", "。。"}},
      {"new text holds the old", "cat dog", "cats dogs", std::nullopt},
      {"24 characters", QString(24, 'a') + "z", QString(24, 'b') + "z", Suggestion{QString(24, 'a'), QString(24, 'b')}},
      {"25 characters", QString(25, 'a') + "z", QString(25, 'b') + "z", std::nullopt},
      {"cleared", "我们用深度学习", "", std::nullopt},
      {"unchanged", "我们用深度学习", "我们用深度学习", std::nullopt},
      // Characters, not scalars: an emoji with its skin tone is one.
      {"emoji with skin tones", "好👍🏽👍🏽", "好👍🏿👍🏿",
       Suggestion{"👍🏽👍🏽", "👍🏿👍🏿"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditObserver::suggestion(c.expected, c.actual), c.learned) << c.name;
  }
}

TEST(EditObserverSuggestion, WordCharactersAreLettersMarksNumbersAndEverythingAboveU2E80) {
  for (const char* yes : {"a", "Ж", "٣", "\u0301", "Ⅻ", "，", "中", "😀"}) {
    EXPECT_TRUE(EditObserver::hasWordCharacter(QString::fromUtf8(yes))) << yes;
  }
  // U+2E80 itself is refused because the comparison is strictly greater, and its category is a
  // symbol. The arrow also is a symbol and lies below that limit.
  for (const char* no : {"", ",.!?", " \t", "→", "\u2e80"}) {
    EXPECT_FALSE(EditObserver::hasWordCharacter(QString::fromUtf8(no))) << no;
  }
}

class EditObserverWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    // The field starts out holding the inserted text, so looks find no change until a test makes
    // one.
    field->valueText = QStringLiteral("我们用深度学习来写代码");
    observer.onSuggestion = [this](const Suggestion& s) { learned.push_back(s); };
  }
  void start() { observer.start(QStringLiteral("我们用深度学习来写代码"), field); }

  // Declared before the observer, so it is destroyed after it: the observer's destructor may still
  // cancel a timer on this clock.
  FakeScheduler clock;
  EditObserver observer{clock};
  std::shared_ptr<FakeAccessibleElement> field = std::make_shared<FakeAccessibleElement>();
  std::vector<Suggestion> learned;
};

TEST_F(EditObserverWatch, TheFirstChangeIsComparedAtTheNextTickAndEndsTheWatch) {
  start();
  clock.advance(3);
  EXPECT_TRUE(learned.empty());
  field->valueText = QStringLiteral("我们用机器学习来写代码");
  clock.advance(0.99);
  EXPECT_TRUE(learned.empty()) << "only looked at once a second";
  clock.advance(0.01);
  EXPECT_EQ(learned, (std::vector<Suggestion>{{"深度", "机器"}}));
  EXPECT_FALSE(observer.watching());

  // A change that teaches nothing ends the watch all the same.
  learned.clear();
  start();
  // Three characters against eleven give a ratio of about 0.27, too little for a correction.
  field->valueText = QStringLiteral("全换了");
  clock.advance(1);
  EXPECT_FALSE(observer.watching());
  // This text would teach something if it were still looked at, so an empty list shows that the
  // watch is really over.
  field->valueText = QStringLiteral("我们用机器学习来写代码");
  clock.advance(5);
  EXPECT_TRUE(learned.empty());
}

TEST_F(EditObserverWatch, AWatchEndsAfterFifteenSecondsOrWhenTheFieldGoes) {
  start();
  clock.advance(15);
  EXPECT_TRUE(observer.watching()) << "the look at 15 s is still within the window";
  field->valueText = QStringLiteral("我们用机器学习来写代码");
  // The look at 16 s finds the window exceeded and stops before it reads the changed field.
  clock.advance(1);
  EXPECT_FALSE(observer.watching());
  EXPECT_TRUE(learned.empty()) << "the change came after the window";

  start();
  field->valueText.reset();  // unreadable
  clock.advance(1);
  EXPECT_FALSE(observer.watching());
  // With nothing pending, the repeating timer was cancelled and not just ignored.
  EXPECT_EQ(clock.pending(), 0u);

  // No element or no text: no watch at all; a new start replaces the old.
  observer.start(QStringLiteral("你好"), nullptr);
  EXPECT_FALSE(observer.watching());
  observer.start(QString(), field);
  EXPECT_FALSE(observer.watching());
  field->valueText = QStringLiteral("我们用深度学习来写代码");
  start();
  // Starts over a running watch. The old timer must go with it, or one would still be pending at
  // the end.
  observer.start(QStringLiteral("另一段话"), field);
  field->valueText = QStringLiteral("另一句话");
  clock.advance(1);
  EXPECT_TRUE(learned.empty()) << "段 → 句 is one character";
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace dorv
