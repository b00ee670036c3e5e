// test-labels: desktop
// Text insertion, the edit observer and the accessibility reads on the test
// desktop, with the real backends, into the test target in another process.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <thread>

#include "dictation/EditObserver.h"
#include "dictation/FocusedField.h"
#include "dictation/Injector.h"
#include "platform/Desktop.h"
#include "platform/fake/FakeScheduler.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include "testing/HeldKeys.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::keysDown;
using testing::TestTarget;
using testing::waitUntil;
using testing::xdotool;
using R = Injector::Result;

struct Outcome {
  std::optional<QString> why;
  R result = R::ok;
  bool done = false;
  qint64 ms = -1;  // from insert() to the completion
};

const QString kTwoFormats = QStringLiteral("CLIPBOARD application/x-dorv-test=第二种格式 text/plain=用户的剪贴板");

// How long this thread has waited, runnable, for a processor (the
// kernel's scheduler statistics); 0 where they are not kept.
qint64 runQueueWaitMs() {
  QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
  return fields.size() >= 2 ? fields[1].toLongLong() / 1000000 : 0;
}

// 200 characters: CJK (far more kinds than the keymap has spare keycodes),
// ASCII with capitals, full-width punctuation and emoji.
QString twoHundredCharacters() {
  const QString pieces =
      QStringList{
          QStringLiteral("语音输入让写作更快：Dorv 把你说的话变成文字，"),
          QStringLiteral("再送到光标处。Hello World 123！测试（全角）标点？"),
          QStringLiteral("😀好的👍🏽。春夏秋冬，东南西北，金木水火土；"),
          QStringLiteral("天地玄黄、宇宙洪荒「日月盈昃」辰宿列张。"),
          QStringLiteral("The QUICK brown fox jumps over 13 lazy dogs; "),
          QStringLiteral("寒来暑往，秋收冬藏，闰余成岁，律吕调阳。"),
      }
          .join(QString());
  QList<uint> scalars = pieces.toUcs4();
  while (scalars.size() < 200) scalars += scalars;
  scalars.resize(200);
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()), scalars.size());
}

class InsertionOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    desktop = platform::makeSystemDesktop();
    injector = std::make_unique<Injector>(*desktop);
  }
  void TearDown() override {
    injector.reset();
    desktop.reset();
  }

  std::unique_ptr<TestTarget> startTarget(std::vector<std::string> args = {}) {
    auto t = std::make_unique<TestTarget>(args);
    EXPECT_TRUE(t->ready()) << t->child().err();
    return t;
  }
  // Inserts and waits for the outcome, the event loop running.
  Outcome insert(const QString& text, const QString& mode) {
    auto out = std::make_shared<Outcome>();
    QElapsedTimer clock;
    clock.start();
    injector->insert(text, mode, [out, clock](std::optional<QString> why, R result) {
      out->why = std::move(why);
      out->result = result;
      out->done = true;
      out->ms = clock.elapsed();
    });
    EXPECT_TRUE(waitUntil([&] { return out->done; }, 30000)) << "no outcome";
    return *out;
  }
  // Inserts while measuring the longest time the event loop was held up
  // once the insertion has started (its checks before the first key are a
  // few round trips to the X server), less the time the thread waited for
  // a processor: on a loaded machine that wait is the machine's.
  Outcome insertTimingTheLoop(const QString& text, const QString& mode, qint64* longestStall) {
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    qint64 waitedBefore = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 waited = runQueueWaitMs();
      longest = std::max(longest, sinceTick.restart() - (waited - waitedBefore));
      waitedBefore = waited;
    });
    // The first turn of the loop after insert() has returned.
    QTimer::singleShot(0, [&] {
      sinceTick.start();
      waitedBefore = runQueueWaitMs();
      tick.start(5);
    });
    const Outcome o = insert(text, mode);
    *longestStall = longest;
    return o;
  }
  void ownTwoFormats(TestTarget& t) {
    ASSERT_EQ(t.command("own-clipboard", {"text/plain=用户的剪贴板", "application/x-dorv-test=第二种格式"}), "OWNED");
  }

  std::unique_ptr<platform::Desktop> desktop;
  std::unique_ptr<Injector> injector;
};

