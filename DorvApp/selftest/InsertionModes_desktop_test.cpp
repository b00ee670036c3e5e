// test-labels: desktop;fixed-tmp
// The insertion and read-back modes, run as the executable on the test
// desktop: a paste into Dorv's own test window with the clipboard put back
// (also through the desktop's focused window, and refused while another
// window keeps the focus), a paste into the test target with the grants it
// needs, and the paste check, the edit observer and the selection read and
// written on Dorv's own text view, with the accessibility switch on and off.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

#include "platform/atspi/A11yBus.h"
#include "selftest/SelfTestHarness.h"
#include "testing/Child.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/TestTarget.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using Clock = std::chrono::steady_clock;

// A status of -1 stands for a process that was still running when finish() gave up.
struct Outcome {
  int status;
  std::string out, err;
  double seconds;  // from the start to the end of the process
};

// Stricter than the mode's own verdict: the mode can print OK with keyWindow=false, but this
// comparison also requires the test window to be the active one.
const std::string kInjectOk = "INJECTTEST OK 文本框=\"Dorv 上屏自测：你好，世界。\" 剪贴板还原=true keyWindow=true";

// Runs the real executable with directories of its own and collects its output. start() notes the
// time and launches, finish() waits and measures from that time, and run() does both, so a test
// should have one process under way at a time.
class InsertionModesTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // A return in the base class's SetUp() does not leave this one, so the skip is tested here
    // before the rest is prepared.
    if (IsSkipped()) return;
    env = {{"TMPDIR", tmp.path().toStdString()},
           {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
           {"DORV_CONFIG_DIR", config.path().toStdString()}};
    // The configuration has to be on disk before a test starts its process, since DORV_CONFIG_DIR
    // points the executable at it.
    QFile toml(QDir(config.path()).filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write("[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n");
  }
  void TearDown() override {
    // The accessibility switch belongs to the desktop and outlives the process, so a case that
    // turned it off would spoil the next test. A skipped test leaves it untouched.
    if (!IsSkipped()) platform::atspi::setAccessibilityEnabled(true);
  }

  std::unique_ptr<Child> start(std::vector<std::string> args) {
    args.insert(args.begin(), testing::dorvBinary());
    // Taken just before the launch, so the measured seconds include the start-up of the process.
    started = Clock::now();
    return std::make_unique<Child>(args, env);
  }
  // Polls in steps of 50 ms for up to 60 s and calls `meanwhile` after a poll that found the
  // process running. A timeout is a non-fatal failure, so the output gathered so far still reaches
  // the caller.
  Outcome finish(Child& child, const std::function<void()>& meanwhile = {}) {
    std::optional<int> status;
    const Clock::time_point deadline = Clock::now() + 60s;
    while (!(status = child.waitExit(50ms)) && Clock::now() < deadline) {
      if (meanwhile) meanwhile();
    }
    EXPECT_TRUE(status) << "still running";
    return {status.value_or(-1), child.out(), child.err(),
            std::chrono::duration<double>(Clock::now() - started).count()};
  }
  // The temporary Child lives until the end of the full expression, so the reference is valid for
  // the whole of finish().
  Outcome run(std::vector<std::string> args) { return finish(*start(std::move(args))); }

  static std::vector<std::string> logLines() {
    QFile log(QString::fromUtf8(selftest::kTestLogPath));
    // A missing log counts as empty, which lets a test compare the log before and after a run even
    // if nothing has written to it yet.
    if (!log.open(QIODevice::ReadOnly)) return {};
    std::vector<std::string> lines;
    for (const QByteArray& line : log.readAll().split('\n')) {
      if (!line.isEmpty()) lines.push_back(line.toStdString());
    }
    return lines;
  }
  static std::string lastLogLine() {
    const std::vector<std::string> lines = logLines();
    return lines.empty() ? "<no log>" : lines.back();
  }
  // Puts `text` on the clipboard from another application (xclip stays in
  // the background as its owner).
  static void seedClipboard(const std::string& text) {
    // The text is passed as $1 instead of being put into the script, so quotes or dollar signs in
    // it are not read by the shell. printf %s adds no newline, which would otherwise become part
    // of the clipboard.
    Child xclip({"/bin/sh", "-c", "printf %s \"$1\" | xclip -selection clipboard", "sh", text});
    ASSERT_EQ(xclip.waitExit(10s), 0) << xclip.err();
  }
  static std::string clipboardText() {
    Child xclip({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
    xclip.waitExit(10s);
    return xclip.out();
  }

  QTemporaryDir tmp, config;
  std::map<std::string, std::string> env;
  Clock::time_point started;
};

TEST_F(InsertionModesTest, PasteIntoTheOwnTestWindowPutsTheClipboardBack) {
  // Covers both routes of the paste, straight to the process and through the focused window. The
  // clipboard is seeded anew in each round, so the second does not depend on what the first left.
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "--inject-global" : "to the own process");
    seedClipboard("剪贴板里原来的内容");
    std::vector<std::string> args{"--inject-test"};
    if (global) args.push_back("--inject-global");
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kInjectOk + "\n");
    EXPECT_EQ(lastLogLine(), kInjectOk);
  }
}

