// test-labels: threaded
// The worker's completion paths that need a recogniser under the test's
// control: outcomes of cancelled, replaced or stalled sessions, a stop while
// an old decode runs, failed segments and their retry, a failed recognition
// and its retry, the stub's answer through progressive decoding, writers of
// the hotwords file, and the shutdown wait for a running segment retry.
#include "core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "audio.h"
#include "events.h"
#include "testing/env.h"
#include "testing/events.h"
#include "testing/files.h"
#include "testing/stderr.h"
#include "testing/sync.h"
#include "util.h"

namespace dorv::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

using test::slurp;
using test::StderrTap;
using test::TempDir;

fs::path speech_wav() { return fs::path(std::getenv("DORV_TEST_FIXTURES")) / "wav" / "two_phrases.wav"; }

// A WAV in place of the microphone, played at `speed`, for the scope.
struct SimulatedMic {
  SimulatedMic(const fs::path& wav, const std::string& speed)
      : env{{"DORV_MIC_WAV", wav.string()}, {"DORV_SIM_SPEED", speed}} {}
  test::ScopedEnv env;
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
  explicit ScriptEngine(std::shared_ptr<Script> s, std::string name = "script")
      : s_(std::move(s)), name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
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
  std::string name_;
};

// A core on its own directory with the scripted engine installed.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DorvCore::start(dir.path);
    ASSERT_TRUE(started);
    core = std::move(*started);
    *core->shared()->engine.lock() = std::make_unique<ScriptEngine>(script);
    core->shared()->engine_fallback.store(false);
    ASSERT_EQ(core->set_cb(&test::EventLog::cb, &log), 0);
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
  test::EventLog log{kWait};
  uint64_t marker = 1000;
};

