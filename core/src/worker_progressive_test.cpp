// Progressive decoding end to end through the simulated microphone,
// recognised by an engine that knows the audio it is given (it names the
// phrases whose middle lies in it): an ideal recogniser, then, for telling
// lost or twice-decoded audio apart. Two kinds of recording: the 20 s
// fixture with pauses, and made-up monologues without any pause, whose
// runs are predictable (a committing run only once 8 s are pending, so only
// committing runs are longer than 5 s). Without a detector model every
// window goes to the engine whole: a detector trims a little speech where a
// window starts inside a phrase, which would blur what these tests are
// after, the windows' joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "audio.h"
#include "core.h"
#include "testing/events.h"
#include "testing/files.h"
#include "util.h"

namespace dorv::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

fs::path fixtures() { return std::getenv("DORV_TEST_FIXTURES"); }

// The seven phrases of pauses_20s.wav (scripts/gen-fixtures), in order.
const std::vector<std::string> kPhrases = {"我们去公园散步吧", "明天早上八点开会",   "请把这份文件发给我",
                                           "晚上一起吃饭好吗", "这个周末我想去爬山", "火车马上就要到站了",
                                           "谢谢你的帮助"};

// Audio the engine knows, and where its phrases lie.
struct Source {
  std::vector<float> wav;
  std::vector<size_t> middles;
  std::vector<std::string> phrases;

  std::string text() const {
    std::string all;
    for (const auto& p : phrases) all += p;
    return all;
  }
};

// The pauses fixture: phrases are the sound between pauses of 0.35 s or more.
Source pauses_fixture(std::vector<float> wav) {
  Source src{std::move(wav), {}, kPhrases};
  size_t start = 0, last = 0, zeros = 0;
  bool in = false;
  for (size_t i = 0; i < src.wav.size(); ++i) {
    if (src.wav[i] != 0) {
      if (!in) start = i, in = true;
      last = i, zeros = 0;
    } else if (in && ++zeros == 5600) {
      src.middles.push_back((start + last) / 2), in = false;
    }
  }
  if (in) src.middles.push_back((start + last) / 2);
  return src;
}

// `secs` seconds of loud noise without a pause (no quiet cut anywhere),
// written as a WAV and read back as the simulated microphone will; every
// second is one "phrase", a character of its own from `first` on.
Source monologue(const fs::path& path, int secs, char32_t first, uint32_t seed) {
  std::vector<float> wav(static_cast<size_t>(secs) * 16000);
  for (float& x : wav) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);  // -0.5 .. 0.5
  }
  EXPECT_TRUE(audio::write_wav16(path, wav));
  auto read = audio::read_wav16(path);
  EXPECT_TRUE(read);
  Source src{read ? *read : wav, {}, {}};
  for (int k = 0; k < secs; ++k) {
    src.middles.push_back(static_cast<size_t>(k) * 16000 + 8000);
    src.phrases.push_back(util::to_utf8(std::u32string(1, first + static_cast<char32_t>(k))));
  }
  return src;
}

// Holds the first recognition that `when` picks (source index, first
// sample, length) until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  std::function<bool(size_t, size_t, size_t)> when;
  bool holding = false, open = false;
  size_t end = 0;  // of the held window in its source
  std::string text;

  bool wait_held() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kWait, [&] { return holding; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
};

class FixtureEngine final : public asr::AsrEngine {
 public:
  FixtureEngine(std::vector<Source> sources, std::shared_ptr<Gate> gate)
      : sources_(std::move(sources)), gate_(std::move(gate)) {}
  std::string_view name() const override { return "fixture"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t) const override {
    // The sound itself, without the silence a decode pads it with.
    auto first = std::find_if(s.begin(), s.end(), [](float x) { return x != 0; });
    auto last = std::find_if(s.rbegin(), s.rend(), [](float x) { return x != 0; }).base();
    if (last - first < 64) return std::string();
    for (size_t k = 0; k < sources_.size(); ++k) {
      const Source& src = sources_[k];
      auto at = std::search(src.wav.begin(), src.wav.end(), first, first + 64);
      if (at == src.wav.end()) continue;
      size_t from = static_cast<size_t>(at - src.wav.begin());
      size_t end = from + static_cast<size_t>(last - first);
      std::string text;
      for (size_t i = 0; i < src.middles.size(); ++i)
        if (src.middles[i] >= from && src.middles[i] < end) text += src.phrases.at(i);
      hold(k, from, end, text);
      return text;
    }
    return err("不是认识的声音");
  }

