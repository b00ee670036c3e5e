/*
 * Plans typed keysyms as segments of bindings and keycodes, reusing spare keycodes by least recent
 * use. The typist calls reset() with the current keymap, then plan(), makes the returned bindings,
 * sends the keys and reports sent(). When plan() returns no keys while some are in flight, the
 * typist must wait and call consumed() before planning again.
 */
#include "platform/x11/KeyPool.h"

#include <algorithm>
#include <set>

namespace dorv::platform::x11 {

void KeyPool::reset(const std::vector<unsigned int>& spare, std::map<KeySym, unsigned int> direct,
                    const std::map<unsigned int, std::vector<KeySym>>& boundNow) {
  direct_ = std::move(direct);
  std::map<unsigned int, Slot> slots;
  for (unsigned int kc : spare) {
    Slot s;
    // The busy mark and last use carry over, since a key sent earlier may still be unread; only
    // the binding is gone.
    if (auto old = slots_.find(kc); old != slots_.end()) s = old->second;
    s.keysym = 0;
    slots.emplace(kc, s);
  }
  // A keycode still carrying the binding the pool gave it stays the pool's;
  // one that carries anything else now was taken back by someone.
  for (const auto& [kc, syms] : boundNow) {
    auto old = slots_.find(kc);
    if (old == slots_.end() || old->second.keysym == 0 || syms.empty() || syms[0] != old->second.keysym) continue;
    const KeySym ours = old->second.keysym;
    if (!std::all_of(syms.begin(), syms.end(), [ours](KeySym s) { return s == 0 || s == ours; })) continue;
    slots[kc] = old->second;
    // Left in direct_, the keysym would still lead to this keycode after plan() had bound it to
    // another character.
    if (auto d = direct_.find(ours); d != direct_.end() && d->second == kc) direct_.erase(d);
  }
  slots_ = std::move(slots);
}

KeyPool::Segment KeyPool::plan(const std::vector<KeySym>& keysyms, size_t from, size_t maxKeys) {
  Segment seg;
  std::map<KeySym, unsigned int> carrying;
  for (const auto& [kc, s] : slots_) {
    if (s.keysym) carrying.emplace(s.keysym, kc);
  }
  std::set<unsigned int> usedHere;
  size_t j = from;
  for (; j < keysyms.size() && seg.keys.size() < maxKeys; ++j) {
    const KeySym ks = keysyms[j];
    if (auto d = direct_.find(ks); d != direct_.end()) {
      seg.keys.push_back(d->second);
      continue;
    }
    if (auto c = carrying.find(ks); c != carrying.end()) {
      seg.keys.push_back(c->second);
      usedHere.insert(c->second);
      continue;
    }
    // A keycode no key in flight used, and none planned here: an unbound
    // one first, else the one used longest ago.
    auto best = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const Slot& s = it->second;
      if (s.busy || usedHere.count(it->first)) continue;
      if (best == slots_.end() || (s.keysym == 0 && best->second.keysym != 0) ||
          ((s.keysym == 0) == (best->second.keysym == 0) && s.lastUse < best->second.lastUse)) {
        best = it;
      }
    }
    // With direct_ empty, free keycodes 100 and 101 and keysyms A, B, A, C, the first three use
    // 100, 101, 100; C finds both taken, so end is 3.
    if (best == slots_.end()) break;
    // The displaced character must get a new binding if it comes again.
    if (best->second.keysym) carrying.erase(best->second.keysym);
    best->second.keysym = ks;
    carrying[ks] = best->first;
    usedHere.insert(best->first);
    seg.bind.emplace_back(best->first, ks);
    seg.keys.push_back(best->first);
  }
  for (unsigned int kc : usedHere) slots_[kc].lastUse = ++uses_;
  seg.end = j;
  return seg;
}

void KeyPool::sent(const Segment& segment) {
  for (unsigned int kc : segment.keys) {
    // Keys found through direct_ have no slot here and need no mark, as the pool does not rebind
    // them.
    if (auto it = slots_.find(kc); it != slots_.end()) it->second.busy = true;
  }
}

void KeyPool::consumed() {
  for (auto& [kc, s] : slots_) s.busy = false;
}

bool KeyPool::inFlight() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& p) { return p.second.busy; });
}

std::vector<unsigned int> KeyPool::bound() const {
  std::vector<unsigned int> out;
  for (const auto& [kc, s] : slots_) {
    if (s.keysym) out.push_back(kc);
  }
  return out;
}

void KeyPool::unbound() {
  // Busy marks stay, so a keycode with an unread key is still not bound again.
  for (auto& [kc, s] : slots_) s.keysym = 0;
}

}  // namespace dorv::platform::x11