TEST_F(WorkerTest, OutcomeOfACancelledSessionIsDropped) {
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

// A dictation's files are flushed to the disk, which takes milliseconds:
// only after the insertion request, and before the statistics event. The
// last result is in place before (a crash while inserting keeps it), and
// its removal after the insertion is flushed too.
TEST_F(WorkerTest, DictationFilesAreFlushedAfterTheInsertionRequest) {
  test::SyncRecorder rec([&] { return std::to_string(log.count(0, "submit_request")); });
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  auto req = log.wait(0, "submit_request");
  ASSERT_TRUE(req);
  auto stats = log.wait(*req, "stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(rec.names(dir.path),
            (std::vector<std::string>{"pending/last_result.txt", "pending", "history.tmp", ".", "stats.tmp", "."}));
  for (const auto& c : rec.calls()) EXPECT_EQ(c.note, "1") << c.path;
  EXPECT_EQ(slurp(dir.path / "pending" / "last_result.txt"), "脚本文字");
  EXPECT_NE(slurp(dir.path / "history.json").find("脚本文字"), std::string::npos);

  const size_t flushed = rec.calls().size();
  ASSERT_TRUE(core->send(Command::SubmitResult{log.at(*req)["payload"]["task_id"], "ok", ""}));
  ASSERT_TRUE(log.wait(*stats + 1, "stats"));
  EXPECT_FALSE(fs::exists(dir.path / "pending" / "last_result.txt"));
  auto names = rec.names(dir.path);
  names.erase(names.begin(), names.begin() + static_cast<ptrdiff_t>(flushed));
  EXPECT_NE(std::find(names.begin(), names.end(), "pending"), names.end()) << ::testing::PrintToString(names);
}

TEST_F(WorkerTest, OutcomeOfAReplacedSessionLeavesTheNewOneAlone) {
  StderrTap tap;
  // The new recording hears silence from a WAV (never a sound server),
  // played slowly enough to outlast the test: 2 s at a fifth of the speed.
  SimulatedMic mic(speech_wav().parent_path() / "silence.wav", "0.2");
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

// The watchdog tells the user that the audio is kept for a retry: a decode
// that comes back after it keeps that promise, and its text is offered like
// a kept result.
TEST_F(WorkerTest, LateOutcomeOfAStalledDecodeKeepsItsAudioAndText) {
  core->shared()->stall_timeout_ms.store(300);
  held_decode();
  auto stalled = log.wait(0, "error", {{"code", "decode_stalled"}});
  ASSERT_TRUE(stalled);
  EXPECT_EQ(log.at(*stalled)["payload"]["message"], "识别超时（任务 t1-1），音频已保留，可重试");
  ASSERT_TRUE(log.wait(*stalled, "state", {{"phase", "idle"}}));
  core->shared()->stall_timeout_ms.store(60'000);

  size_t from = log.size();
  script->open_gate();
  auto offered = log.wait(from, "pending_result");
  ASSERT_TRUE(offered);
  EXPECT_EQ(log.at(*offered)["payload"], (json{{"chars", 4}, {"text", "脚本文字"}}));
  EXPECT_EQ(core->last_result(), "脚本文字");
  EXPECT_EQ(slurp(dir.path / "pending" / "last_result.txt"), "脚本文字");
  auto clip = audio::read_wav16(dir.path / "pending" / "last_failed.wav");
  ASSERT_TRUE(clip);
  EXPECT_GT(clip->size(), 16000u);
  EXPECT_EQ(log.count(0, "result"), 0u);

  // The kept audio is retried like a failed recognition's.
  from = log.size();
  ASSERT_TRUE(core->send(Command::RetryFailed{}));
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(log.at(*res)["payload"]["task_id"], "t2-2");
}

// A stop while a cancelled session's decode still runs is refused as busy;
// the session still ends at once, and its audio is kept for a retry.
TEST_F(WorkerTest, StopWhileAnOldDecodeRunsEndsTheSessionAndKeepsItsAudio) {
  StderrTap tap;
  held_decode();
  size_t from = log.size();
  ASSERT_TRUE(core->send(Command::Cancel{}));
  ASSERT_TRUE(log.wait(from, "state", {{"phase", "idle"}}));
  from = log.size();
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  auto busy = log.wait(from, "error", {{"code", "busy"}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(log.at(*busy)["payload"]["message"], "上一段还在识别，请稍后再试");
  EXPECT_TRUE(log.wait(*busy, "state", {{"phase", "idle"}}));
  auto clip = audio::read_wav16(dir.path / "pending" / "last_failed.wav");
  auto speech = audio::read_wav16(speech_wav());
  ASSERT_TRUE(clip && speech);
  EXPECT_EQ(clip->size(), speech->size());  // the whole recording, as it was

  script->open_gate();
  ASSERT_TRUE(tap.wait_for("丢弃过期的识别结果（任务 t1-1）"));
  from = log.size();
  ASSERT_TRUE(core->send(Command::RetryFailed{}));
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(log.at(*res)["payload"]["task_id"], "t3-3");
}

// A new recording withdraws the last one's failed segments: the indexes the
// shell reads go with the rows, so no retry is accepted for them.
TEST_F(WorkerTest, NewRecordingWithdrawsTheFailedSegments) {
  SimulatedMic mic(speech_wav().parent_path() / "silence.wav", "0.2");
  script->answers.push_back(err("引擎坏了"));
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  ASSERT_TRUE(log.wait(0, "submit_request"));
  ASSERT_EQ(core->failed_indexes(), std::vector<uint64_t>{0});
  ASSERT_TRUE(core->send(Command::SubmitResult{"t1-1", "ok", ""}));

  size_t from = log.size();
  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(log.wait(from, "state", {{"phase", "listening"}}));
  EXPECT_TRUE(core->failed_indexes().empty());
  Status retry = core->retry_segment(0);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), "第 0 段没有可重试的音频");
  ASSERT_TRUE(core->send(Command::Cancel{}));
}

// With the stub standing in for missing models, its answer is no dictation,
// whether the engine's name or its text tells; the run for the shown text
// still under way at the release changes nothing of that.
TEST_F(WorkerTest, StubAnswerThroughProgressiveDecodingInsertsNothing) {
  SimulatedMic mic(speech_wav(), "1");
  core->shared()->engine_fallback.store(true);
  struct Case {
    const char* engine;
    std::string answer;
  } cases[] = {{"stub", "甲乙丙"}, {"script", std::string(asr::kStubText)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    *core->shared()->engine.lock() = std::make_unique<ScriptEngine>(script, c.engine);
    script->answers = {c.answer, c.answer};
    script->close_gate();
    int entered = script->entered;
    size_t from = log.size();
    ASSERT_TRUE(core->send(Command::HotkeyDown{}));
    ASSERT_TRUE(script->wait_entered(entered + 1));  // the shown text's first run, 0.8 s in
    ASSERT_TRUE(core->send(Command::HotkeyUp{}));
    sync();
    script->open_gate();
    auto e = log.wait(from, "error", {{"code", "asr_failed"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(log.at(*e)["payload"]["message"],
              "语音模型还没下载：打开设置 →「引擎」页，选一个模型后点「下载选中模型」。");
    ASSERT_TRUE(log.wait(*e, "state", {{"phase", "idle"}}));
    EXPECT_EQ(log.count(from, "result"), 0u);
    EXPECT_EQ(script->entered, entered + 2);  // that run, and the decode
  }
}

// Nor is the stub's answer shown while the key is held.
TEST_F(WorkerTest, StubAnswerIsNoPartialText) {
  SimulatedMic mic(speech_wav(), "1");
  core->shared()->engine_fallback.store(true);
  for (const char* engine : {"stub", "script"}) {
    SCOPED_TRACE(engine);
    *core->shared()->engine.lock() = std::make_unique<ScriptEngine>(script, engine);
    script->answers = {std::string(asr::kStubText), std::string(asr::kStubText)};
    const int entered = script->entered;
    size_t from = log.size();
    ASSERT_TRUE(core->send(Command::HotkeyDown{}));
    // The second run starts only after the first one's report was taken.
    ASSERT_TRUE(script->wait_entered(entered + 2));
    sync();
    EXPECT_EQ(log.count(from, "partial_text"), 0u);
    from = log.size();
    ASSERT_TRUE(core->send(Command::Cancel{}));
    ASSERT_TRUE(log.wait(from, "state", {{"phase", "idle"}}));
  }
}

// Writers of hotwords.toml never cross: two callers at once, and the
// worker's reload for configuration changes meanwhile, leave a whole file,
// and the rules in use are the file's.
TEST_F(WorkerTest, HotwordWritersAndTheReloadLeaveOneWholeTable) {
  auto table = [](char tag, int n) {
    json rules = json::array();
    for (int i = 0; i < 40; ++i)
      rules.push_back({{"from", util::cat(tag, std::to_string(n), "-", std::to_string(i))}, {"to", "x"}});
    return rules.dump();
  };
  std::atomic<int> failed{0};
  auto writer = [&](char tag) {
    for (int n = 0; n < 150; ++n)
      if (!core->set_hotwords_json(table(tag, n))) ++failed;
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  std::thread changes([&] {
    for (uint32_t n = 0; n < 150; ++n) {
      std::string message;
      auto edit = [n](config::Config& cfg) {
        cfg.audio.min_record_ms = 400 + n;
        return Status();
      };
      if (core->change_config(edit, message) != 0) ++failed;
    }
  });
  a.join();
  b.join();
  changes.join();
  sync();
  EXPECT_EQ(failed.load(), 0);
  fs::path file = dir.path / "hotwords.toml";
  EXPECT_EQ(core->hotwords_json(), hotwords::Hotwords::parse(slurp(file), file).to_json());
  EXPECT_FALSE(fs::exists(dir.path / "hotwords.tmp"));
}

// The worker's reload (for a configuration change) reads hotwords.toml and
// installs what it read; a table saved meanwhile must not be undone by it.
// The file is a pipe here, so the test decides when the reading ends.
// The reload reads the file and installs its table as one step: a save
// that comes while a reload holds the old text waits for it, and the table
// in force ends up being the one saved.
TEST_F(WorkerTest, ReloadNeverInstallsAnOlderTable) {
  fs::path file = dir.path / "hotwords.toml";
  test::spit(file, "\"旧\" = \"x\"\n");
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_CLOSE_NOWRITE), 0);
  std::optional<std::thread> save;
  {
    // The reload has read the old text and waits here to install it.
    auto table = core->shared()->hotwords.lock();
    std::string message;
    ASSERT_EQ(core->change_config([](config::Config&) { return Status(); }, message), 0);
    pollfd read_done{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&read_done, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())), 1);
    save.emplace([&] { EXPECT_TRUE(core->set_hotwords_json(R"([{"from":"新","to":"y"}])")); });
    std::this_thread::sleep_for(300ms);  // time to save, unless it waits for the reload
    EXPECT_EQ(slurp(file).find("新"), std::string::npos);
  }
  save->join();
  ::close(watch);
  sync();
  EXPECT_EQ(core->hotwords_json(), hotwords::Hotwords::parse(slurp(file), file).to_json());
  EXPECT_NE(core->hotwords_json().find("新"), std::string::npos);
}

TEST_F(WorkerTest, FailedSegmentIsKeptAndRetried) {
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

TEST_F(WorkerTest, FailedRecognitionKeepsItsAudioForARetry) {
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

TEST_F(WorkerTest, ShutdownWaitsBoundedForASegmentRetry) {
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

// The engine held elsewhere when a decode starts: the result reports the wait.
TEST_F(WorkerTest, ReleaseReportsItsWaitForTheEngine) {
  size_t from = log.size();
  std::promise<void> held;
  std::thread other([&] {
    auto engine = core->shared()->engine.lock();
    held.set_value();
    EXPECT_TRUE(log.wait(from, "state", json{{"phase", "processing"}}));
    std::this_thread::sleep_for(600ms);
  });
  held.get_future().wait();
  ASSERT_TRUE(core->decode_wav(speech_wav()));
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_GE(log.at(*res)["payload"]["engine_wait_ms"].get<uint64_t>(), 300u);
  other.join();
}

// A release while the shown text's run is under way does not wait for its
// text: the stop runs at once, and the decode recognises the recording
// itself (the run's text is dropped, and it came too late to be shown).
TEST_F(WorkerTest, ReleaseNeverWaitsForTheShownText) {
  SimulatedMic mic(speech_wav(), "1");
  script->answers = {std::string("甲乙丙"), std::string("丁")};
  script->close_gate();
  size_t from = log.size();
  ASSERT_TRUE(core->send(Command::HotkeyDown{}));
  ASSERT_TRUE(script->wait_entered(1));  // the shown text's first run, 0.8 s in
  ASSERT_TRUE(core->send(Command::HotkeyUp{}));
  sync();
  EXPECT_EQ(log.count(from, "state", {{"phase", "processing"}}), 1u);
  script->open_gate();
  auto res = log.wait(from, "result");
  ASSERT_TRUE(res);
  json r = log.at(*res)["payload"];
  EXPECT_EQ(r["raw_text"], "丁");
  EXPECT_EQ(r["segments"].size(), 1u);
  EXPECT_EQ(script->entered, 2);
  EXPECT_EQ(log.count(from, "partial_text"), 0u);
}

TEST_F(WorkerTest, EmitEventFromOutsideTheWorker) {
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