 private:
  void hold(size_t source, size_t from, size_t end, const std::string& text) const {
    if (!gate_) return;
    std::unique_lock<std::mutex> l(gate_->m);
    if (gate_->holding || !gate_->when || !gate_->when(source, from, end - from)) return;
    gate_->holding = true;
    gate_->end = end;
    gate_->text = text;
    gate_->cv.notify_all();
    gate_->cv.wait(l, [&] { return gate_->open; });
  }

  std::vector<Source> sources_;
  std::shared_ptr<Gate> gate_;
};

// The payload of the first event at or after `from` of `type` for which
// `pred` holds.
std::optional<json> next_payload(test::EventLog& log, const std::string& type, size_t from = 0,
                                 const test::EventLog::Pred& pred = {}) {
  auto i = log.wait_until(from, type, pred);
  if (!i) return std::nullopt;
  return log.at(*i)["payload"];
}

// A core without a detector model, the engine replaced, the simulated
// microphone at four times real time.
struct Rig {
  Rig() { test::spit(dir.path / "config.toml", "[models]\nvad = \"" + (dir.path / "no-vad.onnx").string() + "\"\n"); }
  ~Rig() {
    gate->release();
    core.reset();
    util::env::unset("DORV_MIC_WAV");
    util::env::unset("DORV_SIM_SPEED");
  }
  void start(std::vector<Source> sources, const fs::path& mic) {
    util::env::set("DORV_MIC_WAV", mic.string());
    util::env::set("DORV_SIM_SPEED", "4");
    auto started = DorvCore::start(dir.path);
    ASSERT_TRUE(started);
    core = std::move(*started);
    *core->shared()->engine.lock() = std::make_unique<FixtureEngine>(std::move(sources), gate);
    core->shared()->engine_fallback.store(false);
    ASSERT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
  }
  // Everything queued before has been handled once this returns.
  void sync() {
    size_t from = log.size();
    ASSERT_TRUE(core->send(Command::HotwordsChanged{++marker}));
    ASSERT_TRUE(next_payload(log, "hotwords_changed", from, [&](const json& p) { return p["count"] == marker; }));
  }

  test::TempDir dir;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<DorvCore> core;
  test::EventLog log{kWait};
  uint64_t marker = 1000;
};

// The result's raw text must be the source's text from its start, at least
// as far as `through` (a position in the source).
void expect_whole_front(const json& result, const Source& src, size_t through) {
  std::string raw = result["raw_text"];
  size_t covered =
      static_cast<size_t>(std::count_if(src.middles.begin(), src.middles.end(), [&](size_t m) { return m < through; }));
  EXPECT_EQ(src.text().rfind(raw, 0), 0u) << raw;
  EXPECT_GE(util::char_count(raw), covered) << raw;
}

TEST(ProgressiveDictation, TwentySecondsWithPausesLoseAndRepeatNothing) {
  fs::path wav = fixtures() / "wav" / "pauses_20s.wav";
  auto samples = audio::read_wav16(wav);
  ASSERT_TRUE(samples);
  Source src = pauses_fixture(*samples);
  ASSERT_EQ(src.middles.size(), kPhrases.size());
  Rig r;
  r.start({src}, wav);

  ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
  auto result = next_payload(r.log, "result");
  ASSERT_TRUE(result);

  // Every phrase once, in order, across the committed windows and the tail.
  std::string all = src.text();
  EXPECT_EQ((*result)["raw_text"], all);
  // The release decoded only the tail (the recording is 19.5 s).
  uint64_t tail = 0;
  for (const auto& seg : (*result)["segments"]) tail += seg["samples"].get<uint64_t>();
  EXPECT_LT(tail, 10u * 16000) << *result;

  // The shown text grew while speaking: each one a stretch of the
  // dictation, the last one beginning at its start (committed by then).
  std::vector<json> partials = r.log.all("partial_text");
  ASSERT_GE(partials.size(), 3u);
  for (const auto& p : partials) {
    std::string text = p["text"];
    EXPECT_NE(all.find(text), std::string::npos) << text;
    EXPECT_EQ(p["chars"], util::char_count(text));
  }
  std::string last = partials.back()["text"];
  EXPECT_EQ(all.rfind(last, 0), 0u) << last;
  EXPECT_GT(util::char_count(last), util::char_count(partials.front()["text"].get<std::string>()));
}

