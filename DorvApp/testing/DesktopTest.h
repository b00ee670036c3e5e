// The frame of the tests that need the test desktop (scripts/with-desktop):
// outside it they are skipped, inside it they get a Qt application made for
// the display. Also the line the dorv executable logs once its launch is
// through, for the tests that start it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dorv.h"
#include "testing/QtTestSupport.h"

namespace dorv::testing {

// "[dorv] Dorv 启动，core ABI v<major>.<minor>\n" for the core this build
// carries.
inline std::string startedLine() {
  return "[dorv] Dorv 启动，core ABI v" + std::to_string(DORV_ABI_MAJOR) + "." + std::to_string(DORV_ABI_MINOR) + "\n";
}

// True on the test desktop (a display, and the pipe microphone when the
// test speaks into it), with the Qt application made; otherwise the running
// test is marked skipped and the caller returns.
inline bool onTestDesktop(bool needsMicrophone = false) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") ||
      (needsMicrophone && qEnvironmentVariableIsEmpty("DORV_TEST_MIC_FIFO"))) {
    [] { GTEST_SKIP() << "needs the test desktop: run inside scripts/with-desktop"; }();
    return false;
  }
  ensureApp(true);
  return true;
}

// A fixture for tests on the test desktop. A fixture of its own calls
// DesktopTest::SetUp() first and returns when IsSkipped().
class DesktopTest : public ::testing::Test {
 protected:
  explicit DesktopTest(bool needsMicrophone = false) : needsMicrophone_(needsMicrophone) {}
  void SetUp() override { onTestDesktop(needsMicrophone_); }

 private:
  bool needsMicrophone_;
};

}  // namespace dorv::testing
