// Progressive decoding end to end: the 20 s fixture with pauses through the
// simulated microphone, recognised by an engine that knows the fixture (it
// names the phrases whose middle lies in the audio it is given). Without a
// detector model every window goes to the engine whole: a detector trims a
// little speech where a window starts inside a phrase, which would blur what
// this test is after, the windows' joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "audio.h"
#include "lib.h"
#include "test_files.h"
#include "util.h"

namespace dorv::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path fixtures() { return std::getenv("DORV_TEST_FIXTURES"); }

// The seven phrases of pauses_20s.wav (scripts/gen-fixtures), in order.
const std::vector<std::string> kPhrases = {"我们去公园散步吧", "明天早上八点开会",   "请把这份文件发给我",
                                           "晚上一起吃饭好吗", "这个周末我想去爬山", "火车马上就要到站了",
                                           "谢谢你的帮助"};

// Recognises by position: finds where the given audio lies in the fixture
// (an exact copy: the fixture peaks too high to be gained) and answers the
// phrases whose middle it holds. An ideal recogniser, then, for telling
// lost or twice-decoded audio apart.
class FixtureEngine final : public asr::AsrEngine {
 public:
  explicit FixtureEngine(std::vector<float> wav) : wav_(std::move(wav)) {
    // Phrases are the sound between pauses of 0.35 s or more.
    size_t start = 0, last = 0, zeros = 0;
    bool in = false;
    for (size_t i = 0; i < wav_.size(); ++i) {
      if (wav_[i] != 0) {
        if (!in) start = i, in = true;
        last = i, zeros = 0;
      } else if (in && ++zeros == 5600) {
        middles_.push_back((start + last) / 2), in = false;
      }
    }
    if (in) middles_.push_back((start + last) / 2);
  }
  std::string_view name() const override { return "fixture"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t) const override {
    auto first = std::find_if(s.begin(), s.end(), [](float x) { return x != 0; });
    if (s.end() - first < 64) return std::string();
    auto at = std::search(wav_.begin(), wav_.end(), first, first + 64);
    if (at == wav_.end()) return err("不是这个文件里的声音");
    size_t from = static_cast<size_t>(at - wav_.begin()) - static_cast<size_t>(first - s.begin());
    std::string text;
    for (size_t k = 0; k < middles_.size(); ++k)
      if (middles_[k] >= from && middles_[k] < from + s.size()) text += kPhrases.at(k);
    return text;
  }
  size_t phrases() const { return middles_.size(); }

 private:
  std::vector<float> wav_;
  std::vector<size_t> middles_;
};

class Log {
 public:
  static void cb(const char* text, void* user) {
    auto* log = static_cast<Log*>(user);
    {
      std::lock_guard<std::mutex> l(log->m_);
      log->events_.push_back(json::parse(text));
    }
    log->cv_.notify_all();
  }
  std::optional<json> wait(const std::string& type) {
    std::unique_lock<std::mutex> l(m_);
    std::optional<json> found;
    cv_.wait_for(l, 60s, [&] {
      for (const auto& ev : events_)
        if (ev["type"] == type) return found = ev["payload"], true;
      return false;
    });
    return found;
  }
  std::vector<json> all(const std::string& type) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<json> out;
    for (const auto& ev : events_)
      if (ev["type"] == type) out.push_back(ev["payload"]);
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

TEST(ProgressiveDictation, TwentySecondsWithPausesLoseAndRepeatNothing) {
  fs::path wav = fixtures() / "wav" / "pauses_20s.wav";
  auto samples = audio::read_wav16(wav);
  ASSERT_TRUE(samples);
  auto engine = std::make_unique<FixtureEngine>(*samples);
  ASSERT_EQ(engine->phrases(), kPhrases.size());
  std::string all;
  for (const auto& p : kPhrases) all += p;

  test::TempDir dir;
  test::spit(dir.path / "config.toml", "[models]\nvad = \"" + (dir.path / "no-vad.onnx").string() + "\"\n");
  util::env::set("DORV_MIC_WAV", wav.string());
  util::env::set("DORV_SIM_SPEED", "4");
  auto started = DorvCore::start(dir.path);
  ASSERT_TRUE(started);
  std::shared_ptr<DorvCore> core = std::move(*started);
  *core->shared()->engine.lock() = std::move(engine);
  core->shared()->engine_fallback.store(false);
  Log log;
  ASSERT_EQ(core->set_cb(&Log::cb, &log), 0);

  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  auto result = log.wait("result");
  util::env::unset("DORV_MIC_WAV");
  util::env::unset("DORV_SIM_SPEED");
  ASSERT_TRUE(result);

  // Every phrase once, in order, across the committed windows and the tail.
  EXPECT_EQ((*result)["raw_text"], all);
  // The release decoded only the tail (the recording is 19.5 s).
  uint64_t tail = 0;
  for (const auto& seg : (*result)["segments"]) tail += seg["samples"].get<uint64_t>();
  EXPECT_LT(tail, 10u * 16000) << *result;

  // The shown text grew while speaking: each one a stretch of the
  // dictation, the last one beginning at its start (committed by then).
  std::vector<json> partials = log.all("partial_text");
  ASSERT_GE(partials.size(), 3u);
  for (const auto& p : partials) {
    std::string text = p["text"];
    EXPECT_NE(all.find(text), std::string::npos) << text;
    EXPECT_EQ(p["chars"], util::char_count(text));
  }
  std::string last = partials.back()["text"];
  EXPECT_EQ(all.rfind(last, 0), 0u) << last;
  EXPECT_GT(util::char_count(last), util::char_count(partials.front()["text"].get<std::string>()));
  core.reset();
}

}  // namespace
}  // namespace dorv::lib
