// The model list and model downloads through the public header, against the
// local file server: argument checks and codes, the events as delivered, a
// pulled SenseVoice model recognising the fixture, and a transfer cancelled
// by freeing the core. Not labelled threaded: the recognition loads
// onnxruntime into this process (see sense_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dorv.h"
#include "testing/core_rig.h"
#include "testing/file_server.h"

namespace {

using namespace dorv_test;

const char* kBaseEnv = "DORV_MODELS_OFFICIAL_BASE";
const std::string kSenseArchive = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2";

// The official base pointed at `base` for as long as the test runs; set
// before any core starts, so no core thread reads the environment meanwhile.
struct OfficialBase {
  explicit OfficialBase(const std::string& base) { ::setenv(kBaseEnv, base.c_str(), 1); }
  ~OfficialBase() { ::unsetenv(kBaseEnv); }
};

// A download thread of this process still runs.
bool pull_thread_alive() {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
    if (slurp(t.path() / "comm") == "dorv-model-pull\n") return true;
  return false;
}

bool eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ModelsApi, ListCodesAndTheEventsOfAFailedPull) {
  OfficialBase closed("http://127.0.0.1:1");
  Core c;
  ASSERT_NE(c.h, nullptr);

  EXPECT_EQ(dorv_models_list(nullptr), nullptr);
  json list = json::parse(*take(dorv_models_list(c.h)));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]["id"], "sense");
  EXPECT_EQ(list[0]["installed"], false);
  EXPECT_EQ(list[5], (json{{"active", false},
                           {"approx_mb", 0},
                           {"engine", true},
                           {"id", "stub"},
                           {"installed", true},
                           {"name", "Stub（自测用，不识别）"},
                           {"note", "只验证链路，不接模型"},
                           {"size_bytes", 0}}));

  char* err = nullptr;
  EXPECT_EQ(dorv_models_pull(nullptr, "sense", &err), DORV_ERR_INVALID);
  EXPECT_EQ(dorv_models_pull(c.h, nullptr, &err), DORV_ERR_INVALID);
  EXPECT_EQ(dorv_models_pull(c.h, "\xff", &err), DORV_ERR_INVALID);
  EXPECT_EQ(err, nullptr);
  for (const char* id : {"stub", "Sense"}) {
    EXPECT_EQ(dorv_models_pull(c.h, id, &err), DORV_ERR_FAILED);
    EXPECT_EQ(take(err), std::string("未知的模型：") + id);
    err = nullptr;
  }
  EXPECT_FALSE(fs::exists(c.dir.path / "models" / ".download"));

  // Nothing listens on port 1: curl's code 7 and its hint, in an event from
  // the download thread (no worker numbers).
  ASSERT_EQ(dorv_models_pull(c.h, "gtcrn", &err), 0);
  EXPECT_EQ(err, nullptr);
  auto failed = c.events.wait(0, "model_failed");
  ASSERT_TRUE(failed);
  json ev = c.events.at(*failed);
  EXPECT_EQ(ev["seq"], 0);
  EXPECT_EQ(ev["session"], 0);
  EXPECT_EQ(ev["generation"], 0);
  const std::string msg = ev["payload"]["message"];
  EXPECT_TRUE(msg.starts_with("下载失败（curl exit status: 7）：curl: (7) ")) << msg;
  EXPECT_TRUE(msg.ends_with("连不上服务器：防火墙/代理挡了，或镜像地址不可达；没有检测到系统代理")) << msg;
  auto start = c.events.wait(0, "model_progress");
  ASSERT_TRUE(start);
  EXPECT_EQ(c.events.raw(*start),
            R"({"generation":0,"payload":{"id":"gtcrn","phase":"starting","received":0,"total":0},)"
            R"("schema":1,"seq":0,"session":0,"type":"model_progress"})");
  ASSERT_TRUE(eventually([] { return !pull_thread_alive(); }));
}

