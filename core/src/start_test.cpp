// test-labels: threaded
// The start with a recogniser that takes long to build: the core is handed
// out at once, a dictation started meanwhile records at once and is
// recognised by that recogniser once it is built (and warmed); freeing the
// core during the load waits for it and warms nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "asr.h"
#include "core.h"
#include "testing/env.h"
#include "testing/events.h"
#include "testing/files.h"

namespace dorv::lib {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds the recogniser's construction until the test opens it, and keeps
// what the built recogniser was given, in order.
struct Load {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool asked = false;
  struct Heard {
    size_t samples = 0;
    bool silent = false;
  };
  std::vector<Heard> heard;

  void let_go() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_asked() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 30s, [&] { return asked; });
  }
  std::vector<Heard> snapshot() {
    std::lock_guard<std::mutex> l(m);
    return heard;
  }
};

class HeardEngine final : public asr::AsrEngine {
 public:
  explicit HeardEngine(std::shared_ptr<Load> load) : load_(std::move(load)) {}
  std::string_view name() const override { return "heard"; }
  Result<std::string> transcribe(std::span<const float> s, int32_t) const override {
    std::lock_guard<std::mutex> l(load_->m);
    bool silent = std::all_of(s.begin(), s.end(), [](float x) { return x == 0.0f; });
    load_->heard.push_back({s.size(), silent});
    return std::string("听到了");
  }

 private:
  std::shared_ptr<Load> load_;
};

class SlowStart : public ::testing::Test {
 protected:
  void SetUp() override {
    test::spit(dir.path / "config.toml", "[models]\nvad = \"" + test::silero_model().string() + "\"\n");
    set_engine_factory_for_tests([load = load](const config::Config&) -> Result<EngineBox> {
      std::unique_lock<std::mutex> l(load->m);
      load->asked = true;
      load->cv.notify_all();
      load->cv.wait(l, [&] { return load->open; });
      return EngineBox(std::make_unique<HeardEngine>(load));
    });
  }
  void TearDown() override {
    load->let_go();
    core.reset();
    set_engine_factory_for_tests({});
  }

  void start() {
    auto started = DorvCore::start(dir.path);
    ASSERT_TRUE(started);
    core = std::move(*started);
    core->set_test_mode(true);
    ASSERT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
  }

  std::shared_ptr<Load> load = std::make_shared<Load>();
  test::TempDir dir;
  test::EventLog log{60s};
  test::ScopedEnv mic{{"DORV_MIC_WAV", test::wav("two_phrases.wav").string()}, {"DORV_SIM_SPEED", "4"}};
  std::shared_ptr<DorvCore> core;
};

TEST_F(SlowStart, PressDuringTheLoadRecordsAtOnceAndTheWarmedEngineDecodes) {
  start();
  ASSERT_TRUE(load->wait_asked());
  EXPECT_NE(core->diagnose().find("（正在加载；SenseVoice 就绪="), std::string::npos);

  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(log.wait(0, "state", json{{"phase", "listening"}}));
  // The played-in recording ends by itself; its decode waits for the engine.
  auto processing = log.wait(0, "state", json{{"phase", "processing"}});
  ASSERT_TRUE(processing);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_NE(log.at(i)["type"], "result");
  EXPECT_TRUE(load->snapshot().empty());

  load->let_go();
  auto at = log.wait(*processing, "result");
  ASSERT_TRUE(at);
  json r = log.at(*at)["payload"];
  EXPECT_NE(r["raw_text"].get<std::string>().find("听到了"), std::string::npos) << r.dump();

  // The first thing the engine heard was the warm-up's silence, then only
  // the recording.
  auto heard = load->snapshot();
  ASSERT_GE(heard.size(), 2u);
  EXPECT_TRUE(heard[0].silent);
  for (size_t i = 1; i < heard.size(); ++i) EXPECT_FALSE(heard[i].silent) << i;
  EXPECT_EQ(core->diagnose().find("正在加载"), std::string::npos);
}

TEST_F(SlowStart, FreeingTheCoreDuringTheLoadWaitsForItAndWarmsNothing) {
  start();
  ASSERT_TRUE(load->wait_asked());
  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(log.wait(0, "state", json{{"phase", "listening"}}));

  auto freed = std::async(std::launch::async, [c = core] { c->shutdown(); });
  for (int i = 0; i < 3000 && !core->shutting_down(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(core->shutting_down());
  // Not done while the load is held: the loading thread is joined.
  EXPECT_EQ(freed.wait_for(100ms), std::future_status::timeout);
  load->let_go();
  ASSERT_EQ(freed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(load->snapshot().empty());
  size_t events = log.size();
  core.reset();
  EXPECT_EQ(log.size(), events);
}

}  // namespace
}  // namespace dorv::lib
