// The modes that print one report or do one maintenance step and end: the
// grants (checked and asked for), the core's reports (diagnosis, the
// configuration file, the last result, the voice print), enrolling and
// deleting the voice print, the start-up baseline, one pass through sleep
// and wake, and the local-network service's log and addresses.
#include <unistd.h>

#include <QPointer>
#include <climits>

#include "AppDelegate.h"
#include "CoreEvent.h"
#include "Log.h"
#include "Permissions.h"
#include "selftest/SelfTestHarness.h"

namespace dorv {

namespace {

using selftest::boolText;

// An empty result means the name could not be read, and runLanInfo then leaves out its host-name
// line.
QString hostName() {
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
  // byte stays zero and fromLocal8Bit finds an end whatever the call writes.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return QString::fromLocal8Bit(name);
}

}  // namespace

// True means the mode was taken up here, not that it has finished: askPermissions and printLast
// only schedule their report and return before anything is printed. False leaves the mode to the
// caller.
bool AppDelegate::runMaintenanceMode(const cli::PlannedMode& planned) {
  const QPointer<AppDelegate> weak(this);
  switch (planned.mode()) {
    case cli::Mode::askPermissions:
      runAskPermissions();
      return true;
    case cli::Mode::sleepTest:
      runSleepTest();
      return true;
    case cli::Mode::permCheck:
      runPermCheck();
      return true;
    case cli::Mode::voiceState:
      // With no state from the core the line is an empty JSON object, so a reader of stdout can
      // parse it either way.
      printLine(core->voiceState().value_or(QStringLiteral("{}")));
      exitDroppingCore(true);
      return true;
    case cli::Mode::voiceEnrollWav: {
      // front() needs a value in the plan. A launch without the path never gets here, because the
      // mode is passed over before it runs. The outcome's message is printed on success as well as
      // on failure, for example "VOICEENROLL FAIL -3 " followed by the core's text.
      const Core::Outcome r = core->voiceEnrollWav(planned.values.front());
      printLine(r.status == DORV_OK
                    ? QStringLiteral("VOICEENROLL OK ") + r.error.value_or(QString())
                    : QStringLiteral("VOICEENROLL FAIL %1 ").arg(r.status) + r.error.value_or(QString()));
      exitDroppingCore(r.status == DORV_OK);
      return true;
    }
    case cli::Mode::voiceClear: {
      const Core::Outcome r = core->voiceClear();
      printLine(r.status == DORV_OK
                    ? QStringLiteral("VOICECLEAR OK")
                    : QStringLiteral("VOICECLEAR FAIL %1 ").arg(r.status) + r.error.value_or(QString()));
      exitDroppingCore(r.status == DORV_OK);
      return true;
    }
    case cli::Mode::baseline:
      runBaseline();
      return true;
    case cli::Mode::diagnose: {
      const QString report = core->diagnose().value_or(QString());
      // A missing report and an empty one end the same way, since value_or has already turned the
      // first into the second.
      printLine(report.isEmpty() ? QStringLiteral("（诊断不可用）") : report);
      exitDroppingCore(true);
      return true;
    }
    case cli::Mode::printLast:
      // The core may still be reading back a result an earlier run kept.
      setup_.desktop->scheduler->after(0.3, this, [weak] {
        if (!weak) return;
        const QString last = weak->core ? weak->core->lastResult().value_or(QString()) : QString();
        printLine(last.isEmpty() ? QStringLiteral("（没有可取回的结果）") : last);
        weak->exitDroppingCore(true);
      });
      return true;
    case cli::Mode::dumpConfig:
      // printLine adds its own newline, so a configuration that ends in one is followed by a blank
      // line, and a missing one prints as a single empty line.
      printLine(core->configToml().value_or(QString()));
      exitDroppingCore(true);
      return true;
    case cli::Mode::lanLog:
      printLine(QStringLiteral("LANLOG ") + core->lanLog().value_or(QStringLiteral("[]")));
      // Ends through exitProcess, so the core is kept, unlike the reports above that let it go
      // first.
      testModes->exitProcess(0);
      return true;
    case cli::Mode::lanInfo:
      runLanInfo();
      return true;
    default:
      return false;
  }
}

void AppDelegate::runAskPermissions() {
  platform::AccessChecks& grants = *setup_.desktop->accessChecks;
  requestAllPermissions(grants, true);
  // The switches the request turned need the event loop to settle.
  const QPointer<AppDelegate> weak(this);
  setup_.desktop->scheduler->after(1.0, this, [weak] {
    if (!weak) return;
    // The states are read here, after the pause, and not when the request was made. The lambda
    // outlives the calling frame, so it reaches the checks through the weak pointer instead of the
    // local reference.
    const QString line = QStringLiteral("PERMCHECK ") +
                         selftest::permissionStatusWords(*weak->setup_.desktop->accessChecks, platform::kAllPermissions)
                             .join(QLatin1Char(' '));
    printLine(line);
    selftest::appendTestLog(line);
    weak->exitDroppingCore(true);
  });
}

// The hint is printed whether or not the grant is there; only the mark and the state word depend
// on `granted`. The same text goes to stdout and to the test log.
void AppDelegate::printPermissionCheck(const QString& name, bool granted, const QString& hint) {
  const QString line = (granted ? QStringLiteral("✅ ") : QStringLiteral("❌ ")) + name + QStringLiteral("：") +
                       (granted ? QStringLiteral("已授权") : QStringLiteral("未授权")) + QStringLiteral("（") + hint +
                       QStringLiteral("）");
  printLine(line);
  selftest::appendTestLog(line);
}

void AppDelegate::runPermCheck() {
  platform::AccessChecks& grants = *setup_.desktop->accessChecks;
  // Only the exact status `granted` counts; any other status is shown as not granted.
  const auto granted = [&grants](platform::Permission p) { return grants.status(p) == PermissionStatus::granted; };
  // Where a user of this desktop fixes each one: on X11 pasting needs XTEST
  // and the single key XInput2, not the accessibility bus.
  printPermissionCheck(QStringLiteral("麦克风"), granted(platform::Permission::microphone),
                       QStringLiteral("桌面的声音设置 → 输入设备"));
  printPermissionCheck(QStringLiteral("辅助功能"), granted(platform::Permission::accessibility),
                       QStringLiteral("桌面的辅助功能开关（AT-SPI）：核对上屏和选区改写要用"));
  printPermissionCheck(QStringLiteral("输入监控"), granted(platform::Permission::inputMonitoring),
                       QStringLiteral("单键热键（监听键盘）"));
  printLine(QStringLiteral("  （辅助功能/输入监控改动后需要重启 Dorv 才生效）"));
  // This closing mark goes to the log alone and must be the last thing appended, since the desktop
  // test reads the log's last line to see that the check ran through.
  selftest::appendTestLog(QStringLiteral("PERMCHECK 完"));
  // The exit status reports that the check ran, so it is a success even when a grant is missing.
  exitDroppingCore(true);
}

void AppDelegate::runSleepTest() {
  // The dictation's own handlers, on a road made for the test: its model
  // reads the configured key, which the wake then finds registered.
  if (!model) {
    model = std::make_unique<AppModel>(*core, *setup_.desktop->scheduler);
    // The configuration has to be loaded before registerHotkey below reads the key from it.
    model->refreshConfig();
  }
  // Dictation is built on *model, so the model must exist first. A dictation that is already there
  // is reused.
  if (!dictation) dictation = std::make_unique<Dictation>(core, *model, *setup_.desktop);
  if (!dictation->hotkey()) dictation->startKey();
  // A filled optional holds the reason for a refusal; an empty one means the key was registered. A
  // refusal does not stop the run: it is logged and shows up in the printed line.
  const std::optional<QString> refused = dictation->registerHotkey(model->config().hotkey, false);
  if (refused) stderrLog(QStringLiteral("自测重挂未成功：") + *refused);
  // Phases go in as the JSON a core event would have, so they pass through the same parser and
  // handler. The word is pasted in unescaped and must be a plain phase name: phase("idle") gives
  // {"type":"state","payload":{"phase":"idle"}}.
  const auto phase = [this](const char* word) {
    const QByteArray json = QByteArray(R"({"type":"state","payload":{"phase":")") + word + R"("}})";
    if (std::optional<CoreEvent> e = CoreEvent::fromJson(json)) dictation->handleEvent(*e);
  };
  // The order matters: sleep has to arrive while the dictation is listening, and wake once it is
  // idle again.
  phase("listening");
  dictation->systemWillSleep();
  phase("idle");
  dictation->systemDidWake();
  const QString line = QStringLiteral("SLEEPTEST OK 睡眠收尾=已取消 唤醒重挂=") + boolText(!refused) +
                       QStringLiteral(" 原因=") + (refused ? *refused : QString());
  printLine(line);
  selftest::appendTestLog(line);
  testModes->exitProcess(0);
}

void AppDelegate::runBaseline() {
  // Measured on the steady clock from the start time handed in with the set-up, so a change of the
  // wall clock cannot distort it.
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setup_.started).count();
  const std::vector<platform::ScreenInfo> screens = setup_.desktop->workspace->screens();
  // Only the first screen is reported. Without screens the null rectangle has width and height 0,
  // which prints as 0x0.
  const QRect frame = screens.empty() ? QRect() : screens.front().frame;
  const QString engine =
      qEnvironmentVariableIsSet("DORV_ENGINE") ? qEnvironmentVariable("DORV_ENGINE") : QStringLiteral("sense");
  printLine(QStringLiteral("BASELINE 冷启动=%1ms RSS=%2MB 模型=%3 屏幕=%4x%5")
                .arg(QString::number(ms, 'f', 0), QString::number(selftest::residentMegabytes(), 'f', 0), engine)
                .arg(frame.width())
                .arg(frame.height()));
  exitDroppingCore(true);
}

void AppDelegate::runLanInfo() {
  const DorvConfig& config = model->config();
  const QString port = QString::number(config.lan_port);
  // The token itself is never printed, only whether one is set.
  printLine(QStringLiteral("LANINFO 开关=") + boolText(config.lan_enabled) + QStringLiteral(" 端口=") + port +
            QStringLiteral(" token=") + (config.lan_has_token ? QStringLiteral("已设") : QStringLiteral("没设")));
  // The closing slash is part of each address; the last line printed tells the reader to drop it
  // before adding the path.
  const auto address = [&port](const QString& host) {
    return QStringLiteral("http://") + host + QLatin1Char(':') + port + QLatin1Char('/');
  };
  printLine(QStringLiteral("  本机：") + address(QStringLiteral("127.0.0.1")));
  if (const QString host = hostName(); !host.isEmpty()) {
    printLine(QStringLiteral("  同一 Wi-Fi（推荐）：") + address(host));
  }
  for (const QString& ip : selftest::lanIPv4Addresses()) printLine(QStringLiteral("  按 IP：") + address(ip));
  printLine(QStringLiteral("  转写：POST http://<上面任一地址去掉结尾斜杠>/transcribe，body 放 16k 单声道 WAV"));
  testModes->exitProcess(0);
}

}  // namespace dorv
