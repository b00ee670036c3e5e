// test-labels: desktop;fixed-tmp
// --simulate and the acceptance run as the executable on the test desktop
// (scripts/with-desktop), with the real core on the generated models: the
// synthetic right Alt goes out through XTest and comes back through the
// XInput2 key watch of the registered key, the WAV stands in for the
// microphone, and the acceptance report lands in /tmp as the user would
// find it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <regex>

#include "selftest/AcceptanceRun.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DesktopShots.h"
#include "testing/DesktopTest.h"
#include "testing/DorvBinary.h"
#include "testing/ModeRun.h"
#include "testing/QtTestSupport.h"

// Xlib last: its macros (Bool, Status, None) break Qt's headers.
#include "testing/HeldKeys.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

const QByteArray kReport(selftest::kAcceptanceReportPath);

using Outcome = testing::ModeOutcome;

std::string wavFixture(const char* name) {
  return (qEnvironmentVariable("DORV_TEST_FIXTURES") + QStringLiteral("/wav/") + QLatin1String(name)).toStdString();
}

// Visible windows of process `pid` as wide as the status capsule grows.
int capsuleSizedWindows(pid_t pid) {
  int n = 0;
  const QStringList windows =
      QString::fromStdString(testing::xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}))
          .split(u'\n', Qt::SkipEmptyParts);
  for (const QString& w : windows) {
    int width = 0, height = 0;
    for (const QString& line :
         QString::fromStdString(testing::xdotool({"getwindowgeometry", "--shell", w.toStdString()})).split(u'\n')) {
      if (line.startsWith(QLatin1String("WIDTH="))) width = line.mid(6).toInt();
      if (line.startsWith(QLatin1String("HEIGHT="))) height = line.mid(7).toInt();
    }
    if (width >= 150 && width <= 480 && height >= 40 && height <= 120) ++n;
  }
  return n;
}

class DictationModes : public testing::ModeRunTest {
 protected:
  void SetUp() override {
    ModeRunTest::SetUp();
    if (IsSkipped()) return;
    // The default key would not hear the synthetic right Alt.
    writeFile(QStringLiteral("config.toml"), testing::generatedModelsConfig(config.path()) +
                                                 QStringLiteral("[hotkey]\nkeys = \"ALT_R\"\n") + testing::kSetUpDone);
    ::unlink(kReport.constData());
  }
  void TearDown() override {
    if (!IsSkipped()) ::unlink(kReport.constData());
  }

  QJsonObject report() {
    struct stat st {};
    if (::lstat(kReport.constData(), &st) != 0) return {};
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile f(QString::fromUtf8(kReport));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }
};

