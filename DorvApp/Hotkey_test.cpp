/*
 * Checks hot-key specs in both directions with tables of inputs and expected results, then drives
 * a live Hotkey object against a fake desktop. The pure half goes from text to ParsedHotkey, from
 * key codes and event flags back to text, and round again, so a spec that gets recorded must parse
 * to the same key. The live half registers a spec, feeds presses and releases into the fakes, and
 * reads the order of callbacks from a string of D and U. Those tests share one environment
 * variable, which forces the key tap to fail and is cleared around each of them.
 */
#include "Hotkey.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ParsedHotkey and outside the unnamed one below. Without it a failed comparison would print raw
// bytes. The base is set back to decimal after the mask because the stream goes on to print the
// rest of the message.
void PrintTo(const ParsedHotkey& p, std::ostream* os) {
  if (const auto* c = p.asCombination()) {
    *os << "combination(" << c->keyCode << ", 0x" << std::hex << c->modifiers << std::dec << ")";
  } else if (const auto* s = p.asSingleKey()) {
    *os << "singleKey(" << s->keyCode << ", " << (s->isModifier ? "modifier" : "key") << ")";
  } else {
    *os << "invalid";
  }
}

namespace {

using P = ParsedHotkey;
constexpr uint32_t kCtrl = Hotkey::kControlKey;
constexpr uint32_t kAlt = Hotkey::kOptionKey;
constexpr uint32_t kShift = Hotkey::kShiftKey;
constexpr uint32_t kCmd = Hotkey::kCmdKey;

const QString kWarning = QStringLiteral(
    "这个单键会和打字抢：按住它录音的同时，字符也会输入到当前应用。更稳的是右 Option、Fn 或 F13 这类不产生字符的键。");

struct ParseCase {
  QString spec;
  ParsedHotkey expected;
};

// Uses EXPECT, so one wrong row doesn't hide the rows after it. The spec is printed in quotes
// because some rows differ in nothing but leading or trailing white space.
void expectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Hotkey::parse(c.spec), c.expected) << "spec: \"" << c.spec.toStdString() << '"';
  }
}

// Names are looked up before numbers: "0" is the digit key, code 29, while "007" has no name and
// is read as code 7. In the same way "-" is a key and "-0" a number. Case and surrounding blanks
// or tabs don't matter.
TEST(HotkeyParse, SingleKeys) {
  expectParses({
      {"ALT_R", P::singleKey(61, true)},
      {"alt_r", P::singleKey(61, true)},
      {"  Alt_R\t", P::singleKey(61, true)},
      {"FN", P::singleKey(63, true)},
      {"F13", P::singleKey(105, false)},
      {"f20", P::singleKey(90, false)},
      {"a", P::singleKey(0, false)},
      {"space", P::singleKey(49, false)},
      {"Enter", P::singleKey(36, false)},
      {"escape", P::singleKey(53, false)},
      {"`", P::singleKey(50, false)},
      {"\\", P::singleKey(42, false)},
      {"'", P::singleKey(39, false)},
      {"0", P::singleKey(29, false)},  // the digit key, not key code 0
      // Unicode space separators are trimmed; upper-casing is Unicode's
      // (dotless i becomes I).
      {QStringLiteral("\u00a0F13\u3000"), P::singleKey(105, false)},
      {QStringLiteral("ı"), P::singleKey(34, false)},
      // Numbers below 201 are raw key codes, modifiers when they are one.
      {"61", P::singleKey(61, true)},
      {"63", P::singleKey(63, true)},
      {"57", P::singleKey(57, false)},
      {"200", P::singleKey(200, false)},
      {"10", P::singleKey(10, false)},
      {"007", P::singleKey(7, false)},
      {"-0", P::singleKey(0, false)},
      {"-", P::singleKey(27, false)},  // the minus key, not a number
  });
}