TEST_F(InsertionOnTheDesktop, APasteLandsAndTheOtherClientsClipboardComesBack) {
  auto target = startTarget();
  ownTwoFormats(*target);
  const Outcome o = insert(QStringLiteral("你好，世界"), QStringLiteral("paste"));
  EXPECT_EQ(o.why, std::nullopt);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_EQ(target->text(), "你好，世界");
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(waitUntil([&] { return target->command("clipboard") == kTwoFormats; }, 5000))
      << target->command("clipboard").toStdString();
  EXPECT_GT(t.elapsed() + o.ms, 1000) << "back about 1.14 s after the start";
}

TEST_F(InsertionOnTheDesktop, ATruncatedPasteIsUnknownAndItsTextStaysOnTheClipboard) {
  auto target = startTarget({"--max-length", "8"});
  ownTwoFormats(*target);
  const QString fourteen = QStringLiteral("一二三四五六七八九十壹贰叁肆");
  const Outcome o = insert(fourteen, QStringLiteral("paste"));
  EXPECT_EQ(o.why, "只看到一部分文本落到输入框（可能被输入框长度限制截断）");
  EXPECT_EQ(o.result, R::unknown);
  EXPECT_EQ(target->text(), fourteen.left(8));
  waitUntil([] { return false; }, 1200);  // past the time of a restore
  EXPECT_EQ(target->command("clipboard"), "CLIPBOARD text/plain=" + fourteen);
}

// A field nothing can be read from: only the fetch of the text tells.
TEST_F(InsertionOnTheDesktop, AnOpaqueTargetIsJudgedByWhetherItFetchedTheText) {
  {
    auto ignoring = startTarget({"--opaque", "--ignore-paste"});
    ownTwoFormats(*ignoring);
    const Outcome o = insert(QStringLiteral("没人取走"), QStringLiteral("paste"));
    EXPECT_EQ(o.result, R::unknown);
    EXPECT_EQ(
        o.why,
        "已发送粘贴，但输入框里没看到这段文字（可能应用不支持、或焦点已变）。文本已保存，可从菜单「复制上次结果」取回");
    EXPECT_EQ(ignoring->text(), "");
    waitUntil([] { return false; }, 1200);
    EXPECT_EQ(ignoring->command("clipboard"), "CLIPBOARD text/plain=没人取走");
  }
  auto accepting = startTarget({"--opaque"});
  ownTwoFormats(*accepting);
  const Outcome o = insert(QStringLiteral("取走了"), QStringLiteral("paste"));
  EXPECT_EQ(o.why, std::nullopt);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_EQ(accepting->text(), "取走了");
  EXPECT_TRUE(waitUntil([&] { return accepting->command("clipboard") == kTwoFormats; }, 5000));
}

TEST_F(InsertionOnTheDesktop, TypedTextArrivesExactly) {
  auto target = startTarget();
  const QString text = QStringLiteral("中文输入测试：ABC abc 123，。");
  Outcome o = insert(text, QStringLiteral("keystroke"));
  EXPECT_EQ(o.why, std::nullopt);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_TRUE(waitUntil([&] { return target->text() == text; }, 10000)) << target->text().toStdString();

  // An emoji arrives whole, or the outcome says it may not have.
  ASSERT_EQ(target->command("set-text", {""}), "OK");
  const QString emoji = QStringLiteral("表情😀与👍🏽好");
  o = insert(emoji, QStringLiteral("keystroke"));
  if (o.result == R::ok) {
    EXPECT_TRUE(waitUntil([&] { return target->text() == emoji; }, 10000)) << target->text().toStdString();
  } else {
    EXPECT_TRUE(o.why) << "a typing that may have lost the emoji says why";
  }
}

