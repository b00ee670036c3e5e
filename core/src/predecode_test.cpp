// test-labels: threaded
// The book of texts recognised while recording: a kept text is given only
// for the same recording, segment, samples and engine; a stopped recording
// takes no more segments, a new one forgets the old texts.
#include "predecode.h"

#include <gtest/gtest.h>

namespace dorv::lib {
namespace {

TEST(SegmentBook, KeepsTextsOnlyForWhatWasHeard) {
  SegmentBook book;
  const auto* a = reinterpret_cast<const asr::AsrEngine*>(0x10);
  const auto* b = reinterpret_cast<const asr::AsrEngine*>(0x20);
  std::vector<float> seg = {0.1f, 0.2f, 0.3f};
  book.open(1);
  book.add(1, 0, seg);
  book.add(2, 1, seg);  // not the open recording: dropped
  auto job = book.next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->index, 0u);
  EXPECT_TRUE(book.wanted(1));
  book.keep(std::move(*job), "你好", a);

  std::vector<float> other = {0.1f, 0.2f, 0.4f}, shorter = {0.1f, 0.2f};
  struct Case {
    const char* what;
    uint64_t recording;
    size_t index;
    const std::vector<float>* samples;
    const asr::AsrEngine* engine;
    std::optional<std::string> want;
  } cases[] = {
      {"the same", 1, 0, &seg, a, "你好"},
      {"another recording", 2, 0, &seg, a, std::nullopt},
      {"another index", 1, 1, &seg, a, std::nullopt},
      {"other samples", 1, 0, &other, a, std::nullopt},
      {"fewer samples", 1, 0, &shorter, a, std::nullopt},
      {"another engine", 1, 0, &seg, b, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(book.find(c.recording, c.index, *c.samples, c.engine), c.want) << c.what;

  // Stopped: what still waits is dropped, what was kept stays.
  book.add(1, 1, seg);
  book.close(1);
  EXPECT_FALSE(book.wanted(1));
  EXPECT_EQ(book.find(1, 0, seg, a), "你好");
  book.open(2);
  EXPECT_EQ(book.find(1, 0, seg, a), std::nullopt);
  book.stop();
  EXPECT_FALSE(book.next());  // nothing was left waiting
}

}  // namespace
}  // namespace dorv::lib