// A second key-down while the session is not idle starts nothing and keeps
// the committed front: once during the recording, once right after the
// release while it waits for the committing run in flight. Both times the
// run in flight is the second committing one (from 12 s on; the first
// committed 0 to 12 s).
TEST(ProgressiveDictation, StrayKeyDownKeepsTheCommittedFront) {
  for (bool release_first : {false, true}) {
    SCOPED_TRACE(release_first ? "while the release waits" : "while listening");
    Rig r;
    fs::path mic = r.dir.path / "mic.wav";
    Source src = monologue(mic, 24, U'一', 7);
    r.gate->when = [](size_t, size_t from, size_t len) { return from > 0 && len > 80'000; };
    r.start({src}, mic);

    ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
    ASSERT_TRUE(r.gate->wait_held());
    if (release_first) {
      ASSERT_TRUE(r.core->send(Command::HotkeyUp{}));
    }
    ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
    r.sync();
    r.gate->release();
    auto result = next_payload(r.log, "result");
    ASSERT_TRUE(result);
    expect_whole_front(*result, src, r.gate->end);
    if (!release_first) {
      EXPECT_EQ((*result)["raw_text"], src.text());
    }
    auto states = r.log.all("state");
    EXPECT_EQ(std::count(states.begin(), states.end(), json{{"phase", "starting"}}), 1);
  }
}

// Cancelled during its first committing run, a dictation's run must not
// land in the next one, started at once on another recording: that one's
// result is its own text from its start.
TEST(ProgressiveDictation, CancelledRecordingsRunStaysOutOfTheNext) {
  Rig r;
  fs::path first = r.dir.path / "first.wav", second = r.dir.path / "second.wav";
  Source a = monologue(first, 14, U'一', 7), b = monologue(second, 14, U'人', 11);
  r.gate->when = [](size_t source, size_t from, size_t len) { return source == 0 && from == 0 && len > 80'000; };
  r.start({a, b}, first);

  ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(r.gate->wait_held());
  ASSERT_TRUE(r.core->send(Command::Cancel{}));
  r.sync();
  util::env::set("DORV_MIC_WAV", second.string());
  size_t from = r.log.size();
  ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(next_payload(r.log, "state", from, [](const json& p) { return p["phase"] == "listening"; }));
  r.gate->release();
  auto result = next_payload(r.log, "result");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["raw_text"], b.text());
}

// Lowered during a recording, the recording limit ends it and drops the
// oldest samples while the release waits for the committing run in flight:
// the committed position must keep pointing at the same audio, so that the
// tail after it is still decoded.
TEST(ProgressiveDictation, RecordLimitWhileTheReleaseWaitsKeepsTheTail) {
  Rig r;
  fs::path mic = r.dir.path / "mic.wav";
  Source src = monologue(mic, 20, U'一', 7);
  r.gate->when = [](size_t, size_t from, size_t len) { return from == 0 && len > 80'000; };
  r.start({src}, mic);

  ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(r.gate->wait_held());
  // 1.5 s more after the held window, then a limit of 5 s.
  double held_secs = static_cast<double>(r.gate->end) / 16000;
  ASSERT_TRUE(
      next_payload(r.log, "meter", 0, [&](const json& p) { return p["secs"].get<double>() >= held_secs + 1.5; }));
  config::Config cfg = r.core->config_snapshot();
  cfg.audio.max_record_secs = 5;
  ASSERT_EQ(r.core->apply_config_now(cfg), 0);
  ASSERT_TRUE(next_payload(r.log, "notice", 0, [](const json& p) { return p["code"] == "record_limit"; }));
  r.gate->release();
  auto result = next_payload(r.log, "result");
  ASSERT_TRUE(result);
  // The held window's text, then at least one more second.
  expect_whole_front(*result, src, r.gate->end + 16000);
}

}  // namespace
}  // namespace dorv::lib
