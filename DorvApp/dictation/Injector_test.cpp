// Text insertion on the fake desktop and a virtual clock: the refusals that
// come before anything is touched, the paste with its read-back and the
// restore of the user's clipboard, overlapping insertions, and typing.
#include "dictation/Injector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::ClipboardReader;
using platform::ClipboardSnapshot;
using platform::FakeAccessibleElement;
using platform::FakeDesktop;
using platform::FakeKeySynth;
using platform::KeyCode;
using platform::Modifier;
using R = Injector::Result;

const QString kPartial = QStringLiteral("只看到一部分文本落到输入框（可能被输入框长度限制截断）");
const QString kNotFound = QStringLiteral(
    "已发送粘贴，但输入框里没看到这段文字（可能应用不支持、或焦点已变）。文本已保存，可从菜单「复制上次结果」取回");

struct Outcome {
  std::optional<QString> why;
  R result = R::ok;
  int calls = 0;
  double at = -1;  // virtual time of the first call
};

ClipboardSnapshot userClipboard() {
  return {{{QStringLiteral("text/plain"), QByteArray("用户的剪贴板")},
           {QStringLiteral("text/html"), QByteArray("<b>用户</b>")}}};
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    setLogSinkForTests([this](std::string_view line) { log.emplace_back(line); });
    field->valueText = QString();
    d.accessibility->focused = field;
    d.clipboard->content = userClipboard();
    // The focused field: Ctrl+V reads the clipboard as a target does and
    // keeps what fits.
    d.keySynth->pasteSource = [this]() -> std::optional<QString> {
      if (ignoresPaste) return std::nullopt;
      std::optional<QString> t = d.clipboard->fetchByTarget();
      if (t && field->valueText) {
        *field->valueText += *t;
        if (maxLength >= 0) *field->valueText = field->valueText->left(maxLength);
      }
      return t;
    };
  }
  void TearDown() override { setLogSinkForTests(nullptr); }

  // Starts an insertion; its outcome fills in as the clock moves.
  std::shared_ptr<Outcome> start(const QString& text, const QString& mode) {
    auto out = std::make_shared<Outcome>();
    injector.insert(text, mode, [this, out](std::optional<QString> why, R result) {
      if (out->calls++ == 0) out->at = d.scheduler->now();
      out->why = std::move(why);
      out->result = result;
    });
    return out;
  }
  Outcome run(const QString& text, const QString& mode = QStringLiteral("paste")) {
    auto out = start(text, mode);
    d.scheduler->advance(2);
    return *out;
  }
  QString clipboardText() { return d.clipboard->text().value_or(QStringLiteral("<none>")); }

  FakeDesktop d;
  Injector injector{d.desktop};
  std::shared_ptr<FakeAccessibleElement> field = std::make_shared<FakeAccessibleElement>();
  int maxLength = -1;
  bool ignoresPaste = false;
  std::vector<std::string> log;
};

TEST_F(InjectorTest, RefusalsComeAtOnceAndTouchNothing) {
  struct Case {
    const char* name;
    std::optional<const char*> forced;  // DORV_FORCE_UNDELIVERED
    bool dryRun;
    QString text, mode;
    QString why;
    R result;
  };
  const QString text = QStringLiteral("你好");
  const Case cases[] = {
      {"forced paste", "x1", false, text, "paste", "强制未送达：x1", R::undelivered},
      {"forced keystroke", "x1", false, text, "keystroke", "强制未送达：x1", R::undelivered},
      {"forced dry run", "", true, text, "paste", "强制未送达：", R::undelivered},
      {"forced dry keystroke", "", true, text, "keystroke", "强制未送达：", R::undelivered},
      {"empty paste", {}, false, "", "paste", "没有可上屏的文本", R::undelivered},
      {"empty keystroke", {}, false, "", "keystroke", "没有可上屏的文本", R::undelivered},
      {"empty dry run", {}, true, "", "paste", "没有可上屏的文本", R::undelivered},
      {"capital mode", {}, false, text, "Paste", "不认识的上屏方式「Paste」", R::undelivered},
      {"capital mode dry", {}, true, text, "Paste", "不认识的上屏方式「Paste」", R::undelivered},
  };
  for (const Case& c : cases) {
    if (c.forced) qputenv("DORV_FORCE_UNDELIVERED", *c.forced);
    injector.dryRun = c.dryRun;
    log.clear();
    auto out = start(c.text, c.mode);
    qunsetenv("DORV_FORCE_UNDELIVERED");
    EXPECT_EQ(out->calls, 1) << c.name << ": before insert returns";
    EXPECT_EQ(out->why, c.why) << c.name;
    EXPECT_EQ(out->result, c.result) << c.name;
    const std::vector<std::string> expectedLog =
        c.forced ? std::vector<std::string>{"[dorv][inject] 强制未送达（测试）：" + std::string(*c.forced) + "\n"}
                 : std::vector<std::string>{};
    EXPECT_EQ(log, expectedLog) << c.name;
    d.scheduler->advance(2);
    EXPECT_EQ(out->calls, 1) << c.name;
  }
  EXPECT_TRUE(d.keySynth->posted.empty());
  EXPECT_TRUE(d.keySynth->typed.empty());
  EXPECT_EQ(d.clipboard->changeCount(), 0);

  // A dry run that passes the checks reports success and touches nothing.
  injector.dryRun = true;
  for (const char* mode : {"paste", "keystroke"}) {
    auto out = start(text, mode);
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->why, std::nullopt);
    EXPECT_EQ(out->result, R::ok);
  }
  EXPECT_TRUE(d.keySynth->posted.empty());
  EXPECT_EQ(d.clipboard->changeCount(), 0);
}

