/*
 * Switches a fake autostart entry on and off while a sink collects the log, then makes it fail and
 * expects its state unchanged and exactly one line.
 */
#include "LaunchAtLogin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log.h"
#include "platform/fake/Fakes.h"

namespace dorv {
namespace {

TEST(LaunchAtLogin, SuccessIsSilentAndARefusalIsLoggedOnce) {
  std::vector<std::string> lines;
  setLogSinkForTests([&](std::string_view line) { lines.emplace_back(line); });
  platform::FakeAutostartEntry item;

  EXPECT_TRUE(setAutostartEnabled(item, true));
  EXPECT_TRUE(item.enabled);
  EXPECT_TRUE(setAutostartEnabled(item, false));
  EXPECT_FALSE(item.enabled);
  EXPECT_TRUE(lines.empty());

  item.failWith = QStringLiteral("/home/u/.config/autostart/dorv.desktop: Permission denied");
  EXPECT_FALSE(setAutostartEnabled(item, true));
  EXPECT_FALSE(item.enabled);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"Dorv: 开机启动设置失败 /home/u/.config/autostart/dorv.desktop: Permission denied\n"}));
  // The sink refers to the local vector, so it must go before the test returns.
  setLogSinkForTests(nullptr);
}

}  // namespace
}  // namespace dorv
