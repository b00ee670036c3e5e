// test-labels: desktop
// The clipboard backend against another X client (the test target): every
// format of its clipboard read and served back, a large one included; an
// owner that never answers; who read Dorv's text; writes by others counted.
#include "platform/qt/QtClipboard.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRandomGenerator>

#include "platform/qt/QtScheduler.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

namespace dorv::platform {
namespace {

using testing::TestTarget;
using testing::waitUntil;

// What the target's "@bytes:N" puts on the clipboard.
QByteArray noise(qsizetype n) {
  QByteArray data(n, '\0');
  QRandomGenerator g(42);
  for (char& c : data) c = static_cast<char>(g.bounded(256));
  return data;
}

const QByteArray* formatOf(const ClipboardSnapshot& s, const char* name) {
  for (const auto& [f, data] : s.formats) {
    if (f == QLatin1String(name)) return &data;
  }
  return nullptr;
}

class QtClipboardTest : public testing::DesktopTest {
 protected:
  // Writes and waits for the clipboard's answer.
  static bool write(QtClipboard& c, const QString& text, std::function<void(ClipboardReader)> fetched = {}) {
    std::optional<bool> done;
    c.setText(text, std::move(fetched), [&](bool ok) { done = ok; });
    return waitUntil([&] { return done.has_value(); }) && *done;
  }

  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    scheduler = std::make_unique<QtScheduler>();
  }
  void TearDown() override { scheduler.reset(); }
  std::unique_ptr<TestTarget> startTarget() {
    auto t = std::make_unique<TestTarget>();
    EXPECT_TRUE(t->ready()) << t->child().err();
    return t;
  }
  std::unique_ptr<QtScheduler> scheduler;
};

TEST_F(QtClipboardTest, EveryFormatOfAnotherClientIsCopiedAndServedBack) {
  auto target = startTarget();
  ASSERT_EQ(
      target->command("own-clipboard", {"text/plain=原来的", "text/html=<b>原来的</b>", "image/png=@bytes:1000000"}),
      "OWNED");
  QtClipboard clipboard(*scheduler);
  const int64_t before = clipboard.changeCount();
  const ClipboardSnapshot s = clipboard.snapshot();
  EXPECT_FALSE(s.incomplete);
  ASSERT_TRUE(formatOf(s, "UTF8_STRING"));
  EXPECT_EQ(*formatOf(s, "UTF8_STRING"), QString("原来的").toUtf8());
  ASSERT_TRUE(formatOf(s, "text/html"));
  ASSERT_TRUE(formatOf(s, "image/png")) << "a megabyte comes in pieces (INCR)";
  EXPECT_EQ(*formatOf(s, "image/png"), noise(1000000));
  EXPECT_FALSE(formatOf(s, "TARGETS"));
  EXPECT_FALSE(formatOf(s, "TIMESTAMP"));
  EXPECT_EQ(clipboard.changeCount(), before) << "reading changes nothing";

  ASSERT_TRUE(write(clipboard, QStringLiteral("临时")));
  EXPECT_TRUE(clipboard.ownsClipboard());
  EXPECT_EQ(target->command("clipboard"), "CLIPBOARD text/plain=临时");
  ASSERT_TRUE(clipboard.restore(s));
  // (The target may answer once more from what it read before it heard of
  // the change.)
  const QString restored = "CLIPBOARD image/png=@bytes:1000000 text/html=<b>原来的</b> text/plain=原来的";
  EXPECT_TRUE(waitUntil([&] { return target->command("clipboard") == restored; }, 5000));
  EXPECT_EQ(clipboard.text(), "原来的");

  // Empty is empty again.
  ASSERT_TRUE(clipboard.restore({}));
  EXPECT_TRUE(waitUntil([&] { return target->command("clipboard") == "CLIPBOARD"; }, 5000));
  EXPECT_TRUE(clipboard.snapshot().empty());
}

TEST_F(QtClipboardTest, AnOwnerThatNeverAnswersCostsUnderASecond) {
  auto target = startTarget();
  ASSERT_EQ(target->command("hang-clipboard"), "HUNG");
  QtClipboard clipboard(*scheduler);
  QElapsedTimer t;
  t.start();
  const ClipboardSnapshot s = clipboard.snapshot();
  EXPECT_LT(t.elapsed(), 1500);
  EXPECT_TRUE(s.incomplete);
  EXPECT_TRUE(s.empty());
}

// Another client took the clipboard an instant ago with the server's newest
// time: Qt's first claim is older and the server ignores it; the write
// still succeeds.
TEST_F(QtClipboardTest, AWriteRightAfterAnotherClientsStillTakesTheClipboard) {
  auto target = startTarget();
  QtClipboard clipboard(*scheduler);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(target->command("hang-clipboard"), "HUNG");
    EXPECT_FALSE(clipboard.ownsClipboard());
    EXPECT_TRUE(write(clipboard, QStringLiteral("抢回来%1").arg(round))) << round;
    EXPECT_TRUE(clipboard.ownsClipboard());
    EXPECT_EQ(target->command("clipboard"), QStringLiteral("CLIPBOARD text/plain=抢回来%1").arg(round));
  }
}

TEST_F(QtClipboardTest, ReadsByTheFocusedApplicationAndByAnotherAreToldApart) {
  auto other = startTarget();
  auto focused = startTarget();  // started last: it has the focus
  ASSERT_TRUE(focused->focused());
  QtClipboard clipboard(*scheduler);
  std::vector<ClipboardReader> readers;
  ASSERT_TRUE(write(clipboard, QStringLiteral("谁读了"), [&](ClipboardReader r) { readers.push_back(r); }));
  EXPECT_EQ(other->command("clipboard"), "CLIPBOARD text/plain=谁读了");
  ASSERT_TRUE(waitUntil([&] { return !readers.empty(); }));
  EXPECT_EQ(readers.back(), ClipboardReader::otherApp);
  readers.clear();
  EXPECT_EQ(focused->command("clipboard"), "CLIPBOARD text/plain=谁读了");
  ASSERT_TRUE(waitUntil([&] { return !readers.empty(); }));
  EXPECT_EQ(readers.back(), ClipboardReader::focusedApp);

  // Another client's write counts as a change at once, before Qt hears of it.
  const int64_t count = clipboard.changeCount();
  ASSERT_EQ(other->command("own-clipboard", {"text/plain=别人的"}), "OWNED");
  EXPECT_GT(clipboard.changeCount(), count);
}

}  // namespace
}  // namespace dorv::platform
