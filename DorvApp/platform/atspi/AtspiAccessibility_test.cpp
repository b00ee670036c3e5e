// test-labels: desktop
// AT-SPI against the test target in another process: the focused element,
// its role, text, selection, replaced selection and extents, the focus
// following a second window, and the desktop's accessibility switch; a GTK
// entry read while GTK windows come and go, and an application on the bus
// that never answers.
#include "platform/atspi/AtspiAccessibility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/atspi/A11yBus.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

namespace dorv::platform {
namespace {

using testing::TestTarget;
using testing::waitUntil;
using Clock = std::chrono::steady_clock;

// Ends the test process when this thread's event loop stops answering: a
// wait inside libatspi lasts for ever, and a test run should fail, not hang.
class LoopWatchdog {
 public:
  explicit LoopWatchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            static const char kHung[] = "the event loop hung inside AT-SPI\n";
            (void)!::write(2, kHung, sizeof kHung - 1);
            ::_exit(3);
          }
        }) {}
  ~LoopWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// "GEOMETRY wx wy ww wh fx fy fw fh" → the window and the field.
std::pair<QRect, QRect> geometry(TestTarget& t) {
  const QStringList p = t.command("geometry").split(' ');
  if (p.size() != 9) return {};
  const auto r = [&](int i) { return QRect(p[i].toInt(), p[i + 1].toInt(), p[i + 2].toInt(), p[i + 3].toInt()); };
  return {r(1), r(5)};
}

class AtspiTest : public testing::DesktopTest {
 protected:
  void TearDown() override { atspi::setAccessibilityEnabled(true); }

  std::unique_ptr<TestTarget> startTarget(std::vector<std::string> args) {
    auto t = std::make_unique<TestTarget>(args);
    EXPECT_TRUE(t->ready()) << t->child().err();
    return t;
  }
  // The focused element once it is the one of `pid` (focus moves
  // asynchronously).
  std::shared_ptr<AccessibleElement> focusedOf(qint64 pid) {
    std::shared_ptr<AccessibleElement> e;
    waitUntil([&] {
      e = a11y.focusedElement().element;
      return e && e->pid() == pid;
    });
    return e;
  }

  AtspiAccessibility a11y;
};

TEST_F(AtspiTest, TheFocusedFieldOfAnotherApplication) {
  auto target = startTarget({"--text", "我们用深度学习来写代码", "--select", "3,2"});
  EXPECT_TRUE(a11y.trusted());
  std::shared_ptr<AccessibleElement> e = focusedOf(target->pid());
  ASSERT_TRUE(e);
  const QString role = e->role().value_or(QString());
  EXPECT_TRUE(role == "text" || role == "entry") << role.toStdString();
  EXPECT_EQ(e->value(), "我们用深度学习来写代码");
  EXPECT_EQ(e->selectedRange(), (TextRange{3, 2}));
  EXPECT_EQ(e->selectedText(), "深度");
  EXPECT_TRUE(e->identity().busName.startsWith(':'));
  EXPECT_FALSE(e->identity().path.isEmpty());

  const auto [window, field] = geometry(*target);
  const std::optional<QRect> frame = e->frame();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(window.contains(*frame)) << "field inside its window";
  EXPECT_TRUE(frame->intersects(field));
  const std::optional<QRect> selection = e->boundsForRange({3, 2});
  ASSERT_TRUE(selection);
  EXPECT_GT(selection->width(), 0);
  EXPECT_TRUE(frame->contains(selection->center()));

  // Replacing the selection as the selection rewrite does.
  ASSERT_TRUE(e->setSelectedText(QStringLiteral("机器")));
  EXPECT_EQ(target->text(), "我们用机器学习来写代码");
  EXPECT_EQ(e->value(), "我们用机器学习来写代码");

  // Nothing selected: the caret, as an empty range with a zero-width box.
  ASSERT_EQ(target->command("select", {"5", "0"}), "OK");
  const std::optional<TextRange> caret = e->selectedRange();
  ASSERT_TRUE(caret);
  EXPECT_EQ(caret->length, 0);
  const std::optional<QRect> caretBox = e->boundsForRange(*caret);
  ASSERT_TRUE(caretBox);
  EXPECT_EQ(caretBox->width(), 0);
  EXPECT_TRUE(frame->contains(QPoint(caretBox->x(), caretBox->center().y())));
  EXPECT_GT(caretBox->x(), selection->x()) << "after the selection's start";
}