TEST_F(InjectorTest, APasteIsCtrlVReadBackAfterItAndTheClipboardComesBackAt114) {
  injector.targetPid = 4242;
  auto out = start(QStringLiteral("你好，世界"), QStringLiteral("paste"));
  EXPECT_EQ(clipboardText(), "你好，世界");
  EXPECT_EQ(d.keySynth->posted, (std::vector<FakeKeySynth::Posted>{{KeyCode::V, true, Modifier::Control, 4242}}));
  d.scheduler->advance(0.04);
  EXPECT_EQ(d.keySynth->posted.size(), 2u);
  EXPECT_EQ(d.keySynth->posted[1], (FakeKeySynth::Posted{KeyCode::V, false, Modifier::Control, 4242}));
  d.scheduler->advance(0.34);
  EXPECT_EQ(out->calls, 0) << "the field is read 0.35 s after the key-up";
  d.scheduler->advance(0.01);
  EXPECT_EQ(out->calls, 1);
  EXPECT_DOUBLE_EQ(out->at, 0.39);
  EXPECT_EQ(out->why, std::nullopt);
  EXPECT_EQ(out->result, R::ok);
  EXPECT_EQ(field->valueText, "你好，世界");

  d.scheduler->advance(0.74);
  EXPECT_EQ(clipboardText(), "你好，世界");
  d.scheduler->advance(0.01);
  EXPECT_EQ(d.clipboard->content, userClipboard()) << "every format is back";
  d.scheduler->advance(5);
  EXPECT_EQ(out->calls, 1);
  EXPECT_EQ(d.clipboard->restored.size(), 1u);
}

// A field that cannot be read counts as delivered only when an application
// fetched the text after Ctrl+V: earlier reads, and reads by another
// application, say nothing about the target.
TEST_F(InjectorTest, VerifyJudgesTheFieldAndAnUnreadableOneByTheFetch) {
  const QString fourteen = QStringLiteral("一二三四五六七八九十壹贰叁肆");
  const QString decomposed = QStringLiteral("cafe\u0301 ok");
  const QString accents = QString(QStringLiteral("e\u0301")).repeated(14);  // 14 characters, 28 units
  struct Case {
    const char* name;
    std::optional<QString> value;  // none: the field cannot be read
    QString text;
    bool fetched;
    Injector::Verdict expected;
  };
  const Case cases[] = {
      {"whole", "前文你好，世界后文", "你好，世界", false, {}},
      {"composed equals decomposed", QStringLiteral("caf\u00e9 ok"), decomposed, false, {}},
      {"eight of fourteen", fourteen.left(8), fourteen, false, {kPartial, R::unknown}},
      {"five not found", "别的", "五个字符呀", true, {kNotFound, R::unknown}},
      {"prefix counts characters, not units", accents.left(10), accents, true, {kNotFound, R::unknown}},
      {"eight characters of accents", accents.left(16), accents, true, {kPartial, R::unknown}},
      {"unreadable, fetched", std::nullopt, "你好", true, {}},
      {"unreadable, not fetched", std::nullopt, "你好", false, {kNotFound, R::unknown}},
  };
  for (const Case& c : cases) {
    FakeAccessibleElement e;
    e.valueText = c.value;
    EXPECT_EQ(injector.verify(c.text, &e, c.fetched), c.expected) << c.name;
  }
  EXPECT_EQ(injector.verify(QStringLiteral("你好"), nullptr, true), Injector::Verdict{}) << "no element";
  EXPECT_EQ(injector.verify(QStringLiteral("你好"), nullptr, false), (Injector::Verdict{kNotFound, R::unknown}));
}

