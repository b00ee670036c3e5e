/*
 * Checks the conversions between typed hotkey specs, parsed keys and shown labels. The tests run
 * parse forward over tables of specs, then take key codes and modifier masks back to text, and
 * finally join both directions, so a spec built from a parsed key must parse to that key again.
 * HotkeyText's own name tables are walked as well, which holds a newly added name to the same
 * rules. The tests share no mutable state and need no order.
 */
#include "dictation/HotkeyText.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/QtTestSupport.h"

namespace dorv {

// Found by gtest through argument-dependent lookup, so it stays in the type's namespace.
static void PrintTo(const ParsedHotkey& p, std::ostream* os) {
  // Each accessor gives a null pointer when p holds another form, so the first non-null one
  // selects the text. Modifiers print in hex because they are a bit mask; std::hex stays set on a
  // stream, hence the std::dec after it.
  if (const auto* c = p.asCombination()) {
    *os << "combination(" << c->keyCode << ", 0x" << std::hex << c->modifiers << std::dec << ")";
  } else if (const auto* s = p.asSingleKey()) {
    *os << "singleKey(" << platform::number(s->keyCode) << ", " << (s->isModifier ? "modifier" : "key") << ")";
  } else {
    *os << "invalid";
  }
}

namespace {

using P = ParsedHotkey;
using K = KeyCode;
// Bits of one mask, joined with | in the tables, so the order in which the words were typed leaves
// no trace in the expected value.
constexpr Modifiers kCtrl = Modifier::Control;
constexpr Modifiers kAlt = Modifier::Alt;
constexpr Modifiers kShift = Modifier::Shift;
constexpr Modifiers kSuper = Modifier::Super;

// Spelled out here instead of being read from HotkeyText, so a change of wording fails
// SingleKeyWarning until both texts agree.
const QString kWarning = QStringLiteral(
    "这个单键会和打字抢：按住它录音的同时，字符也会输入到当前应用。更稳的是右 Alt 或 F13 这类不产生字符的键。");

struct ParseCase {
  QString spec;
  ParsedHotkey expected;
};

// Uses EXPECT, so one bad row does not hide the rows after it. All rows fail at the same source
// line, which is why the spec is streamed into the message.
void expectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    EXPECT_EQ(HotkeyText::parse(c.spec), c.expected) << "spec: \"" << c.spec.toStdString() << '"';
  }
}

// A name wins over a number: "0" is the digit key, while "10", which names no key, is key number
// 10. Numbers go by value and not by spelling: "007" is 7, the X key, and "-0" is 0, the A key.
TEST(HotkeyParse, SingleKeys) {
  expectParses({
      {"ALT_R", P::singleKey(K::RightAlt, true)},
      {"alt_r", P::singleKey(K::RightAlt, true)},
      {"  Alt_R\t", P::singleKey(K::RightAlt, true)},
      {"FN", P::singleKey(K::Fn, true)},
      {"F13", P::singleKey(K::F13, false)},
      {"f20", P::singleKey(K::F20, false)},
      {"a", P::singleKey(K::A, false)},
      {"space", P::singleKey(K::Space, false)},
      {"Enter", P::singleKey(K::Return, false)},
      {"escape", P::singleKey(K::Escape, false)},
      {"`", P::singleKey(K::Grave, false)},
      {"\\", P::singleKey(K::Backslash, false)},
      {"'", P::singleKey(K::Quote, false)},
      {"0", P::singleKey(K::Digit0, false)},  // the digit key, not key number 0
      // Unicode space separators are trimmed; upper-casing is Unicode's
      // (dotless i becomes I).
      {QStringLiteral("\u00a0F13\u3000"), P::singleKey(K::F13, false)},
      {QStringLiteral("ı"), P::singleKey(K::I, false)},
      // Numbers below 201 are raw key numbers, modifiers when they are one.
      {"61", P::singleKey(K::RightAlt, true)},
      {"63", P::singleKey(K::Fn, true)},
      {"57", P::singleKey(K::CapsLock, false)},
      {"200", P::singleKey(K(200), false)},
      {"10", P::singleKey(K::ISOSection, false)},
      {"007", P::singleKey(K::X, false)},
      {"-0", P::singleKey(K::A, false)},
      {"-", P::singleKey(K::Minus, false)},  // the minus key, not a number
  });
}