// The keys go out from a thread of their own and the keymap changes in one
// request per batch: the event loop keeps turning (the field is not read
// here, the reads being no part of it).
TEST_F(InsertionOnTheDesktop, TypingLeavesTheEventLoopFree) {
  auto opaque = startTarget({"--opaque"});
  ASSERT_TRUE(waitUntil([&] { return opaque->focused(); }, 10000));
  qint64 stall = 0;
  const Outcome o = insertTimingTheLoop(twoHundredCharacters(), QStringLiteral("keystroke"), &stall);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_TRUE(waitUntil([&] { return opaque->text() == twoHundredCharacters(); }, 10000))
      << opaque->text().toStdString();
  // Typed on the event loop, 200 characters at the pace a target can read
  // them would hold it for seconds, a batch's wait half a second; the keymap
  // that Qt reads again after each batch takes a few round trips to a busy
  // X server.
  EXPECT_LT(stall, 400) << "ms the event loop was held up while typing";
}

// Under load a keycode bound again before the target read the key that used
// it typed the wrong character, or nothing. Into a field that can be read
// and into one that cannot (the wait then falls back to time).
TEST_F(InsertionOnTheDesktop, TypedTextArrivesExactlyWithEveryCoreBusy) {
  testing::BusyCores busy;
  ASSERT_TRUE(busy.running()) << "stress-ng (scripts/setup installs it)";
  const QString text = twoHundredCharacters();
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--opaque"}}) {
    const std::string name = args.empty() ? "readable field" : "opaque field";
    auto target = startTarget(args);
    ASSERT_TRUE(waitUntil([&] { return target->focused(); }, 10000)) << name;
    const Outcome o = insert(text, QStringLiteral("keystroke"));
    EXPECT_EQ(o.result, R::ok) << name;
    EXPECT_TRUE(waitUntil([&] { return target->text() == text; }, 20000))
        << name << ": " << target->text().toStdString();
  }
}

// Another client holds the whole keyboard (as a password prompt does): typing
// would go there. The probe for it leaves the focus where it was.
TEST_F(InsertionOnTheDesktop, UnderAnotherClientsKeyboardGrabTypingIsRefused) {
  auto target = startTarget();
  // The window manager gives the new window the focus a moment later.
  ASSERT_TRUE(waitUntil([&] { return target->focused(); }, 10000));
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window before = 0, after = 0;
  int revert = 0;
  XGetInputFocus(other, &before, &revert);
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  const Outcome o = insert(QStringLiteral("密码框"), QStringLiteral("keystroke"));
  XGetInputFocus(other, &after, &revert);
  XUngrabKeyboard(other, CurrentTime);
  XCloseDisplay(other);
  EXPECT_EQ(o.why, "当前应用处于安全输入状态（可能在输密码），无法用打字方式上屏；文本已保存，可手动复制");
  EXPECT_EQ(o.result, R::undelivered);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(waitUntil([&] { return target->focused(); }, 5000));
  EXPECT_EQ(target->text(), "");
}

TEST_F(InsertionOnTheDesktop, AClipboardOwnerThatNeverAnswersDoesNotHoldThePasteUp) {
  auto target = startTarget();
  ASSERT_EQ(target->command("hang-clipboard"), "HUNG");
  const Outcome o = insert(QStringLiteral("照样上屏"), QStringLiteral("paste"));
  EXPECT_EQ(o.result, R::ok);
  // Typed instead: the outcome comes once the keys are sent, and the
  // target reads them when it gets to them.
  EXPECT_TRUE(waitUntil([&] { return target->text() == "照样上屏"; }, 10000)) << target->text().toStdString();
  EXPECT_LT(o.ms, 3000) << "at most a second for the stuck owner, 0.3 s, then the keys; far from a wait for ever";
}

