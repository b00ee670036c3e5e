// The segmenter on the real Silero model, and run_filtered with it.
#include "vad.h"

#include <gtest/gtest.h>

#include <chrono>

#include "audio.h"
#include "pipeline.h"
#include "testing/files.h"
#include "util.h"

namespace dorv::vad {
namespace {

namespace fs = std::filesystem;

fs::path silero() { return util::env::get("DORV_TEST_SILERO").value_or(""); }
std::vector<float> wav(const char* name) {
  auto s = audio::read_wav16(fs::path(util::env::get("DORV_TEST_FIXTURES").value_or("")) / "wav" / name);
  if (!s) throw Fault(s.error());
  return *s;
}

// Counts its calls and answers with the segment's length.
class LengthEngine final : public asr::AsrEngine {
 public:
  std::string_view name() const override { return "length"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t) const override { return std::to_string(s.size()); }
};

TEST(Segmenter, CreateErrors) {
  test::TempDir dir;
  auto missing = Segmenter::create(dir.path / "none.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "缺少 VAD 模型：" + (dir.path / "none.onnx").string());
  test::spit(dir.path / "bad.onnx", "not a model");
  auto bad = Segmenter::create(dir.path / "bad.onnx");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "VAD 创建失败（模型损坏？）");
}

TEST(Segmenter, CutsTwoPhrasesAndHandsOutEachOnce) {
  auto seg = Segmenter::create(silero());
  ASSERT_TRUE(seg) << seg.error();
  EXPECT_TRUE(seg->accept({}).empty());
  auto samples = wav("two_phrases.wav");
  auto found = seg->accept(samples);
  seg->flush();
  for (auto& s : seg->drain_segments()) found.push_back(std::move(s));
  ASSERT_EQ(found.size(), 2u);
  for (const auto& s : found) EXPECT_GT(s.size(), 16000u);
  EXPECT_LT(found[0].size() + found[1].size(), samples.size());
  EXPECT_TRUE(seg->drain_segments().empty());
}

TEST(Segmenter, AfterAResetCutsAsANewOne) {
  auto cut = [](Segmenter& seg, const std::vector<float>& samples) {
    auto found = seg.accept(samples);
    seg.flush();
    for (auto& s : seg.drain_segments()) found.push_back(std::move(s));
    return found;
  };
  auto pauses = wav("pauses_20s.wav"), two = wav("two_phrases.wav");
  auto fresh = Segmenter::create(silero());
  ASSERT_TRUE(fresh);
  auto want = cut(*fresh, two);
  ASSERT_EQ(want.size(), 2u);
  auto used = Segmenter::create(silero());
  ASSERT_TRUE(used);
  // Left in the middle of a phrase, with a segment not taken out.
  (void)used->accept(std::span(pauses).first(pauses.size() / 2 + 3000));
  used->reset();
  EXPECT_EQ(cut(*used, two), want);
}

TEST(RunFiltered, WithTheDetector) {
  LengthEngine engine;
  auto seg = Segmenter::create(silero());
  ASSERT_TRUE(seg);
  auto two = pipeline::run_filtered(engine, &*seg, wav("two_phrases.wav"), 16000, nullptr, {});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->segments.size(), 2u);
  EXPECT_EQ(two->segments[1].index, 1u);
  EXPECT_EQ(two->text,
            std::to_string(two->segments[0].sample_count) + " " + std::to_string(two->segments[1].sample_count));

  // No speech found: the whole recording is the one segment.
  auto quiet = Segmenter::create(silero());
  ASSERT_TRUE(quiet);
  auto silence = wav("silence.wav");
  auto none = pipeline::run_filtered(engine, &*quiet, silence, 16000, nullptr, {});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->segments.size(), 1u);
  EXPECT_EQ(none->segments[0].sample_count, silence.size());
}

}  // namespace
}  // namespace dorv::vad