// Modifier words must come before the key, exactly one key may follow them, and a sided name such
// as ALT_R stands alone. Spaces and tabs around a spec are trimmed but a newline is not. 201 is
// the first number past the single-key limit, and 4294967296 is 2^32, which would wrap to 0, the A
// key, if it were cut to 32 bits.
TEST(HotkeyParse, InvalidSpecs) {
  for (const QString spec : {
           "",         "   ",          "+",           "++",         " + ",      "CTRL",   "control",
           "HYPER",    "nonsense",     "CTRL+ALT_R",  "HYPER+A",    "CTRL+ALT", "A+CTRL", "ALT_R+A",
           "CTRL+A+B", "201",          "99999999999", "4294967296", "-1",       "--0",    "1.5",
           "ALT_R\n",  "CTRL+SPACE\n", "F21",         "PLUS",
       }) {
    EXPECT_EQ(HotkeyText::parse(spec), P::invalid()) << "spec: \"" << spec.toStdString() << '"';
  }
  EXPECT_EQ(HotkeyText::parse(QStringLiteral("１")), P::invalid());  // a full-width digit is no number
}

// Empty parts between plus signs are skipped and a repeated modifier counts once, so
// "SHIFT+SHIFT+A" is key 0 with Shift. Names win over numbers here too: "CTRL+ALT+1" gives 18, the
// code of the digit key, and not key number 1. 4294967295 is the largest value 32 bits hold.
TEST(HotkeyParse, Combinations) {
  expectParses({
      {"CTRL+ALT+SPACE", P::combination(49, kCtrl | kAlt)},
      {"ctrl + alt + space", P::combination(49, kCtrl | kAlt)},
      {"CTRL++ALT+SPACE", P::combination(49, kCtrl | kAlt)},
      {"+CTRL+ALT+SPACE+", P::combination(49, kCtrl | kAlt)},
      {"option+cmd+3", P::combination(20, kAlt | kSuper)},
      {"SHIFT+SHIFT+A", P::combination(0, kShift)},
      {"ALT+CTRL+SPACE", P::combination(49, kCtrl | kAlt)},
      {"control+option+shift+command+f20", P::combination(90, kCtrl | kAlt | kShift | kSuper)},
      {"CTRL+ALT+1", P::combination(18, kCtrl | kAlt)},
      {"CTRL+-", P::combination(27, kCtrl)},
      {"cmd+/", P::combination(44, kSuper)},
      {"CTRL+F13", P::combination(105, kCtrl)},
      // A bare number is a key code, without the single-key limit.
      {"CTRL+300", P::combination(300, kCtrl)},
      {"CTRL+4294967295", P::combination(4294967295u, kCtrl)},
  });
  // Each modifier word on its own.
  for (const HotkeyText::ModifierWord& w : HotkeyText::modifierWords()) {
    const QString word = QString::fromUtf8(w.word);
    // The A key has code 0, so the expected value differs from row to row only in the mask taken
    // from the table.
    EXPECT_EQ(HotkeyText::parse(word + "+A"), P::combination(0, w.mask)) << w.word;
    EXPECT_EQ(HotkeyText::parse(word.toLower() + " + a"), P::combination(0, w.mask)) << w.word;
  }
}

// parseCombo accepts the modifier-plus-key form alone. "61" and "ALT_R" are good specs for parse,
// yet give nullopt here because no modifier word precedes them.
TEST(HotkeyParse, ComboGrammarAlone) {
  EXPECT_EQ(HotkeyText::parseCombo("CTRL+ALT+SPACE"), (HotkeyText::Combo{49, kCtrl | kAlt}));
  EXPECT_EQ(HotkeyText::parseCombo("CTRL+5000"), (HotkeyText::Combo{5000, kCtrl}));
  for (const char* spec : {"F13", "ALT_R", "", "61", "CTRL", "CTRL+ALT_R"}) {
    EXPECT_EQ(HotkeyText::parseCombo(spec), std::nullopt) << spec;
  }
}

