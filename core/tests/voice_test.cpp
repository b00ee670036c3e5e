// The voice print through the C interface: enrolment from a WAV file, its
// state and clearing, and the voice lock on decodes, through the generated
// speaker model. Not labelled threaded (onnxruntime's own threads read as
// false alarms under the thread sanitizer).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"

namespace {

using namespace dorv_test;

const std::string kSpeakerModel = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// Decodes a fixture and waits for its end: the result (then submitted) or
// the notice that every segment was refused.
json decode(Core& c, const char* file) {
  size_t from = c.events.size();
  EXPECT_EQ(dorv_decode_wav(c.h, wav(file).c_str(), nullptr), 0);
  for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < kWait;) {
    if (auto res = c.events.wait(from, "result", json::object(), 10ms)) {
      json r = c.events.at(*res)["payload"];
      std::string task = r["task_id"];
      EXPECT_EQ(dorv_submit_result(c.h, task.c_str(), "ok", ""), 0);
      EXPECT_TRUE(c.events.wait(*res, "state", {{"phase", "idle"}}));
      return r;
    }
    if (auto skipped = c.events.wait(from, "notice", {{"code", "voice_all_skipped"}}, 0ms)) {
      EXPECT_TRUE(c.events.wait(*skipped, "state", {{"phase", "idle"}}));
      return "voice_all_skipped";
    }
  }
  return nullptr;
}

TEST(Voice, EnrolFromAWavThenTheLockTellsVoicesApart) {
  Core c("[engine]\nactive = \"stub\"\n[audio]\nvoice_lock = true\n[models]\nvad = \"" +
         std::string(std::getenv("DORV_TEST_SILERO")) + "\"\n");
  fs::path model = c.dir.path / "models" / kSpeakerModel;
  std::string state = "{\"created\":\"\",\"dim\":0,\"enabled\":true,\"enrolled\":false,\"model_path\":\"" +
                      model.string() + "\",\"model_ready\":false,\"threshold\":0.6200000047683716}";
  EXPECT_EQ(take(dorv_voice_state(c.h)), state);

  // Too short is told before the model is looked for.
  char* err = nullptr;
  EXPECT_EQ(dorv_voice_enroll_wav(c.h, wav("short_300ms.wav").c_str(), &err), DORV_ERR_FAILED);
  EXPECT_EQ(take(err), "样本太短了：至少说 1 秒（建议 8–10 秒）");
  EXPECT_EQ(dorv_voice_enroll_wav(c.h, wav("voice_a.wav").c_str(), &err), DORV_ERR_FAILED);
  EXPECT_EQ(take(err), "声纹模型还没下载：" + model.string());
  EXPECT_EQ(dorv_voice_enroll_wav(c.h, nullptr, &err), DORV_ERR_INVALID);
  EXPECT_EQ(take(err), "WAV 路径为空");
  EXPECT_EQ(dorv_voice_clear(c.h, &err), 0);  // nothing stored is fine
  EXPECT_EQ(dorv_voice_state(nullptr), nullptr);

  // The model arrives (as a download would put it); enrol the low voice.
  fs::create_directories(model.parent_path());
  fs::copy_file(fixtures() / "models" / kSpeakerModel, model);
  ASSERT_EQ(dorv_voice_enroll_wav(c.h, wav("voice_a.wav").c_str(), &err), 0) << take(err).value_or("");
  json st = json::parse(*take(dorv_voice_state(c.h)));
  EXPECT_EQ(st["enrolled"], true);
  EXPECT_EQ(st["model_ready"], true);
  EXPECT_EQ(st["dim"], 80);
  EXPECT_TRUE(std::regex_match(st["created"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  json same = decode(c, "voice_a.wav");
  ASSERT_TRUE(same.is_object()) << same;
  EXPECT_EQ(same["segments"].size(), 1u);
  EXPECT_EQ(decode(c, "voice_b.wav"), "voice_all_skipped");

  // Cleared: the lock has no print, the other voice goes through.
  ASSERT_EQ(dorv_voice_clear(c.h, &err), 0);
  EXPECT_EQ(json::parse(*take(dorv_voice_state(c.h)))["enrolled"], false);
  json other = decode(c, "voice_b.wav");
  ASSERT_TRUE(other.is_object()) << other;
  EXPECT_EQ(other["segments"].size(), 1u);
}

}  // namespace
