// test-labels: threaded
// The core through its public header only: start-up with kept results, the
// event envelope as delivered, session commands, configuration and data
// exports, and shutdown (also from inside the callback), all on the stub
// engine. Events arrive on core
// threads and are awaited with generous bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dorv.h"
#include "testing/core_rig.h"

namespace {

using namespace dorv_test;

TEST(CoreApi, AbiVersionIsTheHeadersVersion) {
  int32_t v = dorv_abi_version();
  EXPECT_EQ(v >> 16, DORV_ABI_MAJOR);
  EXPECT_EQ(v & 0xFFFF, DORV_ABI_MINOR);
}

TEST(CoreApi, NullOrNonUtf8DirectoryUsesTheConfiguredDefault) {
  TempDir env_dir;
  const char* old = std::getenv("DORV_CONFIG_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DORV_CONFIG_DIR", env_dir.path.c_str(), 1);
  for (const char* dir : {static_cast<const char*>(nullptr), "/tmp/\xff\xfe"}) {
    fs::remove(env_dir.path / "config.toml");
    dorv::CorePtr h(dorv_core_new(dir));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(fs::exists(env_dir.path / "config.toml"));
    auto cfg = json::parse(*take(dorv_get_config_json(h.get())));
    EXPECT_EQ(fs::path(cfg["dir"].get<std::string>()), env_dir.path);
  }
  if (saved)
    ::setenv("DORV_CONFIG_DIR", saved->c_str(), 1);
  else
    ::unsetenv("DORV_CONFIG_DIR");
}

TEST(CoreApi, KeptResultIsOfferedAtStartAndBlankOneDeleted) {
  // The worker starts before the callback can be installed, so the
  // pending_result event is lost; its seq is used up all the same.
  Core kept("", [](const fs::path& d) { spit(d / "pending" / "last_result.txt", "  昨天的文字 \n"); });
  ASSERT_NE(kept.h, nullptr);
  kept.sync();
  EXPECT_EQ(take(dorv_get_last_result(kept.h)), "昨天的文字");
  auto idle = kept.events.wait(0, "state");
  ASSERT_TRUE(idle);
  EXPECT_EQ(kept.events.at(*idle)["seq"], 2);

  Core blank("", [](const fs::path& d) { spit(d / "pending" / "last_result.txt", " \n\t "); });
  blank.sync();
  EXPECT_FALSE(fs::exists(blank.dir.path / "pending" / "last_result.txt"));
  EXPECT_EQ(take(dorv_get_last_result(blank.h)), std::nullopt);

  // Bytes that are not UTF-8 are no text: not offered, and left alone.
  Core garbled("", [](const fs::path& d) { spit(d / "pending" / "last_result.txt", "昨天\xff\xfe的"); });
  garbled.sync();
  EXPECT_EQ(take(dorv_get_last_result(garbled.h)), std::nullopt);
  EXPECT_TRUE(fs::exists(garbled.dir.path / "pending" / "last_result.txt"));

  // Kept files expire after a day.
  Core old("", [](const fs::path& d) {
    spit(d / "pending" / "last_failed.wav", "RIFF");
    spit(d / "pending" / "fresh.txt", "x");
    auto day_ago = fs::file_time_type::clock::now() - 24h - 2s;
    fs::last_write_time(d / "pending" / "last_failed.wav", day_ago);
  });
  old.sync();
  EXPECT_FALSE(fs::exists(old.dir.path / "pending" / "last_failed.wav"));
  EXPECT_TRUE(fs::exists(old.dir.path / "pending" / "fresh.txt"));
}

// Temporaries of a write killed before its rename are removed at start (one
// may hold the API key), the real files kept; other names stay.
TEST(CoreApi, StaleTemporariesAreRemovedAtStart) {
  const char* ours[] = {"config.toml.tmp",        "history.tmp",  "stats.tmp",
                        "hotwords.tmp",           "profiles.tmp", "voice_print.tmp",
                        "pending/last_result.tmp"};
  Core c("[engine]\nactive = \"stub\"\n", [&](const fs::path& d) {
    for (const char* name : ours) spit(d / name, "[polish]\napi_key = \"sk-half");
    spit(d / "history.json", "[]");
    spit(d / "notes.tmp", "not ours");
  });
  ASSERT_NE(c.h, nullptr);
  c.sync();
  for (const char* name : ours) EXPECT_FALSE(fs::exists(c.dir.path / name)) << name;
  EXPECT_EQ(slurp(c.dir.path / "config.toml"), "[engine]\nactive = \"stub\"\n");
  EXPECT_EQ(slurp(c.dir.path / "history.json"), "[]");
  EXPECT_EQ(slurp(c.dir.path / "notes.tmp"), "not ours");
}

// A configuration that cannot be read is the shell's to report: loading
// prints nothing of it, and the JSON form carries it as load_warning.
TEST(CoreApi, LoadWarningGoesToTheShellNotToStandardError) {
  std::optional<Core> c;
  std::string printed;
  {
    StderrTap tap;
    c.emplace("[engine\nactive = ");
    c->sync();
    printed = tap.text();
  }
  ASSERT_NE(c->h, nullptr);
  json cfg = json::parse(*take(dorv_get_config_json(c->h)));
  ASSERT_TRUE(cfg["load_warning"].is_string());
  std::string warning = cfg["load_warning"];
  EXPECT_TRUE(warning.starts_with("config.toml 解析失败（已用默认值）：")) << warning;
  EXPECT_EQ(printed.find("config.toml"), std::string::npos) << printed;
}

TEST(CoreApi, EnvelopesAreNumberedAndOutsideEventsCarryZeros) {
  Core c;
  ASSERT_EQ(dorv_debug_submit_text(c.h, "编号"), 0);
  auto req = c.events.wait(0, "submit_request");
  ASSERT_TRUE(req);
  std::string first = c.events.raw(0);
  EXPECT_EQ(first, R"({"generation":1,"payload":{"phase":"starting"},"schema":1,"seq":1,"session":1,"type":"state"})");
  for (size_t i = 1; i <= *req; ++i) EXPECT_EQ(c.events.at(i)["seq"], c.events.at(i - 1)["seq"].get<uint64_t>() + 1);

  size_t from = c.events.size();
  ASSERT_EQ(dorv_clear_history(c.h), 0);
  // Emitted on this thread before the call returns.
  ASSERT_EQ(c.events.count(from, "history_changed"), 1u);
  json ev = c.events.at(*c.events.wait(from, "history_changed"));
  EXPECT_EQ(ev["seq"], 0);
  EXPECT_EQ(ev["session"], 0);
  EXPECT_EQ(ev["generation"], 0);
  EXPECT_EQ(ev["payload"], json::parse(*take(dorv_get_stats(c.h))));
  EXPECT_EQ(take(dorv_get_history(c.h, 10)), "[]");
}

TEST(CoreApi, EarlyReleaseOfAnEmptyRecordingEndsInNoAudio) {
  ScopedEnv env{{"DORV_MIC_WAV", wav("silence.wav").string()}};  // never a real sound server
  Core c;
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  ASSERT_EQ(dorv_hotkey_up(c.h), 0);  // within the 60 ms of starting
  auto idle = c.events.wait(0, "state", {{"phase", "idle"}});
  ASSERT_TRUE(idle);
  std::vector<std::string> road;
  for (size_t i = 0; i <= *idle; ++i) {
    json ev = c.events.at(i);
    road.push_back(ev["type"].get<std::string>() + ":" +
                   ev["payload"].value("phase", ev["payload"].value("code", std::string())));
  }
  // The remembered release takes the session from listening straight to its
  // stop, which finds nothing but silence.
  EXPECT_EQ(road, (std::vector<std::string>{"state:starting", "state:listening", "error:no_audio", "state:idle"}));
  EXPECT_EQ(c.events.at(*idle - 1)["payload"]["message"],
            "麦克风「模拟麦克风（DORV_MIC_WAV）」没有收到声音：检查它是否被静音，或换一个输入设备");

  // A press, then cancel: idle at once; another press starts session 2.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  ASSERT_EQ(dorv_cancel(c.h), 0);
  ASSERT_TRUE(c.events.wait(from, "state", {{"phase", "idle"}}));
  EXPECT_EQ(c.events.at(from)["session"], 2);
}

// The real microphone when no WAV stands in: without a sound server the
// press ends at once in mic_unavailable, and the next press tries again.
TEST(CoreApi, NoSoundServerMeansMicUnavailable) {
  ScopedEnv env{{"PULSE_SERVER", "unix:/nonexistent/dorv-test/native"}};
  Core c;
  for (int press = 1; press <= 2; ++press) {
    size_t from = c.events.size();
    ASSERT_EQ(dorv_hotkey_down(c.h), 0);
    auto idle = c.events.wait(from, "state", {{"phase", "idle"}});
    ASSERT_TRUE(idle);
    std::vector<std::string> road;
    for (size_t i = from; i <= *idle; ++i) {
      json ev = c.events.at(i);
      road.push_back(ev["type"].get<std::string>() + ":" +
                     ev["payload"].value("phase", ev["payload"].value("code", std::string())));
    }
    EXPECT_EQ(road, (std::vector<std::string>{"state:starting", "error:mic_unavailable", "state:idle"}));
    EXPECT_EQ(c.events.at(*idle - 1)["payload"]["message"], "没有可用的麦克风（检查桌面的声音设置 → 输入设备）");
  }
  // The key's release after the failed start finds nothing to stop.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_hotkey_up(c.h), 0);
  c.sync();
  EXPECT_EQ(c.events.count(from, "error"), 0u);
}

TEST(CoreApi, StubStandingInForMissingModelsInsertsNothing) {
  Core c;  // no models: the stub stands in
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  auto e = c.events.wait(0, "error", {{"code", "asr_failed"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(c.events.at(*e)["payload"]["message"],
            "语音模型还没下载：打开设置 →「引擎」页，选一个模型后点「下载选中模型」。");
  EXPECT_TRUE(c.events.wait(*e, "state", {{"phase", "idle"}}));
  EXPECT_EQ(c.events.count(0, "result"), 0u);
  EXPECT_EQ(take(dorv_get_history(c.h, 10)), "[]");

  // Chosen on purpose, the stub's answer is a dictation like any other.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_set_engine(c.h, "stub"), 0);
  ASSERT_TRUE(c.events.wait(from, "error", {{"code", "engine_ready"}}));
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  auto res = c.events.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(c.events.at(*res)["payload"]["text"], "测试文本：你好，Dorv。");
}

TEST(CoreApi, DecodeWavAndRetryReportTheirErrors) {
  // The recording below plays 2 s of silence: still listening when the
  // retry and the decode arrive.
  ScopedEnv env{{"DORV_MIC_WAV", wav("silence.wav").string()}};
  Core c;
  const std::string missing = (c.dir.path / "missing.wav").string();
  expect_refused(DORV_ERR_FAILED, "读取 WAV 失败", [&](char** e) { return dorv_decode_wav(c.h, missing.c_str(), e); });
  expect_refused(DORV_ERR_INVALID, std::nullopt, [&](char** e) { return dorv_decode_wav(c.h, nullptr, e); });
  EXPECT_EQ(dorv_decode_wav(c.h, wav("rate_44k.wav").c_str(), nullptr), DORV_ERR_FAILED);  // a null err_out is fine
  expect_refused(DORV_ERR_FAILED, "暂存音频采样率 44100 不是 16000",
                 [&](char** e) { return dorv_decode_wav(c.h, wav("rate_44k.wav").c_str(), e); });

  expect_refused(DORV_ERR_INVALID, std::nullopt, [&](char** e) { return dorv_retry_segment(c.h, -1, e); });
  expect_refused(DORV_ERR_FAILED, "第 3 段没有可重试的音频", [&](char** e) { return dorv_retry_segment(c.h, 3, e); });
  EXPECT_EQ(take(dorv_failed_segments(c.h)), "[]");

  ASSERT_EQ(dorv_retry_failed(c.h), 0);
  auto e = c.events.wait(0, "error", {{"code", "retry_unavailable"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(c.events.at(*e)["payload"]["message"], "没有可重试的音频（暂存已过期或从未失败）");

  // Busy while a session runs.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  ASSERT_EQ(dorv_retry_failed(c.h), 0);
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  EXPECT_TRUE(c.events.wait(from, "error", {{"code", "busy"}, {"message", "正在录音或识别，稍后再重试"}}));
  EXPECT_TRUE(c.events.wait(from, "error", {{"code", "busy"}, {"message", "正在处理上一次录音，稍后再试"}}));
}

TEST(CoreApi, TestModeKeepsNoHistoryAndNoFile) {
  Core c;
  ASSERT_EQ(dorv_set_test_mode(c.h, 1), 0);
  ASSERT_EQ(dorv_debug_submit_text(c.h, "测试模式"), 0);
  auto res = c.events.wait(0, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(c.events.at(*res)["payload"]["history_id"], "");
  auto req = c.events.wait(0, "submit_request");
  ASSERT_TRUE(req);
  ASSERT_TRUE(c.events.wait(*req, "stats"));  // after the files would be written
  EXPECT_FALSE(fs::exists(c.dir.path / "pending" / "last_result.txt"));
  EXPECT_EQ(take(dorv_get_last_result(c.h)), "测试模式");
  EXPECT_EQ(take(dorv_get_history(c.h, 10)), "[]");
}

// The last result exists so that a dictation survives the process: killed
// at any point from the result on (before the shell inserts anything), the
// text is on disk and the next start offers it.
TEST(CoreApi, AKillBetweenResultAndInsertionKeepsTheLastResult) {
  struct KillAt {
    const char* type;
    const char* phase;  // for state events
  };
  const KillAt points[] = {{"result", nullptr}, {"state", "inserting"}, {"submit_request", nullptr}};
  TempDir dirs[std::size(points)];
  // All killed first: no core of this process runs while it forks.
  for (size_t i = 0; i < std::size(points); ++i) {
    SCOPED_TRACE(points[i].phase ? points[i].phase : points[i].type);
    // The child's core delivers each event on its worker; the callback
    // kills the whole process where it is told to.
    EXPECT_EXIT(
        {
          dorv_core* h = dorv_core_new(dirs[i].path.c_str());
          dorv_set_event_cb(
              h,
              [](const char* envelope, void* user) {
                const auto* point = static_cast<const KillAt*>(user);
                json ev = json::parse(envelope);
                if (ev["type"] != point->type) return;
                if (point->phase && ev["payload"].value("phase", "") != point->phase) return;
                ::kill(::getpid(), SIGKILL);
              },
              const_cast<KillAt*>(&points[i]));
          dorv_debug_submit_text(h, "崩溃前说的话");
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGKILL), "");
  }
  for (size_t i = 0; i < std::size(points); ++i) {
    SCOPED_TRACE(points[i].phase ? points[i].phase : points[i].type);
    EXPECT_EQ(slurp(dirs[i].path / "pending" / "last_result.txt"), "崩溃前说的话");
    // The next start offers it (its worker reads it as it starts).
    dorv::CorePtr next(dorv_core_new(dirs[i].path.c_str()));
    ASSERT_NE(next, nullptr);
    std::optional<std::string> offered;
    for (auto t0 = std::chrono::steady_clock::now(); !offered && std::chrono::steady_clock::now() - t0 < kWait;) {
      offered = take(dorv_get_last_result(next.get()));
      if (!offered) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(offered, "崩溃前说的话");
  }
}

// The status of history entry `id`; empty when there is none.
std::string history_status(dorv_core* h, const std::string& id) {
  json history = json::parse(take(dorv_get_history(h, 20)).value_or("[]"));
  for (const json& e : history)
    if (e.value("id", "") == id) return e.value("status", "");
  return "";
}

// The text is on the screen while the shell still checks its paste: a press
// then starts the next recording at once, and the check's report, whenever
// it comes, settles the earlier dictation's own history entry without
// touching the newer session, its kept text or its own report.
TEST(CoreApi, APressWhileInsertingStartsTheNextRecordingAndTheReportStillLands) {
  struct Case {
    const char* name;
    const char* report;  // the first dictation's report; none: it never comes
    bool after_next_result;
    const char* first_status;  // its history entry in the end
  } cases[] = {
      {"ok while recording", "ok", false, "inserted"},
      {"ok once the next awaits its own", "ok", true, "inserted"},
      {"unknown once the next awaits its own", "unknown", true, "pending"},
      {"none: it times out beside the next", nullptr, true, "pending"},
  };
  const std::string kNext = "测试文本：你好，Dorv。";  // the stub's answer to the recording
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedEnv env{{"DORV_MIC_WAV", wav("two_phrases.wav").string()}, {"DORV_SIM_SPEED", "4"}};
    Core c("[engine]\nactive = \"stub\"\n");
    ASSERT_EQ(dorv_debug_submit_text(c.h, "第一句"), 0);
    auto request = c.events.wait(0, "submit_request", {{"task_id", "t1-1"}});
    ASSERT_TRUE(request);
    ASSERT_TRUE(c.events.wait(*request, "stats"));  // the last event of the completion

    const size_t press = c.events.size();
    ASSERT_EQ(dorv_hotkey_down(c.h), 0);
    auto listening = c.events.wait(press, "state", {{"phase", "listening"}});
    ASSERT_TRUE(listening);
    EXPECT_EQ(c.events.at(press)["payload"]["phase"], "starting");
    EXPECT_EQ(c.events.at(press)["session"], 2);
    const auto report = [&] {
      if (k.report) {
        ASSERT_EQ(dorv_submit_result(c.h, "t1-1", k.report, nullptr), 0);
      }
    };
    if (!k.after_next_result) report();
    // The simulated microphone lets go at the end of its file.
    ASSERT_TRUE(c.events.wait(press, "submit_request", {{"task_id", "t2-2"}, {"text", kNext}}));
    if (k.after_next_result) report();
    if (!k.report) {
      EXPECT_TRUE(c.events.wait(
          press, "error",
          {{"code", "submit_timeout"}, {"message", "上屏结果未知（任务 t1-1），文字已保存，可从菜单复制"}}));
    }
    c.sync();  // still inserting the second: the cancel is refused

    EXPECT_EQ(history_status(c.h, "h1"), k.first_status);
    EXPECT_EQ(history_status(c.h, "h2"), "pending");
    EXPECT_EQ(c.events.count(press, "state", {{"phase", "idle"}}), 0u) << "the phase is the newer session's";
    EXPECT_EQ(c.events.count(0, "error", {{"code", "stale_submit"}}), 0u);
    EXPECT_EQ(c.events.count(press, "error", {{"code", "submit_unknown"}}),
              std::string_view(k.report ? k.report : "") == "unknown" ? 1u : 0u);
    EXPECT_EQ(slurp(c.dir.path / "pending" / "last_result.txt"), kNext);

    // The second's own report ends its session as ever.
    size_t from = c.events.size();
    ASSERT_EQ(dorv_submit_result(c.h, "t2-2", "ok", nullptr), 0);
    ASSERT_TRUE(c.events.wait(from, "state", {{"phase", "idle"}}));
    EXPECT_EQ(history_status(c.h, "h2"), "inserted");
    EXPECT_FALSE(fs::exists(c.dir.path / "pending" / "last_result.txt"));
    if (!k.report) {
      // Late, the first one's "ok" still marks its entry.
      ASSERT_EQ(dorv_submit_result(c.h, "t1-1", "ok", nullptr), 0);
      c.sync();
      EXPECT_EQ(history_status(c.h, "h1"), "inserted");
    }
  }
}

// One dictation of `text` on `h`, until its history entry has been recorded.
void dictate(dorv_core* h, EventLog& events, const std::string& text) {
  size_t from = events.size();
  ASSERT_EQ(dorv_debug_submit_text(h, text.c_str()), 0);
  ASSERT_TRUE(events.wait(from, "stats"));
}

// Waits until `dir`'s history holds `n` entries; their texts, newest first.
std::vector<std::string> history_texts(const fs::path& dir, size_t n) {
  std::vector<std::string> texts;
  for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < kWait;) {
    texts.clear();
    json history = json::parse(slurp(dir / "history.json"), nullptr, false);
    if (history.is_array())
      for (const json& e : history) texts.push_back(e.value("text", ""));
    if (texts.size() >= n) break;
    std::this_thread::sleep_for(20ms);
  }
  return texts;
}

const std::string kSettled = "：这次不写历史和统计，也不保存设置、热词和 profile，以免覆盖它的记录\n";

// Two cores on one directory: the second writes no history, so the first
// one's dictations stay on file, and once it has waited for the directory
// in vain it says so. Once the first is freed, the next core owns the
// directory again.
TEST(CoreApi, SecondCoreOnADirectoryWritesNoHistory) {
  Core first;
  const fs::path dir = first.dir.path;
  // A save of the first core between its write and its rename: the second
  // core must leave the temporary alone.
  spit(dir / "hotwords.tmp", "mid-write");
  EventLog second_events{kWait};
  StderrTap tap;
  dorv_core* second = dorv_core_new(dir.c_str());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(dorv_set_event_cb(second, &EventLog::cb, &second_events), 0);
  dictate(first.h, first.events, "第一个");
  dictate(second, second_events, "第二个");
  EXPECT_EQ(history_texts(dir, 1), std::vector<std::string>{"第一个"});
  EXPECT_TRUE(tap.wait_for("[dorv] 另一个 Dorv 正在使用配置目录 " + dir.string() + kSettled)) << tap.text();
  EXPECT_EQ(slurp(dir / "hotwords.tmp"), "mid-write");
  EXPECT_EQ(history_texts(dir, 1), std::vector<std::string>{"第一个"});
  EXPECT_EQ(dorv_set_config_json(second, R"({"min_record_ms":1234})", nullptr), DORV_ERR_UNAVAILABLE);
  dorv_core_free(second);
  dorv_core_free(std::exchange(first.h, nullptr));

  dorv_core* next = dorv_core_new(dir.c_str());
  ASSERT_NE(next, nullptr);
  EventLog next_events{kWait};
  ASSERT_EQ(dorv_set_event_cb(next, &EventLog::cb, &next_events), 0);
  dictate(next, next_events, "第三个");
  dorv_core_free(next);
  EXPECT_EQ(history_texts(dir, 2), (std::vector<std::string>{"第三个", "第一个"}));
  EXPECT_EQ(tap.text().find("另一个 Dorv 正在使用配置目录 " + dir.string() + kSettled),
            tap.text().rfind("另一个 Dorv 正在使用配置目录 " + dir.string() + kSettled));  // said once
}

// The core without the directory's lock refuses every save of settings, hot
// words and profiles, says why and changes nothing: the first core's saves
// stay on file and in force. Reads go on.
TEST(CoreApi, SecondCoreOnADirectoryRefusesSavesOfSettings) {
  Core first;
  const fs::path dir = first.dir.path;
  ASSERT_EQ(dorv_set_config_json(first.h, R"({"min_record_ms":777})", nullptr), 0);
  ASSERT_TRUE(first.events.wait(0, "config_changed"));
  ASSERT_EQ(dorv_set_hotwords(first.h, R"([{"from":"多尔夫","to":"Dorv"}])", nullptr), 0);
  const std::string config_file = slurp(dir / "config.toml");
  const std::string hotwords_file = slurp(dir / "hotwords.toml");
  const std::string profiles_file = slurp(dir / "profiles.toml");
  ASSERT_NE(config_file.find("min_record_ms = 777"), std::string::npos);

  dorv::CorePtr second(dorv_core_new(dir.c_str()));
  ASSERT_NE(second, nullptr);
  dorv_core* h = second.get();
  const std::string profiles = *take(dorv_get_profiles(h));
  const std::string why = "另一个 Dorv 正在使用配置目录 " + dir.string() + "：这里的改动没有保存，以免覆盖它的设置";
  const std::pair<const char*, std::function<int32_t(char**)>> saves[] = {
      {"patch", [&](char** e) { return dorv_set_config_json(h, R"({"min_record_ms":1234})", e); }},
      {"file text", [&](char** e) { return dorv_set_config_toml(h, "[audio]\nmin_record_ms = 1234\n", e); }},
      {"hot words", [&](char** e) { return dorv_set_hotwords(h, R"([{"from":"朵维","to":"Dorv"}])", e); }},
      {"profiles", [&](char** e) { return dorv_set_profiles(h, profiles.c_str(), e); }},
      {"active profile", [&](char** e) { return dorv_set_active_profile(h, "邮件", e); }},
  };
  for (const auto& [name, save] : saves) {
    char* err = nullptr;
    EXPECT_EQ(save(&err), DORV_ERR_UNAVAILABLE) << name;
    EXPECT_EQ(take(err), why) << name;
  }
  EXPECT_EQ(dorv_set_engine(h, "stub"), DORV_ERR_UNAVAILABLE);

  json cfg = json::parse(*take(dorv_get_config_json(h)));
  EXPECT_EQ(cfg["min_record_ms"], 777);
  EXPECT_EQ(cfg["engine"], "sense");
  EXPECT_NE(take(dorv_get_hotwords(h))->find("多尔夫"), std::string::npos);
  EXPECT_EQ(json::parse(*take(dorv_get_profiles(h)))["active"], json::parse(profiles)["active"]);
  EXPECT_EQ(slurp(dir / "config.toml"), config_file);
  EXPECT_EQ(slurp(dir / "hotwords.toml"), hotwords_file);
  EXPECT_EQ(slurp(dir / "profiles.toml"), profiles_file);
  // The first core saves as before.
  EXPECT_EQ(dorv_set_config_json(first.h, R"({"min_record_ms":888})", nullptr), 0);
}

// A core started while another holds the directory takes it over when that
// one is freed within a few seconds (a relaunch frees the old core late):
// it reads again what the other saved after its start, then saves settings
// and writes history like any core.
TEST(CoreApi, ADirectoryFreedSoonAfterIsTakenOver) {
  StderrTap tap;
  Core first;
  const fs::path dir = first.dir.path;
  EventLog second_events{kWait};
  dorv::CorePtr second(dorv_core_new(dir.c_str()));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(dorv_set_event_cb(second.get(), &EventLog::cb, &second_events), 0);
  // Saved by the first core after the second one read the directory.
  dictate(first.h, first.events, "第一个");
  ASSERT_EQ(dorv_set_config_json(first.h, R"({"min_record_ms":777})", nullptr), 0);
  ASSERT_TRUE(first.events.wait(0, "config_changed"));
  EXPECT_EQ(dorv_set_config_json(second.get(), R"({"history_limit":50})", nullptr), DORV_ERR_UNAVAILABLE);
  dorv_core_free(std::exchange(first.h, nullptr));

  int32_t rc = DORV_ERR_UNAVAILABLE;
  for (auto t0 = std::chrono::steady_clock::now(); rc == DORV_ERR_UNAVAILABLE;) {
    ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
    std::this_thread::sleep_for(20ms);
    rc = dorv_set_config_json(second.get(), R"({"history_limit":50})", nullptr);
  }
  EXPECT_EQ(rc, 0);
  json cfg = json::parse(*take(dorv_get_config_json(second.get())));
  EXPECT_EQ(cfg["min_record_ms"], 777);  // the first core's last save was read again
  EXPECT_EQ(cfg["history_limit"], 50);
  dictate(second.get(), second_events, "第二个");
  EXPECT_EQ(history_texts(dir, 2), (std::vector<std::string>{"第二个", "第一个"}));
  EXPECT_EQ(tap.text().find("另一个 Dorv"), std::string::npos);
}

// Dictations made while it waited are kept too: written once it has the
// directory.
TEST(CoreApi, DictationsWhileWaitingForTheDirectoryAreWrittenOnceItIsTaken) {
  Core first;
  const fs::path dir = first.dir.path;
  dictate(first.h, first.events, "第一个");
  EventLog second_events{kWait};
  dorv::CorePtr second(dorv_core_new(dir.c_str()));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(dorv_set_event_cb(second.get(), &EventLog::cb, &second_events), 0);
  dictate(second.get(), second_events, "第二个");
  EXPECT_EQ(history_texts(dir, 1), std::vector<std::string>{"第一个"});
  dorv_core_free(std::exchange(first.h, nullptr));
  EXPECT_EQ(history_texts(dir, 2), (std::vector<std::string>{"第二个", "第一个"}));
  EXPECT_EQ(json::parse(*take(dorv_get_stats(second.get())))["sessions"], 2);
  json stats;
  for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < kWait;) {
    stats = json::parse(slurp(dir / "stats.json"), nullptr, false);
    if (stats.is_object() && stats.value("sessions", 0) == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(stats.value("sessions", 0), 2) << stats.dump();
}

// A change whose file the core's own reader would not take back (over
// 16 MiB) is refused with the reason, and nothing is saved or changed: the
// next start would otherwise set the file aside and run on defaults.
TEST(CoreApi, SavesTheReaderCouldNotReadBackAreRefused) {
  Core c;
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"polish_model":"kept"})", nullptr), 0);
  ASSERT_TRUE(c.events.wait(0, "config_changed"));
  ASSERT_EQ(dorv_set_hotwords(c.h, R"([{"from":"多尔夫","to":"Dorv"}])", nullptr), 0);
  const fs::path dir = c.dir.path;
  const std::string files[] = {slurp(dir / "config.toml"), slurp(dir / "hotwords.toml"), slurp(dir / "profiles.toml")};
  const std::string profiles = *take(dorv_get_profiles(c.h));

  const std::string big(17u << 20, 'x');
  // Under the limit as given, over it once written: each backslash of a
  // literal string is written escaped.
  const std::string backslashes = "[polish]\nmodel = '" + std::string(9u << 20, '\\') + "'\n";
  json rows = json::parse(profiles);
  rows["profiles"][0]["prompt"] = big;
  const std::string big_rows = rows.dump();
  struct Case {
    const char* name;
    std::function<int32_t(char**)> save;
    std::string file;
  };
  const Case cases[] = {
      {"patch", [&](char** e) { return dorv_set_config_json(c.h, (R"({"polish_model":")" + big + "\"}").c_str(), e); },
       "config.toml"},
      {"file text", [&](char** e) { return dorv_set_config_toml(c.h, backslashes.c_str(), e); }, "config.toml"},
      {"hot words",
       [&](char** e) { return dorv_set_hotwords(c.h, (R"([{"from":"a","to":")" + big + "\"}]").c_str(), e); },
       "hotwords.toml"},
      {"profiles", [&](char** e) { return dorv_set_profiles(c.h, big_rows.c_str(), e); }, "profiles.toml"},
  };
  for (const Case& k : cases) {
    char* err = nullptr;
    EXPECT_EQ(k.save(&err), DORV_ERR_FAILED) << k.name;
    std::string message = take(err).value_or("");
    EXPECT_TRUE(message.starts_with("保存后的 " + k.file + " 会超出读取上限，没有保存：文件太大（"))
        << k.name << ": " << message.substr(0, 200);
  }
  // Compared without printing: a failure would show megabytes.
  c.sync();
  EXPECT_TRUE(json::parse(*take(dorv_get_config_json(c.h)))["polish_model"] == "kept");
  EXPECT_TRUE(*take(dorv_get_profiles(c.h)) == profiles);
  EXPECT_EQ(take(dorv_get_hotwords(c.h))->find("xxxx"), std::string::npos);
  EXPECT_TRUE(slurp(dir / "config.toml") == files[0]);
  EXPECT_TRUE(slurp(dir / "hotwords.toml") == files[1]);
  EXPECT_TRUE(slurp(dir / "profiles.toml") == files[2]);
}

TEST(CoreApi, ConfigurationTomlKeepsSecretsTheShellNeverSees) {
  Core c;
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"polish_api_key":"sk-abc","lan_token":"tok-1"})", nullptr), 0);
  ASSERT_TRUE(c.events.wait(0, "config_changed"));
  std::string shell = *take(dorv_get_config_toml(c.h));
  EXPECT_EQ(shell.find("sk-abc"), std::string::npos);
  EXPECT_EQ(shell.find("tok-1"), std::string::npos);
  // The redacted text handed back keeps the stored secrets.
  std::string edited = shell;
  size_t at = edited.find("min_record_ms = 400");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, 19, "min_record_ms = 900");
  size_t from = c.events.size();
  char* err = nullptr;
  ASSERT_EQ(dorv_set_config_toml(c.h, edited.c_str(), &err), 0) << (err ? err : "");
  auto changed = c.events.wait(from, "config_changed", {{"engine", "sense"}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(c.events.raw(*changed).find("sk-abc"), std::string::npos);
  std::string file = slurp(c.dir.path / "config.toml");
  EXPECT_NE(file.find("min_record_ms = 900"), std::string::npos);
  EXPECT_NE(file.find("sk-abc"), std::string::npos);
  EXPECT_NE(file.find("tok-1"), std::string::npos);

  expect_refused(DORV_ERR_FAILED, "",
                 [&](char** e) { return dorv_set_config_toml(c.h, "[engine]\nactive = \"whisper\"\n", e); });
  expect_refused(DORV_ERR_INVALID, "配置文本为空", [&](char** e) { return dorv_set_config_toml(c.h, nullptr, e); });
  expect_refused(DORV_ERR_INVALID, "配置内容为空", [&](char** e) { return dorv_set_config_json(c.h, "{\xff}", e); });
}

TEST(CoreApi, HotwordsProfilesAndHistoryExports) {
  Core c;
  size_t from = c.events.size();
  char* err = nullptr;
  ASSERT_EQ(dorv_set_hotwords(c.h, R"([{"from":"多尔夫","to":"Dorv"},{"from":" ","to":"x"}])", &err), 0);
  ASSERT_TRUE(c.events.wait(from, "hotwords_changed", {{"count", 1}}));
  EXPECT_NE(take(dorv_get_hotwords(c.h))->find("多尔夫"), std::string::npos);
  EXPECT_TRUE(fs::exists(c.dir.path / "hotwords.toml"));
  expect_refused(DORV_ERR_FAILED, "", [&](char** e) { return dorv_set_hotwords(c.h, "42", e); });
  expect_refused(DORV_ERR_INVALID, "热词表为空", [&](char** e) { return dorv_set_hotwords(c.h, nullptr, e); });

  // The rules apply to a recognised text.
  ASSERT_EQ(dorv_set_engine(c.h, "stub"), 0);
  ASSERT_EQ(dorv_set_hotwords(c.h, R"([{"from":"你好","to":"您好"}])", nullptr), 0);
  ASSERT_TRUE(c.events.wait(from, "error", {{"code", "engine_ready"}}));
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  auto res = c.events.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(c.events.at(*res)["payload"]["text"], "测试文本：您好，Dorv。");
  EXPECT_EQ(c.events.at(*res)["payload"]["raw_text"], "测试文本：你好，Dorv。");
  auto req = c.events.wait(*res, "submit_request");
  ASSERT_TRUE(req);
  ASSERT_TRUE(c.events.wait(*req, "stats"));  // the last result is kept before it

  json profiles = json::parse(*take(dorv_get_profiles(c.h)));
  ASSERT_TRUE(profiles.contains("active"));
  expect_refused(DORV_ERR_FAILED, "", [&](char** e) { return dorv_set_active_profile(c.h, "没有这个", e); });
  expect_refused(DORV_ERR_INVALID, "profile 名为空",
                 [&](char** e) { return dorv_set_active_profile(c.h, nullptr, e); });
  expect_refused(DORV_ERR_INVALID, "profile 列表为空", [&](char** e) { return dorv_set_profiles(c.h, nullptr, e); });

  // One history entry: delete an unknown id, then the real one.
  std::string id = c.events.at(*res)["payload"]["history_id"];
  ASSERT_FALSE(id.empty());
  from = c.events.size();
  EXPECT_EQ(dorv_delete_history(c.h, "h999"), -1);
  EXPECT_EQ(c.events.count(from, "history_changed"), 0u);
  EXPECT_EQ(dorv_delete_history(c.h, id.c_str()), 0);
  EXPECT_EQ(c.events.count(from, "history_changed"), 1u);
  EXPECT_EQ(take(dorv_get_history(c.h, -5)), "[]");
  EXPECT_EQ(dorv_drop_last_result(c.h), 0);
  EXPECT_FALSE(fs::exists(c.dir.path / "pending" / "last_result.txt"));
  EXPECT_TRUE(take(dorv_get_last_result(c.h)));
}

TEST(CoreApi, ConfigurationPatchSwitchesEnginesOnlyWhenTheNameChanges) {
  Core c;
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"engine":"stub"})", nullptr), 0);
  auto ready = c.events.wait(0, "error", {{"code", "engine_ready"}});
  ASSERT_TRUE(ready);
  EXPECT_EQ(c.events.at(*ready)["payload"]["message"], "已切换到 stub，下次录音生效");
  EXPECT_TRUE(c.events.wait(0, "config_changed", {{"engine", "stub"}}, 0ms));
  size_t from = c.events.size();
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"polish_level":"light"})", nullptr), 0);
  auto changed = c.events.wait(from, "config_changed", {{"engine", "stub"}});
  ASSERT_TRUE(changed);
  EXPECT_NE(c.events.at(*changed)["payload"]["toml"].get<std::string>().find("level = \"light\""), std::string::npos);
  c.sync();
  EXPECT_EQ(c.events.count(from, "error", {{"code", "engine_ready"}}), 0u);
}

