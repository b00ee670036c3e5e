/*
 * Turns hotkey specs such as CTRL+ALT+SPACE or ALT_R into key codes and modifier masks, produces
 * specs and labels from them, and keeps at most one hotkey registered. A spec is split at plus
 * signs: one piece is looked up as a single key, several must be modifiers followed by a key.
 * registerSpec() then takes one of two routes, a KeyTap for a single key or the platform's global
 * hotkeys for a combination, and mode_ records which one is active. Both routes end in the same
 * onDown and onUp callbacks. unregister() undoes either route and runs before each new
 * registration and on destruction.
 */
#include "Hotkey.h"

#include <QStringList>
#include <algorithm>
#include <iterator>

#include "platform/GlobalHotkeys.h"

namespace dorv {
namespace {

// Synonyms share a mask and masks are joined with OR, so CTRL+CONTROL+A means the same as CTRL+A.
constexpr Hotkey::ModifierWord kModifierWords[] = {
    {"CTRL", Hotkey::kControlKey},  {"CONTROL", Hotkey::kControlKey}, {"ALT", Hotkey::kOptionKey},
    {"OPTION", Hotkey::kOptionKey}, {"SHIFT", Hotkey::kShiftKey},     {"CMD", Hotkey::kCmdKey},
    {"COMMAND", Hotkey::kCmdKey},
};

// Consulted when the spec is a single piece. The bare words ALT or CTRL are missing here because
// they name no particular side, so on their own they are invalid.
constexpr Hotkey::KeyName kSingleModifierKeys[] = {
    {"ALT_R", 61},        {"RIGHT_ALT", 61},     {"OPTION_R", 61},    {"RIGHT_OPTION", 61}, {"ALT_L", 58},
    {"LEFT_ALT", 58},     {"OPTION_L", 58},      {"LEFT_OPTION", 58}, {"CMD_R", 54},        {"RIGHT_CMD", 54},
    {"COMMAND_R", 54},    {"RIGHT_COMMAND", 54}, {"CMD_L", 55},       {"LEFT_CMD", 55},     {"COMMAND_L", 55},
    {"LEFT_COMMAND", 55}, {"CTRL_R", 62},        {"RIGHT_CTRL", 62},  {"CONTROL_R", 62},    {"RIGHT_CONTROL", 62},
    {"CTRL_L", 59},       {"LEFT_CTRL", 59},     {"CONTROL_L", 59},   {"LEFT_CONTROL", 59}, {"SHIFT_R", 60},
    {"RIGHT_SHIFT", 60},  {"SHIFT_L", 56},       {"LEFT_SHIFT", 56},  {"FN", 63},
};

// The distinct codes of the table above. They let a bare number such as 61 be recognised as a
// modifier, just like ALT_R.
constexpr uint16_t kModifierKeyCodes[] = {58, 61, 55, 54, 56, 60, 59, 62, 63};

// Kept in table order as well as in the hash map: where a code has two
// names, the reverse lookup gives the first (RETURN, ESC).
constexpr Hotkey::KeyName kNamedKeys[] = {
    {"SPACE", 49},     {"TAB", 48},     {"RETURN", 36},  {"ENTER", 36},     {"ESC", 53},   {"ESCAPE", 53},
    {"BACKSPACE", 51}, {"DELETE", 117}, {"UP", 126},     {"DOWN", 125},     {"LEFT", 123}, {"RIGHT", 124},
    {"HOME", 115},     {"END", 119},    {"PAGEUP", 116}, {"PAGEDOWN", 121}, {"`", 50},     {"-", 27},
    {"=", 24},         {"[", 33},       {"]", 30},       {"\\", 42},        {";", 41},     {"'", 39},
    {",", 43},         {".", 47},       {"/", 44},       {"F1", 122},       {"F2", 120},   {"F3", 99},
    {"F4", 118},       {"F5", 96},      {"F6", 97},      {"F7", 98},        {"F8", 100},   {"F9", 101},
    {"F10", 109},      {"F11", 103},    {"F12", 111},    {"F13", 105},      {"F14", 107},  {"F15", 113},
    {"F16", 106},      {"F17", 64},     {"F18", 79},     {"F19", 80},       {"F20", 90},
};

// Digits are key names here: "5" means the key with code 23, not code 5. All ten digits are
// listed, so a one-digit piece is found here before it could be read as a number.
constexpr Hotkey::KeyName kLetterKeys[] = {
    {"A", 0},  {"S", 1},  {"D", 2},  {"F", 3},  {"H", 4},  {"G", 5},  {"Z", 6},  {"X", 7},  {"C", 8},
    {"V", 9},  {"B", 11}, {"Q", 12}, {"W", 13}, {"E", 14}, {"R", 15}, {"Y", 16}, {"T", 17}, {"1", 18},
    {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26}, {"8", 28}, {"0", 29},
    {"O", 31}, {"U", 32}, {"I", 34}, {"P", 35}, {"L", 37}, {"J", 38}, {"K", 40}, {"N", 45}, {"M", 46},
};

// Pins the row counts, so adding or losing a row stops the build until the numbers here are
// updated.
static_assert(std::size(kModifierWords) == 7 && std::size(kSingleModifierKeys) == 29 &&
              std::size(kModifierKeyCodes) == 9 && std::size(kNamedKeys) == 47 && std::size(kLetterKeys) == 36);

// F14 to F20 type nothing and applications leave them alone, as F13.
constexpr uint16_t kQuietFunctionKeys[] = {105, 107, 113, 106, 64, 79, 80, 90};

// A repeated name would overwrite the earlier row, so names must be unique within a table;
// repeated codes are allowed.
template <size_t N>
QHash<QString, uint16_t> toMap(const Hotkey::KeyName (&rows)[N]) {
  QHash<QString, uint16_t> map;
  map.reserve(qsizetype(N));
  for (const auto& row : rows) map.insert(QString::fromUtf8(row.name), row.keyCode);
  return map;
}

// Returns the first row with the code, or null. The pointer refers to a static table and stays
// valid.
template <size_t N>
const Hotkey::KeyName* findCode(const Hotkey::KeyName (&rows)[N], uint16_t keyCode) {
  for (const auto& row : rows) {
    if (row.keyCode == keyCode) return &row;
  }
  return nullptr;
}

// Space separators and tab; line breaks stay and make the piece unknown.
bool isSpaceOrTab(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

QString trimSpaces(const QString& s) {
  qsizetype begin = 0;
  qsizetype end = s.size();
  while (begin < end && isSpaceOrTab(s[begin])) ++begin;
  while (end > begin && isSpaceOrTab(s[end - 1])) --end;
  // Spaces inside a piece remain, so PAGE UP is not recognised as PAGEUP.
  return s.mid(begin, end - begin);
}

QStringList splitSpec(const QString& spec) {
  QStringList pieces;
  // Upper-casing makes specs case-insensitive, and empty pieces vanish: " ctrl + + a" becomes CTRL
  // and A. Since plus is the separator, it cannot itself be named as a key.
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
  // Covers both an empty string and a lone minus sign.
  if (i == s.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    // Checking after each digit keeps the 64-bit value far from overflow however long the input
    // is. 4294967295 is accepted, 4294967296 is not.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Lets "-0" through as 0 and rejects "-5".
  if (negative && value != 0) return std::nullopt;
  return uint32_t(value);
}

std::optional<uint32_t> modifierMask(const QString& word) {
  for (const auto& row : kModifierWords) {
    if (word == QLatin1String(row.word)) return row.mask;
  }
  return std::nullopt;
}

// The key of a combination: a named key, a letter key, or a bare number.
std::optional<uint32_t> comboKey(const QString& piece) {
  // Names are tried before numbers, so "9" is the digit key with code 25, whereas "49" matches no
  // name and is taken as code 49, the space key.
  if (auto it = Hotkey::namedKeys().constFind(piece); it != Hotkey::namedKeys().cend()) return *it;
  if (auto it = Hotkey::letterKeys().constFind(piece); it != Hotkey::letterKeys().cend()) return *it;
  return readUInt32(piece);
}

std::optional<Hotkey::Combo> comboOf(const QStringList& pieces) {
  if (pieces.isEmpty()) return std::nullopt;
  uint32_t mask = 0;
  // Each piece but the last must be a modifier, so A+CTRL fails at A.
  for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
    const std::optional<uint32_t> bit = modifierMask(pieces[i]);
    if (!bit) return std::nullopt;
    mask |= *bit;
  }
  const std::optional<uint32_t> key = comboKey(pieces.last());
  // A spec with one piece skips the loop and leaves the mask at 0, which is how a key without
  // modifiers is refused.
  if (!key || mask == 0) return std::nullopt;
  return Hotkey::Combo{*key, mask};
}

ParsedHotkey singleKeyOf(const QString& piece) {
  // Left and right modifier names are tried first, and these alone are marked as modifiers by
  // name.
  for (const auto& row : kSingleModifierKeys) {
    if (piece == QLatin1String(row.name)) return ParsedHotkey::singleKey(row.keyCode, true);
  }
  if (auto it = Hotkey::namedKeys().constFind(piece); it != Hotkey::namedKeys().cend()) {
    return ParsedHotkey::singleKey(*it, false);
  }
  if (auto it = Hotkey::letterKeys().constFind(piece); it != Hotkey::letterKeys().cend()) {
    return ParsedHotkey::singleKey(*it, false);
  }
  // Bare codes from 0 to 200 are accepted here and 201 is invalid. comboKey() has no such limit.
  // The modifier flag comes from the code, so "61" behaves as ALT_R does.
  if (const std::optional<uint32_t> n = readUInt32(piece); n && *n < 201) {
    const auto code = uint16_t(*n);
    return ParsedHotkey::singleKey(code, Hotkey::isModifierKeyCode(code));
  }
  return ParsedHotkey::invalid();
}

}  // namespace

std::span<const Hotkey::ModifierWord> Hotkey::modifierWords() { return kModifierWords; }
std::span<const Hotkey::KeyName> Hotkey::singleModifierKeys() { return kSingleModifierKeys; }
std::span<const uint16_t> Hotkey::modifierKeyCodes() { return kModifierKeyCodes; }

bool Hotkey::isModifierKeyCode(uint16_t keyCode) {
  return std::ranges::find(kModifierKeyCodes, keyCode) != std::end(kModifierKeyCodes);
}

const QHash<QString, uint16_t>& Hotkey::namedKeys() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const QHash<QString, uint16_t> map = toMap(kNamedKeys);
  return map;
}

const QHash<QString, uint16_t>& Hotkey::letterKeys() {
  static const QHash<QString, uint16_t> map = toMap(kLetterKeys);
  return map;
}

ParsedHotkey Hotkey::parse(const QString& spec) {
  const QStringList pieces = splitSpec(spec);
  // Exactly one piece means a single key. An empty spec has no pieces, fails in comboOf() and ends
  // up invalid.
  if (pieces.size() == 1) return singleKeyOf(pieces.first());
  if (const std::optional<Combo> combo = comboOf(pieces)) {
    return ParsedHotkey::combination(combo->keyCode, combo->modifiers);
  }
  return ParsedHotkey::invalid();
}

// Unlike parse(), this returns nullopt for a single key such as F13.
std::optional<Hotkey::Combo> Hotkey::parseCombo(const QString& spec) { return comboOf(splitSpec(spec)); }

QString Hotkey::displayName(const QString& spec) {
  // Labels are made from the parsed result, so spelling and order are normalised: "enter" shows as
  // RETURN, and "alt+ctrl+space" as ⌃⌥SPACE.
  const ParsedHotkey parsed = parse(spec);
  if (const auto* single = parsed.asSingleKey()) {
    if (single->isModifier) return modifierKeyDisplayName(single->keyCode);
    const std::optional<QString> name = keyName(single->keyCode);
    if (!name) return QStringLiteral("键码 ") + QString::number(single->keyCode);
    return *name == u"SPACE" ? QStringLiteral("空格") : *name;
  }
  // Symbols follow a fixed order whatever the order in the spec. The 16-bit check matters because
  // a narrowing cast would turn 65585 into 49 and label it SPACE; instead the number is shown.
  if (const auto* combo = parsed.asCombination()) {
    QString label;
    if (combo->modifiers & kControlKey) label += QStringLiteral("⌃");
    if (combo->modifiers & kOptionKey) label += QStringLiteral("⌥");
    if (combo->modifiers & kShiftKey) label += QStringLiteral("⇧");
    if (combo->modifiers & kCmdKey) label += QStringLiteral("⌘");
    // A bare number past the 16-bit key codes names no key either.
    const std::optional<QString> name = combo->keyCode <= UINT16_MAX ? keyName(uint16_t(combo->keyCode)) : std::nullopt;
    label += name ? *name : QStringLiteral("键") + QString::number(combo->keyCode);
    return label;
  }
  // An invalid spec is shown as the user wrote it.
  return spec;
}

// The name returned is one that parsing maps back to the same code. Modifier keys are in neither
// table and give nullopt.
std::optional<QString> Hotkey::keyName(uint16_t keyCode) {
  if (const KeyName* row = findCode(kNamedKeys, keyCode)) return QString::fromUtf8(row->name);
  if (const KeyName* row = findCode(kLetterKeys, keyCode)) return QString::fromUtf8(row->name);
  return std::nullopt;
}

// The names chosen here are ones parse() reads back to the same code: 54 gives CMD_R, which gives
// 54.
QString Hotkey::modifierKeySpec(uint16_t keyCode) {
  switch (keyCode) {
    case 54:
      return QStringLiteral("CMD_R");
    case 55:
      return QStringLiteral("CMD_L");
    case 56:
      return QStringLiteral("SHIFT_L");
    case 58:
      return QStringLiteral("ALT_L");
    case 59:
      return QStringLiteral("CTRL_L");
    case 60:
      return QStringLiteral("SHIFT_R");
    case 61:
      return QStringLiteral("ALT_R");
    case 62:
      return QStringLiteral("CTRL_R");
    case 63:
      return QStringLiteral("FN");
    default:
      return QString::number(keyCode);
  }
}

// Covers the same nine codes as modifierKeySpec(), but the result is a label for display and
// cannot be parsed.
QString Hotkey::modifierKeyDisplayName(uint16_t keyCode) {
  switch (keyCode) {
    case 54:
      return QStringLiteral("右 Command");
    case 55:
      return QStringLiteral("左 Command");
    case 56:
      return QStringLiteral("左 Shift");
    case 58:
      return QStringLiteral("左 Option");
    case 59:
      return QStringLiteral("左 Control");
    case 60:
      return QStringLiteral("右 Shift");
    case 61:
      return QStringLiteral("右 Option");
    case 62:
      return QStringLiteral("右 Control");
    case 63:
      return QStringLiteral("Fn");
    default:
      return QStringLiteral("键码 ") + QString::number(keyCode);
  }
}

// Takes event flags, a different set of constants from the masks in Combo, so the two must not be
// mixed. Control and Shift with code 0 give CTRL+SHIFT+A, which parseCombo() can read. Without a
// modifier or a name for the key there is no spec.
std::optional<QString> Hotkey::comboSpec(uint16_t keyCode, uint64_t modifierFlags) {
  QStringList words;
  if (modifierFlags & kControlFlag) words << QStringLiteral("CTRL");
  if (modifierFlags & kOptionFlag) words << QStringLiteral("ALT");
  if (modifierFlags & kShiftFlag) words << QStringLiteral("SHIFT");
  if (modifierFlags & kCommandFlag) words << QStringLiteral("CMD");
  if (words.isEmpty()) return std::nullopt;
  const std::optional<QString> name = keyName(keyCode);
  if (!name) return std::nullopt;
  words << *name;
  return words.join(u'+');
}

// Nullopt means no warning. Modifiers and the quiet function keys are exempt, and so are codes
// without a name. F1, code 122, does get the warning; F13, code 105, does not.
std::optional<QString> Hotkey::singleKeyWarning(uint16_t keyCode) {
  if (isModifierKeyCode(keyCode)) return std::nullopt;
  if (std::ranges::find(kQuietFunctionKeys, keyCode) != std::end(kQuietFunctionKeys)) {
    return std::nullopt;
  }
  if (!keyName(keyCode)) return std::nullopt;
  return QStringLiteral(
      "这个单键会和打字抢：按住它录音的同时，字符也会输入到当前应用。更稳的是右 Option、Fn 或 F13 "
      "这类不产生字符的键。");
}

QString Hotkey::registrationErrorText(int32_t status, uint32_t keyCode, uint32_t modifiers) {
  switch (status) {
    case platform::GlobalHotkeys::kNoKeyCode:
      return QStringLiteral("热键参数无效：需要至少一个修饰键（⌃⌥⌘⇧），不能是纯字母键。");
    case platform::GlobalHotkeys::kTaken: {
      // Command with Space gets its own text because the system's search normally holds that
      // combination.
      const bool spotlight = (modifiers & kCmdKey) && keyCode == kSpaceKeyCode;
      return QStringLiteral("热键冲突：") +
             (spotlight ? QStringLiteral("⌘Space 很可能被「聚焦搜索」占用")
                        : QStringLiteral("该组合已被其他应用占用")) +
             QStringLiteral("。换一个组合，或在系统设置里关掉占用它的功能。");
    }
    default:
      return QStringLiteral("热键注册失败（错误码 ") + QString::number(status) + QStringLiteral("）。");
  }
}

// --- the registering object ---

Hotkey::Hotkey(platform::GlobalHotkeys& hotkeys, KeyTap::NewTap newTap)
    : hotkeys_(&hotkeys), keyTap_(std::make_unique<KeyTap>(std::move(newTap), 61, true)) {}

// The registered handler captures this object, so it must be removed before the members are
// destroyed.
Hotkey::~Hotkey() { unregister(); }

Hotkey::Outcome Hotkey::registerSpec(const QString& spec) {
  const ParsedHotkey parsed = parse(spec);
  // Checked before anything is released, so a malformed spec leaves the current hotkey working.
  // After this point the old one is gone, even if the new registration fails.
  if (parsed.isInvalid()) return {false, QStringLiteral("快捷键格式不对：例 CTRL+ALT+SPACE、ALT_R、F13")};
  unregister();
  if (const ParsedHotkey::SingleKey* single = parsed.asSingleKey()) {
    // The target is set before start(), so the tap begins with the new key and not the previous
    // one.
    keyTap_->targetKeyCode = single->keyCode;
    keyTap_->isModifier = single->isModifier;
    // The tap dies with this object, so the closures never outlive it.
    keyTap_->onDown = [this] {
      // The callback is read at the time of the press, so it may be assigned after registration.
      // Calling a copy keeps the function alive if it replaces onDown while running.
      if (auto f = onDown) f();
    };
    keyTap_->onUp = [this] {
      if (auto f = onUp) f();
    };
    // A returned text is the reason for refusal. The closures are cleared here because mode_ is
    // still none, and unregister() would therefore skip the tap.
    if (std::optional<QString> refused = keyTap_->start()) {
      keyTap_->onDown = nullptr;
      keyTap_->onUp = nullptr;
      return {false, std::move(refused)};
    }
    mode_ = Mode::singleKey;
    // Success can carry a text as well: here it is a warning, not an error, so callers must look
    // at the first field.
    return {true, singleKeyWarning(single->keyCode)};
  }
  // Invalid and single-key results have already returned, so this pointer is not null.
  const ParsedHotkey::Combination* combo = parsed.asCombination();
  Outcome outcome = registerCarbon(combo->keyCode, combo->modifiers);
  if (outcome.ok) mode_ = Mode::carbon;
  return outcome;
}

Hotkey::Outcome Hotkey::registerCarbon(uint32_t keyCode, uint32_t modifiers) {
  // A second call while registered does nothing and keeps the existing key; to change it,
  // unregister() must run first, as registerSpec() does.
  if (registered_) return {true, std::nullopt};
  // Installing a handler cannot fail here, unlike on the system this mirrors.
  handlerToken_ =
      hotkeys_->addHandler([this](platform::HotkeyId id, bool pressed) { return handleCarbonEvent(id, pressed); });
  // The handler is already in place, so a press right after registration finds a receiver.
  const int status = hotkeys_->registerHotkey(kHotkeyId, keyCode, modifiers);
  if (status != platform::GlobalHotkeys::kOk) {
    // The handler stays until the next unregister().
    return {false, registrationErrorText(status, keyCode, modifiers)};
  }
  // Set on success alone, so unregister() releases the key just when it was really taken, while
  // the handler is tracked by its own token.
  hotKeyRef_ = true;
  registered_ = true;
  return {true, std::nullopt};
}

// Each part is released according to its own marker, so this also works when nothing is
// registered, when called twice, or after a failed registration that left just the handler.
void Hotkey::unregister() {
  if (hotKeyRef_) hotkeys_->unregisterHotkey(kHotkeyId);
  if (handlerToken_) hotkeys_->removeHandler(*handlerToken_);
  hotKeyRef_ = false;
  handlerToken_.reset();
  registered_ = false;
  if (mode_ == Mode::singleKey) {
    keyTap_->stop();
    keyTap_->onDown = nullptr;
    keyTap_->onUp = nullptr;
  }
  mode_ = Mode::none;
}

// Called for the hotkeys of other owners too. The return value says whether the event was
// consumed, and that is true for our signature even when no callback is set.
bool Hotkey::handleCarbonEvent(platform::HotkeyId id, bool pressed) {
  // Another signature (the profile keys) goes on to the other handlers.
  if (id.signature != kHotkeyId.signature) return false;
  // Copies the callback before calling it, as the tap closures do, so it may replace itself or
  // unregister the hotkey while running.
  if (auto f = pressed ? onDown : onUp) f();
  return true;
}

}  // namespace dorv
