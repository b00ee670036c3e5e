// Dictations through the simulated microphone with the real Silero detector
// and the generated SenseVoice model: the detector that heard the recording
// come in must leave the release exactly the segments (and so the text) a
// whole pass over the stopped recording gives, with progressive decoding on
// and off; a recording the stop raises in level is cut again after the gain.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "audio.h"
#include "core.h"
#include "pipeline.h"
#include "testing/events.h"
#include "testing/files.h"
#include "util.h"
#include "vad.h"

namespace dorv::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The sample count of each segment a whole pass gives for `recording`
// (gained and padded as the stop does).
std::vector<uint64_t> whole_pass(std::vector<float> recording) {
  audio::apply_auto_gain(recording, audio::peak(recording));
  recording.resize(recording.size() + 8000, 0.0f);
  auto seg = vad::Segmenter::create(test::silero_model());
  EXPECT_TRUE(seg);
  if (!seg) return {};
  auto found = seg->accept(recording);
  seg->flush();
  for (auto& s : seg->drain_segments()) found.push_back(std::move(s));
  std::vector<uint64_t> counts;
  for (const auto& s : found) counts.push_back(s.size());
  if (counts.empty()) counts.push_back(recording.size());
  return counts;
}

TEST(StreamedDictation, SegmentsAndTextAreThoseOfAWholePass) {
  test::TempDir dir;
  test::spit(dir.path / "config.toml", "[engine]\nactive = \"sense\"\n[models]\ndir = \"" + test::sense_dir().string() +
                                           "\"\nvad = \"" + test::silero_model().string() + "\"\n");
  auto started = DorvCore::start(dir.path);
  ASSERT_TRUE(started);
  std::shared_ptr<DorvCore> core = std::move(*started);
  core->set_test_mode(true);
  test::EventLog log{60s};
  ASSERT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
  util::env::set("DORV_SIM_SPEED", "4");

  // Two phrases made quiet (peak 0.05): the stop raises them.
  auto two = audio::read_wav16(test::wav("two_phrases.wav"));
  ASSERT_TRUE(two);
  float peak = audio::peak(*two);
  for (float& x : *two) x *= 0.05f / peak;
  fs::path quiet = dir.path / "quiet_two.wav";
  ASSERT_TRUE(audio::write_wav16(quiet, *two));

  for (fs::path wav : {test::wav("two_phrases.wav"), test::wav("voice_a.wav"), test::wav("voice_b.wav"), quiet}) {
    SCOPED_TRACE(wav.filename().string());
    auto samples = audio::read_wav16(wav);
    ASSERT_TRUE(samples);
    std::vector<uint64_t> want = whole_pass(*samples);
    util::env::set("DORV_MIC_WAV", wav.string());
    std::optional<std::string> text;
    for (bool progressive : {true, false}) {
      SCOPED_TRACE(progressive ? "progressive on" : "progressive off");
      core->shared()->progressive_enabled.store(progressive);
      size_t from = log.size();
      ASSERT_TRUE(core->send(Command::HotkeyDown{}));
      auto at = log.wait(from, "result");
      ASSERT_TRUE(at);
      json r = log.at(*at)["payload"];
      std::vector<uint64_t> got;
      for (const auto& s : r["segments"]) got.push_back(s["samples"].get<uint64_t>());
      EXPECT_EQ(got, want);
      if (text) {
        EXPECT_EQ(r["text"], *text);
      }
      text = r["text"].get<std::string>();
      EXPECT_FALSE(text->empty());
      ASSERT_TRUE(core->send(Command::SubmitResult{r["task_id"], "ok", ""}));
      ASSERT_TRUE(log.wait(*at, "state", json{{"phase", "idle"}}));
    }
  }
  core.reset();
  util::env::unset("DORV_MIC_WAV");
  util::env::unset("DORV_SIM_SPEED");
}

