// test-labels: desktop
// The microphone test run as the executable on the test desktop
// (scripts/with-desktop): a recording from the pipe-fed microphone through
// the whole road, with the speech played into it in real time or not at all.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <regex>

#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

// Runs the built program as a child process with its own configuration and temporary directories,
// so a test can judge it only by its exit status and what it prints.
class MicTestOnTheDesktop : public testing::DesktopTest {
 protected:
  MicTestOnTheDesktop() : DesktopTest(true) {}
  void SetUp() override {
    DesktopTest::SetUp();
    // A skip in the base's set-up returns only from that function, so this one has to leave by
    // itself.
    if (IsSkipped()) return;
    ASSERT_TRUE(tmp.isValid() && config.isValid());
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write((testing::generatedModelsConfig(config.path()) +
                QStringLiteral("[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n"))
                   .toUtf8());
  }

  std::unique_ptr<Child> start() {
    auto app =
        std::make_unique<Child>(std::vector<std::string>{testing::dorvBinary(), "--mic-test", "3"},
                                std::map<std::string, std::string>{{"TMPDIR", tmp.path().toStdString()},
                                                                   {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
                                                                   {"DORV_CONFIG_DIR", config.path().toStdString()}});
    // EXPECT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(app->started());
    return app;
  }

  QTemporaryDir tmp, config;
};

TEST_F(MicTestOnTheDesktop, SpeechPlayedIntoTheMicrophoneIsRecognised) {
  std::unique_ptr<Child> app = start();
  // The speech must fall within the three seconds of recording, so nothing is played before the
  // program says that it has begun.
  ASSERT_TRUE(app->waitForStderr("[dorv] mic-test 开始：录 3 秒\n", 30s)) << app->err();
  std::optional<int> status;
  {
    // The voice lives until the process has ended; the status is declared outside the block so
    // that it outlasts it.
    testing::SpokenIntoTheMicrophone voice(qEnvironmentVariable("DORV_TEST_FIXTURES") +
                                           QStringLiteral("/wav/two_phrases.wav"));
    ASSERT_TRUE(voice.started());
    status = app->waitExit(60s);
  }
  ASSERT_TRUE(status) << "still running: " << app->out() << app->err();
  EXPECT_EQ(*status, 0) << app->out() << app->err();
  EXPECT_TRUE(std::regex_search(app->out(), std::regex("(^|\n)RESULT 松手→出字 \\d+ms（其中识别 \\d+ms）\n")))
      << app->out();
  // Anchored at the end of the output: the verdict has to be the last line and follow another one.
  EXPECT_TRUE(std::regex_search(app->out(), std::regex("\nMICTEST OK 录音 3s \\| 结果=你好[^\n]*\n$"))) << app->out();
}

TEST_F(MicTestOnTheDesktop, ASilentMicrophoneEndsWithTheCoresError) {
  std::unique_ptr<Child> app = start();
  const std::optional<int> status = app->waitExit(60s);
  ASSERT_TRUE(status) << "still running: " << app->out() << app->err();
  EXPECT_EQ(*status, 2) << app->out() << app->err();
  // A time-out exits with 2 as well, but its message has no lower-case code and colon after FAIL.
  // The pattern therefore accepts an error from the core, whatever its code, and rejects a run
  // that merely waited too long.
  EXPECT_TRUE(std::regex_search(app->out(), std::regex("(^|\n)MICTEST FAIL [a-z_]+: [^\n]+\n$"))) << app->out();
  EXPECT_EQ(app->out().find("MICTEST OK"), std::string::npos) << app->out();
}

}  // namespace
}  // namespace dorv
