// Shared by the shell's tests: one application object per test process
// (offscreen unless a test needs the real desktop), condition waits that
// keep the event loop running, and a scratch directory.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <ostream>

// Readable QString values in GoogleTest messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace dorv::testing {

// Unit tests draw offscreen; desktop tests pass true and use $DISPLAY.
inline QApplication& ensureApp(bool onDesktop = false) {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  qputenv("QT_QPA_PLATFORM", onDesktop ? "xcb" : "offscreen");
  static int argc = 1;
  static char arg0[] = "dorv-test";
  static char* argv[] = {arg0, nullptr};
  // Kept for the life of the process, as in the application.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Keeps the event loop running for `ms`.
inline void pump(int ms) {
  waitUntil([] { return false; }, ms);
}

}  // namespace dorv::testing
