// The program entry: notes the start time, answers the command line (which
// works without a display), makes the desktop and the application object
// (offscreen for a mode that needs no desktop when there is no display),
// hands the launch to the AppDelegate once the event loop runs, and turns
// SIGTERM, SIGINT and SIGHUP into the normal terminate request.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "AppDelegate.h"
#include "CommandLine.h"
#include "CoreApi.h"
#include "InstanceLock.h"
#include "Log.h"
#include "platform/Desktop.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// A signal only writes a byte; the quit happens on the main thread.
void routeSignalsToQuit(QObject* owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
    char buf[16];
    [[maybe_unused]] ssize_t n = ::read(signalPipe[0], buf, sizeof buf);
    // exit(), not quit(): quit() first asks every window to close and gives
    // up when one refuses, as the settings window does (it only hides).
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Dorv draws on X11 (or XWayland) only. A mode that only reports or talks
// to the core runs without a display on Qt's offscreen platform.
bool haveDisplay(const QStringList& args) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    const bool headless =
        qEnvironmentVariableIsEmpty("DISPLAY") && dorv::cli::runsWithoutDesktop(dorv::cli::planLaunch(args));
    qputenv("QT_QPA_PLATFORM", headless ? "offscreen" : "xcb");
  }
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  return !platform.startsWith(QLatin1String("xcb")) || !qEnvironmentVariableIsEmpty("DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  QStringList args;
  for (int i = 0; i < argc; ++i) args.push_back(QString::fromLocal8Bit(argv[i]));
  const QString version = QStringLiteral(DORV_VERSION);

  std::unique_ptr<dorv::platform::Desktop> desktop = dorv::platform::makeSystemDesktop();
  if (std::optional<int> status = dorv::AppDelegate::answerCommandLine(args, *desktop, version)) return *status;

  if (!haveDisplay(args)) {
    dorv::stderrLog(
        "没有图形桌面（DISPLAY 未设置）：Dorv 住在 X11 桌面的托盘里，请在桌面会话里启动。"
        "没有桌面时能用的是 --version、--help 和 --perm-report（见 README 的「自测命令」）。");
    return 2;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Dorv"));
  QApplication::setApplicationVersion(version);
  QApplication::setQuitOnLastWindowClosed(false);
  dorv::platform::addSessionEvents(*desktop);

  dorv::AppDelegate delegate({
      .arguments = args,
      .coreApi = &dorv::realCoreApi(),
      .desktop = desktop.get(),
      .version = version,
      .lockPath = dorv::InstanceLock::defaultPath(),
      .terminate = [] { QCoreApplication::exit(0); },
      // A mode may end while core threads still run (a stuck engine, a
      // recording): static destructors would race them and turn a verdict
      // into a crash. The key poster goes first: a mode ending while its
      // synthetic key is down (an error in the middle of a held right Alt)
      // would leave that key pressed on the desktop for good.
      .exit =
          [&desktop](int status) {
            std::fflush(stdout);
            std::fflush(stderr);
            desktop->keySynth.reset();
            ::_exit(status);
          },
      .killSelf = nullptr,
      .started = started,
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&] { delegate.applicationWillTerminate(); });
  routeSignalsToQuit(&delegate);
  QTimer::singleShot(0, &delegate, [&] { delegate.applicationDidFinishLaunching(); });

  const int status = QApplication::exec();
  delegate.applicationWillTerminate();
  return status;
}
