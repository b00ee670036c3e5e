// The capture on the fake sound server: device choice and its error texts,
// the input path (conversion, mono mix, resampling, denoising, the bounded
// queue), stream errors, and the device lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "audio.h"
#include "testing/fake_audio.h"
#include "util.h"

namespace dorv::audio {
namespace {

using fake::FakeDevice;
using fake::FakeHost;

const std::string kNoMic = "没有可用的麦克风（检查桌面的声音设置 → 输入设备）";

std::filesystem::path fixture(const std::string& rel) {
  auto dir = util::env::get("DORV_TEST_FIXTURES");
  if (!dir) throw Fault("DORV_TEST_FIXTURES is not set");
  return std::filesystem::path(*dir) / rel;
}

// Interleaved frames: every frame is `frame` repeated `frames` times.
template <class T>
std::vector<T> frames_of(const std::vector<T>& frame, size_t frames) {
  std::vector<T> out;
  for (size_t i = 0; i < frames; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST(Capture, SampleConversion) {
  EXPECT_EQ(to_f32(uint16_t{32768}), 0.0f);
  EXPECT_EQ(to_f32(uint16_t{0}), -1.0f);
  EXPECT_FLOAT_EQ(to_f32(uint16_t{65535}), 0.999969482f);
  EXPECT_EQ(to_f32(int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_f32(int16_t{16384}), 0.5f);
  EXPECT_EQ(to_f32(-0.25f), -0.25f);
}

// Steady input of each device format comes out as 16 kHz mono at the mixed
// level: a third of the samples from 48 kHz, all of them from 16 kHz (less
// what the resampler holds back, which it does even then).
TEST(Capture, FormatsComeOutAsSixteenKilohertzMono) {
  struct Case {
    const char* what;
    InputConfig config;
    std::function<void(FakeDevice&, size_t frames)> feed;  // one buffer
    float level;
  };
  const Case cases[] = {
      {"F32 stereo 48k",
       {48000, 2, SampleFormat::F32},
       [](FakeDevice& d, size_t n) {
         d.feed(frames_of<float>({0.2f, 0.6f}, n));
       },
       0.4f},
      {"I16 stereo 48k",
       {48000, 2, SampleFormat::I16},
       [](FakeDevice& d, size_t n) {
         d.feed(frames_of<int16_t>({-32768, 16384}, n));
       },
       -0.25f},
      {"U16 mono 48k",
       {48000, 1, SampleFormat::U16},
       [](FakeDevice& d, size_t n) { d.feed(frames_of<uint16_t>({0}, n)); },
       -1.0f},
      {"U16 stereo 44.1k",
       {44100, 2, SampleFormat::U16},
       [](FakeDevice& d, size_t n) {
         d.feed(frames_of<uint16_t>({65535, 32768}, n));
       },
       0.49998474f},
      {"F32 mono 16k",
       {16000, 1, SampleFormat::F32},
       [](FakeDevice& d, size_t n) { d.feed(frames_of<float>({0.3f}, n)); },
       0.3f},
      {"F32, 0 channels reported",
       {48000, 0, SampleFormat::F32},
       [](FakeDevice& d, size_t n) { d.feed(frames_of<float>({0.1f}, n)); },
       0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.default_ = host.add("Mic", c.config);
    auto cap = start_with_opts(host, std::nullopt, {});
    ASSERT_TRUE(cap) << cap.error();
    EXPECT_EQ(cap->sample_rate(), c.config.sample_rate);
    EXPECT_EQ(cap->channels(), c.config.channels);
    EXPECT_EQ(host.default_->stream->config.format, c.config.format);
    // Half a second in 10 ms buffers.
    const size_t per_buffer = c.config.sample_rate / 100;
    for (int i = 0; i < 50; ++i) c.feed(*host.default_, per_buffer);
    std::vector<float> out;
    cap->drain(out);
    EXPECT_LE(out.size(), 8000u);
    EXPECT_GE(out.size(), 8000u - 16u);  // the resampler's look-ahead
    for (size_t i = 100; i < out.size(); i += 97) ASSERT_NEAR(out[i], c.level, 2e-3) << i;
  }
}

// Left and right are averaged before resampling: opposite signals cancel,
// a last frame shorter than the width is averaged over what it has.
TEST(Capture, MixAveragesEachFrame) {
  FakeHost host;
  host.default_ = host.add("Mic", {16000, 3, SampleFormat::F32});
  auto cap = start_with_opts(host, std::nullopt, {});
  ASSERT_TRUE(cap) << cap.error();
  std::vector<float> buf;
  for (int i = 0; i < 1600; ++i) {
    float s = std::sin(static_cast<float>(i) * 0.05f);
    buf.insert(buf.end(), {s, -s, 0.3f});  // mono: 0.1
  }
  host.default_->feed(buf);
  std::vector<float> ragged = {0.9f, 0.3f, 0.0f, 0.6f, 0.4f};  // frames 0.4, then (0.6 + 0.4) / 2
  host.default_->feed(ragged);
  std::vector<float> out;
  cap->drain(out);
  ASSERT_GT(out.size(), 1500u);
  for (size_t i = 50; i < 1500; ++i) ASSERT_NEAR(out[i], 0.1f, 2e-3) << i;
}

TEST(Capture, DrainFinishAndStoppedKeepTheOrder) {
  FakeHost host;
  auto mic = host.default_ = host.add("Mic", {16000, 1, SampleFormat::F32});
  auto cap = start_with_opts(host, std::nullopt, {});
  ASSERT_TRUE(cap) << cap.error();

  // Drain on an empty queue: at once, buffer untouched.
  std::vector<float> buf = {7.0f};
  cap->drain(buf);
  EXPECT_EQ(buf, std::vector<float>{7.0f});

  // A ramp in 4 buffers comes out in order, one chunk per buffer.
  std::vector<float> ramp(6400);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  for (float& x : ramp) x /= 6400.0f;
  for (int i = 0; i < 4; ++i) mic->feed(std::vector<float>(ramp.begin() + i * 1600, ramp.begin() + (i + 1) * 1600));
  buf.clear();
  cap->drain(buf);
  ASSERT_GT(buf.size(), 6300u);
  for (size_t i = 1; i < buf.size(); ++i) ASSERT_GE(buf[i], buf[i - 1] - 1e-4f) << i;

  // finish stops the stream first, then hands over what is queued.
  mic->feed(std::vector<float>(1600, 0.5f));
  std::vector<float> last;
  std::move(*cap).finish(last);
  EXPECT_TRUE(mic->stream->released);
  EXPECT_GT(last.size(), 1500u);
  mic->feed(std::vector<float>(1600, 0.5f));  // ignored: released

  // stopped drops what is queued.
  auto again = start_with_opts(host, std::nullopt, {});
  ASSERT_TRUE(again);
  auto st = mic->stream;
  mic->feed(std::vector<float>(1600, 0.5f));
  std::move(*again).stopped();
  EXPECT_TRUE(st->released);
}

TEST(Capture, QueueHoldsAtMost256Chunks) {
  FakeHost host;
  auto mic = host.default_ = host.add("Mic", {16000, 1, SampleFormat::F32});
  auto cap = start_with_opts(host, std::nullopt, {});
  ASSERT_TRUE(cap);
  for (int i = 0; i < 300; ++i) mic->feed(std::vector<float>(160, 0.1f));
  std::vector<float> out;
  cap->drain(out);
  // 256 chunks of 160 (the first one shorter by the look-ahead).
  EXPECT_GT(out.size(), 255u * 160u);
  EXPECT_LE(out.size(), 256u * 160u);
  // Room again after the drain.
  mic->feed(std::vector<float>(160, 0.1f));
  out.clear();
  cap->drain(out);
  EXPECT_EQ(out.size(), 160u);
}

// A lost device: the error is counted (and logged), the capture goes on
// paused, and finish still gives everything recorded before the loss.
TEST(Capture, StreamErrorsAreCountedAndTheAudioSoFarKept) {
  FakeHost host;
  auto mic = host.default_ = host.add("Mic", {48000, 2, SampleFormat::F32});
  auto cap = start_with_opts(host, std::nullopt, {});
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->stream_errors(), 0u);
  for (int i = 0; i < 10; ++i) mic->feed(frames_of<float>({0.2f, 0.2f}, 4800));
  std::vector<float> rec;
  cap->drain(rec);
  for (int i = 0; i < 5; ++i) mic->feed(frames_of<float>({0.2f, 0.2f}, 4800));

  testing::internal::CaptureStderr();
  mic->fail("device not available");
  mic->fail("another fault", false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cap->stream_errors(), 2u);
  EXPECT_NE(log.find("[dorv][audio] 流错误: device not available\n"), std::string::npos) << log;
  mic->feed(frames_of<float>({0.2f, 0.2f}, 4800));  // nothing after the loss

  std::move(*cap).finish(rec);
  EXPECT_GE(rec.size(), 24000u - 16u);
  EXPECT_LE(rec.size(), 24000u);
}

TEST(Capture, DeviceChoice) {
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    std::vector<std::string> devices;  // input devices, in enumeration order
    std::optional<std::string> def;    // the default device's name
    std::string want;                  // opened device name, or the error
  };
  const std::string tail = "。在设置 → 音频 里改回系统默认即可";
  const Case cases[] = {
      {"none: the default", std::nullopt, {"A", "B"}, "B", "B"},
      {"empty: the default", "", {"A", "B"}, "B", "B"},
      {"spaces only: the default", " \t\u3000", {"A", "B"}, "B", "B"},
      {"exact name", "A", {"A", "B"}, "B", "A"},
      {"no default, none named", std::nullopt, {"A"}, std::nullopt, kNoMic},
      {"blank, no default", "  ", {"A"}, std::nullopt, kNoMic},
      {"a leading space is part of the name",
       " A",
       {"A", "B"},
       "A",
       "找不到输入设备「 A」：可能已断开。可用设备：A / B" + tail},
      {"case matters", "a", {"A"}, "A", "找不到输入设备「a」：可能已断开。可用设备：A" + tail},
      {"no devices at all",
       "USB",
       {},
       std::nullopt,
       "找不到输入设备「USB」：可能已断开。可用设备：（当前没有任何输入设备）" + tail},
      {"duplicates are listed twice",
       "C",
       {"B", "A", "B"},
       "A",
       "找不到输入设备「C」：可能已断开。可用设备：B / A / B" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    for (const auto& n : c.devices) {
      auto d = host.add(n);
      if (c.def && *c.def == n && !host.default_) host.default_ = d;
    }
    auto cap = start_with_opts(host, c.setting, {});
    EXPECT_EQ(cap ? cap->device_name() : cap.error(), c.want);
  }
}

TEST(Capture, DeviceChoiceSkipsDevicesWithoutInput) {
  FakeHost host;
  auto out = host.add("Speakers");
  out->configs_ = std::vector<InputConfig>{};
  auto broken = host.add("Broken");
  broken->configs_ = err("cannot list");
  auto unnamed = host.add("");
  unnamed->name_ = err("no name");
  host.default_ = host.add("Mic");
  auto cap = start_with_opts(host, std::string("Speakers"), {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), "找不到输入设备「Speakers」：可能已断开。可用设备：Mic。在设置 → 音频 里改回系统默认即可");
  EXPECT_EQ(list_input_devices(host), std::vector<std::string>{"Mic"});
}

TEST(Capture, NamedDeviceVanishingFallsBackToTheDefault) {
  FakeHost host;
  host.add("USB");
  auto def = host.default_ = host.add("Built-in");
  host.before_enumerate = [](FakeHost& h) {
    if (h.enumerations == 1) h.devices_.erase(h.devices_.begin());  // gone at the second look
  };
  auto cap = start_with_opts(host, std::string("USB"), {});
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->device_name(), "Built-in");
  EXPECT_TRUE(def->stream && def->stream->playing);

  // The same without a default device; and a failing second enumeration.
  host.devices_.insert(host.devices_.begin(), std::make_shared<FakeDevice>("USB"));
  host.enumerations = 0;
  host.default_ = nullptr;
  cap = start_with_opts(host, std::string("USB"), {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), kNoMic);

  FakeHost flaky;
  flaky.add("USB");
  flaky.default_ = flaky.add("Built-in");
  flaky.before_enumerate = [](FakeHost& h) {
    if (h.enumerations == 1) h.enumerate_error = "gone";
  };
  cap = start_with_opts(flaky, std::string("USB"), {});
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->device_name(), "Built-in");
}

TEST(Capture, OpeningFailures) {
  struct Case {
    const char* what;
    std::function<void(FakeDevice&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"default format unreadable", [](FakeDevice& d) { d.default_ = err("busy"); }, "读取麦克风默认格式失败：busy"},
      {"rate 0",
       [](FakeDevice& d) {
         d.default_ = InputConfig{0, 1, SampleFormat::F32};
       },
       "重采样器创建失败"},
      {"I32",
       [](FakeDevice& d) {
         d.default_ = InputConfig{48000, 1, SampleFormat::I32};
       },
       "不支持的麦克风采样格式：I32"},
      {"F64",
       [](FakeDevice& d) {
         d.default_ = InputConfig{48000, 1, SampleFormat::F64};
       },
       "不支持的麦克风采样格式：F64"},
      {"U8",
       [](FakeDevice& d) {
         d.default_ = InputConfig{48000, 1, SampleFormat::U8};
       },
       "不支持的麦克风采样格式：U8"},
      {"stream not built", [](FakeDevice& d) { d.build_error = "no such device"; }, "打开麦克风流失败：no such device"},
      {"stream not started", [](FakeDevice& d) { d.play_error = "denied"; }, "启动麦克风失败：denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    host.default_ = host.add("Mic");
    c.setup(*host.default_);
    auto cap = start_with_opts(host, std::nullopt, {});
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error(), c.want);
    // Nothing left running.
    if (auto st = host.default_->stream) {
      EXPECT_TRUE(st->released);
    }
  }

  // An unreadable name is not an error.
  FakeHost host;
  host.default_ = host.add("Mic");
  host.default_->name_ = err("no name");
  auto cap = start_with_opts(host, std::nullopt, {});
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(cap->device_name(), "未知输入设备");
  // ... and a failing enumeration only matters when a device is named.
  host.enumerate_error = "server gone";
  cap = start_with_opts(host, std::string("Mic"), {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), "枚举输入设备失败：server gone");
  EXPECT_TRUE(start_with_opts(host, std::string(" "), {}));
}

// The generated GTCRN model halves its input: the chunks come out halved
// (and later, while it fills its frames). A model that does not load is
// logged and the capture records undenoised.
TEST(Capture, Denoiser) {
  FakeHost host;
  auto mic = host.default_ = host.add("Mic", {48000, 1, SampleFormat::F32});
  auto cap = start_with_opts(host, std::nullopt, {fixture("models/gtcrn_simple.onnx")});
  ASSERT_TRUE(cap) << cap.error();
  std::vector<float> in(48000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.4f * std::sin(static_cast<float>(i) * 0.02f);
  std::vector<float> out;
  for (size_t i = 0; i < in.size(); i += 480) {
    mic->feed(std::vector<float>(in.begin() + i, in.begin() + i + 480));
    cap->drain(out);
  }
  ASSERT_GT(out.size(), 16000u - 1024u);
  float peak = 0;
  for (size_t i = 2000; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_NEAR(peak, 0.2f, 0.01f);

  testing::internal::CaptureStderr();
  auto plain = start_with_opts(host, std::nullopt, {"/nonexistent/gtcrn_simple.onnx"});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(log.find("[dorv][audio] 降噪模型加载失败：/nonexistent/gtcrn_simple.onnx（本次不降噪）\n"),
            std::string::npos)
      << log;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 480) mic->feed(std::vector<float>(in.begin() + i, in.begin() + i + 480));
  plain->drain(out);
  peak = 0;
  for (size_t i = 2000; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_NEAR(peak, 0.4f, 0.01f);
}

// Without a sound server: no devices, no default, the user-facing texts, and
// no waiting.
TEST(Devices, NoSoundServer) {
  std::optional<std::string> saved = util::env::get("PULSE_SERVER");
  util::env::set("PULSE_SERVER", "unix:/nonexistent/dorv-test/native");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(list_input_devices().empty());
  EXPECT_EQ(default_input_name(), std::nullopt);
  EXPECT_EQ(devices_json(""), R"({"default":null,"devices":[],"selected":""})");
  auto cap = start_with_opts(std::nullopt, {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), kNoMic);
  cap = start_with_opts(std::string("Mic"), {});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().rfind("枚举输入设备失败：", 0), 0u) << cap.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  if (saved)
    util::env::set("PULSE_SERVER", *saved);
  else
    util::env::unset("PULSE_SERVER");
}

TEST(Devices, ListsAndJson) {
  FakeHost host;
  host.add("USB Mic");
  host.default_ = host.add("内置麦克风");
  host.add("USB Mic");
  host.add("Array");
  auto out = host.add("Speakers");
  out->configs_ = std::vector<InputConfig>{};
  EXPECT_EQ(list_input_devices(host), (std::vector<std::string>{"Array", "USB Mic", "内置麦克风"}));
  EXPECT_EQ(default_input_name(host), "内置麦克风");
  EXPECT_EQ(devices_json(host, " USB Mic"),
            R"({"default":"内置麦克风","devices":[{"default":false,"name":"Array"},)"
            R"({"default":false,"name":"USB Mic"},{"default":true,"name":"内置麦克风"}],"selected":" USB Mic"})");

  // No default device: null and every row false; a failing enumeration
  // gives an empty list, not an error.
  host.default_ = nullptr;
  EXPECT_EQ(default_input_name(host), std::nullopt);
  EXPECT_EQ(devices_json(host, ""),
            R"({"default":null,"devices":[{"default":false,"name":"Array"},)"
            R"({"default":false,"name":"USB Mic"},{"default":false,"name":"内置麦克风"}],"selected":""})");
  host.enumerate_error = "boom";
  EXPECT_TRUE(list_input_devices(host).empty());
  EXPECT_EQ(devices_json(host, "x"), R"({"default":null,"devices":[],"selected":"x"})");

  // A default device whose name cannot be read counts as none.
  host.default_ = host.add("X");
  host.default_->name_ = err("unreadable");
  EXPECT_EQ(default_input_name(host), std::nullopt);
}

}  // namespace
}  // namespace dorv::audio
