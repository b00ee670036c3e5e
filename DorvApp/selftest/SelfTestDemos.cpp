// The modes that show a piece of the interface without a real dictation (the
// capsule's scripted dictation, the command palette over a sample text),
// the live part of the wizard probe's self-test, and typing's round trip
// through the keymap.
#include "selftest/SelfTestDemos.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "AppDelegate.h"
#include "Log.h"
#include "selftest/SelfTestHarness.h"

namespace dorv {

namespace selftest {

double onboardingHold(const std::optional<QByteArray>& value) {
  if (!value) return 0;
  std::string_view text(value->constData(), static_cast<size_t>(value->size()));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLongestDelay) return 0;
  return seconds;
}

}  // namespace selftest

bool AppDelegate::runDemoMode(const cli::PlannedMode& planned) {
  switch (planned.mode()) {
    case cli::Mode::demoOverlay:
      runOverlayDemo();
      return true;
    case cli::Mode::demoPalette:
      runPaletteDemo();
      return true;
    case cli::Mode::typeEventTest:
      runTypeEventTest();
      return true;
    default:
      return false;
  }
}

void AppDelegate::runOverlayDemo() {
  using Step = std::function<void(CapsuleController&)>;
  const auto phase = [](Phase p) -> Step { return [p](CapsuleController& c) { c.setPhase(p); }; };
  // As a meter event sets it: the bars show it at their next step.
  const auto level = [](float l) -> Step {
    return [l](CapsuleController& c) {
      if (CapsuleView* v = c.view()) v->level = l;
    };
  };
  const auto partial = [](const char* text) -> Step {
    return [text](CapsuleController& c) { c.showPartial(QString::fromUtf8(text)); };
  };
  const std::pair<double, Step> steps[] = {
      {0.3, phase(Phase::Starting)},
      {0.9, phase(Phase::Listening)},
      {1.2, level(0.06f)},
      {3.0, partial(selftest::kDemoShortPartial)},
      {3.4, level(0.11f)},
      // Wider than the capsule starts: it grows.
      {5.0, partial(selftest::kDemoLongPartial)},
      {7.0, [](CapsuleController& c) { c.showResult(QString::fromUtf8(selftest::kDemoResult)); }},
      {7.4, phase(Phase::Inserting)},
      {8.4, phase(Phase::Idle)},
  };
  // Each step's timer goes with the delegate.
  platform::Scheduler& scheduler = *setup_.desktop->scheduler;
  for (const auto& [at, step] : steps) {
    scheduler.after(at, this, [this, step] {
      if (overlay) step(*overlay);
    });
  }
  scheduler.after(10.0, this, [this] { exitZero(); });
  stderrLog("浮层演示：1.3s 起显示流式文本，3.5s 上屏中，5s 收起");
}

void AppDelegate::runPaletteDemo() {
  // The palette goes with the delegate: its pick never outlives `this`.
  paletteDemo =
      std::make_unique<CommandPalette>(builtinSelectionCommands(), QString::fromUtf8(selftest::kDemoPaletteText),
                                       *setup_.desktop, [this](const SelectionCommand& command) {
                                         printLine(QStringLiteral("PALETTE OK 选中：") + command.title);
                                         exitZero();
                                       });
  // Closed without a pick, the application stays in the tray until quit.
  paletteDemo->show();
}

void AppDelegate::runTypeEventTest() {
  const QString text = QString::fromUtf8(selftest::kTypeEventText);
  const std::optional<QString> back = setup_.desktop->keySynth->keymapRoundTrip(text);
  if (!back) {
    printLine(QStringLiteral("TYPETEST FAIL 无法创建事件"));
    testModes->exitProcess(1);
    return;
  }
  const bool ok = back->size() == text.size() && *back == text;
  printLine(ok ? QStringLiteral("TYPETEST OK 写入 %1 单元 回读=").arg(text.size()) + *back
               : QStringLiteral("TYPETEST FAIL 回读=") + *back + QStringLiteral(" 期望=") + text);
  testModes->exitProcess(ok ? 0 : 1);
}

void AppDelegate::runOnboardingSelfTest(OnboardingController& controller) {
  if (!testModes->onboardingJudgePassed()) {
    printLine(QStringLiteral("ONBOARDING SELFTEST FAIL 判定函数"));
    testModes->exitProcess(1);
    return;
  }
  if (qEnvironmentVariableIsEmpty("DORV_MIC_WAV")) {
    printLine(QStringLiteral("ONBOARDING SELFTEST 没有 DORV_MIC_WAV，跳过真实录音（判定函数已通过）"));
    testModes->exitProcess(0);
    return;
  }
  if (!requireRealEngine(QStringLiteral("ONBOARDING"))) return;
  const double hold = selftest::onboardingHold(qEnvironmentVariableIsSet("DORV_ONBOARDING_HOLD")
                                                   ? std::optional(qgetenv("DORV_ONBOARDING_HOLD"))
                                                   : std::nullopt);

  // The first verdict ends the run and disarms the time-out; a later one
  // (the user tries again while the window is held) changes nothing. The
  // wizard and every timer here go with the delegate, so `this` outlives
  // them.
  const auto decided = std::make_shared<bool>(false);
  controller.onProbeVerdict = [this, decided, hold](bool passed, const QString& text) {
    if (*decided) return;
    *decided = true;
    printLine(QStringLiteral("ONBOARDING SELFTEST ") + (passed ? QStringLiteral("OK") : QStringLiteral("FAIL")) +
              QStringLiteral(" 第 3 步出字：") + text);
    if (hold <= 0) {
      exitDroppingCore(passed);
      return;
    }
    printLine(QStringLiteral("ONBOARDING SELFTEST 保持窗口 %1s 供截图").arg(static_cast<int64_t>(hold)));
    afterModeDelay(hold, [this, passed] { exitDroppingCore(passed); });
  };

  // The key's press and release straight to the core: no key events, no
  // quick-tap logic between.
  platform::Scheduler& scheduler = *setup_.desktop->scheduler;
  scheduler.after(0.8, this, [this] {
    if (core) core->hotkeyDown();
  });
  scheduler.after(4.0, this, [this] {
    if (core) core->hotkeyUp();
  });
  afterModeDelay(30.0, [this, decided] {
    if (*decided) return;
    printLine(QStringLiteral("ONBOARDING SELFTEST FAIL 超时（30s 内没出字）"));
    testModes->exitProcess(2);
  });
}

}  // namespace dorv
