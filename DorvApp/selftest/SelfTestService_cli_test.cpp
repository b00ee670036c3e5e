// The endurance and service modes run as the executable without a display,
// on a scratch configuration directory with the generated models: the event
// contract, repeated decodes, the latency summary from a statistics file, a
// model download from a local mirror, and the local-network service used
// with curl while it stays up.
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
#include <thread>

#include "dorv.h"
#include "testing/Child.h"
#include "testing/DesktopInput.h"
#include "testing/DorvBinary.h"
#include "testing/FreePort.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

struct Outcome {
  int status;
  std::string out, err;
};

std::string fixtures() { return qEnvironmentVariable("DORV_TEST_FIXTURES").toStdString(); }

// A test writes config.toml first and then calls run(), which waits for the exit, or start(),
// which leaves the process up so that the test can talk to it. The three directories last for one
// test, so what one run leaves in them is there for the next run of the same test.
class ServiceModesRun : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no process starts on a path
  // that does not exist.
  void SetUp() override { ASSERT_TRUE(config.isValid() && runtime.isValid() && tmp.isValid()); }
  // config.toml: the generated models (or none) and `more`.
  void writeConfig(bool models, const QString& more = {}) {
    // WriteOnly truncates, so a second call replaces the configuration. The file is flushed and
    // closed when `toml` goes out of scope, before a process can read it.
    QFile toml(config.filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    // `more` comes last, so it has to open its own table, such as [lan]; bare keys would fall into
    // whatever table the text before it ended with.
    toml.write(((models ? testing::generatedModelsConfig(config.path()) : QString()) + more).toUtf8());
  }
  Child* start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), testing::dorvBinary());
    // insert() keeps keys that are already there, so a value the caller passes in `env` wins over
    // these defaults.
    env.insert({{"DISPLAY", ""},
                {"QT_QPA_PLATFORM", ""},
                {"WAYLAND_DISPLAY", ""},
                {"DORV_CONFIG_DIR", config.path().toStdString()},
                {"XDG_RUNTIME_DIR", runtime.path().toStdString()},
                {"TMPDIR", tmp.path().toStdString()}});
    // The new process starts before the previous Child object is destroyed. The returned pointer
    // belongs to `child` and is dead after the next start().
    child = std::make_unique<Child>(args, env);
    EXPECT_TRUE(child->started());
    return child.get();
  }
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              std::chrono::seconds limit = 120s) {
    start(std::move(args), std::move(env));
    const std::optional<int> status = child->waitExit(limit);
    EXPECT_TRUE(status) << "still running";
    // A process still running at the limit gives -1, which matches neither of the statuses the
    // tests expect.
    return {status.value_or(-1), child->out(), child->err()};
  }

  QTemporaryDir config, runtime, tmp;
  std::unique_ptr<Child> child;
};