// The tables for modifier keys, named keys and letters must not share a key code. A code in two of
// them would have to parse both as a modifier and as a plain key.
TEST(HotkeyTables, EveryNameParsesToItsOwnKey) {
  // begin and end come from two separate calls, so modifierKeyCodes must return a reference to one
  // container; a fresh copy from each call would give iterators that do not belong together. The
  // loops over namedKeys and letterKeys rely on the same.
  const std::set<KeyCode> modifiers(HotkeyText::modifierKeyCodes().begin(), HotkeyText::modifierKeyCodes().end());
  // Left and right of Ctrl, Alt, Shift and Super make eight, and Fn is the ninth. Caps Lock is not
  // one of them and parses as a plain key.
  EXPECT_EQ(modifiers.size(), 9u);
  for (const HotkeyText::KeyName& k : HotkeyText::singleModifierKeys()) {
    EXPECT_TRUE(modifiers.count(k.keyCode)) << k.name;
    EXPECT_EQ(HotkeyText::parse(QString::fromUtf8(k.name).toLower()), P::singleKey(k.keyCode, true)) << k.name;
  }
  // Collects distinct codes, so aliases count once in the size check and the letters can be tested
  // against the whole set.
  std::set<KeyCode> named;
  for (auto it = HotkeyText::namedKeys().cbegin(); it != HotkeyText::namedKeys().cend(); ++it) {
    named.insert(*it);
    EXPECT_FALSE(modifiers.count(*it)) << it.key().toStdString();
    EXPECT_EQ(HotkeyText::parse(it.key()), P::singleKey(*it, false)) << it.key().toStdString();
  }
  EXPECT_EQ(named.size(), 45u);  // RETURN/ENTER and ESC/ESCAPE share a code
  for (auto it = HotkeyText::letterKeys().cbegin(); it != HotkeyText::letterKeys().cend(); ++it) {
    EXPECT_FALSE(named.count(*it)) << it.key().toStdString();
    EXPECT_FALSE(modifiers.count(*it)) << it.key().toStdString();
    EXPECT_EQ(HotkeyText::parse(it.key()), P::singleKey(*it, false)) << it.key().toStdString();
  }
}

// Where a key has two names, keyName settles on one: Return gives RETURN and not ENTER, Escape
// gives ESC. The label is a separate spelling meant for display.
TEST(HotkeyReverse, KeyNamesAndLabels) {
  struct Case {
    KeyCode key;
    const char* name;
    const char* label;
  } cases[] = {
      {K::Space, "SPACE", "Space"}, {K::Return, "RETURN", "Return"},
      {K::Escape, "ESC", "Esc"},    {K::PageUp, "PAGEUP", "PageUp"},
      {K::Backslash, "\\", "\\"},   {K::Digit6, "6", "6"},
      {K::F17, "F17", "F17"},       {K::M, "M", "M"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotkeyText::keyName(c.key), c.name) << c.name;
    EXPECT_EQ(HotkeyText::keyLabel(c.key), c.label) << c.name;
  }
  // Right Alt and Fn are nullopt here although they can be typed: their text comes from
  // modifierKeySpec, not from the key name table.
  for (KeyCode key : {K::ISOSection, K::CapsLock, K::RightAlt, K::Fn, K(200)}) {
    EXPECT_EQ(HotkeyText::keyName(key), std::nullopt) << platform::number(key);
    EXPECT_EQ(HotkeyText::keyLabel(key), std::nullopt) << platform::number(key);
  }
  // Every key with a name has a label.
  for (KeyCode key : HotkeyText::namedKeys()) EXPECT_TRUE(HotkeyText::keyLabel(key)) << platform::number(key);
}

// A key outside the nine modifier keys falls back to its decimal number, so Caps Lock becomes
// "57". The function always returns text in these rows, even for 300, which parse refuses as a
// single key.
TEST(HotkeyReverse, ModifierKeySpecsAndLabels) {
  struct Case {
    KeyCode key;
    const char* spec;
    QString label;
  } cases[] = {
      {K::RightSuper, "CMD_R", "右 Super"},
      {K::LeftSuper, "CMD_L", "左 Super"},
      {K::LeftShift, "SHIFT_L", "左 Shift"},
      {K::LeftAlt, "ALT_L", "左 Alt"},
      {K::LeftControl, "CTRL_L", "左 Ctrl"},
      {K::RightShift, "SHIFT_R", "右 Shift"},
      {K::RightAlt, "ALT_R", "右 Alt"},
      {K::RightControl, "CTRL_R", "右 Ctrl"},
      {K::Fn, "FN", "Fn"},
      {K::CapsLock, "57", "键码 57"},
      {K(300), "300", "键码 300"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotkeyText::modifierKeySpec(c.key), c.spec) << c.spec;
    EXPECT_EQ(HotkeyText::modifierKeyDisplayName(c.key), c.label) << c.spec;
  }
}

