// The applications desktop tests write into, as child processes: the
// project's Qt test target (testing/target/main.cpp), a GTK 3 entry
// (testing/gtk_target.py) and xterm running `cat` into a file. Each is
// started, waited for until its field has the focus, and read back. Every
// wait keeps this process's event loop running, because the target may be
// reading this process's clipboard or its accessibility data meanwhile.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/Child.h"

namespace dorv::testing {

// One text field in another application.
class TextTarget {
 public:
  virtual ~TextTarget() = default;
  // Waits until the window is up, active and its field focused.
  virtual bool ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
  virtual qint64 pid() const = 0;
  // The text the field holds.
  virtual QString text() = 0;
  // Activates the window and focuses the field.
  virtual bool focus() = 0;
  virtual Child& child() = 0;
};

enum class TargetKind { qt, gtk, terminal };

// "qt", "gtk", "xterm": for test names and messages.
const char* targetName(TargetKind kind);
// The application's name as the window manager gives it (its WM_CLASS
// class), which the per-application insertion modes are keyed by.
QString targetAppName(TargetKind kind);
// Starts one, not yet waited for.
std::unique_ptr<TextTarget> startTarget(TargetKind kind);

// The Qt test target, or the GTK one, which answers the same commands
// (text, set-text, focus, focused, quit).
class TestTarget final : public TextTarget {
 public:
  // `args` are the target's options (--text, --max-length, --opaque, ...).
  explicit TestTarget(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {});
  // The GTK entry with these options (--text, --title).
  static std::unique_ptr<TestTarget> gtk(const std::vector<std::string>& args = {});
  ~TestTarget() override;

  // Waits for "READY": the window is up and its field focused.
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) override;
  qint64 pid() const override { return pid_; }

  // Sends one command (its arguments escaped here) and returns the answer
  // line; empty when none came in time.
  QString command(const QString& name, const QStringList& args = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The field's text.
  QString text() override;
  bool focus() override { return command(QStringLiteral("focus")) == QLatin1String("OK"); }
  bool focused();

  Child& child() override { return *child_; }

 private:
  struct Argv {};
  TestTarget(Argv, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

  std::unique_ptr<Child> child_;
  size_t read_ = 0;  // how much of the output has been answered
  qint64 pid_ = 0;
};

// xterm running `cat` into a file, with the terminal's line editing off so
// that every key reaches the file as it comes. Ctrl+V pastes the clipboard
// here, as in the terminals of the big desktops (xterm itself pastes with
// Shift+Insert from the primary selection).
class TerminalTarget final : public TextTarget {
 public:
  TerminalTarget();
  ~TerminalTarget() override;

  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) override;
  qint64 pid() const override { return child_->pid(); }
  QString text() override;
  bool focus() override;
  Child& child() override { return *child_; }

 private:
  QTemporaryDir dir_;
  QString file_;
  std::string window_;
  std::unique_ptr<Child> child_;
};

}  // namespace dorv::testing
