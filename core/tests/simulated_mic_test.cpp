// test-labels: threaded
// Recordings from the simulated microphone (DORV_MIC_WAV) through the C
// interface, on the stub engine: the rejections at the stop, the playback
// speed, a simulated microphone loss and the recording limit.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"

namespace {

using namespace dorv_test;

const std::string kStub = "[engine]\nactive = \"stub\"\n";

// The recording time a too_short message reports (with the minimum at
// 10000 ms).
uint64_t short_ms(const std::string& message) {
  std::smatch m;
  static const std::regex re("^按住 (\\d+)ms 太短了（至少 10000ms）：按住说完整句再松开$");
  if (!std::regex_match(message, m, re)) return UINT64_MAX;
  return std::stoull(m[1]);
}

// The reported time is the hold's wall-clock time. The file cannot play
// faster than its speed allows, so the lower bounds are exact; the upper
// bounds only tell the speeds apart and leave seconds for a loaded machine.
// The minimum is raised so that every recording here is too short, however
// late the worker sees the file's end.
TEST(SimulatedMic, RejectionsAndPlaybackSpeed) {
  struct Case {
    const char* file;
    const char* speed;
    const char* code;
    uint64_t min_ms, max_ms;  // of a too_short message
  } cases[] = {
      {"silence.wav", "8", "no_audio", 0, 0},
      {"short_300ms.wav", "1", "too_short", 300, 3000},
      {"short_300ms.wav", "0.05", "too_short", 300, 3000},  // too slow: plays at 1, not in 6 s
      {"short_300ms.wav", "abc", "too_short", 300, 3000},
      {"two_phrases.wav", "4", "too_short", 5545 / 4, 5545},  // faster than it lasts
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " at " + k.speed);
    ScopedEnv env{{"DORV_MIC_WAV", wav(k.file).string()}, {"DORV_SIM_SPEED", k.speed}};
    Core c(kStub + "[audio]\nmin_record_ms = 10000\n");
    ASSERT_EQ(dorv_hotkey_down(c.h), 0);
    auto idle = c.events.wait(1, "state", {{"phase", "idle"}});
    ASSERT_TRUE(idle);
    // The file's end released the key; the stop refused the recording.
    std::vector<std::string> road;
    for (size_t i = 0; i <= *idle; ++i) {
      json ev = c.events.at(i);
      if (ev["type"] == "meter" || ev["type"] == "partial_text") continue;
      road.push_back(ev["type"].get<std::string>() + ":" +
                     ev["payload"].value("phase", ev["payload"].value("code", std::string())));
    }
    EXPECT_EQ(road, (std::vector<std::string>{"state:starting", "state:listening", std::string("error:") + k.code,
                                              "state:idle"}));
    std::string message = c.events.at(*idle - 1)["payload"]["message"];
    if (std::string(k.code) == "no_audio") {
      EXPECT_EQ(message, "麦克风「模拟麦克风（DORV_MIC_WAV）」没有收到声音：检查它是否被静音，或换一个输入设备");
    } else {
      uint64_t ms = short_ms(message);
      EXPECT_GE(ms, k.min_ms) << message;
      EXPECT_LT(ms, k.max_ms) << message;
    }
  }
}

TEST(SimulatedMic, ForcedLossKeepsWhatWasRecorded) {
  struct Case {
    const char* after;
    bool lost;
  } cases[] = {{"+500", true}, {"5ms", false}, {"-5", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.after);
    ScopedEnv env{{"DORV_MIC_WAV", wav("two_phrases.wav").string()},
                  {"DORV_SIM_SPEED", "4"},
                  {"DORV_FORCE_MIC_FAIL_MS", k.after}};
    Core c(kStub);
    ASSERT_EQ(dorv_hotkey_down(c.h), 0);
    auto res = c.events.wait(0, "result");
    ASSERT_TRUE(res);
    uint64_t speech = c.events.at(*res)["payload"]["speech_ms"];
    if (k.lost) {
      auto e = c.events.wait(0, "error", {{"code", "mic_unplugged"}}, 0ms);
      ASSERT_TRUE(e);
      EXPECT_EQ(c.events.at(*e)["payload"]["message"], "麦克风中断了（模拟拔掉）：已保留中断前录到的内容");
      EXPECT_GE(speech, 500u);
      EXPECT_LT(speech, 5545u / 4);
    } else {
      EXPECT_EQ(c.events.count(0, "error"), 0u);
      EXPECT_GE(speech, 5545u / 4);  // the whole file
    }
  }
}

TEST(SimulatedMic, RecordLimitEndsTheRecordingOnceAndKeepsTheNewest) {
  // 6 s, not the lowest limit of 5 s: a progressive run sees at most the last
  // 5 s, so none can cover the kept recording and take its front away from
  // the decode at the stop, however the runs fall on a loaded machine.
  ScopedEnv env{{"DORV_MIC_WAV", wav("long_60s.wav").string()}, {"DORV_SIM_SPEED", "10"}};
  Core c(kStub + "[audio]\nmax_record_secs = 6\n");
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  auto res = c.events.wait(0, "result");
  ASSERT_TRUE(res);
  ASSERT_EQ(c.events.count(0, "notice", {{"code", "record_limit"}}), 1u);
  auto n = c.events.wait(0, "notice");
  EXPECT_EQ(c.events.at(*n)["payload"]["message"], "到 6 秒上限了，已自动结束并开始识别（上限可在设置里调）");
  // 6 s and the 0.5 s of silence appended, in one window.
  json segs = c.events.at(*res)["payload"]["segments"];
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0]["samples"], 96000 + 8000);
}

}  // namespace
