#include "AppDelegate.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "CommandLine.h"
#include "Log.h"
#include "Permissions.h"
#include "platform/qt/TrayIcons.h"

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
  const auto abi = static_cast<uint32_t>(setup_.coreApi->abi_version());
  stderrLog(QStringLiteral("Dorv 启动，core ABI v%1.%2").arg(abi >> 16).arg(abi & 0xFFFFu));

  if (!selfTest && !cli::containsAnyOption(args, cli::lockFreeOptions)) {
    if (lock.acquire(setup_.lockPath) == InstanceLock::Outcome::refused) {
      stderrLog("已有 Dorv 实例在运行，退出");
      setup_.terminate();
      return;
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

  overlay = std::make_unique<OverlayController>(*setup_.desktop);
  overlay->profileProvider = [self = QPointer<AppDelegate>(this)] {
    return self ? self->activeProfileBadge() : Badge{QStringLiteral("sparkles"), QStringLiteral("日常")};
  };

  launchInteractive();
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
  status = std::make_unique<StatusController>(setup_.desktop->newTrayIcon(), *setup_.desktop->scheduler, core.get(),
                                              QStringLiteral("CTRL+ALT+SPACE"), menuCommands(), setup_.terminate);
  status->buildMenu();
}

void AppDelegate::exitProcess(int status) {
  std::fflush(stdout);
  if (setup_.exit) {
    setup_.exit(status);
  } else {
    std::exit(status);
  }
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  status.reset();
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
    if (name.startsWith(QLatin1String("dorv-"))) names.push_back(name);
  }
  return names;
}

}  // namespace dorv
