// test-labels: desktop
// The modes that need the desktop, run as the executable on the test
// desktop (scripts/with-desktop) with the generated models: a failed
// insertion leaves the recognised text on the X11 clipboard and retrievable,
// and the tray menu's recent item shows the text only with privacy mode off.
#include <gtest/gtest.h>

#include <QDir>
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

struct Outcome {
  int status;
  std::string out, err;
};

class ServiceModesOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(tmp.isValid() && config.isValid());
  }
  void writeConfig(const QString& more = {}) {
    QFile toml(QDir(config.path()).filePath(QStringLiteral("config.toml")));
    ASSERT_TRUE(toml.open(QIODevice::WriteOnly));
    toml.write((testing::generatedModelsConfig(config.path()) +
                QStringLiteral("[ui]\nonboarding_done = true\nonboarding_probe_done = true\nmini_window = false\n") +
                more)
                   .toUtf8());
  }
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), testing::dorvBinary());
    Child child(args, {{"TMPDIR", tmp.path().toStdString()},
                       {"XDG_RUNTIME_DIR", tmp.path().toStdString()},
                       {"DORV_CONFIG_DIR", config.path().toStdString()}});
    const std::optional<int> status = child.waitExit(120s);
    EXPECT_TRUE(status) << "still running";
    return {status.value_or(-1), child.out(), child.err()};
  }
  static std::string wav() { return qEnvironmentVariable("DORV_TEST_FIXTURES").toStdString() + "/wav/two_phrases.wav"; }

  QTemporaryDir tmp, config;
};

TEST_F(ServiceModesOnTheDesktop, AFailedInsertionLeavesTheTextOnTheClipboard) {
  writeConfig();
  const Outcome r = run({"--fallback-test", wav()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The road's own line says why the text went to the clipboard.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("FALLBACKRESULT 你好[^\n]*\n"
                        "\\[dorv\\] undelivered 已复制到剪贴板 why=强制未送达：辅助功能未授权（测试）\n"
                        "FALLBACK OK 剪贴板=true 可取回=true 文本=你好[^\n]*\n")))
      << r.out;
}

TEST_F(ServiceModesOnTheDesktop, TheRecentItemShowsTheTextOnlyWithoutPrivacyMode) {
  writeConfig(QStringLiteral("[privacy]\nenabled = true\n"));
  Outcome r = run({"--privacy-test", wav()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("PRIVACYTEST OK 最近菜单=（空） 文本=你好[^\n]*\n"))) << r.out;

  writeConfig(QStringLiteral("[privacy]\nenabled = false\n"));
  r = run({"--privacy-test", wav()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("PRIVACYTEST FAIL 最近菜单=最近：你好[^\n]* 文本=你好[^\n]*\n")))
      << r.out;
}

}  // namespace
}  // namespace dorv
