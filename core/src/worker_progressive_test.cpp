// test-labels: threaded
// Progressive decoding as a view on the streaming path, through the
// simulated microphone and the real Silero detector, with an engine that
// answers each segment with its length ("段<samples>") and names the thread
// that asked: the shown text is the closed segments' texts in order, then
// at most the open part's; a segment being recognised at the release is
// kept, the ones still waiting are recognised by the decode in order, each
// segment exactly once.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <regex>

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

struct Heard {
  std::string thread;
  size_t samples = 0;
};

class LengthEngine final : public asr::AsrEngine {
 public:
  std::string_view name() const override { return "lengths"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t) const override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock<std::mutex> l(m);
    heard.push_back({name, s.size()});
    cv.notify_all();
    if (hold_first && heard.size() == 1) cv.wait(l, [&] { return !hold_first; });
    return "段" + std::to_string(s.size());
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> l(m);
      hold_first = false;
    }
    cv.notify_all();
  }
  bool wait_heard(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kWait, [&] { return heard.size() >= n; });
  }
  std::vector<Heard> all() {
    std::lock_guard<std::mutex> l(m);
    return heard;
  }

  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable std::vector<Heard> heard;
  bool hold_first = false;
};

// A core on the Silero detector with the length engine, the simulated
// microphone playing the first `secs` seconds of the long fixture (loud
// enough that the stop leaves it as the detector heard it).
struct Rig {
  explicit Rig(double secs, const char* speed) {
    test::spit(dir.path / "config.toml", "[models]\nvad = \"" + test::silero_model().string() + "\"\n");
    auto long60 = audio::read_wav16(test::wav("long_60s.wav"));
    EXPECT_TRUE(long60);
    if (!long60) return;
    long60->resize(static_cast<size_t>(secs * 16000));
    EXPECT_FALSE(audio::gains(audio::peak(*long60)));
    EXPECT_TRUE(audio::write_wav16(dir.path / "mic.wav", *long60));
    util::env::set("DORV_MIC_WAV", (dir.path / "mic.wav").string());
    util::env::set("DORV_SIM_SPEED", speed);
    auto started = DorvCore::start(dir.path);
    EXPECT_TRUE(started);
    if (!started) return;
    core = std::move(*started);
    core->set_test_mode(true);
    auto e = std::make_unique<LengthEngine>();
    engine = e.get();
    *core->shared()->engine.lock() = std::move(e);
    core->shared()->engine_fallback.store(false);
    EXPECT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
  }
  ~Rig() {
    if (engine) engine->open_gate();
    core.reset();
    util::env::unset("DORV_MIC_WAV");
    util::env::unset("DORV_SIM_SPEED");
  }
  void sync() {
    size_t from = log.size();
    ASSERT_TRUE(core->send(Command::HotwordsChanged{++marker}));
    ASSERT_TRUE(log.wait(from, "hotwords_changed", {{"count", marker}}));
  }

  test::TempDir dir;
  std::shared_ptr<DorvCore> core;
  LengthEngine* engine = nullptr;
  test::EventLog log{kWait};
  uint64_t marker = 1000;
};

std::vector<size_t> segment_lengths(const json& result) {
  std::vector<size_t> out;
  for (const auto& s : result["segments"]) out.push_back(s["samples"].get<size_t>());
  return out;
}

TEST(ProgressiveDictation, ShownTextIsTheClosedSegmentsThenTheOpenPart) {
  Rig r(12.0, "2");
  ASSERT_TRUE(r.core);
  ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
  auto at = r.log.wait(0, "result");
  ASSERT_TRUE(at);
  json result = r.log.at(*at)["payload"];
  std::vector<size_t> segs = segment_lengths(result);
  ASSERT_GE(segs.size(), 3u) << result;
  std::string raw;
  for (size_t n : segs) raw += "段" + std::to_string(n);
  EXPECT_EQ(result["raw_text"], raw);

  // Every shown text came while the key was held, and is the texts of the
  // first k segments, then at most one open part's; k never goes back.
  auto processing = r.log.wait(0, "state", {{"phase", "processing"}});
  ASSERT_TRUE(processing);
  EXPECT_EQ(r.log.count(*processing, "partial_text"), 0u);
  std::vector<json> shown = r.log.all("partial_text");
  ASSERT_GE(shown.size(), 2u);
  const std::regex one_open("(段[0-9]+)?");
  size_t last_k = 0;
  for (const json& p : shown) {
    std::string text = p["text"];
    EXPECT_EQ(p["chars"], util::char_count(text));
    size_t k = 0;
    std::string front;
    while (k < segs.size() && text.rfind(front + "段" + std::to_string(segs[k]), 0) == 0)
      front += "段" + std::to_string(segs[k++]);
    EXPECT_TRUE(std::regex_match(text.substr(front.size()), one_open)) << text;
    EXPECT_GE(k, last_k) << text;
    last_k = k;
  }
  EXPECT_GE(last_k, 1u);

  // Each segment was recognised once: the open parts aside, every length
  // heard is one of the result's, and each of those was heard.
  auto heard = r.engine->all();
  for (size_t n : segs)
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [&](const Heard& h) { return h.samples == n; }), 1) << n;
}

TEST(ProgressiveDictation, ReleaseKeepsTheRunningSegmentAndDecodesTheWaitingOnes) {
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive on" : "progressive off");
    Rig r(12.0, "4");
    ASSERT_TRUE(r.core);
    r.core->shared()->progressive_enabled.store(progressive);
    r.engine->hold_first = true;
    ASSERT_TRUE(r.core->send(Command::HotkeyDown{}));
    ASSERT_TRUE(r.engine->wait_heard(1));
    // Segments close meanwhile and wait; then the key goes up.
    ASSERT_TRUE(r.log.wait_until(0, "meter", [](const json& p) { return p["secs"].get<double>() >= 9.0; }));
    ASSERT_TRUE(r.core->send(Command::HotkeyUp{}));
    r.sync();
    r.engine->open_gate();
    auto at = r.log.wait(0, "result");
    ASSERT_TRUE(at);
    json result = r.log.at(*at)["payload"];
    std::vector<size_t> segs = segment_lengths(result);
    auto heard = r.engine->all();
    ASSERT_GE(heard.size(), 1u);
    EXPECT_EQ(heard[0].thread, "dorv-predecode");
    // The decode recognised the rest, in order, and nothing twice.
    std::vector<size_t> decoded;
    for (const Heard& h : heard)
      if (h.thread == "dorv-decode") decoded.push_back(h.samples);
    if (!progressive) {
      EXPECT_EQ(heard[0].samples, segs.at(0));
      EXPECT_EQ(decoded, std::vector<size_t>(segs.begin() + 1, segs.end()));
      EXPECT_GE(decoded.size(), 2u);  // a segment waited, and the last one
      EXPECT_EQ(heard.size(), segs.size());
    } else {
      // The held run may have been the open part's: then its text is
      // dropped and the decode hears every segment.
      bool kept = heard[0].samples == segs.at(0);
      EXPECT_EQ(decoded, std::vector<size_t>(segs.begin() + (kept ? 1 : 0), segs.end()));
    }
    std::string raw;
    for (size_t n : segs) raw += "段" + std::to_string(n);
    EXPECT_EQ(result["raw_text"], raw);
  }
}

}  // namespace
}  // namespace dorv::lib