// The core ends a recording by itself where its WAV runs out, at full speed
// only milliseconds after the synthetic release is due (its denoiser drops
// the last part-frame): on a loaded machine the core could win, and no
// release would be measured. Played at half speed, the release ends it.
TEST_F(DictationModes, SimulateDictatesTheWavWithTheCapsuleShowing) {
  std::map<std::string, std::string> halfSpeed = env;
  halfSpeed["DORV_SIM_SPEED"] = "0.5";
  Child child({testing::dorvBinary(), "--simulate", wavFixture("two_phrases.wav")}, halfSpeed);
  ASSERT_TRUE(child.waitForStdout("SIMSTATE listening\n", 30s)) << child.out() << child.err();
  // About two seconds into the run, with the recording under way.
  testing::waitUntil([] { return false; }, 1200);
  testing::screenshot(testing::artifactPath("simulate-listening.png"));
  EXPECT_GE(capsuleSizedWindows(child.pid()), 1) << "the capsule shows while the key is held";
  const std::optional<int> status = child.waitExit(60s);
  ASSERT_TRUE(status) << child.out();
  EXPECT_EQ(*status, 0) << child.out() << child.err();
  const std::string& out = child.out();
  EXPECT_TRUE(std::regex_search(out, std::regex("\nSIMWALL keyUp→result \\d+ms\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nSIMRESULT \\d+ms wait=\\d+ engine=\\d+ 你好"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nSIMULATE OK 松手→出字 \\d+ms 文本=你好.* 预览=.*\n$"))) << out;
  EXPECT_NE(out.find("SIMPARTIAL "), std::string::npos) << out;
}

TEST_F(DictationModes, SimulateEscCancelsTheRecording) {
  const Outcome r = run({"--simulate", wavFixture("voice_a.wav")}, {{"DORV_SIM_ESC", "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SIMESC 已按 Esc\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("ESCTEST OK 阶段=idle 有结果=false\n")) << r.out;
  // The verdict comes while the synthetic right Alt is still down: the
  // process lets go of it before it ends.
  EXPECT_EQ(testing::keysDown(), std::vector<std::string>{});
}

TEST_F(DictationModes, SimulateFailsOnAFileThatIsNoWavAndOnSilence) {
  const QString text = tmp.filePath(QStringLiteral("notes.wav"));
  QFile f(text);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("no audio here");
  f.close();
  Outcome r = run({"--simulate", text.toStdString()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "SIMFAIL 读不出这个 WAV：" + text.toStdString() + "\n");

  r = run({"--simulate", wavFixture("silence.wav")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nSIMERROR [a-z_]+: .+\n$"))) << r.out;
}

TEST_F(DictationModes, SyntheticAcceptancePassesEveryCheck) {
  const Outcome r = run({"--acceptance-synthetic", wavFixture("voice_a.wav")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line :
       {"ACCEPTANCE 权限：麦克风=已授权 / 辅助功能=已授权 / 输入监控=已授权\n",
        "ACCEPTANCE 模型：sense / 热键：ALT_R\n", "ACCEPTANCE 请在 20 秒内按住右 Alt 说一句话（说完松开）…\n",
        "ACCEPTANCE ✅ 三项权限：麦克风=已授权 / 辅助功能=已授权 / 输入监控=已授权\n",
        "ACCEPTANCE ✅ 接住按键开始录音：收到 listening\n", "ACCEPTANCE ✅ 浮层出现：listening 时浮层可见\n",
        "ACCEPTANCE ✅ 边说边出字：", "ACCEPTANCE ✅ 松手出结果：", "ACCEPTANCE ✅ 延迟 ≤1500ms："}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_TRUE(r.out.ends_with("ACCEPTANCE OK 报告写好了：/tmp/dorv-acceptance.json\n")) << r.out;
  const QJsonObject o = report();
  const QJsonArray checks = o[QStringLiteral("checks")].toArray();
  EXPECT_EQ(checks.size(), 6);
  for (const QJsonValue& c : checks) EXPECT_TRUE(c.toObject()[QStringLiteral("ok")].toBool());
  EXPECT_TRUE(o[QStringLiteral("result")].toString().startsWith(QStringLiteral("你好"))) << r.out;
  EXPECT_GT(o[QStringLiteral("latencyMs")].toInteger(), 0);
}

// The latency check fails at a threshold of 1 ms; and a link planted where
// the report goes is neither followed nor taken for a written report.
TEST_F(DictationModes, SyntheticAcceptanceOverTheThresholdAndAPlantedLink) {
  const QString victim = tmp.filePath(QStringLiteral("victim"));
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::WriteOnly));
  v.write("untouched");
  v.close();
  ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), kReport.constData()), 0);
  const Outcome r = run({"--acceptance-synthetic", wavFixture("voice_a.wav")}, {{"DORV_ACCEPT_THRESHOLD_MS", "+1"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nACCEPTANCE ❌ 延迟 ≤1ms：\\d+ms"))) << r.out;
  EXPECT_TRUE(r.out.ends_with("ACCEPTANCE FAIL 报告没写成：/tmp/dorv-acceptance.json（那里是符号链接，不跟着写）\n"))
      << r.out;
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  EXPECT_EQ(v.readAll(), "untouched");
  struct stat st {};
  ASSERT_EQ(::lstat(kReport.constData(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DictationModes, AcceptanceWithNobodyPressingFailsAfterTwentySeconds) {
  const auto began = std::chrono::steady_clock::now();
  const Outcome r = run({"--acceptance"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  int failed = 0;
  for (size_t at = r.out.find("ACCEPTANCE ❌"); at != std::string::npos; at = r.out.find("ACCEPTANCE ❌", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 4) << r.out;
  EXPECT_TRUE(r.out.ends_with("ACCEPTANCE FAIL 报告写好了：/tmp/dorv-acceptance.json\n")) << r.out;
  EXPECT_EQ(report()[QStringLiteral("elapsedSecs")].toInteger(-1), 20);
}

}  // namespace
}  // namespace dorv
