// test-labels: threaded
// The worker's completion paths that need a recogniser under the test's
// control: outcomes of cancelled or replaced sessions, failed segments and
// their retry, a failed recognition and its retry, and the shutdown wait for
// a running segment retry.
#include "lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "audio.h"
#include "events.h"
#include "test_files.h"

namespace dorv::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

using test::slurp;
using test::TempDir;

fs::path speech_wav() { return fs::path(std::getenv("DORV_TEST_FIXTURES")) / "wav" / "two_phrases.wav"; }

// Standard error, diverted into a file the test can wait on.
class StderrTap {
 public:
  StderrTap() {
    path_ = dir_.path / "stderr.txt";
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrTap() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  bool wait_for(const std::string& needle) {
    for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < kWait;) {
      if (slurp(path_).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  TempDir dir_;
  fs::path path_;
  int saved_ = -1;
};

// What the scripted engine answers, and a gate that holds it inside
// transcribe until the test opens it.
struct Script {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Result<std::string>> answers;
  bool hold = false;
  int entered = 0;

  void close_gate() {
    std::lock_guard<std::mutex> l(m);
    hold = true;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> l(m);
      hold = false;
    }
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kWait, [&] { return entered >= n; });
  }
};

class ScriptEngine final : public asr::AsrEngine {
 public:
  explicit ScriptEngine(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "script"; }
  Result<std::string> transcribe(std::span<const float>, int32_t) const override {
    std::unique_lock<std::mutex> l(s_->m);
    ++s_->entered;
    s_->cv.notify_all();
    s_->cv.wait(l, [&] { return !s_->hold; });
    if (s_->answers.empty()) return std::string("脚本文字");
    Result<std::string> a = std::move(s_->answers.front());
    s_->answers.pop_front();
    return a;
  }

 private:
  std::shared_ptr<Script> s_;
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
  std::optional<size_t> wait(size_t from, const std::string& type, const json& fields = json::object()) {
    std::unique_lock<std::mutex> l(m_);
    std::optional<size_t> found;
    cv_.wait_for(l, kWait, [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (match(events_[i], type, fields)) return found = i, true;
      return false;
    });
    return found;
  }
  size_t count(size_t from, const std::string& type, const json& fields = json::object()) {
    std::lock_guard<std::mutex> l(m_);
    size_t n = 0;
    for (size_t i = from; i < events_.size(); ++i) n += match(events_[i], type, fields);
    return n;
  }
  size_t size() {
    std::lock_guard<std::mutex> l(m_);
    return events_.size();
  }
  json at(size_t i) {
    std::lock_guard<std::mutex> l(m_);
    return events_.at(i);
  }

 private:
  static bool match(const json& ev, const std::string& type, const json& fields) {
    if (ev["type"] != type) return false;
    for (auto& [k, v] : fields.items())
      if (!ev["payload"].contains(k) || ev["payload"][k] != v) return false;
    return true;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// A core on its own directory with the scripted engine installed.
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DorvCore::start(dir.path);
    ASSERT_TRUE(started);
    core = std::move(*started);
    *core->shared()->engine.lock() = std::make_unique<ScriptEngine>(script);
    core->shared()->engine_fallback.store(false);
    ASSERT_EQ(core->set_cb(&Log::cb, &log), 0);
  }
  void TearDown() override {
    script->open_gate();
    core.reset();
  }

  // Everything queued before has been handled once this returns.
  void sync() {
    size_t from = log.size();
    ASSERT_TRUE(core->send(Command::HotwordsChanged{++marker}));
    ASSERT_TRUE(log.wait(from, "hotwords_changed", {{"count", marker}}));
  }

  // A decode of the speech fixture, held inside the engine.
  void held_decode() {
    script->close_gate();
    int entered = script->entered;
    size_t from = log.size();
    ASSERT_TRUE(core->decode_wav(speech_wav()));
    ASSERT_TRUE(log.wait(from, "state", {{"phase", "processing"}}));
    ASSERT_TRUE(script->wait_entered(entered + 1));
  }