// A clipboard too large to copy in the time a paste may take (50 MB of
// text, owned by a second application): borrowing it would lose it for
// good, so the text is typed and the owner keeps its clipboard.
TEST_F(InsertionOnTheDesktop, AClipboardTooLargeToCopyStaysWithItsOwnerAndTheTextIsTyped) {
  auto owner = startTarget({"--title", "DorvClipboardOwner"});
  // The owner reads its 50 MB back through the X server for the digest:
  // seconds on a loaded machine.
  ASSERT_EQ(owner->command("own-clipboard", {"text/plain=@text:50000000"}, 60s), "OWNED");
  const QString before = owner->command("clipboard", {}, 60s);
  ASSERT_TRUE(before.startsWith(QLatin1String("CLIPBOARD text/plain=@large:50000000:"))) << before.toStdString();
  auto target = startTarget();
  const Outcome o = insert(QStringLiteral("大剪贴板"), QStringLiteral("paste"));
  EXPECT_EQ(o.why, std::nullopt);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_TRUE(waitUntil([&] { return target->text() == "大剪贴板"; }, 10000)) << target->text().toStdString();
  waitUntil([] { return false; }, 1500);  // past the time of a restore
  EXPECT_EQ(owner->command("clipboard", {}, 60s), before);
  EXPECT_FALSE(desktop->clipboard->ownsClipboard());
}

// With a target process, Ctrl+V goes to that process alone: to a window of
// another process as a sent event, to Dorv's own focused widget directly.
TEST_F(InsertionOnTheDesktop, APasteForOneProcessReachesIt) {
  auto target = startTarget();
  injector->targetPid = target->pid();
  Outcome o = insert(QStringLiteral("只给它"), QStringLiteral("paste"));
  EXPECT_EQ(o.result, R::ok) << o.why.value_or("").toStdString();
  EXPECT_EQ(target->text(), "只给它");

  QLineEdit own;
  own.show();
  own.activateWindow();
  own.setFocus();
  ASSERT_TRUE(waitUntil([&] { return own.hasFocus(); }));
  injector->targetPid = QCoreApplication::applicationPid();
  o = insert(QStringLiteral("给自己"), QStringLiteral("paste"));
  EXPECT_EQ(o.result, R::ok) << o.why.value_or("").toStdString();
  EXPECT_EQ(own.text(), "给自己");
  EXPECT_EQ(target->text(), "只给它");
}

// The server repeats a key held past its repeat delay, a synthesised one
// too: a Ctrl+V whose key-up comes late (the main thread held up on a
// loaded machine) still pastes once.
TEST_F(InsertionOnTheDesktop, ACtrlVLetGoLatePastesOnce) {
  auto target = startTarget();
  ASSERT_EQ(target->command("own-clipboard", {"text/plain=一次"}), "OWNED");
  platform::KeySynth& synth = *desktop->keySynth;
  ASSERT_TRUE(synth.postKey(platform::KeyCode::V, true, platform::Modifier::Control));
  std::this_thread::sleep_for(1500ms);  // well past the repeat delay, the event loop blocked
  ASSERT_TRUE(synth.postKey(platform::KeyCode::V, false, platform::Modifier::Control));
  EXPECT_TRUE(waitUntil([&] { return !target->text().isEmpty(); }, 5000));
  waitUntil([] { return false; }, 500);  // a repeat would follow the first paste
  EXPECT_EQ(target->text(), "一次");
}

// The application quits between a Ctrl+V's down and its up: the keys are let
// go with the synthesiser and V repeats again, or the server would keep
// them down after the application is gone (a stuck Ctrl for every key the
// user types next).
TEST_F(InsertionOnTheDesktop, KeysHeldWhenTheSynthesiserGoesAreLetGo) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const unsigned int v = XKeysymToKeycode(d, XK_v), ctrl = XKeysymToKeycode(d, XK_Control_L);
  const auto down = [d](unsigned int kc) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return ((keys[kc / 8] >> (kc % 8)) & 1) != 0;
  };
  ASSERT_TRUE(desktop->keySynth->postKey(platform::KeyCode::V, true, platform::Modifier::Control));
  EXPECT_TRUE(down(v) && down(ctrl));
  desktop->keySynth.reset();
  EXPECT_FALSE(down(v));
  EXPECT_FALSE(down(ctrl));
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  EXPECT_TRUE((state.auto_repeats[v / 8] >> (v % 8)) & 1);
  XCloseDisplay(d);
}

