// test-labels: desktop
// The voice enrolment from the microphone through the C interface, against
// the test desktop's sound server. Apart from the threaded tests: the
// speaker model's runtime keeps a thread pool that ThreadSanitizer cannot see.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/core_rig.h"
#include "testing/desktop.h"

namespace {

using namespace dorv_test;
using desktop_test::PacedWriter;
using Clock = std::chrono::steady_clock;

const std::string kSpeakerModel = "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx";

// The enrolment records as long as asked (3 s, the least), from a
// microphone that speaks in real time, and stores the print.
TEST(Microphone, EnrolFromTheMicrophone) {
  NEED_SERVER();
  Core c("", [](const fs::path& dir) {
    fs::create_directories(dir / "models");
    fs::copy_file(fixtures() / "models" / kSpeakerModel, dir / "models" / kSpeakerModel);
  });
  PacedWriter writer(wav("voice_a.wav"), desktop_test::mic_fifo());
  auto start = Clock::now();
  char* err = nullptr;
  ASSERT_EQ(dorv_voice_enroll_mic(c.h, 2, &err), 0) << (err ? err : "");
  auto took = Clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
  json print = json::parse(slurp(c.dir.path / "voice_print.bin"));
  EXPECT_EQ(print["model"], kSpeakerModel);
  EXPECT_GT(print["dim"].get<int>(), 0);
  EXPECT_EQ(print["vec"].size(), print["dim"].get<size_t>());
}

// One enrolment at a time: while one records, another (from a file or from
// the input) is turned away at once, and the first stores its own print.
TEST(Microphone, ASecondEnrolmentWhileOneRecordsIsTurnedAway) {
  NEED_SERVER();
  Core c("", [](const fs::path& dir) {
    fs::create_directories(dir / "models");
    fs::copy_file(fixtures() / "models" / kSpeakerModel, dir / "models" / kSpeakerModel);
  });
  const std::string busy = "正在录入声纹，等这一次完成再试";
  PacedWriter writer(wav("voice_a.wav"), desktop_test::mic_fifo());
  std::atomic<bool> first_done{false};
  int32_t first = 1;
  std::optional<std::string> first_err;
  std::thread recording([&] {
    char* err = nullptr;
    first = dorv_voice_enroll_mic(c.h, 6, &err);
    first_err = take(err);
    first_done = true;
  });
  // The sound server shows the recording's stream once it runs (6 s, ample
  // for the two calls below, which answer at once).
  bool streaming = false;
  for (auto t0 = Clock::now(); !streaming && !first_done && Clock::now() - t0 < kWait;) {
    streaming = !desktop_test::run({"pactl", "list", "short", "source-outputs"}).empty();
    if (!streaming) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(streaming) << "the recording ended before it was seen";
  if (streaming) {
    char* err = nullptr;
    EXPECT_EQ(dorv_voice_enroll_wav(c.h, wav("voice_b.wav").c_str(), &err), DORV_ERR_FAILED);
    EXPECT_EQ(take(err), busy);
    EXPECT_EQ(dorv_voice_enroll_mic(c.h, 3, &err), DORV_ERR_FAILED);
    EXPECT_EQ(take(err), busy);
  }
  recording.join();
  ASSERT_EQ(first, 0) << first_err.value_or("");
  const json mine = json::parse(slurp(c.dir.path / "voice_print.bin"));
  char* err = nullptr;
  ASSERT_EQ(dorv_voice_enroll_wav(c.h, wav("voice_b.wav").c_str(), &err), 0) << take(err).value_or("");
  EXPECT_NE(json::parse(slurp(c.dir.path / "voice_print.bin"))["vec"], mine["vec"]);
}

// Without the speaker model nothing is recorded (no sound server needed).
TEST(Microphone, EnrolWithoutTheModel) {
  Core c;
  char* err = nullptr;
  auto start = Clock::now();
  EXPECT_EQ(dorv_voice_enroll_mic(c.h, 0, &err), DORV_ERR_FAILED);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(take(err), "声纹模型还没下载：" + (c.dir.path / "models" / kSpeakerModel).string());
  EXPECT_EQ(dorv_voice_enroll_mic(nullptr, 3, nullptr), DORV_ERR_INVALID);
  EXPECT_FALSE(fs::exists(c.dir.path / "voice_print.bin"));
}

}  // namespace
