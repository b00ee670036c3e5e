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
#include "testing/ModeRun.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

using Outcome = testing::ModeOutcome;

class ServiceModesOnTheDesktop : public testing::ModeRunTest {
 protected:
  void writeConfig(const QString& more = {}) {
    writeFile(QStringLiteral("config.toml"),
              testing::generatedModelsConfig(config.path()) + testing::kSetUpDone + more);
  }
  Outcome run(std::vector<std::string> args) { return ModeRunTest::run(std::move(args), {}, 120s); }
  static std::string wav() { return qEnvironmentVariable("DORV_TEST_FIXTURES").toStdString() + "/wav/two_phrases.wav"; }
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
