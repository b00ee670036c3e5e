/*
 * Starts the applications that desktop tests write into and reads their text back. The Qt and GTK
 * targets share a line protocol: ready() has to consume the READY line first, or command() would
 * take it for an answer. After that text(), focus() and focused() each send one command and read
 * one line. The xterm target has no such protocol: its text comes from the file that cat writes,
 * and its window is found and activated with xdotool.
 */
#include "testing/TestTarget.h"

#include <QFile>
#include <csignal>
#include <cstdlib>

#include "testing/DesktopInput.h"
#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"
#include "testing/TargetProtocol.h"

namespace dorv::testing {

const char* targetName(TargetKind kind) {
  switch (kind) {
    case TargetKind::qt:
      return "qt";
    case TargetKind::gtk:
      return "gtk";
    case TargetKind::terminal:
      return "xterm";
  }
  return "?";
}

QString targetAppName(TargetKind kind) {
  switch (kind) {
    case TargetKind::qt:
      return QStringLiteral("dorv_test_target");
    case TargetKind::gtk:
      return QStringLiteral("DorvGtkTarget");
    case TargetKind::terminal:
      return QStringLiteral("XTerm");
  }
  return {};
}

std::unique_ptr<TextTarget> startTarget(TargetKind kind) {
  switch (kind) {
    case TargetKind::qt:
      return std::make_unique<TestTarget>();
    case TargetKind::gtk:
      return TestTarget::gtk();
    case TargetKind::terminal:
      return std::make_unique<TerminalTarget>();
  }
  return nullptr;
}

TestTarget::TestTarget(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
    : TestTarget(
          Argv{},
          [&] {
            std::vector<std::string> argv{testTargetBinary()};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          env) {}

// The empty Argv tag selects this constructor, which takes a complete command line; the public one
// has the same two argument types and puts the binary's path first.
TestTarget::TestTarget(Argv, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : child_(std::make_unique<Child>(argv, env, true)) {}

std::unique_ptr<TestTarget> TestTarget::gtk(const std::vector<std::string>& args) {
  // Debian's interpreter, the one that has the GTK bindings.
  const char* src = std::getenv("DORV_TEST_SRC");
  // Without DORV_TEST_SRC the script is looked up relative to the working directory.
  std::vector<std::string> argv{"/usr/bin/python3", std::string(src ? src : ".") + "/DorvApp/testing/gtk_target.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::unique_ptr<TestTarget>(new TestTarget(Argv{}, argv, {}));
}

TestTarget::~TestTarget() {
  // The zero wait only asks whether the child has already ended; one still running is told to quit
  // and given up to five seconds.
  if (child_->started() && !child_->waitExit(std::chrono::milliseconds(0))) {
    child_->send("quit\n");
    child_->waitExit(std::chrono::seconds(5));
  }
}

bool TestTarget::ready(std::chrono::milliseconds limit) {
  const bool seen = waitUntil(
      [&] {
        child_->readAvailable();
        const size_t at = child_->out().find("READY ");
        // The line feed is required too, as output can arrive in pieces and a pid cut short would
        // still parse.
        return at != std::string::npos && child_->out().find('\n', at) != std::string::npos;
      },
      static_cast<int>(limit.count()));
  if (!seen) return false;
  const std::string& out = child_->out();
  const size_t at = out.find("READY ");
  const size_t end = out.find('\n', at);
  // For "READY 4242\n" at the start of the output, at is 0 and end is 10, so four characters from
  // index 6 give 4242 and read_ becomes 11.
  pid_ = std::stoll(out.substr(at + 6, end - at - 6));
  read_ = end + 1;
  return true;
}

QString TestTarget::command(const QString& name, const QStringList& args, std::chrono::milliseconds limit) {
  QStringList parts{name};
  // Escaping keeps an argument in one piece: "a b" goes out as "a\sb".
  for (const QString& a : args) parts.push_back(escapeArgument(a));
  if (!child_->send((parts.join(QLatin1Char(' ')) + QLatin1Char('\n')).toStdString())) return {};
  size_t end = std::string::npos;
  waitUntil(
      [&] {
        child_->readAvailable();
        // The search starts at read_, so answers already returned are not matched again.
        end = child_->out().find('\n', read_);
        return end != std::string::npos;
      },
      static_cast<int>(limit.count()));
  if (end == std::string::npos) return {};
  const QString line = QString::fromStdString(child_->out().substr(read_, end - read_));
  read_ = end + 1;
  return line;
}

QString TestTarget::text() {
  const QString line = command(QStringLiteral("text"));
  if (!line.startsWith(QLatin1String("TEXT "))) return QStringLiteral("<no answer: %1>").arg(line);
  return unescapeArgument(line.mid(5));
}

bool TestTarget::focused() { return command(QStringLiteral("focused")) == QLatin1String("FOCUSED 1"); }

TerminalTarget::TerminalTarget() : file_(dir_.filePath(QStringLiteral("typed"))) {
  // The shell gets the file's path as $0, so it needs no quoting inside the script. The && lets
  // the file appear only after stty has succeeded, which is why ready() can wait for it.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/xterm", "-u8", "-fa", "Monospace", "-geometry", "80x12+120+120", "-xrm",
                               "XTerm.vt100.translations: #override Ctrl <Key>v: insert-selection(CLIPBOARD)", "-e",
                               "/bin/sh", "-c", "stty -icanon min 1 time 0 && exec cat > \"$0\"", file_.toStdString()},
      std::map<std::string, std::string>{{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
}

TerminalTarget::~TerminalTarget() {
  if (child_->started() && !child_->waitExit(std::chrono::milliseconds(0))) {
    child_->signal(SIGTERM);
    child_->waitExit(std::chrono::seconds(5));
  }
}

bool TerminalTarget::ready(std::chrono::milliseconds limit) {
  // The shell has opened the file once `cat` can read keys.
  return waitUntil(
      [&] {
        if (window_.empty()) {
          const std::string found = xdotool({"search", "--onlyvisible", "--pid", std::to_string(child_->pid())});
          window_ = found.substr(0, found.find('\n'));
        }
        // Focus is tried last, once window and file both exist, and again on each round until it
        // holds.
        return !window_.empty() && QFile::exists(file_) && focus();
      },
      static_cast<int>(limit.count()));
}

QString TerminalTarget::text() {
  QFile f(file_);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<no file>");
  return QString::fromUtf8(f.readAll());
}

bool TerminalTarget::focus() {
  if (window_.empty()) return false;
  if (activeWindow() != window_ + "\n") xdotool({"windowactivate", "--sync", window_});
  // Asked afresh after activating, so the result is the window actually active; the line feed cut
  // off in ready() is put back to compare.
  return activeWindow() == window_ + "\n";
}

}  // namespace dorv::testing
