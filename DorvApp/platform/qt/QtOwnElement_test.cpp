// Dorv's own text view read and written as an accessible element, in the
// process: its text, the selection in scalars, the caret's rectangle and
// replacing the selection.
#include "platform/qt/QtOwnElement.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QWidget>

#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

const QString kText = QStringLiteral("这是一段用来测试选区读写的文字，包含第三会议室和周三下午。");

class OwnElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    window = std::make_unique<QWidget>();
    window->resize(520, 160);
    view = new QPlainTextEdit(window.get());
    view->setGeometry(10, 10, 500, 140);
    view->setPlainText(kText);
    window->show();
  }
  void select(int start, int end) {
    QTextCursor c = view->textCursor();
    c.setPosition(start);
    c.setPosition(end, QTextCursor::KeepAnchor);
    view->setTextCursor(c);
  }

  std::unique_ptr<QWidget> window;
  QPlainTextEdit* view = nullptr;
};

TEST_F(OwnElementTest, ReadsTheTextAndReplacesTheSelection) {
  select(0, 20);
  const std::shared_ptr<AccessibleElement> e = ownElement(view);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->role(), QStringLiteral("text"));
  EXPECT_EQ(e->value(), kText);
  EXPECT_EQ(e->selectedRange(), (TextRange{0, 20}));
  EXPECT_EQ(e->selectedText(), QStringLiteral("这是一段用来测试选区读写的文字，包含第三"));
  EXPECT_EQ(e->pid(), QCoreApplication::applicationPid());

  EXPECT_TRUE(e->setSelectedText(QStringLiteral("第五会议室")));
  EXPECT_EQ(view->toPlainText(), QStringLiteral("第五会议室会议室和周三下午。"));
  EXPECT_EQ(e->selectedRange(), (TextRange{5, 0})) << "the caret after the new text";

  // An empty text deletes the selection; at a bare caret it changes nothing.
  select(5, 8);
  EXPECT_TRUE(e->setSelectedText(QString()));
  EXPECT_EQ(view->toPlainText(), QStringLiteral("第五会议室和周三下午。"));
  EXPECT_TRUE(e->setSelectedText(QString()));
  EXPECT_EQ(view->toPlainText(), QStringLiteral("第五会议室和周三下午。"));
  // At a caret the text goes in there.
  EXPECT_TRUE(e->setSelectedText(QStringLiteral("，")));
  EXPECT_EQ(view->toPlainText(), QStringLiteral("第五会议室，和周三下午。"));

  view->setReadOnly(true);
  select(0, 2);
  EXPECT_FALSE(e->setSelectedText(QStringLiteral("x")));
  EXPECT_EQ(view->toPlainText(), QStringLiteral("第五会议室，和周三下午。"));
}

// Qt counts UTF-16 units; the element, as the bus, counts scalars.
TEST_F(OwnElementTest, OffsetsCountScalarsNotUtf16Units) {
  view->setPlainText(QStringLiteral("a🚀b🚀c"));
  select(3, 6);  // "b🚀" in UTF-16 units
  const std::shared_ptr<AccessibleElement> e = ownElement(view);
  EXPECT_EQ(e->selectedRange(), (TextRange{2, 2}));
  EXPECT_EQ(e->selectedText(), QStringLiteral("b🚀"));
  EXPECT_TRUE(e->setSelectedText(QStringLiteral("X")));
  EXPECT_EQ(view->toPlainText(), QStringLiteral("a🚀Xc"));
  EXPECT_EQ(e->selectedRange(), (TextRange{3, 0}));
  // The caret after the emoji lies right of the one before it.
  const std::optional<QRect> beforeEmoji = e->boundsForRange({1, 0});
  const std::optional<QRect> afterEmoji = e->boundsForRange({2, 0});
  ASSERT_TRUE(beforeEmoji && afterEmoji);
  EXPECT_GT(afterEmoji->x(), beforeEmoji->x());
}

TEST_F(OwnElementTest, TheCaretIsAZeroWidthRectangleInTheView) {
  const std::shared_ptr<AccessibleElement> e = ownElement(view);
  const std::optional<QRect> frame = e->frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), QSize(500, 140));
  EXPECT_EQ(frame->topLeft(), view->mapToGlobal(QPoint(0, 0)));

  const std::optional<QRect> start = e->boundsForRange({0, 0});
  const std::optional<QRect> third = e->boundsForRange({3, 0});
  const std::optional<QRect> end = e->boundsForRange({static_cast<int>(kText.size()), 0});
  const std::optional<QRect> firstThree = e->boundsForRange({0, 3});
  ASSERT_TRUE(start && third && end && firstThree);
  for (const QRect& caret : {*start, *third, *end}) {
    EXPECT_EQ(caret.width(), 0);
    EXPECT_GT(caret.height(), 0);
    EXPECT_TRUE(frame->contains(caret.topLeft())) << caret.x() << "," << caret.y();
  }
  EXPECT_GT(third->x(), start->x());
  EXPECT_EQ(firstThree->left(), start->x());
  EXPECT_EQ(firstThree->right() + 1, third->x());

  // An empty view: the caret at the view's left edge.
  view->clear();
  const std::optional<QRect> empty = e->boundsForRange({0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->x(), frame->x());
}

TEST_F(OwnElementTest, TheFocusedWidgetAndAWidgetThatIsGone) {
  window->activateWindow();
  view->setFocus();
  ASSERT_TRUE(testing::waitUntil([&] { return QApplication::focusWidget() == view; }));
  const std::shared_ptr<AccessibleElement> focused = ownFocusedElement();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->identity(), ownElement(view)->identity());
  EXPECT_EQ(focused->value(), kText);

  delete view;
  EXPECT_EQ(focused->value(), std::nullopt);
  EXPECT_EQ(focused->frame(), std::nullopt);
  EXPECT_FALSE(focused->setSelectedText(QStringLiteral("x")));
}

}  // namespace
}  // namespace dorv::platform
