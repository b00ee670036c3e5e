/*
 * Plays scripted conversations through the lock with a fake embedder that maps a sample value to
 * one of two vectors, so verdicts depend on voice and length alone. Each case gets a fresh Lock
 * and checks the verdicts, the log line, the summary and the number of embedder calls.
 */
#include "sourcelock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorv::sourcelock {
namespace {

// A segment's voice is its sample value: 1 and 2 are two speakers, 9 is
// audio no embedding can be computed for.
std::vector<float> turn(float voice, double secs) {
  // 0.6 s becomes exactly 9600 samples, which check() turns back into 0.6 and so does not treat as
  // short; 0.59 s gives 9440 and is.
  return std::vector<float>(static_cast<size_t>(std::lround(secs * 16000)), voice);
}

struct Said {
  float voice;
  double secs;
  Verdict want;
};

TEST(SourceLock, Scenarios) {
  constexpr Verdict L = Verdict::Locked, K = Verdict::Keep, S = Verdict::Skip;
  struct Case {
    const char* what;
    std::vector<Said> turns;
    const char* summary;
    // Turns under 0.6 s never reach the embedder, so the first case expects 1 from three turns.
    int embeddings;  // calls of the embedder
    const char* trace;
  } cases[] = {
      {"too short before a reference",
       {{1, 0.5, S}, {1, 0.6, L}, {2, 0.59, K}},
       "锁定第 1 段；留下 1 段、跳过 0 段",
       1,
       ""},
      {"turns: the reference never moves",
       {{1, 3, L}, {2, 3, S}, {1, 3, K}, {2, 3, S}, {1, 3, K}, {2, 3, S}, {2, 3, S}},
       "锁定第 1 段；留下 3 段、跳过 4 段",
       7,
       ""},
      {"takeover after 8 s of another voice",
       {{1, 3, L}, {2, 3, S}, {2, 3, S}, {2, 3, L}, {2, 3, K}, {1, 3, S}},
       "锁定第 4 段；留下 2 段、跳过 3 段",
       6,
       "[dorv][sourcelock] 连续 9.0s 不像目标声纹，解锁并改用这一段\n"},
      {"a single long refusal, then the next takes over",
       {{1, 3, L}, {2, 9, S}, {2, 0.6, L}, {1, 3, S}},
       "锁定第 3 段；留下 1 段、跳过 2 段",
       4,
       "[dorv][sourcelock] 连续 9.6s 不像目标声纹，解锁并改用这一段\n"},
      {"no embedding: always kept",
       {{9, 3, K}, {1, 3, L}, {9, 3, K}, {2, 3, S}},
       "锁定第 1 段；留下 1 段、跳过 1 段",
       4,
       ""},
      {"nothing long enough", {{2, 0.3, S}}, "锁定第 0 段；留下 0 段、跳过 0 段", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    Lock lock([&](const std::filesystem::path& model, std::span<const float> s) -> std::optional<std::vector<float>> {
      EXPECT_EQ(model, "/m/speaker.onnx");
      ++calls;
      // Reading s[0] needs a non-empty segment; check() returns before embedding anything shorter
      // than 0.6 s.
      if (s[0] == 9) return std::nullopt;
      // The same voice gives a cosine of 1, the two voices 0.2 / 1.01, about 0.2: well to either
      // side of the 0.62 threshold used below.
      return s[0] == 1 ? std::vector<float>{1, 0.1f} : std::vector<float>{0.1f, 1};
    });
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.turns.size(); ++i) {
      const Said& t = c.turns[i];
      // Numbered as the decode run's filter numbers them.
      EXPECT_EQ(lock.check(turn(t.voice, t.secs), "/m/speaker.onnx", lock.kept() + lock.skipped(), 0.62f), t.want)
          << "turn " << i;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
    EXPECT_EQ(lock.summary(), c.summary);
    EXPECT_EQ(calls, c.embeddings);
  }
}

}  // namespace
}  // namespace dorv::sourcelock
