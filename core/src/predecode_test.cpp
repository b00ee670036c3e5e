// test-labels: threaded
// The book of texts recognised while recording: a kept text is given only
// for the same recording, segment, place, length and engine; closed
// segments go before the open part, which a newer segment makes stale; a
// stopped recording leaves what waits to the decode but keeps the text of
// the segment being recognised; the shown text is the segments' texts in
// order, then the open part's.
#include "predecode.h"

#include <gtest/gtest.h>

namespace dorv::lib {
namespace {

TEST(SegmentBook, KeepsTextsOnlyForWhatWasHeard) {
  SegmentBook book;
  const auto* a = reinterpret_cast<const asr::AsrEngine*>(0x10);
  const auto* b = reinterpret_cast<const asr::AsrEngine*>(0x20);
  std::vector<float> seg = {0.1f, 0.2f, 0.3f};
  book.open(1, false);
  book.add(1, 0, 480, seg);
  book.add(2, 1, 960, seg);  // not the open recording: dropped
  auto job = book.next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->index, 0u);
  EXPECT_TRUE(book.wanted(*job));
  EXPECT_FALSE(book.idle());
  book.keep(*job, "你好", a);
  book.done();
  EXPECT_TRUE(book.idle());

  struct Case {
    const char* what;
    uint64_t recording;
    size_t index;
    int64_t start;
    size_t length;
    const asr::AsrEngine* engine;
    std::optional<std::string> want;
  } cases[] = {
      {"the same", 1, 0, 480, 3, a, "你好"},
      {"another recording", 2, 0, 480, 3, a, std::nullopt},
      {"another index", 1, 1, 480, 3, a, std::nullopt},
      {"another place", 1, 0, 512, 3, a, std::nullopt},
      {"fewer samples", 1, 0, 480, 2, a, std::nullopt},
      {"another engine", 1, 0, 480, 3, b, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(book.find(c.recording, c.index, c.start, c.length, c.engine), c.want) << c.what;

  // A failed recognition keeps nothing.
  book.add(1, 1, 960, seg);
  job = book.next();
  ASSERT_TRUE(job);
  book.keep(*job, std::nullopt, a);
  EXPECT_EQ(book.find(1, 1, 960, 3, a), std::nullopt);
  book.stop();
  EXPECT_FALSE(book.next());
}

TEST(SegmentBook, ReleaseKeepsTheRunningSegmentAndLeavesTheQueueToTheDecode) {
  SegmentBook book;
  const auto* e = reinterpret_cast<const asr::AsrEngine*>(0x10);
  book.open(7, true);
  book.add(7, 0, 0, std::vector<float>(4, 0.1f));
  book.add(7, 1, 100, std::vector<float>(5, 0.1f));
  auto running = book.next();
  ASSERT_TRUE(running);
  book.close(7);  // the key went up while segment 0 is recognised
  EXPECT_FALSE(book.wanted(*running));
  book.keep(*running, "甲", e);
  book.done();
  EXPECT_EQ(book.find(7, 0, 0, 4, e), "甲");
  EXPECT_TRUE(book.idle());                           // segment 1 is the decode's now
  EXPECT_EQ(book.shown(*running, ""), std::nullopt);  // nothing is shown after the release
  book.add(7, 2, 200, std::vector<float>(4, 0.1f));
  EXPECT_TRUE(book.idle());
  // A new recording forgets the old one's texts.
  book.open(8, true);
  EXPECT_EQ(book.find(7, 0, 0, 4, e), std::nullopt);
  book.stop();
}

TEST(SegmentBook, OpenPartWaitsForTheSegmentsAndShowsAfterThem) {
  SegmentBook book;
  const auto* e = reinterpret_cast<const asr::AsrEngine*>(0x10);
  book.open(3, true);
  book.add(3, 0, 0, std::vector<float>(4, 0.1f));
  book.add_open(3, 1, std::vector<float>(6, 0.1f));
  book.add_open(3, 0, std::vector<float>(6, 0.1f));  // made before segment 0 closed: ignored
  auto seg = book.next();
  ASSERT_TRUE(seg);
  EXPECT_FALSE(seg->open);
  book.keep(*seg, "今天天气", e);
  EXPECT_EQ(book.shown(*seg, ""), "今天天气");
  auto open = book.next();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->open);
  EXPECT_EQ(open->samples.size(), 6u);
  EXPECT_FALSE(book.open_cancel()->load());
  EXPECT_EQ(book.shown(*open, "不错"), "今天天气不错");
  book.keep(*open, "不错", e);  // an open part keeps no text
  EXPECT_EQ(book.find(3, 1, 0, 6, e), std::nullopt);

  // A segment closing over it makes an open part stale: one running is
  // told to stop, one waiting is dropped.
  book.add(3, 1, 4, std::vector<float>(6, 0.1f));
  EXPECT_TRUE(book.open_cancel()->load());
  EXPECT_FALSE(book.wanted(*open));
  book.add_open(3, 2, std::vector<float>(3, 0.1f));
  book.add(3, 2, 10, std::vector<float>(3, 0.1f));
  auto next = book.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 1u);
  next = book.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 2u);
  EXPECT_FALSE(next->open);
  book.done();
  EXPECT_TRUE(book.idle());

  // A recording that shows nothing takes no open part.
  book.open(4, false);
  book.add_open(4, 0, std::vector<float>(6, 0.1f));
  EXPECT_TRUE(book.idle());
  book.stop();
  EXPECT_FALSE(book.next());
}

}  // namespace
}  // namespace dorv::lib