// Words come out in the fixed order CTRL, ALT, SHIFT, CMD. Bits without a word are dropped; if no
// known modifier is left, or the key has no name, there is no spec.
TEST(HotkeyReverse, ComboSpecFromRecordedEvent) {
  // Equals 0x104ff. Added to the four real modifiers it must not change the spec, and alone it
  // must count as no modifier at all.
  constexpr Modifiers otherBits = 0x0400 | 0x00ff | 0x10000;  // no modifier word names these
  struct Case {
    KeyCode key;
    Modifiers modifiers;
    std::optional<QString> spec;
  } cases[] = {
      {K::Space, kCtrl | kAlt, "CTRL+ALT+SPACE"},
      {K::K, kSuper | kShift, "SHIFT+CMD+K"},
      {K::A, kSuper | kShift | kAlt | kCtrl | otherBits, "CTRL+ALT+SHIFT+CMD+A"},
      {K::Return, kCtrl, "CTRL+RETURN"},
      {K::F13, 0, std::nullopt},
      {K::F13, otherBits, std::nullopt},
      {K::ISOSection, kSuper, std::nullopt},  // has no name
      {K::RightAlt, kAlt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HotkeyText::comboSpec(c.key, c.modifiers), c.spec) << platform::number(c.key);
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
    // For "option+control+enter" this holds the Return key with Ctrl and Alt; comboSpec then
    // writes CTRL+ALT+RETURN, with the modifiers reordered and the alias replaced.
    const ParsedHotkey parsed = HotkeyText::parse(c.typed);
    const auto* combo = parsed.asCombination();
    // Has to stop the test on failure, since combo is dereferenced next.
    ASSERT_TRUE(combo) << c.typed;
    // The parsed code is wider than 16 bits, so this cast would change large numbers. The specs in
    // this table name ordinary keys, whose codes fit.
    const std::optional<QString> spec = HotkeyText::comboSpec(KeyCode(uint16_t(combo->keyCode)), combo->modifiers);
    EXPECT_EQ(spec, c.canonical);
    // The EXPECT above does not stop the test, so spec may still be empty here; value_or avoids
    // dereferencing it.
    EXPECT_EQ(HotkeyText::parse(spec.value_or("")), parsed) << c.typed;
  }

  // Every nameable key with every modifier set.
  std::vector<KeyCode> keys;
  // Iterating the table yields its values, the key codes. Return and Escape appear twice through
  // their aliases, which merely repeats their checks.
  for (KeyCode v : HotkeyText::namedKeys()) keys.push_back(v);
  for (KeyCode v : HotkeyText::letterKeys()) keys.push_back(v);
  for (KeyCode key : keys) {
    const std::optional<QString> name = HotkeyText::keyName(key);
    ASSERT_TRUE(name) << platform::number(key);
    EXPECT_EQ(HotkeyText::parse(*name), P::singleKey(key, false)) << platform::number(key);
    // Steps through the five bits 0x0100 to 0x1000 as a counter, 31 masks in all. Skipping those
    // with 0x0400 leaves 15, the non-empty sets of the four modifiers.
    for (Modifiers mask = 0x0100; mask <= 0x1f00; mask += 0x0100) {
      if (mask & 0x0400) continue;  // no word has this bit
      const std::optional<QString> spec = HotkeyText::comboSpec(key, mask);
      ASSERT_TRUE(spec) << platform::number(key) << " " << mask;
      EXPECT_EQ(HotkeyText::parse(*spec), P::combination(key, mask)) << spec->toStdString();
    }
  }

  // Lone modifier keys and raw numbers.
  for (KeyCode key : HotkeyText::modifierKeyCodes()) {
    EXPECT_EQ(HotkeyText::parse(HotkeyText::modifierKeySpec(key)), P::singleKey(key, true)) << platform::number(key);
  }
  // Makes the trip through the number "57" and must come back as a plain key.
  EXPECT_EQ(HotkeyText::parse(HotkeyText::modifierKeySpec(K::CapsLock)), P::singleKey(K::CapsLock, false));
  // The trip does not close for 300: modifierKeySpec writes "300", but a lone number must be below
  // 201. Only behind a modifier is 300 accepted.
  EXPECT_EQ(HotkeyText::parse(HotkeyText::modifierKeySpec(K(300))), P::invalid());
}

