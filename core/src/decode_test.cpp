// The decode run's voice lock and source lock on the real speaker-embedding
// extractor (the generated speaker model) and the real detector, with an
// engine that counts its calls. Not labelled threaded: onnxruntime's own
// threads read as false alarms under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "audio.h"
#include "core.h"
#include "decode.h"
#include "testing/files.h"

namespace dorv::lib {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() { return std::getenv("DORV_TEST_FIXTURES"); }

class CountingEngine final : public asr::AsrEngine {
 public:
  explicit CountingEngine(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  std::string_view name() const override { return "counting"; }
  Result<std::string> transcribe(std::span<const float>, int32_t) const override {
    return "第" + std::to_string(++*calls_) + "段";
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

// The three phrases of a voice fixture, cut at its 0.3 s pauses of digital
// silence.
std::vector<std::vector<float>> phrases(const char* file) {
  auto v = audio::read_wav16(fixtures() / "wav" / file);
  EXPECT_TRUE(v);
  std::vector<std::vector<float>> out(1);
  size_t zeros = 0;
  for (float x : *v) {
    zeros = x == 0 ? zeros + 1 : 0;
    if (zeros == 2000) out.emplace_back();
    if (x != 0) out.back().push_back(x);
  }
  return out;
}

class DecodeLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "models");
    fs::copy_file(fixtures() / "models" / std::string(voicelock::kModelFile), voicelock::model_path(dir.path));
    auto started = DorvCore::start(dir.path);
    ASSERT_TRUE(started);
    core = std::move(*started);
    *core->shared()->engine.lock() = std::make_unique<CountingEngine>(calls);
  }

  // Phrases of voice a and b in the order of `who` ("abab"), 0.7 s apart:
  // one segment each for the detector.
  std::vector<float> recording(std::string_view who) {
    std::vector<float> v(6400, 0.0f);
    size_t next[2] = {0, 0};
    for (char c : who) {
      const auto& from = c == 'a' ? a : b;
      const auto& p = from[next[c == 'b']++ % from.size()];
      v.insert(v.end(), p.begin(), p.end());
      v.insert(v.end(), 11200, 0.0f);
    }
    return v;
  }

  DecodeOutcome decode(std::string_view who, bool voice, bool source) {
    DecodeJob job;
    job.cfg = core->config_snapshot();
    job.cfg.models.vad = std::getenv("DORV_TEST_SILERO");
    job.samples = recording(who);
    job.voice_lock = voice;
    job.source_lock = source;
    *calls = 0;
    return decode_run(*core->shared(), std::move(job));
  }

  test::TempDir dir;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DorvCore> core;
  std::vector<std::vector<float>> a = phrases("voice_a.wav"), b = phrases("voice_b.wav");
};

TEST_F(DecodeLocks, RefusedSegmentsAndTheRecognitionAgain) {
  ASSERT_TRUE(core->voice_enroll_wav(fixtures() / "wav" / "voice_a.wav"));
  struct Case {
    const char* who;
    bool voice, source;
    uint64_t refused;
    size_t segments;
    int calls;
    const char* trace;
  } cases[] = {
      {"aaa", true, false, 0, 3, 3, ""},
      {"ab", true, false, 1, 1, 1, "[dorv][voice] 声纹过滤掉 1/2 段\n"},
      {"b", true, false, 1, 0, 0, "[dorv][voice] 声纹过滤掉 1/1 段\n"},
      // Half of three or more refused: recognised again without the gate.
      {"abab", true, false, 0, 4, 2 + 4, "[dorv][voice] 声纹过滤掉 2/4 段，疑似不认你的声音，改为整段重识别\n"},
      {"bbb", true, false, 0, 3, 0 + 3, "[dorv][voice] 声纹过滤掉 3/3 段，疑似不认你的声音，改为整段重识别\n"},
      {"ababa", true, false, 2, 3, 3, "[dorv][voice] 声纹过滤掉 2/5 段\n"},
      // Both on: only the voice lock.
      {"ababa", true, true, 2, 3, 3, "[dorv][voice] 声纹过滤掉 2/5 段\n"},
      // The source lock: the first voice is the reference, without a print.
      {"abab", false, true, 2, 2, 2, "[dorv][sourcelock] 锁定第 1 段；留下 2 段、跳过 2 段\n"},
      {"baa", false, true, 2, 1, 1, "[dorv][sourcelock] 锁定第 1 段；留下 1 段、跳过 2 段\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + (c.voice ? " voice" : "") + (c.source ? " source" : ""));
    testing::internal::CaptureStderr();
    DecodeOutcome o = decode(c.who, c.voice, c.source);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.trace);
    ASSERT_TRUE(o.outcome);
    EXPECT_EQ(o.outcome->refused, c.refused);
    EXPECT_EQ(o.outcome->segments.size(), c.segments);
    EXPECT_EQ(*calls, c.calls);
  }
  EXPECT_TRUE(core->shared()->voice_gate.lock()->has_value());

  // A clear empties the cache: with no print the voice lock has nothing to
  // refuse with.
  ASSERT_TRUE(core->voice_clear());
  EXPECT_FALSE(core->shared()->voice_gate.lock()->has_value());
  testing::internal::CaptureStderr();
  DecodeOutcome o = decode("bbb", true, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(o.outcome);
  EXPECT_EQ(o.outcome->refused, 0u);
  EXPECT_EQ(*calls, 3);
}

}  // namespace
}  // namespace dorv::lib
