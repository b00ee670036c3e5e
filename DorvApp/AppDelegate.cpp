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
#include "dictation/TextUnits.h"
#include "platform/qt/TrayIcons.h"
#include "selftest/PipelineModes.h"
#include "tray/StatusController.h"

namespace dorv {
namespace {

QString executablePath() { return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")); }

}  // namespace

AppDelegate::AppDelegate(Setup setup)
    : selfTest(setup.arguments.contains(QStringLiteral("--self-test"))), setup_(std::move(setup)) {}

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
  const uint32_t abi = Core::abiVersion(*setup_.coreApi);
  stderrLog(QStringLiteral("Dorv 启动，core ABI v%1.%2").arg(abi >> 16).arg(abi & 0xFFFFu));

  plan_ = cli::planLaunch(args);
  if (!plan_.skipLock) {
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

  // Set while no core thread can read the environment yet.
  for (const auto& [name, value] : cli::modeEnvironment(plan_)) qputenv(name.constData(), value);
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
  if (plan_.testMode) core->setTestMode(true);
  testModes = std::make_unique<TestModes>(*this, TestModes::Setup{
                                                     .arguments = args,
                                                     .exit = setup_.exit,
                                                     .killSelf = setup_.killSelf,
                                                 });

  overlay = std::make_unique<CapsuleController>(*setup_.desktop);
  overlay->profileProvider = [self = QPointer<AppDelegate>(this)] {
    return self ? self->activeProfileBadge() : Badge{QStringLiteral("sparkles"), QStringLiteral("日常")};
  };

  cliBench = plan_.bench;
  cliDiagnose = plan_.diagnose;
  cliDumpConfig = plan_.dumpConfig;
  showSettings = plan_.showSettings;
  if (testModes->runFirstGroupSelfTest()) return;
  launchInteractive();
}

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
  dictation = std::make_unique<Dictation>(core, *model, desktop);
  // Insertions of the test modes report success without touching another
  // application.
  if (plan_.dryRun) dictation->injector().dryRun = true;
  model->onHotkeyChanged = [weak](const QString& spec) -> std::optional<QString> {
    if (!weak) return std::nullopt;
    return weak->dictation->registerHotkey(spec, false);
  };
  settings = std::make_unique<SettingsWindowController>(*model, desktop, initialSettingsTab(setup_.arguments));

  buildStatusMenu();
  makeMiniWindow();
  onboardingSelftest = testModes->runOnboardingJudge();
  makeSelectionLane();
  connectDictation();
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->dictation->handleEvent(e);
  };
  makeFirstRunModels();

  if (testModes->runSecondGroupSelfTest()) return;

  dictation->startKey();
  finishLaunchSetup();
  subscribeSessionEvents();
}