// The Ctrl+Alt+Space hot key lets go at Space: Ctrl and Alt are often still
// down when the paste goes out, and Ctrl+Alt+V pastes nothing. Alt is let go
// around the keys; the user's clipboard comes back as usual.
TEST_F(InsertionOnTheDesktop, APasteLandsWhileAltIsStillHeld) {
  for (const char* held : {"alt", "ctrl+alt"}) {
    auto target = startTarget();
    ownTwoFormats(*target);
    xdotool({"keydown", held});
    const Outcome o = insert(QStringLiteral("按着也能贴"), QStringLiteral("paste"));
    EXPECT_EQ(o.result, R::ok) << held << ": " << o.why.value_or("").toStdString();
    EXPECT_EQ(target->text(), "按着也能贴") << held;
    EXPECT_TRUE(waitUntil([&] { return target->command("clipboard") == kTwoFormats; }, 5000)) << held;
    xdotool({"keyup", held});
    EXPECT_EQ(keysDown(), std::vector<std::string>{}) << held;
  }
}

// The same with Alt held on the user's own keyboard: it is down again after
// the paste, for as long as the user holds it, and nothing stays down after.
TEST_F(InsertionOnTheDesktop, AnAltTheUserHoldsIsDownAgainAfterThePaste) {
  testing::UserKeyboard user;
  ASSERT_TRUE(user.ready());
  auto target = startTarget();
  user.key(XK_Alt_L, true);
  Outcome o = insert(QStringLiteral("用户按着"), QStringLiteral("paste"));
  EXPECT_EQ(o.result, R::ok) << o.why.value_or("").toStdString();
  EXPECT_EQ(target->text(), "用户按着");
  EXPECT_EQ(keysDown(), std::vector<std::string>{"Alt_L"});
  user.key(XK_Alt_L, false);
  EXPECT_EQ(keysDown(), std::vector<std::string>{});
  ASSERT_EQ(target->command("set-text", {""}), "OK");
  o = insert(QStringLiteral("再贴一次"), QStringLiteral("paste"));
  EXPECT_EQ(o.result, R::ok);
  EXPECT_EQ(target->text(), "再贴一次");
  EXPECT_EQ(keysDown(), std::vector<std::string>{});
}

// A process killed between a Ctrl+V's down and up leaves Ctrl and V down in
// the server: the next synthesiser lets go of keys only the XTEST device
// holds when it starts, and leaves the user's own keys alone.
TEST_F(InsertionOnTheDesktop, KeysLeftDownByAnotherProcessAreLetGoAtStart) {
  testing::UserKeyboard user;
  ASSERT_TRUE(user.ready());
  xdotool({"keydown", "ctrl+v"});
  user.key(XK_Shift_L, true);
  ASSERT_EQ(keysDown(), (std::vector<std::string>{"Control_L", "Shift_L", "v"}));
  injector.reset();
  desktop.reset();
  desktop = platform::makeSystemDesktop();
  injector = std::make_unique<Injector>(*desktop);
  EXPECT_EQ(keysDown(), std::vector<std::string>{"Shift_L"});
  user.key(XK_Shift_L, false);
  EXPECT_EQ(keysDown(), std::vector<std::string>{});
}

// The correction the user makes in the field is learned at the next look.
TEST_F(InsertionOnTheDesktop, TheEditObserverLearnsTheTargetsCorrection) {
  auto target = startTarget();
  const QString text = QStringLiteral("我们用深度学习来写代码");
  ASSERT_EQ(insert(text, QStringLiteral("paste")).result, R::ok);
  platform::FakeScheduler clock;
  EditObserver observer(clock);
  std::vector<Suggestion> learned;
  observer.onSuggestion = [&](const Suggestion& s) { learned.push_back(s); };
  observer.start(text, FocusedField(*desktop->accessibility).element());
  ASSERT_TRUE(observer.watching());
  clock.advance(1);
  EXPECT_TRUE(learned.empty());
  ASSERT_EQ(target->command("replace", {"深度", "机器"}), "OK");
  EXPECT_TRUE(learned.empty());
  clock.advance(1);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].from, "深度");
  EXPECT_EQ(learned[0].to, "机器");
  EXPECT_FALSE(observer.watching());
}

}  // namespace
}  // namespace dorv