// A configuration change made right after an engine switch starts from the
// switch, even when the worker gets to neither before both calls return
// (it is held inside the callback meanwhile).
TEST(CoreApi, ChangeRightAfterAnEngineSwitchKeepsTheSwitch) {
  Core c;  // sense without its models: the stub stands in
  std::promise<void> held, go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<bool> hold{true};
  c.events.on_event([&] {
    if (hold.exchange(false)) {
      held.set_value();
      going.wait();
    }
  });
  ASSERT_EQ(dorv_set_hotwords(c.h, "[]", nullptr), 0);  // its event holds the worker
  held.get_future().wait();
  ASSERT_EQ(dorv_set_engine(c.h, "stub"), 0);
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"min_record_ms":500})", nullptr), 0);
  go.set_value();
  ASSERT_TRUE(c.events.wait(0, "error", {{"code", "engine_ready"}}));
  c.sync();
  json cfg = json::parse(*take(dorv_get_config_json(c.h)));
  EXPECT_EQ(cfg["engine"], "stub");
  EXPECT_EQ(cfg["min_record_ms"], 500);
  EXPECT_NE(slurp(c.dir.path / "config.toml").find("active = \"stub\""), std::string::npos);
  EXPECT_EQ(c.events.count(0, "error", {{"code", "engine_switch_failed"}}), 0u);
}