// A fresh configuration names no mirror and no upload address: the first
// download goes straight to the models' own release address.
TEST(ModelsApi, DefaultConfigurationPullsFromTheOfficialAddress) {
  TempDir tmp;
  FileServer server(tmp.path / "served", tmp.path / "requests.log");
  fs::copy_file(fixtures() / "models" / "gtcrn_simple.onnx", tmp.path / "served" / "gtcrn_simple.onnx");
  OfficialBase ok(server.base("ok"));
  Core c;  // no config.toml: the defaults
  ASSERT_NE(c.h, nullptr);
  json cfg = json::parse(*take(dorv_get_config_json(c.h)));
  EXPECT_EQ(cfg["model_mirror"], "");
  EXPECT_EQ(cfg["diag_upload_url"], "");

  ASSERT_EQ(dorv_models_pull(c.h, "gtcrn", nullptr), 0);
  auto done = c.events.wait(0, "model_done");
  ASSERT_TRUE(done) << "no model_done";
  std::vector<std::string> requests = server.log();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].starts_with("HEAD ok gtcrn_simple.onnx ")) << requests[0];
  ASSERT_TRUE(eventually([] { return !pull_thread_alive(); }));
}

TEST(ModelsApi, PulledSenseVoiceModelRecognisesTheFixture) {
  TempDir tmp;
  FileServer server(tmp.path / "served", tmp.path / "requests.log");
  ASSERT_EQ(run_tool({"tar", "-cjf", (tmp.path / "served" / kSenseArchive).string(), "-C",
                      (fixtures() / "models").string(), sense_dir().filename().string()}),
            0);
  OfficialBase ok(server.base("ok"));
  Core c;
  ASSERT_NE(c.h, nullptr);

  char* err = nullptr;
  ASSERT_EQ(dorv_models_pull(c.h, "sense", &err), 0);
  auto done = c.events.wait(0, "model_done");
  ASSERT_TRUE(done) << "no model_done";
  const fs::path marker = c.dir.path / "models" / sense_dir().filename() / "model.int8.onnx";
  EXPECT_EQ(c.events.at(*done)["payload"], (json{{"id", "sense"}, {"path", marker.string()}}));
  EXPECT_EQ(c.events.count(0, "model_failed"), 0u);

  // Installed: a second pull is refused (once the thread has let go of the
  // slot, -5 comes first anyway), and the list says so.
  EXPECT_EQ(dorv_models_pull(c.h, "sense", &err), -5);
  EXPECT_EQ(take(err), "这个模型已经装好了");
  json list = json::parse(*take(dorv_models_list(c.h)));
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_GT(list[0]["size_bytes"].get<uint64_t>(), 0u);

  // Usable: switch to it and recognise the fixture.
  ASSERT_EQ(dorv_set_engine(c.h, "sense"), 0);
  ASSERT_TRUE(c.events.wait(0, "error", {{"code", "engine_ready"}}));
  size_t from = c.events.size();
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  auto res = c.events.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(c.events.at(*res)["payload"]["raw_text"], "你好世界");
  ASSERT_TRUE(eventually([] { return !pull_thread_alive(); }));
}

TEST(ModelsApi, PullDuringAPullIsRefusedAndFreeingTheCoreCancels) {
  TempDir tmp;
  FileServer server(tmp.path / "served", tmp.path / "requests.log");
  fs::copy_file(fixtures() / "models" / "gtcrn_simple.onnx", tmp.path / "served" / "gtcrn_simple.onnx");
  OfficialBase stalled(server.base("stall"));
  Core c;
  ASSERT_NE(c.h, nullptr);

  char* err = nullptr;
  ASSERT_EQ(dorv_models_pull(c.h, "gtcrn", &err), 0);
  for (const char* id : {"gtcrn", "sense"}) {
    EXPECT_EQ(dorv_models_pull(c.h, id, &err), -4) << id;
    EXPECT_EQ(take(err), "已经有模型在下载了，等它完成");
    err = nullptr;
  }
  ASSERT_TRUE(eventually([&] { return server.logged("GET stall gtcrn_simple.onnx range=- proxy=0"); }));

  auto t0 = std::chrono::steady_clock::now();
  dorv_core_free(c.h);
  c.h = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // curl is killed and its connection dropped; the partial file stays.
  EXPECT_TRUE(eventually([&] { return server.logged("gone stall gtcrn_simple.onnx"); }));
  EXPECT_TRUE(fs::exists(c.dir.path / "models" / ".download" / "gtcrn_simple.onnx.part"));
  // The thread may still deliver its last event: the log outlives it.
  ASSERT_TRUE(eventually([] { return !pull_thread_alive(); }));
  EXPECT_EQ(c.events.count(0, "model_done"), 0u);
}

}  // namespace
