// test-labels: desktop
// Dictations from the real microphone through the C interface, against the
// test desktop's sound server, recognised by the generated SenseVoice model:
// a hot-key recording of the fixture, and a microphone unplugged while the
// key is held. Apart from the threaded tests: onnxruntime keeps a thread
// pool that ThreadSanitizer cannot see.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dorv.h"
#include "testing/core_rig.h"
#include "testing/desktop.h"

namespace {

using namespace dorv_test;
using desktop_test::PacedWriter;
using desktop_test::PlugSource;
using Clock = std::chrono::steady_clock;

const fs::path kPunctRel = "models/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12-int8/model.int8.onnx";

std::string sense_with_vad() {
  return sense_config() + "vad = \"" + std::string(std::getenv("DORV_TEST_SILERO")) + "\"\n";
}
void install_punct(const fs::path& dir) {
  fs::create_directories((dir / kPunctRel).parent_path());
  fs::create_symlink(fixtures() / kPunctRel, dir / kPunctRel);
}

// The recording's length in seconds as the newest live meter event after
// `from` reports it, once one reaches `secs`; none within the bound.
std::optional<double> recorded_at_least(Core& c, size_t from, double secs) {
  for (auto t0 = Clock::now(); Clock::now() - t0 < kWait;) {
    auto e = c.events.wait(from, "meter", {{"live", true}});
    if (!e) return std::nullopt;
    double got = c.events.at(*e)["payload"]["secs"];
    if (got >= secs) return got;
    from = *e + 1;
  }
  return std::nullopt;
}

TEST(MicDictation, HotKeyRecordsTheFixtureThroughTheSoundServer) {
  NEED_SERVER();
  Core c(sense_with_vad(), install_punct);
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  auto listening = c.events.wait(0, "state", {{"phase", "listening"}});
  ASSERT_TRUE(listening);
  ASSERT_EQ(c.events.count(0, "error"), 0u);
  // What was recorded before the fixture (the pipe source may stay silent).
  double start = 0;
  if (auto m = c.events.wait(*listening, "meter", {{"live", true}})) start = c.events.at(*m)["payload"]["secs"];
  // Spoken in real time; its 5.5 s have all arrived once the recording has
  // grown past the speech (the last 0.4 s are silence).
  PacedWriter writer(wav("two_phrases.wav"), desktop_test::mic_fifo());
  ASSERT_TRUE(recorded_at_least(c, c.events.size(), start + 5.3));
  size_t from = c.events.size();
  ASSERT_EQ(dorv_hotkey_up(c.h), 0);
  auto res = c.events.wait(from, "result");
  ASSERT_TRUE(res);
  json r = c.events.at(*res)["payload"];
  EXPECT_EQ(r["raw_text"], "你好世界你好世界");
  EXPECT_EQ(r["text"], "你好，世界你好，世界。");
  EXPECT_EQ(r["segments"].size(), 2u);
  EXPECT_EQ(r["partial"], false);
  auto req = c.events.wait(*res, "submit_request");
  ASSERT_TRUE(req);
  EXPECT_EQ(c.events.at(*req)["payload"]["text"], "你好，世界你好，世界。");
  EXPECT_EQ(c.events.count(0, "error"), 0u);
}

TEST(MicDictation, UnpluggedMicrophoneKeepsWhatWasRecorded) {
  NEED_SERVER();
  PlugSource plug("Dorv 插拔测试");
  ASSERT_FALSE(plug.module.empty());
  // No detector: the whole recording is one fixed window, whose length
  // shows what was kept.
  Core c(sense_config() + "[audio]\ndevice = \"Dorv 插拔测试\"\n");
  ASSERT_EQ(dorv_hotkey_down(c.h), 0);
  ASSERT_TRUE(c.events.wait(0, "state", {{"phase", "listening"}}));
  ASSERT_EQ(c.events.count(0, "error"), 0u);
  // A minute of speech in real time, far more than is heard before the
  // unplug. The writer stops first: a pipe without its reader would kill
  // the test with SIGPIPE.
  auto writer = std::make_unique<PacedWriter>(wav("long_60s.wav"), plug.fifo);
  auto before = recorded_at_least(c, 0, 3.0);
  ASSERT_TRUE(before);
  writer.reset();
  plug.unplug();
  auto e = c.events.wait(0, "error", {{"code", "mic_unplugged"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(c.events.at(*e)["payload"]["message"],
            "麦克风中断了（可能被拔掉或被其他应用占用）：已保留中断前录到的内容");

  // No key release: the loss itself ends the recording and decodes it.
  auto res = c.events.wait(*e, "result");
  ASSERT_TRUE(res);
  json r = c.events.at(*res)["payload"];
  ASSERT_EQ(r["segments"].size(), 1u);
  uint64_t samples = r["segments"][0]["samples"];
  EXPECT_GE(samples, static_cast<uint64_t>(*before * 16000) + 8000);  // the 0.5 s of padding
  EXPECT_LT(samples, 20u * 16000);
  EXPECT_EQ(r["segments"][0]["text"], "你好世界");
  EXPECT_TRUE(c.events.wait(*res, "submit_request"));
}

}  // namespace