TEST_F(AtspiTest, TheFocusFollowsAnotherWindowAndTheSwitch) {
  auto first = startTarget({"--text", "第一个"});
  ASSERT_TRUE(focusedOf(first->pid()));
  auto second = startTarget({"--text", "第二个"});
  std::shared_ptr<AccessibleElement> e = focusedOf(second->pid());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), "第二个");
  ASSERT_EQ(first->command("focus"), "OK");
  e = focusedOf(first->pid());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), "第一个");

  // The desktop's accessibility switch off: nothing is asked.
  ASSERT_TRUE(atspi::setAccessibilityEnabled(false));
  EXPECT_FALSE(a11y.trusted());
  const FocusLookup off = a11y.focusedElement();
  EXPECT_EQ(off.element, nullptr);
  EXPECT_EQ(off.error, AtspiAccessibility::kSwitchOff);
  ASSERT_TRUE(atspi::setAccessibilityEnabled(true));
  EXPECT_TRUE(a11y.trusted());
}

// A window whose application is not on the bus has no element.
TEST_F(AtspiTest, AnApplicationOffTheBusHasNoFocusedElement) {
  auto target = startTarget({"--opaque"});
  waitUntil([] { return false; }, 300);
  const FocusLookup found = a11y.focusedElement();
  EXPECT_EQ(found.error, 0);
  EXPECT_TRUE(!found.element || found.element->pid() != target->pid());
}

// A GTK application sends libatspi its cache of elements as soon as it is
// seen; its handling once waited for ever for a call made inside it.
TEST_F(AtspiTest, AGtkEntryIsReadWhileGtkWindowsComeAndGo) {
  LoopWatchdog watchdog(std::chrono::seconds(60));
  auto qt = startTarget({"--text", "先有的"});
  ASSERT_TRUE(focusedOf(qt->pid())) << "the focus events are listened to";
  std::unique_ptr<TestTarget> gtk = TestTarget::gtk({"--text", "GTK 的文字 abc"});
  ASSERT_TRUE(gtk->ready()) << gtk->child().err();
  std::shared_ptr<AccessibleElement> e = focusedOf(gtk->pid());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), "GTK 的文字 abc");
  EXPECT_EQ(e->role().value_or(QString()), "text");
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<TestTarget> other = TestTarget::gtk({"--text", "第 " + std::to_string(i) + " 个"});
    ASSERT_TRUE(other->ready()) << other->child().err();
    std::shared_ptr<AccessibleElement> o = focusedOf(other->pid());
    ASSERT_TRUE(o) << i;
    EXPECT_EQ(o->value(), QStringLiteral("第 %1 个").arg(i));
  }
  ASSERT_TRUE(gtk->focus());
  e = focusedOf(gtk->pid());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), "GTK 的文字 abc");
}

// An application that keeps announcing a focused element and never answers
// a call costs a lookup one call's time-out, not more; the others stay
// readable.
TEST_F(AtspiTest, AnApplicationThatNeverAnswersCostsOneTimeOut) {
  LoopWatchdog watchdog(std::chrono::seconds(60));
  auto qt = startTarget({"--text", "能读到"});
  ASSERT_TRUE(focusedOf(qt->pid()));
  const char* src = std::getenv("DORV_TEST_SRC");
  testing::Child peer({"/usr/bin/python3", std::string(src ? src : ".") + "/DorvApp/testing/hung_a11y_peer.py"}, {},
                      true);
  ASSERT_TRUE(waitUntil(
      [&] {
        peer.readAvailable();
        return peer.out().find("READY ") != std::string::npos;
      },
      20000))
      << peer.err();
  testing::pump(500);  // its focus events arrive

  // libatspi asks an application it meets for the first time for its cache
  // without waiting for the answer; on a loaded machine that meeting can
  // fall inside the lookup, which that call costs nothing.
  const std::string cacheCall = "CALL org.a11y.atspi.Cache.GetItems\n";
  const auto callsSoFar = [&] {
    peer.readAvailable();
    const std::string& out = peer.out();
    size_t n = 0;
    for (size_t at = out.find("CALL "); at != std::string::npos; at = out.find("CALL ", at + 1)) {
      if (out.compare(at, cacheCall.size(), cacheCall) != 0) ++n;
    }
    return n;
  };
  const size_t before = callsSoFar();
  const Clock::time_point asked = Clock::now();
  const FocusLookup found = a11y.focusedElement();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_EQ(found.element, nullptr);
  // The calls the peer left unanswered, counted by the peer itself: one runs
  // out, then the lookup passes the application over (time depends on load).
  testing::pump(300);
  EXPECT_EQ(callsSoFar() - before, 1u) << "the lookup took " << took.count() << " ms\n" << peer.out();

  ASSERT_TRUE(qt->focus());
  std::shared_ptr<AccessibleElement> e = focusedOf(qt->pid());
  ASSERT_TRUE(e) << "the other application stays readable";
  EXPECT_EQ(e->value(), "能读到");
}

}  // namespace
}  // namespace dorv::platform
