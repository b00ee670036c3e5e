// test-labels: fixed-tmp
// The executable's command line, run as a process without a display: the
// screening, the informational options and the modes that need no desktop.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>

#include "CommandLine.h"
#include "selftest/SelfTestHarness.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DorvBinary.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

// Launches the built program through run(), waits for it to end, and compares its exit status,
// standard output and standard error with expected text. The first tests call run() with arguments
// alone. The HeadlessModes tests add a temporary configuration directory and a runtime directory,
// mostly through mode(), so processes started within one test see the same stored state. Much of
// the expected text is matched exactly or as a prefix, so a change of wording in the program has
// to be made here too.
struct Outcome {
  int status;
  std::string out, err;
};

// Puts the binary's path in front of the arguments and blocks until the child ends. The checks are
// EXPECT, not ASSERT, because ASSERT needs a function that returns void.
Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), testing::dorvBinary());
  // map::insert leaves existing keys alone, so a caller that passes its own DISPLAY or
  // QT_QPA_PLATFORM keeps it; only absent names get the empty value.
  env.insert({{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}});
  Child child(args, env);
  EXPECT_TRUE(child.started());
  const std::optional<int> status = child.waitExit(60s);
  EXPECT_TRUE(status) << "still running";
  // A child still running after 60 s yields -1, which matches none of the statuses expected below
  // (0, 1, 2 and 137), so the caller's status check fails as well.
  return {status.value_or(-1), child.out(), child.err()};
}

const std::string kUnknownHint = std::string(cli::kUnknownOptionHint) + "\n";
// Spelled out in full, so a new version number must be entered here and also in the permission
// report test, which searches for the version as its own literal.
const std::string kVersion =
    "Dorv 1.14.0\n自测：--self-test / --acceptance / --decode-wav <wav> / --diagnose（完整列表见 README）\n";

TEST(DorvCommandLine, AnUnknownOptionIsNamedWithTheHintAndStatus2) {
  // The last case has two unknown options and expects only --bogus, the first, to be named. The
  // second shows that an unknown option wins over --version even when it comes later.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--version", "--bogus"}, {"--self-test", "x", "--bogus", "--frob"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "不认识的参数：--bogus\n" + kUnknownHint);
    EXPECT_EQ(r.err, "");
  }
}

TEST(DorvCommandLine, HelpAndVersionPrintTheSameTwoLines) {
  // The last case gives both options and still expects the text once, since the comparison is for
  // equality.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"--help", "--version"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "") << "no interface line, no lock, no core";
  }
}