TEST_F(ServiceModesRun, TheEventContractHolds) {
  writeConfig(false);
  const Outcome r = run({"--contract"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The major version sits above the low 16 bits: major 1 and minor 2 would give 65536 + 2 =
  // 65538.
  const std::string abi = std::to_string((DORV_ABI_MAJOR << 16) | DORV_ABI_MINOR);
  // regex_match covers the whole output, so a further line on stdout fails the test as well. The
  // event count must be at least 1.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("CONTRACT OK ABI=" + abi + " 事件=[1-9][0-9]* 状态=true 结果=true 提交=true 问题=无\n")))
      << r.out << r.err;
  EXPECT_EQ(r.err.find("契约测试"), std::string::npos) << "the text went into no log line of an insertion";
}

TEST_F(ServiceModesRun, RepeatedDecodesOfSpeechPassAndOfSilenceFail) {
  writeConfig(true);
  Outcome r = run({"--soak", "3", fixtures() + "/wav/two_phrases.wav"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The growth may carry a minus sign, because resident memory can also shrink between the first
  // reading and the last.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("SOAK 1/3 \\d+ms RSS=\\d+MB\n"
                                                 "SOAK 2/3 \\d+ms RSS=\\d+MB\n"
                                                 "SOAK 3/3 \\d+ms RSS=\\d+MB\n"
                                                 "SOAK OK 次数=3/3 失败=0 RSS \\d+→\\d+MB（增长 -?\\d+MB）\n")))
      << r.out;

  r = run({"--soak", "2", fixtures() + "/wav/silence.wav"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("SOAK 第 1 次出错："), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SOAK 第 2 次出错："), std::string::npos) << r.out;
  // Two failures are too few to end the run early, so it reaches 2/2 and the summary closes
  // without a note after the growth.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nSOAK FAIL 次数=2/2 失败=2 RSS \\d+→\\d+MB（增长 -?\\d+MB）\n$")))
      << r.out;
}

TEST_F(ServiceModesRun, TheBenchJudgesTheStoredLatencies) {
  writeConfig(false);
  Outcome r = run({"--bench"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "BENCH 还没有样本：先按住热键说几句话（或 --mic-test 若干次）再跑\n");

  // The statistics file as the core keeps it.
  QFile stats(config.filePath(QStringLiteral("stats.json")));
  ASSERT_TRUE(stats.open(QIODevice::WriteOnly));
  // The samples are out of order on purpose of the check: sorted they are 900, 1200, 1500, so p50
  // is the middle one and p95 the largest. 1500 ms still passes, as the limit is inclusive.
  stats.write(R"({"sessions":3,"segments":3,"chars":12,"speech_ms":9000,"decode_ms":2000,)"
              R"("latencies":[1500,900,1200],"since":"2026-12-01","days":{}})");
  // Closing flushes the text; the next process would otherwise find an empty or partial file.
  stats.close();
  r = run({"--bench"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "BENCH 样本=3 min=900 p50=1200 p95=1500 max=1500\nBENCH 判定：p95 1500ms ≤ 1500ms ✅\n");
}

TEST_F(ServiceModesRun, AModelDownloadsFromTheMirror) {
  // The local mirror serves the generated models; the official address
  // answers 404.
  const std::string script =
      qEnvironmentVariable("DORV_TEST_SRC").toStdString() + "/core/src/testdata/models/file_server.py";
  Child server({"/usr/bin/python3", script, fixtures() + "/models", tmp.filePath("requests.log").toStdString()});
  // The server's first line is its port. Waiting for the newline means that the number is complete
  // when atoi reads it.
  ASSERT_TRUE(server.waitForStdout("\n", 30s));
  const std::string base = "http://127.0.0.1:" + std::to_string(std::atoi(server.out().c_str()));
  // With the official address failing, a finished download can have come from the mirror alone.
  const std::map<std::string, std::string> official{{"DORV_MODELS_OFFICIAL_BASE", base + "/404"}};

  writeConfig(false, QStringLiteral("[models]\nmirror = \"%1/ok\"\n").arg(QString::fromStdString(base)));
  Outcome r = run({"--pull-model", "gtcrn"}, official);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string path = config.filePath(QStringLiteral("models/gtcrn_simple.onnx")).toStdString();
  EXPECT_NE(r.out.find("MODELDONE gtcrn\nPULLTEST OK gtcrn "), std::string::npos) << r.out;
  EXPECT_TRUE(QFile::exists(QString::fromStdString(path)));
  // The search starts at size - 2 to step over the final newline and finds the one before the last
  // line. With a single line it finds nothing, and npos + 1 wraps to 0, the start of the output.
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1).rfind("PULLTEST OK gtcrn ", 0), 0u)
      << "the verdict is the last line: " << r.out;

  // The model file is still in place from the run above. The refusal prints FAIL but exits with 0,
  // unlike the unknown id below.
  r = run({"--pull-model", "gtcrn"}, official);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PULLTEST FAIL rc=-5 这个模型已经装好了\n");

  r = run({"--pull-model", "nosuch"}, official);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "PULLTEST FAIL rc=-3 未知的模型：nosuch\n");

  // Without the removal the core would answer again that the model is installed and would not try
  // the download.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(path)));
  writeConfig(false, QStringLiteral("[models]\nmirror = \"%1/404\"\n").arg(QString::fromStdString(base)));
  r = run({"--pull-model", "gtcrn"}, official);
  EXPECT_EQ(r.status, 1) << r.err;
  // The verdict may be the sole line or follow others, hence the two alternatives.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nPULLTEST FAIL gtcrn .+\n$|^PULLTEST FAIL gtcrn .+\n$"))) << r.out;
}

TEST_F(ServiceModesRun, TheNetworkServiceAnswersWhileItStaysUp) {
  const int port = testing::freePort();
  ASSERT_GT(port, 0);
  writeConfig(true, QStringLiteral("[lan]\nenabled = true\nport = %1\ntoken = \"tok-4711\"\n").arg(port));
  // Long enough for a decode on a loaded machine (also with the sanitizers);
  // the mode ends on its own.
  start({"--lan-serve", "40"});
  // The line can appear before the port accepts connections, which is why the requests below retry
  // a refused connection.
  ASSERT_TRUE(child->waitForStdout("LANSERVE 等 40 秒；端口见 config.toml 的 [lan] port 或下面的 notice\n", 30s))
      << child->out() << child->err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/transcribe";
  const std::string wav = "@" + fixtures() + "/wav/two_phrases.wav";
  // curl's -w adds a newline and the status code after the body, so the last three characters of
  // the output are the code. Its 60 s limit is below the 90 s wait.
  const auto post = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"/usr/bin/curl",
                                  "-s",
                                  "-w",
                                  "\n%{http_code}",
                                  "--retry",
                                  "10",
                                  "--retry-connrefused",
                                  "--retry-delay",
                                  "1",
                                  "--max-time",
                                  "60",
                                  "--data-binary",
                                  wav};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    Child curl(args);
    curl.waitExit(90s);
    return curl.out();
  };
  const std::string refused = post({});
  EXPECT_EQ(refused.substr(refused.size() - 3), "403") << refused;
  const std::string answered = post({"-H", "x-dorv-token: tok-4711"});
  EXPECT_EQ(answered.substr(answered.size() - 3), "200") << answered;
  EXPECT_NE(answered.find("\"text\":\"你好"), std::string::npos) << answered;

  const std::optional<int> status = child->waitExit(60s);
  ASSERT_EQ(status, 0) << child->out() << child->err();
  const std::string& out = child->out();
  // The marker is 8 characters long with its newline and space, so the JSON starts at `at` + 8.
  // The newline after the array is whitespace to the parser.
  const size_t at = out.rfind("\nLANLOG ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  const QJsonDocument log = QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(at + 8)));
  ASSERT_TRUE(log.isArray()) << out;
  std::vector<int> codes;
  // The codes are collected and then searched, so the order of the log's entries and any extra
  // ones do not matter. The refused request must be logged too.
  for (const QJsonValue& e : log.array()) codes.push_back(e.toObject().value(QStringLiteral("code")).toInt());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 200), codes.end()) << out;
  EXPECT_NE(std::find(codes.begin(), codes.end(), 403), codes.end()) << out;
}

}  // namespace
}  // namespace dorv
