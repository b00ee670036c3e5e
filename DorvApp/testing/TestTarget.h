// The test target (testing/target/main.cpp) as a child process a desktop
// test drives: start it, wait until its field has the focus, send commands
// and read their answers. Every wait keeps this process's event loop
// running, because the target may be reading this process's clipboard or
// its accessibility data meanwhile.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/Child.h"

namespace dorv::testing {

class TestTarget {
 public:
  // `args` are the target's options (--text, --max-length, --opaque, ...).
  explicit TestTarget(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {});
  ~TestTarget();

  // Waits for "READY": the window is up and its field focused.
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
  qint64 pid() const { return pid_; }

  // Sends one command (its arguments escaped here) and returns the answer
  // line; empty when none came in time.
  QString command(const QString& name, const QStringList& args = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The field's text.
  QString text();
  bool focused();

  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  size_t read_ = 0;  // how much of the output has been answered
  qint64 pid_ = 0;
};

}  // namespace dorv::testing
