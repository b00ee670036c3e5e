// test-labels: desktop
// The demonstrations, the wizard probe's live self-test and the keymap's
// round trip as the executable runs them on the test desktop with the real
// core: the capsule's scripted dictation (pictures of it kept under the
// build tree's artifacts/) that never takes the focus, a pick in the command
// palette by key, the probe reading a recording through the wizard, and
// the keymap left as it was.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"
#include "testing/TestTarget.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include <X11/Xlib.h>

namespace dorv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::xdotool;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Every keysym of every keycode, as a client reads the keymap.
std::vector<KeySym> keymap() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  std::vector<KeySym> out(map, map + static_cast<ptrdiff_t>(hi - lo + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return out;
}

class DemoModes : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tmp.isValid() && config.isValid());
    writeConfig(true, false);
  }

  // A set-up user with the generated models; the probe's rule turns what
  // the recording says (你好世界) into the test sentence.
  void writeConfig(bool probeDone, bool rule) {
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write((testing::generatedModelsConfig(config.path()) +
                QStringLiteral("[ui]\nonboarding_done = true\nonboarding_probe_done = %1\nmini_window = false\n")
                    .arg(probeDone ? QStringLiteral("true") : QStringLiteral("false")))
                   .toUtf8());
    QFile rules(config.filePath(QStringLiteral("hotwords.toml")));
    ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
    if (rule) rules.write("\"你好世界\" = \"今天天气不错，我们开始吧\"\n");
  }
  QString configText() {
    QFile f(config.filePath(QStringLiteral("config.toml")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{testing::dorvBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert({{"TMPDIR", tmp.path().toStdString()},
                {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
                {"DORV_CONFIG_DIR", config.path().toStdString()},
                {"DORV_ONBOARDING_STEP", ""},
                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    return std::make_unique<Child>(argv, env);
  }

  // The visible windows of the process titled `title`, one id per line.
  static std::set<std::string> windows(const Child& app, const std::string& title) {
    const std::vector<std::string> ids = lines(
        xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(app.pid()), "--name", "^" + title + "$"}));
    return {ids.begin(), ids.end()};
  }

  QTemporaryDir tmp, config;
};

// The capsule follows the nine steps and the process ends at 10 s; the
// active window is never the capsule (a paste would land in it).
TEST_F(DemoModes, TheOverlayDemonstrationShowsTheCapsuleWithoutTheFocusAndEndsAt10s) {
  // Another application has the focus, as when a user watches the
  // demonstration, and keeps it.
  testing::TestTarget target({"--text", "评审"});
  ASSERT_TRUE(target.ready());
  auto app = start({"--demo-overlay"});
  ASSERT_TRUE(app->waitForStderr("浮层演示：1.3s 起显示流式文本，3.5s 上屏中，5s 收起", 30s)) << app->err();
  const Clock::time_point begun = Clock::now();

  const struct {
    double at;
    const char* name;
  } shots[] = {
      {2.0, "demo_overlay_listening.png"}, {5.5, "demo_overlay_long_text.png"}, {7.2, "demo_overlay_result.png"}};
  size_t next = 0;
  std::set<std::string> capsules, active;
  std::optional<int> status;
  while (!(status = app->waitExit(0ms)) && secondsSince(begun) < 20) {
    const std::set<std::string> now = windows(*app, "Dorv");
    capsules.insert(now.begin(), now.end());
    for (const std::string& id : lines(testing::activeWindow())) active.insert(id);
    if (next < std::size(shots) && secondsSince(begun) >= shots[next].at) {
      EXPECT_FALSE(testing::screenshot(testing::artifactPath(shots[next].name)).isNull()) << shots[next].name;
      ++next;
    }
    std::this_thread::sleep_for(50ms);
  }
  const double ended = secondsSince(begun);
  ASSERT_TRUE(status) << "still running after 20 s";
  EXPECT_EQ(*status, 0) << app->err();
  EXPECT_GE(ended, 9.5);
  EXPECT_LE(ended, 11.5) << "10 s after the start, give or take a loaded machine";
  EXPECT_EQ(next, std::size(shots));
  EXPECT_FALSE(capsules.empty()) << "the capsule was never seen";
  for (const std::string& id : capsules) EXPECT_EQ(active.count(id), 0u) << "the capsule became the active window";
  EXPECT_EQ(xdotool({"getactivewindow", "getwindowpid"}), std::to_string(target.pid()) + "\n");
}

TEST_F(DemoModes, ThePalettePrintsThePickedCommand) {
  const struct {
    const char* key;
    const char* printed;
  } cases[] = {{"3", "PALETTE OK 选中：精炼\n"}, {"Return", "PALETTE OK 选中：润色\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto app = start({"--demo-palette"});
    std::set<std::string> palette;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          app->readAvailable();
          palette = windows(*app, "Dorv");
          return !palette.empty() && lines(testing::activeWindow()) == std::vector<std::string>{*palette.begin()};
        },
        30000))
        << app->err();
    testing::screenshot(testing::artifactPath(std::string("demo_palette_") + c.key + ".png"));
    xdotool({"key", c.key});
    EXPECT_EQ(testing::runToEnd(*app, 20s), 0) << app->err();
    EXPECT_EQ(app->out(), c.printed);
  }
}

TEST_F(DemoModes, TheKeymapsRoundTripLeavesTheKeymapAsItWas) {
  const std::vector<KeySym> before = keymap();
  ASSERT_FALSE(before.empty());
  auto app = start({"--type-event-test"});
  EXPECT_EQ(testing::runToEnd(*app, 60s), 0) << app->err();
  EXPECT_EQ(app->out(), "TYPETEST OK 写入 13 单元 回读=你好 Dorv 42 🚀\n");
  EXPECT_EQ(keymap(), before);
}

class OnboardingSelfTest : public DemoModes {
 protected:
  // The judge's eight cases and its summary come first, then its verdict.
  static void expectJudgeFirst(const std::vector<std::string>& out) {
    ASSERT_GE(out.size(), 10u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i].rfind("PROBE ", 0), 0u) << out[i];
    EXPECT_EQ(out[9], "ONBOARDING SELFTEST 判定函数 OK");
  }
  std::map<std::string, std::string> withRecording() {
    return {{"DORV_MIC_WAV",
             (qEnvironmentVariable("DORV_TEST_FIXTURES") + QStringLiteral("/wav/two_phrases.wav")).toStdString()}};
  }
};

