// The keycode plan of typed text against a target that reads its keys as
// late as it can: every key still in its queue is translated with the
// keymap as it is when the target finally reads, so a keycode bound again
// too early shows as a wrong or missing character.
#include "platform/x11/KeyPool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace dorv::platform::x11 {
namespace {

using KeySym = KeyPool::KeySym;

// A keymap of a few letters at the first level and `spare` empty keycodes.
struct Desk {
  std::map<unsigned int, KeySym> keymap;  // what the server has now
  std::vector<unsigned int> queue;        // keys the target has not read yet
  std::vector<KeySym> read;               // what the target made of the keys it read

  explicit Desk(unsigned int spare) {
    for (unsigned int i = 0; i < 3; ++i) keymap[10 + i] = 'a' + i;  // a b c
    for (unsigned int i = 0; i < spare; ++i) keymap[100 + i] = 0;
  }
  std::vector<unsigned int> spareNow() const {
    std::vector<unsigned int> out;
    for (const auto& [kc, ks] : keymap) {
      if (!ks) out.push_back(kc);
    }
    return out;
  }
  std::map<KeySym, unsigned int> direct() const { return {{'a', 10}, {'b', 11}, {'c', 12}}; }
  void targetReads() {
    for (unsigned int kc : queue) read.push_back(keymap.at(kc));
    queue.clear();
  }
  // Types the whole text as the typist does; the target reads only when the
  // pool waits for it.
  void type(KeyPool& pool, const std::vector<KeySym>& text) {
    std::map<unsigned int, std::vector<KeySym>> boundNow;
    for (unsigned int kc : pool.bound()) boundNow[kc] = {keymap.at(kc)};
    pool.reset(spareNow(), direct(), boundNow);
    size_t next = 0;
    while (next < text.size()) {
      const KeyPool::Segment s = pool.plan(text, next, 7);
      if (s.keys.empty()) {
        ASSERT_TRUE(pool.inFlight()) << "stuck at " << next;
        targetReads();
        pool.consumed();
        continue;
      }
      for (const auto& [kc, ks] : s.bind) keymap[kc] = ks;
      queue.insert(queue.end(), s.keys.begin(), s.keys.end());
      pool.sent(s);
      next = s.end;
    }
  }
};

std::vector<KeySym> keysyms(const std::u32string& text) {
  std::vector<KeySym> out;
  for (char32_t c : text) out.push_back(c < 0x80 ? c : 0x01000000 | c);
  return out;
}

TEST(KeyPool, TextWithMoreCharactersThanSpareKeycodesArrivesExactly) {
  const std::u32string texts[] = {
      U"abc中文输入测试：ABC abc 123，。",
      U"你好，世界。你好，世界。",
      U"表情😀与👍🏽好，再来一遍表情😀与👍🏽好",
  };
  for (unsigned int spare : {1u, 3u, 19u}) {
    for (const std::u32string& t : texts) {
      Desk desk(spare);
      KeyPool pool;
      const std::vector<KeySym> text = keysyms(t);
      desk.type(pool, text);
      desk.targetReads();
      EXPECT_EQ(desk.read, text) << "spare " << spare;
    }
  }
  // Random texts over a larger alphabet, one typing after another with the
  // bindings kept between them.
  std::mt19937 random(7);
  Desk desk(5);
  KeyPool pool;
  std::vector<KeySym> all;
  for (int round = 0; round < 20; ++round) {
    std::vector<KeySym> text;
    for (int i = 0; i < 60; ++i) text.push_back(random() % 4 ? 0x01004e00 + random() % 12 : 'a' + random() % 3);
    desk.type(pool, text);
    all.insert(all.end(), text.begin(), text.end());
  }
  desk.targetReads();
  EXPECT_EQ(desk.read, all);
}

TEST(KeyPool, KeysOnTheKeymapNeedNoBindingAndRepeatsShareOne) {
  KeyPool pool;
  pool.reset({100, 101}, {{'a', 10}}, {});
  const KeyPool::Segment s = pool.plan({'a', 0x01004e2d, 'a', 0x01004e2d}, 0);
  EXPECT_EQ(s.keys, (std::vector<unsigned int>{10, 100, 10, 100}));
  EXPECT_EQ(s.bind, (std::vector<std::pair<unsigned int, KeySym>>{{100, 0x01004e2d}}));
  EXPECT_EQ(s.end, 4u);
}

// Between typings the keymap may change under the pool: a keycode still
// carrying its binding is used again without binding it; one someone else
// took is left alone.
TEST(KeyPool, AKeycodeTakenByOthersIsLeftAlone) {
  KeyPool pool;
  pool.reset({100, 101}, {}, {});
  pool.sent(pool.plan({0x01004e2d, 0x01006587}, 0));
  pool.consumed();
  ASSERT_EQ(pool.bound(), (std::vector<unsigned int>{100, 101}));
  // 100 still has 中 (at two levels), 101 was given F13 by the user.
  pool.reset({}, {{0x01004e2d, 100}, {0xffca, 101}}, {{100, {0x01004e2d, 0, 0x01004e2d}}, {101, {0xffca}}});
  const KeyPool::Segment s = pool.plan({0x01004e2d, 0x01006587}, 0);
  EXPECT_TRUE(s.bind.empty());
  EXPECT_EQ(s.keys, std::vector<unsigned int>{100}) << "文 has no keycode left";
  EXPECT_EQ(s.end, 1u);
  EXPECT_EQ(pool.bound(), std::vector<unsigned int>{100});

  KeyPool none;
  none.reset({}, {{'a', 10}}, {});
  EXPECT_TRUE(none.noSpare());
  EXPECT_TRUE(none.plan({0x01004e2d}, 0).keys.empty());
}

}  // namespace
}  // namespace dorv::platform::x11
