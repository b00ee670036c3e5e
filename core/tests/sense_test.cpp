// The core on the real sherpa-onnx library with the generated tiny models.
// Not labelled threaded: onnxruntime's own thread pool is invisible to the
// thread sanitizer, and its uninstrumented locks read there as misuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"

namespace {

using namespace dorv_test;

TEST(CoreApi, SenseVoiceRecognisesAWavThroughTheWholeRoad) {
  Core c(sense_config());
  ASSERT_NE(c.h, nullptr);
  ASSERT_EQ(dorv_note_foreground_app(c.h, "Mail"), 0);
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"insert_per_app":{"mail":"keystroke"}})", nullptr), 0);
  char* err = nullptr;
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), &err), 0);
  EXPECT_EQ(err, nullptr);
  auto req = c.events.wait(0, "submit_request");
  ASSERT_TRUE(req);
  auto res = c.events.wait(0, "result");
  ASSERT_TRUE(res);
  json r = c.events.at(*res)["payload"];
  EXPECT_EQ(r["raw_text"], "你好世界");
  EXPECT_EQ(r["text"], "你好世界");
  EXPECT_EQ(r["task_id"], "t1-1");
  EXPECT_EQ(r["partial"], false);
  EXPECT_EQ(r["privacy"], false);
  EXPECT_EQ(r["history_id"], "h1");
  EXPECT_GT(r["speech_ms"].get<uint64_t>(), 5000u);
  ASSERT_EQ(r["segments"].size(), 1u);
  EXPECT_EQ(r["segments"][0]["error"], nullptr);
  // Processing was announced; the given samples never pass starting.
  EXPECT_TRUE(c.events.wait(0, "state", {{"phase", "processing"}}, 0ms));
  EXPECT_EQ(c.events.count(0, "state", {{"phase", "starting"}}), 0u);
  EXPECT_TRUE(c.events.wait(0, "failed_segments", {{"count", 0}, {"indexes", json::array()}}, 0ms));
  json q = c.events.at(*req)["payload"];
  EXPECT_EQ(
      q,
      (json{
          {"app", "Mail"}, {"mode", "keystroke"}, {"phase", "inserting"}, {"task_id", "t1-1"}, {"text", "你好世界"}}));
  ASSERT_TRUE(c.events.wait(*req, "stats"));  // the files are written after the request
  EXPECT_EQ(slurp(c.dir.path / "pending" / "last_result.txt"), "你好世界");

  // Silence never reaches the engine.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_submit_result(c.h, "t1-1", "ok", nullptr), 0);
  ASSERT_EQ(dorv_decode_wav(c.h, wav("silence.wav").c_str(), nullptr), 0);
  auto e = c.events.wait(from, "error", {{"code", "no_audio"}});
  ASSERT_TRUE(e);
}

TEST(CoreApi, DamagedModelFailsTheSwitchAndTheOldEngineStays) {
  Core c("[engine]\nactive = \"stub\"\n", [](const fs::path& d) {
    fs::path m = d / "models" / sense_dir().filename();
    spit(m / "model.int8.onnx", "not an onnx model");
    fs::copy_file(sense_dir() / "tokens.txt", m / "tokens.txt");
  });
  ASSERT_NE(c.h, nullptr);
  ASSERT_EQ(dorv_set_engine(c.h, "sense"), 0);  // the files are there
  auto failed = c.events.wait(0, "error", {{"code", "engine_switch_failed"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(c.events.at(*failed)["payload"]["message"],
            "切换引擎失败：OfflineRecognizer::create 失败（模型损坏或内存不足）");
  EXPECT_TRUE(c.events.wait(0, "config_changed", {{"engine", "sense"}}, 0ms));
  EXPECT_NE(slurp(c.dir.path / "config.toml").find("active = \"sense\""), std::string::npos);
  // The stub chosen at start still answers, as a real dictation.
  size_t from = c.events.size();
  ASSERT_EQ(dorv_decode_wav(c.h, wav("two_phrases.wav").c_str(), nullptr), 0);
  auto res = c.events.wait(from, "result");
  ASSERT_TRUE(res);
  EXPECT_EQ(c.events.at(*res)["payload"]["text"], "测试文本：你好，Dorv。");
}

}  // namespace
