#include "AppDelegate.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <cstdio>

#include "CommandLine.h"
#include "Log.h"
#include "Permissions.h"
#include "platform/qt/TrayIcons.h"
#include "tray/StatusController.h"

namespace dorv {
namespace {

void printLine(const QString& text) {
  std::fputs(text.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString executablePath() { return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")); }

}  // namespace

AppDelegate::AppDelegate(Setup setup)
    : editObserver(*setup.desktop->scheduler, 15.0, 1.0),
      mediaPause(*setup.desktop->mediaPlayers),
      injector(*setup.desktop),
      selfTest(setup.arguments.contains(QStringLiteral("--self-test"))),
      setup_(std::move(setup)) {}

AppDelegate::~AppDelegate() = default;

std::optional<int> AppDelegate::answerCommandLine(const QStringList& args, platform::Desktop& desktop,
                                                  const QString& version) {
  if (std::optional<QString> unknown = cli::firstUnknownOption(args)) {
    printLine(QStringLiteral("不认识的参数：") + *unknown);
    printLine(QString::fromUtf8(cli::kUnknownOptionHint));
    return 2;
  }
  if (cli::has(args, "--perm-report")) {
    printLine(writePermissionReport(desktop, {version, executablePath()}, QString::fromUtf8(kPermissionReportPath)));
    return 0;
  }
  if (cli::has(args, "--version") || cli::has(args, "--help")) {
    printLine(cli::versionText(version));
    return 0;
  }
  return std::nullopt;
}

void AppDelegate::applicationDidFinishLaunching() {
  const QStringList& args = setup_.arguments;
  const auto abi = static_cast<uint32_t>(setup_.coreApi->abi_version());
  stderrLog(QStringLiteral("Dorv 启动，core ABI v%1.%2").arg(abi >> 16).arg(abi & 0xFFFFu));

  if (!selfTest && !cli::containsAnyOption(args, cli::lockFreeOptions)) {
    switch (lock.acquire(setup_.lockPath)) {
      case InstanceLock::Outcome::refused:
        stderrLog("已有 Dorv 实例在运行，退出");
        setup_.terminate();
        return;
      case InstanceLock::Outcome::unlocked:
        // Not a sign that no other copy runs: the user is told, and this
        // copy starts without the guarantee.
        lockProblem = QStringLiteral("单实例锁 %1 打不开（%2），无法确认是否已有 Dorv 在运行")
                          .arg(QDir::toNativeSeparators(setup_.lockPath), lock.problem);
        stderrLog(*lockProblem + QStringLiteral("；照常启动"));
        break;
      case InstanceLock::Outcome::held:
        break;
    }
  }

  std::unique_ptr<Core> created = Core::create(*setup_.coreApi);
  if (!created) {
    stderrLog("核心初始化失败（ABI 不兼容或创建失败）");
    setup_.terminate();
    return;
  }
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    gui->setWindowIcon(platform::applicationIcon());
  }
  core = std::move(created);
  if (cli::argumentsContainAny(args, cli::testModeOptions)) core->api().set_test_mode(core->handle(), 1);

  overlay = std::make_unique<CapsuleController>(*setup_.desktop);
  overlay->profileProvider = [self = QPointer<AppDelegate>(this)] {
    return self ? self->activeProfileBadge() : Badge{QStringLiteral("sparkles"), QStringLiteral("日常")};
  };

  showSettings = cli::has(args, "--show-settings") || cli::hasShowSettingsTab(args);
  if (runFirstGroupSelfTest()) return;
  launchInteractive();
}

// The self-test modes come with their own work; until then their options
// start the plain application. One place per stage hands them over.
bool AppDelegate::runFirstGroupSelfTest() { return false; }
bool AppDelegate::runSecondGroupSelfTest() { return false; }

bool AppDelegate::micTestRunning() const { return cli::micTestSeconds(setup_.arguments).has_value(); }

void AppDelegate::exitProcess(int code) {
  std::fflush(stdout);
  if (setup_.exit) {
    setup_.exit(code);
  } else {
    std::exit(code);
  }
}

CoreHandle AppDelegate::handle() const { return core ? core->handle() : nullptr; }

void AppDelegate::setDetail(const QString& text) {
  if (status) status->setDetail(text);
}

Badge AppDelegate::activeProfileBadge() const {
  if (model) {
    for (const PolishProfile& p : model->profiles()) {
      if (p.active) return {p.icon, p.name};
    }
  }
  return {QStringLiteral("sparkles"), QStringLiteral("日常")};
}

void AppDelegate::launchInteractive() {
  platform::Desktop& desktop = *setup_.desktop;
  const QPointer<AppDelegate> weak(this);

  model = std::make_unique<AppModel>(*core, *desktop.scheduler);
  // The model makes no core call when created: without this the privacy
  // switch and the hot key below would be the record's defaults, not the
  // configured values.
  model->refreshConfig();
  privacyOn = model->config().privacy_mode;
  model->onHotkeyChanged = [weak](const QString& spec) -> std::optional<QString> {
    if (!weak) return std::nullopt;
    return weak->registerHotkey(spec, false);
  };

  buildStatusMenu();

  editObserver.onSuggestion = [weak](const Suggestion& s) {
    if (weak) weak->suggestionLearned(s);
  };
  makeMiniWindow();
  if (cli::has(setup_.arguments, "--onboarding-selftest")) {
    onboardingSelftest = true;
    onboardingSelftestOK = OnboardingProbe::runSelfTest(printLine);
    printLine(onboardingSelftestOK ? QStringLiteral("ONBOARDING SELFTEST 判定函数 OK")
                                   : QStringLiteral("ONBOARDING SELFTEST 判定函数 FAIL"));
  }
  selectionLane =
      std::make_unique<SelectionLane>([weak]() -> Core* { return weak ? weak->core.get() : nullptr; }, desktop);
  selectionLane->onStatus = [weak](const QString& t) {
    if (weak) weak->selectionStatus(t);
  };
  selectionLane->onError = [weak](const QString& t) {
    if (weak) weak->selectionError(t);
  };
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->handleEvent(e);
  };
  firstRunModels = std::make_unique<FirstRunModels>(FirstRunModels::Setup{
      .model = model.get(),
      .scheduler = desktop.scheduler.get(),
      .alerts = desktop.alerts.get(),
      .setDetail =
          [weak](const QString& t) {
            if (weak) weak->setDetail(t);
          },
      .printLine = printLine,
  });
  firstRunModels->schedule(setup_.arguments);

  if (runSecondGroupSelfTest()) return;

  hotkey = std::make_unique<Hotkey>(*desktop.hotkeys, desktop.newKeyWatch);
  hotkey->onDown = [weak] {
    if (weak) weak->hotkeyDown();
  };
  hotkey->onUp = [weak] {
    if (weak) weak->hotkeyUp();
  };
  registerHotkey(model->config().hotkey, true);
  finishLaunchSetup();
  subscribeSessionEvents();
}

void AppDelegate::buildStatusMenu() {
  status = std::make_unique<StatusController>(setup_.desktop->newTrayIcon(), *setup_.desktop->scheduler, core.get(),
                                              model->config().hotkey, menuCommands(), setup_.terminate);
  status->buildMenu();
}

void AppDelegate::finishLaunchSetup() {
  makeProfileHotkeys();
  startPermissionWatch();
  model->refreshAll();
  if (std::optional<QString> missing = missingSummary(*setup_.desktop->accessChecks)) {
    setDetail(*missing);
    stderrLog(*missing);
  }
  // Weighs more than a missing permission: two copies would fight over the
  // keys and the configuration directory.
  if (lockProblem) setDetail(*lockProblem);
  // The first-run wizard, when it comes, opens instead of the mini window.
  if (scheduleOnboarding()) return;
  if (model->config().mini_window) mini->show();
}

bool AppDelegate::scheduleOnboarding() {
  const QStringList& args = setup_.arguments;
  const DorvConfig& config = model->config();
  const std::optional<int> stepArgument = cli::onboardingStepArgument(args);
  const bool due = cli::has(args, "--onboarding") || !(config.onboarding_done && config.onboarding_probe_done) ||
                   stepArgument || onboardingSelftest;
  if (showSettings || !due) return false;

  onboarding = std::make_unique<OnboardingController>(*model, *setup_.desktop);
  if (onboardingSelftest) {
    onboarding->startStep = 2;
  } else if (stepArgument) {
    onboarding->startStep = *stepArgument;
  } else {
    onboarding->startStep = config.onboarding_done && !config.onboarding_probe_done ? 2 : 0;
  }
  const QPointer<AppDelegate> weak(this);
  onboarding->onFinish = [weak] {
    if (weak) weak->showMainWindow();
  };
  onboarding->onTalkDown = [weak] {
    if (weak) weak->onboardingTalkDown();
  };
  onboarding->onTalkUp = [weak] {
    if (weak) weak->onboardingTalkUp();
  };
  OnboardingController* controller = onboarding.get();
  setup_.desktop->scheduler->after(0.6, controller, [controller] { controller->show(); });
  return true;
}

bool AppDelegate::probeActive() const { return onboarding && onboarding->probe().active(); }

void AppDelegate::makeMiniWindow() {
  const QPointer<AppDelegate> weak(this);
  mini = std::make_unique<MiniWindowController>(*model, *setup_.desktop);
  mini->onSettings = [weak] {
    if (weak) weak->openSettings();
  };
  mini->onToggleTalk = [weak] {
    if (weak) weak->toggleTalk();
  };
  mini->onClose = [weak] {
    if (weak) weak->closeMiniWindow();
  };
}

void AppDelegate::startPermissionWatch() {
  platform::Desktop& desktop = *setup_.desktop;
  const QPointer<AppDelegate> weak(this);
  permissionWatch = std::make_unique<PermissionWatch>(PermissionWatch::Setup{
      .desktop = &desktop,
      .report = {setup_.version, executablePath()},
      // The user's own settings of the organisation, under $XDG_CONFIG_HOME.
      .records = std::make_shared<QSettings>(QStringLiteral("Dorv"), QStringLiteral("Dorv")),
      .wallClock = {},
      .setDetail =
          [weak](const QString& t) {
            if (weak) weak->setDetail(t);
          },
      .onAllGranted =
          [weak] {
            if (!weak) return;
            weak->refreshHotkey();
            weak->updateEscTap(weak->lastPhase);
            if (weak->model) weak->model->refreshAll();
          },
  });
  PermissionWatch* watch = permissionWatch.get();
  desktop.scheduler->after(1.2, watch, [watch] { watch->writeReport(); });
  watch->check();
  const bool suppressed = hotkeySelfTest || setup_.arguments.contains(QStringLiteral("--no-permission-prompt"));
  desktop.scheduler->after(0.9, watch, [watch, suppressed] { watch->prompt(suppressed); });
}

void AppDelegate::subscribeSessionEvents() {
  platform::SessionEvents* events = setup_.desktop->sessionEvents.get();
  if (!events) return;
  const QPointer<AppDelegate> weak(this);
  events->onWillSleep = [weak] {
    if (weak) weak->systemWillSleep();
  };
  events->onDidWake = [weak] {
    if (weak) weak->systemDidWake();
  };
  events->onSessionResigned = [weak] {
    if (weak) weak->systemWillSleep();
  };
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  // The clipboard's content ends with the process (or goes to a clipboard
  // manager as the application object ends): the user's, not a paste's.
  injector.finishPendingRestore();
  // The key goes before the core: a press must not reach a freed core.
  if (hotkey) hotkey->unregister();
  hotkey.reset();
  escTap.reset();
  status.reset();
  // The wizard's window stops the meter as it goes: while the core is there.
  onboarding.reset();
  if (core) {
    // Clears the callback and frees the core, which stops and joins its
    // threads before this returns.
    core.reset();
    // A joined thread can still be listed for a moment while the kernel
    // reaps it: only one that stays is reported.
    QStringList left = coreThreadsAlive();
    for (int i = 0; i < 50 && !left.isEmpty(); ++i) {
      QThread::msleep(10);
      left = coreThreadsAlive();
    }
    if (!left.isEmpty()) stderrLog(QStringLiteral("核心释放后仍有线程：") + left.join(QStringLiteral("、")));
  }
}

QStringList coreThreadsAlive() {
  QStringList names;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
    if (!comm.open(QIODevice::ReadOnly)) continue;
    const QString name = QString::fromUtf8(comm.readAll()).trimmed();
    // The shell's own typing thread lives as long as the desktop, not the core.
    if (name == QLatin1String("dorv-keys")) continue;
    if (name.startsWith(QLatin1String("dorv-"))) names.push_back(name);
  }
  return names;
}

}  // namespace dorv