// The numbers sit at the edges: 201 is the first one past the single-key limit, and 4294967296 is
// 2^32, which would wrap to 0 and pass for the A key if the parser cut it to 32 bits. A trailing
// newline is not trimmed, unlike the tab in the test above. A lone modifier key such as ALT_R
// can't be part of a combination, nor can a modifier word stand alone.
TEST(HotkeyParse, InvalidSpecs) {
  for (const QString spec : {
           "",         "   ",          "+",           "++",         " + ",      "CTRL",   "control",
           "HYPER",    "nonsense",     "CTRL+ALT_R",  "HYPER+A",    "CTRL+ALT", "A+CTRL", "ALT_R+A",
           "CTRL+A+B", "201",          "99999999999", "4294967296", "-1",       "--0",    "1.5",
           "ALT_R\n",  "CTRL+SPACE\n", "F21",         "PLUS",
       }) {
    EXPECT_EQ(Hotkey::parse(spec), P::invalid()) << "spec: \"" << spec.toStdString() << '"';
  }
  EXPECT_EQ(Hotkey::parse(QStringLiteral("１")), P::invalid());  // a full-width digit is no number
}

// Empty parts between plus signs are dropped, and the masks are OR-ed, so neither the order of the
// modifier words nor a repeated one changes the result. The largest number here, 4294967295, still
// fits the 32-bit key code.
TEST(HotkeyParse, Combinations) {
  expectParses({
      {"CTRL+ALT+SPACE", P::combination(49, kCtrl | kAlt)},
      {"ctrl + alt + space", P::combination(49, kCtrl | kAlt)},
      {"CTRL++ALT+SPACE", P::combination(49, kCtrl | kAlt)},
      {"+CTRL+ALT+SPACE+", P::combination(49, kCtrl | kAlt)},
      {"option+cmd+3", P::combination(20, kAlt | kCmd)},
      {"SHIFT+SHIFT+A", P::combination(0, kShift)},
      {"ALT+CTRL+SPACE", P::combination(49, kCtrl | kAlt)},
      {"control+option+shift+command+f20", P::combination(90, kCtrl | kAlt | kShift | kCmd)},
      {"CTRL+ALT+1", P::combination(18, kCtrl | kAlt)},
      {"CTRL+-", P::combination(27, kCtrl)},
      {"cmd+/", P::combination(44, kCmd)},
      {"CTRL+F13", P::combination(105, kCtrl)},
      // A bare number is a key code, without the single-key limit.
      {"CTRL+300", P::combination(300, kCtrl)},
      {"CTRL+4294967295", P::combination(4294967295u, kCtrl)},
  });
  // Each modifier word on its own.
  for (const Hotkey::ModifierWord& w : Hotkey::modifierWords()) {
    const QString word = QString::fromUtf8(w.word);
    // Key A has code 0, so these rows also show that a zero key code counts as a key and not as a
    // missing one.
    EXPECT_EQ(Hotkey::parse(word + "+A"), P::combination(0, w.mask)) << w.word;
    EXPECT_EQ(Hotkey::parse(word.toLower() + " + a"), P::combination(0, w.mask)) << w.word;
  }
}

// Single keys and lone numbers are valid for parse but give nothing here, since this grammar needs
// a modifier word.
TEST(HotkeyParse, ComboGrammarAlone) {
  EXPECT_EQ(Hotkey::parseCombo("CTRL+ALT+SPACE"), (Hotkey::Combo{49, kCtrl | kAlt}));
  EXPECT_EQ(Hotkey::parseCombo("CTRL+5000"), (Hotkey::Combo{5000, kCtrl}));
  for (const char* spec : {"F13", "ALT_R", "", "61", "CTRL", "CTRL+ALT_R"}) {
    EXPECT_EQ(Hotkey::parseCombo(spec), std::nullopt) << spec;
  }
}