TEST_F(InjectorTest, AnUnconfirmedPasteLeavesItsTextOnTheClipboard) {
  const QString fourteen = QStringLiteral("一二三四五六七八九十壹贰叁肆");
  maxLength = 8;
  Outcome o = run(fourteen);
  EXPECT_EQ(o.why, kPartial);
  EXPECT_EQ(o.result, R::unknown);
  EXPECT_EQ(clipboardText(), fourteen);
  EXPECT_TRUE(d.clipboard->restored.empty());
  EXPECT_EQ(log, std::vector<std::string>{"[dorv][inject] 校验未确认上屏，保留剪贴板里的结果以便手动粘贴\n"});

  // No readable field and a target that ignores Ctrl+V.
  maxLength = -1;
  d.accessibility->focused = nullptr;
  ignoresPaste = true;
  o = run(QStringLiteral("没人取走"));
  EXPECT_EQ(o.why, kNotFound);
  EXPECT_EQ(o.result, R::unknown);
  EXPECT_EQ(clipboardText(), "没人取走");

  // The same target taking the text is delivered, and the clipboard returns.
  ignoresPaste = false;
  d.clipboard->content = userClipboard();
  o = run(QStringLiteral("取走了"));
  EXPECT_EQ(o.why, std::nullopt);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_EQ(d.clipboard->content, userClipboard());

  // A clipboard manager's read is no delivery.
  d.keySynth->pasteSource = [this] { return d.clipboard->fetchByTarget(ClipboardReader::otherApp); };
  o = run(QStringLiteral("管理器读的"));
  EXPECT_EQ(o.result, R::unknown);
  EXPECT_EQ(clipboardText(), "管理器读的");
}

TEST_F(InjectorTest, TheRestoreLeavesALaterWriteAlone) {
  // Another application writes between the paste and the restore.
  auto out = start(QStringLiteral("你好"), QStringLiteral("paste"));
  d.scheduler->advance(1.0);
  d.clipboard->writeByOther(QStringLiteral("别人写的"));
  d.scheduler->advance(1.0);
  EXPECT_EQ(out->result, R::ok);
  EXPECT_EQ(clipboardText(), "别人写的");
  EXPECT_TRUE(d.clipboard->restored.empty());

  // An empty clipboard is empty again afterwards.
  d.clipboard->content = {};
  EXPECT_EQ(run(QStringLiteral("你好")).result, R::ok);
  EXPECT_EQ(d.clipboard->restored, std::vector<ClipboardSnapshot>{ClipboardSnapshot{}});
  EXPECT_TRUE(d.clipboard->content.empty());
}

// The user's clipboard cannot be copied whole (a format gave no data, or
// its owner ran out of time): a paste would lose it, so the text is typed
// and the clipboard never touched.
TEST_F(InjectorTest, AClipboardThatCannotBeCopiedWholeIsLeftAloneAndTheTextTyped) {
  d.clipboard->incompleteSnapshots = true;
  auto typing = start(QStringLiteral("你好，世界。"), QStringLiteral("paste"));
  d.scheduler->advance(0.29);
  EXPECT_TRUE(d.keySynth->typed.empty()) << "the clipboard's owner may still be sending";
  d.scheduler->advance(2);
  const Outcome o = *typing;
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.why, std::nullopt);
  EXPECT_EQ(o.result, R::ok);
  EXPECT_EQ(d.keySynth->typed, std::vector<QString>{"你好，世界。"});
  EXPECT_TRUE(d.keySynth->posted.empty()) << "no Ctrl+V";
  EXPECT_EQ(d.clipboard->changeCount(), 0);
  EXPECT_EQ(d.clipboard->content, userClipboard());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "[dorv][inject] 剪贴板里的内容没能完整读出（太大或它的程序没应答）：改为打字上屏，剪贴板不动\n");

  // Where typing is refused, it says so, and the clipboard is still not taken.
  d.keySynth->keyboardGrabbed = true;
  const Outcome refused = run(QStringLiteral("密码框"));
  EXPECT_EQ(refused.why, "当前应用处于安全输入状态（可能在输密码），无法用打字方式上屏；文本已保存，可手动复制");
  EXPECT_EQ(refused.result, R::undelivered);
  EXPECT_EQ(d.clipboard->changeCount(), 0);
}