// Progressive decoding changes nothing of the result: across lengths (the
// long fixture's first seconds, with its pauses), on and off give the whole
// pass's segments and the same text, and the text shown while the key was
// held is a front of it, never after the release.
TEST(StreamedDictation, ProgressiveOnAndOffAreTheWholePassAcrossLengths) {
  test::TempDir dir;
  test::spit(dir.path / "config.toml", "[engine]\nactive = \"sense\"\n[models]\ndir = \"" + test::sense_dir().string() +
                                           "\"\nvad = \"" + test::silero_model().string() + "\"\n");
  auto started = DorvCore::start(dir.path);
  ASSERT_TRUE(started);
  std::shared_ptr<DorvCore> core = std::move(*started);
  core->set_test_mode(true);
  test::EventLog log{60s};
  ASSERT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
  util::env::set("DORV_SIM_SPEED", "8");
  auto long60 = audio::read_wav16(test::wav("long_60s.wav"));
  ASSERT_TRUE(long60);

  for (double secs : {3.3, 12.6, 31.2}) {
    SCOPED_TRACE(std::to_string(secs) + " s");
    std::vector<float> part(long60->begin(), long60->begin() + static_cast<ptrdiff_t>(secs * 16000));
    fs::path wav = dir.path / "mic.wav";
    ASSERT_TRUE(audio::write_wav16(wav, part));
    auto samples = audio::read_wav16(wav);
    ASSERT_TRUE(samples);
    std::vector<uint64_t> want = whole_pass(*samples);
    util::env::set("DORV_MIC_WAV", wav.string());
    std::optional<json> off;
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(progressive ? "progressive on" : "progressive off");
      core->shared()->progressive_enabled.store(progressive);
      size_t from = log.size();
      ASSERT_TRUE(core->send(Command::HotkeyDown{}));
      auto at = log.wait(from, "result");
      ASSERT_TRUE(at);
      json r = log.at(*at)["payload"];
      std::vector<uint64_t> got;
      for (const auto& s : r["segments"]) got.push_back(s["samples"].get<uint64_t>());
      EXPECT_EQ(got, want);
      if (off) {
        EXPECT_EQ(r["text"], (*off)["text"]);
        EXPECT_EQ(r["raw_text"], (*off)["raw_text"]);
        EXPECT_EQ(r["segments"], (*off)["segments"]);
      }
      off = r;
      auto processing = log.wait(from, "state", json{{"phase", "processing"}});
      ASSERT_TRUE(processing);
      EXPECT_EQ(log.count(*processing, "partial_text"), 0u);
      size_t shown = log.count(from, "partial_text");
      if (!progressive) {
        EXPECT_EQ(shown, 0u);
      } else if (secs > 10) {
        EXPECT_GE(shown, 1u);
      }
      std::string raw = r["raw_text"];
      for (size_t i = from; i < *processing; ++i) {
        json ev = log.at(i);
        if (ev["type"] == "partial_text") {
          EXPECT_EQ(raw.rfind(ev["payload"]["text"].get<std::string>(), 0), 0u) << ev;
        }
      }
      ASSERT_TRUE(core->send(Command::SubmitResult{r["task_id"], "ok", ""}));
      ASSERT_TRUE(log.wait(*at, "state", json{{"phase", "idle"}}));
    }
  }
  core.reset();
  util::env::unset("DORV_MIC_WAV");
  util::env::unset("DORV_SIM_SPEED");
}

// Names the thread of each recognition and answers with the segment's length.
class ThreadEngine final : public asr::AsrEngine {
 public:
  std::string_view name() const override { return "threads"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t) const override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> l(m);
    threads.emplace_back(name);
    return "段" + std::to_string(s.size());
  }
  mutable std::mutex m;
  mutable std::vector<std::string> threads;
};

// A segment the detector closed while the key was held is recognised then,
// on dorv-predecode, and not again at the stop; the text is the same.
TEST(StreamedDictation, ClosedSegmentsAreRecognisedWhileRecording) {
  test::TempDir dir;
  test::spit(dir.path / "config.toml", "[models]\nvad = \"" + test::silero_model().string() + "\"\n");
  auto started = DorvCore::start(dir.path);
  ASSERT_TRUE(started);
  std::shared_ptr<DorvCore> core = std::move(*started);
  core->set_test_mode(true);
  core->shared()->progressive_enabled.store(false);
  auto engine = std::make_unique<ThreadEngine>();
  ThreadEngine* e = engine.get();
  *core->shared()->engine.lock() = std::move(engine);
  core->shared()->engine_fallback.store(false);
  test::EventLog log{60s};
  ASSERT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
  util::env::set("DORV_SIM_SPEED", "1");
  util::env::set("DORV_MIC_WAV", test::wav("two_phrases.wav").string());
  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  auto at = log.wait(0, "result");
  ASSERT_TRUE(at);
  json r = log.at(*at)["payload"];
  ASSERT_EQ(r["segments"].size(), 2u);
  std::string want;
  for (const auto& seg : r["segments"]) want += "段" + std::to_string(seg["samples"].get<uint64_t>());
  EXPECT_EQ(r["raw_text"], want);
  {
    std::lock_guard<std::mutex> l(e->m);
    EXPECT_EQ(e->threads, (std::vector<std::string>{"dorv-predecode", "dorv-decode"}));
  }
  core.reset();
  util::env::unset("DORV_MIC_WAV");
  util::env::unset("DORV_SIM_SPEED");
}

}  // namespace
}  // namespace dorv::lib