TEST(CoreApi, CallbackMayReplaceOrClearItselfAndNothingArrivesAfterFree) {
  Core c;
  EventLog second;
  c.events.on_event([&] { dorv_set_event_cb(c.h, &EventLog::cb, &second); });
  ASSERT_EQ(dorv_debug_submit_text(c.h, "换回调"), 0);
  ASSERT_TRUE(second.wait(0, "submit_request"));
  EXPECT_EQ(c.events.size(), 1u);        // only the first event reached the first callback
  ASSERT_TRUE(second.wait(0, "stats"));  // the last event of the request
  second.on_event([&] { dorv_clear_event_cb(c.h); });
  size_t n = second.size();
  ASSERT_EQ(dorv_submit_result(c.h, "t1-1", "ok", nullptr), 0);
  ASSERT_TRUE(second.wait(n, "state"));
  // The clear came from inside the callback; a later command's events are gone.
  ASSERT_EQ(dorv_cancel(c.h), 0);
  dorv_core_free(c.h);
  c.h = nullptr;
  EXPECT_EQ(second.size(), n + 1);
}

// The callback runs on a core thread (here the worker), and the shell may
// free the core from inside it: the free returns, the worker ends by
// itself, nothing arrives afterwards, and a new core works.
TEST(CoreApi, FreeFromInsideTheCallbackReturns) {
  auto worker_alive = [] {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
      if (slurp(t.path() / "comm") == "dorv-worker\n") return true;
    return false;
  };
  {
    Core c;
    dorv_core* h = std::exchange(c.h, nullptr);
    std::atomic<bool> freed{false};
    c.events.on_event([&] {
      dorv_core_free(h);
      freed = true;
    });
    ASSERT_EQ(dorv_debug_submit_text(h, "回调里释放"), 0);
    for (auto t0 = std::chrono::steady_clock::now(); !freed || worker_alive(); std::this_thread::sleep_for(10ms))
      ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
    EXPECT_EQ(c.events.size(), 1u);  // the event during which it was freed
  }
  Core again;
  ASSERT_NE(again.h, nullptr);
  ASSERT_EQ(dorv_debug_submit_text(again.h, "又一次"), 0);
  auto req = again.events.wait(0, "submit_request");
  ASSERT_TRUE(req);
  EXPECT_EQ(again.events.at(*req)["payload"]["text"], "又一次");
}

