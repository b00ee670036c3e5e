// The delegate's side of the status menu: the commands behind its items, the
// relaunch, and the profile hot keys that switch the active polish profile.
#include <QCoreApplication>
#include <QPointer>

#include "AppDelegate.h"
#include "Log.h"
#include "Permissions.h"

namespace dorv {
namespace {

// How long the old copy stays after starting the new one.
constexpr double kRelaunchExitSeconds = 0.4;

}  // namespace

StatusController::Commands AppDelegate::menuCommands() {
  const QPointer<AppDelegate> weak(this);
  const auto op = [weak](void (AppDelegate::*f)()) {
    return [weak, f] {
      if (weak) (weak.data()->*f)();
    };
  };
  // The status codes are not shown: the core reports through its events.
  const auto onCore = [weak](int32_t (Core::*call)()) {
    return [weak, call] {
      if (weak && weak->core) (weak->core.get()->*call)();
    };
  };
  StatusController::Commands c;
  c.onSelfTest = op(&AppDelegate::runMenuSelfTest);
  c.onCancel = onCore(&Core::cancel);
  c.onCopyLast = [weak] {
    if (weak && weak->dictation) weak->dictation->copyLastResult();
  };
  c.onMicTest = op(&AppDelegate::runMenuMicTest);
  c.onSettings = op(&AppDelegate::openSettings);
  c.onHistory = op(&AppDelegate::openSettings);
  c.onShowMain = op(&AppDelegate::showMainWindow);
  c.onRetryFailed = onCore(&Core::retryFailed);
  c.onSelectionCommand = op(&AppDelegate::runSelectionCommand);
  c.onRelaunch = op(&AppDelegate::relaunchApp);
  c.onPermReport = op(&AppDelegate::showPermissionReport);
  c.onResetPermissions = op(&AppDelegate::resetPermissions);
  return c;
}

void AppDelegate::runMenuSelfTest() {
  stderrLog("手动自测：走一遍 识别→上屏");
  if (core) core->debugSubmitText(QStringLiteral("这是一段 Dorv 自测文本：你好，世界。"));
}

void AppDelegate::runMenuMicTest() {
  stderrLog("麦克风自测：录 3 秒");
  if (core) core->debugRecord(3);
}

void AppDelegate::openSettings() {
  if (settings) settings->open();
}

void AppDelegate::showMainWindow() {
  if (model) model->setMiniWindow(true);
  if (mini) mini->show();
}

void AppDelegate::showPermissionReport() {
  if (permissionWatch) permissionWatch->showReport();
}

void AppDelegate::runSelectionCommand() {
  if (selectionLane) selectionLane->start();
}

void AppDelegate::relaunchApp() {
  // The new copy takes the lock and grabs its keys some 25 ms after it
  // starts, and its core takes the configuration directory: held here for
  // the next 0.4 s, they would make it give up ("已有 Dorv 实例在运行"),
  // report its keys as taken, or run without history and statistics.
  lock.release();
  if (dictation) dictation->releaseKey();
  if (profileHotkeys) profileHotkeys->unregisterAll();
  // The bridge stays for the windows that hold it; the core behind it goes.
  if (core) core->freeCore();
  if (std::optional<QString> error =
          setup_.desktop->workspace->launchDetached(QCoreApplication::applicationFilePath(), {})) {
    systemLog(QStringLiteral("[dorv] 重启失败：") + *error);
  }
  // The normal end, not an exit on the spot: the clipboard Dorv holds after
  // a paste is the user's, and only the application object's end hands it
  // to a clipboard manager.
  setup_.desktop->scheduler->after(kRelaunchExitSeconds, nullptr, [this] { setup_.terminate(); });
}

void AppDelegate::resetPermissions() {
  platform::Alerts* alerts = setup_.desktop->alerts.get();
  if (!alerts) return;
  const int answer = alerts->run({
      QStringLiteral("重新授权辅助功能 / 输入监控？"),
      QStringLiteral("会清掉系统里记着的旧 Dorv 授权（X11 下没有这类记录），然后重新请求授权。\n"
                     "点「重新授权」后：① 打开桌面的辅助功能开关（AT-SPI）② 输入监控在 X11 下不需要授权。\n"
                     "麦克风不受影响。"),
      {QStringLiteral("重新授权"), QStringLiteral("取消")},
  });
  if (answer != 0) return;
  platform::AccessChecks& grants = *setup_.desktop->accessChecks;
  grants.resetGrants();
  requestAllPermissions(grants, true);
  setDetail(QStringLiteral("已清掉旧授权，请确认桌面的辅助功能开关（AT-SPI）已打开，然后重启 Dorv"));
}

void AppDelegate::makeProfileHotkeys() {
  const QPointer<AppDelegate> weak(this);
  profileHotkeys = std::make_unique<ProfileHotkeys>(*setup_.desktop->hotkeys);
  profileHotkeys->onTrigger = [weak](const QString& name) {
    if (weak) weak->profileSlotTriggered(name);
  };
  if (!model) return;
  model->onProfileSlots = [weak](const std::vector<PolishProfile>& profiles) {
    if (weak && weak->profileHotkeys) weak->registerProfileSlots(profiles);
  };
  // The model makes no core call when created and its first full refresh
  // comes later: without this the launch would register no slot at all.
  model->refreshProfiles();
  model->onProfileSlots(model->profiles());
}

void AppDelegate::profileSlotTriggered(const QString& name) {
  if (model) model->setActiveProfile(name);
  setDetail(QStringLiteral("润色档已切到「") + name + QStringLiteral("」"));
}

void AppDelegate::registerProfileSlots(const std::vector<PolishProfile>& profiles) {
  if (!profileHotkeys) return;
  for (const QString& line : profileHotkeys->registerProfiles(profiles)) {
    systemLog(QStringLiteral("[dorv] ") + line);
    setDetail(line);
  }
}

}  // namespace dorv
