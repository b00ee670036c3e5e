// Child processes of the core (the model downloads' curl and tar, and the
// install check): started from an argument vector, never through a shell,
// with standard input from /dev/null; killed and reaped when dropped while
// still running. Any thread; nothing is shared.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base.h"

namespace dorv::subprocess {

// How a child ended: "exit status: 22", "signal: 9 (SIGKILL)".
std::string status_text(int st);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// Where a child's standard output or error goes: a descriptor, or one of these.
inline constexpr int kDevNull = -1;
inline constexpr int kInherit = -2;

// A child process found through the search path; it starts with default
// signal dispositions and no blocked signals.
class Child {
 public:
  static Result<Child> spawn(const std::vector<std::string>& argv, int out, int err_fd);

  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_wait();
  }

  // The wait status once it has exited, none while it runs; an error text
  // when waiting fails.
  Result<std::optional<int>> try_wait();
  // Kills it and gives its wait status.
  int kill_and_wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// The outcome of a child whose output was read.
struct Captured {
  std::string out;
  int status = 0;
  bool stopped = false;  // killed for the cancel flag or the time limit
};

// Runs argv, reading its standard output (capture_fd 1) or error (2) until
// it ends; the other stream goes to /dev/null, or is inherited for stderr
// when `inherit_err`. Stops the child when `cancel` is raised or `limit`
// has passed.
Result<Captured> run_capture(const std::vector<std::string>& argv, int capture_fd, bool inherit_err,
                             const std::atomic<bool>* cancel, std::optional<std::chrono::milliseconds> limit);

// How often run_capture and a watcher of a child look.
inline constexpr std::chrono::milliseconds kPoll{120};

}  // namespace dorv::subprocess