// The sizes use ASSERT because the loops below prove little if a table is short or empty. The
// tables must not overlap in key codes: a code that was both a modifier and a named key would make
// the parse and the way back ambiguous.
TEST(HotkeyTables, ShapeAndEveryNameParses) {
  ASSERT_EQ(Hotkey::modifierWords().size(), 7u);
  ASSERT_EQ(Hotkey::singleModifierKeys().size(), 29u);
  ASSERT_EQ(Hotkey::modifierKeyCodes().size(), 9u);
  ASSERT_EQ(Hotkey::namedKeys().size(), 47);
  ASSERT_EQ(Hotkey::letterKeys().size(), 36);

  // The two iterators come from separate calls, so both spans must view the same storage. The set
  // then drops duplicates, and a size of nine proves the codes distinct.
  const std::set<uint16_t> modifiers(Hotkey::modifierKeyCodes().begin(), Hotkey::modifierKeyCodes().end());
  EXPECT_EQ(modifiers.size(), 9u);
  for (const Hotkey::KeyName& k : Hotkey::singleModifierKeys()) {
    EXPECT_TRUE(modifiers.count(k.keyCode)) << k.name;
    // Lower-casing the table name first checks that the lookup ignores case for each lone modifier
    // name, synonyms included.
    EXPECT_EQ(Hotkey::parse(QString::fromUtf8(k.name).toLower()), P::singleKey(k.keyCode, true)) << k.name;
  }
  std::set<uint16_t> named;
  for (auto it = Hotkey::namedKeys().cbegin(); it != Hotkey::namedKeys().cend(); ++it) {
    named.insert(*it);
    EXPECT_FALSE(modifiers.count(*it)) << it.key().toStdString();
    EXPECT_EQ(Hotkey::parse(it.key()), P::singleKey(*it, false)) << it.key().toStdString();
  }
  EXPECT_EQ(named.size(), 45u);  // RETURN/ENTER and ESC/ESCAPE share a code
  for (auto it = Hotkey::letterKeys().cbegin(); it != Hotkey::letterKeys().cend(); ++it) {
    EXPECT_FALSE(named.count(*it)) << it.key().toStdString();
    EXPECT_FALSE(modifiers.count(*it)) << it.key().toStdString();
    EXPECT_EQ(Hotkey::parse(it.key()), P::singleKey(*it, false)) << it.key().toStdString();
  }
}

// Where two names share a code, one is fixed as the way back: 36 gives RETURN and not ENTER, 53
// gives ESC and not ESCAPE. Modifier codes such as 61 give nothing here, although they have specs
// of their own.
TEST(HotkeyReverse, KeyNames) {
  EXPECT_EQ(Hotkey::keyName(49), "SPACE");
  EXPECT_EQ(Hotkey::keyName(36), "RETURN");
  EXPECT_EQ(Hotkey::keyName(53), "ESC");
  EXPECT_EQ(Hotkey::keyName(42), "\\");
  EXPECT_EQ(Hotkey::keyName(22), "6");
  EXPECT_EQ(Hotkey::keyName(64), "F17");
  for (uint16_t code : {10, 57, 61, 63, 200}) EXPECT_EQ(Hotkey::keyName(code), std::nullopt) << code;
}

// A code outside the nine modifiers falls back to its decimal number, as 57 and 300 show. There is
// no range check, so the text for 300 is not a spec that parse accepts.
TEST(HotkeyReverse, ModifierKeySpecsAndLabels) {
  struct Case {
    uint16_t code;
    const char* spec;
    QString label;
  } cases[] = {
      {54, "CMD_R", "右 Command"}, {55, "CMD_L", "左 Command"},  {56, "SHIFT_L", "左 Shift"},
      {58, "ALT_L", "左 Option"},  {59, "CTRL_L", "左 Control"}, {60, "SHIFT_R", "右 Shift"},
      {61, "ALT_R", "右 Option"},  {62, "CTRL_R", "右 Control"}, {63, "FN", "Fn"},
      {57, "57", "键码 57"},       {300, "300", "键码 300"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hotkey::modifierKeySpec(c.code), c.spec) << c.code;
    EXPECT_EQ(Hotkey::modifierKeyDisplayName(c.code), c.label) << c.code;
  }
}

