// Dictations through the C interface with the simulated microphone, on the
// real sherpa-onnx library: the generated SenseVoice, punctuation and GTCRN
// models and the real Silero detector. Not labelled threaded (onnxruntime's
// own threads read as false alarms under the thread sanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"

namespace {

using namespace dorv_test;

fs::path silero() { return std::getenv("DORV_TEST_SILERO"); }
const fs::path kPunctRel = "models/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx";

// SenseVoice from the fixtures, with the detector model `vad` (the default
// path, where nothing lies, when none), and more of the file.
std::string sense_with(std::optional<fs::path> vad, const std::string& extra = "") {
  std::string toml = "[engine]\nactive = \"sense\"\n[models]\ndir = \"" + sense_dir().string() + "\"\n";
  if (vad) toml += "vad = \"" + vad->string() + "\"\n";
  return toml + extra;
}
void install_punct(const fs::path& dir) {
  fs::create_directories((dir / kPunctRel).parent_path());
  fs::create_symlink(fixtures() / kPunctRel, dir / kPunctRel);
}

// Presses the key; the simulated microphone plays the file and releases.
// The index of the result event.
std::optional<size_t> dictate(Core& c) {
  size_t from = c.events.size();
  EXPECT_EQ(dorv_hotkey_down(c.h), 0);
  return c.events.wait(from, "result");
}

TEST(Recording, TwoPhrasesAreTwoSegmentsPunctuated) {
  struct Case {
    bool punct;
    const char* text;
  } cases[] = {
      {true, "你好，世界你好，世界。"},  // the generated model marks after 好, the library ends with 。
      {false, "你好世界你好世界。"},     // without it only the closing full stop
  };
  for (const auto& k : cases) {
    ScopedEnv env{{"DORV_MIC_WAV", wav("two_phrases.wav").string()}, {"DORV_SIM_SPEED", "4"}};
    Core c(sense_with(silero(), k.punct ? "" : "[audio]\npunct = false\n"), install_punct);
    auto res = dictate(c);
    ASSERT_TRUE(res);
    json r = c.events.at(*res)["payload"];
    EXPECT_EQ(r["raw_text"], "你好世界你好世界");
    EXPECT_EQ(r["text"], k.text);
    ASSERT_EQ(r["segments"].size(), 2u);
    EXPECT_EQ(r["segments"][1]["index"], 1);
    EXPECT_EQ(r["partial"], false);
    // Played at four times the speed: the recording lasted about 5.5 s / 4,
    // later on a loaded machine, but less than the file itself.
    EXPECT_GE(r["speech_ms"].get<uint64_t>(), 5545u / 4);
    EXPECT_LT(r["speech_ms"].get<uint64_t>(), 5545u);
    auto req = c.events.wait(*res, "submit_request");
    ASSERT_TRUE(req);
    EXPECT_EQ(c.events.at(*req)["payload"]["text"], k.text);
    // The road: starting, listening, processing, result, inserting.
    EXPECT_TRUE(c.events.wait(0, "state", {{"phase", "listening"}}, 0ms));
    EXPECT_TRUE(c.events.wait(0, "state", {{"phase", "processing"}}, 0ms));
    EXPECT_TRUE(c.events.wait(*res, "state", {{"phase", "inserting"}}, 0ms));
  }
}

TEST(Recording, SixtySecondsWithoutADetectorGoIn25SecondWindows) {
  // Decoded from the file: no progressive run takes a front part of it.
  Core c(sense_with(std::nullopt));
  size_t from = c.events.size();
  ASSERT_EQ(dorv_decode_wav(c.h, wav("long_60s.wav").c_str(), nullptr), 0);
  auto res = c.events.wait(from, "result");
  ASSERT_TRUE(res);
  json segs = c.events.at(*res)["payload"]["segments"];
  ASSERT_EQ(segs.size(), 3u);
  // 25, 25 and 10 s of the recording; the last window also holds the 0.5 s
  // of silence appended after the speech.
  EXPECT_EQ(segs[0]["samples"], 400000);
  EXPECT_EQ(segs[1]["samples"], 400000);
  EXPECT_EQ(segs[2]["samples"], 160000 + 8000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(segs[i]["index"], i);
    EXPECT_EQ(segs[i]["text"], "你好世界");
  }
}

TEST(Recording, InjectedFailureKeepsTheSegmentForItsRetry) {
  ScopedEnv env{
      {"DORV_MIC_WAV", wav("two_phrases.wav").string()}, {"DORV_SIM_SPEED", "4"}, {"DORV_FAULT_FAIL_SEGMENTS", "0"}};
  Core c(sense_with(silero()), install_punct);
  auto res = dictate(c);
  ASSERT_TRUE(res);
  json r = c.events.at(*res)["payload"];
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(r["segments"][0]["error"], "故障注入：模拟这一段识别失败");
  EXPECT_EQ(r["segments"][0]["text"], "");
  EXPECT_EQ(r["segments"][1]["error"], nullptr);
  EXPECT_EQ(r["raw_text"], "你好世界");
  EXPECT_EQ(r["text"], "你好，世界。");
  EXPECT_TRUE(c.events.wait(0, "failed_segments", {{"count", 1}, {"indexes", {0}}}, 0ms));
  auto partial = c.events.wait(0, "error", {{"code", "partial_result"}}, 0ms);
  ASSERT_TRUE(partial);
  EXPECT_EQ(c.events.at(*partial)["payload"]["message"], "2 段里有 1 段没识别成功，已保留成功部分");
  EXPECT_EQ(take(dorv_failed_segments(c.h)), "[0]");

  // The kept audio (the first 2 s of the recording) is recognised again.
  size_t from = c.events.size();
  char* err = nullptr;
  ASSERT_EQ(dorv_retry_segment(c.h, 0, &err), 0);
  auto started = c.events.wait(from, "segment_retry_started");
  ASSERT_TRUE(started);
  EXPECT_EQ(c.events.at(*started)["payload"], (json{{"index", 0}, {"samples", 32000}}));
  auto done = c.events.wait(from, "segment_result");
  ASSERT_TRUE(done);
  EXPECT_EQ(c.events.at(*done)["payload"], (json{{"chars", 4}, {"index", 0}, {"text", "你好世界"}}));
  c.sync();
  EXPECT_EQ(take(dorv_failed_segments(c.h)), "[]");
}

TEST(Recording, DenoisedSimulatedInputIsWhatTheChecksSee) {
  // The generated denoiser halves the signal: the quiet fixture's 1.6 %
  // peak becomes 0.8 %.
  struct Case {
    bool denoiser;
    const char* percent;
  } cases[] = {{false, "2%"}, {true, "1%"}};
  for (const auto& k : cases) {
    ScopedEnv env{{"DORV_MIC_WAV", wav("quiet.wav").string()}, {"DORV_SIM_SPEED", "4"}};
    Core c("", [&](const fs::path& d) {
      if (k.denoiser) {
        fs::create_directories(d / "models");
        fs::create_symlink(fixtures() / "models" / "gtcrn_simple.onnx", d / "models" / "gtcrn_simple.onnx");
      }
    });
    ASSERT_EQ(dorv_hotkey_down(c.h), 0);
    auto e = c.events.wait(0, "error");
    ASSERT_TRUE(e);
    EXPECT_EQ(c.events.at(*e)["payload"]["code"], "too_quiet");
    EXPECT_EQ(c.events.at(*e)["payload"]["message"],
              std::string("声音太小了（峰值 ") + k.percent +
                  "）：靠近麦克风一点，或把系统「声音 → 输入」的音量调高。这次没有上屏");
  }
}

TEST(Recording, DamagedModelsAreReportedAndTheProcessGoesOn) {
  // A damaged recogniser: the stub stands in and says the model is missing.
  {
    StderrTap tap;
    ScopedEnv env{{"DORV_MIC_WAV", wav("two_phrases.wav").string()}, {"DORV_SIM_SPEED", "4"}};
    Core c("[engine]\nactive = \"sense\"\n", [](const fs::path& d) {
      fs::path m = d / "models" / sense_dir().filename();
      spit(m / "model.int8.onnx", "not an onnx model");
      fs::copy_file(sense_dir() / "tokens.txt", m / "tokens.txt");
    });
    ASSERT_NE(c.h, nullptr);
    ASSERT_EQ(dorv_hotkey_down(c.h), 0);
    auto e = c.events.wait(0, "error", {{"code", "asr_failed"}});
    ASSERT_TRUE(e);
    // The model loads beside the worker: by the decode's answer it has failed.
    EXPECT_NE(tap.text().find("[dorv] 引擎不可用，回退 stub：OfflineRecognizer::create 失败（模型损坏或内存不足）"),
              std::string::npos);
    EXPECT_EQ(c.events.at(*e)["payload"]["message"],
              "语音模型还没下载：打开设置 →「引擎」页，选一个模型后点「下载选中模型」。");
  }
  // A damaged detector: fixed windows, so the two phrases are one segment.
  {
    StderrTap tap;
    ScopedEnv env{{"DORV_MIC_WAV", wav("two_phrases.wav").string()}, {"DORV_SIM_SPEED", "4"}};
    TempDir models;
    spit(models.path / "vad.onnx", "not an onnx model");
    Core c(sense_with(models.path / "vad.onnx"));
    auto res = dictate(c);
    ASSERT_TRUE(res);
    EXPECT_EQ(c.events.at(*res)["payload"]["segments"].size(), 1u);
    EXPECT_EQ(c.events.at(*res)["payload"]["text"], "你好世界");
    EXPECT_NE(tap.text().find("[dorv] VAD 加载失败，退回固定窗口：VAD 创建失败（模型损坏？）"), std::string::npos);
  }
}

}  // namespace