// A call in flight on another thread when the core is freed: here a
// history clear held inside the callback of the event it emits on its own
// thread. New calls meet the free at once; the free waits for the call, or
// gives up waiting after a bounded while and leaves the core to it; either
// way the call finishes on a core that is still whole.
TEST(CoreApi, FreeWaitsForOrOutlivesACallInFlight) {
  for (bool released_while_free_waits : {true, false}) {
    SCOPED_TRACE(released_while_free_waits);
    Core c;
    dorv_core* h = std::exchange(c.h, nullptr);
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread::id caller;
    std::mutex caller_m;
    c.events.on_event([&] {
      {
        std::lock_guard<std::mutex> l(caller_m);
        if (std::this_thread::get_id() != caller) return;
      }
      inside.set_value();
      released.wait();
    });
    int32_t rc = 1;
    std::thread clearing([&] {
      {
        std::lock_guard<std::mutex> l(caller_m);
        caller = std::this_thread::get_id();
      }
      rc = dorv_clear_history(h);
    });
    inside.get_future().wait();
    std::atomic<bool> freed{false};
    std::thread quit([&] {
      dorv_core_free(h);
      freed = true;
    });
    for (auto t0 = std::chrono::steady_clock::now(); dorv_cancel(h) != -2; std::this_thread::sleep_for(1ms))
      ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
    EXPECT_EQ(take(dorv_get_config_json(h)), std::nullopt);
    if (released_while_free_waits) {
      EXPECT_FALSE(freed);
    } else {
      for (auto t0 = std::chrono::steady_clock::now(); !freed; std::this_thread::sleep_for(5ms))
        ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
    }
    release.set_value();
    clearing.join();
    quit.join();
    EXPECT_EQ(rc, 0);
  }
}

// Freed from the callback of an event that a call emits on the caller's own
// thread: the free cannot wait for that call and returns; the call returns
// after it.
TEST(CoreApi, FreeFromTheCallbackOfTheCallersOwnCall) {
  Core c;
  dorv_core* h = std::exchange(c.h, nullptr);
  const auto caller = std::this_thread::get_id();
  bool freed = false;
  c.events.on_event([&] {
    if (std::this_thread::get_id() == caller && !std::exchange(freed, true)) dorv_core_free(h);
  });
  EXPECT_EQ(dorv_clear_history(h), 0);
  EXPECT_TRUE(freed);
}

TEST(CoreApi, FreeReturnsPromptlyWhenNothingRuns) {
  auto t0 = std::chrono::steady_clock::now();
  {
    Core c;
    ASSERT_NE(c.h, nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
