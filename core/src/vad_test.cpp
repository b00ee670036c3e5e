// The segmenter on the real Silero model, and run_filtered with it.
#include "vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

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

// The samples of each segment a stream found, each checked to be the
// recording's samples at the place the stream says it starts.
std::vector<std::vector<float>> heard_at(const std::vector<Segmenter::Found>& found, std::span<const float> recording) {
  std::vector<std::vector<float>> out;
  for (const auto& f : found) {
    EXPECT_GE(f.start, 0);
    EXPECT_LE(static_cast<size_t>(f.end()), recording.size());
    if (f.start >= 0 && static_cast<size_t>(f.end()) <= recording.size()) {
      EXPECT_TRUE(std::equal(f.samples.begin(), f.samples.end(), recording.begin() + f.start)) << f.start;
    }
    out.push_back(f.samples);
  }
  return out;
}

// A detector fed as a recording comes in (drains of uneven sizes) cuts
// exactly what a whole pass over the padded recording cuts, and is left
// ready for the next recording.
TEST(Stream, CutsWhatAWholePassCuts) {
  auto whole = Segmenter::create(silero());
  auto streamed = Segmenter::create(silero());
  ASSERT_TRUE(whole && streamed);
  Stream stream(std::move(*streamed));
  const size_t drains[] = {700, 4800, 1, 511, 512, 2049};
  for (const char* name : {"two_phrases.wav", "pauses_20s.wav", "long_60s.wav", "voice_a.wav", "voice_b.wav",
                           "short_300ms.wav", "silence.wav"}) {
    SCOPED_TRACE(name);
    std::vector<float> samples = wav(name);
    whole->reset();
    std::vector<float> padded = samples;
    padded.resize(padded.size() + 8000, 0.0f);
    auto want = whole->accept(padded);
    whole->flush();
    for (auto& s : whole->drain_segments()) want.push_back(std::move(s));

    std::vector<float> heard;
    for (size_t k = 0; heard.size() < samples.size(); ++k) {
      size_t n = std::min(drains[k % std::size(drains)], samples.size() - heard.size());
      heard.insert(heard.end(), samples.begin() + static_cast<ptrdiff_t>(heard.size()),
                   samples.begin() + static_cast<ptrdiff_t>(heard.size() + n));
      stream.feed(heard);
      EXPECT_EQ(stream.fed() % 512, 0u);
      EXPECT_LE(heard.size() - stream.fed(), 511u);
    }
    EXPECT_EQ(heard_at(stream.finish(padded), padded), want);
    Segmenter back = std::move(stream).take();
    back.reset();
    stream = Stream(std::move(back));
  }
}

// `secs` seconds of the 60 s fixture with its pauses left out (20 ms frames
// quieter than a tenth of the peak): speech that never pauses.
std::vector<float> pause_free(size_t secs) {
  std::vector<float> src = wav("long_60s.wav"), flat, out;
  float peak = audio::peak(src);
  for (size_t at = 0; at + 320 <= src.size(); at += 320) {
    double e = 0;
    for (size_t i = at; i < at + 320; ++i) e += src[i] * src[i];
    if (std::sqrt(e / 320) >= 0.1 * peak) flat.insert(flat.end(), src.begin() + at, src.begin() + at + 320);
  }
  while (out.size() < secs * 16000) out.insert(out.end(), flat.begin(), flat.end());
  out.resize(secs * 16000);
  return out;
}

// Two minutes without a pause: no segment over 30 s, nothing lost at the
// cuts, and a stream cuts exactly the same.
TEST(Segmenter, CapsSpeechWithoutPausesAt30Seconds) {
  auto whole = Segmenter::create(silero());
  auto streamed = Segmenter::create(silero());
  ASSERT_TRUE(whole && streamed);
  std::vector<float> speech = pause_free(120);
  auto found = whole->accept(speech);
  whole->flush();
  for (auto& s : whole->drain_segments()) found.push_back(std::move(s));
  ASSERT_GE(found.size(), 4u);
  size_t total = 0;
  for (const auto& s : found) {
    EXPECT_LE(s.size(), 30u * 16000);
    total += s.size();
  }
  EXPECT_GE(total, speech.size() * 95 / 100);
  // The segments follow each other without a gap: together they are one
  // stretch of the recording.
  std::vector<float> joined;
  for (const auto& s : found) joined.insert(joined.end(), s.begin(), s.end());
  EXPECT_NE(std::search(speech.begin(), speech.end(), joined.begin(), joined.end()), speech.end());

  Stream stream(std::move(*streamed));
  for (size_t at = 0; at < speech.size(); at += 1000)
    stream.feed(std::span<const float>(speech).first(std::min(speech.size(), at + 1000)));
  EXPECT_EQ(heard_at(stream.finish(speech), speech), found);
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
