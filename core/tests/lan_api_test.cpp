// test-labels: threaded
// The local-network service and the diagnose report through the public
// interface: the service follows the configuration (start, port change,
// switch-off, remote access without a token), recognises uploads with the
// generated SenseVoice model and the real Silero detector, keeps its log,
// and ends with the core, whose port a new core can take at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dorv.h"
#include "testing/core_rig.h"
#include "testing/http_client.h"

namespace {

using namespace dorv_test;
using dorv::test::can_connect;
using dorv::test::round_trip;

constexpr const char* kEmpty = R"({"ok":true,"text":"","ms":0,"empty":true})";

std::string lan_config(uint16_t port, const std::string& extra = "") {
  return "[engine]\nactive = \"stub\"\n[lan]\nenabled = true\nport = " + std::to_string(port) + "\n" + extra;
}

// The first moment the port answers /health with `status`, within kWait.
bool serves(uint16_t port, int status = 200) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (round_trip(port, dorv::test::get("/health")).status == status) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The 16-bit samples of a fixture WAV, from its data chunk.
std::vector<float> samples_of(const fs::path& file) {
  std::string b = slurp(file);
  size_t at = b.find("data");
  std::vector<float> out;
  for (size_t i = at + 8; at != std::string::npos && i + 1 < b.size(); i += 2) {
    auto v = static_cast<int16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

json log_json(dorv_core* h) { return json::parse(*take(dorv_lan_log(h))); }

// The number of this process's threads with that name.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::string comm = slurp(t.path() / "comm");
    n += comm == name + "\n";
  }
  return n;
}

TEST(LanApi, FollowsTheConfiguration) {
  uint16_t p1 = dorv::test::free_port(), p2 = dorv::test::free_port();
  ASSERT_NE(p1, p2);
  Core c(lan_config(p1));
  ASSERT_NE(c.h, nullptr);
  ASSERT_TRUE(serves(p1));

  // A new port: the old one is closed before the new one is announced.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_set_config_json(c.h, ("{\"lan_port\":" + std::to_string(p2) + "}").c_str(), nullptr), 0);
  auto notice = c.events.wait(from, "notice", {{"code", "lan_listening"}});
  ASSERT_TRUE(notice);
  EXPECT_EQ(c.events.at(*notice)["payload"]["message"],
            "局域网听写接口已开：http://127.0.0.1:" + std::to_string(p2) + "（POST /transcribe，不上屏、不写历史）");
  EXPECT_FALSE(can_connect(p1));
  EXPECT_EQ(round_trip(p2, dorv::test::get("/health")).status, 200);

  // Other settings leave the listener alone; switching it off closes it.
  from = c.events.size();
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"min_record_ms":500})", nullptr), 0);
  c.sync();
  EXPECT_EQ(c.events.count(from, "notice", {{"code", "lan_listening"}}), 0u);
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"lan_enabled":false})", nullptr), 0);
  c.sync();
  EXPECT_FALSE(can_connect(p2));
}

TEST(LanApi, RemoteAccessNeedsAToken) {
  uint16_t port = dorv::test::free_port();
  Core c("[engine]\nactive = \"stub\"\n[lan]\nport = " + std::to_string(port) + "\n");
  // On the loopback address a blank token (stored trimmed, so empty) is no
  // token at all.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"lan_enabled":true,"lan_token":"   "})", nullptr), 0);
  ASSERT_TRUE(c.events.wait(from, "notice", {{"code", "lan_listening"}}));
  EXPECT_EQ(round_trip(port, dorv::test::get("/health")).status, 200);

  // Every address with that token: refused, and the loopback listener is gone too.
  from = c.events.size();
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"lan_allow_lan":true})", nullptr), 0);
  auto refused = c.events.wait(from, "error", {{"code", "lan_no_token"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(c.events.at(*refused)["payload"]["message"],
            "局域网接口开了「允许其它设备访问」，但没设 token：为了安全没有启动。请在设置 → 音频里设一个 "
            "token（或关掉「允许局域网」只给本机用）。");
  EXPECT_FALSE(can_connect(port));

  from = c.events.size();
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"lan_token":"Abc-1"})", nullptr), 0);
  auto notice = c.events.wait(from, "notice", {{"code", "lan_listening"}});
  ASSERT_TRUE(notice);
  EXPECT_EQ(c.events.at(*notice)["payload"]["message"],
            "局域网听写接口已开：http://0.0.0.0:" + std::to_string(port) + "（POST /transcribe，不上屏、不写历史）");
  EXPECT_EQ(round_trip(port, dorv::test::get("/health")).status, 403);
  EXPECT_EQ(round_trip(port, dorv::test::get("/health", "x-dorv-token: Abc-1\r\n")).status, 200);
  EXPECT_EQ(round_trip(port, dorv::test::get("/health?token=Abc-1")).status, 200);
  // The configuration JSON only says that a token is set.
  auto cfg = json::parse(*take(dorv_get_config_json(c.h)));
  EXPECT_EQ(cfg["lan_has_token"], true);
  EXPECT_FALSE(cfg.contains("lan_token"));
}

