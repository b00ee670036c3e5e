// test-labels: desktop
// The grants as the test desktop has them: a sound server with a
// microphone, the accessibility switch, XInput 2 and XTEST; what asking for
// them does here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log.h"
#include "Permissions.h"
#include "platform/Desktop.h"
#include "platform/atspi/A11yBus.h"
#include "testing/DesktopTest.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

class GrantsOnTheDesktop : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    setLogSinkForTests([this](std::string_view line) { log.emplace_back(line); });
  }
  void TearDown() override {
    setLogSinkForTests(nullptr);
    platform::atspi::setAccessibilityEnabled(true);
  }

  std::unique_ptr<platform::Desktop> desktop = platform::makeSystemDesktop();
  std::vector<std::string> log;
};

TEST_F(GrantsOnTheDesktop, EachGrantIsWhatTheDesktopHas) {
  platform::AccessChecks& grants = *desktop->accessChecks;
  for (Permission p : platform::kAllPermissions) {
    EXPECT_EQ(grants.status(p), PermissionStatus::granted) << permissionName(p).toStdString();
  }
  EXPECT_EQ(missingSummary(grants), std::nullopt);

  // A sound server nobody answers at: no microphone.
  const QByteArray server = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
  EXPECT_EQ(grants.status(Permission::microphone), PermissionStatus::denied);
  qputenv("PULSE_SERVER", server);

  ASSERT_TRUE(platform::atspi::setAccessibilityEnabled(false));
  EXPECT_EQ(grants.status(Permission::accessibility), PermissionStatus::denied);
  EXPECT_EQ(missingSummary(grants), "缺少权限：辅助功能。设置 → 诊断 里有逐项说明和跳转按钮");
  EXPECT_TRUE(log.empty());
}

// Asking turns the accessibility switch on; there are no settings panes and
// nothing to reset: one line each says so.
TEST_F(GrantsOnTheDesktop, AskingTurnsTheSwitchOnAndTheRestSaysSo) {
  platform::AccessChecks& grants = *desktop->accessChecks;
  ASSERT_TRUE(platform::atspi::setAccessibilityEnabled(false));
  requestAllPermissions(grants, true);
  EXPECT_EQ(platform::atspi::accessibilityEnabled(), true);
  EXPECT_EQ(grants.status(Permission::accessibility), PermissionStatus::granted);
  ASSERT_EQ(log.size(), 1u) << "nothing missing after the request: no pane";
  EXPECT_EQ(log[0].rfind("[dorv] ", 0), 0u);

  for (Permission p : platform::kAllPermissions) {
    log.clear();
    EXPECT_FALSE(grants.openSettingsPane(p));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("[dorv] ", 0), 0u);
    EXPECT_NE(log[0].find(permissionDisplayName(p).toStdString()), std::string::npos) << log[0];
  }
  log.clear();
  EXPECT_FALSE(grants.resetGrants());
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace dorv
