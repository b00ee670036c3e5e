// test-labels: desktop
// The modes around the push-to-talk key, run as the executable on the test
// desktop (scripts/with-desktop): real key events through XTest and the
// XInput2 watch, real grabs, the real core on a scratch configuration.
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

// Xlib last: its macros (Bool, Status) break Qt's and GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace dorv {
namespace {

using namespace std::chrono_literals;
using testing::Child;

using Outcome = testing::ModeOutcome;

class HotkeyModesOnTheDesktop : public testing::ModeRunTest {
 protected:
  void writeConfig(const QString& more = {}) { writeFile(QStringLiteral("config.toml"), more + testing::kSetUpDone); }
};

// Holds Ctrl+Alt+Space on the root window from its own connection, as
// another application would.
class ForeignGrab {
 public:
  ForeignGrab() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    keycode_ = XKeysymToKeycode(d_, XK_space);
    for (unsigned int lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
      XGrabKey(d_, keycode_, ControlMask | Mod1Mask | lock, DefaultRootWindow(d_), True, GrabModeAsync, GrabModeAsync);
    }
    XSync(d_, False);
  }
  ~ForeignGrab() {
    if (d_) XCloseDisplay(d_);
  }
  bool held() const { return d_ != nullptr; }

 private:
  Display* d_;
  int keycode_ = 0;
};

TEST_F(HotkeyModesOnTheDesktop, TheSelfTestCountsThePostedRightAlt) {
  writeConfig();
  Outcome r = run({"--hotkey-selftest"});
  EXPECT_EQ(r.out, "HOTKEYTEST OK 按下=1 松开=1 提交=0\n") << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[dorv] 热键自测：注册 ALT_R（右 Alt），keyCode=61，0.8s 后合成按下，1.7s 后合成松开\n"),
            std::string::npos)
      << r.err;

  // Without the listener nothing is counted.
  r = run({"--hotkey-selftest"}, {{"DORV_FORCE_TAP_FAIL", "1"}});
  EXPECT_EQ(r.out, "HOTKEYTEST FAIL 按下=0 松开=0 提交=0\n") << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(HotkeyModesOnTheDesktop, ADoubleTapAndASingleTap) {
  writeConfig();
  Outcome r = run({"--double-tap-test"});
  EXPECT_EQ(r.out, "DOUBLETAP OK 识别双击=true 剪贴板=双击取回测试文本-DT1\n") << r.err;
  EXPECT_EQ(r.status, 0);

  // The microphone is not fed.
  r = run({"--single-tap-test"});
  EXPECT_EQ(r.out, "SINGLETAP OK 收到太短提示=true 双击标记=false\n") << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST_F(HotkeyModesOnTheDesktop, TheDegradedRegistration) {
  writeConfig();
  Outcome r = run({"--degrade-test"});
  EXPECT_EQ(r.out,
            "DEGRADETEST OK 单键原因=单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足） 组合键=可用 "
            "权限提示=（三项齐全） 问题=无\n")
      << r.err;
  EXPECT_EQ(r.status, 0);

  ForeignGrab grab;
  ASSERT_TRUE(grab.held());
  r = run({"--degrade-test"});
  EXPECT_EQ(
      r.out.rfind("DEGRADETEST FAIL 单键原因=单键热键需要「辅助功能」或「输入监控」权限（模拟权限不足） 组合键=可用 "
                  "权限提示=（三项齐全） 问题=组合键也被拒：",
                  0),
      0u)
      << r.out << r.err;
  EXPECT_EQ(r.status, 1);
}

// Without any Qwen3 model the engine half fails; the key half passes, and
// the engine stored before is the one stored after.
TEST_F(HotkeyModesOnTheDesktop, TheLiveSwitchWithoutQwen3LeavesTheStoredEngine) {
  const QString models = testing::generatedModelsConfig(config.path());
  ASSERT_TRUE(
      QDir(config.path() + QStringLiteral("/models/sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25")).removeRecursively());
  writeConfig(QString(models).replace(QStringLiteral("active = \"sense\""), QStringLiteral("active = \"stub\"")));
  ASSERT_TRUE(readFile(QStringLiteral("config.toml")).contains(QStringLiteral("active = \"stub\"")));
  const Outcome r = run({"--settings-live-test"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("SETLIVE FAIL 热键切换=通过 引擎=(引擎：stub（[^\n]*）) 问题="
                                          "切 qwen3 被拒：返回 -4；切了引擎但诊断仍是：(引擎：stub（[^\n]*）)；"
                                          "没收到 engine_ready（可能模型没装）\n")))
      << r.out << r.err;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(readFile(QStringLiteral("config.toml")).contains(QStringLiteral("active = \"stub\"")))
      << readFile(QStringLiteral("config.toml")).toStdString();
  EXPECT_EQ(QDir(tmp.path()).entryList({QStringLiteral("dorv-setlive-*")}, QDir::Dirs).size(), 1);
}

TEST_F(HotkeyModesOnTheDesktop, TheSlotsOfTheProfiles) {
  writeConfig();
  Outcome r = run({"--slot-test"});
  EXPECT_EQ(r.out, "SLOTTEST OK 槽位=[\"日常\", \"邮件\", \"笔记\"] 触发=邮件 切换前=日常\n") << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[dorv] 槽位注册：日常,邮件,笔记 问题：\n"), std::string::npos) << r.err;

  writeFile(QStringLiteral("profiles.toml"),
            QStringLiteral("active = \"日常\"\n[[profile]]\nname = \"日常\"\nslot = \"CTRL+ALT+1\"\n"
                           "[[profile]]\nname = \"邮件\"\nslot = \"\"\n"));
  r = run({"--slot-test"});
  EXPECT_EQ(r.out, "SLOTTEST FAIL 注册到的槽位不足：[\"日常\"]\n") << r.err;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace dorv