// The modifier words come out in the fixed order CTRL, ALT, SHIFT, CMD whatever the order of the
// flags, so one combination has one spelling. Key code 61 with the Option flag gives nothing: a
// modifier key can't be the key of a combination.
TEST(HotkeyReverse, ComboSpecFromRecordedEvent) {
  constexpr uint64_t ctrl = Hotkey::kControlFlag, alt = Hotkey::kOptionFlag, shift = Hotkey::kShiftFlag,
                     cmd = Hotkey::kCommandFlag;
  // Flags an event can carry besides the four modifiers. They must add no word, and must not count
  // as the modifier that a combination needs, which the second row for code 105 checks.
  constexpr uint64_t capsLock = 0x10000, fn = 0x800000, numPad = 0x200000;
  struct Case {
    uint16_t code;
    uint64_t flags;
    std::optional<QString> spec;
  } cases[] = {
      {49, ctrl | alt, "CTRL+ALT+SPACE"},
      {40, cmd | shift, "SHIFT+CMD+K"},
      {0, cmd | shift | alt | ctrl | capsLock | fn | numPad, "CTRL+ALT+SHIFT+CMD+A"},
      {36, ctrl, "CTRL+RETURN"},
      {105, 0, std::nullopt},
      {105, capsLock | fn | numPad, std::nullopt},
      {10, cmd, std::nullopt},  // code 10 has no name
      {61, alt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Hotkey::comboSpec(c.code, c.flags), c.spec) << c.code;
}

// Flags of a recorded event that carry the given Carbon mask.
uint64_t flagsOf(uint32_t mask) {
  // Translates bit by bit, since the two flag words use different values: kCtrl | kAlt becomes
  // kControlFlag | kOptionFlag. Other bits are dropped, and a mask of 0 gives 0, from which
  // comboSpec makes no spec.
  return ((mask & kCtrl) ? Hotkey::kControlFlag : 0) | ((mask & kAlt) ? Hotkey::kOptionFlag : 0) |
         ((mask & kShift) ? Hotkey::kShiftFlag : 0) | ((mask & kCmd) ? Hotkey::kCommandFlag : 0);
}

TEST(HotkeyRoundTrip, SpecToParsedToSpec) {
  // Typed specs come back in the canonical form, whose parse is the same.
  struct Case {
    const char* typed;
    const char* canonical;
  } cases[] = {
      {"ctrl+alt+space", "CTRL+ALT+SPACE"},
      {"cmd + shift + a", "SHIFT+CMD+A"},
      {"option+control+enter", "CTRL+ALT+RETURN"},
      {"command+command+escape", "CMD+ESC"},
      {"shift+=", "SHIFT+="},
  };
  for (const Case& c : cases) {
    const ParsedHotkey parsed = Hotkey::parse(c.typed);
    const auto* combo = parsed.asCombination();
    ASSERT_TRUE(combo) << c.typed;
    // comboSpec takes a 16-bit code, so the cast keeps the value just for codes up to 65535. The
    // typed rows use named keys and stay far below that.
    const std::optional<QString> spec = Hotkey::comboSpec(uint16_t(combo->keyCode), flagsOf(combo->modifiers));
    EXPECT_EQ(spec, c.canonical);
    // The fallback is an empty spec, which parses as invalid. A missing spec therefore shows up as
    // a mismatch with the combination and not as an access to an empty optional.
    EXPECT_EQ(Hotkey::parse(spec.value_or("")), parsed) << c.typed;
  }

  // Every nameable key with every modifier set.
  std::vector<uint16_t> codes;
  // Goes by code and not by name, because a synonym such as ENTER comes back as RETURN. Codes 36
  // and 53 are in the list twice, which just repeats their checks.
  for (uint16_t v : Hotkey::namedKeys()) codes.push_back(v);
  for (uint16_t v : Hotkey::letterKeys()) codes.push_back(v);
  for (uint16_t code : codes) {
    const std::optional<QString> name = Hotkey::keyName(code);
    // Has to stop the test on failure, as the next line dereferences the name.
    ASSERT_TRUE(name) << code;
    EXPECT_EQ(Hotkey::parse(*name), P::singleKey(code, false)) << code;
    // The steps of 0x0100 run through 31 masks. The 16 with bit 0x0400 are skipped, which leaves
    // 15: each non-empty set of the four modifiers, once.
    for (uint32_t mask = 0x0100; mask <= 0x1f00; mask += 0x0100) {
      if (mask & 0x0400) continue;  // no word has this bit
      const std::optional<QString> spec = Hotkey::comboSpec(code, flagsOf(mask));
      ASSERT_TRUE(spec) << code << " " << mask;
      EXPECT_EQ(Hotkey::parse(*spec), P::combination(code, mask)) << spec->toStdString();
    }
  }

  // Lone modifier keys and raw codes.
  for (uint16_t code : Hotkey::modifierKeyCodes()) {
    EXPECT_EQ(Hotkey::parse(Hotkey::modifierKeySpec(code)), P::singleKey(code, true)) << code;
  }
  // The raw number survives the round trip up to 200 and comes back as a plain key. Code 300
  // becomes the text "300", which is past that limit and has no modifier word to make it a
  // combination.
  EXPECT_EQ(Hotkey::parse(Hotkey::modifierKeySpec(57)), P::singleKey(57, false));
  EXPECT_EQ(Hotkey::parse(Hotkey::modifierKeySpec(300)), P::invalid());
}

// Labels are built from the parsed key, not from the typed text: "enter" shows as RETURN, and the
// modifier signs have one fixed order. The space bar has its own label when alone but stays SPACE
// in a combination. The 70000 row guards against cutting the code to 16 bits, which would show
// 4464. Invalid specs keep even their outer blanks.
TEST(HotkeyDisplay, Labels) {
  struct Case {
    QString spec;
    QString label;
  } cases[] = {
      {"ALT_R", "右 Option"},
      {"fn", "Fn"},
      {"CMD_L", "左 Command"},
      {"space", "空格"},
      {"F13", "F13"},
      {"enter", "RETURN"},
      {"a", "A"},
      {"57", "键码 57"},
      {"61", "右 Option"},
      {"CTRL+ALT+SPACE", "⌃⌥SPACE"},
      {"cmd+shift+a", "⇧⌘A"},
      {"command+shift+option+control+/", "⌃⌥⇧⌘/"},
      {"CTRL+300", "⌃键300"},
      {"CTRL+70000", "⌃键70000"},
      {"nonsense", "nonsense"},
      {" ctrl+hyper ", " ctrl+hyper "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Hotkey::displayName(c.spec), c.label) << c.spec.toStdString();
}

TEST(HotkeyTexts, SingleKeyWarning) {
  for (uint16_t code : Hotkey::modifierKeyCodes()) EXPECT_EQ(Hotkey::singleKeyWarning(code), std::nullopt) << code;
  // F13 and the function keys past it type nothing; codes without a name
  // are not judged.
  for (uint16_t code : {105, 107, 113, 106, 64, 79, 80, 90, 57, 10, 200}) {
    EXPECT_EQ(Hotkey::singleKeyWarning(code), std::nullopt) << code;
  }
  // Keys that type, or act in the focused application while held.
  for (uint16_t code : {0, 49, 29, 36, 48, 50, 53, 117, 126, 122, 111}) {
    // The line runs between F12 and F13: codes 122 and 111, F1 and F12, do get the warning, as do
    // Escape, forward delete and the up arrow.
    EXPECT_EQ(Hotkey::singleKeyWarning(code), kWarning) << code;
  }
}

// The status decides first and the key second. With -9878, Space together with Command names
// Spotlight, even if Shift is held too, and any other key gets the general conflict text. The same
// Command+Space with -9868 gets the plain message with the number.
TEST(HotkeyTexts, RegistrationErrors) {
  const QString spotlight =
      QStringLiteral("热键冲突：⌘Space 很可能被「聚焦搜索」占用。换一个组合，或在系统设置里关掉占用它的功能。");
  const QString taken =
      QStringLiteral("热键冲突：该组合已被其他应用占用。换一个组合，或在系统设置里关掉占用它的功能。");
  struct Case {
    int32_t status;
    uint32_t keyCode;
    uint32_t modifiers;
    QString text;
  } cases[] = {
      {-50, 0, 0, "热键参数无效：需要至少一个修饰键（⌃⌥⌘⇧），不能是纯字母键。"},
      {-9878, 49, kCmd, spotlight},
      {-9878, 49, kCmd | kShift, spotlight},
      {-9878, 49, kCtrl | kAlt, taken},
      {-9878, 0, kCmd, taken},
      {-9868, 49, kCmd, "热键注册失败（错误码 -9868）。"},
      {7, 0, kCtrl, "热键注册失败（错误码 7）。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hotkey::registrationErrorText(c.status, c.keyCode, c.modifiers), c.text) << c.status;
  }
}

// --- the registering object ---

class HotkeyObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process, so a value left by the environment or another
    // test would make single-key registrations fail here.
    qunsetenv("DORV_FORCE_TAP_FAIL");
    hotkey.onDown = [this] { log += "D"; };
    hotkey.onUp = [this] { log += "U"; };
  }
  // Members are destroyed in reverse order, so log goes before hotkey. Unregistering here means no
  // key is live by the time the string that the callbacks write to is gone.
  void TearDown() override {
    hotkey.unregister();
    qunsetenv("DORV_FORCE_TAP_FAIL");
  }

  // Must stay above hotkey, which is built from its hot-key service and takes its taps from its
  // keyboard; this order also lets it outlive hotkey.
  platform::FakeDesktop fake;
  Hotkey hotkey{*fake.hotkeys, [this] { return fake.keyboard.newTap(); }};
  std::string log;
};

using platform::KeyEvent;
using Outcome = Hotkey::Outcome;

TEST_F(HotkeyObjectTest, ACombinationReportsItsPressAndRelease) {
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")), (Outcome{true, std::nullopt}));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::carbon);
  EXPECT_TRUE(fake.hotkeys->press(49, kCtrl | kAlt));
  EXPECT_TRUE(fake.hotkeys->release(49, kCtrl | kAlt));
  EXPECT_EQ(log, "DU");
  // The key tap does not run for a combination.
  EXPECT_EQ(fake.keyboard.runningTaps(), 0);
}

// A modifier key sends flags-changed events for both press and release, with the same code 61;
// what differs is whether the Option flag is set. Ordinary keys have separate down and up events.
// Each row registers over the one before, and the count of one running tap shows that the old tap
// was stopped.
TEST_F(HotkeyObjectTest, SingleKeysRunTheTapWithTheirWarning) {
  struct Case {
    const char* spec;
    std::optional<QString> warning;
    KeyEvent press, release;
  };
  const std::vector<Case> cases = {
      {"ALT_R",
       std::nullopt,
       {KeyEvent::kFlagsChanged, 61, KeyEvent::kOption, false},
       {KeyEvent::kFlagsChanged, 61, 0, false}},
      {"A", kWarning, {KeyEvent::kKeyDown, 0, 0, false}, {KeyEvent::kKeyUp, 0, 0, false}},
      {"F13", std::nullopt, {KeyEvent::kKeyDown, 105, 0, false}, {KeyEvent::kKeyUp, 105, 0, false}},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(hotkey.registerSpec(QString::fromUtf8(c.spec)), (Outcome{true, c.warning})) << c.spec;
    EXPECT_EQ(hotkey.mode(), Hotkey::Mode::singleKey) << c.spec;
    EXPECT_EQ(fake.keyboard.runningTaps(), 1) << c.spec;
    fake.keyboard.inject(c.press);
    fake.keyboard.inject(c.release);
    EXPECT_EQ(log, "DU") << c.spec;
  }
  // From a single key to a combination: the tap stops.
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  EXPECT_EQ(fake.keyboard.runningTaps(), 0);
  EXPECT_EQ(fake.hotkeys->registeredCount(), 1u);
}

// The difference is when the old key is given up. An invalid spec is turned down before anything
// is released, so the old combination still fires. A valid spec releases the old key first, so if
// the desktop or the tap then refuses, there is nothing to fall back to and the mode is none.
TEST_F(HotkeyObjectTest, AnInvalidSpecKeepsTheKeyARefusedOneLeavesNone) {
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("nonsense")),
            (Outcome{false, QStringLiteral("快捷键格式不对：例 CTRL+ALT+SPACE、ALT_R、F13")}));
  EXPECT_TRUE(fake.hotkeys->press(49, kCtrl | kAlt));
  EXPECT_EQ(log, "D");

  // Makes the fake desktop refuse this pair of key code and mask, as if another application held
  // it.
  fake.hotkeys->takenByOthers.insert({49, kCmd});
  const Outcome refused = hotkey.registerSpec(QStringLiteral("CMD+SPACE"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, Hotkey::registrationErrorText(-9878, 49, kCmd));
  EXPECT_TRUE(refused.message->contains(QStringLiteral("⌘Space 很可能被「聚焦搜索」占用")));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::none);
  EXPECT_EQ(fake.hotkeys->registeredCount(), 0u);
  EXPECT_FALSE(fake.hotkeys->press(49, kCtrl | kAlt));

  // A refused tap leaves no key either, while a combination still registers.
  qputenv("DORV_FORCE_TAP_FAIL", "1");
  EXPECT_EQ(hotkey.registerSpec(QStringLiteral("ALT_R")),
            (Outcome{false, QStringLiteral("单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足）")}));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::none);
  // The forced failure is still set here, which shows that a combination doesn't depend on the key
  // tap, and that a failed registration doesn't block the next one.
  EXPECT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
}

