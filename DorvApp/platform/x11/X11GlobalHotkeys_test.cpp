// The X11 hot keys where there is no X display (a session without one, or a
// test run outside the test desktop): registration says so and logs it once.
#include "platform/x11/X11GlobalHotkeys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "Log.h"
#include "dictation/Hotkey.h"
#include "platform/fake/Fakes.h"

namespace dorv::platform {
namespace {

TEST(X11GlobalHotkeys, WithoutADisplayRegistrationSaysSoAndLogsOneLine) {
  const QByteArray saved = qgetenv("DISPLAY");
  const bool had = qEnvironmentVariableIsSet("DISPLAY");
  qunsetenv("DISPLAY");
  std::mutex m;
  std::string log;
  setLogSinkForTests([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    log += line;
  });

  X11GlobalHotkeys hotkeys;
  FakeKeyboard keyboard;
  Hotkey hotkey{hotkeys, [&] { return keyboard.newTap(); }};
  const Hotkey::Outcome first = hotkey.registerSpec(QStringLiteral("CTRL+ALT+SPACE"));
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.message,
            QStringLiteral("热键没有注册：连不上 X 显示服务器（DISPLAY 未设置或不可用），全局热键用不了。"));
  EXPECT_EQ(hotkey.mode(), Hotkey::Mode::none);
  EXPECT_EQ(hotkeys.registerHotkey({HotkeyOwner::profileSlots, 1}, 0, Modifier::Control), HotkeyStatus::NoDisplay);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(log, "[dorv] 连不上 X 显示服务器（DISPLAY 未设置），全局热键注册不了\n");
  }

  setLogSinkForTests(nullptr);
  if (had) qputenv("DISPLAY", saved);
}

}  // namespace
}  // namespace dorv::platform