TEST(LanApi, ABindFailureIsReported) {
  uint16_t port = dorv::test::free_port();
  Core holder(lan_config(port));
  ASSERT_TRUE(serves(port));
  Core c("[engine]\nactive = \"stub\"\n");
  size_t from = c.events.size();
  ASSERT_EQ(
      dorv_set_config_json(c.h, ("{\"lan_enabled\":true,\"lan_port\":" + std::to_string(port) + "}").c_str(), nullptr),
      0);
  auto failed = c.events.wait(from, "error", {{"code", "lan_failed"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(c.events.at(*failed)["payload"]["message"], "局域网听写接口起不来：监听 127.0.0.1:" + std::to_string(port) +
                                                            " 失败：Address already in use (os error 98)");
}

TEST(LanApi, RecognisesUploadsWithTheGeneratedModel) {
#if defined(__SANITIZE_THREAD__)
  // onnxruntime's thread pool is not instrumented: all this would show is it.
  GTEST_SKIP() << "recognition with onnxruntime is not run under the thread sanitizer";
#endif
  uint16_t port = dorv::test::free_port();
  std::string silero = std::getenv("DORV_TEST_SILERO");
  Core c(sense_config() + "vad = \"" + silero + "\"\n[lan]\nenabled = true\nport = " + std::to_string(port) + "\n");
  ASSERT_TRUE(serves(port));
  auto health = round_trip(port, dorv::test::get("/health"));
  EXPECT_EQ(health.body, R"({"ok":true,"engine":"sense-voice-int8","vad_ready":true,"protocol":1})");

  auto r = round_trip(port, dorv::test::post("/transcribe", slurp(wav("two_phrases.wav"))));
  ASSERT_EQ(r.status, 200) << r.raw;
  json body = json::parse(r.body);
  EXPECT_EQ(body["ok"], true);
  // The detector splits the two phrases; no punctuation or hotwords here.
  EXPECT_EQ(body["text"], "你好世界你好世界") << r.body;
  EXPECT_EQ(body["segments"], 2) << r.body;
  EXPECT_EQ(body["chars"], body["text"].get<std::string>().size() / 3);  // CJK only: 3 bytes each

  EXPECT_EQ(round_trip(port, dorv::test::post("/transcribe", slurp(wav("silence.wav")))).body, kEmpty);

  // 0.25 s of speech is the least that is recognised.
  std::vector<float> speech = samples_of(wav("two_phrases.wav"));
  ASSERT_GT(speech.size(), 12000u);
  std::vector<float> quarter(speech.begin() + 8000, speech.begin() + 12000);
  auto enough = round_trip(port, dorv::test::post("/transcribe", dorv::test::wav_bytes(quarter)));
  EXPECT_EQ(enough.status, 200) << enough.raw;
  quarter.pop_back();
  auto short_one = round_trip(port, dorv::test::post("/transcribe", dorv::test::wav_bytes(quarter)));
  EXPECT_EQ(short_one.body, R"({"ok":false,"code":"too_short","message":"音频太短了：至少 0.25 秒"})");

  // Nothing reaches the history or the shell.
  EXPECT_EQ(take(dorv_get_history(c.h, 10)), "[]");
  EXPECT_EQ(c.events.count(0, "result"), 0u);
  EXPECT_EQ(c.events.count(0, "submit_request"), 0u);
}

TEST(LanApi, TheLogKeepsTheLastForty) {
  uint16_t port = dorv::test::free_port();
  Core c(lan_config(port));
  ASSERT_TRUE(serves(port));
  EXPECT_EQ(dorv_lan_log(nullptr), nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(round_trip(port, dorv::test::get("/p" + std::to_string(i))).status, 404);
  ASSERT_EQ(round_trip(port, dorv::test::get("/health?token=x&y=1")).status, 200);

  std::string text = *take(dorv_lan_log(c.h));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\[\{"at":\d+,"src":"127\.0\.0\.1","path":"/p1","code":404,"ms":\d+,"bytes":\d+\},)")))
      << text.substr(0, 200);
  json log = json::parse(text);
  ASSERT_EQ(log.size(), 40u);
  EXPECT_EQ(log.back()["path"], "/health");
  EXPECT_EQ(log.back()["code"], 200);
  EXPECT_EQ(log.back()["bytes"], std::string(R"({"ok":true,"engine":"stub","vad_ready":false,"protocol":1})").size());
  auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(now - log.back()["at"].get<uint64_t>(), 5u);
}

TEST(LanApi, FreeingTheCoreEndsTheServiceAndFreesThePort) {
  uint16_t port = dorv::test::free_port();
  std::string config = lan_config(port);
  auto* a = new Core(config);
  ASSERT_TRUE(serves(port));

  // An upload half sent when the core goes away gets no answer, and the
  // rest is never taken in.
  std::string wav_body = slurp(wav("two_phrases.wav"));
  int fd = dorv::test::connect_local(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(dorv::test::send_all(fd, "POST /transcribe HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(wav_body.size()) + "\r\n\r\n" + wav_body.substr(0, 500)));
  for (auto t = std::chrono::steady_clock::now(); threads_named("dorv-lan-req") == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now() - t, kWait);
    std::this_thread::sleep_for(5ms);
  }
  auto t0 = std::chrono::steady_clock::now();
  delete a;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // not the 30 s read time-out
  dorv::test::send_all(fd, wav_body.substr(500));
  EXPECT_EQ(dorv::test::read_all(fd, 10s), "");
  ::close(fd);
  EXPECT_FALSE(can_connect(port));
  EXPECT_EQ(threads_named("dorv-lan-req") + threads_named("dorv-lan"), 0u);

  // The documented recovery: a new core on the same configuration.
  Core b(config);
  ASSERT_TRUE(serves(port));
  // The log belongs to the process: the cut-off upload is in it, unanswered.
  json log = log_json(b.h);
  EXPECT_TRUE(
      std::any_of(log.begin(), log.end(), [](const json& e) { return e["path"] == "/transcribe" && e["code"] == 0; }));
}

// Clients that trickle their heads hold no slot, and a silent stranger's
// head is awaited: freeing the core waits for none of them.
TEST(LanApi, FreeReturnsAtOnceWithSlowClientsConnected) {
  uint16_t port = dorv::test::free_port();
  auto* c = new Core(lan_config(port));
  ASSERT_TRUE(serves(port));
  dorv::test::Trickler a(port), b(port);
  ASSERT_TRUE(serves(port));  // they keep nobody out
  int stranger = dorv::test::connect_local(port);
  ASSERT_GE(stranger, 0);
  std::this_thread::sleep_for(200ms);  // accepted and being read
  auto t0 = std::chrono::steady_clock::now();
  delete c;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(can_connect(port));
  EXPECT_EQ(a.reply(10s), "");
  ::close(stranger);
}

TEST(LanApi, AWorkerFaultEndsTheServiceSoANewCoreCanListen) {
  uint16_t port = dorv::test::free_port();
  std::string config = lan_config(port);
  auto* a = new Core(config);
  ASSERT_TRUE(serves(port));
  ASSERT_EQ(dorv_debug_panic(a->h), 0);
  ASSERT_TRUE(a->events.wait(0, "error", {{"code", "worker_panic"}}));
  // The worker's exit closes the port, not only the free.
  for (auto t0 = std::chrono::steady_clock::now(); can_connect(port);) {
    ASSERT_LT(std::chrono::steady_clock::now() - t0, kWait);
    std::this_thread::sleep_for(20ms);
  }
  delete a;
  Core b(config);
  EXPECT_TRUE(serves(port));
}

// --- diagnose ---------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    out.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return out;
}

TEST(Diagnose, ReportLines) {
  EXPECT_EQ(dorv_diagnose(nullptr), nullptr);
  Core c(
      "[engine]\nactive = \"qwen3\"\n[audio]\ndevice = \"USB 麦克风\"\nvoice_lock_threshold = 0.7\nmin_record_ms = "
      "300\n"
      "max_record_secs = 90\ndenoise = false\npunct = false\n[history]\nenabled = false\n[insert]\nmode = "
      "\"keystroke\"\n[insert.per_app]\nTerminal = \"paste\"\nVim = \"keystroke\"\n[privacy]\nenabled = true\n");
  ASSERT_NE(c.h, nullptr);
  std::string report = *take(dorv_diagnose(c.h));
  ASSERT_TRUE(report.ends_with("\n"));
  auto lines = lines_of(report);
  std::string dir = c.dir.path.string();
  json rules = json::parse(*take(dorv_get_hotwords(c.h)))["rules"];
  // Whatever sound server the machine has (usually none here); the report
  // lists the names sorted, each once.
  json devices = json::parse(*take(dorv_list_devices(c.h)));
  std::vector<std::string> sorted;
  for (const json& d : devices["devices"]) sorted.push_back(d["name"].get<std::string>());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string names;
  for (const std::string& n : sorted) names += (names.empty() ? "" : " / ") + n;
  std::string device_line = "输入设备：" + (names.empty() ? std::string("（无）") : names) +
                            (devices["default"].is_string() ? "（默认：" + devices["default"].get<std::string>() + "）"
                                                            : std::string("（无默认设备）"));
  std::vector<std::string> want = {
      "Dorv core " DORV_CORE_VERSION " (ABI " + std::to_string(DORV_ABI_MAJOR) + "." + std::to_string(DORV_ABI_MINOR) +
          ")",
      "配置目录：" + dir,
      "引擎：qwen3（SenseVoice 就绪=false / Qwen3 就绪=false）",
      "VAD：" + dir + "/models/silero_vad.onnx (缺失)",
      device_line,
      "已指定设备：USB 麦克风",
      "历史：0 条（已关闭）",
      "润色档：日常（light，CTRL+ALT+1）共 3 档",
      "热词：" + std::to_string(rules.size()) + " 条（" + dir + "/hotwords.toml）",
      "最短录音：300ms；会话上限：90s",
      "上屏方式：keystroke（按应用覆盖 2 条）；隐私模式：开；降噪：关；暂停播放：关",
      "快捷键：ALT_R",
      "只录我的声音：关（未注册声纹；阈值 0.70）",
      "标点模型：关（未装，只在句末补「。」）",
  };
  ASSERT_EQ(lines.size(), want.size() + 1) << report;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
  // Without a warning and without latencies the report ends with memory.
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("常驻内存：[1-9][0-9]* MB"))) << lines.back();
}

TEST(Diagnose, ModelsVoicePrintLatencyAndWarning) {
  Core c("[engine]\nactive = \"stub\"\n", [](const fs::path& d) {
    spit(d / "voice_print.bin", R"({"model":"m.onnx","dim":3,"created":"2026-03-25 14:03:09","vec":[0.1,0.2,0.3]})");
    spit(d / "models" / "gtcrn_simple.onnx", "x");
    spit(d / "models" / "sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8" / "model.int8.onnx", "x");
  });
  ASSERT_EQ(
      dorv_set_profiles(c.h, R"({"active":"会议","profiles":[{"name":"会议","level":"strong","slot":""}]})", nullptr),
      0);
  auto profile = json::parse(*take(dorv_get_profiles(c.h)))["profiles"][0];
  std::string slot = profile["slot"].get<std::string>();
  ASSERT_EQ(dorv_debug_submit_text(c.h, "延迟"), 0);
  ASSERT_TRUE(c.events.wait(0, "submit_request"));

  std::string dir = c.dir.path.string();
  auto lines = lines_of(*take(dorv_diagnose(c.h)));
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("引擎：stub（SenseVoice 就绪=true / Qwen3 就绪=false）"));  // readiness follows the engine
  EXPECT_TRUE(has("历史：1 条（开启）"));
  EXPECT_TRUE(has("润色档：会议（strong，" + (slot.empty() ? std::string("未绑快捷键") : slot) + "）共 1 档"));
  EXPECT_TRUE(has("上屏方式：paste（按应用覆盖 0 条）；隐私模式：关；降噪：开（GTCRN）；暂停播放：关"));
  EXPECT_TRUE(has("只录我的声音：关（已注册 3 维，2026-03-25 14:03:09；阈值 0.62）"));
  EXPECT_TRUE(
      has("标点模型：开（已装 " + dir +
          "/models/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx，补逗号/句号）"));
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex("最近延迟：1 次，p50 \\d+ms / p95 \\d+ms / max \\d+ms")))
      << lines.back();

  // A configuration file that did not parse leaves its warning last.
  Core broken("[engine\n");
  auto last = lines_of(*take(dorv_diagnose(broken.h))).back();
  EXPECT_TRUE(last.starts_with("上次加载提示：")) << last;
}

}  // namespace
