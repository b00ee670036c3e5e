/*
 * Turns a list of profile names and slot texts into global hot keys and routes their presses back
 * to onTrigger. Each registration first tears down the previous one, drops blank slots, adds one
 * handler for the whole set, then registers slot by slot. An id is a position in slots_ plus one,
 * so handleHotkeyEvent and simulate both reach the name through fire. The GlobalHotkeys object is
 * held by pointer and used again in the destructor, so it must outlive this one.
 */
#include "dictation/ProfileHotkeys.h"

#include "dictation/HotkeyText.h"

namespace dorv {
namespace {

// Leading and trailing spaces and tabs only, as the slot texts are stored.
QString trimSpacesAndTabs(const QString& s) {
  qsizetype begin = 0;
  qsizetype end = s.size();
  while (begin < end && (s[begin] == u' ' || s[begin] == u'\t')) ++begin;
  while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'\t')) --end;
  // For " \t" the first loop ends with begin = end = 2, so the count is 0 and the result is empty.
  return s.mid(begin, end - begin);
}

}  // namespace

ProfileHotkeys::ProfileHotkeys(platform::GlobalHotkeys& hotkeys) : hotkeys_(&hotkeys) {}

ProfileHotkeys::~ProfileHotkeys() { unregisterAll(); }

QStringList ProfileHotkeys::registerProfiles(const std::vector<PolishProfile>& profiles) {
  std::vector<std::pair<QString, QString>> pairs;
  pairs.reserve(profiles.size());
  for (const PolishProfile& p : profiles) pairs.emplace_back(p.name, p.slot);
  return registerSlots(pairs);
}

QStringList ProfileHotkeys::registerSlots(const std::vector<std::pair<QString, QString>>& pairs) {
  unregisterAll();
  std::vector<std::pair<QString, QString>> kept;
  for (const auto& pair : pairs) {
    // Blank means no hot key wanted, hence no warning. The pair is kept untrimmed, so a warning
    // quotes the text as stored.
    if (!trimSpacesAndTabs(pair.second).isEmpty()) kept.push_back(pair);
  }
  if (kept.empty()) return {};

  // Adding a handler cannot fail on this desktop layer.
  handlerToken_ =
      hotkeys_->addHandler([this](platform::HotkeyId id, bool pressed) { return handleHotkeyEvent(id, pressed); });
  QStringList warnings;
  for (const auto& [name, slot] : kept) {
    const ParsedHotkey parsed = HotkeyText::parse(slot);
    const ParsedHotkey::Combination* combo = parsed.asCombination();
    if (!combo) {
      warnings << QStringLiteral("「") + name + QStringLiteral("」的槽位 ") + slot +
                      QStringLiteral(" 不是带修饰键的组合，已跳过");
      continue;
    }
    // The id is taken from the slots that succeeded, so a refusal leaves no gap: if the first of
    // two is refused, the second also tries id 1. fire depends on this when it indexes slots_.
    const platform::HotkeyId id{kOwner, uint32_t(slots_.size() + 1)};
    const platform::HotkeyStatus status = hotkeys_->registerHotkey(id, combo->keyCode, combo->modifiers);
    if (status == platform::HotkeyStatus::Ok) {
      slots_.push_back({name, id});
    } else {
      warnings << QStringLiteral("「") + name + QStringLiteral("」的槽位 ") + slot + QStringLiteral(" 注册失败：") +
                      HotkeyText::registrationErrorText(status);
    }
  }
  return warnings;
}

void ProfileHotkeys::unregisterAll() {
  for (const Slot& s : slots_) hotkeys_->unregisterHotkey(s.id);
  slots_.clear();
  // The token is unset when no slot text was given, and the reset makes a second call harmless.
  if (handlerToken_) hotkeys_->removeHandler(*handlerToken_);
  handlerToken_.reset();
}

QStringList ProfileHotkeys::registeredNames() const {
  QStringList names;
  for (const Slot& s : slots_) names << s.name;
  return names;
}

void ProfileHotkeys::simulate(uint32_t id) { handleHotkeyEvent({kOwner, id}, true); }

void ProfileHotkeys::fire(uint32_t id) {
  if (id == 0 || id > slots_.size() || !onTrigger) return;
  // A copy: the callback may register the slots anew.
  const QString name = slots_[id - 1].name;
  onTrigger(name);
}

bool ProfileHotkeys::handleHotkeyEvent(platform::HotkeyId id, bool pressed) {
  // False leaves releases and other owners' keys to the other handlers. A press under kOwner
  // counts as handled even if fire finds no slot for it.
  if (!pressed || id.owner != kOwner) return false;
  fire(id.id);
  return true;
}

}  // namespace dorv
