/*
 * Feeds JSON core events to an application launched with --mic-test and compares the printed
 * lines, the exit statuses and the later silence. The exit is recorded in exits instead of ending
 * the process, so a test can go on after a verdict and look at what the dictation still does.
 */
#include "selftest/TestModes.h"

#include <gtest/gtest.h>

#include "testing/DelegateTestSupport.h"

namespace dorv {
namespace {

class TestModesTest : public testing::DelegateTest {
 protected:
  // Runs `f` and returns what it printed on standard output.
  std::string stdoutOf(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    // Output is captured only while f runs, and captures cannot be nested.
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(TestModesTest, TheMicrophoneTestPrintsItsLinesAndEndsThroughTheExit) {
  launchAnyMode({}, {QStringLiteral("--mic-test"), QStringLiteral("3")});
  // 37.6 is cut to 37 while 98.5 rounds half to even, to 98. The blank after the status stays
  // because the retry returned no error text.
  EXPECT_EQ(stdoutOf([&] {
              event(R"({"type":"partial_text","payload":{"text":"你好","ms":37.6}})");
              event(R"({"type":"result","payload":{"text":"你好。","latency_ms":412.4,"decode_ms":98.5}})");
              event(R"({"type":"failed_segments","payload":{"indexes":[2,5]}})");
            }),
            "PARTIAL 你好  [解码 37ms]\nRESULT 松手→出字 412ms（其中识别 98ms）\nFAILEDSEG [2, 5]\nSEGRETRY 第 2 段 "
            "返回=0 \n");
  EXPECT_EQ(app->testModes->micTestText(), "你好。");
  EXPECT_TRUE(exits.empty());

  // Set after launch, which works because the switch is read at each event. It has to be unset
  // again, or it would reach later tests in the same process.
  qputenv("DORV_FAULT_FAIL_SEGMENTS", "1");
  EXPECT_EQ(stdoutOf([&] { event(R"({"type":"error","payload":{"code":"partial_result","message":"缺 1 段"}})"); }),
            "PARTIALSEG 缺 1 段\n");
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(stdoutOf([&] { event(R"({"type":"segment_result","payload":{"index":2,"chars":2,"text":"世界"}})"); }),
            "SEGRESULT 第 2 段=世界\nSEGTEST OK 单段重试用例通过\n");
  qunsetenv("DORV_FAULT_FAIL_SEGMENTS");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(fake.freed()) << "the core is freed first";
  exits.clear();
}

TEST_F(TestModesTest, AnErrorEndsTheMicrophoneTestWithTwo) {
  launchAnyMode({}, {QStringLiteral("--mic-test"), QStringLiteral("3")});
  EXPECT_EQ(stdoutOf([&] { event(R"({"type":"error","payload":{"code":"mic_open_failed","message":"打不开"}})"); }),
            "MICTEST FAIL mic_open_failed: 打不开\n");
  EXPECT_EQ(exits, std::vector<int>{2});

  // The verdict is the last word: the road takes nothing after it.
  mark();
  const QString detailBefore = detail();
  event(R"({"type":"submit_request","payload":{"task_id":"t9","text":"不该上屏","mode":"keystroke"}})");
  // Gives work delayed by up to two seconds the chance to run, so the empty field is not just a
  // matter of looking too early.
  desktop.scheduler->advance(2);
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(desktop.keySynth->field, "");
  EXPECT_EQ(detail(), detailBefore);
}

}  // namespace
}  // namespace dorv
