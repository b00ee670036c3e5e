/*
 * Turns hot-key specs into parsed keys, and key numbers back into specs, labels and warnings,
 * driven by the constant tables at the top. A spec is upper-cased, split at "+" and trimmed; a
 * single piece goes through the single-key rules, several through the combination rules. Both look
 * the key up by name in the two maps first and then try to read it as a number. The way back scans
 * the tables instead of the maps, because there the order of the rows decides which name is given.
 */
#include "dictation/HotkeyText.h"

#include <QStringList>
#include <algorithm>
#include <iterator>

namespace dorv {
namespace {

// Words are in upper case because splitSpec() upper-cases the spec before they are compared. Rows
// may share a mask: "OPTION+A" and "ALT+A" parse to equal keys.
constexpr HotkeyText::ModifierWord kModifierWords[] = {
    {"CTRL", Modifier::Control},  {"CONTROL", Modifier::Control}, {"ALT", Modifier::Alt},
    {"OPTION", Modifier::Alt},    {"SHIFT", Modifier::Shift},     {"CMD", Modifier::Super},
    {"COMMAND", Modifier::Super},
};

using K = KeyCode;

// These names count only when they are the whole spec. "CTRL+ALT_R" is invalid, since a
// combination's last piece is not looked up here, and a bare "ALT" is invalid too, since it has no
// row.
constexpr HotkeyText::KeyName kSingleModifierKeys[] = {
    {"ALT_R", K::RightAlt},
    {"RIGHT_ALT", K::RightAlt},
    {"OPTION_R", K::RightAlt},
    {"RIGHT_OPTION", K::RightAlt},
    {"ALT_L", K::LeftAlt},
    {"LEFT_ALT", K::LeftAlt},
    {"OPTION_L", K::LeftAlt},
    {"LEFT_OPTION", K::LeftAlt},
    {"CMD_R", K::RightSuper},
    {"RIGHT_CMD", K::RightSuper},
    {"COMMAND_R", K::RightSuper},
    {"RIGHT_COMMAND", K::RightSuper},
    {"CMD_L", K::LeftSuper},
    {"LEFT_CMD", K::LeftSuper},
    {"COMMAND_L", K::LeftSuper},
    {"LEFT_COMMAND", K::LeftSuper},
    {"CTRL_R", K::RightControl},
    {"RIGHT_CTRL", K::RightControl},
    {"CONTROL_R", K::RightControl},
    {"RIGHT_CONTROL", K::RightControl},
    {"CTRL_L", K::LeftControl},
    {"LEFT_CTRL", K::LeftControl},
    {"CONTROL_L", K::LeftControl},
    {"LEFT_CONTROL", K::LeftControl},
    {"SHIFT_R", K::RightShift},
    {"RIGHT_SHIFT", K::RightShift},
    {"SHIFT_L", K::LeftShift},
    {"LEFT_SHIFT", K::LeftShift},
    {"FN", K::Fn},
};

// Decides whether a key given by number is treated as a modifier, so it has to cover every key
// that kSingleModifierKeys names.
constexpr KeyCode kModifierKeyCodes[] = {K::LeftAlt,    K::RightAlt,    K::LeftSuper,    K::RightSuper, K::LeftShift,
                                         K::RightShift, K::LeftControl, K::RightControl, K::Fn};

// Kept in table order as well as in the hash map: where a key has two
// names, the reverse lookup gives the first (RETURN, ESC). Each row also
// carries the key's label.
struct NamedKey {
  HotkeyText::KeyName key;
  const char* label;
};

// Names must be in upper case, as the pieces looked up are. No name may contain "+", which
// splitSpec() takes as the separator, so a spec built from it would not parse back.
constexpr NamedKey kNamedKeys[] = {
    {{"SPACE", K::Space}, "Space"},
    {{"TAB", K::Tab}, "Tab"},
    {{"RETURN", K::Return}, "Return"},
    {{"ENTER", K::Return}, "Enter"},
    {{"ESC", K::Escape}, "Esc"},
    {{"ESCAPE", K::Escape}, "Esc"},
    {{"BACKSPACE", K::Backspace}, "Backspace"},
    {{"DELETE", K::Delete}, "Delete"},
    {{"UP", K::Up}, "Up"},
    {{"DOWN", K::Down}, "Down"},
    {{"LEFT", K::Left}, "Left"},
    {{"RIGHT", K::Right}, "Right"},
    {{"HOME", K::Home}, "Home"},
    {{"END", K::End}, "End"},
    {{"PAGEUP", K::PageUp}, "PageUp"},
    {{"PAGEDOWN", K::PageDown}, "PageDown"},
    {{"`", K::Grave}, "`"},
    {{"-", K::Minus}, "-"},
    {{"=", K::Equal}, "="},
    {{"[", K::LeftBracket}, "["},
    {{"]", K::RightBracket}, "]"},
    {{"\\", K::Backslash}, "\\"},
    {{";", K::Semicolon}, ";"},
    {{"'", K::Quote}, "'"},
    {{",", K::Comma}, ","},
    {{".", K::Period}, "."},
    {{"/", K::Slash}, "/"},
    {{"F1", K::F1}, "F1"},
    {{"F2", K::F2}, "F2"},
    {{"F3", K::F3}, "F3"},
    {{"F4", K::F4}, "F4"},
    {{"F5", K::F5}, "F5"},
    {{"F6", K::F6}, "F6"},
    {{"F7", K::F7}, "F7"},
    {{"F8", K::F8}, "F8"},
    {{"F9", K::F9}, "F9"},
    {{"F10", K::F10}, "F10"},
    {{"F11", K::F11}, "F11"},
    {{"F12", K::F12}, "F12"},
    {{"F13", K::F13}, "F13"},
    {{"F14", K::F14}, "F14"},
    {{"F15", K::F15}, "F15"},
    {{"F16", K::F16}, "F16"},
    {{"F17", K::F17}, "F17"},
    {{"F18", K::F18}, "F18"},
    {{"F19", K::F19}, "F19"},
    {{"F20", K::F20}, "F20"},
};

constexpr HotkeyText::KeyName kLetterKeys[] = {
    {"A", K::A},      {"S", K::S},      {"D", K::D},      {"F", K::F},      {"H", K::H},      {"G", K::G},
    {"Z", K::Z},      {"X", K::X},      {"C", K::C},      {"V", K::V},      {"B", K::B},      {"Q", K::Q},
    {"W", K::W},      {"E", K::E},      {"R", K::R},      {"Y", K::Y},      {"T", K::T},      {"1", K::Digit1},
    {"2", K::Digit2}, {"3", K::Digit3}, {"4", K::Digit4}, {"6", K::Digit6}, {"5", K::Digit5}, {"9", K::Digit9},
    {"7", K::Digit7}, {"8", K::Digit8}, {"0", K::Digit0}, {"O", K::O},      {"U", K::U},      {"I", K::I},
    {"P", K::P},      {"L", K::L},      {"J", K::J},      {"K", K::K},      {"N", K::N},      {"M", K::M},
};

// Adding or removing a row breaks the build until the count here is changed too; the header quotes
// the same counts.
static_assert(std::size(kModifierWords) == 7 && std::size(kSingleModifierKeys) == 29 &&
              std::size(kModifierKeyCodes) == 9 && std::size(kNamedKeys) == 47 && std::size(kLetterKeys) == 36);

// F14 to F20 type nothing and applications leave them alone, as F13.
constexpr KeyCode kQuietFunctionKeys[] = {K::F13, K::F14, K::F15, K::F16, K::F17, K::F18, K::F19, K::F20};

// Scans in table order, so K::Return finds the RETURN row and never the ENTER row after it.
// Modifier keys have no row and give null. The pointer leads into a constant table and stays
// valid.
const NamedKey* findNamed(KeyCode keyCode) {
  for (const auto& row : kNamedKeys) {
    if (row.key.keyCode == keyCode) return &row;
  }
  return nullptr;
}

const HotkeyText::KeyName* findLetter(KeyCode keyCode) {
  for (const auto& row : kLetterKeys) {
    if (row.keyCode == keyCode) return &row;
  }
  return nullptr;
}

// Space separators and tab; line breaks stay and make the piece unknown.
bool isSpaceOrTab(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// The second loop stops at `begin`, so a piece made of blanks alone gives an empty string and not
// a negative length.
QString trimSpaces(const QString& s) {
  qsizetype begin = 0;
  qsizetype end = s.size();
  while (begin < end && isSpaceOrTab(s[begin])) ++begin;
  while (end > begin && isSpaceOrTab(s[end - 1])) --end;
  return s.mid(begin, end - begin);
}

// Empty pieces vanish, whether nothing or only blanks stood between the plus signs: "ctrl + +
// space" gives CTRL and SPACE, and "+F13+" gives F13 alone. A blank spec gives an empty list,
// which parse() reports as invalid.
QStringList splitSpec(const QString& spec) {
  QStringList pieces;
  for (const QString& raw : spec.toUpper().split(u'+', Qt::SkipEmptyParts)) {
    QString piece = trimSpaces(raw);
    if (!piece.isEmpty()) pieces.append(std::move(piece));
  }
  return pieces;
}

// Reads digits as an unsigned 32-bit number the way the stored specs were
// always read: ASCII digits only, "-" only in front of zero, no overflow.
std::optional<uint32_t> readUInt32(const QString& s) {
  qsizetype i = 0;
  const bool negative = s.startsWith(u'-');
  if (negative) i = 1;
  // Empty text and a lone "-" have no digit to read.
  if (i == s.size()) return std::nullopt;
  // Wider than the result so that overflow shows before it can wrap: the value is at most
  // UINT32_MAX before each digit, and ten times that still fits in 64 bits. 4294967295 is
  // accepted; 4294967296 is refused at its last digit.
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return uint32_t(value);
}

std::optional<Modifiers> modifierMask(const QString& word) {
  for (const auto& row : kModifierWords) {
    if (word == QLatin1String(row.word)) return row.mask;
  }
  return std::nullopt;
}

// The key of a combination: a named key, a letter key, or a bare number.
std::optional<uint32_t> comboKey(const QString& piece) {
  // Names are tried before numbers, so "5" is the digit key 5, while "05" has no row and is read
  // as key number 5.
  if (auto it = HotkeyText::namedKeys().constFind(piece); it != HotkeyText::namedKeys().cend())
    return platform::number(*it);
  if (auto it = HotkeyText::letterKeys().constFind(piece); it != HotkeyText::letterKeys().cend())
    return platform::number(*it);
  return readUInt32(piece);
}

// The last piece has to be the key and each piece before it a modifier word. "CTRL+ALT+SPACE"
// gives Space with Control and Alt set; "SPACE+CTRL" fails at SPACE. A single piece skips the
// loop, leaves the mask at 0 and gives nothing.
std::optional<HotkeyText::Combo> comboOf(const QStringList& pieces) {
  if (pieces.isEmpty()) return std::nullopt;
  Modifiers mask = 0;
  for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
    const std::optional<Modifiers> bit = modifierMask(pieces[i]);
    if (!bit) return std::nullopt;
    // Repeated words add nothing: "CTRL+CONTROL+A" equals "CTRL+A".
    mask |= *bit;
  }
  const std::optional<uint32_t> key = comboKey(pieces.last());
  if (!key || mask == 0) return std::nullopt;
  return HotkeyText::Combo{*key, mask};
}

ParsedHotkey singleKeyOf(const QString& piece) {
  for (const auto& row : kSingleModifierKeys) {
    if (piece == QLatin1String(row.name)) return ParsedHotkey::singleKey(row.keyCode, true);
  }
  if (auto it = HotkeyText::namedKeys().constFind(piece); it != HotkeyText::namedKeys().cend()) {
    return ParsedHotkey::singleKey(*it, false);
  }
  if (auto it = HotkeyText::letterKeys().constFind(piece); it != HotkeyText::letterKeys().cend()) {
    return ParsedHotkey::singleKey(*it, false);
  }
  // A lone key number may be 0 to 200; "201" is invalid here, although "CTRL+201" parses. The
  // bound also means the cast to 16 bits loses nothing.
  if (const std::optional<uint32_t> n = readUInt32(piece); n && *n < 201) {
    const auto key = KeyCode(uint16_t(*n));
    // Looked up, not assumed false, so that a modifier key given by number parses equal to the
    // same key given by name.
    return ParsedHotkey::singleKey(key, HotkeyText::isModifierKeyCode(key));
  }
  return ParsedHotkey::invalid();
}

}  // namespace

std::span<const HotkeyText::ModifierWord> HotkeyText::modifierWords() { return kModifierWords; }
std::span<const HotkeyText::KeyName> HotkeyText::singleModifierKeys() { return kSingleModifierKeys; }
std::span<const KeyCode> HotkeyText::modifierKeyCodes() { return kModifierKeyCodes; }

bool HotkeyText::isModifierKeyCode(KeyCode keyCode) {
  return std::ranges::find(kModifierKeyCodes, keyCode) != std::end(kModifierKeyCodes);
}

// Built on first use; C++ runs the initialisation of a local static once even when several threads
// arrive together. Keys with two names get two entries, so "RETURN" and "ENTER" both lead to
// K::Return.
const QHash<QString, KeyCode>& HotkeyText::namedKeys() {
  static const QHash<QString, KeyCode> map = [] {
    QHash<QString, KeyCode> m;
    for (const auto& row : kNamedKeys) m.insert(QString::fromUtf8(row.key.name), row.key.keyCode);
    return m;
  }();
  return map;
}

const QHash<QString, KeyCode>& HotkeyText::letterKeys() {
  static const QHash<QString, KeyCode> map = [] {
    QHash<QString, KeyCode> m;
    for (const auto& row : kLetterKeys) m.insert(QString::fromUtf8(row.name), row.keyCode);
    return m;
  }();
  return map;
}

// The number of pieces picks the grammar. A single piece is never tried as a combination, which
// needs a modifier word and a key; an empty list falls through comboOf() to invalid.
ParsedHotkey HotkeyText::parse(const QString& spec) {
  const QStringList pieces = splitSpec(spec);
  if (pieces.size() == 1) return singleKeyOf(pieces.first());
  if (const std::optional<Combo> combo = comboOf(pieces)) {
    return ParsedHotkey::combination(combo->keyCode, combo->modifiers);
  }
  return ParsedHotkey::invalid();
}

// A lone key such as "F13" gives nothing here although parse() accepts it.
std::optional<HotkeyText::Combo> HotkeyText::parseCombo(const QString& spec) { return comboOf(splitSpec(spec)); }

std::span<const QuickHotkeyChoice> HotkeyText::quickHotkeyChoices() {
  // The labels are what displayName gives for each spec.
  static constexpr QuickHotkeyChoice kChoices[] = {
      {"ALT_R", "右 Alt"},
      {"FN", "Fn"},
      {"F13", "F13"},
      {"CTRL+ALT+SPACE", "Ctrl+Alt+Space"},
  };
  // The array is static, so the span stays valid after the return.
  return kChoices;
}

// The label is built from the parsed key and not from the text, so spelling and order do not
// matter: "alt + ctrl + space" is shown as "Ctrl+Alt+Space", and "ENTER" as "Return", the label of
// the first row for that key.
QString HotkeyText::displayName(const QString& spec) {
  const ParsedHotkey parsed = parse(spec);
  if (const auto* single = parsed.asSingleKey()) {
    // Handled before keyLabel(), whose tables have no modifier keys.
    if (single->isModifier) return modifierKeyDisplayName(single->keyCode);
    // Space alone is shown as a Chinese word; inside a combination it keeps the table label
    // "Space".
    if (single->keyCode == KeyCode::Space) return QStringLiteral("空格");
    const std::optional<QString> label = keyLabel(single->keyCode);
    if (!label) return QStringLiteral("键码 ") + QString::number(platform::number(single->keyCode));
    return *label;
  }
  if (const auto* combo = parsed.asCombination()) {
    QStringList parts;
    if (combo->modifiers & Modifier::Control) parts << QStringLiteral("Ctrl");
    if (combo->modifiers & Modifier::Alt) parts << QStringLiteral("Alt");
    if (combo->modifiers & Modifier::Shift) parts << QStringLiteral("Shift");
    if (combo->modifiers & Modifier::Super) parts << QStringLiteral("Super");
    // A bare number past the 16-bit key numbers names no key either.
    const std::optional<QString> label =
        combo->keyCode <= UINT16_MAX ? keyLabel(KeyCode(uint16_t(combo->keyCode))) : std::nullopt;
    // A key without a label is shown by its number: "CTRL+70000" is past the 16-bit range and
    // becomes "Ctrl+键70000".
    parts << (label ? *label : QStringLiteral("键") + QString::number(combo->keyCode));
    return parts.join(u'+');
  }
  return spec;
}

// Gives nothing for modifier keys, as neither table lists them; comboSpec() relies on this to turn
// down a combination whose main key is itself a modifier.
std::optional<QString> HotkeyText::keyName(KeyCode keyCode) {
  if (const NamedKey* row = findNamed(keyCode)) return QString::fromUtf8(row->key.name);
  if (const KeyName* row = findLetter(keyCode)) return QString::fromUtf8(row->name);
  return std::nullopt;
}

// Differs from keyName() only for named keys, such as "PageUp" for PAGEUP; letters and digits have
// one text for both uses.
std::optional<QString> HotkeyText::keyLabel(KeyCode keyCode) {
  if (const NamedKey* row = findNamed(keyCode)) return QString::fromUtf8(row->label);
  if (const KeyName* row = findLetter(keyCode)) return QString::fromUtf8(row->name);
  return std::nullopt;
}

// Each name returned for a modifier key is also a row of kSingleModifierKeys, so parse() leads
// back to the same key. Keep the two in step when a name changes.
QString HotkeyText::modifierKeySpec(KeyCode keyCode) {
  switch (keyCode) {
    case KeyCode::RightSuper:
      return QStringLiteral("CMD_R");
    case KeyCode::LeftSuper:
      return QStringLiteral("CMD_L");
    case KeyCode::LeftShift:
      return QStringLiteral("SHIFT_L");
    case KeyCode::LeftAlt:
      return QStringLiteral("ALT_L");
    case KeyCode::LeftControl:
      return QStringLiteral("CTRL_L");
    case KeyCode::RightShift:
      return QStringLiteral("SHIFT_R");
    case KeyCode::RightAlt:
      return QStringLiteral("ALT_R");
    case KeyCode::RightControl:
      return QStringLiteral("CTRL_R");
    case KeyCode::Fn:
      return QStringLiteral("FN");
    default:
      return QString::number(platform::number(keyCode));
  }
}

QString HotkeyText::modifierKeyDisplayName(KeyCode keyCode) {
  switch (keyCode) {
    case KeyCode::RightSuper:
      return QStringLiteral("右 Super");
    case KeyCode::LeftSuper:
      return QStringLiteral("左 Super");
    case KeyCode::LeftShift:
      return QStringLiteral("左 Shift");
    case KeyCode::LeftAlt:
      return QStringLiteral("左 Alt");
    case KeyCode::LeftControl:
      return QStringLiteral("左 Ctrl");
    case KeyCode::RightShift:
      return QStringLiteral("右 Shift");
    case KeyCode::RightAlt:
      return QStringLiteral("右 Alt");
    case KeyCode::RightControl:
      return QStringLiteral("右 Ctrl");
    case KeyCode::Fn:
      return QStringLiteral("Fn");
    default:
      return QStringLiteral("键码 ") + QString::number(platform::number(keyCode));
  }
}

// Words come out in a fixed order, so one key event has one spelling: A with Shift and Control
// held gives "CTRL+SHIFT+A". The words and key names are those the parser knows, so the result
// parses back to the same combination.
std::optional<QString> HotkeyText::comboSpec(KeyCode keyCode, Modifiers modifiers) {
  QStringList words;
  if (modifiers & Modifier::Control) words << QStringLiteral("CTRL");
  if (modifiers & Modifier::Alt) words << QStringLiteral("ALT");
  if (modifiers & Modifier::Shift) words << QStringLiteral("SHIFT");
  if (modifiers & Modifier::Super) words << QStringLiteral("CMD");
  // Without a modifier word the text would be read as a single key, not as a combination.
  if (words.isEmpty()) return std::nullopt;
  const std::optional<QString> name = keyName(keyCode);
  if (!name) return std::nullopt;
  words << *name;
  return words.join(u'+');
}

// Warns for each key with a table name except F13 to F20, so A and Space get the warning, and so
// do F1 and the arrow keys. Modifier keys and numbers without a name get none.
std::optional<QString> HotkeyText::singleKeyWarning(KeyCode keyCode) {
  if (isModifierKeyCode(keyCode)) return std::nullopt;
  if (std::ranges::find(kQuietFunctionKeys, keyCode) != std::end(kQuietFunctionKeys)) {
    return std::nullopt;
  }
  if (!keyName(keyCode)) return std::nullopt;
  return QStringLiteral(
      "这个单键会和打字抢：按住它录音的同时，字符也会输入到当前应用。更稳的是右 Alt 或 F13 这类不产生字符的键。");
}

// Meant for refusals only: Ok has no case of its own and would come out as a failure text.
QString HotkeyText::registrationErrorText(platform::HotkeyStatus status) {
  using platform::HotkeyStatus;
  switch (status) {
    case HotkeyStatus::NoKeyCode:
      return QStringLiteral("热键参数无效：当前键盘布局里没有这个键，换一个组合。");
    case HotkeyStatus::NoDisplay:
      return QStringLiteral("热键没有注册：连不上 X 显示服务器（DISPLAY 未设置或不可用），全局热键用不了。");
    case HotkeyStatus::Taken:
      return QStringLiteral(
          "热键冲突：该组合已被其他应用占用。换一个组合，或在桌面的键盘快捷键设置里关掉占用它的功能。");
    // A status without its own text is shown by its number, so the message still tells which one
    // it was.
    default:
      return QStringLiteral("热键注册失败（错误码 ") + QString::number(static_cast<int>(status)) +
             QStringLiteral("）。");
  }
}

}  // namespace dorv