TEST_F(HotkeyObjectTest, OtherSignaturesPassOnWhicheverHandlerCameLast) {
  // Has the same number, 1, as the main key and differs in the signature alone. A handler that
  // compared just the number would swallow these events.
  const platform::HotkeyId slot{platform::fourCharCode("DORS"), 1};
  std::string slotLog;
  const auto slotHandler = [&](platform::HotkeyId id, bool pressed) {
    if (id != slot) return false;
    slotLog += pressed ? "d" : "u";
    return true;
  };
  // One slot handler is added before registerSpec and one after it. The first round runs with
  // both, the second with the earlier one alone, so the result can't depend on who was installed
  // last. The expected "dudu" means that each event is taken once, and the empty log that the main
  // key never reacted.
  const int before = fake.hotkeys->addHandler(slotHandler);
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE")).ok);
  const int after = fake.hotkeys->addHandler(slotHandler);
  ASSERT_EQ(fake.hotkeys->registerHotkey(slot, 0, kCtrl | kShift), 0);
  for (int round = 0; round < 2; ++round) {
    fake.hotkeys->press(0, kCtrl | kShift);
    fake.hotkeys->release(0, kCtrl | kShift);
    fake.hotkeys->removeHandler(after);
  }
  // The handler refers to local variables of this test, while the fake desktop lives on until the
  // fixture is destroyed, so it has to be removed before the test returns.
  fake.hotkeys->removeHandler(before);
  EXPECT_EQ(slotLog, "dudu");
  EXPECT_EQ(log, "");
}

// Unregistering while the key is held reports no release: the log stays at "D", and the later
// key-up finds no running tap. Code that starts work in onDown can't count on onUp to end it when
// the key is unregistered in between.
TEST_F(HotkeyObjectTest, UnregisterIsSafeInEveryModeAndTwice) {
  Hotkey fresh{*fake.hotkeys, [this] { return fake.keyboard.newTap(); }};
  fresh.unregister();
  EXPECT_EQ(fresh.mode(), Hotkey::Mode::none);
  ASSERT_TRUE(hotkey.registerSpec(QStringLiteral("ALT_R")).ok);
  fake.keyboard.inject({KeyEvent::kFlagsChanged, 61, KeyEvent::kOption, false});
  hotkey.unregister();
  hotkey.unregister();
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::none);
  EXPECT_EQ(fake.keyboard.runningTaps(), 0);
  fake.keyboard.inject({KeyEvent::kFlagsChanged, 61, 0, false});
  EXPECT_EQ(log, "D");
}

}  // namespace
}  // namespace dorv
