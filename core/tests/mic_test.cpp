// test-labels: desktop;threaded
// The microphone through the C interface, against the test desktop's sound
// server: the device list, the level test's meter-only capture and a device
// name that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/core_rig.h"
#include "testing/desktop.h"

namespace {

using namespace dorv_test;
using desktop_test::PacedWriter;
using Clock = std::chrono::steady_clock;

TEST(Microphone, ListDevices) {
  NEED_SERVER();
  Core c;
  auto list = take(dorv_list_devices(c.h));
  ASSERT_TRUE(list);
  EXPECT_EQ(json::parse(*list),
            json::parse(R"({"default":")" + desktop_test::mic_name() + R"(","devices":[{"default":true,"name":")" +
                        desktop_test::mic_name() + R"("}],"selected":""})"));
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"device":" USB"})", nullptr), 0);
  EXPECT_EQ(json::parse(*take(dorv_list_devices(c.h)))["selected"], " USB");
  EXPECT_EQ(dorv_list_devices(nullptr), nullptr);
}

// The level test: meter events without `live` while idle, at most one per
// 66 ms, scaled into 0..1, louder while someone speaks; none after the stop.
TEST(Microphone, MeterOnlyCapture) {
  NEED_SERVER();
  std::mutex m;
  std::vector<Clock::time_point> meters;  // when each meter event arrived (outlives the core)
  Core c;
  c.events.on_event([&] {
    auto now = Clock::now();
    if (c.events.at(c.events.size() - 1)["type"] != "meter") return;
    std::lock_guard<std::mutex> l(m);
    meters.push_back(now);
  });
  PacedWriter writer(wav("two_phrases.wav"), desktop_test::mic_fifo());
  ASSERT_EQ(dorv_meter_start(c.h), 0);
  ASSERT_EQ(dorv_meter_start(c.h), 0);  // already open: nothing more
  size_t from = 0;
  std::optional<size_t> loud;
  for (int n = 0; n < 15; ++n) {
    auto e = c.events.wait(from, "meter");
    ASSERT_TRUE(e) << "meter event " << n;
    json p = c.events.at(*e)["payload"];
    EXPECT_FALSE(p.contains("live"));
    EXPECT_FALSE(p.contains("secs"));
    EXPECT_GE(p["rms"].get<double>(), 0.0);
    EXPECT_LE(p["peak"].get<double>(), 1.0);
    EXPECT_LE(p["rms"].get<double>(), p["peak"].get<double>());
    if (p["rms"].get<double>() > 0.01 && !p["silent"].get<bool>()) loud = *e;
    from = *e + 1;
  }
  EXPECT_TRUE(loud) << "no loud meter event while the fixture plays";
  {
    // More than 65 ms apart (arrival times jitter a little around that),
    // and steadily so: the loop looks every 15 ms.
    std::lock_guard<std::mutex> l(m);
    ASSERT_GE(meters.size(), 10u);  // the hook runs just after the waiter wakes
    for (size_t i = 1; i < meters.size(); ++i) EXPECT_GE(meters[i] - meters[i - 1], 40ms) << i;
    auto span = meters.back() - meters.front();
    auto gaps = static_cast<int64_t>(meters.size() - 1);
    EXPECT_GE(span, gaps * 66ms - 30ms);
    EXPECT_LE(span, gaps * 150ms);
  }

  ASSERT_EQ(dorv_meter_stop(c.h), 0);
  c.sync();
  size_t after = c.events.size();
  EXPECT_FALSE(c.events.wait(after, "meter", json::object(), 300ms));

  // A hot key closes the level test's capture as well.
  ASSERT_EQ(dorv_meter_start(c.h), 0);
  ASSERT_TRUE(c.events.wait(after, "meter"));
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  c.sync();
  after = c.events.size();
  auto stray = c.events.wait(after, "meter", json::object(), 300ms);
  EXPECT_FALSE(stray && !c.events.at(*stray)["payload"].contains("live"));
}

TEST(Microphone, UnknownDeviceName) {
  NEED_SERVER();
  Core c;
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"device":"USB 麦克风"})", nullptr), 0);
  ASSERT_EQ(dorv_meter_start(c.h), 0);
  auto e = c.events.wait(0, "error", {{"code", "mic_unavailable"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(c.events.at(*e)["payload"]["message"], "找不到输入设备「USB 麦克风」：可能已断开。可用设备：" +
                                                       desktop_test::mic_name() + "。在设置 → 音频 里改回系统默认即可");
  // Blank means the system default again.
  ASSERT_EQ(dorv_set_config_json(c.h, R"({"device":"  "})", nullptr), 0);
  ASSERT_EQ(dorv_meter_start(c.h), 0);
  EXPECT_TRUE(c.events.wait(*e, "meter"));
}

}  // namespace