TEST(DorvCommandLine, PermissionReportComesBeforeTheVersion) {
  const Outcome r = run({"--version", "--perm-report"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this is a "starts with" check; the same
  // idiom recurs throughout.
  EXPECT_EQ(r.out.rfind("{\n  \"ax_probe\" : ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"permissions\" : {"), std::string::npos);
  EXPECT_EQ(r.out.find("Dorv 1.14.0"), std::string::npos);
}

// The message names only the options that work without a display (the
// tests above run each of them without one).
TEST(DorvCommandLine, WithoutADisplayItSaysSoAndNamesWhatWorks) {
  const Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[dorv] 没有图形桌面（DISPLAY 未设置）：Dorv 住在 X11 桌面的托盘里，请在桌面会话里启动。"
            "没有桌面时能用的是 --version、--help 和 --perm-report（见 README 的「自测命令」）。\n");
}

// The report and maintenance modes, on a user's configuration directory
// with the generated models.
class HeadlessModes : public ::testing::Test {
 protected:
  // QFile::link does not create the parent directory and nothing in this function does so
  // directly, so writeConfig, which calls generatedModelsConfig, has to stay ahead of the link.
  void SetUp() override {
    ASSERT_TRUE(config.isValid() && runtime.isValid());
    writeConfig(QString());
    const QString speaker = QStringLiteral("3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx");
    ASSERT_TRUE(QFile::link(qEnvironmentVariable("DORV_TEST_FIXTURES") + QStringLiteral("/models/") + speaker,
                            config.filePath(QStringLiteral("models/")) + speaker));
  }
  // Replaces the whole file, since WriteOnly truncates; a later call in a test therefore drops
  // what SetUp wrote. The extra text lands after the generated settings and should open with its
  // own table header, such as [lan], or its keys would join whichever table came last.
  void writeConfig(const QString& more) {
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    // A failed ASSERT returns from this helper only; the calling test carries on after the failure
    // is recorded.
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write((testing::generatedModelsConfig(config.path()) + more).toUtf8());
  }
  Outcome mode(std::vector<std::string> args) {
    return run(std::move(args),
               {{"DORV_CONFIG_DIR", config.path().toStdString()}, {"XDG_RUNTIME_DIR", runtime.path().toStdString()}});
  }

  // googletest builds a new fixture object for each test, so both directories start empty and are
  // removed afterwards; nothing stored by one test reaches the next.
  QTemporaryDir config, runtime;
};

TEST_F(HeadlessModes, TheDiagnosisReport) {
  const Outcome r = mode({"--diagnose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Dorv core ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n引擎：sense（"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SenseVoice 就绪=true / Qwen3 就绪=true）\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n配置目录：" + config.path().toStdString() + "\n"), std::string::npos) << r.out;
}

TEST_F(HeadlessModes, TheConfigurationFileNeverShowsTheKey) {
  writeConfig(QStringLiteral("[polish]\napi_key = \"sk-dorv-secret-4711\"\n"));
  const Outcome r = mode({"--dump-config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n[polish]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n# api_key 已设置（不在此显示；保存时保留原值）\n"), std::string::npos) << r.out;
  // Both streams are searched, because a key echoed in a log line would be as much of a leak as
  // one in the dump.
  EXPECT_EQ(r.out.find("sk-dorv-secret-4711"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-dorv-secret-4711"), std::string::npos);
}

TEST_F(HeadlessModes, NoLastResultAfterAFreshStart) {
  const Outcome r = mode({"--print-last"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "（没有可取回的结果）\n");
}

TEST_F(HeadlessModes, AVoicePrintEnrolledShownAndDeleted) {
  const std::string wav = qEnvironmentVariable("DORV_TEST_FIXTURES").toStdString() + "/wav/voice_a.wav";
  // The four calls are separate processes, so the print can pass from one to the next only through
  // what is stored outside them. Their order matters: enrol, look, clear, look again.
  Outcome r = mode({"--voice-enroll-wav", wav});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("VOICEENROLL OK ", 0), 0u) << r.out;

  r = mode({"--voice-state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"dim\":"), std::string::npos) << r.out;
  // The comma makes the match exactly zero. The check before it is needed too: without it, output
  // lacking the field altogether would pass here.
  EXPECT_EQ(r.out.find("\"dim\":0,"), std::string::npos) << "a print is stored: " << r.out;

  r = mode({"--voice-clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VOICECLEAR OK\n");
  r = mode({"--voice-state"});
  EXPECT_NE(r.out.find("\"dim\":0,"), std::string::npos) << r.out;

  // A text file is no WAV: the core's status and message, status 1.
  QFile text(config.filePath(QStringLiteral("not.wav")));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("hello\n");
  // Closing flushes QFile's buffer; otherwise the child could open a file that is still empty.
  text.close();
  r = mode({"--voice-enroll-wav", text.fileName().toStdString()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.rfind("VOICEENROLL FAIL -3 ", 0), 0u) << r.out;
  // The prefix check alone would accept an empty message. The bare line is 21 characters with its
  // line feed, so anything longer carries some text.
  EXPECT_GT(r.out.size(), std::string("VOICEENROLL FAIL -3 \n").size()) << "with the core's message";
}

TEST_F(HeadlessModes, TheNetworkServicesAddresses) {
  writeConfig(QStringLiteral("[lan]\nport = 9123\n"));
  const Outcome r = mode({"--lan-info"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = "LANINFO 开关=false 端口=9123 token=没设\n  本机：http://127.0.0.1:9123/\n";
  // Zero-filled and passed as one byte shorter, so the name stays terminated even if gethostname
  // truncates it.
  char host[256] = {};
  // The host line is expected only when there is a name to show; on failure or an empty name it
  // must be absent, as the final comparison is exact.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) {
    expected += std::string("  同一 Wi-Fi（推荐）：http://") + host + ":9123/\n";
  }
  // One line per address, in the order the helper returns them, and none if it finds none. The
  // list is read after the child has ended, so an interface that changes in between makes the test
  // fail.
  for (const QString& ip : selftest::lanIPv4Addresses()) expected += "  按 IP：http://" + ip.toStdString() + ":9123/\n";
  expected += "  转写：POST http://<上面任一地址去掉结尾斜杠>/transcribe，body 放 16k 单声道 WAV\n";
  EXPECT_EQ(r.out, expected);
  // The offscreen platform has no tray, and nobody is told about one.
  EXPECT_EQ(r.err.find("托盘"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("systemTray"), std::string::npos) << r.err;
}

// The pipeline tests, on the generated models.
std::string wavFixture(const char* name) {
  return qEnvironmentVariable("DORV_TEST_FIXTURES").toStdString() + "/wav/" + name;
}

// The lines of `out`, without the last line feed.
std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  // SkipEmptyParts drops blank lines anywhere: "a\n\nb\n" gives two entries. Empty output gives an
  // empty vector, which is why callers assert on it before using back().
  for (const QString& l : QString::fromStdString(out).split(u'\n', Qt::SkipEmptyParts)) {
    lines.push_back(l.toStdString());
  }
  return lines;
}

TEST_F(HeadlessModes, SelfTestGoesFromTheTextToInsertionAndBackToIdle) {
  const Outcome r = mode({"--self-test"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("SELFTEST OK 事件序列: state:", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" → state:inserting → state:idle | 结果=自测：你好，Dorv。\n"), std::string::npos) << r.out;
  // Together with the prefix and the ending checked above, a single line means both belong to the
  // same report.
  EXPECT_EQ(linesOf(r.out).size(), 1u) << r.out;
  EXPECT_NE(r.err.find("[dorv] self-test 开始\n"), std::string::npos) << r.err;
  // No capsule is shown where there is no screen for it.
  EXPECT_EQ(r.err.find("This plugin does not support"), std::string::npos) << r.err;
}

TEST_F(HeadlessModes, DecodeWavRecognisesAndIsToldTheTextWasNotDelivered) {
  const Outcome r = mode({"--decode-wav", wavFixture("two_phrases.wav")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_NE(r.out.find("WAVRESULT 你好"), std::string::npos) << r.out;
  // The line feed put in front lets the pattern match on the first line too, while still requiring
  // WAVSUBMIT to begin a line.
  EXPECT_NE(("\n" + r.out).find("\nWAVSUBMIT submit_undelivered（CLI 无注入器，属预期）\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(lines.back(), "WAVTEST OK");
}

TEST_F(HeadlessModes, DecodeWavRetriesTheSegmentTheFaultSwitchFails) {
  // Calls run() directly because mode() passes a fixed pair of variables; the two directories must
  // be repeated here beside the extra switch.
  const Outcome r =
      run({"--decode-wav", wavFixture("two_phrases.wav")}, {{"DORV_CONFIG_DIR", config.path().toStdString()},
                                                            {"XDG_RUNTIME_DIR", runtime.path().toStdString()},
                                                            {"DORV_FAULT_FAIL_SEGMENTS", "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_NE(r.out.find("WAVPARTIAL "), std::string::npos) << r.out;
  // One search across both lines proves that the retry directly follows the failure report and
  // concerns the same segment, 1.
  EXPECT_NE(("\n" + r.out).find("\nWAVFAILED [1]\nWAVRETRY 第 1 段 返回=0 \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WAVTEST OK"), std::string::npos) << "the idle does not end it: " << r.out;
  EXPECT_EQ(lines.back(), "WAVSEGRESULT 你好世界");
}

TEST_F(HeadlessModes, DecodeWavEndsWithOneWhenTheCoreRefusesOrTheEngineIsMissing) {
  Outcome r = mode({"--decode-wav", wavFixture("rate_44k.wav")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("WAVTEST FAIL 受理失败（-3）", 0), 0u) << r.out;
  EXPECT_GT(r.out.size(), std::string("WAVTEST FAIL 受理失败（-3）\n").size()) << "with the core's message";

  // A configuration directory that holds nothing yet.
  QTemporaryDir empty;
  // Only the configuration directory is swapped for an empty one. The recording is the one that
  // decodes successfully above, so the refusal comes from the missing models.
  r = run({"--decode-wav", wavFixture("two_phrases.wav")},
          {{"DORV_CONFIG_DIR", empty.path().toStdString()}, {"XDG_RUNTIME_DIR", runtime.path().toStdString()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.out);
  // ASSERT, because the three lines are indexed below and a shorter vector would be read out of
  // bounds.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("WAVTEST FAIL 引擎没装好，stub 会造出假文本，所以不跑：引擎：", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  修：设置 → 引擎 里下载模型，或 --pull-model sense");
  EXPECT_EQ(lines[2], "  只想过流程：DORV_ALLOW_STUB=1 显式放行");
}

TEST_F(HeadlessModes, DecodeWavDiesAtTheInsertionRequestWhenToldTo) {
  const Outcome r =
      run({"--decode-wav", wavFixture("two_phrases.wav")}, {{"DORV_CONFIG_DIR", config.path().toStdString()},
                                                            {"XDG_RUNTIME_DIR", runtime.path().toStdString()},
                                                            {"DORV_KILL_ON_SUBMIT", "1"}});
  // 128 + 9 = 137, the shell's convention for a process ended by a signal, which sets the kill
  // apart from an ordinary exit with 0 or 1.
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  // SIGKILL runs no exit handlers, so text still in the process's output buffer would be lost;
  // seeing the line proves it was written out earlier.
  EXPECT_EQ(lines.back().rfind("WAVRESULT 你好", 0), 0u) << "flushed before the kill: " << r.out;
  EXPECT_EQ(r.out.find("WAVSUBMIT"), std::string::npos) << r.out;
}

TEST_F(HeadlessModes, SegmentTestFindsNothingToRetry) {
  const Outcome r = mode({"--segment-test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "SEGTEST OK 可重试段=[] 不存在的段返回=-3 原因=第 3 段没有可重试的音频\n");
}

// A mode that needs the desktop, or an option that runs no mode, still
// asks for one.
TEST_F(HeadlessModes, OthersStillNeedADisplay) {
  // The last pair shows that --diagnose, which succeeds alone without a display, does not lift the
  // requirement when --degrade-test comes first.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--perm-check"}, {"--soak", "3"}, {"--mic-test", "5s"}, {"--degrade-test", "--diagnose"}}) {
    const Outcome r = mode(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("没有图形桌面"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace dorv