void AppDelegate::connectDictation() {
  Dictation* d = dictation.get();
  StatusController* menu = status.get();
  AppModel* m = model.get();
  const QPointer<AppDelegate> weak(this);
  // The wizard exists only while it is open: its probe is asked through the
  // delegate.
  const auto wizard = [weak]() -> OnboardingController* { return weak ? weak->onboarding.get() : nullptr; };
  d->setProbe({
      .active = [wizard] { return wizard() && wizard()->probe().active(); },
      .take = [wizard](const QString& text) { return wizard() && wizard()->takeProbeResult(text); },
  });

  // The phase: the menu, the mini window, the wizard's probe, the capsule.
  connect(d, &Dictation::phaseChanged, menu, &StatusController::setPhase);
  connect(d, &Dictation::phaseChanged, mini.get(), [this](Phase p) { mini->state().setPhase(p); });
  connect(d, &Dictation::phaseChanged, this, [wizard](Phase p) {
    if (OnboardingController* w = wizard()) w->probe().setPhase(p);
  });
  connectCapsule();

  // Texts, results and errors: the wizard's probe or the menu.
  connect(d, &Dictation::partialText, this, [wizard](const QString& text) {
    if (OnboardingController* w = wizard()) w->probePartial(text);
  });
  connect(d, &Dictation::result, menu, [d, menu](const DictationResult& r) {
    if (!d->probeActive()) menu->setRecentText(d->privacyOn() ? QString() : r.text);
    menu->setLatency(r.latencyMs);
  });
  connect(d, &Dictation::error, this, [wizard](const DictationError& e) {
    if (OnboardingController* w = wizard()) w->probeFailed(e.code, e.message);
  });
  connect(d, &Dictation::error, menu, [d, menu](const DictationError& e) {
    if (!d->probeActive()) menu->showError(e.shown());
  });

  // The menu's other lines.
  connect(d, &Dictation::detail, menu, &StatusController::setDetail);
  connect(d, &Dictation::hotkeyShown, menu, &StatusController::setHotkeyHint);
  connect(d, &Dictation::trouble, menu, [menu] {
    menu->showErrorIcon(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Dorv 出错"));
  });
  connect(d, &Dictation::failedSegments, menu, [d, menu](const std::vector<int64_t>& indexes) {
    menu->setFailedSegments(indexes, [d = QPointer<Dictation>(d)](int64_t index) {
      if (d) d->retrySegment(index);
    });
  });
  connect(d, &Dictation::modelFailed, menu,
          [menu](const QString&, const QString& message) { menu->showError(message); });

  // The model follows the core.
  connect(d, &Dictation::historyChanged, m, &AppModel::refreshHistory);
  connect(d, &Dictation::statsChanged, m, &AppModel::refreshStats);
  connect(d, &Dictation::configChanged, m, &AppModel::refreshConfig);
  connect(d, &Dictation::toast, m, &AppModel::showToast);
  connect(d, &Dictation::meter, m, &AppModel::updateMeter);
  connect(d, &Dictation::modelProgress, m, &AppModel::pullProgressed);
  connect(d, &Dictation::modelDone, m, [m](const QString& id) { m->pullEnded(id, std::nullopt); });
  connect(d, &Dictation::modelFailed, m, [m](const QString& id, const QString& message) { m->pullEnded(id, message); });
  connect(d, &Dictation::modelDone, this, [this](const QString& id) {
    if (firstRunModels) firstRunModels->downloadEnded(id);
  });
  connect(d, &Dictation::modelFailed, this, [this](const QString& id, const QString& message) {
    if (firstRunModels) firstRunModels->downloadEnded(id, message);
  });

  testModes->listen(*d);
}

void AppDelegate::connectCapsule() {
  Dictation* d = dictation.get();
  CapsuleController* capsule = overlay.get();
  // The capsule stays away while the wizard's probe takes the dictation.
  connect(d, &Dictation::phaseChanged, capsule, [d, capsule](Phase p) {
    if (!d->probeActive()) capsule->setPhase(p);
  });
  connect(d, &Dictation::recordingStarts, capsule, &CapsuleController::setStartedByKey);
  connect(d, &Dictation::partialText, capsule, [d, capsule](const QString& text) {
    if (d->probeActive()) return;
    if (d->privacyOn()) {
      capsule->showRedactedPartial();
    } else {
      capsule->showPartial(text);
    }
  });
  connect(d, &Dictation::result, capsule, [d, capsule](const DictationResult& r) {
    if (d->probeActive()) return;
    if (d->privacyOn()) {
      capsule->showRedactedResult(static_cast<int>(characterCount(r.text)));
    } else {
      capsule->showResult(r.text);
    }
  });
  connect(d, &Dictation::error, capsule, [d, capsule](const DictationError& e) {
    if (d->probeActive()) return;
    capsule->showError(e.partialResult() ? QStringLiteral("有段落没识别成功，已上屏其余部分 · Ctrl+R 重试")
                                         : e.shown());
  });
  connect(d, &Dictation::alert, capsule, &CapsuleController::showError);
  connect(d, &Dictation::meter, capsule, [capsule](double rms) {
    if (capsule->view()) capsule->view()->level = static_cast<float>(rms);
  });
}

void AppDelegate::makeModeRoad() {
  model = std::make_unique<AppModel>(*core, *setup_.desktop->scheduler);
  model->refreshConfig();
  dictation = std::make_unique<Dictation>(core, *model, *setup_.desktop);
  dictation->injector().dryRun = true;
  // Without a display (Qt's offscreen platform) there is no screen for it.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) connectCapsule();
  testModes->listen(*dictation);
  const QPointer<AppDelegate> weak(this);
  core->onEvent = [weak](const CoreEvent& e) {
    if (weak) weak->dictation->handleEvent(e);
  };
}

void AppDelegate::makeSelectionLane() {
  const QPointer<AppDelegate> weak(this);
  selectionLane =
      std::make_unique<SelectionLane>([weak]() -> Core* { return weak ? weak->core.get() : nullptr; }, *setup_.desktop);
  selectionLane->onStatus = [weak](const QString& t) {
    if (weak) weak->setDetail(t);
  };
  selectionLane->onError = [weak](const QString& t) {
    if (weak) weak->selectionError(t);
  };
}

void AppDelegate::makeFirstRunModels() {
  const QPointer<AppDelegate> weak(this);
  firstRunModels = std::make_unique<FirstRunModels>(FirstRunModels::Setup{
      .model = model.get(),
      .scheduler = setup_.desktop->scheduler.get(),
      .alerts = setup_.desktop->alerts.get(),
      .setDetail =
          [weak](const QString& t) {
            if (weak) weak->setDetail(t);
          },
      .printLine = printLine,
  });
  firstRunModels->schedule(setup_.arguments);
}

void AppDelegate::selectionError(const QString& message) {
  setDetail(QStringLiteral("\u26A0\uFE0E ") + message);
  if (status) status->showErrorIcon(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Dorv 出错"));
}

void AppDelegate::buildStatusMenu() {
  status = std::make_unique<StatusController>(setup_.desktop->newTrayIcon(), *setup_.desktop->scheduler, core.get(),
                                              model->config().hotkey, menuCommands(), setup_.terminate);
  status->buildMenu();
}

void AppDelegate::finishLaunchSetup() {
  makeProfileHotkeys();
  startPermissionWatch();
  if (plan_.hotkeySelfTest) {
    if (!hotkeyModes) hotkeyModes = std::make_unique<HotkeyModes>(*this);
    hotkeyModes->startHotkeySelfTest();
  }
  model->refreshAll();
  if (std::optional<QString> missing = missingSummary(*setup_.desktop->accessChecks)) {
    setDetail(*missing);
    stderrLog(*missing);
  }
  // Weighs more than a missing permission: two copies would fight over the
  // keys and the configuration directory.
  if (lockProblem) setDetail(*lockProblem);
  if (showSettings) {
    setup_.desktop->scheduler->after(0.3, this, [this] { openSettings(); });
  }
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
    if (weak) weak->dictation->talkButtonDown();
  };
  onboarding->onTalkUp = [weak] {
    if (weak) weak->dictation->talkButtonUp();
  };
  OnboardingController* controller = onboarding.get();
  setup_.desktop->scheduler->after(0.6, controller, [controller] { controller->show(); });
  if (onboardingSelftest) runOnboardingSelfTest(*controller);
  return true;
}

void AppDelegate::makeMiniWindow() {
  const QPointer<AppDelegate> weak(this);
  mini = std::make_unique<MiniWindowController>(*model, *setup_.desktop);
  mini->onSettings = [weak] {
    if (weak) weak->openSettings();
  };
  mini->onToggleTalk = [weak] {
    if (weak) weak->dictation->toggleTalk();
  };
  mini->onClose = [weak] {
    if (weak) weak->model->setMiniWindow(false);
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
            if (weak) weak->dictation->permissionsGranted();
          },
  });
  PermissionWatch* watch = permissionWatch.get();
  desktop.scheduler->after(1.2, watch, [watch] { watch->writeReport(); });
  watch->check();
  const bool suppressed =
      dictation->countKeysOnly || setup_.arguments.contains(QStringLiteral("--no-permission-prompt"));
  desktop.scheduler->after(0.9, watch, [watch, suppressed] { watch->prompt(suppressed); });
}

void AppDelegate::subscribeSessionEvents() {
  platform::SessionEvents* events = setup_.desktop->sessionEvents.get();
  if (!events) return;
  const QPointer<AppDelegate> weak(this);
  events->onWillSleep = [weak] {
    if (weak) weak->dictation->systemWillSleep();
  };
  events->onDidWake = [weak] {
    if (weak) weak->dictation->systemDidWake();
  };
  events->onSessionResigned = [weak] {
    if (weak) weak->dictation->systemWillSleep();
  };
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  // The key goes before the core: a press must not reach a freed core.
  if (dictation) dictation->shutDown();
  status.reset();
  // The wizard's window and the settings' sections stop the meter as they
  // go: while the core is there.
  onboarding.reset();
  settings.reset();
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