  TempDir dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<DorvCore> core;
  Log log;
  uint64_t marker = 1000;
};

TEST_F(LibTest, OutcomeOfACancelledSessionIsDropped) {
  StderrTap tap;
  held_decode();
  size_t from = log.size();
  ASSERT_TRUE(core->send(Command::Cancel{}));
  ASSERT_TRUE(log.wait(from, "state", {{"phase", "idle"}}));
  script->open_gate();
  ASSERT_TRUE(tap.wait_for("丢弃过期的识别结果（任务 t1-1）"));
  EXPECT_EQ(log.count(0, "result"), 0u);
  EXPECT_EQ(log.count(0, "submit_request"), 0u);
  EXPECT_EQ(slurp(dir.path / "history.json").find("脚本文字"), std::string::npos);

  // The decode is over: the next one is not refused as busy.
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(log.at(*res)["payload"]["task_id"], "t2-2");
  EXPECT_EQ(log.count(from, "error", {{"code", "busy"}}), 0u);
}

TEST_F(LibTest, OutcomeOfAReplacedSessionLeavesTheNewOneAlone) {
  StderrTap tap;
  // The new recording hears silence from a WAV (never a sound server),
  // played slowly enough to outlast the test: 2 s at a fifth of the speed.
  util::env::set("DORV_MIC_WAV", (speech_wav().parent_path() / "silence.wav").string());
  util::env::set("DORV_SIM_SPEED", "0.2");
  struct Unset {
    ~Unset() {
      util::env::unset("DORV_MIC_WAV");
      util::env::unset("DORV_SIM_SPEED");
    }
  } unset;
  held_decode();
  size_t from = log.size();
  ASSERT_TRUE(core->send(Command::Cancel{}));
  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(log.wait(from, "state", {{"phase", "listening"}}));
  size_t listening = log.size();
  script->open_gate();
  ASSERT_TRUE(tap.wait_for("丢弃过期的识别结果（任务 t1-1）"));
  // The new recording is still listening: no result, no phase change.
  EXPECT_EQ(log.count(listening, "state"), 0u);
  EXPECT_EQ(log.count(0, "result"), 0u);
  ASSERT_TRUE(core->send(Command::HotkeyUp{}));
  auto e = log.wait(listening, "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(log.at(*e)["payload"]["code"], "no_audio");  // not busy: the old decode no longer counts
  EXPECT_EQ(log.at(*e)["session"], 2);

  // A made-up outcome for a task that is not the one processing is ignored
  // as well, and the real one still completes.
  held_decode();
  from = log.size();
  DecodeOutcome stray;
  stray.task = "t2-2";
  stray.raw_text = "不该出现";
  ASSERT_TRUE(core->send(Command::DecodeDone{std::move(stray)}));
  ASSERT_TRUE(tap.wait_for("丢弃过期的识别结果（任务 t2-2）"));
  script->open_gate();
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(log.at(*res)["payload"]["task_id"], "t3-3");
  EXPECT_EQ(log.at(*res)["payload"]["text"], "脚本文字");  // too short for a closing 。
}

TEST_F(LibTest, FailedSegmentIsKeptAndRetried) {
  script->answers.push_back(err("引擎坏了"));
  script->answers.push_back(std::string("好了"));
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  auto req = log.wait(0, "submit_request");
  ASSERT_TRUE(req);
  auto fs_ev = log.wait(0, "failed_segments");
  ASSERT_TRUE(fs_ev);
  EXPECT_EQ(log.at(*fs_ev)["payload"], (json{{"count", 1}, {"indexes", {0}}}));
  EXPECT_TRUE(
      log.wait(0, "error", {{"code", "partial_result"}, {"message", "1 段里有 1 段没识别成功，已保留成功部分"}}));
  auto res = log.wait(0, "result");
  json r = log.at(*res)["payload"];
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["segments"][0]["error"], "引擎坏了");
  EXPECT_EQ(core->failed_indexes(), std::vector<uint64_t>{0});

  size_t from = log.size();
  ASSERT_TRUE(core->retry_segment(0));
  auto started = log.wait(from, "segment_retry_started");
  ASSERT_TRUE(started);
  EXPECT_GT(log.at(*started)["payload"]["samples"].get<uint64_t>(), 16000u);
  auto done = log.wait(from, "segment_result");
  ASSERT_TRUE(done);
  EXPECT_EQ(log.at(*done)["payload"], (json{{"chars", 2}, {"index", 0}, {"text", "好了"}}));
  sync();
  EXPECT_TRUE(core->failed_indexes().empty());
  Status again = core->retry_segment(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "第 0 段没有可重试的音频");
}

TEST_F(LibTest, FailedRecognitionKeepsItsAudioForARetry) {
  held_decode();
  size_t from = log.size();
  // A pipeline error for the session in processing.
  DecodeOutcome failed;
  failed.task = "t1-1";
  failed.samples = std::vector<float>(8000, 0.25f);
  failed.recording_ms = 500;
  failed.outcome = err("没有录到音频");
  ASSERT_TRUE(core->send(Command::DecodeDone{std::move(failed)}));
  auto e = log.wait(from, "error", {{"code", "asr_failed"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(log.at(*e)["payload"]["message"], "识别失败：没有录到音频。音频已保留 24 小时，可从菜单重试（历史 h1）");
  EXPECT_TRUE(log.wait(*e, "state", {{"phase", "idle"}}));
  auto clip = audio::read_wav16(dir.path / "pending" / "last_failed.wav");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->size(), 8000u);
  EXPECT_NE(slurp(dir.path / "history.json").find("\"status\":\"failed\""), std::string::npos);
  script->open_gate();  // the real outcome of t1-1 comes too late and is dropped

  from = log.size();
  ASSERT_TRUE(core->send(Command::RetryFailed{}));
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(log.at(*res)["payload"]["task_id"], "t2-2");
  EXPECT_EQ(log.at(*res)["payload"]["speech_ms"], 500);  // 8000 samples
  EXPECT_EQ(log.count(0, "result"), 1u);
}

TEST_F(LibTest, ShutdownWaitsBoundedForASegmentRetry) {
  script->answers.push_back(err("引擎坏了"));
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  ASSERT_TRUE(log.wait(0, "submit_request"));
  script->close_gate();
  size_t from = log.size();
  ASSERT_TRUE(core->retry_segment(0));
  ASSERT_TRUE(log.wait(from, "segment_retry_started"));
  ASSERT_TRUE(script->wait_entered(2));
  auto t0 = std::chrono::steady_clock::now();
  core.reset();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 15s);
}

TEST_F(LibTest, ReleaseWaitsOnlyWhileAProgressiveRunIsBusy) {
  auto& busy = core->shared()->progressive_busy;
  auto decode = [&] {
    size_t from = log.size();
    EXPECT_TRUE(core->decode_wav(speech_wav()));
    auto res = log.wait(from, "result");
    EXPECT_TRUE(res);
    if (!res) return uint64_t{0};
    json r = log.at(*res)["payload"];
    EXPECT_TRUE(core->send(Command::SubmitResult{r["task_id"], "ok", ""}));
    return r["engine_wait_ms"].get<uint64_t>();
  };
  EXPECT_EQ(decode(), 0u);  // nothing in flight
  EXPECT_TRUE(core->shared()->progressive_cancel.load());

  // A run that ends soon: the wait ends with it, well before the bound.
  busy.store(true);
  std::thread run([&] {
    std::this_thread::sleep_for(30ms);  // the run's own duration
    busy.store(false);
  });
  EXPECT_LT(decode(), 200u);
  run.join();

  // A run that does not end: the wait gives up after 200 ms.
  busy.store(true);
  EXPECT_GE(decode(), 200u);
  busy.store(false);
}

// A release while a progressive run over (nearly) the whole recording is in
// flight waits for it: its text becomes the committed front and only what
// came after it is decoded (here nothing: less than 0.25 s).
TEST_F(LibTest, ReleaseWaitsForACoveringProgressiveRun) {
  util::env::set("DORV_MIC_WAV", speech_wav().string());
  util::env::set("DORV_SIM_SPEED", "1");
  struct Unset {
    ~Unset() {
      util::env::unset("DORV_MIC_WAV");
      util::env::unset("DORV_SIM_SPEED");
    }
  } unset;
  script->answers.push_back(std::string("甲乙丙"));
  script->close_gate();
  size_t from = log.size();
  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(script->wait_entered(1));  // the first run, 0.8 s in
  ASSERT_TRUE(core->send(Command::HotkeyUp{}));
  sync();
  // Deferred: the stop has not run (it would show processing).
  EXPECT_EQ(log.count(from, "state", {{"phase", "processing"}}), 0u);
  script->open_gate();
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  json r = log.at(*res)["payload"];
  EXPECT_EQ(r["raw_text"], "甲乙丙");
  EXPECT_EQ(r["segments"].size(), 0u);
  EXPECT_EQ(script->entered, 1);
  EXPECT_EQ(log.count(from, "partial_text"), 0u);  // the key was up when it came
}

TEST_F(LibTest, EmitEventFromOutsideTheWorker) {
  core->emit_event("model_done", R"({"id":"sense","path":"/m"})");
  core->emit_event("model_failed", "not json");
  auto done = log.wait(0, "model_done");
  auto failed = log.wait(0, "model_failed");
  ASSERT_TRUE(done && failed);
  EXPECT_EQ(log.at(*done), (json{{"generation", 0},
                                 {"payload", {{"id", "sense"}, {"path", "/m"}}},
                                 {"schema", 1},
                                 {"seq", 0},
                                 {"session", 0},
                                 {"type", "model_done"}}));
  EXPECT_EQ(log.at(*failed)["payload"], json::object());
}

}  // namespace
}  // namespace dorv::lib
