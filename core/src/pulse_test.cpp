// test-labels: desktop;threaded
// The capture through a real sound server: the test desktop's PulseAudio
// with its pipe-source microphone "testmic", fed from a fixture WAV through
// a FIFO; extra pipe sources loaded and unloaded here for hot-plug.
#include "pulse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio.h"
#include "testing/desktop.h"
#include "util.h"

namespace dorv::audio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using desktop_test::eventually;
using desktop_test::feed;
using desktop_test::PacedWriter;
using desktop_test::PlugSource;

fs::path fixture(const std::string& rel) { return fs::path(util::env::get("DORV_TEST_FIXTURES").value_or(".")) / rel; }

std::string test_mic_name() { return desktop_test::mic_name(); }

// The normalised correlation of b against a at the best lag in 0..max_lag.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, size_t max_lag) {
  double best = 0;
  for (size_t lag = 0; lag <= max_lag && lag < b.size(); ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size() && i + lag < b.size(); ++i) {
      ab += double(a[i]) * b[i + lag];
      aa += double(a[i]) * a[i];
      bb += double(b[i + lag]) * b[i + lag];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Where the sound starts: the first sample above a tenth of the loudest.
size_t onset(const std::vector<float>& s) {
  float peak = 0;
  for (float x : s) peak = std::max(peak, std::abs(x));
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) > peak / 10) return i;
  }
  return s.size();
}

TEST(Pulse, ListsTheTestMicrophoneAsTheDefault) {
  NEED_SERVER();
  auto names = list_input_devices();
  EXPECT_EQ(names, std::vector<std::string>{test_mic_name()});  // no monitor of the null sink
  EXPECT_EQ(default_input_name(), test_mic_name());
  nlohmann::json j = nlohmann::json::parse(devices_json("x"));
  EXPECT_EQ(j["default"], test_mic_name());
  EXPECT_EQ(j["devices"], nlohmann::json::parse(R"([{"default":true,"name":")" + test_mic_name() + R"("}])"));
  EXPECT_EQ(j["selected"], "x");
}

// The fixture written into the microphone comes back as the same speech at
// 16 kHz: 48 kHz mono 16-bit from the server, our mix and resampling.
TEST(Pulse, RecordsTheFixture) {
  NEED_SERVER();
  auto cap = start_with_opts(test_mic_name(), {});
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->device_name(), test_mic_name());
  EXPECT_EQ(cap->sample_rate(), 48000u);
  EXPECT_EQ(cap->channels(), 1u);
  auto want = read_wav16(fixture("wav/two_phrases.wav"));
  ASSERT_TRUE(want) << want.error();
  auto writer = feed(fixture("wav/two_phrases.wav"), desktop_test::mic_fifo());
  std::vector<float> got;
  EXPECT_TRUE(eventually([&] {
    cap->drain(got);
    return got.size() >= want->size() - 200;
  })) << got.size()
      << " of " << want->size();
  EXPECT_EQ(writer->wait(), 0);
  std::move(*cap).finish(got);
  EXPECT_EQ(cap->stream_errors(), 0u);
  // The source gives silence until the writer has opened the FIFO, longer
  // on a loaded machine: the speech is found by its onset, then matched
  // within the resampling delay.
  const size_t shift = onset(got) > onset(*want) ? onset(got) - onset(*want) : 0;
  const size_t from = 8000 + shift - std::min<size_t>(shift, 200);
  ASSERT_GT(got.size(), from + 16000) << "onset at " << onset(got);
  EXPECT_GT(best_correlation(std::vector<float>(want->begin() + 8000, want->begin() + 24000),
                             std::vector<float>(got.begin() + static_cast<std::ptrdiff_t>(from), got.end()), 400),
            0.95)
      << "shifted by " << shift;
}

TEST(Pulse, UnknownDeviceNamesTheAvailableOnes) {
  NEED_SERVER();
  auto cap = start_with_opts(std::string("USB 麦克风"), {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), "找不到输入设备「USB 麦克风」：可能已断开。可用设备：" + test_mic_name() +
                             "。在设置 → 音频 里改回系统默认即可");
}

// A source that appears is listed and can be chosen; when it goes away in
// the middle of a recording the capture counts a stream error, delivers no
// more, and still hands over what was recorded before.
TEST(Pulse, HotPlugAndUnplugMidRecording) {
  NEED_SERVER();
  auto plug = std::make_unique<PlugSource>("Dorv 插拔测试");
  ASSERT_FALSE(plug->module.empty());
  EXPECT_TRUE(eventually([&] { return list_input_devices().size() == 2; }));
  EXPECT_EQ(list_input_devices(), (std::vector<std::string>{"Dorv 插拔测试", test_mic_name()}));
  EXPECT_EQ(default_input_name(), test_mic_name());

  auto cap = start_with_opts(std::string("Dorv 插拔测试"), {});
  ASSERT_TRUE(cap) << cap.error();
  // A minute of audio, far more than is read before the unplug.
  auto writer = feed(fixture("wav/long_60s.wav"), plug->fifo);
  std::vector<float> got;
  ASSERT_TRUE(eventually([&] {
    cap->drain(got);
    return got.size() >= 16000;
  })) << got.size();
  EXPECT_EQ(cap->stream_errors(), 0u);

  testing::internal::CaptureStderr();
  plug->unplug();
  bool lost = eventually([&] { return cap->stream_errors() > 0; });
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lost);
  EXPECT_NE(log.find("[dorv][audio] 流错误: "), std::string::npos) << log;
  writer.reset();

  // Paused after the loss: whatever still arrives was queued before it.
  size_t before = got.size();
  cap->drain(got);
  size_t at_loss = got.size();
  std::vector<float> later;
  std::move(*cap).finish(later);
  EXPECT_TRUE(later.empty()) << later.size();
  EXPECT_GE(at_loss, before);
  EXPECT_EQ(list_input_devices(), std::vector<std::string>{test_mic_name()});

  // The vanished name is no longer offered.
  auto again = start_with_opts(std::string("Dorv 插拔测试"), {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("可用设备：" + test_mic_name() + "。"), std::string::npos) << again.error();
}

// The enrolment's recording lasts as long as asked, whatever the source
// offers: 1.5 s out of a microphone that speaks in real time.
TEST(Pulse, RecordForTakesTheRequestedTime) {
  NEED_SERVER();
  PacedWriter writer(fixture("wav/voice_a.wav"), desktop_test::mic_fifo());
  auto start = Clock::now();
  auto rec = record_for(1500ms);
  auto took = Clock::now() - start;
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 5000ms);
  // At least the time asked for (the clock starts once the stream runs), at
  // most what the microphone spoke meanwhile.
  EXPECT_GE(rec->size(), 24000u - 800u);
  EXPECT_LE(static_cast<double>(rec->size()), std::chrono::duration<double>(took).count() * 16000 + 1600);
}

// Two captures at once (a meter and a dictation) each get the whole signal.
TEST(Pulse, TwoCapturesOfOneMicrophone) {
  NEED_SERVER();
  auto a = start_with_opts(std::nullopt, {});
  auto b = start_with_opts(std::string("  "), {});
  ASSERT_TRUE(a && b);
  auto writer = feed(fixture("wav/two_phrases.wav"), desktop_test::mic_fifo());
  std::vector<float> ga, gb;
  EXPECT_TRUE(eventually([&] {
    a->drain(ga);
    b->drain(gb);
    return ga.size() >= 32000 && gb.size() >= 32000;
  })) << ga.size()
      << " " << gb.size();
  writer->wait();
}

}  // namespace
}  // namespace dorv::audio
