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
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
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
  char* err = nullptr;
  EXPECT_EQ(dorv_decode_wav(c.h, (c.dir.path / "missing.wav").c_str(), &err), -3);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("读取 WAV 失败"), std::string::npos) << err;
  dorv_string_free(err);
  EXPECT_EQ(dorv_decode_wav(c.h, nullptr, &err), -1);
  EXPECT_EQ(dorv_decode_wav(c.h, wav("rate_44k.wav").c_str(), nullptr), -3);  // a null err_out is fine
  EXPECT_EQ(dorv_decode_wav(c.h, wav("rate_44k.wav").c_str(), &err), -3);
  EXPECT_STREQ(err, "暂存音频采样率 44100 不是 16000");
  dorv_string_free(err);

  err = nullptr;
  EXPECT_EQ(dorv_retry_segment(c.h, -1, &err), -1);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(dorv_retry_segment(c.h, 3, &err), -3);
  EXPECT_STREQ(err, "第 3 段没有可重试的音频");
  dorv_string_free(err);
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

// One dictation of `text` on `h`, until its history entry has been recorded.
void dictate(dorv_core* h, EventLog& events, const std::string& text) {
  size_t from = events.size();
  ASSERT_EQ(dorv_debug_submit_text(h, text.c_str()), 0);
  ASSERT_TRUE(events.wait(from, "stats"));
}

// Two cores on one directory: the second says so and writes no history, so
// the first one's dictations stay on file; once the first is freed, the
// next core owns the directory again.
TEST(CoreApi, SecondCoreOnADirectoryWritesNoHistory) {
  Core first;
  const fs::path dir = first.dir.path;
  // A save of the first core between its write and its rename: the second
  // core's start must leave the temporary alone.
  spit(dir / "hotwords.tmp", "mid-write");
  EventLog second_events{kWait};
  dorv_core* second = nullptr;
  {
    StderrTap tap;
    second = dorv_core_new(dir.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(tap.text().find("[dorv] 另一个 Dorv 正在使用配置目录 " + dir.string() +
                              "：这次不写历史和统计，以免覆盖它的记录\n"),
              std::string::npos)
        << tap.text();
  }
  ASSERT_EQ(dorv_set_event_cb(second, &EventLog::cb, &second_events), 0);
  EXPECT_EQ(slurp(dir / "hotwords.tmp"), "mid-write");
  dictate(first.h, first.events, "第一个");
  dictate(second, second_events, "第二个");
  json history = json::parse(slurp(dir / "history.json"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["text"], "第一个");
  dorv_core_free(second);
  dorv_core_free(std::exchange(first.h, nullptr));

  StderrTap tap;
  dorv_core* next = dorv_core_new(dir.c_str());
  ASSERT_NE(next, nullptr);
  EventLog next_events{kWait};
  ASSERT_EQ(dorv_set_event_cb(next, &EventLog::cb, &next_events), 0);
  dictate(next, next_events, "第三个");
  dorv_core_free(next);
  EXPECT_EQ(tap.text().find("另一个 Dorv"), std::string::npos);
  EXPECT_EQ(json::parse(slurp(dir / "history.json")).size(), 2u);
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

  EXPECT_EQ(dorv_set_config_toml(c.h, "[engine]\nactive = \"whisper\"\n", &err), -3);
  ASSERT_NE(err, nullptr);
  dorv_string_free(err);
  err = nullptr;
  EXPECT_EQ(dorv_set_config_toml(c.h, nullptr, &err), -1);
  EXPECT_STREQ(err, "配置文本为空");
  dorv_string_free(err);
  err = nullptr;
  EXPECT_EQ(dorv_set_config_json(c.h, "{\xff}", &err), -1);
  EXPECT_STREQ(err, "配置内容为空");
  dorv_string_free(err);
}

TEST(CoreApi, HotwordsProfilesAndHistoryExports) {
  Core c;
  size_t from = c.events.size();
  char* err = nullptr;
  ASSERT_EQ(dorv_set_hotwords(c.h, R"([{"from":"多尔夫","to":"Dorv"},{"from":" ","to":"x"}])", &err), 0);
  ASSERT_TRUE(c.events.wait(from, "hotwords_changed", {{"count", 1}}));
  EXPECT_NE(take(dorv_get_hotwords(c.h))->find("多尔夫"), std::string::npos);
  EXPECT_TRUE(fs::exists(c.dir.path / "hotwords.toml"));
  EXPECT_EQ(dorv_set_hotwords(c.h, "42", &err), -3);
  ASSERT_NE(err, nullptr);
  dorv_string_free(err);
  err = nullptr;
  EXPECT_EQ(dorv_set_hotwords(c.h, nullptr, &err), -1);
  EXPECT_STREQ(err, "热词表为空");
  dorv_string_free(err);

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
  err = nullptr;
  EXPECT_EQ(dorv_set_active_profile(c.h, "没有这个", &err), -3);
  ASSERT_NE(err, nullptr);
  dorv_string_free(err);
  err = nullptr;
  EXPECT_EQ(dorv_set_active_profile(c.h, nullptr, &err), -1);
  EXPECT_STREQ(err, "profile 名为空");
  dorv_string_free(err);
  err = nullptr;
  EXPECT_EQ(dorv_set_profiles(c.h, nullptr, &err), -1);
  EXPECT_STREQ(err, "profile 列表为空");
  dorv_string_free(err);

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