// A spec that does not parse is shown exactly as given, outer spaces included. Space reads 空格
// alone but "Space" in a combination. 70000 must not be narrowed on the way: cut to 16 bits it
// would show as 4464.
TEST(HotkeyDisplay, Labels) {
  struct Case {
    QString spec;
    QString label;
  } cases[] = {
      {"ALT_R", "右 Alt"},
      {"fn", "Fn"},
      {"CMD_L", "左 Super"},
      {"ctrl_r", "右 Ctrl"},
      {"space", "空格"},
      {"F13", "F13"},
      {"enter", "Return"},
      {"pagedown", "PageDown"},
      {"a", "A"},
      {"57", "键码 57"},
      {"61", "右 Alt"},
      {"CTRL+ALT+SPACE", "Ctrl+Alt+Space"},
      {"cmd+shift+a", "Shift+Super+A"},
      {"command+shift+option+control+/", "Ctrl+Alt+Shift+Super+/"},
      {"alt+esc", "Alt+Esc"},
      {"CTRL+300", "Ctrl+键300"},
      {"CTRL+70000", "Ctrl+键70000"},
      {"nonsense", "nonsense"},
      {" ctrl+hyper ", " ctrl+hyper "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HotkeyText::displayName(c.spec), c.label) << c.spec.toStdString();
}

TEST(HotkeyQuickChoices, FourValidSpecsLabelledAsEverywhereElse) {
  const auto choices = HotkeyText::quickHotkeyChoices();
  ASSERT_EQ(choices.size(), 4u);
  QStringList specs;
  for (const QuickHotkeyChoice& c : choices) {
    const QString spec = QString::fromUtf8(c.spec);
    specs << spec;
    EXPECT_FALSE(HotkeyText::parse(spec).isInvalid()) << c.spec;
    // Each choice carries its own label text, so it could drift from what displayName shows for
    // the same spec elsewhere; this keeps the two equal.
    EXPECT_EQ(QString::fromUtf8(c.label), HotkeyText::displayName(spec)) << c.spec;
  }
  // The list comparison also fixes the order of the choices.
  EXPECT_EQ(specs, (QStringList{"ALT_R", "FN", "F13", "CTRL+ALT+SPACE"}));
}

// The line runs between F12, which still gets the warning, and F13, which does not. Modifier keys
// and codes without a name get none either.
TEST(HotkeyTexts, SingleKeyWarning) {
  for (KeyCode key : HotkeyText::modifierKeyCodes()) {
    EXPECT_EQ(HotkeyText::singleKeyWarning(key), std::nullopt) << platform::number(key);
  }
  // F13 and the function keys past it type nothing; keys without a name
  // are not judged.
  for (KeyCode key : {K::F13, K::F14, K::F15, K::F16, K::F17, K::F18, K::F19, K::F20, K::CapsLock, K::ISOSection,
                      K::Keypad1, K(200)}) {
    EXPECT_EQ(HotkeyText::singleKeyWarning(key), std::nullopt) << platform::number(key);
  }
  // Keys that type, or act in the focused application while held.
  for (KeyCode key :
       {K::A, K::Space, K::Digit0, K::Return, K::Tab, K::Grave, K::Escape, K::Delete, K::Up, K::F1, K::F12}) {
    EXPECT_EQ(HotkeyText::singleKeyWarning(key), kWarning) << platform::number(key);
  }
}

TEST(HotkeyTexts, RegistrationErrors) {
  using platform::HotkeyStatus;
  // The last row has a status without a text of its own; the fallback message must carry its
  // number so that the failure can still be told apart.
  const std::pair<HotkeyStatus, QString> cases[] = {
      {HotkeyStatus::NoKeyCode, "热键参数无效：当前键盘布局里没有这个键，换一个组合。"},
      {HotkeyStatus::NoDisplay, "热键没有注册：连不上 X 显示服务器（DISPLAY 未设置或不可用），全局热键用不了。"},
      {HotkeyStatus::Taken,
       "热键冲突：该组合已被其他应用占用。换一个组合，或在桌面的键盘快捷键设置里关掉占用它的功能。"},
      {HotkeyStatus(8), "热键注册失败（错误码 8）。"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(HotkeyText::registrationErrorText(status), text) << static_cast<int>(status);
  }
}

}  // namespace
}  // namespace dorv
