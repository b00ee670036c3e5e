// A child process for the tests that run the dorv executable: its standard
// output and error are collected while it runs, waits are bounded, and a
// child still alive at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorv::testing {

class Child {
 public:
  // Starts `argv` with the current environment changed by `env` (an empty
  // value removes the variable). With `writableStdin` the child reads what
  // send() writes; otherwise its standard input is this process's.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool writableStdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads what is available; returns when `text` appeared on standard error
  // (or output) or the time is up.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit);
  bool waitForStdout(const std::string& text, std::chrono::milliseconds limit);
  // The exit status (128 + signal when killed), or none when still running.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  void signal(int sig);
  // Writes to the child's standard input; false when it is closed.
  bool send(const std::string& text);
  // Collects what the child has written so far, without waiting.
  void readAvailable() { pump(std::chrono::milliseconds(0)); }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Runs to the end (at most `limit`) and returns the status; none on time-out.
std::optional<int> runToEnd(Child& child, std::chrono::milliseconds limit);

}  // namespace dorv::testing
