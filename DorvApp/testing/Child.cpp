/*
 * Spawns a program with its output streams on pipes and gathers what it writes into strings while
 * the caller waits. pump() does the reading; the text waits and waitExit() call it in short slices
 * until their condition holds or the deadline passes, which also keeps the child from blocking on
 * a full pipe meanwhile. status_ is set when the process is reaped, and from then on pid_ is
 * neither signalled nor waited for.
 */
#include "testing/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

extern char** environ;

namespace dorv::testing {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool writableStdin) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    // Split at the first '=', so A=b=c gives A the value b=c; an entry without one is dropped.
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once envStrings is complete, since a later push_back could move the
  // strings and leave envp dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec leaves the child only the dup2 copies on 0, 1 and 2. If a pipe fails, pid_ stays
  // -1 and started() is false.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  int in[2] = {-1, -1};
  if (writableStdin && ::pipe2(in, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (writableStdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  // The parent must drop its write ends below, or read() would never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (writableStdin) {
    ::close(in[0]);
    inFd_ = in[1];
  }
  outFd_ = out[0];
  errFd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (inFd_ >= 0) ::close(inFd_);
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Takes at most 4096 bytes from each stream per call. A stream at end of file gets descriptor -1,
// which poll() skips; with both at -1 the call just sleeps for `limit`, so the waiting loops do
// not spin.
void Child::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    if (n == 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

namespace {

bool waitForText(const std::string& text, const std::string& (Child::*buffer)() const, Child& c,
                 std::chrono::milliseconds limit, const std::function<void(std::chrono::milliseconds)>& pump) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The search covers everything collected since the start, so text that arrived before the call
  // counts at once, even with a zero limit.
  while ((c.*buffer)().find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace

bool Child::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return waitForText(text, &Child::err, *this, limit, [this](auto ms) { pump(ms); });
}

bool Child::waitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  return waitForText(text, &Child::out, *this, limit, [this](auto ms) { pump(ms); });
}

std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Collect what is left in the pipes (bounded: a grandchild may hold them).
      const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < drainEnd) {
        pump(std::chrono::milliseconds(50));
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pump(std::chrono::milliseconds(20));
  }
}

bool Child::send(const std::string& text) {
  if (inFd_ < 0) return false;
  // A child that has gone must not take the test down with SIGPIPE.
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(inFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a pipe without a reader shows up here as a failed write.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> runToEnd(Child& child, std::chrono::milliseconds limit) { return child.waitExit(limit); }

}  // namespace dorv::testing