// The application ends while a paste waits to give the clipboard back: it
// is given back at once, before the clipboard's content goes with Dorv.
TEST_F(InjectorTest, APendingRestoreCanBeFinishedAtOnce) {
  auto out = start(QStringLiteral("你好"), QStringLiteral("paste"));
  d.scheduler->advance(0.5);
  ASSERT_EQ(out->result, R::ok);
  ASSERT_EQ(clipboardText(), "你好");
  injector.finishPendingRestore();
  EXPECT_EQ(d.clipboard->content, userClipboard());
  EXPECT_EQ(d.clipboard->restored.size(), 1u);
  d.scheduler->advance(2);
  EXPECT_EQ(d.clipboard->restored.size(), 1u) << "once";
  injector.finishPendingRestore();
  EXPECT_EQ(d.clipboard->restored.size(), 1u);

  // Between Ctrl+V and the read-back: the clipboard goes back too, and the
  // verdict still comes.
  d.clipboard->restored.clear();
  out = start(QStringLiteral("再来"), QStringLiteral("paste"));
  d.scheduler->advance(0.1);
  ASSERT_EQ(field->valueText, "你好再来");
  ASSERT_EQ(out->calls, 0);
  injector.finishPendingRestore();
  EXPECT_EQ(d.clipboard->content, userClipboard());
  d.scheduler->advance(2);
  EXPECT_EQ(out->calls, 1);
  EXPECT_EQ(out->result, R::ok);
  EXPECT_EQ(d.clipboard->restored.size(), 1u);
  EXPECT_TRUE(log.empty());
}

// Two pastes inside one clipboard window: the second takes over the first
// one's copy of the user's clipboard, so that is what comes back.
TEST_F(InjectorTest, OverlappingPastesGiveBackTheUsersClipboard) {
  for (const double gap : {0.5, 0.2}) {
    d.clipboard->content = userClipboard();
    d.clipboard->restored.clear();
    field->valueText = QString();
    auto first = start(QStringLiteral("第一段"), QStringLiteral("paste"));
    d.scheduler->advance(gap);
    auto second = start(QStringLiteral("第二段"), QStringLiteral("paste"));
    if (gap < 0.39) {
      EXPECT_EQ(clipboardText(), "第一段") << "one insertion at a time";
    }
    d.scheduler->advance(3);
    EXPECT_EQ(first->result, R::ok) << gap;
    EXPECT_EQ(second->result, R::ok) << gap;
    EXPECT_LE(first->at, second->at);
    EXPECT_EQ(field->valueText, "第一段第二段") << gap;
    EXPECT_EQ(d.clipboard->content, userClipboard()) << gap;
    EXPECT_EQ(d.clipboard->restored.size(), 1u) << gap << ": the first restore is dropped";
  }
}

TEST_F(InjectorTest, APasteTheDesktopRefusesSaysWhere) {
  d.clipboard->refuseWrites = true;
  Outcome o = run(QStringLiteral("你好"));
  EXPECT_EQ(o.why, "写入剪贴板失败，文本已保存，可手动复制");
  EXPECT_EQ(o.result, R::unknown);
  EXPECT_TRUE(d.keySynth->posted.empty());

  d.clipboard->refuseWrites = false;
  d.keySynth->dropKeys = true;
  o = run(QStringLiteral("你好"));
  EXPECT_EQ(o.why, "Ctrl+V 未能投递（可能处于安全输入状态），文本已保存，可手动复制");
  EXPECT_EQ(o.result, R::unknown);
  EXPECT_EQ(clipboardText(), "你好");
  EXPECT_TRUE(d.clipboard->restored.empty());

  d.keySynth->posting = false;
  d.clipboard->content = userClipboard();
  o = run(QStringLiteral("你好"));
  EXPECT_EQ(o.why, "缺少「输入监控/辅助功能」权限，无法发送 Ctrl+V");
  EXPECT_EQ(o.result, R::undelivered);
  EXPECT_EQ(d.clipboard->content, userClipboard()) << "untouched";
}

