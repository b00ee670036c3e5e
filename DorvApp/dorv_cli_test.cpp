// The executable's command line, run as a process without a display.
#include <gtest/gtest.h>

#include <chrono>

#include "CommandLine.h"
#include "testing/Child.h"
#include "testing/DorvBinary.h"

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run(std::vector<std::string> args) {
  args.insert(args.begin(), testing::dorvBinary());
  Child child(args, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_TRUE(child.started());
  const std::optional<int> status = child.waitExit(60s);
  EXPECT_TRUE(status) << "still running";
  return {status.value_or(-1), child.out(), child.err()};
}

const std::string kUnknownHint = std::string(cli::kUnknownOptionHint) + "\n";
const std::string kVersion =
    "Dorv 1.14.0\n自测：--self-test / --acceptance / --decode-wav <wav> / --diagnose（完整列表见 README）\n";

TEST(DorvCommandLine, AnUnknownOptionIsNamedWithTheHintAndStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--version", "--bogus"}, {"--self-test", "x", "--bogus", "--frob"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "不认识的参数：--bogus\n" + kUnknownHint);
    EXPECT_EQ(r.err, "");
  }
}

TEST(DorvCommandLine, HelpAndVersionPrintTheSameTwoLines) {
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

}  // namespace
}  // namespace dorv