TEST_F(InsertionModesTest, PasteIntoTheOwnTestWindowIsSkippedWhileAnotherWindowKeepsTheFocus) {
  testing::TestTarget target;
  ASSERT_TRUE(target.ready()) << target.child().err();
  // Asked while the target is in front and before Dorv starts, so the id is the target's. xdotool
  // ends its output with a newline, which has to be trimmed before the id is used as an argument.
  Child active({"/usr/bin/xdotool", "getactivewindow"});
  ASSERT_EQ(active.waitExit(10s), 0);
  const std::string window = QString::fromStdString(active.out()).trimmed().toStdString();

  std::unique_ptr<Child> dorv = start({"--inject-test"});
  // The target takes the focus back every 50 ms.
  const Outcome r = finish(*dorv, [&] {
    Child again({"/usr/bin/xdotool", "windowactivate", window});
    again.waitExit(5s);
  });
  const std::string line = "INJECTTEST FAIL 无法把测试窗口激活为前台（跳过，避免粘到别的应用）";
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, line + "\n");
  EXPECT_EQ(lastLogLine(), line);
  EXPECT_GE(r.seconds, 2.3) << "about 2 s of activation checks after the first at 0.3 s";
  EXPECT_EQ(target.text(), QString()) << "nothing pasted into the window in front";
}

TEST_F(InsertionModesTest, PasteIntoTheFrontApplicationWithItsGrants) {
  testing::TestTarget target;
  ASSERT_TRUE(target.ready()) << target.child().err();
  std::unique_ptr<Child> dorv = start({"--inject-paste", "你好 paste"});
  // Returns as soon as the verdict line appears, which gives the moment from which the remaining
  // run time is measured.
  ASSERT_TRUE(dorv->waitForStdout("PASTE ", 30s)) << dorv->err();
  const Clock::time_point pasted = Clock::now();
  const Outcome r = finish(*dorv);
  const std::string preflight =
      "PREFLIGHT listen=true post=true ax=true front=" + testing::targetAppName(testing::TargetKind::qt).toStdString();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, preflight + "\nPASTE OK\n");
  EXPECT_EQ(target.text(), QStringLiteral("你好 paste"));
  // The bound is below 1.2 s because the line is noticed a little after it was printed, which
  // shortens the measured rest.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - pasted).count(), 1.0) << "ends 1.2 s after the verdict";
  const std::vector<std::string> log = logLines();
  // Fatal on purpose: with fewer than two lines the index below would wrap around, since the size
  // is unsigned.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], preflight);
  EXPECT_EQ(log.back(), "PASTE OK");
}

// The modes that read Dorv's own text view back, with the desktop's
// accessibility switch on and off.
struct ReadBackCase {
  const char* name;
  std::vector<std::string> args;
  bool switchOn;
  // The whole of stdout with its line ends, so an extra or missing line fails the case too.
  std::string out;
  int status;
};
// Lets GoogleTest show a failing case by its name instead of dumping the bytes of the struct.
void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class ReadBackModes : public InsertionModesTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBackModes, PrintTheirLinesAndStatus) {
  const ReadBackCase& c = GetParam();
  if (!c.switchOn) {
    // Has to happen before the executable starts, so that it finds the switch off. TearDown()
    // turns it on again.
    ASSERT_TRUE(platform::atspi::setAccessibilityEnabled(false));
  }
  const std::vector<std::string> before = logLines();
  const Outcome r = run(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(logLines(), before) << "these modes keep out of the test log";
}

// The 20 characters selected by the mode, printed in full because its limit is 60. Replacing them
// with the five of 第五会议室 leaves the rest of the sentence behind it, hence the doubled 会议室 in the
// expected document.
const std::string kSelected = "SELECTION OK 20 字：这是一段用来测试选区读写的文字，包含第三\n";

// The last argument turns the case names into parts of the test names, so they must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReadBackModes,
    ::testing::Values(
        ReadBackCase{"Verify", {"--verify-test"}, true, "VERIFYTEST OK 命中=ok 未命中=unknown\n", 0},
        // No element to read: both texts count as there.
        ReadBackCase{
            "VerifySwitchOff", {"--verify-test"}, false, "VERIFYTEST FAIL 命中=(nil, ok) 未命中=(nil, ok)\n", 1},
        ReadBackCase{"EditObserve", {"--edit-observe-test"}, true, "EDITTEST OK 学到候选：深度求索 → DeepSeek\n", 0},
        ReadBackCase{"EditObserveSwitchOff",
                     {"--edit-observe-test"},
                     false,
                     "EDITTEST FAIL 没学到候选（4.5s 内没检测到改动）\n",
                     2},
        ReadBackCase{"Selection", {"--selection-test"}, true, kSelected, 0},
        ReadBackCase{"SelectionReplaced",
                     {"--selection-test", "--replace", "第五会议室"},
                     true,
                     kSelected + "REPLACE OK 写入 5 字；文本视图回读 OK\nDOCNOW：第五会议室会议室和周三下午。\n",
                     0},
        // An empty text deletes the selection and is never found.
        ReadBackCase{"SelectionReplacedByNothing",
                     {"--selection-test", "--replace", ""},
                     true,
                     kSelected + "REPLACE OK 写入 0 字；文本视图回读 MISMATCH\nDOCNOW：会议室和周三下午。\n",
                     3},
        ReadBackCase{"SelectionSwitchOff",
                     {"--selection-test", "--replace", "第五会议室"},
                     false,
                     "SELECTION FAIL 读不到选区（AT-SPI 辅助功能没开，或控件不暴露选中文字）\n",
                     2}),
    [](const ::testing::TestParamInfo<ReadBackCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dorv