TEST_F(InjectorTest, TypingReportsHowFarTheKeysGot) {
  injector.targetPid = 4242;  // keystroke mode ignores it
  struct Case {
    const char* name;
    bool posting, secure;
    std::optional<qsizetype> limit;
    std::optional<QString> why;
    R result;
    QString field;
  };
  const QString text = QStringLiteral("中文输入测试：ABC abc 123，。");
  const Case cases[] = {
      {"typed", true, false, {}, std::nullopt, R::ok, text},
      {"partly", true, false, 4, "无法创建键盘事件", R::unknown, text.left(4)},
      {"nothing", true, false, 0, "无法创建事件源", R::unknown, ""},
      {"keyboard taken",
       true,
       true,
       {},
       "当前应用处于安全输入状态（可能在输密码），无法用打字方式上屏；文本已保存，可手动复制",
       R::undelivered,
       ""},
      {"no posting", false, false, {}, "缺少「输入监控/辅助功能」权限，无法打字", R::undelivered, ""},
  };
  for (const Case& c : cases) {
    d.keySynth->posting = c.posting;
    d.keySynth->keyboardGrabbed = c.secure;
    d.keySynth->typeLimit = c.limit;
    d.keySynth->field.clear();
    const Outcome o = run(text, QStringLiteral("keystroke"));
    EXPECT_EQ(o.calls, 1) << c.name;
    EXPECT_EQ(o.why, c.why) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(d.keySynth->field, c.field) << c.name;
  }
  EXPECT_TRUE(d.keySynth->posted.empty());
  EXPECT_EQ(d.clipboard->changeCount(), 0) << "typing leaves the clipboard alone";

  // Another client holding the keyboard for a moment is no password prompt.
  d.keySynth->posting = true;
  d.keySynth->typeLimit.reset();
  d.keySynth->keyboardGrabbed = true;
  d.keySynth->field.clear();
  auto out = start(text, QStringLiteral("keystroke"));
  d.scheduler->advance(0.1);
  EXPECT_EQ(out->calls, 0);
  d.keySynth->keyboardGrabbed = false;
  d.scheduler->advance(0.05);
  EXPECT_EQ(out->calls, 1);
  EXPECT_EQ(out->result, R::ok);
  EXPECT_EQ(d.keySynth->field, text);
}

TEST_F(InjectorTest, TypingWaitsForAPasteInFlight) {
  auto paste = start(QStringLiteral("先贴"), QStringLiteral("paste"));
  auto typed = start(QStringLiteral("后打"), QStringLiteral("keystroke"));
  EXPECT_TRUE(d.keySynth->typed.empty());
  d.scheduler->advance(0.38);
  EXPECT_TRUE(d.keySynth->typed.empty());
  d.scheduler->advance(0.01);
  EXPECT_EQ(paste->calls, 1);
  EXPECT_EQ(d.keySynth->typed, std::vector<QString>{"后打"});
  EXPECT_EQ(typed->result, R::ok);
}

// The release of a Ctrl+Alt+Space hot key often comes with Ctrl+Alt still
// down: Ctrl+V pressed on top would be Ctrl+Alt+V. The keys wait a bounded
// time for the other modifiers to come up; typing waits for all of them.
TEST_F(InjectorTest, KeysWaitForTheUsersOtherModifiersToComeUp) {
  d.keySynth->held = Modifier::Control | Modifier::Alt;
  auto out = start(QStringLiteral("松开"), QStringLiteral("paste"));
  d.scheduler->advance(0.1);
  EXPECT_TRUE(d.keySynth->posted.empty()) << "Alt is still down";
  d.keySynth->held = Modifier::Control;
  d.scheduler->advance(0.02);
  ASSERT_EQ(d.keySynth->posted.size(), 1u) << "Ctrl alone is no obstacle";
  EXPECT_EQ(d.keySynth->posted[0], (FakeKeySynth::Posted{KeyCode::V, true, Modifier::Control, 0}));
  d.scheduler->advance(2);
  EXPECT_EQ(out->result, R::ok);
  EXPECT_EQ(field->valueText, "松开");

  // Held for good: the keys go after the bound all the same.
  d.keySynth->posted.clear();
  d.keySynth->held = Modifier::Alt;
  start(QStringLiteral("一直按着"), QStringLiteral("paste"));
  d.scheduler->advance(Injector::kModifierWait - 0.03);
  EXPECT_TRUE(d.keySynth->posted.empty());
  d.scheduler->advance(0.04);
  EXPECT_EQ(d.keySynth->posted.size(), 1u);
  d.scheduler->advance(3);

  d.keySynth->held = Modifier::Control;
  auto typed = start(QStringLiteral("打字"), QStringLiteral("keystroke"));
  d.scheduler->advance(0.1);
  EXPECT_TRUE(d.keySynth->typed.empty()) << "typed keys wait for Ctrl too";
  d.keySynth->held = 0;
  d.scheduler->advance(0.02);
  EXPECT_EQ(d.keySynth->typed, std::vector<QString>{"打字"});
  EXPECT_EQ(typed->result, R::ok);
  // The typing reads the focused field to see the target take its keys.
  ASSERT_TRUE(d.keySynth->reader);
  field->valueText = QStringLiteral("读得到");
  EXPECT_EQ(d.keySynth->reader(), "读得到");
}

}  // namespace
}  // namespace dorv