TEST_F(OnboardingSelfTest, WithoutARecordingOnlyTheJudgeRuns) {
  auto app = start({"--onboarding-selftest"}, {{"DORV_MIC_WAV", ""}});
  EXPECT_EQ(testing::runToEnd(*app, 60s), 0) << app->err();
  const std::vector<std::string> out = lines(app->out());
  expectJudgeFirst(out);
  ASSERT_EQ(out.size(), 11u) << app->out();
  EXPECT_EQ(out[10], "ONBOARDING SELFTEST 没有 DORV_MIC_WAV，跳过真实录音（判定函数已通过）");
}

// With the rule the recording reads as the test sentence: the verdict, the
// pass stored, and the wizard held open on the probe for a picture.
TEST_F(OnboardingSelfTest, TheRecordingPassesTheProbeAndTheWindowIsHeld) {
  writeConfig(false, true);
  std::map<std::string, std::string> env = withRecording();
  env["DORV_ONBOARDING_HOLD"] = "2.5";
  auto app = start({"--onboarding-selftest"}, env);
  ASSERT_TRUE(app->waitForStdout("ONBOARDING SELFTEST 保持窗口 2s 供截图\n", 60s)) << app->out() << app->err();
  const Clock::time_point verdict = Clock::now();
  const std::string wizard = xdotool({"search", "--onlyvisible", "--name", "欢迎使用 Dorv"});
  EXPECT_FALSE(wizard.empty());
  EXPECT_FALSE(testing::screenshot(testing::artifactPath("onboarding_selftest_held.png")).isNull());
  EXPECT_EQ(testing::runToEnd(*app, 30s), 0) << app->err();
  const double held = secondsSince(verdict);
  EXPECT_GE(held, 1.5);
  EXPECT_LE(held, 6.0);
  const std::vector<std::string> out = lines(app->out());
  expectJudgeFirst(out);
  ASSERT_EQ(out.size(), 12u) << app->out();
  EXPECT_EQ(out[10].rfind("ONBOARDING SELFTEST OK 第 3 步出字：今天天气不错", 0), 0u) << out[10];
  EXPECT_TRUE(configText().contains(QStringLiteral("onboarding_probe_done = true"))) << configText().toStdString();
}

TEST_F(OnboardingSelfTest, WithoutTheRuleTheProbeFailsAtOnce) {
  writeConfig(false, false);
  auto app = start({"--onboarding-selftest"}, withRecording());
  EXPECT_EQ(testing::runToEnd(*app, 60s), 1) << app->err();
  const std::vector<std::string> out = lines(app->out());
  expectJudgeFirst(out);
  ASSERT_EQ(out.size(), 11u) << app->out();
  EXPECT_EQ(out[10].rfind("ONBOARDING SELFTEST FAIL 第 3 步出字：你好", 0), 0u) << out[10];
  EXPECT_TRUE(configText().contains(QStringLiteral("onboarding_probe_done = false"))) << configText().toStdString();
}

}  // namespace
}  // namespace dorv
