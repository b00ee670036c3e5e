// Which keycode types which character while text is typed by keysym. A
// character the keymap has at the first level of a key is typed on that
// key; every other one borrows a spare keycode bound to its keysym for the
// time. A client translates a key with the keymap it holds when it reads
// the key, and it fetches the keymap anew only after the server told it of
// a change: a keycode bound again before the target has read the key that
// used it types the new character in place of the old one, or nothing
// once unbound. So a keycode whose key may still wait in a client's queue
// is never bound to another keysym: the pool plans the keys up to the
// first character that would need such a keycode, and the typist waits
// until the target has shown it read everything sent so far (consumed())
// before planning on. Pure bookkeeping, no X calls; one thread.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace dorv::platform::x11 {

class KeyPool {
 public:
  using KeySym = unsigned long;

  // The keymap as read now: keycodes without any keysym, the first-level
  // keysyms of the others, and what each keycode that the pool had bound
  // carries now (NoSymbol, 0, when it lost its binding). Keys sent earlier
  // stay in flight.
  void reset(const std::vector<unsigned int>& spare, std::map<KeySym, unsigned int> direct,
             const std::map<unsigned int, std::vector<KeySym>>& boundNow);

  struct Segment {
    std::vector<std::pair<unsigned int, KeySym>> bind;  // keycodes to bind first
    std::vector<unsigned int> keys;                     // then press and release these, in order
    size_t end = 0;                                     // the keysym after the last one planned
  };
  // Plans the keys from `from` on, as far as the free keycodes reach, at
  // most `maxKeys` of them.
  Segment plan(const std::vector<KeySym>& keysyms, size_t from, size_t maxKeys = 200);
  // The segment's keys went out.
  void sent(const Segment& segment);
  // The target has read every key sent so far.
  void consumed();

  // Keys were sent that the target has not been seen reading.
  bool inFlight() const;
  // No keycode at all can take a character the keymap lacks.
  bool noSpare() const { return slots_.empty(); }
  // The keycodes that carry one of the pool's bindings now.
  std::vector<unsigned int> bound() const;
  // Those keycodes were given back to the keymap.
  void unbound();

 private:
  struct Slot {
    KeySym keysym = 0;   // bound now, 0 for none
    bool busy = false;   // used by a key the target may not have read yet
    size_t lastUse = 0;  // a counter of planned keys, for the least recently used
  };
  std::map<unsigned int, Slot> slots_;
  std::map<KeySym, unsigned int> direct_;
  size_t uses_ = 0;
};

}  // namespace dorv::platform::x11
